// The MIVQUE0 state of the fit: the equations from the derivative pass, the
// floor of the residual variance, the profiled ratios, the parameter-space
// rules and the bounds.
#include <cmath>
#include <vector>

#include "estimation/nrv_estimation.h"
#include "estimation/nrv_mivque.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/nrv_context.h"

namespace {

void listVector(const char* caption, const double* v, int n) {
  if (!v) return;
  xpslog("%s\n", caption);
  for (int i = 0; i < n; ++i) xpslog(" %.12g", v[i]);
  xpslog("\n");
}

void listPacked(const char* caption, const double* a, int n) {
  if (!a) return;
  xpslog("%s\n", caption);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j <= i; ++j) xpslog(" %.12g", a[(int64_t)i * (i + 1) / 2 + j]);
    xpslog("\n");
  }
}

}  // namespace

void nrvMivqueEquationsOf(const NrvContext* ctx, int32_t n, int32_t profiled, NrvMivqueEquations* eq) {
  *eq = NrvMivqueEquations{};
  eq->n = n;
  eq->profiled = profiled;
  eq->thirdPieces = ctx->remlTerm;
  eq->grad1 = ctx->grad1;
  eq->grad2 = ctx->grad2;
  eq->grad3 = ctx->grad3;
  eq->hess1 = ctx->hess1;
  eq->hess3 = ctx->hess3;
  eq->residualQuadForm = ctx->p2;  // y'Py of the pass at the MIVQUE0 point
  eq->effectiveN = ctx->estMethod == 1 ? ctx->nObsUsed : ctx->residDf;
  eq->singularTol = ctx->singularTol;
}

namespace {

// The parameters whose equation is empty: no trace and no quadratic form in
// their derivative matrix (the sweep zeroes such a pivot).
std::vector<int32_t> uninformedParameters(const NrvMivqueEquations& eq) {
  std::vector<int32_t> out;
  for (int32_t i = 0; i < eq.n; ++i) {
    const int64_t d = (int64_t)i * (i + 1) / 2 + i;
    const double h = eq.hess1[d] + (eq.thirdPieces && eq.hess3 ? eq.hess3[d] : 0.0);
    if (h == 0 && eq.grad2[i] == 0) out.push_back(i);
  }
  return out;
}

}  // namespace

int32_t nrvmvq(NrvContext* ctx) {
  const int n = ctx->nCovParms;
  const int profiled = ctx->residualMethod >= 2;
  ctx->nstar = ctx->estMethod == 1 ? ctx->nObsUsed : ctx->residDf;
  if (ctx->printDerivatives) {
    xpslog("Analytic Derivatives\n");
    listVector("grad1", ctx->grad1, n);
    listVector("grad2", ctx->grad2, n);
    if (ctx->remlTerm) listVector("grad3", ctx->grad3, n);
    listPacked("hess1", ctx->hess1, n);
    listPacked("hess2", ctx->hess2, n);
    if (ctx->remlTerm) listPacked("hess3", ctx->hess3, n);
  }
  NrvMivqueEquations eq{};
  nrvMivqueEquationsOf(ctx, n, profiled, &eq);
  const int l = profiled ? n + 2 : n + 1;
  const int m = l - 1;
  const int32_t solve = !ctx->skipMivque0Solve;
  std::vector<double> sol((size_t)m);
  // The equations have their own order: a status of that order, not the
  // crossproduct's sweep status, which can be shorter.
  std::vector<char> status((size_t)l + 1, '0');
  nrvMivqueSolve(&eq, ctx->hessian, sol.data(), status.data(), static_cast<double*>(ctx->mivqueWork), solve);
  if (ctx->printDerivatives) listPacked("MIVQUE0 Equations", ctx->hessian, l);
  if (!solve) {
    ctx->mivque0Pending = 0;
    ctx->mivque0Pieces = 0;
    return 0;
  }
  if (ctx->printDerivatives) listVector("MIVQUE0 Solution", sol.data(), m);
  for (int i = 0; i <= n; ++i) ctx->thetaPrev[i] = ctx->theta[i];
  for (int i = 0; i < m; ++i) ctx->theta[i] = sol[i];
  const std::vector<int32_t> blind = uninformedParameters(eq);

  double rv = ctx->residualMethod == 1 ? ctx->theta[n - 1] : ctx->theta[n];
  if (ctx->residualMethod != 0) {
    double* slot = ctx->residualMethod == 1 ? &ctx->theta[n - 1] : &ctx->theta[n];
    if (!std::isnan(rv) && rv < ctx->singresTol) {
      rv = ctx->iterate ? 1.0 : ctx->singresTol;
      *slot = rv;
    }
    if (profiled && !std::isnan(rv) && rv >= ctx->singresTol)
      for (int i = 0; i < n; ++i) ctx->theta[i] /= rv;
  }
  ctx->residualVariance = rv;
  if (!ctx->noBound) nrvrps(ctx);
  if (ctx->optLower && ctx->optUpper)
    for (int i = 0; i < n; ++i) {
      if (ctx->theta[i] > ctx->optUpper[i]) ctx->theta[i] = ctx->optUpper[i];
      if (ctx->theta[i] < ctx->optLower[i]) ctx->theta[i] = ctx->optLower[i];
    }
  ctx->mivque0Pending = 0;
  ctx->mivque0Pieces = 0;
  // As the final estimates, a parameter the equations say nothing about
  // (a spatial range at range 0, where every correlation and its derivative
  // vanish) is its start value moved into the parameter space: say so.
  if (ctx->mivque0 && !ctx->iterate && !blind.empty()) {
    for (int32_t i : blind) xpmlog(337, 1195, (int)(i + 1), ctx->theta[i]);
    if (ctx->stepReturnCode < QOR_RC_WARNING) ctx->stepReturnCode = QOR_RC_WARNING;
  }
  if (ctx->mivque0 && !ctx->iterate && ctx->residualMethod == 2) {
    ctx->residualMethod = 3;
    // The passes at the estimates read the residual variance before they
    // complete (the G-side derivative matrices of the df are scaled by it):
    // the value of the G = 0 pass must not stand in for it.
    ctx->sigma2 = ctx->theta[n];
  }
  if (ctx->convCriterion != 0) ctx->oldObjective = 1e15;
  return 0;
}
