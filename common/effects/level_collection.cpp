// Level collection on the reading thread: every observation's formatted CLASS
// values go into one sorted level tree per variable, with frequencies, first
// appearances and smallest unformatted values; continuous variables keep
// their smallest and largest value.
#include <cstring>
#include <string>

#include "levelize_internal.h"
#include "qor/runtime/byte_strings.h"
#include "qor/runtime/numeric_buffers.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"

namespace {

const double kHuge = 1.7976931348623157e308;

bool HasFormat(const QorVarDesc* d) { return d && (d->formatNameLength != 0 || d->formatLength2 != 0); }

void* Alloc(MemPool* pool, int64_t size) { return vmalcp_handler(pool, size > 0 ? size : 8, 0x3006); }

// 1 when the value of CLASS variable j in the observation in hand is missing.
bool ClassValueMissing(const LevelizeReader* r, const LevelizeModel* m, int32_t j, const int32_t* slot) {
  const LevelizeClassVar& v = m->classVars[j];
  if (v.hostVar->type == QOR_VAR_CHARACTER) {
    const LevelizeCharValue& c = r->characterValues[slot[j]];
    return c.length <= 0 || vzatl(' ', c.text, c.length) == 1;
  }
  const double d = r->numericValues[slot[j]];
  return d != d;
}

// The reader's own callbacks, over the data set it was made for (its context):
// a pass replaces them by the handle's adaptors.
int32_t GetInit(LevelizeReader* r, LevelizeModel* m) {
  QorDataSet* ds = static_cast<QorDataSet*>(r->context);
  if (!ds) return 0;
  for (int32_t j = 0; j < m->classCount; j++) {
    const QorVarDesc* d = m->classVars[j].hostVar;
    if (!d || d->number <= 0) continue;
    int32_t number = d->number;
    xffile(ds, 70, &number, 1);
  }
  return xbyrwnd(ds, 66) != 0 ? 1 : 0;
}

int32_t GetNext(LevelizeReader* r, LevelizeModel*) { return zlevDataSetNext(static_cast<QorDataSet*>(r->context)); }

int32_t GetVals(LevelizeReader* r, LevelizeModel* m) {
  QorDataSet* ds = static_cast<QorDataSet*>(r->context);
  QorDataReader* in = ds ? xoreadr(ds) : nullptr;
  for (int32_t i = 0; i < m->contCount; i++) {
    double v = qorMissing();
    const QorVarDesc* d = m->contVars[i].hostVar;
    if (in && d && d->number > 0) xvget1f(in, d->number, &v);
    r->contValues[i] = v;
  }
  int32_t nu = 0, nb = 0;
  std::string text;
  for (int32_t j = 0; j < m->classCount; j++) {
    LevelizeClassVar& v = m->classVars[j];
    const QorVarDesc* d = v.hostVar;
    zlevWarnTruncation(v, false);
    char* out = r->formattedValues[j];
    std::memset(out, ' ', (size_t)v.formatWidth);
    const bool character = d && d->type == QOR_VAR_CHARACTER;
    if (in && d && d->number > 0) {
      // The host writes the whole formatted value: room for it, then the cut.
      const int64_t room = (int64_t)d->formattedWidth + d->length + v.formatWidth + 64;
      text.assign((size_t)room, ' ');
      if (xvget1v(in, d->number, &text[0]) == 0) std::memcpy(out, text.data(), (size_t)v.formatWidth);
      if (character && nb < r->characterCount) {
        LevelizeCharValue& c = r->characterValues[nb];
        text.assign((size_t)(d->length > c.length ? d->length : c.length) + 8, ' ');
        if (xvget1c(in, d->number, &text[0]) == 0) std::memcpy(c.text, text.data(), (size_t)c.length);
      } else if (!character && nu < r->numericCount) {
        double x = qorMissing();
        xvget1f(in, d->number, &x);
        r->numericValues[nu] = x;
      }
    }
    if (character)
      nb++;
    else
      nu++;
  }
  if (m->freqVar) {
    double f = qorMissing();
    const QorVarDesc* d = m->freqVar->hostVar;
    if (in && d && d->number > 0) xvget1f(in, d->number, &f);
    r->frequency = f;
  }
  return 1;
}

}  // namespace

