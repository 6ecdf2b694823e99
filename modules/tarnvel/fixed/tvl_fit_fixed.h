// The fit without random effects (the whole fit of a model without them, the
// fixed-effects pre-fit of every other model) and its pieces that tests and
// later stages reach on their own.
#pragma once
#include <cstdint>

struct TvlProcState;
struct TvlParmBlock;

extern "C" {
// -1 the model is fitted; -2 the covariance-parameter fit follows; 1 the
// starting fit or the covariance failed; 3 a pre-fit's optimizer failed; 7
// the optimizer did not converge; other codes of the optimizer set-up.
// Invalid PARMS input and contradictory bounds end the step with 1012.
int32_t tvltarn(TvlProcState* s);
}
// The fit statistics of every statistics record (and the combined record of
// a model with a distribution variable) from the records' objective shares:
// aic to hqic in the units of the objective; the total Pearson statistic of
// the per-distribution records into pearsonChiSqTotal.
void tvlFitStatistics(TvlProcState* s);
// Expands the estimates, the gradient at the solution and the covariance
// over the non-singular columns to all design columns (mme); the parameter
// block, or null when nothing had to be expanded.
TvlParmBlock* tvlUnpackEstimates(TvlProcState* s);
