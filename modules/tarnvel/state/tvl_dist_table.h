// The per-distribution summaries of the data pass and the table that finds
// the summary, the scale parameter and the group level of a distribution code.
// The fit keeps its per-distribution statistics in the same records. Other
// stages know some fields under other names:
//
//   alias          field here
//   varEstimate    responseVariance
//   meanEstimate   responseSum (the mean after the data pass)
//   weightTotal    weightSum
//   hasScale       scaleFlag
//   distCodeOf     distCode
//   distObsCount   freqSum
//
// A distribution's scale parameter sits at fixedCount (the rank of the
// design) plus its scaleParameterOf entry in the parameter vector.
#pragma once
#include <cstdint>

struct TvlDistSummary {
  double responseVariance;   // corrected sum of squares over the frequency sum
  double loglConstant;       // the terms of the log likelihood free of the parameters
  double responseSum;        // weighted response sum, then its mean
  double squareSum;          // weighted sum of squares, then the corrected sum
  double weightSum;          // frequency times weight
  int16_t familyFlag;
  int16_t scaleFlag;         // the distribution has a scale parameter
  int32_t distCode;
  char label[32];
  int64_t usedCount;
  double freqSum;
  double weightedFreqSum;    // frequency times the observation and level weights
  // ---- The fit's statistics of the distribution
  double logLik;             // sum of the log-likelihood contributions, then the objective's share
  double pearson;            // sum of Pearson terms; missing once a term is missing
  double weightedSsr;        // sum of f w (y - mu)^2
  double startValue;         // a given starting scale; missing when none
  double aic, aicc, bic, caic, hqic;  // in the units of the objective
  int16_t scaleHeld;
  int16_t pad;
  int32_t paramCount;
};

enum : int32_t { TVL_DIST_CODES = 17 };

struct TvlDistTable {
  int32_t count;                              // summaries in use
  int32_t capacity;                           // TVL_DIST_CODES
  int32_t summaryOf[TVL_DIST_CODES];          // by code - 1; -1 none
  int32_t scaleParameterOf[TVL_DIST_CODES];   // by code - 1; -1 none
  int32_t groupLevelOf[TVL_DIST_CODES];       // by code - 1; -1 none
  int32_t scaleParameterCount;
  TvlDistSummary* summaries;
};