// Position of each CLASS variable among the numeric or among the character ones.
static void SlotsOf(const LevelizeReader* r, const LevelizeModel* m, int32_t* slot) {
  for (int32_t k = 0; k < r->numericCount; k++) slot[r->numericIndex[k]] = k;
  for (int32_t k = 0; k < r->characterCount; k++) slot[r->characterIndex[k]] = k;
  (void)m;
}

extern "C" {

LevelizeReader* zlevini(QorDataSet* dataSet, LevelizeModel* m) {
  // A sub-pool of the step, so that a step ended while the observations are
  // read (the pool is released after the reading) leaves nothing behind.
  MemPool* pool = nullptr;
  if (wmrpc(&pool, 0, 1024, 0, nullptr) != 0 || !pool) return nullptr;
  LevelizeReader* r = static_cast<LevelizeReader*>(Alloc(pool, sizeof(LevelizeReader)));
  r->pool = pool;
  r->keyOffset = (int32_t)offsetof(LevelNode, formattedText);
  const int32_t nc = m->classCount, nx = m->contCount;
  r->levelCounts = static_cast<int32_t*>(Alloc(pool, 4 * (int64_t)nc));
  r->levelTrees = static_cast<TreNode**>(Alloc(pool, sizeof(TreNode*) * (int64_t)nc));
  r->minima = static_cast<double*>(Alloc(pool, 8 * (int64_t)nx));
  r->maxima = static_cast<double*>(Alloc(pool, 8 * (int64_t)nx));
  r->contValues = static_cast<double*>(Alloc(pool, 8 * (int64_t)nx));
  for (int32_t i = 0; i < nx; i++) {
    r->minima[i] = kHuge;
    r->maxima[i] = -kHuge;
  }
  r->formattedValues = static_cast<char**>(Alloc(pool, sizeof(char*) * (int64_t)nc));
  r->levelizeFlags = static_cast<int32_t*>(Alloc(pool, 4 * (int64_t)nc));
  for (int32_t j = 0; j < nc; j++) r->levelizeFlags[j] = 1;
  r->numericIndex = static_cast<int32_t*>(Alloc(pool, 4 * (int64_t)nc));
  r->characterIndex = static_cast<int32_t*>(Alloc(pool, 4 * (int64_t)nc));
  for (int32_t j = 0; j < nc; j++) {
    const QorVarDesc* d = m->classVars[j].hostVar;
    if (d && d->type == QOR_VAR_CHARACTER) r->characterIndex[r->characterCount++] = j;
    else r->numericIndex[r->numericCount++] = j;
  }
  r->numericValues = static_cast<double*>(Alloc(pool, 8 * (int64_t)r->numericCount));
  r->characterValues =
      static_cast<LevelizeCharValue*>(Alloc(pool, sizeof(LevelizeCharValue) * (int64_t)r->characterCount));
  int32_t total = 0, widest = 0;
  for (int32_t j = 0; j < nc; j++) {
    LevelizeClassVar& v = m->classVars[j];
    const QorVarDesc* d = v.hostVar;
    if (v.formatWidth == 0) v.formatWidth = 16;
    if (v.formatWidth == -1) v.formatWidth = HasFormat(d) ? d->formatWidth : (d ? (int32_t)d->length : 12);
    v.bufferOffset = total;
    total += v.formatWidth;
    if (v.formatWidth > widest) widest = v.formatWidth;
    r->formattedValues[j] = static_cast<char*>(Alloc(pool, v.formatWidth));
    if (v.refLevel == 0) v.refLevel = QOR_REF_NONE;
  }
  for (int32_t k = 0; k < r->characterCount; k++) {
    const QorVarDesc* d = m->classVars[r->characterIndex[k]].hostVar;
    const int32_t len = d ? (int32_t)d->length : 0;
    r->characterValues[k].text = static_cast<char*>(Alloc(pool, len));
    r->characterValues[k].length = len;
  }
  m->totalFormatWidth = total;
  m->maxFormatWidth = widest;
  r->nodeSize = (r->keyOffset + widest + 7) / 8 * 8;
  r->context = dataSet;
  zlevInstallGate<LevelizeReaderIterFn>(GetInit, &r->iterInit);
  zlevInstallGate<LevelizeReaderIterFn>(GetNext, &r->iterNext);
  zlevInstallGate<LevelizeReaderFetchFn>(GetVals, &r->fetchValues);
  return r;
}

}  // extern "C"

