// The pseudo-likelihood driver and the objective the optimizer sees for it:
// an outer loop of linearizations around the current solutions, each with an
// inner optimization of the covariance parameters of the linear mixed model
// on the pseudo-data.
#pragma once
#include <cstdint>

struct TvlProcState;
struct TvlRunReport;

// The fit of method 1: 0 converged, -8 the outer limit, -32 a failure, or a
// code of the optimizer.
int32_t tvlqldr(TvlProcState* state);
// New fixed-effect (and, with update, random-effect) solutions; 0 when they
// could be had.
int32_t GetUpdates(TvlProcState* state, int32_t update, int32_t final);
// The first linearization: at the starting fixed effects, random effects 0.
void tvlPlLinearizeAtStart(TvlProcState* state);
// The objective of method 1 at the parameter block's point and the state's
// derivative level: 0, 17 outside the bounds, 12 to 14 a failed evaluation.
int32_t tvlql(TvlProcState* state);
// The constant of the linearized objective: N(1 + log(2 pi / N)) with a
// profiled scale, N log(2 pi) otherwise (N the residual df of a restricted
// fit, else the observations used).
double tvlObjectiveConstant(const TvlProcState* state);
// A linear fit of a single normal response whose mean is far from 0 next to
// its spread (on): the rows load the response less its mean, and the
// intercept's solution is moved to match; off: the intercept takes the mean
// back and the rows load the response itself again. The sums of squares of
// such a response lose the digits of its spread otherwise.
void tvlShiftResponse(TvlProcState* state, bool on);
// What the last optimizer run reported (the driver's report record).
const TvlRunReport* tvlLastRunReport(const TvlProcState* state);
