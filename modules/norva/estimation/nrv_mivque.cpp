// MIVQUE0: one derivative pass at the starting point gives linear equations
// for the linear covariance parameters; their solution starts REML and ML
// fits (and is the estimate under METHOD=MIVQUE0).
#include "estimation/nrv_mivque.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "qor/linalg/sweep_range.h"

namespace {

inline int64_t rowStart(int64_t i) { return i * (i + 1) / 2; }

}  // namespace

int32_t nrvMivqueSolve(const NrvMivqueEquations* eq, double* h, double* solution, char* status, double* work,
                       int32_t solve) {
  const int n = eq->n;
  const int l = eq->profiled ? n + 2 : n + 1;
  const int m = l - 1;  // values solved for
  std::memset(h, 0, sizeof(double) * rowStart(l));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      int64_t k = rowStart(i) + j;
      h[k] = -eq->hess1[k] - (eq->thirdPieces && eq->hess3 ? eq->hess3[k] : 0.0);
    }
  double* last = h + rowStart(l - 1);
  if (eq->profiled) {
    double* rowN = h + rowStart(n);
    for (int j = 0; j < n; ++j) rowN[j] = eq->grad1[j] + (eq->thirdPieces && eq->grad3 ? eq->grad3[j] : 0.0);
    rowN[n] = eq->effectiveN;
    for (int j = 0; j < n; ++j) last[j] = -eq->grad2[j];
    last[n] = eq->residualQuadForm;
  } else {
    for (int j = 0; j < n; ++j) last[j] = -eq->grad2[j];
  }
  last[l - 1] = 0.0;
  if (!solve) return 0;
  // Singular pivots are zeroed: their estimates come out 0.
  int32_t swept = zsweepr(h, 0, m - 1, l, status, work, eq->singularTol, work + l, nullptr, "zd0", nullptr, 0);
  for (int j = 0; j < m; ++j) solution[j] = last[j];
  return swept;
}
