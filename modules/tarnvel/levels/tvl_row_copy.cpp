// The observations of a BY group as the levelization fetches them, kept from
// the pass that first ran the programming statements for them.
#include "levels/tvl_row_copy.h"

#include <cstring>

#include "qor/effects/levelize.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "state/tvl_state.h"

namespace {

// Rows are kept in blocks of a power of two of them, at least 4096 and up
// to 65536 while a block stays within 16 MiB: few allocations for a million
// rows, and a row's block and place found by a shift and a mask.
const int32_t kMinBlockShift = 12, kMaxBlockShift = 16;
const int64_t kBlockBytes = int64_t(16) << 20;
// The copy is given up beyond this size: the passes then read the rows.
const int64_t kMaxBytes = int64_t(1) << 30;

enum { kKinds = 3 };

}  // namespace

struct TvlRowCopy {
  int32_t mode;
  bool given;  // given up: every fetch reads the row
  // The shape the rows were kept for (a fetch for another one reads the row).
  const LevelizeClassVar* classVars;
  const LevelizeClassVar* contVars;
  const LevelizeClassVar* freqVar;
  const LevelizeClassVar* weightVars;
  const LevelizeClassVar* aux[3];
  int32_t classCount, contCount, responseCount, weightCount;
  int32_t numericCount, characterCount;
  // The models checked since the pass started, and the answers.
  const LevelizeModel* shapeModels[8];
  bool shapeAnswers[8];
  int32_t shapeCount;
  // Byte offsets inside a row; -1 for a weight, frequency or auxiliary slot
  // the handle lacks (its value is the same at every row: kept once).
  int64_t z, y, w, f, aux3[3], levels, rowBytes;
  double sameW, sameF;
  // The CLASS values (raw and formatted) are not kept: they serve only to
  // find an observation's levels, which the copy keeps once found; a fetch
  // that asks for them reads the row. The recording fetch puts them here
  // when its caller does not ask for them.
  char* formatted;
  double* numeric;
  LevelizeCharValue* character;
  int32_t blockShift;  // rows per block: 1 << blockShift
  // The rows.
  char** blocks;
  int64_t blockCount, blockCapacity;
  int64_t kept;     // rows kept
  int64_t levelled;  // rows whose levels are kept
  int64_t cursor;   // the row in hand (-1 before the first)
  bool complete;    // a pass read every row of the group and each is kept
  int64_t madeRow;  // REPEATS: the row whose fetch this pass made
  // The letters of the kept rows' pass, their count and the first 'l' (-1).
  const char* keptLetters;
  int32_t keptCount, keptLevelSlot;
  // Problems of each kept row (those with any), by row: index + 1 in the table.
  int64_t (*problems)[kKinds];
  int64_t problemCount, problemCapacity;
  int64_t before[kKinds];
  bool runCounted;
  // Runs not made yet counted.
  int64_t pendingRuns;
  int64_t pendingCounts[kKinds];
  MemPool* pool;
};

