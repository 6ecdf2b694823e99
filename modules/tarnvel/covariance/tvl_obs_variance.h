// The variance of one observation's pseudo-response for the OUTPUT
// statistics: conditional on the random effects (the residual part) and
// marginal (with z'Gz), on the linear-predictor and the data scale.
#pragma once
#include <cstdint>

struct TvlProcState;

// What the inverse link leaves for the observation of the OUTPUT pass.
struct TvlOutputObs {
  double stdPseudo;          // sqrt(V(mu)) / (dmu/deta) over sqrt(weight); missing when not defined
  double varFunction;        // V(mu) over the weight
};

// The observation-variance record of the state (obsOutput). The caller sets
// the observation's distribution, its row within the subject and, per effect
// record, its group level and structure position; tvlobsv writes the four
// variances.
struct TvlObsVariance {
  double condVar;            // conditional, linear-predictor scale
  double margVar;            // marginal, linear-predictor scale
  double margDataVar;        // marginal, data scale
  double condDataVar;        // conditional, data scale
  int32_t distCode;
  int32_t row;               // within the subject
  int32_t* groupLevels;      // per effect record
  int32_t* positions;        // per effect record
};

// Fills the state's obsOutput for the observation; a value that cannot be
// formed is the missing value.
void tvlobsv(TvlProcState* state, const TvlOutputObs* obs);
