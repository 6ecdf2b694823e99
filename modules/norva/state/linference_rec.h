// The record of one linear inference. The driver reads, after nrvlini, the
// fixed-effect estimates, their packed covariance and the error degrees of
// freedom, which it hands to the post-fit service; the inference stages own
// the rest of the record and add their fields below these.
#pragma once
#include <cstdint>

struct LInferenceRec {
  int32_t rowCount;        // fixed columns
  int32_t errorDf;         // error degrees of freedom
  double* covariance;      // packed covariance of the estimates
  double* estimates;       // fixed and random solution
  uint8_t inferenceRest[256];
};