namespace {

void* allocate(TvlRowCopy* r, int64_t bytes, bool zeroed = true) {
  return bytes > 0 ? vmalcp_handler(r->pool, bytes, zeroed ? 0x3006 : 0x3004) : nullptr;
}

CmpContext* compilerOf(const TvlProcState* s) { return static_cast<CmpContext*>(s->compilerContext); }

const LevelizeClassVar* freqOf(const LevelizeHandle* h, const LevelizeModel* m) {
  return h->freqVar ? h->freqVar : m->freqVar;
}

bool shapeOf(const TvlRowCopy* r, const LevelizeHandle* h, const LevelizeModel* m) {
  return m && m->classVars == r->classVars && m->contVars == r->contVars && m->classCount == r->classCount &&
         m->contCount == r->contCount && h->responseCount == r->responseCount && freqOf(h, m) == r->freqVar &&
         h->weightVars == r->weightVars && h->weightCount == r->weightCount && h->auxA == r->aux[0] &&
         h->auxB == r->aux[1] && h->auxC == r->aux[2];
}

// A pass keeps its models and the handle's variables: each model is checked
// once per pass.
bool sameShape(TvlRowCopy* r, const LevelizeHandle* h, const LevelizeModel* m) {
  for (int32_t k = 0; k < r->shapeCount; k++)
    if (r->shapeModels[k] == m) return r->shapeAnswers[k];
  const bool same = shapeOf(r, h, m);
  if (r->shapeCount < 8) {
    r->shapeModels[r->shapeCount] = m;
    r->shapeAnswers[r->shapeCount++] = same;
  }
  return same;
}
bool sameShape(TvlRowCopy* r, const LevelizeHandle* h) { return sameShape(r, h, h->model); }

// The row layout, at the first kept row (the widths are settled by then).
bool layout(TvlProcState* s, TvlRowCopy* r, const LevelizeHandle* h) {
  const LevelizeModel* m = h->model;
  r->classVars = m->classVars;
  r->contVars = m->contVars;
  r->freqVar = freqOf(h, m);
  r->weightVars = h->weightVars;
  r->aux[0] = h->auxA;
  r->aux[1] = h->auxB;
  r->aux[2] = h->auxC;
  r->classCount = m->classCount;
  r->contCount = m->contCount;
  r->responseCount = h->responseCount;
  r->weightCount = h->weightCount;
  r->numericCount = r->characterCount = 0;
  for (int32_t j = 0; j < m->classCount; j++) {
    const QorVarDesc* d = m->classVars[j].hostVar;
    if (d && d->type == QOR_VAR_CHARACTER) r->characterCount++;
    else r->numericCount++;
  }
  // The row's problem entry, whether its levels are kept, and its
  // observation number.
  int64_t at = 16;
  r->z = at;
  at += 8 * (int64_t)m->contCount;
  r->y = at;
  at += 8 * (int64_t)h->responseCount;
  // Without a weight or frequency variable the fetch gives the same value at
  // every row; without an auxiliary variable it gives none.
  const bool weighted = h->weightVars != nullptr, counted = r->freqVar != nullptr;
  r->w = weighted ? at : -1;
  at += weighted ? 8 : 0;
  r->f = counted ? at : -1;
  at += counted ? 8 : 0;
  for (int k = 0; k < 3; k++) {
    r->aux3[k] = r->aux[k] ? at : -1;
    at += r->aux[k] ? 8 : 0;
  }
  // The place of the CLASS values a recording fetch's caller does not take.
  r->numeric = static_cast<double*>(allocate(r, 8 * (int64_t)(r->numericCount > 0 ? r->numericCount : 1)));
  r->character = static_cast<LevelizeCharValue*>(
      allocate(r, (int64_t)sizeof(LevelizeCharValue) * (r->characterCount > 0 ? r->characterCount : 1)));
  if (!r->numeric || !r->character) return false;
  CmpContext* c = compilerOf(s);
  for (int32_t j = 0, k = 0; j < m->classCount; j++) {
    const QorVarDesc* d = m->classVars[j].hostVar;
    if (!d || d->type != QOR_VAR_CHARACTER) continue;
    // A computed value whole.
    const CmpSymbol* sym = c && qorCmpIsComputedCode(d->number) ? cmpsymk(d->number, c) : nullptr;
    int32_t length = (int32_t)d->length;
    if (sym && sym->size > length) length = sym->size;
    r->character[k].length = length;
    r->character[k].text = static_cast<char*>(allocate(r, length > 0 ? length : 1));
    if (!r->character[k].text) return false;
    k++;
  }
  int64_t formattedWidth = 0;
  for (int32_t j = 0; j < m->classCount; j++) formattedWidth += m->classVars[j].formatWidth > 0 ? m->classVars[j].formatWidth : 0;
  r->formatted = static_cast<char*>(allocate(r, formattedWidth > 0 ? formattedWidth : 8));
  // The levels, once the levelization has found them (the row's second word
  // says so).
  r->levels = (at + 7) / 8 * 8;
  at = r->levels + 4 * (int64_t)m->classCount;
  r->rowBytes = (at + 7) / 8 * 8;
  r->blockShift = kMinBlockShift;
  while (r->blockShift < kMaxBlockShift && (r->rowBytes << (r->blockShift + 1)) <= kBlockBytes) r->blockShift++;
  return r->formatted != nullptr;
}

char* rowAt(const TvlRowCopy* r, int64_t row) {
  return r->blocks[row >> r->blockShift] + (row & ((int64_t(1) << r->blockShift) - 1)) * r->rowBytes;
}

// The place of the next row to keep, null when it does not fit.
char* nextPlace(TvlRowCopy* r) {
  const int64_t row = r->kept;
  if ((row + 1) * r->rowBytes > kMaxBytes) return nullptr;
  const int64_t block = row >> r->blockShift;
  if (block >= r->blockCount) {
    if (r->blockCount == r->blockCapacity) {
      const int64_t capacity = r->blockCapacity ? 2 * r->blockCapacity : 16;
      char** wider = static_cast<char**>(allocate(r, (int64_t)sizeof(char*) * capacity));
      if (!wider) return nullptr;
      if (r->blockCount) std::memcpy(wider, r->blocks, sizeof(char*) * (size_t)r->blockCount);
      if (r->blocks) vmfree_handler(r->pool, r->blocks, -1, 4);
      r->blocks = wider;
      r->blockCapacity = capacity;
    }
    // Not cleared: each row is cleared as it is kept, and only kept rows are read.
    char* b = static_cast<char*>(allocate(r, (int64_t(1) << r->blockShift) * r->rowBytes, false));
    if (!b) return nullptr;
    r->blocks[r->blockCount++] = b;
  }
  return rowAt(r, row);
}

// The copy is given up: its rows go at once (the passes read the rows).
void giveUp(TvlProcState* s, TvlRowCopy* r) {
  tvlRowCopyFlush(s);
  r->given = true;
  for (int64_t k = 0; k < r->blockCount; k++) vmfree_handler(r->pool, r->blocks[k], -1, 4);
  r->blockCount = 0;
  r->kept = 0;
}

double number(const char* row, int64_t at) {
  double x;
  std::memcpy(&x, row + at, 8);
  return x;
}

// A few doubles, one at a time (the fetches ask for one to a handful).
inline void numbers(void* to, const char* from, int32_t n) {
  char* out = static_cast<char*>(to);
  for (int32_t i = 0; i < n; i++) std::memcpy(out + 8 * i, from + 8 * i, 8);
}

// The fetch's out-arguments from a kept row: what the levelizer's fetch and
// the program's values would have put there.
void fill(const TvlRowCopy* r, LevelizeHandle* h, const char* row, const char* letters, void* const* out, int32_t n) {
  for (int32_t k = 0; k < n; k++) {
    void* o = out[k];
    if (!o) continue;
    switch (letters[k]) {
      case 'z': numbers(o, row + r->z, r->contCount); break;
      case 'y': numbers(o, row + r->y, r->responseCount); break;
      case 'w': numbers(o, r->w >= 0 ? row + r->w : reinterpret_cast<const char*>(&r->sameW), 1); break;
      case 'f': numbers(o, r->f >= 0 ? row + r->f : reinterpret_cast<const char*>(&r->sameF), 1); break;
      default:  // the CLASS values are not kept (the recording fetch fills them)
        break;
    }
  }
  if (h->auxA) qorLevAuxValue(h->auxA) = number(row, r->aux3[0]);
  if (h->auxB) qorLevAuxValue(h->auxB) = number(row, r->aux3[1]);
  if (h->auxC) qorLevAuxValue(h->auxC) = number(row, r->aux3[2]);
}

// Whether a fetch asks for CLASS values, which the copy does not keep.
bool asksClassValues(const char* letters, void* const* out, int32_t n) {
  for (int32_t k = 0; k < n; k++)
    if ((letters[k] == 'c' || letters[k] == 'u' || letters[k] == 'b') && out[k]) return true;
  return false;
}

// A run taken as made: the row's problems are counted with it.
void takeRun(TvlProcState* s, TvlRowCopy* r, const char* row) {
  r->pendingRuns++;
  int32_t entry;
  std::memcpy(&entry, row, 4);
  if (entry > 0)
    for (int k = 0; k < kKinds; k++) r->pendingCounts[k] += r->problems[entry - 1][k];
  // As the run would have: the next one is a fast run.
  if (s->fullRun) {
    s->runResult1 = s->runResult2 = 0;
    s->fullRun = 0;
  }
}

}  // namespace

