// The fit statistics of one distribution group (and the overall record after
// the groups) that the fit steps fill and the FitStatistics and
// CondFitStatistics tables lay out.
#pragma once
#include <cstdint>

struct TvlFitStatistics {
  double objective;          // in the optimizer's units (times the objective factor when shown)
  double criteria[5];        // AIC, AICC, BIC, CAIC, HQIC, in the same units
  double condObjective;      // -2 log L of the conditional distribution, in the same units
  double pearson;            // Pearson chi-square
  double condPearson;        // conditional Pearson chi-square
  double freqSum;            // the group's sum of frequencies
  int32_t distCode;          // TvlDistCode
  int32_t nameLength;
  const char* name;          // the group's name text
};

// What OptInfo lists before an optimization.
struct TvlOptInfo {
  int32_t technique;         // optimizer technique code (message 151 + code)
  int32_t parmCount;         // optimization parameters
  const double* lower;       // parmCount bounds; +-1.7976931348623157e+308 unbounded
  const double* upper;
  const double* userLower;   // the user's bounds (missing: none), userLowerCount entries
  const double* userUpper;
  int32_t userLowerCount;
  int32_t userUpperCount;
  int16_t fixedFlag;         // fixed parameters are reported even when none is
  int16_t detail;            // the covariance-of-estimates detail row
  int32_t detailCount;
  int16_t jointParameters;   // fixed effects are optimization parameters
  int16_t startFromData;     // the starting values come from the data
  int32_t profileMode;       // scale profiling (2: profiled)
  int32_t quadPoints;        // method code 6
  int32_t pad;
};
