// The crossproducts of one pattern's observations, with ABSORB groups.
#include "fit/ktl_accumulate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "fit/ktl_fit.h"
#include "qor/effects/levelize.h"
#include "qor/effects/row_ranges.h"
#include "qor/gcb.h"
#include "qor/hk_handle.h"
#include "qor/linalg/thread_puddle.h"
#include "qor/services/threads_types.h"
#include "pass/ktl_pass.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "state/ktl_context.h"

namespace {

// The sums of the current group of one ABSORB level.
struct AbsorbLevel {
  double weight = 0;
  std::vector<double> sums;   // the finest level: every column; the others: the dependents
  double groups = 0;
};

struct Absorber {
  KtlContext* ctx;
  int32_t levels;
  std::vector<AbsorbLevel> level;
  std::vector<char> previous;
  bool started = false;
  std::vector<double> explained;  // per level the dependents' n(n+1)/2 explained by its groups

  // Ends the groups of levels from..levels-1.
  void flush(int32_t from) {
    const int32_t p = ctx->pass.p, n = ctx->n, m = ctx->m;
    const int64_t tri = (int64_t)n * (n + 1) / 2;
    for (int32_t L = levels - 1; L >= from; L--) {
      AbsorbLevel& g = level[(size_t)L];
      if (g.weight > 0) {
        g.groups += 1;
        const bool finest = L == levels - 1;
        const double* depSums = finest ? g.sums.data() + p : g.sums.data();
        for (int32_t a = 0; a < n; a++)
          for (int32_t b = 0; b <= a; b++) explained[(size_t)(L * tri + ktlLower(a, b))] += depSums[a] * depSums[b] / g.weight;
        if (finest)
          for (int32_t i = 0; i < m; i++) {
            const double si = g.sums[(size_t)i];
            if (si == 0) continue;
            const double f = si / g.weight;
            double* row = ctx->rows[i];
            for (int32_t j = i; j < m; j++) row[j] -= f * g.sums[(size_t)j];
          }
      }
      g.weight = 0;
      std::fill(g.sums.begin(), g.sums.end(), 0.0);
    }
  }

  // The ABSORB values of an observation: the groups whose value changed end.
  void observe(const char* values, int32_t width) {
    const ZktPass* pass = &ctx->pass;
    if (!started) {
      previous.assign(values, values + width);
      started = true;
      return;
    }
    int32_t at = 0;
    for (int32_t L = 0; L < levels; L++) {
      const int32_t w = pass->absorbDesc[L].formattedWidth;
      const int c = std::memcmp(values + at, previous.data() + at, (size_t)w);
      if (c != 0) {
        if (c < 0 && !ctx->absorbUnsortedNoted) {
          xpmlog(172, 64);
          ctx->absorbUnsortedNoted = 1;
        }
        flush(L);
        std::memcpy(previous.data() + at, values + at, (size_t)(width - at));
        return;
      }
      at += w + 1;
    }
  }