bool tvlRowCopyBegin(TvlProcState* s) {
  tvlRowCopyEnd(s);
  CmpContext* c = compilerOf(s);
  // No program run (no program, or no data for it), values that a filter
  // takes from the program by observation (the distribution of DIST=BYOBS),
  // a derivative run, or a program whose runs depend on each other: every
  // pass reads the rows.
  if (!c || !s->dataReader || !s->byGroupPool || s->byobsDistSymbol || s->runDerivLevel != 0 || cmprowi(c) != 1)
    return false;
  TvlRowCopy* r = static_cast<TvlRowCopy*>(vmalcp_handler(s->byGroupPool, sizeof(TvlRowCopy), 0x3006));
  if (!r) return false;
  std::memset(r, 0, sizeof *r);
  r->pool = s->byGroupPool;
  r->mode = TVL_ROWS_RECORD;
  r->cursor = -1;
  r->madeRow = -1;
  s->rowCopy = r;
  return true;
}

void tvlRowCopySetMode(TvlProcState* s, int32_t mode) {
  if (TvlRowCopy* r = s->rowCopy) r->mode = mode;
}

void tvlRowCopyFlush(TvlProcState* s) {
  TvlRowCopy* r = s->rowCopy;
  if (!r || r->pendingRuns == 0) return;
  cmpprba(compilerOf(s), r->pendingRuns, r->pendingCounts);
  r->pendingRuns = 0;
  for (int k = 0; k < kKinds; k++) r->pendingCounts[k] = 0;
}

