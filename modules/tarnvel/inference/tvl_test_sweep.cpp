// The sweep of the tests (see the header).
#include "inference/tvl_test_sweep.h"

#include <cstring>

#include "inference/tvl_work.h"
#include "qor/effects/levelize_fit.h"
#include "qor/effects/levelize_model.h"
#include "state/tvl_state.h"

// A singular value that is zero or negative selects the default tolerance; a positive one below
// the lower bound is raised to it.
extern "C" double tvlTestSingularTol(const TvlProcState* s) {
  const double t = s->singular > 0 ? s->singular : 1.110223024625157e-12;
  return t < 1.110223024625157e-16 ? 1.110223024625157e-16 : t;
}

extern "C" void tvlSweepInOrder(TvlProcState* s, LevelizeModel* model, double* A, int32_t p, char* status, double* H,
                                int32_t* swept, double estimabilityTol) {
  tvlSweepInOrderIn(s, model, A, p, status, H, swept, estimabilityTol, 1.0);
}

extern "C" void tvlSweepInOrderIn(TvlProcState* s, LevelizeModel* model, double* A, int32_t p, char* status, double* H,
                                  int32_t* swept, double estimabilityTol, double floorUnit) {
  if (p <= 0) return;
  const double t = tvlTestSingularTol(s), floor = t * floorUnit;
  TvlWork work(2 * (int64_t)p + 1);
  // The diagonals are copied before the first sweep because sweeping changes A. Packed by rows,
  // diagonal k sits at k(k+3)/2, so k = 2 reads element 5.
  for (int32_t k = 0; k < p; k++) work.data[p + k] = A[(int64_t)k * (k + 3) / 2];
  std::memset(status, '0', (size_t)p);
  SweepDependencies deps{model, H, swept, estimabilityTol};
  const int32_t columns = model ? model->columnCount : 0;
  if (model) model->columnCount = p;  // H's leading dimension
  for (int32_t k = 0; k < p; k++) {
    const double d = work.data[p + k];
    // The threshold is relative to the column's diagonal before any sweep: with t = 1e-12 and
    // floorUnit 1, a diagonal of 4 gives 4e-12, while one of 1e-13 is under the floor and gets
    // 1e-12.
    const int32_t done = zlevswp(A, k, p, status, work.data, H ? &deps : nullptr, d > floor ? d * t : floor);
    if (swept) swept[k] = done;
  }
  if (model) model->columnCount = columns;
}
