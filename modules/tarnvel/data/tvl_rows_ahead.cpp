// Rows of the data pass levelized ahead by ranges on the threads.
#include "data/tvl_rows_ahead.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "data/tvl_roles.h"
#include "levels/tvl_levels.h"
#include "qor/effects/levelize.h"
#include "qor/effects/row_ranges.h"
#include "qor/effects/row_windows.h"
#include "qor/services.h"
#include "state/tvl_state.h"

namespace {

// What the reading thread takes of the rows of one window, a row at a time
// (each array its stride per row).
struct WindowRows {
  std::vector<uint32_t> flags;
  std::vector<int32_t> levels;
  std::vector<double> cont, roles;
  std::vector<LevelizeEffectValue> effects;
};

}  // namespace

struct TvlRowsAhead {
  TvlProcState* s;
  LevelizeModel* models[TVL_AHEAD_MODELS];  // null where the pass has none
  int32_t effectAt[TVL_AHEAD_MODELS];       // each model's first effect value of a row
  int32_t effects, classes, cont, roleCells;
  LevelizeRanges ranges;
  std::vector<LevelizeModel*> copies;       // range k's model j at k * TVL_AHEAD_MODELS + j
  tvl_data::Roles* roles;                   // per range, bound to its reader
  WindowRows windows[2];
  LevelizeRowWindows* ahead;
  int32_t buffer;  // of the row held
  int64_t slot;
};

namespace {

// The ranges' role groups end before their readers and their buffers go.
void endRoles(TvlRowsAhead* x) {
  for (int32_t k = 0; x->roles && k < x->ranges.count; k++)
    if (x->roles[k].group) xvgett(x->roles[k].group);
  delete[] x->roles;
  x->roles = nullptr;
}

int32_t setRange(void* owner, int32_t k, int64_t first, int64_t end) {
  return zlevRangeSet(&static_cast<TvlRowsAhead*>(owner)->ranges, k, first, end);
}

// The role cells of a row: the values, the required values, the level weights.
void putRoles(const tvl_data::Roles& r, double* to) {
  zlevCopyValues(to, r.value, tvl_data::kRoles);
  zlevCopyValues(to + tvl_data::kRoles, r.requiredBuffer, r.required);
  zlevCopyValues(to + tvl_data::kRoles + r.required, r.weightBuffer, r.weights);
}

// Levelizes range k's rows into window buffer b, every model in the pass's order.
void levelizeRange(void* owner, int32_t k, int32_t b, int64_t base) {
  TvlRowsAhead* x = static_cast<TvlRowsAhead*>(owner);
  LevelizeRange* r = &x->ranges.ranges[k];
  LevelizeHandle* h = &r->handle;
  WindowRows& to = x->windows[b];
  for (int64_t row = r->first; row < r->end && zlevRangeNext(r); row++) {
    const size_t at = (size_t)(row - base);
    for (int32_t j = 0; j < TVL_AHEAD_MODELS; j++) {
      LevelizeModel* m = x->copies[(size_t)k * TVL_AHEAD_MODELS + j];
      if (!m) continue;
      h->model = m;
      const size_t cell = at * TVL_AHEAD_MODELS + j;
      to.flags[cell] = zlevrgd(h, nullptr, nullptr, nullptr);
      zlevCopyValues(to.levels.data() + cell * x->classes, h->levels, x->classes);
      zlevCopyValues(to.cont.data() + cell * x->cont, h->contValues, x->cont);
      zlevCopyValues(to.effects.data() + at * x->effects + x->effectAt[j], m->effectValues, m->effectCount);
    }
    h->model = &r->model;
    tvl_data::readRoles(&x->roles[k]);
    putRoles(x->roles[k], to.roles.data() + at * x->roleCells);
  }
}

// Whether the ranges levelize the pass's models as the reading thread does:
// no program runs, no values the pass takes from the handle beyond these, and
// models over the fixed model's variables.
bool possible(const TvlProcState* s, LevelizeModel* const* models) {
  if (!tvlRowsReadableByRanges(s) || s->programValueCount != 0 || s->smoothers) return false;
  const LevelizeModel* fixed = models[TVL_AHEAD_FIXED];
  for (int32_t j = 0; j < TVL_AHEAD_MODELS; j++) {
    const LevelizeModel* m = models[j];
    if (!m) continue;
    if (!zlevRangeModelPossible(m)) return false;
    if (m != fixed && (m->classCount != fixed->classCount || m->contCount != fixed->contCount ||
                       !zlevRowValuesAlike(fixed, m)))
      return false;
  }
  return true;
}

}  // namespace

