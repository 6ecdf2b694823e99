// The second read's rows levelized ahead by ranges on the threads.
#include "data/nrv_levelized_rows.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "qor/effects/levelize.h"
#include "qor/effects/row_ranges.h"
#include "qor/hk_handle.h"
#include "qor/linalg/thread_puddle.h"
#include "qor/services.h"
#include "state/nrv_context.h"
#include "subjects/nrv_subject_helpers.h"

namespace {

// Rows of a window: each range levelizes its part while the reading thread
// takes the window before.
const int64_t kWindowRows = 32768;

// What the reading thread takes of the rows of one window.
struct WindowRows {
  std::vector<uint32_t> flags;
  std::vector<double> weight, responses, cont;
  std::vector<int32_t> levels;
  std::vector<LevelizeEffectValue> fixedValues, randomValues;
};

struct RangeWork;

// n values from one place to the other (none: neither place need exist).
template <class T>
void CopyValues(T* to, const T* from, int64_t n) {
  if (n > 0) std::memcpy(to, from, sizeof(T) * (size_t)n);
}

}  // namespace

struct NrvLevelizedRows {
  NrvContext* c;
  LevelizeModel* fixed;
  LevelizeModel* random;
  LevelizeRanges ranges;
  std::vector<LevelizeModel*> randomCopies;  // per range
  int64_t rows;
  int32_t responses, cont, classes, fixedEffects, randomEffects;
  bool weighted;
  WindowRows windows[2];
  std::vector<RangeWork> work;  // per range
  ThreadPuddle puddle;
  int64_t current;     // the window being taken, -1 before the first
  int64_t serialFrom;  // rows from here on are levelized by the reading thread
  bool pending;
};

namespace {

struct RangeWork {
  NrvLevelizedRows* x;
  int32_t range;
  int64_t window;
};

// Levelizes the range's rows of its window into the window's arrays.
void levelizeRange(void*, void* item) {
  const RangeWork* wk = static_cast<const RangeWork*>(item);
  NrvLevelizedRows* x = wk->x;
  LevelizeRange* r = &x->ranges.ranges[wk->range];
  WindowRows& to = x->windows[wk->window % 2];
  const int64_t base = wk->window * kWindowRows;
  std::vector<double> y((size_t)std::max(x->responses, 1));
  for (int64_t row = r->first; row < r->end && zlevRangeNext(r); row++) {
    const size_t at = (size_t)(row - base);
    LevelizeHandle* h = &r->handle;
    h->model = &r->model;
    double w = 1.0;
    to.flags[at] = zlevrgd(h, y.data(), x->weighted ? &w : nullptr, nullptr);
    to.weight[at] = w;
    CopyValues(to.responses.data() + at * x->responses, y.data(), x->responses);
    CopyValues(to.cont.data() + at * x->cont, h->contValues, x->cont);
    CopyValues(to.levels.data() + at * x->classes, h->levels, x->classes);
    CopyValues(to.fixedValues.data() + at * x->fixedEffects, r->model.effectValues, x->fixedEffects);
    if (LevelizeModel* random = x->randomCopies[(size_t)wk->range]) {
      h->model = random;
      nrvRefreshEffectValues(h);
      CopyValues(to.randomValues.data() + at * x->randomEffects, random->effectValues, x->randomEffects);
      h->model = &r->model;
    }
  }
}

// Cuts window w among the ranges and hands them to the threads.
bool startWindow(NrvLevelizedRows* x, int64_t w) {
  const int64_t first = w * kWindowRows, end = std::min(x->rows, first + kWindowRows);
  if (first >= end) return true;
  const int32_t n = x->ranges.count;
  for (int32_t k = 0; k < n; k++)
    if (zlevRangeSet(&x->ranges, k, first + (end - first) * k / n, first + (end - first) * (k + 1) / n) != 0)
      return false;
  for (int32_t k = 0; k < n; k++) {
    x->work[(size_t)k] = RangeWork{x, k, w};
    zpudenq(&x->puddle, &x->work[(size_t)k]);
  }
  x->pending = true;
  return true;
}

void waitWindow(NrvLevelizedRows* x) {
  if (x->pending) zpudwt(&x->puddle);
  x->pending = false;
}

void abandonRows(void* x) { nrvLevelizedRowsAbandon(static_cast<NrvLevelizedRows*>(x)); }

}  // namespace

