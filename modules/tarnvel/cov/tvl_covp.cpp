// The covariance of the estimates after a fit with covariance parameters:
// the model-based covariance of the fixed effects and, with a profiled
// scale, the asymptotic covariance of the covariance parameters.
#include <algorithm>
#include <cmath>

#include "cov/tvl_asycov.h"
#include "covariance/tvl_packed.h"
#include "driver/tvl_stages.h"
#include "linearized/tvl_hessian.h"
#include "parse/tvl_step.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace {

// The fit without random effects: the inverse of the optimizer's Hessian of
// the objective at the solution.
int32_t fixedFitCovariance(TvlProcState* s) {
  TvlBridgeLink* l = s->nloBridge;
  const TvlParmBlock* pb = s->parmBlock;
  if (!l || !pb || !s->nloOps || !s->nloOps->slot[10] || !l->resultMatrix) return 1;
  if (s->nloOps->slot[10](l) != 0) return 1;
  const int32_t n = pb->parmCount;
  const int64_t size = (int64_t)n * (n + 1) / 2;
  double* C = tvlNew<double>(size + 1);
  std::copy(l->resultMatrix, l->resultMatrix + size, C);
  char* mask = tvlNew<char>(n + 1);
  double* work = tvlNew<double>(2 * (int64_t)n + 2);
  tvlswp(C, 0, n, n, mask, work, s->singular > 0 ? s->singular : 1e-12, work + n + 1, nullptr, 1);
  s->covbPrint = C;
  // The observation-wise sandwich is not built yet: the covariance stays
  // model-based, and its table says so.
  if (s->empirical) {
    tvlStageNotAvailable(s, "empirical covariance of the estimates");
    s->empirical = 0;
  }
  return 0;
}

}  // namespace

extern "C" int32_t tvlcovp(TvlProcState* s) {
  if (s->method == TVL_METHOD_NONE) return fixedFitCovariance(s);
  if (s->method != TVL_METHOD_PL) return tvlStageNotAvailable(s, "covariance of the estimates");
  // The pseudo-model's (X'V^-1 X)^-1, swept by the last evaluation, on the
  // scale of the data.
  const int64_t n = s->fixedXpxLength;
  if (!s->mme || n <= 0) return 1;
  const double phi = s->scaleHandling == 2 ? s->currentScale : 1.0;
  if (!s->covB) s->covB = tvlNew<double>(n);
  for (int64_t i = 0; i < n; i++) s->covB[i] = std::fabs(phi) * s->mme[i];
  s->covbPrint = s->covB;
  if (s->scaleHandling == 2) {
    // The Hessian terms at the estimates, then their information inverted.
    if (tvllikh(s) != 0) return 1;
    tvlasyc(s, 1, 1);
  }
  return 0;
}
