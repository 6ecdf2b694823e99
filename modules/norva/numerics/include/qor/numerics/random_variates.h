// Gamma and standard normal variates from the module's simple random stream
// (zlcg31). The order of the uniforms drawn is part of the behaviour: it fixes
// the sequence sampled from a given seed.
#pragma once
#include <cstdint>

// Per-shape constants of zrangam, kept by the caller (zeroed before first use;
// a shape of 0 never matches) and rebuilt whenever the shape changes.
struct GammaVariateCache {
  double shape;                   // the shape the other fields belong to
  double chengScale;              // 1/sqrt(2a - 1)            (shapes above 1)
  double chengOffset;             // a - ln 4                  (shapes above 1)
  double chengSlope;              // a + sqrt(2a - 1)          (shapes above 1)
  double fraction;                // f = a - floor(a)
  double fractionMinusOne;        // f - 1                     (shapes up to 1)
  double fractionInverse;         // 1/f, when f is not 0      (shapes up to 1)
  double lowerBranchProbability;  // mass share of the envelope below 1/2
  int64_t integerPart;            // floor(a), when a <= 2147483647
};

extern "C" {

// One gamma variate of shape a (a > 0) and unit scale; the missing value for a
// shape that is not a finite number.
double zrangam(uint64_t* stream, GammaVariateCache* cache, double a);
// One standard normal variate (two uniforms per call).
double zrannor(uint64_t* stream);

}  // extern "C"
