// The model forms whose fit is checked end to end. Any other form ends the
// BY group with "stage not available" before an iteration runs, so that no
// table of a fit that was never checked is printed.
//
// The variance-components form below fits dyestuff and penicillin to their
// references (-2 log likelihood and estimates), but rail and machines stop at
// the convergence criterion with estimates still 1e-4 (relative) from the
// reference, beyond what the tables are held to: the form stays closed
// (kOpened) until the stopping point is settled.
#include "driver/nrv_stages.h"
#include "estimation/nrv_fit_forms.h"
#include "state/nrv_context.h"

namespace {
const bool kOpened = false;
}  // namespace

extern "C" int32_t nrvFitFormRefused(NrvContext* ctx) {
  // Variance components of G only, the mixed-model equations of the whole
  // group (no SUBJECT=), no REPEATED structure, dense equations, REML or ML.
  bool checked = kOpened && ctx->fitForm == 1 && !ctx->repeatedModel && !ctx->sparseOption && !ctx->sparseMme &&
                 ctx->nCovStructs > 0 && ctx->nSubjects <= 1 && !ctx->gdata && ctx->estMethod <= 1;
  for (int32_t b = 0; checked && b < ctx->nCovStructs; b++) {
    const NrvCovStruct& cs = ctx->covStructs[b];
    if (cs.residualSide || cs.code != NRV_COV_VC) checked = false;
  }
  return checked ? 0 : nrvStageNotAvailable(ctx, "iteration");
}

int32_t nrvFitStart(NrvContext* ctx) {
  if (nrvFitFormRefused(ctx) != 0) return 1;
  return nrvint(ctx);
}
