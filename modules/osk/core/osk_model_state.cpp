// The per-statement model state: the parameter count and response layout,
// the default-parameterization check, the statement pool and its buffers;
// the release of that memory; the small model routines the statements call.
#include <cstring>

#include "core/osk_service.h"
#include "qor/effects/levelize_handle.h"
#include "qor/effects/levelize_model.h"
#include "qor/effects/levelize_effect.h"
#include "qor/hypotheses/containment.h"
#include "qor/hypotheses/eft_contain_info.h"
#include "qor/runtime/byte_strings.h"
#include "qor/services.h"
#include "qor/status.h"

namespace {

// True when a class variable of the effect, named directly or through one of its efts, has a
// nonzero paramCode. One such effect clears defaultParameterization, and StatementType then turns
// away TEST, LSMEANS, SLICE and LSMESTIMATE.
bool usesNonDefault(const LevelizeModel* m, const LevelizeEffect& e) {
  for (int32_t k = 0; k < e.eftCount && e.efts; k++) {
    const LevelizeEft& x = m->efts[e.efts[k]];
    for (int32_t j = 0; j < x.classCount && x.classVars; j++)
      if (m->classVars[x.classVars[j]].paramCode != 0) return true;
  }
  for (int32_t j = 0; j < e.classCount && e.classVars; j++)
    if (e.classVars[j] >= 0 && e.classVars[j] < m->classCount && m->classVars[e.classVars[j]].paramCode != 0)
      return true;
  return false;
}

// The class variable that is the response: same type, name length and name.
void findResponseClass(const LevelizeHandle* h, const LevelizeModel* m, OskModelState* ms) {
  if (!h->responses || !h->responses[0].hostVar) return;
  const QorVarDesc* y = h->responses[0].hostVar;
  for (int32_t j = 0; j < m->classCount; j++) {
    const QorVarDesc* v = m->classVars[j].hostVar;
    if (!v || v->type != y->type || v->nameLength != y->nameLength) continue;
    if (wzstcmn(v->name, v->nameLength, y->name, y->nameLength) != 0) continue;
    // The first match wins. Without one the index and level count stay as the caller set them,
    // which in zlmsetp is -1 and 1 when there is no input store.
    ms->responseIndex = j;
    ms->responseLevels = m->classVars[j].levelCount;
    return;
  }
}

}  // namespace

// Brings the model state in line with the levelized model. Mode 0 also writes the record to an
// output store; mode 1 leaves that out. The order inside matters: first the response layout, then
// the parameter count that depends on it, then the buffers sized by that count.
extern "C" int32_t zlmsetp(OskContext* b, int32_t mode) {
  if (!b->stores || !b->stores->model) return OSK_FAILED;
  LevelizeHandle* h = static_cast<LevelizeHandle*>(b->stores->model);
  LevelizeModel* m = h->model;
  if (!m) return OSK_FAILED;
  if (!b->modelState)
    b->modelState = oskAlloc(b, static_cast<MemPool*>(b->objectPool), sizeof(OskModelState), 12294);
  OskModelState* ms = static_cast<OskModelState*>(b->modelState);
  ms->levelizedModel = m;
  ms->defaultParameterization = 1;
  ms->showLabels = b->useParmLabels;
  ms->showNames = b->useParmLabels ? 0 : b->useParmNames;
  ms->dfMethod = b->ddfMethod;
  for (int32_t e = 0; e < m->effectCount; e++)
    if (usesNonDefault(m, m->effects[e])) {
      ms->defaultParameterization = 0;
      break;
    }
  // With an input store the response layout comes from zoskisReadDRU, and the search runs just
  // when that left the index negative; otherwise the layout is worked out here.
  if (b->stores->inputStore) {
    if (zoskisReadDRU(b) != 0) return OSK_FAILED;
    if (ms->responseIndex < 0 && (b->distribution == 11 || b->distribution == 4)) findResponseClass(h, m, ms);
  } else {
    ms->responseIndex = -1;
    ms->responseLevels = 1;
    if (b->distribution == 11 || b->distribution == 4) findResponseClass(h, m, ms);
    // Distribution 11 gives layout 2 with link 14 and layout 1 with another link; distribution 4
    // looks up the response too but stays at layout 0.
    ms->responseLayout = b->distribution == 11 ? (b->link == 14 ? 2 : 1) : 0;
  }
  // With 5 columns and 3 response levels, layout 0 has 5 parameters, layout 1 has 5 + 3 - 2 = 6,
  // and layout 2 has (3 - 1) * 5 = 10.
  const int64_t p = m->columnCount, k = ms->responseLevels;
  if (ms->responseLayout == 0) ms->parameterCount = p;
  else if (ms->responseLayout == 1) ms->parameterCount = p + k - 2;
  else if (ms->responseLayout == 2) ms->parameterCount = (k - 1) * p;
  ms->hasConstructedEffects = 0;
  for (int32_t e = 0; m->eftCount > 0 && e < m->effectCount; e++)
    if (m->effects[e].eftCount > 0) {
      ms->hasConstructedEffects = 1;
      break;
    }
  int32_t rc = 0;
  // An existing pool is kept, with buffers of the old sizes, so code that changes the model has to
  // call zlmfrep first, as zlmInsertEffect does.
  if (!ms->pool && GetDruMemory(b) != 0) {
    xpmlog(505, 72);
    b->byWarning = 1;
    oskRaise(b, QOR_RC_WARNING);
    rc = 1;
  }
  if (rc == 0 && b->stores->outputStore && mode == 0) rc = zoskisWriteDRU(b);
  zlmsetPerformance(b);
  if (b->derivedEffects) zlmsetDerived(b);
  return rc;
}

