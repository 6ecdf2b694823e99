// Index of the generated Gauss rule tables: entry n points at the table of the
// n-point rule (n = 2..100; entries 0 and 1 are null).
#pragma once

enum { kGaussRuleMinPoints = 2, kGaussRuleMaxPoints = 100 };

extern const double* const kGaussLaguerreKnots[kGaussRuleMaxPoints + 1];
extern const double* const kLogGaussLaguerreWeights[kGaussRuleMaxPoints + 1];
extern const double* const kGaussLegendreKnots[kGaussRuleMaxPoints + 1];
extern const double* const kGaussLegendreWeights[kGaussRuleMaxPoints + 1];
extern const double* const kGaussHermiteKnots[kGaussRuleMaxPoints + 1];
extern const double* const kLogGaussHermiteWeights[kGaussRuleMaxPoints + 1];
