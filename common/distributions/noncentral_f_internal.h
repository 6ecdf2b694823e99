// What the tails and the inverse operations of the noncentral F share.
#pragma once
#include <cstdint>

#include "qor/distributions/noncentral_f.h"
#include "range_common.h"

namespace ncf_detail {

const double kLargestDouble = 1.7976931348623157e308;
using range_detail::kProbCeiling;  // largest target the noncentrality solver takes
using range_detail::kTargetHigh;   // largest lower-tail quantile target
const double kDfLow = 0.0009765625;          // 2^-10, excluded
const double kDfHigh = 9007199254740992.0;   // 2^53

inline bool DfInRange(double df) { return df > kDfLow && df <= kDfHigh; }

// Log tails at the request's x (and the moments unless skipped); 0 or 1.
int32_t ComputeTheProbability(NcfRequest* r);
// The quantile requests; they leave the result in x.
int32_t UpperTailQuantile(NcfRequest* r);
int32_t LowerTailQuantile(NcfRequest* r);

}  // namespace ncf_detail
