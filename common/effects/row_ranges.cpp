// Row ranges of a levelization: a reader and a copy of the handle per range.
#include "qor/effects/row_ranges.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "constructed_internal.h"
#include "levelize_internal.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"

namespace {

// What one range owns besides its record.
struct RangeArrays {
  int32_t* levels = nullptr;
  double* contValues = nullptr;
  double* scratch = nullptr;
  // One pointer per CLASS variable into formattedBytes, which holds the characters, so the two are
  // made and released together.
  char** formatted = nullptr;
  char* formattedBytes = nullptr;
  int32_t** responseSlots = nullptr;
  LevelizeEffectValue* effectValues = nullptr;
  // Copies of the handle's other models, each with its effect values.
  std::vector<std::pair<LevelizeModel*, LevelizeEffectValue*>> models;
};

// Works on partly filled arrays, since deleting null does nothing, and resets the record so that a
// second call finds nothing to free.
void freeArrays(RangeArrays& a) {
  delete[] a.levels;
  delete[] a.contValues;
  delete[] a.scratch;
  delete[] a.formatted;
  delete[] a.formattedBytes;
  delete[] a.responseSlots;
  delete[] a.effectValues;
  for (auto& m : a.models) {
    delete[] m.second;
    delete m.first;
  }
  a = RangeArrays{};
}

// Buffers go back to the session pool; without one the pointers are only cleared.
void freeBuffers(LevelizeSource& s) {
  MemPool* pool = qorGcb() ? qorGcb()->sessionPool : nullptr;
  for (char*& b : s.buffers) {
    if (b && pool) vmfree_handler(pool, b, -1, 4);
    b = nullptr;
  }
}

// A copy of the handle over the range's own arrays; false when memory fails.
bool copyHandle(const LevelizeHandle* h, LevelizeRange* r, RangeArrays* a) {
  const LevelizeModel* m = h->model;
  // Starts from plain copies, so every pointer not replaced below is still shared with the
  // original handle and model. Anything a range writes during its pass needs an array of its own
  // here.
  r->model = *m;
  r->handle = *h;
  r->source = LevelizeSource{};
  r->source.dataSet = h->source->dataSet;
  r->source.pool = h->source->pool;
  LevelizeHandle& c = r->handle;
  c.model = &r->model;
  c.source = &r->source;
  // The copy must not start threads itself, as it may already be running on one.
  c.threads = nullptr;
  c.useThreads = 0;
  a->levels = new (std::nothrow) int32_t[(size_t)std::max(m->classCount, 1)]();
  a->contValues = new (std::nothrow) double[(size_t)std::max(m->contCount, 1)]();
  a->scratch = new (std::nothrow) double[(size_t)std::max(h->maxLevelCount, 1)]();
  a->formatted = new (std::nothrow) char*[(size_t)std::max(m->classCount, 1)]();
  int64_t bytes = 0;
  // Each variable takes its format width plus one byte, a negative width counting as zero. Widths
  // 8 and 3 need 13 bytes, and the second text starts at offset 9. The loop that hands out the
  // pointers must use the same formula.
  for (int32_t j = 0; j < m->classCount; j++) bytes += std::max(m->classVars[j].formatWidth, 0) + 1;
  a->formattedBytes = new (std::nothrow) char[(size_t)std::max<int64_t>(bytes, 1)]();
  a->responseSlots = new (std::nothrow) int32_t*[(size_t)std::max(h->responseCount, 1)]();
  a->effectValues = new (std::nothrow) LevelizeEffectValue[(size_t)std::max(m->effectCount, 1)]();
  // Arrays already made stay in the record on failure, and zlevRangesClose releases them.
  if (!a->levels || !a->contValues || !a->scratch || !a->formatted || !a->formattedBytes || !a->responseSlots ||
      !a->effectValues)
    return false;
  int64_t at = 0;
  for (int32_t j = 0; j < m->classCount; j++) {
    a->formatted[j] = a->formattedBytes + at;
    at += std::max(m->classVars[j].formatWidth, 0) + 1;
  }
  c.levels = a->levels;
  c.contValues = a->contValues;
  // An absent list stays absent in the copy, so a null test gives the same answer there as on the
  // original.
  c.scratch = h->scratch ? a->scratch : nullptr;
  c.formatted = h->formatted ? a->formatted : nullptr;
  r->model.effectValues = a->effectValues;
  // A response that is also a CLASS variable points at the copy's level.
  if (h->responseLevelSlots) {
    // The slot is matched by address: if it points at levels[j] of the original, it is moved to
    // levels[j] of the copy. A slot that points elsewhere becomes null.
    for (int32_t i = 0; i < h->responseCount; i++) {
      a->responseSlots[i] = nullptr;
      for (int32_t j = 0; j < m->classCount; j++)
        if (h->responseLevelSlots[i] == &h->levels[j]) a->responseSlots[i] = &a->levels[j];
    }
    c.responseLevelSlots = a->responseSlots;
  }
  LevelizeClassVar* const* aux[3] = {&h->auxA, &h->auxB, &h->auxC};
  LevelizeClassVar** mine[3] = {&c.auxA, &c.auxB, &c.auxC};
  // The auxiliary variables are copied by value, so a range changes its own record and not the
  // shared one.
  for (int k = 0; k < 3; k++) {
    if (!*aux[k]) continue;
    r->aux[k] = **aux[k];
    *mine[k] = &r->aux[k];
  }
  return true;
}

}  // namespace

