// The shift of a normal response far from 0: the sums of squares of a
// response whose mean is many spreads away from 0 lose the digits of that
// spread, so a linear fit of it runs on the response less its mean, its
// intercept taking the mean back after the fit.
#pragma once

struct TvlProcState;

// The mean of the single normal response of a model with an intercept that
// is not singular, when the mean is more than 100 standard deviations from 0;
// 0 otherwise (no shift).
double tvlFarResponseMean(const TvlProcState* state);

// The power of two near the spread of the single normal response (its
// standard deviation) when the spread is below 1/16 or above 1024, so that
// a fit of it divided by the power sees the scale near 1 (the absolute
// tolerances of the fit and its covariance lose their meaning at spreads far
// from 1); 1 otherwise, and when a scale is given or held.
double tvlResponseScale(const TvlProcState* state);

// True, with the response's standard deviation in spread, when a normal
// identity-link model with random effects has a response whose variance v
// is so small that the variance of a variance estimate, about 2 v^2 / n,
// falls near the absolute tolerance of the covariance parameters' tables
// and fits: such a fit's standard errors and estimates are not right, and it
// is refused.
bool tvlNarrowMixedResponse(const TvlProcState* state, double* spread);
