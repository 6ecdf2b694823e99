// The covariance of the estimates after a fit with covariance parameters:
// the model-based covariance of the fixed effects and, with a profiled
// scale, the asymptotic covariance of the covariance parameters.
#include <algorithm>
#include <cmath>

#include "cov/tvl_asycov.h"
#include "driver/tvl_stages.h"
#include "linearized/tvl_hessian.h"
#include "parse/tvl_step.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

extern "C" int32_t tvlcovp(TvlProcState* s) {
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