namespace {

}  // namespace

// The observation in hand past the filter: false when it adds nothing (a
// CLASS or continuous value it needs is missing); else its frequency in f.
bool zlevValuesTaken(LevelizeReader* r, LevelizeModel* m, const int32_t* slot, int64_t* f) {
  const int32_t nc = m->classCount;
  const bool keepMissing = (m->flags2 & QOR_LEV2_KEEP_MISSING) != 0;
  if (!keepMissing) {
    for (int32_t j = 0; j < nc; j++) {
      const LevelizeClassVar& v = m->classVars[j];
      if (!v.hostVar || v.missingIsLevel || v.multimemberMember) continue;
      if (ClassValueMissing(r, m, j, slot)) return false;
    }
    for (int32_t i = 0; i < m->contCount; i++)
      if (r->contValues[i] != r->contValues[i]) return false;
  }
  *f = 1;
  if (m->freqVar) {
    const double d = r->frequency;
    *f = (d != d || d < 1 || d > 9.223372036854776e18) ? 0 : (int64_t)d;
  }
  return true;
}

// 1 when CLASS variable j of the observation taken gets a level.
bool zlevVariableTaken(LevelizeReader* r, LevelizeModel* m, int32_t j, const int32_t* slot) {
  const LevelizeClassVar& v = m->classVars[j];
  if (!v.hostVar || !r->levelizeFlags[j]) return false;
  const bool keepMissing = (m->flags2 & QOR_LEV2_KEEP_MISSING) != 0;
  return !(((keepMissing && !v.missingIsLevel) || v.multimemberMember) && ClassValueMissing(r, m, j, slot));
}

// A level met again: its frequency grows and it keeps the smaller
// unformatted value (a missing number replaces any; a character value
// replaces only a smaller one). text is the level's own character value.
void zlevMeetAgain(MemPool* pool, LevelNode* held, int64_t f, bool character, double x, const char* text, int32_t length) {
  held->frequency += f;
  if (character) {
    // An equal text is no smaller (the usual case: one text per level).
    const bool same = length == held->length && std::memcmp(text, held->text, (size_t)length) == 0;
    if (!same && wzstcom(text, length, held->text, held->length) < 0) {
      held->text = static_cast<char*>(Alloc(pool, length));
      std::memcpy(held->text, text, (size_t)length);
      held->length = length;
    }
  } else {
    const double old = held->number;
    if (x != x || (old == old && x < old)) held->number = x;
  }
}

// A new level's value, frequency and first appearance.
void zlevFirstMeeting(LevelizeReader* r, int32_t j, LevelNode* node, int64_t f, bool character, double x, const char* text,
                  int32_t length) {
  if (character) {
    node->text = static_cast<char*>(Alloc(r->pool, length));
    std::memcpy(node->text, text, (size_t)length);
    node->length = length;
  } else {
    node->number = x;
  }
  node->frequency = f;
  node->firstAppearance = r->levelCounts[j]++;
}

void zlevRanges(LevelizeReader* r, LevelizeModel*, int32_t i) {
  const double x = r->contValues[i];
  if (x != x) return;
  if (x < r->minima[i]) r->minima[i] = x;
  if (x > r->maxima[i]) r->maxima[i] = x;
}

