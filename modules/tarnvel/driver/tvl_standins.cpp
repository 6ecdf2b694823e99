// Stand-ins of the stages that later work builds, with their final
// signatures. The first one a step reaches logs that its stage is not
// available, raises the return code to 1012 and returns 1, so every BY group
// is levelized and prints its model tables and the step ends as an error.
// The fit-result tables whose statistics no stage makes yet print nothing.
#include "covariance/tvl_rgv.h"
#include "driver/tvl_driver.h"
#include "inference/tvl_inference.h"
#include "state/tvl_stages.h"
#include "output/tvl_output_tables.h"
#include "state/tvl_requests.h"
#include "state/tvl_step.h"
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
