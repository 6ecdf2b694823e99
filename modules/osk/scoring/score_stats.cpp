// SCORE per-observation statistics: the design row of the observation read,
// the linear predictor with its standard error and limits, the mean scale,
// and the residual, into the inference record the output columns are bound to.
#include <cmath>
#include <cstring>
#include <limits>

#include "core/osk_model_state.h"
#include "core/osk_service.h"
#include "inference/osk_linear.h"
#include "qor/effects/levelize.h"
#include "qor/runtime/osk_bridge.h"
#include "qor/status.h"
#include "scoring/score_request.h"

namespace {

double missing() { return qorMissing(); }

// Degrees of freedom, method and scale of the limits (the same for every row).
void setInference(OskContext* b, ScoreRequest* r, OskLinear* lin) {
  const OskFitStats* fs = b->stores ? b->stores->fitStats : nullptr;
  double df;
  if (b->asymptotic) df = std::numeric_limits<double>::infinity();
  else if (!qorIsMissing(r->df)) df = r->df;
  else if (b->ddfMethod == 1) df = missing();
  else df = fs ? fs->stats[4] : missing();
  if (r->fixedDf) lin->dfMethod = OSK_DF_GIVEN;
  lin->DenDF = df;
  lin->Alpha = r->alpha;
  const bool t = !b->asymptotic && (!qorIsMissing(r->df) || (!qorIsMissing(df) && b->ddfMethod != 1));
  lin->tMode = t ? 1 : 0;
  lin->zMode = t ? 0 : 1;
}

}  // namespace

int32_t StatsForObs(OskContext* b, OskModelState* ms, ScoreRequest* r, LevelizeHandle* h) {
  OskLinear* lin = r->linear;
  const int16_t limits = lin->limitsWanted, pred = lin->predLimitsWanted;
  zlmlinm(lin);
  lin->linPred = missing();
  if (r->matchFailed && !r->matchPartial) return 0;
  double y[8] = {missing(), missing(), missing(), missing(), missing(), missing(), missing(), missing()};
  double* yv = h->responseCount > 0 && h->responseCount <= 8 ? y : nullptr;
  double w = 1.0, f = 1.0;
  const uint32_t st = zlevrgd(h, yv, h->weightCount > 0 ? &w : nullptr, h->freqVar ? &f : nullptr);
  if (st & (ZLEV_OBS_DESIGN | ZLEV_OBS_UNUSABLE)) return 0;
  const double response = yv && !(st & ZLEV_OBS_RESPONSE) ? y[0] : missing();
  zlevrgx(h, h->contValues, h->levels, r->designRow);
  lin->coefRows = r->designRow;
  lin->rowCount = 1;
  lin->parmCount = (int32_t)ms->parameterCount;
  setInference(b, r, lin);
  lin->limitsWanted = limits;
  lin->predLimitsWanted = pred;
  if (pred) lin->newObsCount = qorIsMissing(w) || !(w > 0) ? 1.0 : w;
  lin->offset = 0;
  zlmlif(lin);
  // No link given (0) is the identity, as for a procedure that hands none over.
  if (b->fixedLinearModel || b->link == 1 || b->link == 0) {
    if (ms->noScale) {
      lin->StdErr = lin->Lower = lin->Upper = lin->LowerPred = lin->UpperPred = missing();
    }
    lin->Mu = lin->Estimate;
    lin->StdErrMu = lin->StdErr;
    lin->LowerMu = lin->Lower;
    lin->UpperMu = lin->Upper;
    lin->LowerPredMu = lin->LowerPred;
    lin->UpperPredMu = lin->UpperPred;
  } else if (r->inverseLink || r->columns[SCORE_RESIDUAL]) {
    zlmlinmu(b, lin, 1, limits);
  }
  if (r->columns[SCORE_RESIDUAL])
    lin->residual = qorIsMissing(response) || qorIsMissing(lin->Mu) ? missing() : response - lin->Mu;
  lin->linPred = lin->Estimate;
  return 0;
}
