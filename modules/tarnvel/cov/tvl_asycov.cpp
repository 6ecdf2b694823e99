// The asymptotic covariance of the covariance parameters of a
// pseudo-likelihood fit with a profiled scale: the information of the
// linearized model's -2 log likelihood over (theta / phi, phi), moved to the
// reported parameters (theta, phi) and inverted.
#include "cov/tvl_asycov.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "covariance/tvl_cov.h"
#include "covariance/tvl_packed.h"
#include "state/tvl_exit.h"
#include "linearized/tvl_linearized.h"
#include "state/tvl_step.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace {

inline int64_t at(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

}  // namespace

void tvlasyc(TvlProcState* s, int32_t invert, int32_t condition) {
  const TvlObjTerms* t = s->objTerms;
  const TvlParmBlock* pb = s->parmBlock;
  if (!t || !pb) return;
  const int32_t a = pb->parmCount;
  // A profiled scale has its row even when no parameter of the list carries
  // it (a model without R-side statements).
  const int32_t sc = s->scaleHandling == 2 ? std::max<int32_t>((int32_t)s->profiledParmCount, 1) : 0;
  const int32_t k = a + sc;
  const int32_t c = (int32_t)s->covParmCount;
  // An optimized scale of the pseudo-likelihood point follows them.
  const int32_t N = c + s->plScaleCount + sc;
  const double tol1 = s->singular > 0 ? s->singular : 1e-12;
  const double tol3 = s->boundaryTol;
  const double phi = s->currentScale;
  // 1. Reciprocals of the scale.
  const double u1 = phi >= tol3 ? 1 / phi : 0.0, u2 = phi >= tol3 ? 1 / (phi * phi) : 0.0;
  // 2. The conditioning factor.
  double f = 1;
  if (condition) {
    double f0 = 1;
    for (int32_t i = 0; i < a; i++) f0 = std::max(f0, std::fabs(t->gradLogDet[i]));
    if (phi >= tol3) f0 *= phi;
    if (f0 > 1000 && f0 < 1.3407807929943e154) f = f0 * f0;
  }
  // 3, 4. The Hessian over (theta / phi, phi) and the information I = H / 2.
  std::vector<double> I((size_t)k * (k + 1) / 2, 0.0);
  const bool reml = s->reml && s->xColumns > 0;
  for (int32_t i = 0; i < a; i++)
    for (int32_t j = 0; j <= i; j++) {
      const int64_t q = at(i, j);
      const double r = reml ? t->hessReml[q] : 0.0;
      // The expected form as the linearized model's Hessian pass forms it.
      const double h = s->expectedHessian ? -t->hessLogDet[q] - r : t->hessLogDet[q] + t->hessQuad[q] + r;
      I[(size_t)q] = f * h / 2;
    }
  if (sc) {
    const double d = s->reml ? s->residualDf : (double)s->nObsUsed;
    for (int32_t j = 0; j < a; j++) I[(size_t)at(a, j)] = -u1 * f * t->gradQuad[j] / 2;
    I[(size_t)at(a, a)] = u2 * f * d / 2;
  }
  // 5. Parameters on a bound have no information.
  for (int32_t i = 0; i < a; i++) {
    const double x = pb->point[i];
    if (x <= pb->lower[i] + tol3 || x >= pb->upper[i] - tol3)
      for (int32_t j = 0; j < k; j++) I[(size_t)at(i, j)] = 0;
  }
  // 6. Held parameters: zero rows and columns in the full order.
  std::vector<double> full((size_t)N * (N + 1) / 2, 0.0);
  std::vector<int32_t> place((size_t)k, -1);
  for (int32_t i = 0, free = 0; i < N && free < k; i++)
    if (i >= c || !s->covParmMask || s->covParmMask[i] != '0') place[(size_t)free++] = i;
  for (int32_t i = 0; i < k; i++)
    for (int32_t j = 0; j <= i; j++)
      if (place[(size_t)i] >= 0 && place[(size_t)j] >= 0) full[(size_t)at(place[(size_t)i], place[(size_t)j])] = I[(size_t)at(i, j)];
  // 7. A missing value ends the step.
  for (double v : full)
    if (v != v) {
      xpmlog(839, 448);
      tvlexit(1012, 0, s->compilerContext);
    }
  // 8. To the reported parameters: I := J I J'.
  if (sc) {
    std::vector<double> J((size_t)N * N, 0.0);
    const double* theta = s->covParmVector;
    const int32_t last = N - 1;
    int32_t kk = 0;
    for (const TvlCovParm* p = s->covParmList; p && kk < c; p = p->next, kk++) {
      if (p->scaleKind == 0) {
        J[(size_t)kk * N + kk] = 1;
      } else if (p->scaleKind == 1) {
        J[(size_t)kk * N + kk] = u1;
        J[(size_t)last * N + kk] = -theta[kk] * u1;
      } else {
        J[(size_t)kk * N + kk] = phi >= tol3 ? 1 / std::sqrt(phi) : 0.0;
        J[(size_t)last * N + kk] = -theta[kk] * u1 / 2;
      }
    }
    J[(size_t)last * N + last] = 1;
    std::vector<double> out(full.size(), 0.0);
    for (int32_t i = 0; i < N; i++)
      for (int32_t j = 0; j <= i; j++) {
        double sum = 0;
        for (int32_t x = 0; x < N; x++) {
          if (J[(size_t)i * N + x] == 0) continue;
          for (int32_t y = 0; y < N; y++) sum += J[(size_t)i * N + x] * full[(size_t)at(x, y)] * J[(size_t)j * N + y];
        }
        out[(size_t)at(i, j)] = sum;
      }
    full.swap(out);
  }
  // 9. The inverse; unswept pivots keep zero rows and columns.
  if (invert) {
    std::vector<char> mask((size_t)N + 1, '0');
    std::vector<double> work((size_t)2 * N + 2), diag((size_t)N + 1);
    tvlswp(full.data(), 0, N, N, mask.data(), work.data(), tol1, diag.data(), nullptr, 1);
    // 10. The scale's variance should not vanish.
    if (a > 1 && a < N && full[(size_t)at(a, a)] < tol1) xpmlog(839, 538);
  }
  // 11. Undo the conditioning (the information itself is divided back).
  if (f != 1)
    for (double& v : full) v = invert ? v * f : v / f;
  if (!s->asyCov) s->asyCov = tvlNew<double>((int64_t)N * (N + 1) / 2);
  std::copy(full.begin(), full.end(), s->asyCov);
}
