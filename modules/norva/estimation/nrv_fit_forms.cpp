// The model forms whose fit is checked end to end. Any other form ends the
// BY group with "stage not available" before an iteration runs, so that no
// table of a fit that was never checked is printed.
//
// None is checked yet: the one-component variance-components fit still
// starts from MIVQUE0 pieces that are incomplete (the trace products and the
// residual quadratic form stay zero), so its estimates would be wrong.
#include "driver/nrv_stages.h"
#include "estimation/nrv_fit_forms.h"
#include "state/nrv_context.h"

extern "C" int32_t nrvFitFormRefused(NrvContext* ctx) { return nrvStageNotAvailable(ctx, "iteration"); }

int32_t nrvFitStart(NrvContext* ctx) {
  if (nrvFitFormRefused(ctx) != 0) return 1;
  return nrvint(ctx);
}