extern "C" {

int32_t zlevRangeModelPossible(const LevelizeModel* m) {
  if (!m || (m->flags & (QOR_LEV_FIXED_LEVELS | QOR_LEV_ACROSS_BY)) || (m->flags2 & QOR_LEV2_KEEP_ROW_LEVELS)) return 0;
  return m->lagPresent || m->eftCount > 0 || zlevHasConstructedEffects(m) || m->usage ? 0 : 1;
}

// Adds one demand to zlevRangesReadable: a model with CLASS variables must have a formatted list.
int32_t zlevRangesPossible(const LevelizeHandle* h) {
  const LevelizeModel* m = h ? h->model : nullptr;
  return zlevRangesReadable(h) && !(m->classCount > 0 && !h->formatted) ? 1 : 0;
}

// Ranges read the data set on their own, so any reader, filter or row callback already tied to the
// handle's single pass rules them out.
int32_t zlevRangesReadable(const LevelizeHandle* h) {
  const LevelizeModel* m = h ? h->model : nullptr;
  if (!m || !h->source || !h->source->dataSet || h->source->reader) return 0;
  if (!zlevRangeModelPossible(m)) return 0;
  if (h->levelFilter || h->rowHook || h->rowLevels || h->levelsFound || h->rowsTaken || h->keptRow || h->keptRows)
    return 0;
  // The rows of the group through the default fetch: a fetch of the caller's
  // own may read other rows or other values.
  if (h->iterInit != GetInit || h->iterNext != GetNext || h->fetchValues != GetVals) return 0;
  return 1;
}

int64_t zlevRangeGroupRows(const LevelizeHandle* h) {
  return h && h->source && h->source->dataSet ? xogrows(h->source->dataSet) : 0;
}

// The count is limited by rows, by a fixed maximum and by 256 MB of memory in all. At 100 MB per
// range the memory limit gives 2. The result is at least 1, even for few rows or very large
// ranges.
int32_t zlevRangeCount(int64_t rows, double bytesPerRange) {
  int64_t count = rows / ZLEV_RANGE_MIN_ROWS;
  count = std::min<int64_t>(count, ZLEV_RANGE_MOST);
  const double room = 256.0 * 1024 * 1024;
  if (bytesPerRange > 0) count = std::min<int64_t>(count, (int64_t)(room / bytesPerRange));
  return (int32_t)std::max<int64_t>(count, 1);
}

// Returns 0 when the ranges are open and 1 when the caller has to read the rows itself; in that
// case out is left empty.
int32_t zlevRangesOpen(LevelizeHandle* h, int32_t count, LevelizeRanges* out) {
  *out = LevelizeRanges{};
  return zlevRangesPossible(h) ? zlevRangesOpenReading(h, count, out) : 1;
}

int32_t zlevRangesOpenReading(LevelizeHandle* h, int32_t count, LevelizeRanges* out) {
  *out = LevelizeRanges{};
  if (count < 1 || !zlevRangesReadable(h)) return 1;
  QorDataSet* ds = h->source->dataSet;
  const int64_t rows = xogrows(ds);
  // The handle's own lists first, the formatted one before the raw one as
  // the first row of the pass reads them: a list made here gives the
  // messages that row would give, in their order.
  if (!zlevPrepareFetch(h, 0) || !zlevPrepareFetch(h, 1)) return 1;
  LevelizeRange* ranges = new (std::nothrow) LevelizeRange[(size_t)count]();
  RangeArrays* arrays = new (std::nothrow) RangeArrays[(size_t)count]();
  if (!ranges || !arrays) {
    delete[] ranges;
    delete[] arrays;
    return 1;
  }
  *out = LevelizeRanges{count, ranges, rows, arrays};
  // From here on out holds both arrays, so a failure at any range can be undone by one call of
  // zlevRangesClose.
  bool ok = true;
  for (int32_t k = 0; k < count && ok; k++) {
    LevelizeRange* r = &ranges[k];
    // The ranges are half-open and adjoin without gaps: 10 rows in 3 ranges give 0 to 3, 3 to 6
    // and 6 to 10.
    r->first = rows * k / count;
    r->end = rows * (k + 1) / count;
    ok = copyHandle(h, r, &arrays[k]);
    QorDataReader* reader = nullptr;
    ok = ok && xorange(ds, r->first, r->end, &reader) == 0 && reader;
    r->source.reader = reader;
    // Both fetch modes now: lists are made on this thread only.
    ok = ok && zlevPrepareFetch(&r->handle, 0) && zlevPrepareFetch(&r->handle, 1);
    // Both lists are tied to this range's reader, which is why zlevRangeSet insists on keeping the
    // same one.
    for (int mode = 0; mode < 2 && ok; mode++) ok = xvgetrd(r->source.lists[mode], reader) == 0;
  }
  if (!ok) {
    zlevRangesClose(out);
    return 1;
  }
  return 0;
}

// Moves an open range to other rows by repositioning its reader. If a different reader came back,
// the prepared lists would not belong to it, so that counts as failure. The recorded bounds change
// only on success.
int32_t zlevRangeSet(LevelizeRanges* ranges, int32_t k, int64_t first, int64_t end) {
  if (k < 0 || k >= ranges->count) return 1;
  LevelizeRange* r = &ranges->ranges[k];
  QorDataReader* reader = r->source.reader;
  if (xorange(r->source.dataSet, first, end, &reader) != 0 || reader != r->source.reader) return 1;
  r->first = first;
  r->end = end;
  return 0;
}

// Gives range k its own copy of another model with separate effect values. The range owns the copy
// until zlevRangesClose, so the caller must not delete it. The other pointers are shared with m,
// whose data must live as long.
LevelizeModel* zlevRangeModelCopy(LevelizeRanges* ranges, int32_t k, const LevelizeModel* m) {
  if (k < 0 || k >= ranges->count || !m) return nullptr;
  RangeArrays& a = static_cast<RangeArrays*>(ranges->arrays)[k];
  LevelizeModel* copy = new (std::nothrow) LevelizeModel(*m);
  LevelizeEffectValue* values = new (std::nothrow) LevelizeEffectValue[(size_t)std::max(m->effectCount, 1)]();
  if (!copy || !values) {
    delete copy;
    delete[] values;
    return nullptr;
  }
  copy->effectValues = values;
  a.models.emplace_back(copy, values);
  return copy;
}

// Steps to the next row. A result of 0 covers both the end of the range and a failed read.
int32_t zlevRangeNext(LevelizeRange* r) {
  QorDataReader* reader = r->source.reader;
  return reader && xybyget(reader) == 0 && reader->currentRow ? 1 : 0;
}

int64_t zlevRangeObservation(const LevelizeRange* r) {
  const QorDataReader* reader = r->source.reader;
  return reader && reader->currentRow ? reader->obsNumber : 0;
}

// Buffers are freed first because their pointers live in the range records deleted afterwards. The
// record is emptied at the end, so closing it again does nothing.
void zlevRangesClose(LevelizeRanges* ranges) {
  RangeArrays* arrays = static_cast<RangeArrays*>(ranges->arrays);
  for (int32_t k = 0; k < ranges->count; k++) {
    freeBuffers(ranges->ranges[k].source);
    if (arrays) freeArrays(arrays[k]);
  }
  delete[] arrays;
  delete[] ranges->ranges;
  *ranges = LevelizeRanges{};
}

}  // extern "C"
