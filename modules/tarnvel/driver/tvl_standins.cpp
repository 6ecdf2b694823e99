// Stand-ins of the stages that later work builds, with their final
// signatures. The first one a step reaches logs that its stage is not
// available, raises the return code to 1012 and returns 1, so every BY group
// is levelized and prints its model tables and the step ends as an error.
// The fit-result tables whose statistics no stage makes yet print nothing.
#include "covariance/tvl_rgv.h"
#include "driver/tvl_driver.h"
#include "driver/tvl_stages.h"
#include "output/tvl_output_tables.h"
#include "parse/tvl_records.h"
#include "parse/tvl_step.h"
#include "parse/tvlprs.h"
#include "levels/tvl_levels.h"
#include "qor/services.h"
#include "state/tvl_state.h"

// The optimizer side of the fit without random effects, reached through the
// stage table (their own declarations come with the optimizer's stage).
extern "C" {
int32_t tvloptr(TvlProcState* state, int32_t method, int32_t flag);
int32_t tvlcpt(TvlProcState* state, int32_t kind);
int32_t tvlcovp(TvlProcState* state);
int32_t tvldf(TvlProcState* state);
int32_t tvltest(TvlProcState* state);
}

namespace {

int32_t nextGroup(TvlProcState* s) { return s->inputData ? xbynext(s->inputData) : 0; }

const TvlStages kDefault = {tvlprs,  nextGroup, tvllev, tvldata, tvlmem,  tvltarn, tvlnrv, tvllini, tvlcone,
                            tvllsm,  tvllsme,   tvloutd, tvlsubg, tvlo,   tvlgrph, tvlcovt, tvloptr, tvlcpt,
                            tvlcovp, tvldf,     tvltest};

}  // namespace

TvlStages tvlStages = kDefault;
const TvlStages& tvlDefaultStages() { return kDefault; }

int32_t tvlStageNotAvailable(TvlProcState* s, const char* stage) {
  if (!s->stageMissingLogged) xpmlog(1, 200, stage);
  s->stageMissingLogged = 1;
  tvlRaise(s, QOR_RC_ERROR);
  return 1;
}

extern "C" {

// The tests of the fixed effects: noted as not available, and the fit's
// tables still print. A fit with random effects prints its solution here.
int32_t tvltest(TvlProcState* s) {
  if (s->method != TVL_METHOD_NONE && s->requests && s->requests->solution) tvloutm(s, 5);
  tvlStageNotAvailable(s, "tests of the fixed effects");
  return 0;
}
// The PARMS values of a model with covariance parameters: 22, no values (the
// defaults are used).
int32_t ThetaParms(TvlProcState*) { return 22; }
// The composite-likelihood driver: a run stopped.
int32_t tvlcldr(TvlProcState* s) {
  tvlStageNotAvailable(s, "composite-likelihood fit");
  return -10000000;
}
int32_t tvlcovt(TvlProcState* s) { return tvlStageNotAvailable(s, "covariance tests"); }
int32_t tvlcone(TvlProcState* s) { return tvlStageNotAvailable(s, "CONTRAST and ESTIMATE"); }
int32_t tvllsm(TvlProcState* s) { return tvlStageNotAvailable(s, "LSMEANS"); }
int32_t tvllsme(TvlProcState* s) { return tvlStageNotAvailable(s, "LSMESTIMATE"); }
int32_t tvlo(TvlProcState* s, int32_t) { return tvlStageNotAvailable(s, "OUTPUT data set"); }
int32_t tvloutd(TvlProcState* s) { return tvlStageNotAvailable(s, "OUTDESIGN data set"); }
int32_t tvlsubg(TvlProcState* s, int32_t, int32_t) { return tvlStageNotAvailable(s, "subject gradients"); }
int32_t tvlgrph(TvlProcState* s) { return tvlStageNotAvailable(s, "residual graphics"); }

// Tables whose statistics the fit stages make; they print nothing yet.
void PrintSolutionR(TvlProcState*) {}
void PrintOddsRatios(TvlProcState*) {}

}  // extern "C"