int32_t GetDruMemory(OskContext* b) {
  OskModelState* ms = static_cast<OskModelState*>(b->modelState);
  if (ms->pool) zlmfrep(b);
  if (oskCreatePool(&ms->pool) != 0) return 1;
  MemPool* pool = ms->pool;
  const LevelizeModel* m = ms->levelizedModel;
  ms->available = static_cast<int16_t*>(oskAlloc(b, pool, 2 * OSK_MARK_COUNT, 8198));
  ms->hermite = oskAlloc(b, pool, sizeof(OskHermite), 8198);
  ms->nameWidth = m->maxFormatWidth;
  for (int32_t j = 0; j < m->classCount; j++)
    if (m->classVars[j].formatWidth > ms->nameWidth) ms->nameWidth = m->classVars[j].formatWidth;
  ms->widestName = 0;
  ms->nameBuffer = static_cast<char*>(oskAlloc(b, pool, 20, 12292));
  std::memset(ms->nameBuffer, ' ', 20);
  ms->textBufferSize = m->parmNameWidth + 1024;
  ms->textBuffer = static_cast<char*>(oskAlloc(b, pool, ms->textBufferSize, 8196));
  const int32_t nc = m->classCount;
  // One block holds two int32 arrays: for 3 classes it is 24 bytes, and widestLevelWidths starts
  // at the fourth element. With no classes one spare pair is still allocated.
  ms->levelWidths = static_cast<int32_t*>(oskAlloc(b, pool, 8 * (int64_t)(nc > 0 ? nc : 1), 8198));
  ms->widestLevelWidths = ms->levelWidths + nc;
  ms->levelValues = static_cast<double*>(oskAlloc(b, pool, 8 * (int64_t)(nc > 0 ? nc : 1), 8198));
  ms->levelNamesSize = nc * ms->nameWidth + 1;
  ms->levelNames = static_cast<char*>(oskAlloc(b, pool, ms->levelNamesSize, 8196));
  ms->summary = oskAlloc(b, pool, sizeof(OskSummary), 8198);
  const int64_t ne = m->effectCount > 0 ? m->effectCount : 1;
  oskSummary(ms)->effects = static_cast<void**>(oskAlloc(b, pool, 8 * ne, 8198));
  oskSummary(ms)->dfs = static_cast<double*>(oskAlloc(b, pool, 8 * ne, 8198));
  oskSummary(ms)->sweepStatus = static_cast<char*>(oskAlloc(b, pool, ms->parameterCount, 8196));
  if (ms->hasConstructedEffects && m->eftCount > 0)
    ms->eftLevelWidths = static_cast<int32_t*>(oskAlloc(b, pool, 4 * (int64_t)m->eftCount, 8198));
  ms->table = nullptr;
  return 0;
}

int32_t zlmfrep(OskContext* b) {
  OskModelState* ms = static_cast<OskModelState*>(b->modelState);
  if (!ms) return 0;
  ms->extra = nullptr;
  // The containment records built by zlmcont live in this pool and go with
  // it. The level maps themselves were built with the columns in another
  // pool and stay; freeing them through this one would corrupt it.
  if (ms->eftMapsBuilt && ms->levelizedModel) {
    LevelizeModel* m = ms->levelizedModel;
    // This walk has to come before the pool is destroyed, because it reads containInfo->pool
    // inside records that live there. Records from other pools keep their pointers.
    for (int32_t e = 0; e < m->effectCount; e++)
      if (m->effects[e].containInfo && m->effects[e].containInfo->pool == ms->pool) m->effects[e].containInfo = nullptr;
  }
  ms->eftMapsBuilt = 0;
  // The sweep-pivot entry may point into the summary, which goes with the pool.
  if (OskObjectEntry* e = oskEntryOf(b, 11); e && ms->summary && e->bytes == oskSummary(ms)->sweepStatus) {
    e->bytes = nullptr;
    e->count = 0;
  }
  oskDestroyPool(&ms->pool);
  ms->hermite = nullptr;
  ms->available = nullptr;
  ms->loader = nullptr;
  ms->estimates = ms->effectMeans = ms->contMeans = ms->contMeans2 = nullptr;
  ms->xpx = ms->xpxBordered = ms->xpxInverse = ms->levelValues = nullptr;
  ms->covariance = ms->hessian = ms->cholesky = ms->responseMean = nullptr;
  ms->krInfo = nullptr;
  std::memset(ms->loaded, 0, sizeof ms->loaded);
  ms->summary = nullptr;
  ms->testCache = nullptr;
  return 0;
}

