// Radial smoother knots from the cells of a k-d tree over the observations:
// the vertices (or centres) of the leaf cells in a depth-first walk, each
// distinct point kept once in order of first appearance.
#include <cmath>
#include <cstring>

#include "state/tvl_utility_files.h"
#include "state/tvl_stages.h"
#include "qor/runtime/leftist_heap.h"
#include "qor/services.h"
#include "qor/status.h"
#include "random/tvl_random.h"
#include "smoothers/tvl_smooth_util.h"
#include "smoothers/tvl_smoothers.h"
#include "state/tvl_state.h"

namespace {

// Builds a radial smoother's knots by sorting the used observations into a k-d tree and taking
// points from its leaf cells. GetKnotsFromKD owns the pool and the TvlKdKnots record; select
// writes the scaled points to the scratch member, builds the tree, sizes the tables by its leaves
// and starts walk at node 0. The recursion shares one KdWalk, with the current cell's bounds, in
// scaled units, in walkLower and walkUpper. visitLeaf adds knots in the variables' own units; a
// failed read there sets failed, which ends the walk with status 6.
struct KdWalk {
  TvlProcState* s;
  TvlKdKnots* kd;
  const TvlRSmooth* rs;
  MemPool* pool;
  const double* scale;       // d scales of the smoother's variables
  const int32_t* valueIndex; // d cells of the observation record
  double* record;            // one observation record
  int64_t* used;             // observations taken for the current leaf
  TvlKnotSet knots;
  int32_t d;
  int32_t leaf;              // leaves seen so far
  bool failed;
};

// The nearest observation to the scaled point x: its number, or -1.
int64_t nearestObservation(KdWalk* w, const double* x) {
  TvlKdKnots* kd = w->kd;
  kd->query.query = x;
  kd->query.heap = nullptr;
  // A failed search and an empty heap both give -1, which visitLeaf takes as a corner without a
  // knot, not as an error.
  if (zkdfind(kd->tree, kd->treeWork, &kd->query) < 0) return -1;
  int64_t found = -1;
  while (kd->query.heap) {  // farthest first: the last one out is the nearest
    HeapNode* n;
    zqouth(&kd->query.heap, &n);
    double payload;
    std::memcpy(&payload, reinterpret_cast<KdNeighbour*>(n)->payload, 8);
    found = (int64_t)payload;
  }
  return found;
}

// Leaves are numbered in walk order, and that number places the cell's bounds (d doubles each) and
// its knot numbers (cellPoints slots) in the shared tables.
void visitLeaf(KdWalk* w) {
  TvlKdKnots* kd = w->kd;
  const int32_t d = w->d;
  const int32_t leaf = w->leaf++;
  std::memcpy(kd->cellLower + (int64_t)leaf * d, kd->walkLower, 8 * (size_t)d);
  std::memcpy(kd->cellUpper + (int64_t)leaf * d, kd->walkUpper, 8 * (size_t)d);
  int64_t* knots = kd->leafKnots + (int64_t)leaf * kd->cellPoints;
  // A slot stays -1 when its corner yields no knot; with a centre as the single candidate, slots 1
  // and up keep it too.
  for (int32_t v = 0; v < kd->cellPoints; v++) knots[v] = -1;
  const int32_t count = w->rs->knotType == 0 ? kd->cellPoints : 1;
  // Bit k of v picks the bound in dimension k: with d = 2, v = 1 is (upper, lower) and v = 2 is
  // (lower, upper).
  for (int32_t v = 0; v < count; v++) {
    double* c = kd->candidates + (int64_t)v * d;
    for (int32_t k = 0; k < d; k++)
      c[k] = w->rs->knotType != 0 ? (kd->walkLower[k] + kd->walkUpper[k]) / 2
                                  : ((v >> k) & 1 ? kd->walkUpper[k] : kd->walkLower[k]);
  }
  int32_t usedCount = 0;
  for (int32_t v = 0; v < count; v++) {
    double* c = kd->candidates + (int64_t)v * d;
    // Candidates start in scaled units. Without nearest they are multiplied back here; with it the
    // search needs them scaled, and the record then supplies coordinates already in original
    // units.
    if (!w->rs->nearest) {
      for (int32_t k = 0; k < d; k++) c[k] *= w->scale[k];
    } else {
      const int64_t obs = nearestObservation(w, c);
      bool again = obs < 0;
      // Two corners of a leaf can share their nearest observation; the later one is dropped. The
      // list covers this leaf alone, so repeats between leaves are left to the knot set.
      for (int32_t u = 0; u < usedCount && !again; u++) again = w->used[u] == obs;
      if (again) continue;
      w->used[usedCount++] = obs;
      if (tvlutReadData(w->s, obs, w->record, w->s->dataRecordLength) != 0) {
        w->failed = true;
        return;
      }
      for (int32_t k = 0; k < d; k++) c[k] = w->record[w->valueIndex[k]];
    }
    knots[v] = tvlKnotSetAdd(w->s, &w->knots, c, nullptr);
  }
}

void walk(KdWalk* w, int64_t node) {
  if (w->failed) return;
  TvlKdKnots* kd = w->kd;
  const KdTree* t = kd->tree;
  const int32_t k = t->splitDim[node];
  if (k < 0) {
    visitLeaf(w);
    return;
  }
  const double split = t->split[node];
  const double upper = kd->walkUpper[k];
  // The bounds are narrowed in place, so each must be put back before the sibling or the caller
  // goes on. A cell [0, 10] split at 4 is walked as [0, 4], then as [4, 10].
  kd->walkUpper[k] = split;
  walk(w, t->low[node]);
  kd->walkUpper[k] = upper;
  const double lower = kd->walkLower[k];
  kd->walkLower[k] = split;
  walk(w, t->high[node]);
  kd->walkLower[k] = lower;
}

// The points of the observations in the box, each trunc(frequency) times,
// appended to the scratch member: their count, or -1 after a failed
// utility-file operation.
int64_t writePoints(TvlProcState* s, TvlKdKnots* kd, MemPool* pool, int32_t d, int32_t j, bool boxed) {
  const TvlSmoothInfo* info = s->smoothers;
  double* record = tvlSmoothDoubles(s, pool, s->dataRecordLength / 8 + 1);
  const int64_t chunk = 4096;
  double* points = tvlSmoothDoubles(s, pool, chunk * (d + 1));
  int64_t held = 0, written = 0;
  const int64_t bytes = 8 * (int64_t)(d + 1);
  for (int64_t i = 0; i < s->nObsUsed; i++) {
    if (tvlutReadData(s, i, record, s->dataRecordLength) != 0) return -1;
    bool skip = false;
    for (int32_t k = 0; k < d && !skip; k++) {
      const double x = record[info->valueIndex[j + k]];
      // The box is compared in original units, before the division by the scales below, and a
      // value equal to a bound is kept.
      skip = qorIsMissing(x) || (boxed && (x > info->upper[j + k] || x < info->lower[j + k]));
    }
    if (skip) continue;
    // A frequency of 2.7 writes the point twice and one of 0.5 not at all; copies carry the same
    // observation number.
    const double f = s->recordFreq >= 0 ? std::trunc(record[s->recordFreq]) : 1;
    for (double r = 0; r < f; r++) {
      double* p = points + held * (d + 1);
      for (int32_t k = 0; k < d; k++) p[k] = record[info->valueIndex[j + k]] / info->scale[j + k];
      p[d] = (double)i;
      if (++held == chunk) {
        if (xcwrite(kd->scratch, points, held * bytes) < 0) return -1;
        written += held;
        held = 0;
      }
    }
  }
  if (held > 0 && xcwrite(kd->scratch, points, held * bytes) < 0) return -1;
  return written + held;
}

int32_t select(TvlProcState* s, TvlRandomEffect* lead, TvlKdKnots* kd, MemPool* pool) {
  TvlRSmooth* rs = lead->radial;
  TvlSmoothInfo* info = s->smoothers;
  const int32_t d = rs->dim;
  const double usedObs = s->haveFreq ? s->usedFreqSum : (double)s->nObsUsed;
  double bucket;
  // An explicit bucket size wins. Otherwise 1000 used observations and 30 wanted knots give
  // trunc(33.3) = 33, and with no wanted count two variables give 100.
  if (!qorIsMissing(rs->bucketSize)) bucket = std::trunc(rs->bucketSize);
  else if (rs->initialKnotCount > 0) bucket = std::trunc(usedObs / (double)rs->initialKnotCount);
  else bucket = d == 1 ? 4 : std::trunc(0.1 * usedObs);
  // The negated test also catches a NaN, and the cap below keeps the later cast to int32_t in
  // range.
  if (!(bucket >= 1)) bucket = 1;
  if (bucket > 2147483647.0) bucket = 2147483647.0;
  rs->knotCount = rs->initialKnotCount;
  const int32_t j = tvlSmoothFirstVariable(s, lead);
  const bool boxed = tvlSmoothBoxed(s, j, d);
  kd->boxLower = info->lower + j;
  kd->boxUpper = info->upper + j;

  if (tvlutOpenMember(&kd->scratch, "UTKDT") != 0 || xcpntd(kd->scratch, 0) < 0 ||
      !s->utilFiles->dataMember || xcpntd(s->utilFiles->dataMember, 0) < 0)
    return 6;
  const int64_t points = writePoints(s, kd, pool, d, j, boxed);
  if (points < 0) return 6;
  if (points == 0) {
    xpmlog(839, 607);
    return 37;
  }
  KdPointFile* pf = &kd->pointFile;
  std::memset(pf, 0, sizeof *pf);
  pf->file = kd->scratch;
  pf->recordSize = 8 * (int64_t)(d + 1);
  pf->count = points;
  kd->treeWork = static_cast<void**>(tvlSmoothBytes(s, pool, 8 * points));
  kd->tree = zkdinit(pf, d, (int32_t)bucket);
  if (!kd->tree || zkdtree(kd->tree, kd->treeWork) == 0) {
    xpmlog(839, 602);
    return 37;
  }
  if (rs->nearest) {
    std::memset(&kd->query, 0, sizeof kd->query);
    kd->query.pool = pool;
    kd->query.weightIndex = -1;
    kd->query.wanted = 1.0;
    // The observation number follows the d coordinates: for d = 2 it is at byte 16 of a 24-byte
    // point.
    kd->query.payloadOffset = 8 * d;
    kd->query.payloadLength = 8;
  }
  // The leaves, their bounds and the knot table, sized for every candidate.
  const KdTree* t = kd->tree;
  int64_t leaves = 0;
  // This is the leaf test that walk uses, so its leaf numbers stay below the count. Five leaves
  // with d = 2 take 20 knot slots and 10 doubles for each bound array.
  for (int64_t n = 0; n < t->nodes; n++)
    if (t->splitDim[n] < 0) leaves++;
  kd->leafCount = (int32_t)leaves;
  kd->cellPoints = (int32_t)1 << (d < 30 ? d : 30);
  const int64_t most = leaves * kd->cellPoints;
  kd->leafKnots = static_cast<int64_t*>(tvlSmoothBytes(s, pool, 8 * most));
  kd->cellLower = tvlSmoothDoubles(s, pool, leaves * d);
  kd->cellUpper = tvlSmoothDoubles(s, pool, leaves * d);
  kd->candidates = tvlSmoothDoubles(s, pool, (int64_t)kd->cellPoints * d);
  kd->walkLower = tvlSmoothDoubles(s, pool, d);
  kd->walkUpper = tvlSmoothDoubles(s, pool, d);
  for (int32_t k = 0; k < d; k++) {
    // The root cell must be divided by the same scales as the points, because the tree's split
    // values are in those units.
    kd->walkLower[k] = kd->boxLower[k] / info->scale[j + k];
    kd->walkUpper[k] = kd->boxUpper[k] / info->scale[j + k];
  }
  KdWalk w{s, kd, rs, pool, info->scale + j, info->valueIndex + j,
           tvlSmoothDoubles(s, pool, s->dataRecordLength / 8 + 1),
           static_cast<int64_t*>(tvlSmoothBytes(s, pool, 8 * (int64_t)kd->cellPoints)), {}, d, 0, false};
  tvlKnotSetInit(s, &w.knots, pool, d, leaves + 1);
  walk(&w, 0);
  if (w.failed) return 6;
  kd->knotArray = w.knots.coords;
  kd->lastKnot = w.knots.count - 1;

  const int64_t K = kd->lastKnot + 1;
  if (K < d) {
    xpmlog(839, 605);
    return 37;
  }
  rs->knotCount = K;
  // The knots stay in rs after the call, so they are not taken from the pool that GetKnotsFromKD
  // ends.
  rs->knots = tvlSmoothDoubles(s, nullptr, K * d);
  std::memcpy(rs->knots, kd->knotArray, 8 * (size_t)(K * d));
  return tvlRadialKnotsDone(s, lead, pool, true);
}

}  // namespace

int32_t GetKnotsFromKD(TvlProcState* s, TvlRandomEffect* lead, TvlRandomEffect*) {
  MemPool* pool = tvlSmoothPool(s);
  TvlKdKnots* kd = static_cast<TvlKdKnots*>(tvlSmoothBytes(s, pool, sizeof(TvlKdKnots)));
  s->kdKnots = kd;
  const int32_t rc = select(s, lead, kd, pool);
  // The scratch member and the tree are reached through kd, which lives in the pool, so both are
  // released before the pool ends.
  if (kd->scratch) xcclose(kd->scratch, 1);
  if (kd->tree) zkdterm(kd->tree, &kd->pointFile);
  // The record goes with its pool: the tables that read it have been printed.
  s->kdKnots = nullptr;
  tvlSmoothPoolEnd(s, pool);
  return rc;
}
