// Gates and clocks.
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
