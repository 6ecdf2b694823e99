// Debug listing of an inference record to the log.
#include "inference/tvl_inference.h"
#include "tables/tvl_listings.h"
#include "qor/services.h"

// Prints the record as it stands: estimates and packed variance first, then a t or F block chosen
// by tMode, and chi-square only on request. A rowCount of zero or less still lists one element.
extern "C" void tvllip(TvlInference* r) {
  const int32_t k = r->rowCount > 0 ? r->rowCount : 1;
  tvlpvd("L'(b u)", r->estimatesOut, k);
  tvlpsym("L'CL", r->varianceOut, k);
  if (r->tMode) {
    xpslog(" t = %7.3f ", r->statistic);
    xpslog(" std = %7.3f ", r->stdErr);
    xpslog(" df = %7.3f ", r->denDf);
  } else {
    xpslog(" F = %7.3f ", r->statistic);
    xpslog(" ndf = %7.3f ", r->numDf);
    xpslog(" ddf = %7.3f ", r->denDf);
  }
  xpslog(" p = %7.6f ", r->probStatistic);
  if (r->chiSqRequested) {
    xpslog(" chisq = %7.3f ", r->chiSq);
    xpslog(" p = %7.6f ", r->probChiSq);
  }
  xpslog("%n");
}
