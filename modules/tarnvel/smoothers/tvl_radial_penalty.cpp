// The radial basis of a low-rank radial smoother and its penalty: Omega
// between the knots and the transformation Omega^(-1/2) of the Z columns.
#include <cmath>
#include <cstring>

#include "qor/linalg/svd.h"
#include "state/tvl_stages.h"
#include "qor/services.h"
#include "random/tvl_random.h"
#include "smoothers/tvl_smooth_util.h"
#include "smoothers/tvl_smoothers.h"
#include "state/tvl_state.h"

// Turns a smoother's knots into its penalty transformation. tvlRadialKnotsDone expects knots and
// knotCount in rs, has the requested tables put out, and calls ComputeOmega unless neither the
// penalty nor outdesign needs it. ComputeOmega fills a symmetric matrix from tvlRadialBasis, which
// takes squared distances, and inverts its square root through a singular value decomposition.
double tvlRadialBasis(double r2, double p, int32_t logFactor, double tol) {
  if (r2 < tol) return 0;
  double c;
  if (p == 1) c = r2;
  else if (std::fabs(p - 0.5) < tol) c = std::sqrt(r2);
  else c = std::exp(p * std::log(r2));
  if (logFactor && r2 > tol) c *= std::log(std::sqrt(r2));
  return c;
}

int32_t tvlRadialKnotsDone(TvlProcState* s, TvlRandomEffect* lead, MemPool* pool, bool withTree) {
  TvlRSmooth* rs = lead->radial;
  s->currentSmoother = lead;
  if (withTree && rs->treeInfo) tvloutm(s, 33);
  if (rs->knotInfo) tvloutm(s, 34);
  if (s->noSmootherPenalty && !s->outdesign) return 0;
  return ComputeOmega(s, rs, pool);
}

int32_t ComputeOmega(TvlProcState* s, TvlRSmooth* rs, MemPool* pool) {
  MemPool* own = pool ? nullptr : tvlSmoothPool(s);
  MemPool* work = pool ? pool : own;
  const int64_t K = rs->knotCount;
  const int32_t d = rs->dim;
  const double tol = tvlSmoothTol(s);
  // The power applies to the squared distance: exponent 2 with d = 3 gives p = 0.5, the distance
  // itself; with d = 2 it gives p = 1 and, d being even, the log factor.
  const double p = rs->exponent - d / 2.0;
  const int32_t logFactor = !rs->noLog && d % 2 == 0;
  // Omega (U after the decomposition), V, the singular values and the row work.
  double* omega = tvlSmoothDoubles(s, work, K * K);
  double* V = tvlSmoothDoubles(s, work, K * K);
  double* values = tvlSmoothDoubles(s, work, K);
  double* rv1 = tvlSmoothDoubles(s, work, K);
  for (int64_t i = 0; i < K; i++) {
    const double* a = rs->knots + i * d;
    for (int64_t j = 0; j < i; j++) {
      const double* b = rs->knots + j * d;
      double r2 = 0;
      for (int32_t k = 0; k < d; k++) r2 += (a[k] - b[k]) * (a[k] - b[k]);
      omega[i * K + j] = omega[j * K + i] = tvlRadialBasis(r2, p, logFactor, tol);
    }
  }
  int32_t rc = 0;
  if (zsvd((int32_t)K, (int32_t)K, omega, V, values, rv1) != 0) {
    xpmlog(839, 601);
    rc = 37;
  } else {
    // A singular value of 0.25 becomes 2; one within the tolerance becomes 0, which drops its
    // direction instead of dividing by almost nothing.
    for (int64_t k = 0; k < K; k++) values[k] = std::fabs(values[k]) > tol ? 1 / std::sqrt(values[k]) : 0;
    rs->transform = tvlSmoothDoubles(s, nullptr, K * (K + 1) / 2);
    for (int64_t i = 0; i < K; i++)
      for (int64_t j = 0; j <= i; j++) {
        double sum = 0;
        // This is V times the scaled values times U'. The product is symmetric because Omega is,
        // so the packed lower triangle holds it whole.
        for (int64_t k = 0; k < K; k++) sum += V[i * K + k] * values[k] * omega[j * K + k];
        rs->transform[i * (i + 1) / 2 + j] = sum;
      }
  }
  if (own) tvlSmoothPoolEnd(s, own);
  return rc;
}
