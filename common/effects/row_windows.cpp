// Windows of rows levelized ahead by ranges on the threads of a puddle.
#include "qor/effects/row_windows.h"

#include <algorithm>
#include <new>
#include <vector>

#include "qor/linalg/thread_puddle.h"

namespace {

struct RangeItem {
  LevelizeRowWindows* w;
  int32_t range;
  int64_t window;
};

}  // namespace

struct LevelizeRowWindows {
  LevelizeWindowOps ops;
  int64_t rows;
  std::vector<RangeItem> items;  // per range
  ThreadPuddle puddle;
  int64_t current;     // the window being taken, -1 before the first
  int64_t serialFrom;  // rows from here on are levelized by the reading thread
  bool pending;
};

namespace {

void levelizeItem(void*, void* item) {
  const RangeItem* it = static_cast<const RangeItem*>(item);
  const LevelizeWindowOps& ops = it->w->ops;
  ops.levelize(ops.owner, it->range, (int32_t)(it->window % 2), it->window * ZLEV_WINDOW_ROWS);
}

// Cuts window v among the ranges and hands them to the threads; false when a
// range cannot be set.
bool startWindow(LevelizeRowWindows* w, int64_t v) {
  const int64_t first = v * ZLEV_WINDOW_ROWS, end = std::min(w->rows, first + ZLEV_WINDOW_ROWS);
  if (first >= end) return true;
  const int32_t n = w->ops.ranges;
  for (int32_t k = 0; k < n; k++)
    if (w->ops.set(w->ops.owner, k, first + (end - first) * k / n, first + (end - first) * (k + 1) / n) != 0)
      return false;
  for (int32_t k = 0; k < n; k++) {
    w->items[(size_t)k] = RangeItem{w, k, v};
    zpudenq(&w->puddle, &w->items[(size_t)k]);
  }
  w->pending = true;
  return true;
}

void waitWindow(LevelizeRowWindows* w) {
  if (w->pending) zpudwt(&w->puddle);
  w->pending = false;
}

}  // namespace

LevelizeRowWindows* zlevWindowsOpen(const LevelizeWindowOps& ops, int64_t rows, int32_t threads) {
  if (ops.ranges < 1 || threads < 2 || !ops.set || !ops.levelize) return nullptr;
  LevelizeRowWindows* w = new (std::nothrow) LevelizeRowWindows{};
  if (!w) return nullptr;
  w->ops = ops;
  w->rows = rows;
  w->current = -1;
  w->serialFrom = rows;
  w->items.resize((size_t)ops.ranges);
  if (zpudi(&w->puddle, threads, 0, levelizeItem) != 0) {
    delete w;
    return nullptr;
  }
  if (!startWindow(w, 0)) {
    zpudt(&w->puddle);
    delete w;
    return nullptr;
  }
  return w;
}

int32_t zlevWindowsTake(LevelizeRowWindows* w, int64_t l, int32_t* buffer, int64_t* slot) {
  if (l >= w->serialFrom) return 0;
  const int64_t window = l / ZLEV_WINDOW_ROWS;
  if (window != w->current) {
    waitWindow(w);
    w->current = window;
    // The next window is levelized while this one is taken; where its ranges
    // cannot be set, the reading thread levelizes the rows from there on.
    if (!startWindow(w, window + 1)) w->serialFrom = (window + 1) * ZLEV_WINDOW_ROWS;
  }
  *buffer = (int32_t)(window % 2);
  *slot = l - window * ZLEV_WINDOW_ROWS;
  return 1;
}

void zlevWindowsClose(LevelizeRowWindows* w) {
  if (!w) return;
  waitWindow(w);
  zlevWindowsAbandon(w);
}

void zlevWindowsAbandon(LevelizeRowWindows* w) {
  if (!w) return;
  // The threads end once the window they hold is levelized.
  zpudt(&w->puddle);
  delete w;
}
