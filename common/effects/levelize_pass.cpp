// The levelization pass: levels and ranges from the data, the reference
// levels, the work arrays of the handle, the levels of every effect, label
// widths, columns, names and the fit block.
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "qor/effects/levelize.h"
#include "qor/effects/levelize_fit.h"
#include "qor/runtime/byte_strings.h"
#include "qor/runtime/numeric_buffers.h"
#include "qor/runtime/perform_settings.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "constructed_internal.h"
#include "levelize_internal.h"
#include "reader_adaptors.h"

namespace {

void* Alloc(MemPool* pool, int64_t size) { return vmalcp_handler(pool, size > 0 ? size : 8, 0x3006); }

// A key node of an effect tree: the tree links, then the int32 level key.
struct EffectKeyNode {
  TreNode links;
  int32_t key[1];
};
const int32_t kEffectKeyOffset = (int32_t)offsetof(EffectKeyNode, key);

// Validates a reference given as a value against the collected levels, in
// the reader's tree order. 1 when a level matches.
bool ReferenceMatches(LevelizeReader* r, const LevelizeClassVar& v, int32_t j, MemPool* pool) {
  const int32_t w = v.formatWidth;
  const int32_t rawLength = v.refText ? wzstlen(v.refText) : 0;
  const int32_t size = rawLength > w ? rawLength : w;
  char* ref = static_cast<char*>(Alloc(pool, size + 1));
  char* text = static_cast<char*>(Alloc(pool, w + 1));
  std::memset(ref, ' ', (size_t)size);
  if (rawLength) std::memcpy(ref, v.refText, (size_t)rawLength);
  if (!v.keepLeadingBlanks) wzstjls(ref, size, 'l', nullptr, nullptr);
  const int32_t L = wzstrip(ref, size);
  bool found = false;
  for (void* p = ztreord(r->levelTrees[j]); p; p = ztreord(r->levelTrees[j])) {
    if (found) continue;  // the walk runs to its end
    std::memcpy(text, static_cast<LevelNode*>(p)->formattedText, (size_t)w);
    if (!v.keepLeadingBlanks) wzstjls(text, w, 'l', nullptr, nullptr);
    const int32_t t = wzstrip(text, w);
    if (t == L && (L == 0 || std::memcmp(text, ref, (size_t)L) == 0)) found = true;
  }
  vmfree_handler(pool, ref, -1, 4);
  vmfree_handler(pool, text, -1, 4);
  return found;
}

// Step 8: the levels of the CLASS variables and the ranges of the continuous ones.
int32_t CollectLevels(LevelizeHandle* h) {
  LevelizeModel* m = h->model;
  QorDataSet* ds = h->source ? h->source->dataSet : nullptr;
  MemPool* pool = h->source->pool;
  LevelizeReader* r = zlevini(ds, m);
  zlevInstallGate<LevelizeReaderIterFn>(LevGetInit, &r->iterInit);
  zlevInstallGate<LevelizeReaderIterFn>(LevGetNext, &r->iterNext);
  zlevInstallGate<LevelizeReaderFetchFn>(LevGetVals, &r->fetchValues);
  r->filter = nullptr;
  if (h->levelFilter) zlevInstallGate<LevelizeReaderFilterFn>(LevGetLevIndex, &r->filter);
  r->context = h;
  const int32_t answer = ztestthread("zlev", 4);
  if (answer == 0) h->useThreads = 0;
  else if (answer > 0) h->useThreads = 1;
  int32_t workers = 0;
  if (h->useThreads == 1) workers = zlevrinit(h, r);
  if (workers == 0 || h->useThreads == 0) {
    for (int32_t j = 0; j < m->classCount && ds; j++) {
      const QorVarDesc* d = m->classVars[j].hostVar;
      if (d && d->number > 0) {
        int32_t number = d->number;
        xffile(ds, 70, &number, 1);
      }
    }
  }
  // Levels kept by observation are noted from the collection on.
  const bool keepRows = (m->flags2 & QOR_LEV2_KEEP_ROW_LEVELS) != 0;
  ZlevRowNodes* rows = keepRows ? zlevRowNodesNew(r->pool, h, m) : nullptr;
  zlevaddKeepingRows(ds, r, m, rows, h->collectThreads, h);
  if (!zlevThreadsHaveWorkers(h->threads)) h->useThreads = 0;
  for (int32_t j = 0; j < m->classCount; j++) {
    LevelizeClassVar& v = m->classVars[j];
    if (v.savedRef == 0) v.savedRef = v.refLevel;
    else v.refLevel = v.savedRef;
    if (v.refLevel == QOR_REF_TEXT && r->levelCounts[j] > 0 && !ReferenceMatches(r, v, j, pool)) {
      xpmlog(172, 394, v.hostVar ? v.hostVar->nameLength : 0, v.hostVar ? v.hostVar->name : "");
      qorLevRaiseStatus(m, 112);
      xmpoold(r->pool);
      return ZLEV_BAD_REFERENCE;
    }
  }
  for (int32_t j = 0; j < m->classCount; j++) {
    if (r->levelCounts[j] == 0) continue;
    char** texts = nullptr;
    m->classVars[j].levelCount = zlevlls(pool, r, m, j, &texts);
  }
  for (int32_t i = 0; i < m->contCount; i++)
    m->contVars[i].rangeKind = zlevllm(pool, r, m, i, &m->contVars[i].center);
  if (keepRows) {
    zlevKeepRowLevels(m, 1);
    zlevSettleRowNodes(rows, r, m);
  }
  zlevReleaseRetainedLookups(h);
  xmpoold(r->pool);
  return ZLEV_READY;
}

// Step 10: the per-observation arrays.
void AllocateWorkArrays(LevelizeHandle* h) {
  LevelizeModel* m = h->model;
  MemPool* pool = h->source->pool;
  zlevAllocObservationArrays(h, pool);
  h->maxLevelCount = 0;
  for (int32_t j = 0; j < m->classCount; j++)
    if (m->classVars[j].levelCount > h->maxLevelCount) h->maxLevelCount = m->classVars[j].levelCount;
  h->scratch = static_cast<double*>(Alloc(pool, 8 * (int64_t)h->maxLevelCount));
}

}  // namespace