void tvlRowCopyEnd(TvlProcState* s) {
  TvlRowCopy* r = s->rowCopy;
  if (!r) return;
  tvlRowCopyFlush(s);
  for (int64_t k = 0; k < r->blockCount; k++) vmfree_handler(r->pool, r->blocks[k], -1, 4);
  if (r->blocks) vmfree_handler(r->pool, r->blocks, -1, 4);
  if (r->problems) vmfree_handler(r->pool, r->problems, -1, 4);
  vmfree_handler(r->pool, r, -1, 4);
  s->rowCopy = nullptr;
}

void tvlRowCopyRewind(TvlProcState* s) {
  if (TvlRowCopy* r = s->rowCopy) {
    tvlRowCopyFlush(s);
    r->cursor = -1;
    r->madeRow = -1;
    r->shapeCount = 0;
  }
}

void tvlRowCopyNext(TvlProcState* s) {
  if (TvlRowCopy* r = s->rowCopy) r->cursor++;
}

void tvlRowCopyRowsEnd(TvlProcState* s) {
  if (TvlRowCopy* r = s->rowCopy)
    if (!r->given && r->cursor + 1 == r->kept) r->complete = true;
}

namespace {

// What a pass's rewind and its fetches of every kept row would count.
void takeAllRuns(TvlProcState* s, TvlRowCopy* r) {
  tvlRowCopyFlush(s);
  r->pendingRuns += r->kept;
  for (int64_t k = 0; k < r->problemCount; k++)
    for (int q = 0; q < kKinds; q++) r->pendingCounts[q] += r->problems[k][q];
  if (s->fullRun) {
    s->runResult1 = s->runResult2 = 0;
    s->fullRun = 0;
  }
  r->cursor = -1;
  r->madeRow = -1;
  r->shapeCount = 0;
}

}  // namespace

bool tvlRowCopyTakeAll(TvlProcState* s, const LevelizeHandle* h) {
  TvlRowCopy* r = s->rowCopy;
  if (!r || r->given || !r->complete || r->mode != TVL_ROWS_REPLAY || r->kept == 0 || !sameShape(r, h)) return false;
  takeAllRuns(s, r);
  return true;
}

