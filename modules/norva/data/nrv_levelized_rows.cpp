// The second read's rows levelized ahead by ranges on the threads.
#include "data/nrv_levelized_rows.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "qor/effects/levelize.h"
#include "qor/effects/row_ranges.h"
#include "qor/hk_handle.h"
#include "qor/effects/row_windows.h"
#include "qor/services.h"
#include "state/nrv_context.h"
#include "subjects/nrv_subject_helpers.h"

namespace {

// What the reading thread takes of the rows of one window.
struct WindowRows {
  // One status word per row as zlevrgd returned it. The other arrays are flat, with a fixed number
  // of values per row, so slot s of an array with n values per row starts at s * n.
  std::vector<uint32_t> flags;
  std::vector<double> weight, responses, cont;
  std::vector<int32_t> levels;
  std::vector<LevelizeEffectValue> fixedValues, randomValues;
};

}  // namespace

struct NrvLevelizedRows {
  NrvContext* c;
  LevelizeModel* fixed;
  LevelizeModel* random;
  LevelizeRanges ranges;
  // Refreshing effect values writes into the model, so each range needs its own copy; the entries
  // stay null without a random model.
  std::vector<LevelizeModel*> randomCopies;  // per range
  int64_t rows;
  int32_t responses, cont, classes, fixedEffects, randomEffects;
  bool weighted;
  // Two buffers, so that one can be filled while the reading thread takes rows from the other.
  WindowRows windows[2];
  LevelizeRowWindows* ahead;
};

namespace {

int32_t setRange(void* owner, int32_t k, int64_t first, int64_t end) {
  return zlevRangeSet(&static_cast<NrvLevelizedRows*>(owner)->ranges, k, first, end);
}

// Levelizes the range's rows into the window's arrays.
void levelizeRange(void* owner, int32_t k, int32_t buffer, int64_t base) {
  NrvLevelizedRows* x = static_cast<NrvLevelizedRows*>(owner);
  LevelizeRange* r = &x->ranges.ranges[k];
  WindowRows& to = x->windows[buffer];
  // At least one element, so that y.data() is a real address even with no responses.
  std::vector<double> y((size_t)std::max(x->responses, 1));
  for (int64_t row = r->first; row < r->end && zlevRangeNext(r); row++) {
    // Slots count from the window's first row: with base 1000 and two responses, row 1003 is slot
    // 3 and its responses go to elements 6 and 7.
    const size_t at = (size_t)(row - base);
    LevelizeHandle* h = &r->handle;
    h->model = &r->model;
    // Without a weight variable zlevrgd gets a null pointer, and the stored weight stays 1.
    double w = 1.0;
    to.flags[at] = zlevrgd(h, y.data(), x->weighted ? &w : nullptr, nullptr);
    to.weight[at] = w;
    zlevCopyValues(to.responses.data() + at * x->responses, y.data(), x->responses);
    zlevCopyValues(to.cont.data() + at * x->cont, h->contValues, x->cont);
    zlevCopyValues(to.levels.data() + at * x->classes, h->levels, x->classes);
    zlevCopyValues(to.fixedValues.data() + at * x->fixedEffects, r->model.effectValues, x->fixedEffects);
    // The random effect values are computed from the levels and values the fixed model has just
    // left in the handle, so this must follow zlevrgd for the same row.
    if (LevelizeModel* random = x->randomCopies[(size_t)k]) {
      h->model = random;
      nrvRefreshEffectValues(h);
      zlevCopyValues(to.randomValues.data() + at * x->randomEffects, random->effectValues, x->randomEffects);
      h->model = &r->model;
    }
  }
}

// Gives the teardown the untyped signature that NrvPassThreads holds, so Purge can call it without
// knowing the type.
void abandonRows(void* x) { nrvLevelizedRowsAbandon(static_cast<NrvLevelizedRows*>(x)); }

}  // namespace

