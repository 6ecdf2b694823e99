// Derivatives for the ridge optimizer of a fit: the observed Hessian where it
// is positive definite, else the expected information at the same point.
// Where the observed Hessian is indefinite the optimizer would add a ridge
// scaled by the Hessian's largest elements; beside a correlation near 1 (a
// curvature of 1e6) that ridge holds the variances (curvatures of 1e-4) still,
// and its tenfold decay per iteration makes the fit crawl. The expected
// information is positive definite on its own and gives every parameter a
// step of its own scale, as Fisher scoring does; the observed Hessian takes
// over again where it is positive definite, so the last steps are Newton's.
#include <algorithm>
#include <cmath>
#include <vector>

#include "estimation/nrv_estimation.h"
#include "estimation/nrv_fit_state.h"
#include "qor/linalg/factorizations.h"
#include "state/nrv_context.h"

namespace {

bool FreeBlockPositiveDefinite(const NrvContext* ctx, double tolerance) {
  const int32_t n = ctx->nCovParms;
  std::vector<int32_t> free;
  for (int32_t i = 0; i < n; i++) {
    bool active = false;
    for (int32_t j = 0; ctx->activeBounds && j < n; j++) active = active || ctx->activeBounds[j] == i;
    if (!active) free.push_back(i);
  }
  const int32_t m = (int32_t)free.size();
  std::vector<double> a((size_t)nrvPacked(m));
  for (int32_t r = 0; r < m; r++)
    for (int32_t s = 0; s <= r; s++) a[(size_t)(nrvPacked(r) + s)] = ctx->hessian[nrvPacked(free[r]) + free[s]];
  for (int32_t k = 0; k < m; k++) {
    const double d = a[(size_t)(nrvPacked(k) + k)];
    if (!std::isfinite(d)) return false;
    const double t = tolerance * std::fmax(0.0, d);
    if (!(zchol(k, a.data(), t) > t)) return false;
  }
  return true;
}

}  // namespace

int nrvghInformed(void* vctx) {
  NrvContext* ctx = (NrvContext*)vctx;
  ctx->expectedInformation = 0;
  nrvgh(ctx);
  if (ctx->stopCode != 0 || ctx->fisherScoring || !std::isfinite(ctx->objective)) return 0;
  if (FreeBlockPositiveDefinite(ctx, ctx->optControl.tolerance)) return 0;
  // Kept for a point where the expected information is singular too (a
  // parameter the objective does not depend on): the ridge is then the
  // optimizer's.
  const int64_t size = nrvPacked(ctx->nCovParms) + ctx->nCovParms;
  std::vector<double> observed(ctx->hessian, ctx->hessian + size);
  // The passes of the derivatives read those of the objective at the point.
  ctx->fisherScoring = 1;
  nrvf(ctx);
  if (ctx->stopCode == 0) {
    ctx->derivsCurrent = 0;
    nrvgh(ctx);
    ctx->expectedInformation = 1;
  }
  ctx->fisherScoring = 0;
  if (ctx->stopCode == 0 && !FreeBlockPositiveDefinite(ctx, ctx->optControl.tolerance)) {
    std::copy(observed.begin(), observed.end(), ctx->hessian);
    ctx->expectedInformation = 0;
  }
  // Whoever asks for derivatives here next (the closing steps) wants the
  // observed Hessian again.
  ctx->derivsCurrent = 0;
  return 0;
}