  void add(const KtlEntries& e, double w) {
    const int32_t p = ctx->pass.p;
    for (int32_t L = 0; L < levels; L++) {
      AbsorbLevel& g = level[(size_t)L];
      g.weight += w;
      if (L == levels - 1) {
        for (int32_t k = 0; k < e.count; k++) g.sums[(size_t)e.column[k]] += w * e.value[k];
      } else {
        for (int32_t k = 0; k < e.count; k++)
          if (e.column[k] >= p) g.sums[(size_t)(e.column[k] - p)] += w * e.value[k];
      }
    }
  }
};

// Adds w times the outer product of the entries into the rows of the upper
// triangle that part owns of parts (row i belongs to part i % parts). Every
// element gets its terms in the observations' order whatever the parts, so the
// threads' triangle is the one thread's to the bit.
inline void addEntriesToRows(double** rows, const int32_t* column, const double* value, int32_t count, double w,
                             int32_t part, int32_t parts) {
  for (int32_t a = 0; a < count; a++) {
    if (parts > 1 && column[a] % parts != part) continue;
    const double wx = w * value[a];
    if (wx == 0) continue;
    double* row = rows[column[a]];
    for (int32_t b = a; b < count; b++) row[column[b]] += wx * value[b];
  }
}

// The weighted sum, sum of squares and smallest and largest absolute value of
// the columns (m each).
struct ColumnStats {
  double* sum;
  double* sumSq;
  double* minAbs;
  double* maxAbs;
};

inline void addEntryToStats(const ColumnStats& s, int32_t a, double x, double w) {
  const double ax = std::fabs(x);
  s.sum[a] += w * x;
  s.sumSq[a] += w * x * x;
  if (ax < s.minAbs[a]) s.minAbs[a] = ax;
  if (ax > s.maxAbs[a]) s.maxAbs[a] = ax;
}

// Observations gathered for the threads: each thread goes through the whole
// buffer and adds into its own rows of X'X and its own columns' statistics
// (those of its rows), copied for the time of the buffer into memory of its
// own (rows of two threads would share cache lines).
struct ThreadShare {
  const int32_t* start;   // per observation its first entry; start[count] ends
  const int32_t* column;
  const double* value;
  const double* weight;
  int32_t count;
  int32_t part, parts, m;
  double** rows;          // X'X
  double* own;            // the part's rows, one after the other
  double** ownRows;       // row i of the part at ownRows[i] (indexed by column as rows is)
  ColumnStats stats;      // the context's
  ColumnStats ownStats;   // the part's copy (indexed by column)
};

int32_t addShare(void* argument) {
  const ThreadShare* s = static_cast<const ThreadShare*>(argument);
  const ColumnStats& from = s->stats;
  const ColumnStats& to = s->ownStats;
  for (int32_t i = s->part; i < s->m; i += s->parts) {
    std::memcpy(s->ownRows[i] + i, s->rows[i] + i, sizeof(double) * (size_t)(s->m - i));
    to.sum[i] = from.sum[i];
    to.sumSq[i] = from.sumSq[i];
    to.minAbs[i] = from.minAbs[i];
    to.maxAbs[i] = from.maxAbs[i];
  }
  for (int32_t r = 0; r < s->count; r++) {
    const int32_t* column = s->column + s->start[r];
    const double* value = s->value + s->start[r];
    const int32_t count = s->start[r + 1] - s->start[r];
    const double w = s->weight[r];
    addEntriesToRows(s->ownRows, column, value, count, w, s->part, s->parts);
    for (int32_t k = 0; k < count; k++)
      if (column[k] % s->parts == s->part) addEntryToStats(to, column[k], value[k], w);
  }
  for (int32_t i = s->part; i < s->m; i += s->parts) {
    std::memcpy(s->rows[i] + i, s->ownRows[i] + i, sizeof(double) * (size_t)(s->m - i));
    from.sum[i] = to.sum[i];
    from.sumSq[i] = to.sumSq[i];
    from.minAbs[i] = to.minAbs[i];
    from.maxAbs[i] = to.maxAbs[i];
  }
  return 0;
}

void addShareItem(void*, void* item) { addShare(item); }

// Two buffers: the workers add one into X'X while the reading thread fills the
// other; a buffer goes to the workers once those of the one before have ended,
// so every row still takes the observations in their order. The workers are
// one puddle started for the pass; without it every share is added here.
struct ObservationBuffer {
  int32_t count = 0;
  std::vector<int32_t> start, column;
  std::vector<double> value, weight;
};

struct ThreadedAccumulator {
  KtlContext* ctx = nullptr;
  int32_t threads = 1;
  int32_t capacity = 0;
  int32_t m = 0;
  double** rows = nullptr;
  ObservationBuffer buffers[2];
  int32_t filling = 0;  // the buffer being filled
  std::vector<std::vector<double>> own;
  std::vector<std::vector<double*>> ownRows;
  std::vector<ThreadShare> shares;
  ColumnStats stats{};
  std::vector<std::vector<double>> ownStats;  // per thread sum, sumSq, minAbs, maxAbs (m each)
  ThreadPuddle puddle{nullptr, nullptr};
  bool pooled = false;   // the puddle was started
  bool pending = false;  // the puddle holds the shares of a buffer

