// The settings of the parsed model that fitting a BY group may change: every
// group after the first starts from the first group's values.
#include "levels/tvl_levels.h"
#include "state/tvl_step.h"
#include "state/tvl_state.h"

void tvlSettingsSnapshot(TvlProcState* s, bool firstGroup) {
  if (firstGroup || !s->settingsSnapshot) {
    if (!s->settingsSnapshot) s->settingsSnapshot = tvlNew<TvlSettingsSnapshot>();
    TvlSettingsSnapshot* k = s->settingsSnapshot;
    k->singleObservation = s->singleObservation;
    k->centering = s->centering;
    k->scoringFlag = s->scoringFlag;
    k->expHessian = s->expHessian;
    k->fixedEffectsStart = s->fixedEffectsStart;
    k->scoring = s->scoring;
    k->randomRecordCount = s->randomRecordCount;
    k->rSideRecordCount = s->rSideRecordCount;
    k->scaleParameter = s->scaleParameter;
    return;
  }
  const TvlSettingsSnapshot* k = s->settingsSnapshot;
  s->singleObservation = k->singleObservation;
  s->centering = k->centering;
  s->scoringFlag = k->scoringFlag;
  s->expHessian = k->expHessian;
  s->fixedEffectsStart = k->fixedEffectsStart;
  s->scoring = k->scoring;
  s->randomRecordCount = k->randomRecordCount;
  s->rSideRecordCount = k->rSideRecordCount;
  s->scaleParameter = k->scaleParameter;
}