// Step 11: the effect levels.
namespace {

struct EffectTrees {
  MemPool* pool;
  TreNode** roots;
  EffectKeyNode** spares;
  ZlevNodeIndex* known;  // per effect, the keys already in its tree
  // Per effect whose keys span few cells, one byte per possible key (set
  // once its key is in the tree), null otherwise: most rows then need no hash.
  uint8_t** seen;
  LevelizeModel* model;  // whose effects the keys are of, for the keys found by ranges
};

// Effects with more possible keys than this keep only the hash.
constexpr int64_t kDenseSeenCells = 1 << 20;

// The cell of the key in effect e's dense table, -1 when a level is out of
// range; from the key, or (levels) from the observation's levels the key is
// made of.
int64_t SeenCell(const LevelizeModel* m, const LevelizeEffect& e, const int32_t* key, bool levels = false) {
  int64_t cell = 0;
  int32_t k = 0;
  for (int32_t i = 0; i < e.nestedCount; i++, k++) {
    const int32_t n = m->classVars[e.nested[i]].levelCount;
    const int32_t level = levels ? key[e.nested[i]] : key[k];
    if (level < 0 || level >= n) return -1;
    cell = cell * n + level;
  }
  for (int32_t i = 0; i < e.crossedCount; i++, k++) {
    const int32_t n = m->classVars[e.crossed[i]].levelCount;
    const int32_t level = levels ? key[e.crossed[i]] : key[k];
    if (level < 0 || level >= n) return -1;
    cell = cell * n + level;
  }
  return cell;
}

// The number of cells of effect e's dense table, 0 when its keys span too many.
int64_t SeenCells(const LevelizeModel* m, const LevelizeEffect& e) {
  if (e.classCount <= 0 || e.nestedCount + e.crossedCount != e.classCount) return 0;
  int64_t cells = 1;
  for (int32_t i = 0; i < e.classCount; i++) {
    const int32_t var = i < e.nestedCount ? e.nested[i] : e.crossed[i - e.nestedCount];
    const int32_t n = m->classVars[var].levelCount;
    if (n <= 0) return 0;
    cells *= n;
    if (cells > kDenseSeenCells) return 0;
  }
  return cells;
}

// Effect e's dense table, cleared, or null when its keys span too many cells.
uint8_t* NewSeenTable(MemPool* pool, const LevelizeModel* m, const LevelizeEffect& e) {
  const int64_t cells = SeenCells(m, e);
  if (cells == 0) return nullptr;
  uint8_t* seen = static_cast<uint8_t*>(Alloc(pool, cells));
  if (seen) std::memset(seen, 0, (size_t)cells);
  return seen;
}


// Whether the serial effect pass may end before the last row once every key
// is in: only when a row adds nothing but its keys. Rows must all be read
// when a missing level makes a key, a lag, constructed effect or usage record
// carries state from row to row, the levels are fixed or kept by
// observation, or the caller's callbacks see each row; every keyed effect
// needs its table of seen cells.
bool EffectPassMayEndEarly(const LevelizeHandle* h, const EffectTrees* t) {
  const LevelizeModel* m = h->model;
  if ((m->flags2 & (QOR_LEV2_KEEP_MISSING | QOR_LEV2_KEEP_ROW_LEVELS)) || (m->flags & QOR_LEV_FIXED_LEVELS)) return false;
  if (m->usage || m->lagPresent || zlevHasConstructedEffects(m)) return false;
  if (h->levelFilter || h->rowHook || h->rowLevels || h->levelsFound || h->rowsTaken || h->keptRow || h->keptRows)
    return false;
  if (!t->seen) return false;
  for (int32_t e = 0; e < m->effectCount; e++)
    if (m->effects[e].classCount > 0 && !t->seen[e]) return false;
  return true;
}

}  // namespace

