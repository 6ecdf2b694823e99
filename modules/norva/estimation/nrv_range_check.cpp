// Range checks of the covariance parameters during the Newton steps: a
// variance may not be negative and a correlation must stay inside the unit
// circle. The first violation is logged; the step is then shortened.
#include <cmath>

#include "estimation/nrv_estimation.h"
#include "qor/services.h"
#include "state/nrv_context.h"

extern "C" int32_t nrvran(NrvContext* ctx) {
  for (int32_t s = 0; s < ctx->nCovStructs; s++) {
    const NrvCovStruct& cs = ctx->covStructs[s];
    const double* p = ctx->theta + cs.parmOffset;
    const int32_t n = cs.dim, v = cs.hasVariance ? 1 : 0;
    switch (cs.code) {
      case NRV_COV_VC:
        if (p[0] < 0) {
          xpslog("%2zVariance component is negative.");
          return 1;
        }
        break;
      case NRV_COV_UN:
        for (int32_t j = 0; j < n; j++)
          if (p[j * (j + 3) / 2] < 0) {
            xpslog("%2zUnstructured variance component %s", "is negative.");
            return 1;
          }
        break;
      case NRV_COV_AR1:
      case NRV_COV_SP:
        if (v && p[0] < 0) {
          xpslog("%2zAR(1)/SP variance component is %s", "negative.");
          return 1;
        }
        // Only the power forms carry a correlation there; the other spatial
        // forms carry a range, which may exceed 1.
        if ((cs.code == NRV_COV_AR1 || cs.order == NRV_SP_POW || cs.order == NRV_SP_POWA ||
             cs.order == NRV_SP_LEAR) &&
            std::fabs(p[v]) >= 1) {
          xpslog("%2zAR(1)/SP parameter is not %s", "inside the unit circle.");
          return 1;
        }
        break;
      case NRV_COV_TOEP:
        if (v && p[0] < 0) {
          xpslog("%2zTOEP variance component is %s", "negative.");
          return 1;
        }
        break;
      case NRV_COV_FA:
        for (int32_t j = 0; j < cs.faKind && j < cs.nParms; j++)
          if (p[j] < 0) {
            xpslog("%2zFactor analytic variance component %s", "is negative.");
            return 1;
          }
        break;
      default:
        break;
    }
  }
  return 0;
}