TvlRowsAhead* tvlRowsAheadOpen(TvlProcState* s, const tvl_data::Roles& roles, int64_t rows) {
  LevelizeHandle* h = &s->levelizer;
  const int32_t threads = s->threads ? std::min(s->threads->count, 64) : 1;
  if (threads < 2 || rows < ZLEV_RANGE_MIN_ROWS || !h->source || !h->source->dataSet) return nullptr;
  if (tvl_data::rolesComputed(roles)) return nullptr;
  LevelizeModel* models[TVL_AHEAD_MODELS] = {s->subjectModel, s->groupModel, h->model, s->gSideModel,
                                             s->rSideModel};
  if (!models[TVL_AHEAD_FIXED] || !possible(s, models) || zlevRangeGroupRows(h) != rows) return nullptr;
  // The ranges' handles read the data set themselves: the pass's own
  // callbacks (the program's runs, the copy of the rows) stay on this one.
  LevelizeHandle reading = *h;
  reading.iterInit = nullptr;
  reading.iterNext = nullptr;
  reading.fetchValues = nullptr;
  zlevInstallDefaults(&reading);
  reading.rowLevels = nullptr;
  reading.levelsFound = nullptr;
  reading.rowsTaken = nullptr;
  reading.keptRow = nullptr;
  reading.keptRows = nullptr;
  reading.marginsCheck = nullptr;
  const int32_t count = std::min<int32_t>(threads, ZLEV_RANGE_MOST);
  TvlRowsAhead* x = new (std::nothrow) TvlRowsAhead{};
  if (!x) return nullptr;
  x->s = s;
  std::copy(models, models + TVL_AHEAD_MODELS, x->models);
  for (int32_t j = 0; j < TVL_AHEAD_MODELS; j++) {
    x->effectAt[j] = x->effects;
    if (models[j]) x->effects += models[j]->effectCount;
  }
  x->classes = models[TVL_AHEAD_FIXED]->classCount;
  x->cont = models[TVL_AHEAD_FIXED]->contCount;
  x->roleCells = tvl_data::kRoles + roles.required + roles.weights;
  bool ok = zlevRangesOpen(&reading, count, &x->ranges) == 0;
  x->copies.assign((size_t)count * TVL_AHEAD_MODELS, nullptr);
  x->roles = ok ? new (std::nothrow) tvl_data::Roles[(size_t)count] : nullptr;
  ok = ok && x->roles;
  for (int32_t k = 0; ok && k < count; k++) {
    LevelizeRange* r = &x->ranges.ranges[k];
    for (int32_t j = 0; ok && j < TVL_AHEAD_MODELS; j++) {
      if (!models[j]) continue;
      LevelizeModel*& copy = x->copies[(size_t)k * TVL_AHEAD_MODELS + j];
      copy = j == TVL_AHEAD_FIXED ? &r->model : zlevRangeModelCopy(&x->ranges, k, models[j]);
      ok = copy != nullptr;
    }
    tvl_data::bindRoles(s, &x->roles[k]);
    ok = ok && x->roles[k].group && xvgetrd(x->roles[k].group, r->source.reader) == 0;
  }
  if (ok) {
    const size_t n = (size_t)std::min<int64_t>(rows, ZLEV_WINDOW_ROWS);
    for (WindowRows& w : x->windows) {
      w.flags.resize(n * TVL_AHEAD_MODELS);
      w.levels.resize(n * TVL_AHEAD_MODELS * (size_t)x->classes);
      w.cont.resize(n * TVL_AHEAD_MODELS * (size_t)x->cont);
      w.effects.resize(n * (size_t)x->effects);
      w.roles.resize(n * (size_t)x->roleCells);
    }
    x->ahead = zlevWindowsOpen(LevelizeWindowOps{x, count, setRange, levelizeRange}, rows, count);
    ok = x->ahead != nullptr;
  }
  // A step that ends in the middle of the pass ends the threads first.
  if (ok) s->rowsAhead = x;
  if (!ok) {
    endRoles(x);
    if (x->ranges.ranges) zlevRangesClose(&x->ranges);
    delete x;
    return nullptr;
  }
  return x;
}

int32_t tvlRowsAheadRow(TvlRowsAhead* x, int64_t f) {
  return x && zlevWindowsTake(x->ahead, f, &x->buffer, &x->slot) ? 1 : 0;
}

uint32_t tvlRowsAheadModel(TvlRowsAhead* x, int32_t k) {
  LevelizeHandle* h = &x->s->levelizer;
  LevelizeModel* m = x->models[k];
  const WindowRows& from = x->windows[x->buffer];
  const size_t cell = (size_t)x->slot * TVL_AHEAD_MODELS + k;
  h->model = m;
  zlevCopyValues(h->levels, from.levels.data() + cell * x->classes, x->classes);
  zlevCopyValues(h->contValues, from.cont.data() + cell * x->cont, x->cont);
  zlevCopyValues(m->effectValues, from.effects.data() + (size_t)x->slot * x->effects + x->effectAt[k], m->effectCount);
  return from.flags[cell];
}

void tvlRowsAheadRoles(TvlRowsAhead* x, tvl_data::Roles* roles) {
  const double* from = x->windows[x->buffer].roles.data() + (size_t)x->slot * x->roleCells;
  zlevCopyValues(roles->value, from, tvl_data::kRoles);
  zlevCopyValues(roles->requiredBuffer, from + tvl_data::kRoles, roles->required);
  zlevCopyValues(roles->weightBuffer, from + tvl_data::kRoles + roles->required, roles->weights);
}

void tvlRowsAheadClose(TvlRowsAhead* x) {
  if (!x) return;
  if (x->s->rowsAhead == x) x->s->rowsAhead = nullptr;
  // The threads end before the ranges' readers close.
  zlevWindowsClose(x->ahead);
  endRoles(x);
  zlevRangesClose(&x->ranges);
  delete x;
}
