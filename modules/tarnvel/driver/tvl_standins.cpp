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

namespace {

int32_t nextGroup(TvlProcState* s) { return s->inputData ? xbynext(s->inputData) : 0; }

const TvlStages kDefault = {tvlprs, nextGroup, tvllev, tvldata, tvlmem, tvltarn, tvlnrv, tvllini,
                            tvlcone,            tvllsm,    tvllsme, tvloutd, tvlsubg, tvlo,   tvlgrph, tvlcovt};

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

int32_t tvltarn(TvlProcState* s) { return tvlStageNotAvailable(s, "fit"); }
double tvlmlik(TvlProcState* s) {
  tvlStageNotAvailable(s, "multinomial likelihood");
  return 0;
}
int32_t tvlstrt(TvlProcState* s) { return tvlStageNotAvailable(s, "starting fit"); }
int32_t tvlnrv(TvlProcState* s) { return tvlStageNotAvailable(s, "covariance-parameter fit"); }
int32_t tvlcovt(TvlProcState* s) { return tvlStageNotAvailable(s, "covariance tests"); }
void tvldss(TvlProcState* s, int32_t) { tvlStageNotAvailable(s, "scale parameter"); }
int32_t tvllini(TvlProcState* s, TvlInference*) { return tvlStageNotAvailable(s, "inference"); }
int32_t tvlcone(TvlProcState* s) { return tvlStageNotAvailable(s, "CONTRAST and ESTIMATE"); }
int32_t tvllsm(TvlProcState* s) { return tvlStageNotAvailable(s, "LSMEANS"); }
int32_t tvllsme(TvlProcState* s) { return tvlStageNotAvailable(s, "LSMESTIMATE"); }
int32_t tvlo(TvlProcState* s, int32_t) { return tvlStageNotAvailable(s, "OUTPUT data set"); }
int32_t tvloutd(TvlProcState* s) { return tvlStageNotAvailable(s, "OUTDESIGN data set"); }
int32_t tvlsubg(TvlProcState* s, int32_t, int32_t) { return tvlStageNotAvailable(s, "subject gradients"); }
int32_t tvlgrph(TvlProcState* s) { return tvlStageNotAvailable(s, "residual graphics"); }

}  // extern "C"

// Subject loading is not built yet: the loaded unit is what the work arrays
// hold; a sub-subject has the row count the counts give.
int32_t tvlload(TvlProcState* s, int64_t subject) {
  s->loadedSubject = (int32_t)subject;
  return 0;
}
int32_t tvlssld(TvlProcState* s, const int32_t* counts, const double*, int64_t, int64_t* rows) {
  *rows = counts ? counts[s->currentSubSubject] : 0;
  s->nObs = *rows;
  return 0;
}

extern "C" {

// Tables whose statistics the fit stages make; they print nothing yet.
void PrintParmEst(TvlProcState*, int32_t) {}
void PrintCovParms(TvlProcState*, int32_t) {}
void PrintSolutionR(TvlProcState*) {}
void PrintOddsRatios(TvlProcState*) {}

}  // extern "C"
