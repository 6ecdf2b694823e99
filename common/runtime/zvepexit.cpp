// The common reaction to a failing output-layer call.
#include "qor/runtime/step_output.h"
#include "qor/services.h"

extern "C" void zvepexit(QorStatus status) {
  xprrlog(0, status);
  // Only the user's stop of output (facility 63, code 53) lets the caller go on.
  if (qorFacility(status) == 63 && qorCode(status) == 53) return;
  xexit(QOR_RC_OUTPUT_FAILURE, 0);
}