extern "C" {

void zlevInsertEffectKey(void* treesRecord, LevelizeModel* m, int32_t e, const int32_t* key) {
  EffectTrees* t = static_cast<EffectTrees*>(treesRecord);
  LevelizeEffect& eff = m->effects[e];
  uint8_t* seen = t->seen ? t->seen[e] : nullptr;
  const int64_t cell = seen ? SeenCell(m, eff, key) : -1;
  if (cell >= 0 && seen[cell]) return;
  EffectKeyNode*& spare = t->spares[e];
  if (!spare) spare = static_cast<EffectKeyNode*>(Alloc(t->pool, kEffectKeyOffset + 4 * (int64_t)eff.classCount));
  if (zlevNodeIndexFind(&t->known[e], key)) {
    if (cell >= 0) seen[cell] = 1;
    return;
  }
  std::memcpy(spare->key, key, 4 * (size_t)eff.classCount);
  if (ztrebdf(&t->roots[e], spare, -eff.classCount, kEffectKeyOffset, ztreint32) == spare) {
    zlevNodeIndexAdd(t->pool, &t->known[e], spare);
    eff.levelCount++;
    spare = nullptr;
    if (cell >= 0) seen[cell] = 1;
  }
}

// Effect levels on the calling thread: every usable observation's key goes
// into its effect's tree.
void zlevEffectLevelsSerial(LevelizeHandle* h, void* treesRecord, double* responses, double* weight,
                            double* frequency) {
  EffectTrees* t = static_cast<EffectTrees*>(treesRecord);
  LevelizeModel* m = h->model;
  const bool keepMissing = (m->flags2 & QOR_LEV2_KEEP_MISSING) != 0;
  int32_t widest = 1;
  for (int32_t e = 0; e < m->effectCount; e++) {
    m->effects[e].levelTable = nullptr;
    if (m->effects[e].classCount > widest) widest = m->effects[e].classCount;
  }
  int32_t* key = static_cast<int32_t*>(Alloc(t->pool, 4 * (int64_t)widest));
  // Once every cell of every keyed effect holds its key no later row can add
  // one: the pass ends there (-1: it reads every row).
  int64_t unseen = EffectPassMayEndEarly(h, t) ? 0 : -1;
  for (int32_t e = 0; e < m->effectCount && unseen >= 0; e++)
    if (m->effects[e].classCount > 0) unseen += SeenCells(m, m->effects[e]);
  if (h->iterInit) h->iterInit(h);
  while (unseen != 0 && h->iterNext && h->iterNext(h)) {
    const uint32_t status = zlevrgd(h, responses, weight, frequency);
    if (!keepMissing && (status & ~(uint32_t)(ZLEV_OBS_NO_LEVEL | ZLEV_OBS_KEPT_EMPTY)) != 0) continue;
    for (int32_t e = 0; e < m->effectCount; e++) {
      const LevelizeEffect& eff = m->effects[e];
      if (eff.classCount == 0) continue;
      if (!zlevBuildEffectKey(eff, h->levels, key) && keepMissing) continue;
      const int64_t cell = unseen > 0 ? SeenCell(m, eff, key) : -1;
      const bool fresh = cell >= 0 && !t->seen[e][cell];
      zlevInsertEffectKey(t, m, e, key);
      if (fresh && t->seen[e][cell]) unseen--;
    }
  }
  vmfree_handler(t->pool, key, -1, 4);
}

}  // extern "C"

