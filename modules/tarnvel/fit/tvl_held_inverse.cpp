// The inverse Hessian of a Laplace or quadrature fit with held parameters
// when the whole Hessian cannot be inverted: a parameter held at a value
// where the objective does not depend on it (a variance held at 0, whose
// random effects are left out) has a zero row. The inverse is taken over the
// free parameters; the held ones get zero rows and columns (no variance).
#include <cmath>
#include <cstdint>
#include <vector>

#include "fit/tvl_held_inverse.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace {
inline int64_t at(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }
}  // namespace

bool tvlHeldInverse(const TvlProcState* s, const double* hessian, double* inverse) {
  const TvlParmBlock* pb = s->parmBlock;
  if (!pb || !pb->lower || !pb->upper || !hessian || !inverse) return false;
  const int32_t n = pb->parmCount;
  std::vector<int32_t> freeAt;
  for (int32_t i = 0; i < n; i++)
    if (pb->lower[i] != pb->upper[i]) freeAt.push_back(i);
  const int32_t k = (int32_t)freeAt.size();
  if (k == n || k == 0) return false;
  // Cholesky of the free block, then its inverse column by column.
  std::vector<double> L((size_t)k * k, 0.0), inv((size_t)k * k, 0.0);
  for (int32_t j = 0; j < k; j++) {
    double d = hessian[at(freeAt[(size_t)j], freeAt[(size_t)j])];
    for (int32_t m = 0; m < j; m++) d -= L[(size_t)j * k + m] * L[(size_t)j * k + m];
    if (!(d > 0) || !std::isfinite(d)) return false;
    L[(size_t)j * k + j] = std::sqrt(d);
    for (int32_t i = j + 1; i < k; i++) {
      double v = hessian[at(freeAt[(size_t)i], freeAt[(size_t)j])];
      for (int32_t m = 0; m < j; m++) v -= L[(size_t)i * k + m] * L[(size_t)j * k + m];
      L[(size_t)i * k + j] = v / L[(size_t)j * k + j];
    }
  }
  std::vector<double> y((size_t)k);
  for (int32_t c = 0; c < k; c++) {
    for (int32_t i = 0; i < k; i++) {
      double v = i == c ? 1.0 : 0.0;
      for (int32_t m = 0; m < i; m++) v -= L[(size_t)i * k + m] * y[(size_t)m];
      y[(size_t)i] = v / L[(size_t)i * k + i];
    }
    for (int32_t i = k - 1; i >= 0; i--) {
      double v = y[(size_t)i];
      for (int32_t m = i + 1; m < k; m++) v -= L[(size_t)m * k + i] * y[(size_t)m];
      y[(size_t)i] = v / L[(size_t)i * k + i];
    }
    for (int32_t i = 0; i < k; i++) inv[(size_t)i * k + c] = y[(size_t)i];
  }
  for (int64_t e = 0; e < (int64_t)n * (n + 1) / 2; e++) inverse[e] = 0.0;
  for (int32_t i = 0; i < k; i++)
    for (int32_t j = 0; j <= i; j++) inverse[at(freeAt[(size_t)i], freeAt[(size_t)j])] = inv[(size_t)i * k + j];
  return true;
}
