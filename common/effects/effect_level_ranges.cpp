// The effect levels found by ranges of rows: each range reads its rows with
// a reader of its own on a thread and keeps the distinct keys of every keyed
// effect it meets; the calling thread then puts the ranges' keys into the
// effect trees. A tree holds its keys sorted and once each, so the effect
// levels are those of the pass on one thread whatever the ranges.
#include <algorithm>
#include <exception>
#include <string>
#include <unordered_set>
#include <vector>

#include "levelize_internal.h"
#include "qor/effects/row_ranges.h"
#include "qor/linalg/thread_puddle.h"

int64_t zlevEffectRangeMinRows = ZLEV_RANGE_MIN_ROWS;

namespace {

// One range's distinct keys of one effect: those whose levels all lie in
// the variables' ranges by their cell, the others by their bytes.
struct RangeKeys {
  std::vector<uint8_t> seen;  // one byte per cell, empty when the effect has too many
  std::unordered_set<std::string> others;
  std::vector<int32_t> keys;  // classCount levels each, in the order met
};

struct RangeJob {
  LevelizeRange* range;
  const LevelizeModel* shape;  // the handle's model: its variables' level counts
  std::vector<RangeKeys> effects;
  bool failed = false;
};

constexpr int64_t kMostCells = 1 << 20;

int64_t CellsOf(const LevelizeModel* m, const LevelizeEffect& e) {
  if (e.classCount <= 0 || e.nestedCount + e.crossedCount != e.classCount) return 0;
  int64_t cells = 1;
  for (int32_t i = 0; i < e.classCount; i++) {
    const int32_t n = m->classVars[i < e.nestedCount ? e.nested[i] : e.crossed[i - e.nestedCount]].levelCount;
    if (n <= 0) return 0;
    cells *= n;
    if (cells > kMostCells) return 0;
  }
  return cells;
}

// The key's cell, -1 when a level lies outside its variable's levels.
int64_t CellOf(const LevelizeModel* m, const LevelizeEffect& e, const int32_t* key) {
  int64_t cell = 0;
  for (int32_t i = 0; i < e.classCount; i++) {
    const int32_t n = m->classVars[i < e.nestedCount ? e.nested[i] : e.crossed[i - e.nestedCount]].levelCount;
    if (key[i] < 0 || key[i] >= n) return -1;
    cell = cell * n + key[i];
  }
  return cell;
}

void Note(RangeKeys& k, const LevelizeModel* m, const LevelizeEffect& e, const int32_t* key) {
  const int64_t cell = k.seen.empty() ? -1 : CellOf(m, e, key);
  if (cell >= 0) {
    if (k.seen[(size_t)cell]) return;
    k.seen[(size_t)cell] = 1;
  } else if (!k.others.emplace(reinterpret_cast<const char*>(key), 4 * (size_t)e.classCount).second) {
    return;
  }
  k.keys.insert(k.keys.end(), key, key + e.classCount);
}

// As the pass on one thread takes a row: its status, then each keyed
// effect's key (a key with a missing level only where missing levels are not kept).
void ReadRange(void*, void* item) {
  RangeJob& job = *static_cast<RangeJob*>(item);
  try {
    LevelizeRange* r = job.range;
    LevelizeHandle* h = &r->handle;
    h->model = &r->model;
    const LevelizeModel* m = job.shape;
    const bool keepMissing = (m->flags2 & QOR_LEV2_KEEP_MISSING) != 0;
    const bool arrays = (m->flags & QOR_LEV_NO_RESPONSE_ARRAYS) == 0;
    std::vector<double> y((size_t)std::max(h->responseCount, 1));
    double weight = 0, frequency = 0;
    job.effects.resize((size_t)m->effectCount);
    int32_t widest = 1;
    for (int32_t e = 0; e < m->effectCount; e++) {
      const int64_t cells = CellsOf(m, m->effects[e]);
      if (cells > 0) job.effects[(size_t)e].seen.assign((size_t)cells, 0);
      widest = std::max(widest, m->effects[e].classCount);
    }
    std::vector<int32_t> key((size_t)widest);
    for (int64_t row = r->first; row < r->end && zlevRangeNext(r); row++) {
      const uint32_t status =
          zlevrgd(h, arrays ? y.data() : nullptr, arrays ? &weight : nullptr, arrays ? &frequency : nullptr);
      if (!keepMissing && (status & ~(uint32_t)(ZLEV_OBS_NO_LEVEL | ZLEV_OBS_KEPT_EMPTY)) != 0) continue;
      for (int32_t e = 0; e < m->effectCount; e++) {
        const LevelizeEffect& eff = m->effects[e];
        if (eff.classCount == 0) continue;
        if (!zlevBuildEffectKey(eff, h->levels, key.data()) && keepMissing) continue;
        Note(job.effects[(size_t)e], m, eff, key.data());
      }
    }
  } catch (const std::exception&) {
    job.failed = true;
  }
}

}  // namespace

extern "C" bool zlevEffectKeysByRanges(LevelizeHandle* h, int32_t threads, ZlevEffectKeyFn add, void* context) {
  const LevelizeModel* m = h->model;
  if (threads < 2 || !zlevRangesPossible(h)) return false;
  if (h->iterInit) h->iterInit(h);
  const int64_t rows = zlevRangeGroupRows(h);
  const int64_t count = std::min<int64_t>({rows / std::max<int64_t>(zlevEffectRangeMinRows, 1), 4 * (int64_t)threads,
                                           (int64_t)ZLEV_RANGE_MOST});
  if (count < 2) return false;
  LevelizeRanges ranges{};
  if (zlevRangesOpen(h, (int32_t)count, &ranges) != 0) return false;
  bool ok = true;
  try {
    std::vector<RangeJob> jobs((size_t)count);
    for (int32_t k = 0; k < (int32_t)count; k++) {
      jobs[(size_t)k].range = &ranges.ranges[k];
      jobs[(size_t)k].shape = m;
    }
    zpudRunItems(jobs, threads, ReadRange);
    for (const RangeJob& job : jobs) ok = ok && !job.failed;
    for (size_t k = 0; ok && k < jobs.size(); k++)
      for (int32_t e = 0; e < m->effectCount; e++) {
        const int32_t w = m->effects[e].classCount;
        const std::vector<int32_t>& keys = jobs[k].effects[(size_t)e].keys;
        for (size_t at = 0; w > 0 && at < keys.size(); at += (size_t)w) add(context, e, &keys[at]);
      }
  } catch (const std::exception&) {
    ok = false;
  }
  zlevRangesClose(&ranges);
  return ok;
}
