// How the covariance parameters move when V is multiplied by a positive
// factor c. A profiled residual variance converts its ratios with these kinds;
// the scale step of the fit moves along them.
#include "estimation/nrv_fit_state.h"
#include "state/nrv_context.h"

void nrvScaleKinds(const NrvContext* ctx, int32_t* kinds) {
  for (int32_t b = 0; b < ctx->nCovStructs; b++) {
    const NrvCovStruct& cs = ctx->covStructs[b];
    int32_t* k = kinds + cs.parmOffset;
    for (int32_t j = 0; j < cs.nParms; j++) {
      int32_t kind = 1;
      switch (cs.code) {
        case NRV_COV_AR1: case NRV_COV_SP: case NRV_COV_LOCAL_EXP: case NRV_COV_POM:
        case NRV_COV_LOCAL_QUAD: case NRV_COV_ARMA11:
          kind = cs.hasVariance && j == 0 ? 1 : 0;
          break;
        case NRV_COV_ARH1: case NRV_COV_CSH: case NRV_COV_TOEPH: case NRV_COV_ARMAH11:
        case NRV_COV_ANTE1: case NRV_COV_UNR:
          kind = j < cs.dim ? 1 : 0;
          break;
        case NRV_COV_FA:
          kind = j < cs.faKind ? 1 : 2;
          break;
        case NRV_COV_UN_AR1: case NRV_COV_UN_CS: case NRV_COV_UN_UN:
          kind = j < nrvPacked(cs.dimA) ? 1 : 0;
          break;
        default:
          break;
      }
      k[j] = kind;
    }
  }
}
