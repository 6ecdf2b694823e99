// The subject of the R-block tests: five observations in R blocks of 3 and 2
// under a REPEATED AR(1), and R of each block written out from the weight
// rules (unscaled with unstructObsIndex, divided by sqrt(w_j w_k) otherwise
// unless mode 1; the local part 1, 1/w or w on the diagonal).
#pragma once
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "state/nrv_context.h"

namespace covtest {
namespace rref {

// Five observations in blocks of 3 and 2; the second row is not in the
// REPEATED structure. Positions are the time points of AR(1).
inline const std::vector<int32_t> kPresent = {1, 0, 1, 1, 1};
inline const std::vector<int32_t> kPosition = {0, -1, 3, 1, 2};
inline const std::vector<double> kWeights = {2.0, 0.5, 4.0, 1.5, 3.0};

struct WeightSetup {
  int mode;
  int local;
  int weights;
  int unstructObsIndex;
};

// Dense R of block b as the weight rules state it.
inline std::vector<double> denseR(const WeightSetup& s, int b, double var, double rho) {
  int b0 = b == 0 ? 0 : 3, n = b == 0 ? 3 : 2;
  std::vector<double> R(n * n, 0.0);
  bool scale = s.weights && s.mode != 1 && !s.unstructObsIndex;
  for (int j = 0; j < n; ++j)
    for (int k = 0; k < n; ++k) {
      double v = 0;
      if (kPresent[b0 + j] && kPresent[b0 + k]) v = var * std::pow(rho, std::abs(kPosition[b0 + j] - kPosition[b0 + k]));
      if (j == k && s.local && s.mode == 0) v += 1.0;
      if (scale) v /= std::sqrt(kWeights[b0 + j] * kWeights[b0 + k]);
      if (j == k && s.local && s.mode == 1 && s.weights) v += 1.0 / kWeights[b0 + j];
      if (j == k && s.local && s.mode == 2) v += (s.weights && s.unstructObsIndex) ? kWeights[b0 + j] : 1.0;
      R[j * n + k] = v;
    }
  return R;
}

inline const WeightSetup kSetups[] = {
    {0, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 1, 1, 0}, {1, 0, 1, 0}, {1, 1, 1, 0},
    {1, 1, 0, 0}, {2, 0, 1, 0}, {2, 1, 1, 0}, {2, 1, 1, 1}, {0, 1, 1, 1},
};

// The weight and local-part options of a setup on the context.
inline void applyWeightSetup(NrvContext* c, const WeightSetup& s) {
  c->extraResidual = (int16_t)s.local;
  c->weightMode = s.mode;
  c->unstructObsIndex = (int16_t)s.unstructObsIndex;
  if (s.weights) {
    c->weights = const_cast<double*>(kWeights.data());
    c->haveWeight = 1;
  }
}

}  // namespace rref
}  // namespace covtest