NrvLevelizedRows* nrvLevelizedRowsOpen(NrvContext* c, LevelizeModel* fixed, LevelizeModel* random, int64_t rows) {
  LevelizeHandle* h = &c->levelizer;
  const int32_t threads = std::min<int64_t>(c->threadCount, 64);
  if (c->noThreads || threads < 2 || rows < ZLEV_RANGE_MIN_ROWS || !Exported_HKHandle || h->model != fixed) return nullptr;
  if (h->auxA || h->auxB || h->auxC || (random && !zlevRangeModelPossible(random))) return nullptr;
  if (zlevRangeGroupRows(h) != rows) return nullptr;
  NrvLevelizedRows* x = new (std::nothrow) NrvLevelizedRows{};
  if (!x) return nullptr;
  x->c = c;
  x->fixed = fixed;
  x->random = random;
  x->rows = rows;
  x->current = -1;
  x->serialFrom = rows;
  x->weighted = c->haveWeight != 0;
  x->responses = h->responseCount;
  x->cont = fixed->contCount;
  x->classes = fixed->classCount;
  x->fixedEffects = fixed->effectCount;
  x->randomEffects = random ? random->effectCount : 0;
  bool ok = zlevRangesOpen(h, threads, &x->ranges) == 0;
  x->randomCopies.assign((size_t)threads, nullptr);
  for (int32_t k = 0; ok && random && k < threads; k++)
    ok = (x->randomCopies[(size_t)k] = zlevRangeModelCopy(&x->ranges, k, random)) != nullptr;
  ok = ok && zpudi(&x->puddle, threads, 0, levelizeRange) == 0;
  if (!ok) {
    if (x->ranges.ranges) zlevRangesClose(&x->ranges);
    delete x;
    return nullptr;
  }
  x->work.resize((size_t)threads);
  for (WindowRows& w : x->windows) {
    const size_t n = (size_t)std::min(rows, kWindowRows);
    w.flags.resize(n);
    w.weight.resize(n);
    w.responses.resize(n * (size_t)x->responses);
    w.cont.resize(n * (size_t)x->cont);
    w.levels.resize(n * (size_t)x->classes);
    w.fixedValues.resize(n * (size_t)x->fixedEffects);
    w.randomValues.resize(n * (size_t)x->randomEffects);
  }
  c->passRowsAhead = NrvPassThreads{x, abandonRows};
  if (!startWindow(x, 0)) {
    nrvLevelizedRowsClose(x);
    return nullptr;
  }
  return x;
}

uint32_t nrvLevelizedRowsTake(NrvLevelizedRows* x, int64_t l, double* y, double* w) {
  LevelizeHandle* h = &x->c->levelizer;
  if (l >= x->serialFrom) {
    h->model = x->fixed;
    return zlevrgd(h, y, x->weighted ? w : nullptr, nullptr);
  }
  const int64_t window = l / kWindowRows;
  if (window != x->current) {
    waitWindow(x);
    x->current = window;
    // The next window is levelized while this one is taken; where its ranges
    // cannot be set, this thread levelizes the rows from there on.
    if (!startWindow(x, window + 1)) x->serialFrom = (window + 1) * kWindowRows;
  }
  const WindowRows& from = x->windows[window % 2];
  const size_t at = (size_t)(l - window * kWindowRows);
  CopyValues(y, from.responses.data() + at * x->responses, x->responses);
  *w = from.weight[at];
  CopyValues(h->contValues, from.cont.data() + at * x->cont, x->cont);
  CopyValues(h->levels, from.levels.data() + at * x->classes, x->classes);
  CopyValues(x->fixed->effectValues, from.fixedValues.data() + at * x->fixedEffects, x->fixedEffects);
  return from.flags[at];
}

void nrvLevelizedRowsRandom(NrvLevelizedRows* x, int64_t l) {
  if (!x->random) return;
  if (l >= x->serialFrom) {
    LevelizeHandle* h = &x->c->levelizer;
    LevelizeModel* was = h->model;
    h->model = x->random;
    nrvRefreshEffectValues(h);
    h->model = was;
    return;
  }
  const int64_t window = l / kWindowRows;
  const size_t at = (size_t)(l - window * kWindowRows);
  CopyValues(x->random->effectValues, x->windows[window % 2].randomValues.data() + at * x->randomEffects,
             x->randomEffects);
}

void nrvLevelizedRowsClose(NrvLevelizedRows* x) {
  if (!x) return;
  waitWindow(x);
  nrvLevelizedRowsAbandon(x);
}

void nrvLevelizedRowsAbandon(NrvLevelizedRows* x) {
  if (!x) return;
  if (x->c->passRowsAhead.owner == x) x->c->passRowsAhead = NrvPassThreads{};
  // The threads end once the window they hold is levelized: the ranges'
  // readers are closed after them.
  zpudt(&x->puddle);
  zlevRangesClose(&x->ranges);
  delete x;
}
