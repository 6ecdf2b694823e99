// The log likelihood of each built-in family evaluated without the program,
// with its derivatives in _LINP_ and (for a family with a scale) _PHI_ as
// the generated derivative assignments compute them.
#pragma once
#include <cstdint>

#include "families/tvl_native_family.h"
#include "families/tvl_native_terms.h"

namespace tvlnative {

// _MU_ and its derivatives in _LINP_ as the program's cells hold them
// (none where the generator wrote no assignment).
struct MeanTerms {
  Term m[4];
};

// The observation's log likelihood and derivatives up to level under the
// family of dist (the Poisson and binomials under the links without a plain
// form in tvl_native_family.cpp), with the text's bounds eps and big, its REML factor and
// the t distribution's df nu (nuThree: the text of 3 df); false where the
// program leaves its interior branch or a function fails.
bool familyLogl(int32_t dist, const MeanTerms& mean, double y, double T, double W, double F, double phi,
                double eps, double big, double reml, double nu, bool nuThree, int32_t level, TvlNativeValues* out);

}  // namespace tvlnative
