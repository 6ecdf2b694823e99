// The model forms whose fit is checked end to end. Any other form ends the
// BY group with "stage not available" before an iteration runs, so that no
// table of a fit that was never checked is printed.
#include "driver/nrv_stages.h"
#include "estimation/nrv_fit_forms.h"
#include "state/nrv_context.h"

namespace {

// Variance components of G only, the mixed-model equations of the whole
// group (no SUBJECT=), no REPEATED structure, dense equations, any method;
// or no covariance structure at all (plain least squares).
bool VarianceComponentsForm(const NrvContext* ctx) {
  if (ctx->fitForm != 1 || ctx->repeatedModel || ctx->sparseOption || ctx->sparseMme || ctx->nSubjects > 1 ||
      ctx->gdata)
    return false;
  for (int32_t b = 0; b < ctx->nCovStructs; b++) {
    const NrvCovStruct& cs = ctx->covStructs[b];
    if (cs.residualSide || cs.code != NRV_COV_VC) return false;
  }
  return true;
}

}  // namespace

extern "C" int32_t nrvFitFormRefused(NrvContext* ctx) {
  bool checked = VarianceComponentsForm(ctx);
  return checked ? 0 : nrvStageNotAvailable(ctx, "iteration");
}

int32_t nrvFitStart(NrvContext* ctx) {
  if (nrvFitFormRefused(ctx) != 0) return 1;
  return nrvint(ctx);
}
