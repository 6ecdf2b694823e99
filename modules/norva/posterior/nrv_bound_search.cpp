// The callbacks of the rejection-bound search: the negated log ratio of the
// posterior to the base density, its central-difference derivatives and the
// convergence test of the ridge optimizer.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "posterior/nrv_post_work.h"
#include "qor/linalg/factorizations.h"
#include "qor/numerics/small_kernels.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/nrv_context.h"

namespace {

inline int64_t packedAt(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// phi = -R at x, one evaluation counted.
double phiAt(NrvPostWork* w, const double* x) {
  w->evalCount += 1;
  return -nrvLogRatioAt(w, x);
}

// Removes row and column pos from the packed matrix H of order m (in place).
void dropRowColumn(double* H, int32_t m, int32_t pos) {
  int64_t to = 0;
  for (int32_t i = 0; i < m; ++i) {
    if (i == pos) continue;
    for (int32_t j = 0; j <= i; ++j) {
      if (j == pos) continue;
      H[to++] = H[packedAt(i, j)];
    }
  }
}

}  // namespace

double nrvLogRatioAt(NrvPostWork* w, const double* x) {
  NrvContext* ctx = w->ctx;
  const int32_t n = w->optCount;
  std::memcpy(ctx->theta, x, 8 * (size_t)n);
  if (w->identity || !w->transform)
    std::memcpy(w->point, ctx->theta, 8 * (size_t)n);
  else
    zmxrr(w->transform, ctx->theta, w->point, n, n, 1);
  // A point where the likelihood fails (an indefinite unstructured block
  // too) or the base density is floored gets the failure level. A low log
  // posterior is not floored itself: the log posterior of a few hundred
  // observations lies below the floor everywhere, and the ratio would be
  // flat at it.
  const bool failed = nrvPostIndefiniteBlock(ctx, x, n);
  const double P = failed ? nrvPostFailed : w->posterior(w);
  const double lg = Density(w);
  if (!(P < nrvPostFailed) || lg == nrvPostLogFloor) return w->failedRatio != 0 ? w->failedRatio : nrvPostLogFloor;
  return -0.5 * P - lg;
}

double OptRatio(void* vw) {
  NrvPostWork* w = static_cast<NrvPostWork*>(vw);
  const double phi = phiAt(w, w->optParms);
  w->objective = phi;
  return phi;
}

int OptRatioD(void* vw) {
  NrvPostWork* w = static_cast<NrvPostWork*>(vw);
  const int32_t p = w->optCount;
  double* x = w->optParms;
  for (int32_t j = 0; j < p; ++j) {
    const double xj = x[j];
    const double hj = (std::fabs(xj) + 1) * 1e-5;
    for (int32_t k = 0; k < j; ++k) {
      const double xk = x[k];
      const double hk = (std::fabs(xk) + 1) * 1e-5;
      x[j] = xj + hj, x[k] = xk + hk;
      const double r1 = -phiAt(w, x);
      x[j] = xj - hj, x[k] = xk + hk;
      const double r2 = -phiAt(w, x);
      x[j] = xj - hj, x[k] = xk - hk;
      const double r3 = -phiAt(w, x);
      x[j] = xj + hj, x[k] = xk - hk;
      const double r4 = -phiAt(w, x);
      x[j] = xj, x[k] = xk;
      w->hessian[packedAt(j, k)] = (r2 - r1 - r3 + r4) * 0.25 / hj / hk;
    }
    x[j] = xj + hj;
    const double rp = -phiAt(w, x);
    x[j] = xj - hj;
    const double rm = -phiAt(w, x);
    x[j] = xj;
    w->gradient[j] = ((-rp) - (-rm)) * 0.5 / hj;
    w->hessian[packedAt(j, j)] = ((-rp) + (-rm) - 2 * w->objective) / hj / hj;
  }
  return 0;
}

int OptTerm(void* vw) {
  NrvPostWork* w = static_cast<NrvPostWork*>(vw);
  NrvContext* ctx = w->ctx;
  const int32_t p = w->optCount;
  double* g = w->scratchVec;
  double* H = w->scratchMat;
  std::memcpy(g, w->gradient, 8 * (size_t)p);
  std::memcpy(H, w->hessian, 8 * (size_t)p * (p + 1) / 2);
  const double tau = ctx->singularTol;
  int release = 0;
  int32_t m = p;
  const int32_t* active = ctx->activeBounds;
  for (int32_t a = 0; active && a < p && !release; ++a) {
    const int32_t e = active[a];
    if (e == -1) continue;
    const double lo = ctx->optLower ? ctx->optLower[e] : -DBL_MAX;
    const double hi = ctx->optUpper ? ctx->optUpper[e] : DBL_MAX;
    bool atLower;
    if (hi == DBL_MAX) atLower = true;
    else if (lo == -DBL_MAX) atLower = false;
    else atLower = ctx->theta[e] < (lo + hi) / 2;
    const double ge = w->gradient[e];
    if ((atLower && ge < -tau) || (!atLower && ge > tau)) {
      w->criterion = qorMissing();
      release = -1 - e;
      break;
    }
    int32_t pos = e;
    for (int32_t b = 0; b < a; ++b)
      if (active[b] != -1 && active[b] < e) --pos;
    for (int32_t i = pos; i + 1 < m; ++i) g[i] = g[i + 1];
    dropRowColumn(H, m, pos);
    --m;
  }
  if (!release) {
    if (m == 0) {
      w->criterion = 0.0;
    } else {
      bool solve = true;
      const double t = ctx->singcholTol;
      for (int32_t i = 0; i < m && solve; ++i) {
        const double hii = std::fabs(H[packedAt(i, i)]);
        const double tol = hii > 0 ? t * hii : t;
        zchol(i, H, tol);
        if (H[packedAt(i, i)] < tol) solve = false;
      }
      if (solve) zchol2(m, H, g);
      double c = 0.0;
      for (int32_t i = 0; i < m; ++i) c += g[i] * g[i];
      const double obj = std::fabs(w->objective);
      w->criterion = obj < ctx->residVarMin ? DBL_MAX : c / obj;
    }
  }
  w->iterCount += 1;
  if (w->printIter) xpslog(" iteration=%d objective=%12.8f criterion=%12.8f", w->iterCount, w->objective, w->criterion);
  if (release) return release;
  return w->criterion >= w->convTol ? 1 : 0;
}