int64_t tvlRowCopyRows(TvlProcState* s, const LevelizeHandle* h) {
  TvlRowCopy* r = s->rowCopy;
  return r && !r->given && r->complete && r->kept > 0 && sameShape(r, h) ? r->kept : -1;
}

bool tvlRowCopyRepeats(TvlProcState* s, const LevelizeHandle* h, const LevelizeModel* from) {
  TvlRowCopy* r = s->rowCopy;
  if (!r || r->given || r->cursor < 0 || r->cursor >= r->kept || !from) return false;
  // The row's fetch for this pass was made (or the pass makes none).
  if (r->mode == TVL_ROWS_REPEATS && r->madeRow != r->cursor) return false;
  return sameShape(r, h, from) && sameShape(r, h, h->model);
}

void tvlRowCopyTakeRepeat(TvlProcState* s) {
  TvlRowCopy* r = s->rowCopy;
  takeRun(s, r, rowAt(r, r->cursor));
}

int32_t tvlRowCopyReplay(TvlProcState* s, LevelizeHandle* h, const char* letters, void* const* out, int32_t n) {
  TvlRowCopy* r = s->rowCopy;
  if (!r || r->given || r->cursor < 0 || r->cursor >= r->kept || !sameShape(r, h) || asksClassValues(letters, out, n))
    return TVL_ROW_FETCH;
  const char* row = rowAt(r, r->cursor);
  fill(r, h, row, letters, out, n);
  if (r->mode == TVL_ROWS_REPEATS && r->madeRow != r->cursor) {
    // The pass's first fetch of the row runs the program: what the pass
    // reads of the program besides the fetch belongs to this row.
    r->madeRow = r->cursor;
    return TVL_ROW_RUN;
  }
  takeRun(s, r, row);
  return TVL_ROW_COPIED;
}

bool tvlRowCopyRecording(const TvlProcState* s) {
  const TvlRowCopy* r = s->rowCopy;
  return r && !r->given && r->mode == TVL_ROWS_RECORD && r->cursor >= 0 && r->cursor == r->kept;
}

void tvlRowCopyRunStarts(TvlProcState* s) {
  TvlRowCopy* r = s->rowCopy;
  cmpprbg(compilerOf(s), r->before);
  r->runCounted = true;
}

void tvlRowCopyRunEnds(TvlProcState* s) {
  TvlRowCopy* r = s->rowCopy;
  int64_t after[kKinds];
  cmpprbg(compilerOf(s), after);
  for (int k = 0; k < kKinds; k++) r->before[k] = after[k] - r->before[k];
}

