// The inference record of the BY group: pointers to the solution, its
// covariance, the df record and the df-support record of the group.
#include <cstring>

#include "inference/tvl_effect_df.h"
#include "inference/tvl_inference.h"
#include "inference/tvl_krsat.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

extern "C" int32_t tvllini(TvlProcState* s, TvlInference* r) {
  std::memset(r, 0, sizeof *r);
  const int64_t p = s->designColumns > 0 ? s->designColumns : s->xColumns;
  r->fixedCount = (int32_t)p;
  r->fixedRandomCount = (int32_t)(p + s->q);
  r->solutionCov = s->covB;
  r->solution = s->fixedSolution;
  TvlEffectDf* df = s->effectDf;
  r->maxDf = s->useEffectDf && df ? df->residualDf : s->usedFreqSum;
  r->sweepStatus = df ? df->sweepStatus : nullptr;
  r->statusCapacity = s->xColumns + s->q + 1;
  r->tolerance = s->inferenceTol > 0 ? s->inferenceTol : s->singular;
  // A fit taken back from a power of two of its response: a variance is
  // judged in the fit's units.
  r->varianceFloor = r->tolerance * (s->varianceUnit > 0 ? s->varianceUnit : 1.0);
  r->dfMethod = s->ddfMethod >= 5 ? 1 : s->ddfMethod == 4 ? 2 : 0;
  r->covParmCov = s->krParmCov ? s->krParmCov : s->asyCov;
  if (TvlKrSatInfo* kr = static_cast<TvlKrSatInfo*>(s->dfRecord)) {
    r->covDerivatives = kr->first;
    r->covParmCount = (int32_t)kr->parmCount;
    r->covSecondDerivatives = kr->second;
    r->modelCov = kr->block;
    r->denseWork = kr->denseWork;
    r->krAreaSize = kr->dimension * (kr->dimension + 1) / 2;
    r->packedWork = r->modelCov ? r->modelCov + r->krAreaSize : nullptr;
    r->gradientWork = s->parmBlock ? s->parmBlock->gradient : nullptr;
  }
  return 0;
}
