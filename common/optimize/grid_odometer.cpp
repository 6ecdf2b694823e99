// The odometer over the PARMS value groups.
#include "qor/optimize/grid_odometer.h"

// Counts like an odometer: a parameter past its last value returns to its first and carries to the
// one before it.
int32_t ThetaUpdate(int32_t k, double* theta, int32_t* positions, const int32_t* ends, const double* values) {
  for (int32_t i = k;; --i) {
    positions[i] += 1;
    if (positions[i] != ends[i]) {
      theta[i] = values[positions[i]];
      return 1;
    }
    if (i == 0) return 0;
    positions[i] = ends[i - 1];
    theta[i] = values[ends[i - 1]];
  }
}
