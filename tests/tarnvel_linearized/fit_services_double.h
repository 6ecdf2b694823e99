// Test doubles of the optimizer-side services the fit without random effects
// calls: distributing a point before an evaluation and finishing it after,
// the objective callbacks, and the relative change of two points. They do
// what the optimizer's own services will do, so the engine's sums can be
// checked at given points before the optimizer exists.
#pragma once
#include <cstdint>

struct TvlProcState;

// (state, 1): curParms and fixedSolution from the parameter block's point,
// the gradient (level 2) or gradient and Hessian (level 3) and every
// statistics record's logLik, pearson and weightedSsr zeroed, the objective 0.
// (state, 0): each record's logLik becomes -(logLik + its constant) and is
// added into the objective, the Pearson sums go to pearsonChiSqTotal, and the
// gradient is negated.
void tvldpp(TvlProcState* s, int32_t before);
// The objective callbacks at derivative levels 1, 2 and 3: tvldpp, the
// likelihood pass (multinomial or not), tvldpp; 0 or the pass's failure.
int32_t tvlobj(TvlProcState* s);
int32_t tvlgrd(TvlProcState* s);
int32_t tvlhess(TvlProcState* s);
// The change between two points: the largest absolute difference with
// *absolute set, else the largest relative one over the entries whose mean
// magnitude exceeds threshold (none: the absolute one, and *absolute set).
double tvlcpp(const double* before, const double* after, int32_t n, int16_t* absolute, double threshold);
