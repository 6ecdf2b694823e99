// One run of the compiled program per observation, and the native
// log-likelihood contribution at and beyond the boundaries of the mean.
#pragma once
#include <cstdint>

struct TvlProcState;

extern "C" {
int32_t tvlexec(TvlProcState* s);
double tvlc1(TvlProcState* s, int32_t dist, double freq, double weight, double y, double mu, double eps);
}
