// The reference category of a CLASS response. The levelization pass
// resolves it to a level and, under the default coding, moves that level to
// the last position while its code still names the position it came from:
// the fit, its tables and the stored model read the code as the level.
#include "levels/tvl_levels.h"

#include <cstring>

#include "qor/effects/levelize_class_var.h"
#include "qor/effects/levelize_model.h"
#include "state/tvl_requests.h"
#include "state/tvl_step.h"
#include "state/tvl_state.h"

void tvlSettleResponseReference(TvlProcState* s, LevelizeClassVar* v) {
  // A binary response's event follows its order flag, not this code.
  if (!v || s->distCode != 14) return;
  const int32_t n = v->levelCount;
  const LevelizeModel* model = s->levelizer.model;
  const bool moved = model && (model->flags & QOR_LEV_FIXED_LEVELS) == 0 && v->optionsGiven == 0;
  if (moved && v->refLevel >= 0 && v->refLevel < n) v->refLevel = n - 1;
}

void tvlApplyResponseReference(TvlProcState* s, LevelizeClassVar* v) {
  const TvlResponseInfo* info = s->responseInfo;
  // REFERENCE= names the generalized logit's reference category (a
  // cumulative model has none: the parser noted it and it stays unused).
  if (!info || !v || s->distCode != 14 || s->cumulative || info->reference == QOR_REF_NONE) return;
  v->refLevel = info->reference;
  v->savedRef = 0;
  if (info->reference == QOR_REF_TEXT) {
    // One text per step: every BY group resolves the same value.
    char* padded = v->refText ? v->refText : tvlNew<char>(77);
    std::memset(padded, ' ', 76);
    const int32_t n = info->referenceLength < 76 ? info->referenceLength : 76;
    if (n > 0) std::memcpy(padded, info->referenceText, (size_t)n);
    v->refText = padded;
  }
}
