// The model forms whose fit is checked end to end. Any other form ends the
// BY group with "stage not available" before an iteration runs, so that no
// table of a fit that was never checked is printed.
#include "driver/nrv_stages.h"
#include "estimation/nrv_fit_forms.h"
#include "state/nrv_context.h"

namespace {

bool DenseWithoutGData(const NrvContext* ctx) { return !ctx->sparseOption && !ctx->sparseMme && !ctx->gdata; }

// Variance components of G only, the mixed-model equations of the whole
// group (no SUBJECT=), no REPEATED structure, any method; or no covariance
// structure at all (plain least squares).
bool VarianceComponentsForm(const NrvContext* ctx) {
  if (ctx->fitForm != 1 || ctx->repeatedModel || ctx->nSubjects > 1 || !DenseWithoutGData(ctx)) return false;
  for (int32_t b = 0; b < ctx->nCovStructs; b++) {
    const NrvCovStruct& cs = ctx->covStructs[b];
    if (cs.residualSide || cs.code != NRV_COV_VC) return false;
  }
  return true;
}

// RANDOM effects with SUBJECT=, variance components or unstructured, with
// the mixed-model equations of every subject and no REPEATED structure.
bool RandomSubjectForm(const NrvContext* ctx) {
  if (ctx->fitForm != 1 || ctx->repeatedModel || ctx->nSubjects < 2 || !DenseWithoutGData(ctx)) return false;
  for (int32_t b = 0; b < ctx->nCovStructs; b++) {
    const NrvCovStruct& cs = ctx->covStructs[b];
    if (cs.residualSide || (cs.code != NRV_COV_VC && cs.code != NRV_COV_UN)) return false;
  }
  return true;
}

// A REPEATED structure with SUBJECT= and no RANDOM effects: compound
// symmetry, AR(1) or unstructured, with or without GROUP=, REML or ML.
bool RepeatedForm(const NrvContext* ctx) {
  const bool subjects = ctx->repeatedSubjects && ctx->repeatedSubjects->count > 0;
  if (!subjects || ctx->nCovStructs == 0 || ctx->estMethod > 1 || !DenseWithoutGData(ctx)) return false;
  for (int32_t b = 0; b < ctx->nCovStructs; b++) {
    const NrvCovStruct& cs = ctx->covStructs[b];
    if (!cs.residualSide) return false;
    if (cs.code != NRV_COV_CS && cs.code != NRV_COV_AR1 && cs.code != NRV_COV_UN) return false;
  }
  return true;
}

}  // namespace

extern "C" int32_t nrvFitFormRefused(NrvContext* ctx) {
  bool checked = VarianceComponentsForm(ctx) || RandomSubjectForm(ctx) || RepeatedForm(ctx);
  return checked ? 0 : nrvStageNotAvailable(ctx, "iteration");
}

int32_t nrvFitStart(NrvContext* ctx) {
  if (nrvFitFormRefused(ctx) != 0) return 1;
  return nrvint(ctx);
}