// For each effect with efts, counts how many effects from it onward use the same efts, in whatever
// order.
void zlmsetDerived(OskContext* b) {
  OskModelState* ms = static_cast<OskModelState*>(b->modelState);
  const LevelizeModel* m = ms->levelizedModel;
  if (!ms->hasConstructedEffects || !m) {
    ms->derivedRuns = nullptr;
    return;
  }
  ms->derivedRuns = static_cast<int32_t*>(
      oskAlloc(b, static_cast<MemPool*>(b->servicePool), 4 * (int64_t)(m->effectCount > 0 ? m->effectCount : 1), 12294));
  for (int32_t i = 0; i < m->effectCount; i++) {
    const LevelizeEffect& e = m->effects[i];
    if (e.eftCount == 0) continue;
    ms->derivedRuns[i] = 1;
    for (int32_t k = i + 1; k < m->effectCount; k++) {
      const LevelizeEffect& f = m->effects[k];
      // A different eft count ends the run, whereas a different eft at the same count is merely
      // not counted: effects with efts A, A, B and then none give 2, 1, 1, and the last keeps its
      // initial value.
      if (f.eftCount != e.eftCount) break;
      bool all = true;
      for (int32_t a = 0; a < e.eftCount && all; a++) {
        bool found = false;
        for (int32_t c = 0; c < f.eftCount; c++) found = found || f.efts[c] == e.efts[a];
        all = found;
      }
      if (all) ms->derivedRuns[i]++;
    }
  }
}

int32_t zlmatypem(int32_t code, int32_t adjusted, int32_t first, int32_t both) {
  struct Row {
    int32_t code, t[5];
  };
  static const Row kRows[] = {{-1, {202, 203, 176, 177, 178}}, {-2, {205, 206, 180, 181, 182}},
                              {-4, {211, 212, 188, 189, 190}}, {-5, {214, 215, 192, 193, 194}},
                              {-6, {220, 220, 220, 220, 220}}};
  // Column 4 is the unadjusted case, where first and both are ignored; 0 and 1 apply with both
  // set, 2 and 3 without. Code -2 gives 182 unadjusted, 205 with adjusted, first and both, and 181
  // with adjusted alone. An unlisted code gives 195.
  const int32_t column = !adjusted ? 4 : both ? (first ? 0 : 1) : (first ? 2 : 3);
  for (const Row& r : kRows)
    if (r.code == code) return r.t[column];
  return 195;
}

int32_t zlmcont(OskContext* b) {
  OskModelState* ms = static_cast<OskModelState*>(b->modelState);
  ms->eftMapsBuilt = 0;
  if (!ms->hasConstructedEffects) return 0;
  const bool haveXpx = zlmload(b, 7, 1) == 0;
  const bool haveHessian = !haveXpx && zlmload(b, 22, 1) == 0;
  if (haveXpx || haveHessian) {
    LevelizeModel* m = ms->levelizedModel;
    const double* matrix = haveXpx ? ms->xpx : ms->hessian;
    // The flag loop below runs after a failure too, so records built before it are still marked
    // for zlmfrep.
    const int32_t rc = zlevefi(m, matrix, (int32_t)ms->parameterCount, 0, ms->pool) != 0 ? OSK_NOT_FOR_MODEL : 0;
    // Information built here goes with the statement pool.
    for (int32_t e = 0; e < m->effectCount; e++)
      if (m->effects[e].containInfo && m->effects[e].containInfo->pool == ms->pool) ms->eftMapsBuilt = 1;
    return rc;
  }
  if (!b->quietObjects) {
    xpmlog(505, 725);
    b->byWarning = 1;
    oskRaise(b, QOR_RC_WARNING);
  }
  return OSK_NOT_FOR_MODEL;
}

