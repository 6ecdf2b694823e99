// Sorting through the host's sort service and small record comparisons.
#include "qor/runtime/sort_driver.h"

#include "qor/gcb.h"
#include "qor/runtime/byte_strings.h"
#include "qor/services.h"

static void registerGate(void* routine, void** gate) {
  Gcb* g = qorGcb();
  vir2g(routine, gate, g ? static_cast<void*>(g->task) : nullptr, v_global_pidb_anchor);
}

extern "C" {

int32_t zsort(SortControl* c) {
  c->gates[0] = reinterpret_cast<void*>(c->setup);
  registerGate(reinterpret_cast<void*>(&init_wrapper), &c->setupGate);
  if (c->compare) registerGate(reinterpret_cast<void*>(c->compare), &c->compareGate);
  int32_t rc = zsortap(c);
  for (void*& w : c->gates)
    if (w) w = nullptr;
  return rc;
}

int32_t init_wrapper(SortRequest* request, void* argument) {
  SortControl* c = sortControlOf(request);
  SortSetupFn setup = reinterpret_cast<SortSetupFn>(c->gates[0]);
  c->gates[0] = nullptr;
  int32_t rc = setup ? setup(request, argument) : 0;
  for (int i = 0; i < SORT_ROUTINES; ++i)
    if (c->routines[i]) registerGate(c->routines[i], &c->gates[i]);
  return rc;
}

void zbubles(void** records, int32_t n, int32_t lengthCode, int32_t offset) {
  for (int32_t pass = n - 1; pass > 0; --pass) {
    bool exchanged = false;
    for (int32_t i = 0; i < pass; ++i)
      if (wzbcoff(records[i], records[i + 1], lengthCode, offset) > 0) {
        void* t = records[i];
        records[i] = records[i + 1];
        records[i + 1] = t;
        exchanged = true;
      }
    if (!exchanged) break;
  }
}

int32_t zmiscom(double a, double b) {
  int32_t ca = qorMissingCode(a), cb = qorMissingCode(b);
  bool ma = ca != 0, mb = cb != 0;
  if (!ma && !mb) {
    if (a < b) return -1;
    if (a > b) return 2;
    return 0;
  }
  if (!ma) return 2;
  if (!mb) return -1;
  if (ca < cb) return -1;
  if (ca > cb) return 2;
  return ca == 2 ? 1 : 0;
}

}  // extern "C"
