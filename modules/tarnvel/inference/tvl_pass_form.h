// The state's form for a pass over the subjects after the fit that reads V,
// R and G from the covariance builders: the parameters divided by a
// profiled scale (V and R at unit scale), the cached matrices rebuilt, the
// loader reading by subject; all put back at the end of the scope.
#pragma once
#include <cstdint>

#include "covariance/tvl_rgv.h"
#include "params/tvl_transforms.h"
#include "state/tvl_state.h"

struct TvlPassForm {
  TvlProcState* s;
  int16_t obsLoadMode, seqFileLoad, profiled;
  double phi;
  TvlPassForm(TvlProcState* state, bool scaled, double scale)
      : s(state), obsLoadMode(state->obsLoadMode), seqFileLoad(state->seqFileLoad), profiled(state->profiledForm),
        phi(scale) {
    if (scaled && !profiled) tvlsth(s, (int32_t)s->covParmCount, 'r', 0, phi);
    restartCache();
    s->obsLoadMode = s->seqFileLoad = 0;
  }
  void restartCache() {
    if (TvlMatrixCache* c = s->matrixCache) c->rvState = c->gStateA = c->gStateB = 17;
  }
  ~TvlPassForm() {
    if (s->profiledForm && !profiled) tvlsth(s, (int32_t)s->covParmCount, 'x', 0, phi);
    restartCache();
    s->obsLoadMode = obsLoadMode;
    s->seqFileLoad = seqFileLoad;
  }
};