bool tvlRowCopyFetch(TvlProcState* s, LevelizeHandle* h, const char* letters, void* const* out, int32_t n,
                     const TvlRowFetch& fetch) {
  TvlRowCopy* r = s->rowCopy;
  if (!r->runCounted) return false;
  r->runCounted = false;
  if (r->kept == 0 && !layout(s, r, h)) {
    giveUp(s, r);
    return false;
  }
  if (!sameShape(r, h)) {
    giveUp(s, r);
    return false;
  }
  char* row = nextPlace(r);
  if (!row) {
    giveUp(s, r);
    return false;
  }
  std::memset(row, 0, (size_t)r->rowBytes);
  // The row's problems.
  int32_t entry = 0;
  if (r->before[0] || r->before[1] || r->before[2]) {
    if (r->problemCount == r->problemCapacity) {
      const int64_t capacity = r->problemCapacity ? 2 * r->problemCapacity : 64;
      auto* wider = static_cast<int64_t(*)[kKinds]>(allocate(r, 8 * kKinds * capacity));
      if (!wider) {
        giveUp(s, r);
        return false;
      }
      if (r->problemCount) std::memcpy(wider, r->problems, 8 * kKinds * (size_t)r->problemCount);
      if (r->problems) vmfree_handler(r->pool, r->problems, -1, 4);
      r->problems = wider;
      r->problemCapacity = capacity;
    }
    for (int k = 0; k < kKinds; k++) r->problems[r->problemCount][k] = r->before[k];
    entry = (int32_t)++r->problemCount;
  }
  std::memcpy(row, &entry, 4);
  const int64_t obs = zlevRowObservation(h);
  std::memcpy(row + 8, &obs, 8);
  // The whole fetch: every letter, as the levelizer gives it and then the
  // program's values, into the row, with the CLASS values where the caller
  // asks for them (its one 'c', 'u' and 'b') or else the copy's own place.
  char* c[256];
  if (r->classCount > 256) {
    giveUp(s, r);
    return false;
  }
  void* given[3] = {nullptr, nullptr, nullptr};
  for (int32_t k = 0; k < n; k++) {
    const int32_t which = !out[k] ? -1 : letters[k] == 'c' ? 0 : letters[k] == 'u' ? 1 : letters[k] == 'b' ? 2 : -1;
    if (which < 0) continue;
    void*& slot = given[which];
    if (slot) {
      giveUp(s, r);
      return false;
    }
    slot = out[k];
  }
  char** formatted = static_cast<char**>(given[0]);
  if (!formatted) {
    int64_t at = 0;
    for (int32_t j = 0; j < r->classCount; j++) {
      c[j] = r->formatted + at;
      at += r->classVars[j].formatWidth > 0 ? r->classVars[j].formatWidth : 0;
    }
    formatted = c;
  }
  void* const numeric = given[1] ? given[1] : r->numeric;
  void* const character = given[2] ? given[2] : r->character;
  double w = 0, f = 0;
  void* const wAt = r->w >= 0 ? static_cast<void*>(row + r->w) : &w;
  void* const fAt = r->f >= 0 ? static_cast<void*>(row + r->f) : &f;
  void* all[7] = {row + r->z, formatted, numeric, character, row + r->y, wAt, fAt};
  if (!fetch.run(s, h, "zcubywf", all)) {
    giveUp(s, r);
    return false;
  }
  // A slot not kept holds the first row's value; a row that gives another
  // one cannot be kept.
  if (r->kept == 0) {
    r->sameW = w;
    r->sameF = f;
  } else if ((r->w < 0 && std::memcmp(&w, &r->sameW, 8) != 0) || (r->f < 0 && std::memcmp(&f, &r->sameF, 8) != 0)) {
    giveUp(s, r);
    return false;
  }
  LevelizeClassVar* aux[3] = {h->auxA, h->auxB, h->auxC};
  for (int k = 0; k < 3; k++)
    if (aux[k]) std::memcpy(row + r->aux3[k], &qorLevAuxValue(aux[k]), 8);
  r->kept++;
  fill(r, h, row, letters, out, n);
  return true;
}

namespace {

// The row in hand when the copy serves it, null otherwise.
char* rowInHand(TvlProcState* s, const LevelizeHandle* h) {
  TvlRowCopy* r = s->rowCopy;
  if (!r || r->given || r->cursor < 0 || r->cursor >= r->kept || !sameShape(r, h)) return nullptr;
  return rowAt(r, r->cursor);
}

}  // namespace

int32_t tvlRowCopyLevels(TvlProcState* s, const LevelizeHandle* h, int32_t* levels) {
  const char* row = rowInHand(s, h);
  int32_t found = 0;
  if (row) std::memcpy(&found, row + 4, 4);
  if (!found) return 0;
  std::memcpy(levels, row + s->rowCopy->levels, 4 * (size_t)s->rowCopy->classCount);
  return 1;
}