namespace {

// Whether the pass may take its observations as the fetch keeps them: what
// it needs of each (the status and the levels) then follows from its levels
// and values alone (no response, weight or frequency, no level filter, no
// usage record, levels that are not fixed, no lags or constructed effects).
bool KeptRowsServe(const LevelizeHandle* h) {
  const LevelizeModel* m = h->model;
  if (!h->keptRow || h->levelFilter || m->usage || m->lagPresent || zlevHasConstructedEffects(m)) return false;
  if (m->flags & QOR_LEV_FIXED_LEVELS) return false;
  // With the response, but without weights or frequencies.
  if ((m->flags & QOR_LEV_NO_RESPONSE_ARRAYS) == 0 && (h->weightVars || h->freqVar || m->freqVar)) return false;
  if ((m->flags2 & QOR_LEV2_KEEP_MISSING) != 0) return false;
  // As zlevrgd takes kept levels: of every variable, and a variable without
  // levels has none.
  for (int32_t j = 0; j < m->classCount; j++)
    if (!m->classVars[j].hostVar || m->classVars[j].levelCount <= 0) return false;
  return true;
}

// Whether a kept row adds its keys, as the status zlevrgd gives it says
// when KeptRowsServe holds: without a usage record, a filter, lags,
// constructed effects, fixed levels, weights, frequencies or level tables
// yet, only a missing level (no level, or a response without one) or a
// missing value (the response's among them, y when given) leaves it out.
bool KeptRowUsable(LevelizeHandle* h, const double* y) {
  const LevelizeModel* m = h->model;
  if (y && h->responseCount > 0 && wzmisn(y, h->responseCount)) return false;
  for (int32_t j = 0; j < m->classCount; j++)
    if (h->levels[j] < 0) return false;
  for (int32_t i = 0; i < m->contCount; i++)
    if (m->contVars[i].hostVar && h->contValues[i] != h->contValues[i]) return false;
  for (LevelizeClassVar* aux : {h->auxA, h->auxB, h->auxC})
    if (aux && qorLevAuxValue(aux) != qorLevAuxValue(aux)) return false;
  return true;
}

// Effect levels from the observations the fetch keeps: every usable one's
// key goes into its effect's tree, as the serial pass puts it. False (and
// nothing done) when the fetch does not hold them all.
// Kept row k of the view into the handle, as keptRow fills it: levels,
// continuous values, responses (y, when given) and auxiliary values.
void TakeKeptRow(LevelizeHandle* h, const LevelizeKeptRows& v, int64_t k, double* y) {
  const LevelizeModel* m = h->model;
  const char* row = v.blocks[k / v.blockRows] + (k % v.blockRows) * v.rowBytes;
  std::memcpy(h->levels, row + v.levels, 4 * (size_t)m->classCount);
  for (int32_t i = 0; i < m->contCount; i++) std::memcpy(&h->contValues[i], row + v.cont + 8 * i, 8);
  if (y)
    for (int32_t i = 0; i < h->responseCount; i++) std::memcpy(&y[i], row + v.responses + 8 * i, 8);
  LevelizeClassVar* const aux[3] = {h->auxA, h->auxB, h->auxC};
  for (int i = 0; i < 3; i++)
    if (aux[i]) std::memcpy(&qorLevAuxValue(aux[i]), row + v.aux[i], 8);
}

bool EffectLevelsFromKeptRows(LevelizeHandle* h, EffectTrees* t, double* responses) {
  if (!KeptRowsServe(h)) return false;
  double* y = (h->model->flags & QOR_LEV_NO_RESPONSE_ARRAYS) == 0 ? responses : nullptr;
  void* const out[3] = {h->levels, h->contValues, y};
  const char* letters = y ? "lzy" : "lz";
  // Where the rows lie, else one row at a time.
  LevelizeKeptRows view{};
  const bool viewed = h->keptRows && h->keptRows(h, &view) != 0;
  if (!viewed && h->keptRow(h, 0, letters, out) == 0) return false;
  LevelizeModel* m = h->model;
  int32_t widest = 1;
  for (int32_t e = 0; e < m->effectCount; e++) {
    m->effects[e].levelTable = nullptr;
    if (m->effects[e].classCount > widest) widest = m->effects[e].classCount;
  }
  int32_t* key = static_cast<int32_t*>(Alloc(t->pool, 4 * (int64_t)widest));
  for (int64_t k = 0; viewed ? k < view.count : k == 0 || h->keptRow(h, k, letters, out) != 0; k++) {
    if (viewed) TakeKeptRow(h, view, k, y);
    if (!KeptRowUsable(h, y)) continue;
    for (int32_t e = 0; e < m->effectCount; e++) {
      if (m->effects[e].classCount == 0) continue;
      // A key already in its tree needs no key made.
      const uint8_t* seen = t->seen ? t->seen[e] : nullptr;
      const int64_t cell = seen ? SeenCell(m, m->effects[e], h->levels, true) : -1;
      if (cell >= 0 && seen[cell]) continue;
      zlevBuildEffectKey(m->effects[e], h->levels, key);
      zlevInsertEffectKey(t, m, e, key);
    }
  }
  vmfree_handler(t->pool, key, -1, 4);
  return true;
}

int32_t EffectLevels(LevelizeHandle* h) {
  LevelizeModel* m = h->model;
  for (int32_t e = 0; e < m->effectCount; e++) m->effects[e].levelCount = m->effects[e].classCount == 0 ? 1 : 0;
  if (m->classCount == 0) return 0;
  EffectTrees t{};
  // A sub-pool of the step: a step ended in the middle of the pass frees it.
  if (wmrpc(&t.pool, 0, 1024, 0, nullptr) != 0 || !t.pool) return -1;
  t.roots = static_cast<TreNode**>(Alloc(t.pool, sizeof(TreNode*) * (int64_t)m->effectCount));
  t.spares = static_cast<EffectKeyNode**>(Alloc(t.pool, sizeof(EffectKeyNode*) * (int64_t)m->effectCount));
  t.known = static_cast<ZlevNodeIndex*>(Alloc(t.pool, sizeof(ZlevNodeIndex) * (int64_t)m->effectCount));
  t.seen = static_cast<uint8_t**>(Alloc(t.pool, sizeof(uint8_t*) * (int64_t)m->effectCount));
  for (int32_t e = 0; e < m->effectCount; e++) {
    t.known[e] = ZlevNodeIndex{nullptr, 0, 0, kEffectKeyOffset, 4 * m->effects[e].classCount};
    if (t.seen) t.seen[e] = NewSeenTable(t.pool, m, m->effects[e]);
  }
  double* responses = nullptr;
  double* weight = nullptr;
  double* frequency = nullptr;
  if ((m->flags & QOR_LEV_NO_RESPONSE_ARRAYS) == 0) {
    responses = static_cast<double*>(Alloc(t.pool, 8 * (int64_t)h->responseCount));
    weight = static_cast<double*>(Alloc(t.pool, 8));
    frequency = static_cast<double*>(Alloc(t.pool, 8));
  }
  // Effects without CLASS variables have one level each: a pass with no other
  // reads nothing when the fetch can take the reading as made.
  bool keyed = false;
  for (int32_t e = 0; e < m->effectCount && !keyed; e++) keyed = m->effects[e].classCount > 0;
  bool done = !keyed && h->rowsTaken && h->rowsTaken(h) != 0;
  if (done)
    for (int32_t e = 0; e < m->effectCount; e++) m->effects[e].levelTable = nullptr;
  if (!done && keyed) done = EffectLevelsFromKeptRows(h, &t, responses);
  if (!done && h->useThreads == 1 && ThreadInit(h)) done = zlevEffectLevelsThreaded(h, &t, responses, weight, frequency) == 0;
  if (!done && keyed && h->collectThreads > 1) {
    for (int32_t e = 0; e < m->effectCount; e++) m->effects[e].levelTable = nullptr;
    const ZlevEffectKeyFn add = [](void* trees, int32_t e, const int32_t* key) {
      EffectTrees* x = static_cast<EffectTrees*>(trees);
      zlevInsertEffectKey(x, x->model, e, key);
    };
    t.model = m;
    done = zlevEffectKeysByRanges(h, h->collectThreads, add, &t);
  }
  if (!done) {
    // Serially, also after an effect worker failed: the whole pass again.
    for (int32_t e = 0; e < m->effectCount; e++) {
      if (m->effects[e].classCount == 0) continue;
      m->effects[e].levelCount = 0;
      t.roots[e] = nullptr;
      zlevNodeIndexFree(t.pool, &t.known[e]);
      if (t.seen && t.seen[e]) std::memset(t.seen[e], 0, (size_t)(SeenCells(m, m->effects[e])));
    }
    zlevEffectLevelsSerial(h, &t, responses, weight, frequency);
  }
  MemPool* pool = h->source->pool;
  for (int32_t e = 0; e < m->effectCount; e++) {
    LevelizeEffect& eff = m->effects[e];
    if (eff.classCount == 0) continue;
    const int32_t w = eff.classCount;
    eff.levelTable = static_cast<int32_t*>(Alloc(pool, 4 * (int64_t)eff.levelCount * w));
    int32_t row = 0;
    for (void* p = ztreord(t.roots[e]); p; p = ztreord(t.roots[e]), row++) {
      const int32_t* key = static_cast<EffectKeyNode*>(p)->key;
      int32_t* out = eff.levelTable + (int64_t)row * w;
      for (int32_t i = 0; i < eff.crossedCount; i++) out[i] = key[eff.nestedCount + i];
      for (int32_t i = 0; i < eff.nestedCount; i++) out[eff.crossedCount + i] = key[i];
    }
  }
  xmpoold(t.pool);
  return 0;
}

// Step 12: widths of the level labels.
void LabelWidths(LevelizeModel* m) {
  for (int32_t j = 0; j < m->classCount; j++) {
    LevelizeClassVar& v = m->classVars[j];
    v.labelWidth = 0;
    v.rawLabelWidth = 0;
    const int32_t code = v.paramCode;
    if (code == 1 || code == 3 || code == 4 || code == 8) {
      v.labelWidth = (int32_t)std::floor(std::log10(v.levelCount + 0.5) + 5.0);
    } else if (code == 5 || code == 10) {
      v.labelWidth = (int32_t)std::floor(std::log10(v.levelCount + 0.5) + 6.0);
    } else if (v.hostVar && v.hostVar->type == QOR_VAR_CHARACTER) {
      for (int32_t k = 0; k < v.levelCount; k++) {
        const int32_t t = wzstrip(v.levelTexts[k], v.formatWidth);
        if (t > v.labelWidth) v.labelWidth = t;
        if ((int32_t)v.levelValues[k].length > v.rawLabelWidth) v.rawLabelWidth = (int32_t)v.levelValues[k].length;
      }
    }
  }
}

}  // namespace