  void init(KtlContext* context, double** xpx, const ColumnStats& columnStats, int32_t columns, int32_t threadCount,
            int32_t records, int32_t perRecord) {
    ctx = context;
    rows = xpx;
    stats = columnStats;
    m = columns;
    threads = threadCount;
    capacity = records;
    own.resize((size_t)threads);
    ownRows.assign((size_t)threads, std::vector<double*>((size_t)m, nullptr));
    for (int32_t t = 0; t < threads; t++) {
      size_t size = 0;
      for (int32_t i = t; i < m; i += threads) size += (size_t)(m - i);
      own[(size_t)t].resize(size);
      size_t at = 0;
      for (int32_t i = t; i < m; i += threads) {
        ownRows[(size_t)t][(size_t)i] = own[(size_t)t].data() + at - i;
        at += (size_t)(m - i);
      }
    }
    for (ObservationBuffer& b : buffers) {
      b.start.assign((size_t)records + 1, 0);
      b.column.resize((size_t)records * perRecord);
      b.value.resize((size_t)records * perRecord);
      b.weight.resize((size_t)records);
    }
    ownStats.assign((size_t)threads, std::vector<double>(4 * (size_t)m));
    shares.resize((size_t)threads);
    pooled = Exported_HKHandle && zpudi(&puddle, threads, 0, addShareItem) == 0;
    // A step that ends while the workers run ends them at the end of its task,
    // before X'X goes.
    if (pooled) ctx->accumulationPuddle = &puddle;
  }
  // However the pass is left, no worker outlives the buffers it reads.
  ~ThreadedAccumulator() { end(); }
  void add(const KtlEntries& e, double w) {
    ObservationBuffer& b = buffers[filling];
    const int32_t at = b.start[(size_t)b.count];
    std::memcpy(b.column.data() + at, e.column, sizeof(int32_t) * (size_t)e.count);
    std::memcpy(b.value.data() + at, e.value, sizeof(double) * (size_t)e.count);
    b.weight[(size_t)b.count] = w;
    b.start[(size_t)++b.count] = at + e.count;
    if (b.count == capacity) drain();
  }
  // Waits for the shares of the buffer before.
  void wait() {
    if (pending) zpudwt(&puddle);
    pending = false;
  }
  // Hands the buffer being filled to the workers, each its rows of X'X.
  void drain() {
    ObservationBuffer& b = buffers[filling];
    if (b.count == 0) return;
    wait();
    for (int32_t t = 0; t < threads; t++) {
      double* o = ownStats[(size_t)t].data();
      shares[(size_t)t] = {b.start.data(), b.column.data(), b.value.data(), b.weight.data(), b.count, t, threads, m, rows,
                           own[(size_t)t].data(), ownRows[(size_t)t].data(), stats, {o, o + m, o + 2 * m, o + 3 * m}};
      if (pooled) zpudenq(&puddle, &shares[(size_t)t]);
      else addShare(&shares[(size_t)t]);
    }
    pending = pooled;
    filling = 1 - filling;
    buffers[filling].count = 0;
  }
  // Adds what is left, waits until X'X holds every observation and ends the puddle.
  void finish() {
    drain();
    wait();
    end();
  }
  // The workers finish what they hold and end.
  void end() {
    if (!pooled) return;
    if (ctx->accumulationPuddle == &puddle) ctx->accumulationPuddle = nullptr;
    zpudt(&puddle);
    pooled = false;
  }
};

// The threads of the accumulation: none with ABSORB (its groups change X'X
// while the data are read), THREADACCUM=NO or one CPU; with the default,
// only when every thread gets enough observations.
int32_t accumulationThreads(KtlContext* ctx, double observations) {
  const KtlPerfSettings& s = ctx->perf;
  if (ctx->pass.absorbCount > 0 || !s.threadsOn || s.accumMode == 1 || s.threadCount < 2) return 1;
  int32_t threads = s.threadCount;
  if (s.accumMode == 2) {
    const double perThread = s.minRecordsPerThread > 0 ? s.minRecordsPerThread : 7000;
    threads = (int32_t)std::min<double>(threads, std::floor(observations / perThread));
  }
  // No more threads than rows of X'X to share out.
  threads = std::min(threads, ctx->m);
  return std::max(threads, 1);
}

// Whether the pattern's analysis takes the observation: usable, with every
// dependent of the pattern present.
bool patternUses(const KtlObservation& obs, const KtlPattern& pattern, int32_t n) {
  if (obs.status <= 0) return false;
  for (int32_t k = 0; k < n; k++)
    if (!obs.usable[pattern.dependents[k]]) return false;
  return true;
}

// The centre of the dependents: the values of the first observation used.
void takeCentre(KtlContext* ctx, const KtlObservation& obs, const KtlPattern& pattern) {
  const int32_t n = ctx->n;
  ctx->center = static_cast<double*>(vmalcp_handler(ctx->patternPool, 8 * (int64_t)n, 0));
  if (!ctx->center) qorOutOfMemory();
  for (int32_t k = 0; k < n; k++) ctx->center[k] = obs.y[pattern.dependents[k]];
}

// The entries of an observation of a model without constructed effects:
// each effect's value at its level's column, then the dependents less the
// centre.
void effectEntries(const LevelizeModel* model, const LevelizeEffectValue* values, KtlEntries* e) {
  e->count = 0;
  for (int32_t me = 0; me < model->effectCount; me++) {
    const LevelizeEffect& eff = model->effects[me];
    const int64_t level = values[me].level;
    if (level < 0 || level >= eff.columnCount) continue;
    e->column[e->count] = eff.firstColumn + (int32_t)level;
    e->value[e->count++] = values[me].value;
  }
}

// The sums of one range of rows, which are added up in the order of the
// ranges once every range is done: each starts from zero as the sums of the
// whole group do, and the ranges are cut by the rows alone, so every thread
// count gives the same bits.
struct RangeSums {
  KtlContext* ctx = nullptr;
  LevelizeRange* range = nullptr;
  std::vector<double> xpx;
  std::vector<double*> rows;
  std::vector<double> sum, sumSq, minAbs, maxAbs, depSum, yy;
  double totalWeight = 0, nUsed = 0;