namespace {

void keepLevels(TvlRowCopy* r, char* row, const int32_t* levels) {
  int32_t found = 0;
  std::memcpy(&found, row + 4, 4);
  if (!found) r->levelled++;
  std::memcpy(row + r->levels, levels, 4 * (size_t)r->classCount);
  found = 1;
  std::memcpy(row + 4, &found, 4);
}

// The levels of every kept row, from those the level collection keeps by
// observation: false when some row has none kept (its pass finds them).
bool levelEveryRow(TvlRowCopy* r, LevelizeHandle* h) {
  enum { kMost = 16 };
  if (r->classCount > kMost || !sameShape(r, h)) return false;
  const int32_t* tables[kMost];
  const int64_t covered = zlevKeptLevelTables(h, tables);
  bool any = false;
  for (int32_t j = 0; j < r->classCount; j++) any = any || tables[j];
  if (covered <= 0 || !any) return false;
  int32_t levels[kMost];
  for (int32_t j = 0; j < kMost; j++) levels[j] = -1;
  for (int64_t k = 0; k < r->kept && r->levelled != r->kept; k++) {
    char* row = rowAt(r, k);
    int32_t found = 0;
    std::memcpy(&found, row + 4, 4);
    if (found) continue;
    int64_t obs = 0;
    std::memcpy(&obs, row + 8, 8);
    if (obs <= 0 || obs > covered) return false;
    for (int32_t j = 0; j < r->classCount; j++) {
      if (!tables[j]) continue;
      levels[j] = tables[j][obs - 1];
      if (levels[j] == ZLEV_NO_KEPT_LEVEL) return false;
    }
    keepLevels(r, row, levels);
  }
  return r->levelled == r->kept;
}

}  // namespace

void tvlRowCopyKeepLevels(TvlProcState* s, const LevelizeHandle* h, const int32_t* levels) {
  char* row = rowInHand(s, h);
  if (row) keepLevels(s->rowCopy, row, levels);
}

namespace {

// A pass's taking of every kept row (with their levels when asked for), once
// a pass read them all, the recording one too (its later fetches come from
// the copy): false, and nothing counted, when the copy does not hold them.
bool takeKeptRows(TvlProcState* s, TvlRowCopy* r, LevelizeHandle* h, bool levels) {
  if (r->given || !r->complete || r->mode == TVL_ROWS_REPEATS || r->kept == 0 || !sameShape(r, h)) return false;
  if (levels && r->levelled != r->kept && !levelEveryRow(r, h)) return false;
  takeAllRuns(s, r);
  return true;
}

}  // namespace

int32_t tvlRowCopyKeptRows(TvlProcState* s, LevelizeHandle* h, LevelizeKeptRows* view) {
  TvlRowCopy* r = s->rowCopy;
  if (!r || !takeKeptRows(s, r, h, true)) return 0;
  view->blocks = r->blocks;
  view->count = r->kept;
  view->blockRows = int64_t(1) << r->blockShift;
  view->rowBytes = r->rowBytes;
  view->levels = r->levels;
  view->cont = r->z;
  view->responses = r->y;
  for (int k = 0; k < 3; k++) view->aux[k] = r->aux3[k];
  return 1;
}

int32_t tvlRowCopyKeptRow(TvlProcState* s, LevelizeHandle* h, int64_t k, const char* letters, void* const* out) {
  TvlRowCopy* r = s->rowCopy;
  if (!r) return 0;
  // A pass asks for the same letters at every row: read once.
  if (k == 0 || letters != r->keptLetters) {
    r->keptLetters = letters;
    r->keptCount = (int32_t)std::strlen(letters);
    r->keptLevelSlot = -1;
    for (int32_t i = r->keptCount - 1; i >= 0; i--)
      if (letters[i] == 'l') r->keptLevelSlot = i;
  }
  const int32_t n = r->keptCount;
  const bool levels = r->keptLevelSlot >= 0;
  // The CLASS values are not kept: such a pass reads its rows.
  if (asksClassValues(letters, out, n)) return 0;
  if (k == 0) {
    // Every row, or none is taken.
    if (!takeKeptRows(s, r, h, levels)) return 0;
  } else if (r->given || k >= r->kept) {
    return 0;
  }
  const char* row = rowAt(r, k);
  for (int32_t i = r->keptLevelSlot; i >= 0 && i < n; i++)
    if (letters[i] == 'l' && out[i]) {
      int32_t* to = static_cast<int32_t*>(out[i]);
      for (int32_t j = 0; j < r->classCount; j++) std::memcpy(to + j, row + r->levels + 4 * j, 4);
    }
  fill(r, h, row, letters, out, n);
  return 1;
}
