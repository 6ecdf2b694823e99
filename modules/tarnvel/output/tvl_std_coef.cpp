// The StandardizedCoefficients table (STDCOEF): the fixed effects and their
// covariance for the design columns centered at their means and divided by
// their scales (the square roots of their corrected sums of squares), made
// from the estimates in the columns' own units and printed by the same
// routine as ParameterEstimates.
#include <vector>

#include "output/tvl_output_tables.h"
#include "params/tvl_transforms.h"
#include "postfit/tvl_postfit.h"
#include "state/tvl_state.h"

extern "C" void PrintStdCoef(TvlProcState* s) {
  const int64_t p = s->xColumns;
  if (!s->stdCoef || !s->standardization || p <= 0 || s->distCode == 14) return;
  TvlFixedFit fit;
  if (!tvlFixedFitOf(s, &fit)) return;
  const int64_t extra = s->subjectsTimesQ > 0 ? s->subjectsTimesQ : 0;
  // Over every design column: aliased columns stay 0.
  std::vector<double> mean(s->standardization, s->standardization + p);
  TvlCentering c;
  c.mean = mean.data();
  c.scale = s->standardization + p + extra;
  c.n = c.fixed = p;
  c.intercept = s->noIntercept ? -1 : s->interceptColumn;
  c.scaleOnly = s->noIntercept != 0 || c.intercept < 0;
  if (c.scaleOnly) {
    c.intercept = -1;
    for (double& m : mean) m = 0;
  }
  tvlRawToCentered(c, fit.b.data());
  tvlCovarianceTransform(c, fit.C.data(), true);
  // The table reads the state's solution and covariance: point them at the
  // standardized copies for the call.
  double* const solution = s->fixedSolution;
  double* const covB = s->covB;
  double* const covbPrint = s->covbPrint;
  const int16_t packed = s->packedFixed;
  s->fixedSolution = fit.b.data();
  s->covB = s->covbPrint = fit.C.data();
  s->packedFixed = 0;
  PrintParmEst(s, 1);
  s->fixedSolution = solution;
  s->covB = covB;
  s->covbPrint = covbPrint;
  s->packedFixed = packed;
}
