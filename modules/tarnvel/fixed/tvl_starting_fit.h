// The starting values of the fit without random effects: the fixed effects,
// the distributions' scale parameters, the thresholds or category intercepts
// of multinomial models.
#pragma once
#include <cstdint>

struct TvlProcState;

extern "C" {
// 0 when the starting values are in curParms; 5 when no start can be formed;
// 1 when the reference search of a non-logarithmic generalized-logit model
// finds no positive mean.
int32_t tvlstrt(TvlProcState* s);
}
// One weighted least-squares pass over the pseudo-data the observations
// start from: 0 with the solution in curParms, 5 without a usable
// observation.
int32_t UseTheData(TvlProcState* s);
// The scale start of one distribution record from its moments (a given
// start S wins when not missing); D the residual count.
double tvlScaleStart(const TvlProcState* s, int32_t code, double S, double mean, double var, double rss, double D);
// Cumulative thresholds from the category counts c[0..n-1] of N
// observations: 0, or 5 when a threshold cannot be linked.
int32_t tvlCumulativeStart(TvlProcState* s, const double* counts, int32_t n, double N, double* thresholds);