  void init(KtlContext* c, LevelizeRange* r) {
    ctx = c;
    range = r;
    const int32_t m = ctx->m, n = ctx->n;
    xpx.assign((size_t)m * (m + 1) / 2, 0.0);
    rows.resize((size_t)m);
    size_t at = 0;
    for (int32_t i = 0; i < m; i++) {
      rows[(size_t)i] = xpx.data() + at - i;
      at += (size_t)(m - i);
    }
    sum.assign((size_t)m, 0.0);
    sumSq.assign((size_t)m, 0.0);
    minAbs.assign((size_t)m, HUGE_VAL);
    maxAbs.assign((size_t)m, 0.0);
    depSum.assign((size_t)n, 0.0);
    yy.assign((size_t)n * (n + 1) / 2, 0.0);
  }
  static double bytes(int32_t m, int32_t n) {
    return 8.0 * ((double)m * (m + 1) / 2 + 4.0 * m + n + (double)n * (n + 1) / 2);
  }
  void accumulate() {
    const ZktPass* pass = &ctx->pass;
    const int32_t p = pass->p, n = ctx->n;
    const KtlPattern& pattern = pass->patterns[pass->currentPattern - 1];
    const LevelizeModel* model = &range->model;
    KtlObservationArrays next(pass->dependentCount);
    const KtlObservation& obs = next.obs;
    std::vector<int32_t> columns((size_t)(model->effectCount + n));
    std::vector<double> values((size_t)(model->effectCount + n));
    KtlEntries e{0, columns.data(), values.data()};
    const ColumnStats stats{sum.data(), sumSq.data(), minAbs.data(), maxAbs.data()};
    while (zktRangeNext(ctx, range, &next.obs)) {
      if (!patternUses(obs, pattern, n)) continue;
      const double w = obs.frequency * obs.weight;
      effectEntries(model, model->effectValues, &e);
      for (int32_t k = 0; k < n; k++) {
        const double yk = obs.y[pattern.dependents[k]];
        e.column[e.count] = p + k;
        e.value[e.count++] = ctx->center ? yk - ctx->center[k] : yk;
        depSum[(size_t)k] += w * yk;
        for (int32_t b = 0; b <= k; b++) yy[(size_t)ktlLower(k, b)] += w * yk * obs.y[pattern.dependents[b]];
      }
      addEntriesToRows(rows.data(), e.column, e.value, e.count, w, 0, 1);
      for (int32_t k = 0; k < e.count; k++) addEntryToStats(stats, e.column[k], e.value[k], w);
      totalWeight += w;
      nUsed += obs.frequency;
    }
  }
  static void run(void* item) { static_cast<RangeSums*>(item)->accumulate(); }
  // Adds the range's sums to the group's.
  void addTo(KtlContext* c) const {
    const int32_t m = c->m, n = c->n;
    for (int32_t i = 0; i < m; i++) {
      double* to = c->rows[i];
      const double* from = rows[(size_t)i];
      for (int32_t j = i; j < m; j++) to[j] += from[j];
      c->colSum[i] += sum[(size_t)i];
      c->colSumSq[i] += sumSq[(size_t)i];
      c->minAbs[i] = std::min(c->minAbs[i], minAbs[(size_t)i]);
      c->maxAbs[i] = std::max(c->maxAbs[i], maxAbs[(size_t)i]);
    }
    for (int32_t k = 0; k < n; k++) c->depSum[k] += depSum[(size_t)k];
    for (size_t t = 0; t < yy.size(); t++) c->uncorrectedYY[t] += yy[t];
    c->totalWeight += totalWeight;
    c->nUsed += nUsed;
  }
};

// Reads the group up to the first observation used, for the centre the
// ranges' entries take before any of them is read.
void findCentre(KtlContext* ctx, const KtlPattern& pattern) {
  KtlObservationArrays next(ctx->pass.dependentCount);
  zktReadStart(ctx);
  while (zktReadNext(ctx, &next.obs))
    if (patternUses(next.obs, pattern, ctx->n)) return takeCentre(ctx, next.obs, pattern);
}

// The accumulation by ranges of rows, each read, levelized and added up on a
// thread of its own; false when the rows are not read so.
bool accumulateByRanges(KtlContext* ctx, bool centring) {
  ZktPass* pass = &ctx->pass;
  if (pass->model->eftCount > 0) return false;
  LevelizeRanges ranges{};
  if (!zktRangesOpen(ctx, RangeSums::bytes(ctx->m, ctx->n), &ranges)) return false;
  ctx->totalWeight = 0;
  ctx->nUsed = 0;
  if (centring) findCentre(ctx, pass->patterns[pass->currentPattern - 1]);
  std::vector<RangeSums> sums((size_t)ranges.count);
  std::vector<void*> items((size_t)ranges.count);
  for (int32_t k = 0; k < ranges.count; k++) {
    sums[(size_t)k].init(ctx, &ranges.ranges[k]);
    items[(size_t)k] = &sums[(size_t)k];
  }
  const KtlPerfSettings& s = ctx->perf;
  const int32_t threads = s.threadsOn && s.accumMode != 1 ? s.threadCount : 1;
  const int32_t used = zktRunRanges(threads, ranges.count, RangeSums::run, items.data());
  ctx->perf.largestAccumThreads = std::max(ctx->perf.largestAccumThreads, used > 1 ? used : 0);
  for (const RangeSums& r : sums) r.addTo(ctx);
  zlevRangesClose(&ranges);
  for (int32_t j = 0; j < ctx->m; j++)
    if (ctx->minAbs[j] == HUGE_VAL) ctx->minAbs[j] = 0;
  ctx->absorbedDf = 0;
  return true;
}

}  // namespace

