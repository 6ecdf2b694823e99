// The nesting order of the subject effects and the subject key. When the
// SUBJECT= effects form a chain, subjects are formed by a key of their
// variables, outermost effect first; the order is worked out once per step.
#include "state/tvl_subject_index.h"
#include "state/tvl_exit.h"
#include "levels/tvl_levels.h"
#include "levels/tvl_nesting.h"
#include "state/tvl_step.h"
#include "qor/effects/levelize_model.h"
#include "qor/services.h"
#include "state/tvl_state.h"

namespace {

// The key map over the effects in order[0..count): by CLASS variable when
// the identifying effect has no continuous variables (each effect's nesting
// variables, then its crossed ones, each variable once), else by effect.
void buildKeyMap(TvlSubjectIndex* x, const LevelizeModel* sub, const int32_t* order, int32_t count,
                 bool byVariable) {
  const int32_t m = byVariable ? sub->classCount : sub->effectCount;
  x->keyMapCount = m;
  x->keyMap = tvlNew<int32_t>(2 * (int64_t)m);
  for (int32_t j = 0; j < m; j++) x->keyMap[j] = -1;
  int32_t length = 0;
  auto place = [&](int32_t item) {
    if (item < 0 || item >= m || x->keyMap[item] >= 0) return;
    x->keyMap[item] = length;
    x->keyMap[m + length] = item;
    length++;
  };
  for (int32_t k = 0; k < count; k++) {
    const LevelizeEffect& e = sub->effects[order[k]];
    if (!byVariable) {
      place(order[k]);
      continue;
    }
    for (int32_t i = 0; i < e.nestedCount; i++) place(e.nested[i]);
    for (int32_t i = 0; i < e.crossedCount; i++) place(e.crossed[i]);
  }
  x->keyLength = length;
}

}  // namespace

void tvlSubjectOrder(TvlProcState* s) {
  TvlSubjectIndex* x = s->subjectIndex;
  const LevelizeModel* sub = s->subjectModel;
  if (!x || x->orderInitialised) return;
  x->orderInitialised = 1;
  x->savedPrimary = x->primary;
  const int32_t n = sub ? sub->effectCount : 0;
  x->effectCount = n;
  bool nested = false;
  if (x->primary >= 0 && n > 0) {
    x->effectMap = tvlNew<int32_t>(2 * (int64_t)n);
    nested = tvlNestingOrder(sub->effects, n, x->effectMap) == 1;
    if (nested) {
      x->byKey = 1;
    } else {
      x->primary = x->savedPrimary = -1;
    }
  }
  if (x->primary < 0 && s->method == TVL_METHOD_QUAD) {
    xpmlog(839, 763);
    tvlexit(QOR_RC_INVALID_REQUEST, 0, s->compilerContext);
  }
  if (nested) {
    if (n == 1 && sub->effects[0].contCount > 0) {
      x->byKey = 0;  // one continuous subject effect: subjects in data order
      return;
    }
    for (int32_t k = 0; k < n; k++) x->effectMap[n + x->effectMap[k]] = k;
    buildKeyMap(x, sub, x->effectMap, n, sub->effects[x->primary].contCount == 0);
    return;
  }
  if (s->gSideModel && x->primary < 0 && x->secondary >= 0 && x->secondary < n) {
    // One subject split by the secondary effect.
    x->singleSubjectSplit = 1;
    if (!x->effectMap) x->effectMap = tvlNew<int32_t>(2 * (int64_t)n);
    x->effectMap[0] = x->secondary;
    x->effectMap[n + x->secondary] = 0;
    const LevelizeEffect& e = sub->effects[x->secondary];
    if (e.contCount > 0) {
      x->keyMapCount = n;
      x->keyMap = tvlNew<int32_t>(2 * (int64_t)n);
      for (int32_t j = 0; j < n; j++) x->keyMap[j] = -1;
      x->keyMap[x->secondary] = 0;
      x->keyMap[n] = x->secondary;
      x->keyLength = 1;
    } else {
      buildKeyMap(x, sub, &x->secondary, 1, true);
    }
  }
}