NrvLevelizedRows* nrvLevelizedRowsOpen(NrvContext* c, LevelizeModel* fixed, LevelizeModel* random, int64_t rows) {
  LevelizeHandle* h = &c->levelizer;
  const int32_t threads = std::min<int64_t>(c->threadCount, 64);
  if (c->noThreads || threads < 2 || rows < ZLEV_RANGE_MIN_ROWS || !Exported_HKHandle || h->model != fixed) return nullptr;
  if (h->auxA || h->auxB || h->auxC || (random && !zlevRangeModelPossible(random))) return nullptr;
  // Slots are matched to rows by position alone, so the ranges must count exactly the rows the
  // caller will take.
  if (zlevRangeGroupRows(h) != rows) return nullptr;
  NrvLevelizedRows* x = new (std::nothrow) NrvLevelizedRows{};
  if (!x) return nullptr;
  x->c = c;
  x->fixed = fixed;
  x->random = random;
  x->rows = rows;
  x->weighted = c->haveWeight != 0;
  x->responses = h->responseCount;
  x->cont = fixed->contCount;
  x->classes = fixed->classCount;
  x->fixedEffects = fixed->effectCount;
  x->randomEffects = random ? random->effectCount : 0;
  bool ok = zlevRangesOpen(h, threads, &x->ranges) == 0;
  x->randomCopies.assign((size_t)threads, nullptr);
  // Stops at the first copy that fails; the block below then releases whatever was opened.
  for (int32_t k = 0; ok && random && k < threads; k++)
    ok = (x->randomCopies[(size_t)k] = zlevRangeModelCopy(&x->ranges, k, random)) != nullptr;
  if (!ok) {
    if (x->ranges.ranges) zlevRangesClose(&x->ranges);
    delete x;
    return nullptr;
  }
  for (WindowRows& w : x->windows) {
    // A group smaller than a window gets arrays of its own size. They are sized before the windows
    // open because levelizeRange writes through raw pointers and never grows them.
    const size_t n = (size_t)std::min<int64_t>(rows, ZLEV_WINDOW_ROWS);
    w.flags.resize(n);
    w.weight.resize(n);
    w.responses.resize(n * (size_t)x->responses);
    w.cont.resize(n * (size_t)x->cont);
    w.levels.resize(n * (size_t)x->classes);
    w.fixedValues.resize(n * (size_t)x->fixedEffects);
    w.randomValues.resize(n * (size_t)x->randomEffects);
  }
  x->ahead = zlevWindowsOpen(LevelizeWindowOps{x, threads, setRange, levelizeRange}, rows, threads);
  if (!x->ahead) {
    zlevRangesClose(&x->ranges);
    delete x;
    return nullptr;
  }
  // Registered so that a step ending in mid-pass still stops the threads: Purge calls abandonRows
  // before it destroys the pools.
  c->passRowsAhead = NrvPassThreads{x, abandonRows};
  return x;
}

uint32_t nrvLevelizedRowsTake(NrvLevelizedRows* x, int64_t l, double* y, double* w) {
  LevelizeHandle* h = &x->c->levelizer;
  int32_t buffer = 0;
  int64_t slot = 0;
  // Without a window for this row, the reading thread levelizes it itself through the shared
  // handle, which must have the fixed model in place.
  if (!zlevWindowsTake(x->ahead, l, &buffer, &slot)) {
    h->model = x->fixed;
    return zlevrgd(h, y, x->weighted ? w : nullptr, nullptr);
  }
  const WindowRows& from = x->windows[buffer];
  const size_t at = (size_t)slot;
  zlevCopyValues(y, from.responses.data() + at * x->responses, x->responses);
  *w = from.weight[at];
  zlevCopyValues(h->contValues, from.cont.data() + at * x->cont, x->cont);
  zlevCopyValues(h->levels, from.levels.data() + at * x->classes, x->classes);
  zlevCopyValues(x->fixed->effectValues, from.fixedValues.data() + at * x->fixedEffects, x->fixedEffects);
  return from.flags[at];
}

void nrvLevelizedRowsRandom(NrvLevelizedRows* x, int64_t l) {
  if (!x->random) return;
  int32_t buffer = 0;
  int64_t slot = 0;
  // The fallback refreshes from the handle's current levels and values, so row l must already have
  // been taken with nrvLevelizedRowsTake.
  if (!zlevWindowsTake(x->ahead, l, &buffer, &slot)) {
    LevelizeHandle* h = &x->c->levelizer;
    LevelizeModel* was = h->model;
    h->model = x->random;
    nrvRefreshEffectValues(h);
    h->model = was;
    return;
  }
  zlevCopyValues(x->random->effectValues, x->windows[buffer].randomValues.data() + (size_t)slot * x->randomEffects,
             x->randomEffects);
}

void nrvLevelizedRowsClose(NrvLevelizedRows* x) {
  if (!x) return;
  zlevWindowsClose(x->ahead);
  // Cleared so that the shared teardown does not get windows that are already closed.
  x->ahead = nullptr;
  nrvLevelizedRowsAbandon(x);
}

void nrvLevelizedRowsAbandon(NrvLevelizedRows* x) {
  if (!x) return;
  // Only its own registration is removed; left in place, it would have Purge call the teardown on
  // freed memory.
  if (x->c->passRowsAhead.owner == x) x->c->passRowsAhead = NrvPassThreads{};
  // The threads end once the window they hold is levelized: the ranges'
  // readers are closed after them.
  zlevWindowsAbandon(x->ahead);
  zlevRangesClose(&x->ranges);
  delete x;
}
