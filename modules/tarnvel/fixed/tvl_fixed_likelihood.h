// The likelihood of a model without random effects: the log likelihood of
// all observations with its gradient and Hessian over the fixed effects of
// the non-singular columns and the scale parameters. The caller zeroes the
// gradient, the Hessian and the statistics records' logLik, pearson and
// weightedSsr before a call and turns the sums into the objective after it:
// these passes add the gradient of the log likelihood and the Hessian of the
// negative log likelihood (observed, or the expected information when
// expHessian is set or the statements assign _VARIANCE_ but not _LOGL_).
#pragma once
#include <cstdint>

struct TvlProcState;

extern "C" {
// One pass over all observations (every distribution but the multinomial):
// 0, or 12, 13, 14 by derivative level after setting the objective to
// kTvlFailedObjective.
int32_t tvlliki(TvlProcState* s);
// The multinomial pass: the same codes; always sequential.
int32_t tvlmlik(TvlProcState* s);
// One multinomial observation of category index category (0-based) with
// weight w*f; hessianOut receives the Hessian terms (none below derivative
// level 3). 0, or the derivative level when its probabilities are refused.
int32_t tvllikmi(TvlProcState* s, int32_t category, double* hessianOut, double w, double f);
}

// The multinomial record of the likelihood from the response's levels (the
// reference category the CLASS statement's, else the last; the thresholds
// given directly: an identity threshold design). Made once per step.
struct TvlMultinomialRec* tvlMultiSetup(TvlProcState* s);