namespace {

// One observation into the level trees; seen, when given, finds the node of
// a formatted text met before without the walk down its tree.
int32_t AddObservation(LevelizeReader* r, LevelizeModel* m, LevelNode** last, LevelNode** spare, ZlevNodeIndex* seen,
                       ZlevRowNodes* rows) {
  if (r->fetchValues) r->fetchValues(r, m);
  const int32_t nc = m->classCount;
  int32_t slotStore[64];
  int32_t* slot = nc <= 64 ? slotStore : static_cast<int32_t*>(Alloc(r->pool, 4 * (int64_t)nc));
  SlotsOf(r, m, slot);
  int64_t f = 1;
  const bool filtered = r->filter && r->filter(r, m) == 0;
  // Noted only for an observation that gets its levels here.
  const bool note = !filtered && rows && zlevRowNodesAt(rows);
  if (filtered || !zlevValuesTaken(r, m, slot, &f)) {
    if (slot != slotStore) vmfree_handler(r->pool, slot, -1, 4);
    return 0;
  }
  for (int32_t j = 0; j < nc; j++) {
    LevelizeClassVar& v = m->classVars[j];
    if (!zlevVariableTaken(r, m, j, slot)) continue;
    if (!*spare) *spare = static_cast<LevelNode*>(Alloc(r->pool, r->nodeSize));
    LevelNode* node = *spare;
    LevelNode* held = seen ? static_cast<LevelNode*>(zlevNodeIndexFind(&seen[j], r->formattedValues[j])) : nullptr;
    if (!held) {
      std::memcpy(node->formattedText, r->formattedValues[j], (size_t)v.formatWidth);
      held = static_cast<LevelNode*>(ztrebdf(&r->levelTrees[j], node, v.formatWidth, r->keyOffset, nullptr));
      if (seen && held == node) zlevNodeIndexAdd(r->pool, &seen[j], node);
    }
    const bool character = v.hostVar->type == QOR_VAR_CHARACTER;
    const LevelizeCharValue* c = character ? &r->characterValues[slot[j]] : nullptr;
    const double x = character ? 0.0 : r->numericValues[slot[j]];
    if (held == node) {
      zlevFirstMeeting(r, j, node, f, character, x, c ? c->text : nullptr, c ? c->length : 0);
      *spare = nullptr;
    } else {
      zlevMeetAgain(r->pool, held, f, character, x, c ? c->text : nullptr, c ? c->length : 0);
    }
    if (note) zlevRowNodesNote(rows, j, held->firstAppearance);
    if (last) *last = held;
  }
  for (int32_t i = 0; i < m->contCount; i++) zlevRanges(r, m, i);
  if (slot != slotStore) vmfree_handler(r->pool, slot, -1, 4);
  return 1;
}

}  // namespace

extern "C" {

int32_t zlevad1(QorDataSet*, LevelizeReader* r, LevelizeModel* m, LevelNode** last, LevelNode** spare) {
  return AddObservation(r, m, last, spare, nullptr, nullptr);
}

void zlevadd(QorDataSet* dataSet, LevelizeReader* r, LevelizeModel* m) { zlevaddKeepingRows(dataSet, r, m, nullptr, 1, nullptr); }

void zlevaddKeepingRows(QorDataSet* dataSet, LevelizeReader* r, LevelizeModel* m, ZlevRowNodes* rows, int32_t threads,
                        LevelizeHandle* h) {
  if (zlevThreadsHaveWorkers(r->threads)) {
    if (zlevaddThreaded(r, m)) return;
    // A worker failed: its levels are dropped and the reading thread starts again.
    for (int32_t j = 0; j < m->classCount; j++) {
      r->levelTrees[j] = nullptr;
      r->levelCounts[j] = 0;
    }
    for (int32_t i = 0; i < m->contCount; i++) {
      r->minima[i] = kHuge;
      r->maxima[i] = -kHuge;
    }
  }
  r->serial = 1;
  if (r->iterInit) r->iterInit(r, m);
  if (zlevaddByRanges(r, m, rows, threads, h)) return;
  LevelNode* spare = nullptr;
  LevelNode* last = nullptr;
  ZlevNodeIndex* seen = static_cast<ZlevNodeIndex*>(Alloc(r->pool, (int64_t)sizeof(ZlevNodeIndex) * m->classCount));
  for (int32_t j = 0; j < m->classCount; j++)
    seen[j] = ZlevNodeIndex{nullptr, 0, 0, r->keyOffset, m->classVars[j].formatWidth};
  (void)dataSet;
  while (r->iterNext && r->iterNext(r, m)) AddObservation(r, m, &last, &spare, seen, rows);
  for (int32_t j = 0; j < m->classCount; j++) zlevNodeIndexFree(r->pool, &seen[j]);
  vmfree_handler(r->pool, seen, -1, 4);
}

}  // extern "C"
