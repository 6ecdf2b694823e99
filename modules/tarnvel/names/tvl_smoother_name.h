#pragma once
#include <cstdint>

struct TvlRandomEffect;

extern "C" {
// The label of a radial or P-spline smoother effect, "RSmooth(x, y, z)" or
// "P-Spline(x)", blank-padded to size characters (no terminating NUL). first
// is the smoother's first block; the statement's further variables are the
// blocks after it. Returns the text length plus one.
int32_t tvlsnam(char* buffer, int32_t size, const TvlRandomEffect* first);
}
