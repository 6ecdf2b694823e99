// Gates, clocks and case translation.
#include <time.h>

#include "core/host_services.h"
#include "core/session_impl.h"

using namespace qor::host;

// Module routines are directly callable on this platform: the gate is the routine.
int32_t qorh_vir2g(void* routine, void** gate, void*, void*) {
  if (!gate) return -1;
  *gate = routine;
  return routine ? 0 : -1;
}

double qorh_wzdttme(void) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (double)ts.tv_sec + ts.tv_nsec * 1e-9;
}

double qorh_zdattim(void) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + ts.tv_nsec * 1e-9;
}

// mode 1 lower case, 2 upper case, 3..5 the further tables.
void qorh_wztxxlt(int32_t mode, const char* source, char* destination, int64_t length) {
  Gcb* g = qorGcb();
  if (!source || !destination || length <= 0) return;
  const uint8_t* table = (mode >= 1 && mode <= 5 && g) ? g->translate[mode - 1] : nullptr;
  for (int64_t i = 0; i < length; i++) {
    uint8_t c = (uint8_t)source[i];
    destination[i] = (char)(table ? table[c] : c);
  }
}
