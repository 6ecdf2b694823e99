// The pseudo-likelihood fit of a multinomial response with random effects
// (see the header).
#include "fit/tvl_multinomial_pl_fit.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "iterations/tvl_convergence.h"
#include "iterations/tvl_fit_hessian.h"
#include "iterations/tvl_iter_history.h"
#include "laplace/tvl_lap_internal.h"
#include "laplace/tvl_lap_multinomial.h"
#include "laplace/tvl_laplace.h"
#include "qor/services.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_requests.h"
#include "state/tvl_state.h"
#include "state/tvl_step.h"

int32_t tvlMultinomialPlFit(TvlProcState* s, TvlMultiPlReport report) {
  TvlLapWork* w = s->lapWork;
  TvlParmBlock* pb = s->parmBlock;
  const int32_t mf = tvlLapMultinomialCount(s);
  if (!w || !pb || mf <= 0) return -32;
  const int64_t c = w->covCount, q = w->q, N = w->subjects;
  // MAXOPT= when given, else the state's limit, else 20 outer iterations.
  const int32_t limit = !qorIsMissing(s->maxOpt) && s->maxOpt >= 1 ? (int32_t)s->maxOpt
                        : s->plOuterLimit > 0                         ? s->plOuterLimit
                                                                      : 20;
  int32_t restricted = 0, marginal = 0;
  tvlMultinomialPlVariant(s, &restricted, &marginal);
  TvlMultiPlFinal final;
  final.covBeta = tvlNew<double>((int64_t)mf * (mf + 1) / 2 + 1);
  final.covParmCov = tvlNew<double>(c * (c + 1) / 2 + 1);
  const bool hessian = s->requests && s->requests->hessian;
  if (hessian) final.covParmHessian = tvlNew<double>(c * (c + 1) / 2 + 1);
  final.ebeVariance = tvlNew<double>(N * q + 1);
  // The Laplace after-fit's records, for the observation statistics: the
  // solutions' inverse Hessians and their derivatives (none in the
  // covariance parameters, which the pseudo-model takes as known).
  const int64_t n = w->parmCount;
  std::fill(w->ebeDerivs, w->ebeDerivs + N * n * q, 0.0);
  final.inverses = w->inverses;
  final.derivatives = w->ebeDerivs;
  final.derivativeRows = n;
  TvlMultiPlResult result;
  const int32_t rc = tvlMultinomialPl(s, pb->point, limit, restricted, &result, report, &final, marginal);
  tvlIterHistoryClose(s);
  pb->objective = result.objective;
  pb->change = result.change;
  pb->iterations = std::max(0, result.iterations - 1);
  s->fitEvaluations += result.allEvaluations;
  if (!s->runReport) s->runReport = tvlNew<TvlRunReport>();
  TvlRunReport* r = s->runReport;
  r->technique = s->nloBridge ? s->nloBridge->technique : s->technique;
  r->iteration = pb->iterations;
  r->fromRun = 0;
  int32_t code = rc == 0 ? 0 : -32;
  tvlcnt(s, result.iterations, rc == 0 && result.converged ? 1 : 0, &code, 0, r);
  if (rc != 0) return -32;
  if (code != 0) return code;
  // HESSIAN: the last pseudo-model's, over the covariance parameters.
  if (hessian && c > 0) tvlKeepFitHessian(s, final.covParmHessian, (int32_t)c);
  // The fixed effects and their covariance in the full column layout.
  std::vector<int64_t> layout((size_t)w->fixedCount + 1);
  const int64_t p = tvlLapFixedLayout(s, layout.data());
  if (!s->fixedSolution) return -32;
  double* covB = tvlNew<double>(p * (p + 1) / 2 + 1);
  for (int64_t j = 0; j < p; j++) s->fixedSolution[j] = 0;
  Unpack(s, final.covBeta, covB, nullptr, 1);
  s->covB = covB;
  s->covbPrint = covB;
  s->packedFixed = 0;
  s->asyCov = c > 0 ? final.covParmCov : nullptr;
  // The solutions at the final point and their prediction variances.
  s->ebeSolutions = w->ebe;
  s->ebeCov = final.ebeVariance;
  // The covariance of all parameters, the two blocks apart.
  if (!w->cov) w->cov = tvlNew<double>(n * (n + 1) / 2 + 1);
  std::fill(w->cov, w->cov + n * (n + 1) / 2, 0.0);
  for (int64_t a = 0; a < n; a++)
    for (int64_t b = 0; b <= a; b++) {
      if (a < mf) w->cov[lapAt(a, b)] = final.covBeta[lapAt(a, b)];
      else if (b >= mf) w->cov[lapAt(a, b)] = final.covParmCov[lapAt(a - mf, b - mf)];
    }
  w->afterFitDone = 1;
  return 0;
}