// The stored-model procedure's effect insertion: a copy of the levelized
// model with one more effect (the given one, or an intercept) at a position.
extern "C" int32_t zlmInsertEffect(OskContext* b, void* effectWord, int32_t position, int32_t names) {
  LevelizeHandle* h = b->stores ? static_cast<LevelizeHandle*>(b->stores->model) : nullptr;
  if (!h || !h->model) return OSK_FAILED;
  OskModelState* ms = static_cast<OskModelState*>(b->modelState);
  LevelizeModel* current = h->model;
  // The model to go back to is the one before the first insertion; a second insertion finds
  // savedModel set and keeps it.
  LevelizeModel* keep = ms && ms->savedModel ? ms->savedModel : current;
  // The copy comes from the object pool because zlmfrep, called further down, destroys the
  // statement pool. The struct copy is shallow: arrays not replaced here stay shared with the
  // current model.
  MemPool* pool = static_cast<MemPool*>(b->objectPool);
  LevelizeModel* copy = static_cast<LevelizeModel*>(oskAlloc(b, pool, sizeof(LevelizeModel), 12292));
  *copy = *current;
  const int32_t count = current->effectCount + 1;
  // The effect array keeps its spare slot in front.
  LevelizeEffect* effects =
      static_cast<LevelizeEffect*>(oskAlloc(b, pool, (int64_t)sizeof(LevelizeEffect) * (count + 1), 12294)) + 1;
  LevelizeEffectValue* values =
      static_cast<LevelizeEffectValue*>(oskAlloc(b, pool, (int64_t)sizeof(LevelizeEffectValue) * count, 12294));
  // A position of 0 or less puts the effect in front, one at or past the count puts it at the end.
  const int32_t at = position <= 0 ? 0 : position >= current->effectCount ? current->effectCount : position;
  LevelizeEffect added;
  if (effectWord) {
    added = *static_cast<const LevelizeEffect*>(effectWord);
  } else {
    std::memset(&added, 0, sizeof added);
    // Static because effects and parameter names keep pointing at the text after the function
    // returns.
    static char intercept[] = "Intercept";
    added.name = intercept;
    added.columnCount = 1;
    added.levelCount = 1;
  }
  added.model = copy;
  const int32_t width = added.columnCount;
  for (int32_t e = 0, k = 0; e < count; e++) {
    if (e == at) continue;
    effects[e] = current->effects[k];
    if (current->effectValues) values[e] = current->effectValues[k];
    effects[e].model = copy;
    // Effects after the new one move right by its width: first columns 0, 1, 4 with a one-column
    // effect at position 1 become 0, 2, 5, and the new effect takes column 1.
    if (e > at) effects[e].firstColumn += width;
    k++;
  }
  added.firstColumn = at == 0 ? 0 : at == current->effectCount
                                        ? current->effects[at - 1].firstColumn + current->effects[at - 1].columnCount
                                        : current->effects[at].firstColumn;
  effects[at] = added;
  copy->effects = effects;
  copy->effectValues = values;
  copy->effectCount = count;
  copy->columnCount = current->columnCount + width;
  if (names) {
    char** parmNames = static_cast<char**>(oskAlloc(b, pool, 8 * (int64_t)copy->columnCount, 12294));
    char** parmLabels = static_cast<char**>(oskAlloc(b, pool, 8 * (int64_t)copy->columnCount, 12294));
    const int32_t first = added.firstColumn;
    for (int32_t c = 0; c < copy->columnCount; c++) {
      if (c >= first && c < first + width) {
        parmNames[c] = parmLabels[c] = added.name;
        continue;
      }
      // Names behind the new columns come from width places to the left: with first 1 and width 1,
      // column 2 takes old name 1.
      const int32_t from = c < first ? c : c - width;
      parmNames[c] = current->parmNames ? current->parmNames[from] : nullptr;
      parmLabels[c] = current->parmLabels ? current->parmLabels[from] : nullptr;
    }
    copy->parmNames = parmNames;
    copy->parmLabels = parmLabels;
  }
  h->model = copy;
  // The buffers were sized for the old model, and zlmsetp builds new ones only when the pool is
  // gone.
  if (ms) zlmfrep(b);
  const int32_t rc = zlmsetp(b, 0);
  ms = static_cast<OskModelState*>(b->modelState);
  if (ms && !ms->savedModel) ms->savedModel = keep;
  return rc;
}

// Undoes the insertions in one step, however many there were; without a saved model nothing
// changes and 0 is returned. Mode 1 keeps zlmsetp from writing the record to an output store.
int32_t zlmmodreset(OskContext* b) {
  OskModelState* ms = static_cast<OskModelState*>(b->modelState);
  if (!ms) return OSK_FAILED;
  if (!ms->savedModel) return 0;
  zlmfrep(b);
  static_cast<LevelizeHandle*>(b->stores->model)->model = ms->savedModel;
  ms->savedModel = nullptr;
  return zlmsetp(b, 1);
}