extern "C" {

int32_t zlevrgi(LevelizeHandle* h) {
  LevelizeModel* m = h->model;
  m->lagPresent = 0;
  for (int32_t k = 0; k < m->eftCount; k++) {
    const LevelizeEft& x = m->efts[k];
    if (x.type != QOR_EFT_MULTIMEMBER) continue;
    int32_t flagged = 0;
    for (int32_t i = 0; i < x.classCount; i++) flagged += m->classVars[x.classVars[i]].missingIsLevel ? 1 : 0;
    if (flagged != 0 && flagged != x.classCount) {
      xpmlog(174, 85, x.nameLength, x.name);
      qorLevRaiseStatus(m, 3000);
      xexit(3000, 0);
    }
  }
  for (int32_t j = 0; j < m->classCount; j++)
    if (m->classVars[j].multimemberMember && m->classVars[j].missingIsLevel) m->classVars[j].multimemberMember = 0;
  if (m->standardize && m->standardizeWeighted) {
    zlevClearStandardize(m->standardize, m->contCount);
    zlevClearStandardize(m->standardizeWeighted, m->contCount);
  }
  if (h->freqVar && !m->freqVar) m->freqVar = h->freqVar;
  if (h->weightVars && h->weightCount == 0) h->weightCount = 1;
  if (!h->weightVars) h->weightCount = 0;
  zlevInstallDefaults(h);
  QorDataSet* ds = h->source ? h->source->dataSet : nullptr;
  if (ds) {
    auto relook = [ds](LevelizeClassVar* v) {
      if (!v || !v->hostVar || v->hostVar->number < 0) return;
      int32_t number = 0;
      if (xvfind(ds, v->hostVar->name, v->hostVar->nameLength, &number, 0) == 0) v->hostVar->number = number;
    };
    for (int32_t i = 0; i < h->responseCount; i++) relook(&h->responses[i]);
    for (int32_t i = 0; i < h->weightCount; i++) relook(&h->weightVars[i]);
    relook(h->freqVar);
    relook(h->auxA);
    relook(h->auxB);
  }
  const bool collect = (m->classCount > 0 && m->classVars[0].levelCount == 0) ||
                       (m->contCount > 0 && m->contVars[0].rangeKind == 0);
  if (collect) {
    const int32_t result = CollectLevels(h);
    if (result != ZLEV_READY) return result;
    if (m->flags2 & QOR_LEV2_KEEP_ROW_LEVELS) zlevKeepRowLevels(m, 1);
  }
  if ((m->flags2 & QOR_LEV2_KEEP_MISSING) == 0) {
    if (!h->levelFilter)
      for (int32_t j = 0; j < m->classCount; j++)
        if (m->classVars[j].levelCount == 0) return ZLEV_NO_DATA;
    for (int32_t i = 0; i < m->contCount; i++)
      if (m->contVars[i].rangeKind == QOR_RANGE_NONE) return ZLEV_NO_DATA;
  }
  AllocateWorkArrays(h);
  if ((m->flags & QOR_LEV_FIXED_LEVELS) == 0) EffectLevels(h);
  LabelWidths(m);
  if (zlevefti(h) != 0) return ZLEV_CONSTRUCTED_FAILED;
  m->columnCount = 0;
  for (int32_t e = 0; e < m->effectCount; e++) {
    m->effects[e].firstColumn = m->columnCount;
    m->effects[e].columnCount = zlevedf(m, e);
    m->columnCount += m->effects[e].columnCount;
  }
  if ((m->flags & QOR_LEV_NO_NAMES) == 0) {
    zlevEftVarLevNames(h, 0, 0);
    zlevLevelsAll(h, 0, 0);
    zlevParmName(h, 0, 0);
    if ((m->classCount > 0 || m->eftCount > 0) && m->numberedNames == 0 && m->parmNames)
      zlevUniqueParmNames(m, h->source->pool, zlevHostNameLimit());
  }
  if (!h->fit.getResponses) zlevInstallGate<LevelizeFitGetFn>(FitGetY, &h->fit.getResponses);
  if (!h->fit.getWeight) zlevInstallGate<LevelizeFitGetFn>(FitGetW, &h->fit.getWeight);
  if (!h->fit.operations[ZLEV_FIT_OP_XPX]) zlevfx(&h->fit);
  h->fit.responses = static_cast<double**>(Alloc(h->source->pool, sizeof(double*) * (int64_t)h->responseCount));
  h->fit.responseCount = h->responseCount;
  return ZLEV_READY;
}

}  // extern "C"