void ktlAddEntries(double** rows, const KtlEntries& e, double w) {
  addEntriesToRows(rows, e.column, e.value, e.count, w, 0, 1);
}

void ktlAccumulate(KtlContext* ctx, bool centring) {
  if (accumulateByRanges(ctx, centring)) return;
  ZktPass* pass = &ctx->pass;
  LevelizeModel* model = pass->model;
  const int32_t p = pass->p, n = ctx->n, m = ctx->m;
  const int64_t tri = (int64_t)n * (n + 1) / 2;
  const KtlPattern& pattern = pass->patterns[pass->currentPattern - 1];
  const int32_t nd = pass->dependentCount;
  KtlObservation obs{};
  std::vector<double> y((size_t)nd + 1);
  std::vector<uint8_t> usable((size_t)nd + 1);
  obs.y = y.data();
  obs.usable = usable.data();
  std::vector<int32_t> columns((size_t)(model->effectCount + n));
  std::vector<double> values((size_t)(model->effectCount + n));
  std::vector<double> dense;
  const bool constructed = model->eftCount > 0;
  if (constructed) dense.resize((size_t)p);
  KtlEntries e{0, columns.data(), values.data()};
  if (constructed) {
    columns.resize((size_t)m);
    values.resize((size_t)m);
    e.column = columns.data();
    e.value = values.data();
  }
  Absorber absorber{ctx, pass->absorbCount, {}, {}, false, {}};
  if (pass->absorbCount) {
    absorber.level.resize((size_t)pass->absorbCount);
    for (int32_t L = 0; L < pass->absorbCount; L++)
      absorber.level[(size_t)L].sums.assign((size_t)(L == pass->absorbCount - 1 ? m : n), 0.0);
    absorber.explained.assign((size_t)(tri * pass->absorbCount), 0.0);
  }
  int32_t absorbWidth = 0;
  for (int32_t i = 0; i < pass->absorbCount; i++) absorbWidth += pass->absorbDesc[i].formattedWidth + 1;
  ctx->totalWeight = 0;
  ctx->nUsed = 0;
  const ColumnStats stats{ctx->colSum, ctx->colSumSq, ctx->minAbs, ctx->maxAbs};
  ThreadedAccumulator threaded;
  const int32_t threads = accumulationThreads(ctx, pattern.nUsed);
  if (threads > 1) {
    const int32_t perRecord = (int32_t)e.count + (constructed ? m : model->effectCount + n);
    threaded.init(ctx, ctx->rows, stats, m, threads, std::max(ctx->perf.recordsPerBuffer, 1000), perRecord);
  }
  ctx->perf.largestAccumThreads = std::max(ctx->perf.largestAccumThreads, threads > 1 ? threads : 0);
  bool first = true;
  zktReadStart(ctx);
  while (zktReadNext(ctx, &obs)) {
    if (!patternUses(obs, pattern, n)) continue;
    const double w = obs.frequency * obs.weight;
    if (first && centring) takeCentre(ctx, obs, pattern);
    first = false;
    e.count = 0;
    if (constructed) {
      zlevrgx(&pass->levelizer, pass->levelizer.contValues, pass->levelizer.levels, dense.data());
      for (int32_t c = 0; c < p; c++)
        if (dense[(size_t)c] != 0) {
          e.column[e.count] = c;
          e.value[e.count++] = dense[(size_t)c];
        }
    } else {
      effectEntries(model, model->effectValues, &e);
    }
    for (int32_t k = 0; k < n; k++) {
      const double yk = obs.y[pattern.dependents[k]];
      e.column[e.count] = p + k;
      e.value[e.count++] = ctx->center ? yk - ctx->center[k] : yk;
      ctx->depSum[k] += w * yk;
      for (int32_t b = 0; b <= k; b++) ctx->uncorrectedYY[ktlLower(k, b)] += w * yk * obs.y[pattern.dependents[b]];
    }
    if (pass->absorbCount) absorber.observe(obs.absorb, absorbWidth);
    // The threads add the columns' statistics with their rows.
    if (threads > 1) {
      threaded.add(e, w);
    } else {
      ktlAddEntries(ctx->rows, e, w);
      for (int32_t k = 0; k < e.count; k++) addEntryToStats(stats, e.column[k], e.value[k], w);
    }
    if (pass->absorbCount) absorber.add(e, w);
    ctx->totalWeight += w;
    ctx->nUsed += obs.frequency;
  }
  if (threads > 1) threaded.finish();
  // Columns that never had a nonzero value were seen as 0.
  for (int32_t j = 0; j < m; j++)
    if (ctx->minAbs[j] == HUGE_VAL) ctx->minAbs[j] = 0;
  ctx->absorbedDf = 0;
  if (pass->absorbCount) {
    absorber.flush(0);
    ctx->absorbedDf = absorber.level.back().groups;
    ctx->absorbSS = static_cast<double*>(vmalcp_handler(ctx->patternPool, 8 * tri * pass->absorbCount, 0));
    ctx->absorbVarDf = static_cast<double*>(vmalcp_handler(ctx->patternPool, 8 * (int64_t)pass->absorbCount, 0));
    if (!ctx->absorbSS || !ctx->absorbVarDf) qorOutOfMemory();
    const double W = ctx->totalWeight;
    std::vector<double> base((size_t)tri);
    for (int32_t a = 0; a < n; a++)
      for (int32_t b = 0; b <= a; b++)
        base[(size_t)ktlLower(a, b)] = W > 0 ? ctx->colSum[p + a] * ctx->colSum[p + b] / W : 0;
    double groupsBefore = 1;
    for (int32_t L = 0; L < pass->absorbCount; L++) {
      const double* ex = absorber.explained.data() + L * tri;
      for (int64_t t = 0; t < tri; t++) ctx->absorbSS[L * tri + t] = ex[t] - base[(size_t)t];
      for (int64_t t = 0; t < tri; t++) base[(size_t)t] = ex[t];
      ctx->absorbVarDf[L] = absorber.level[(size_t)L].groups - groupsBefore;
      groupsBefore = absorber.level[(size_t)L].groups;
    }
  }
}
