// The factor record of the supernodal Cholesky and its symbolic analysis, derived
// from the structure of the sparse symmetric package: elimination tree from the
// first entry of each factor row, fundamental supernodes, row lists, panel
// offsets, and the block dependency counts from a dry pass over the task graph.
#include <cmath>
#include <cstring>

#include "qor/gcb.h"
#include "qor/numerics/supernodal_cholesky.h"
#include "supernodal_layout.h"

namespace {

constexpr int32_t kPoolCapacity = 1000;

// Zeroed, so that the release can tell what was made.
template <class T>
T* allocate(LinearAlgebraEnv* env, int64_t count) {
  const int64_t bytes = (int64_t)sizeof(T) * (count > 0 ? count : 1);
  void* p = laAlloc(env, bytes);
  if (p) std::memset(p, 0, (size_t)bytes);
  return static_cast<T*>(p);
}

inline int64_t roundUp32(int64_t bytes) { return (bytes + 31) & ~(int64_t)31; }

// Walks, for one supernode s, every delivery its tasks make: ordered(t, r, k) for
// the factor of a column block to each block below it, update(t, r, k, key) for
// each internal update and each target block of an external update into later
// supernodes (through the same target walk the numeric phase uses). Per target
// block the keys come in ascending order. Returns the largest external update in
// doubles.
template <class Ordered, class Update>
int64_t walkDeliveries(SupernodalCholFactor* f, int32_t s, int32_t* rel, Ordered ordered, Update update) {
  const snode::Geometry g = snode::geometry(f, s);
  int64_t largest = 0;
  const int32_t fe = snode::firstExternalBlock(g);
  for (int32_t k = 0; k < g.K; k++) {
    for (int32_t r = k + 1; r < g.R; r++) ordered(s, r, k);
    // One internal update per pair of solved blocks i >= j > k with j a column block.
    for (int32_t j = k + 1; j < g.K; j++)
      for (int32_t i = j; i < g.R; i++) update(s, i, j, SupernodalUpdateKey{s, k, i, j});
    // External updates: pairs of solved blocks of column block k with rows below the
    // own columns (row block k itself only when its extra rows are solved by the factor).
    const int32_t lo = k + 1 > fe ? k + 1 : fe;
    const bool withOwn = k == g.K - 1 && g.extra > 0;
    for (int32_t i = withOwn ? k : lo; i < g.R; i++) {
      for (int32_t j = withOwn ? k : lo; j <= i; j++) {
        const int32_t c0 = snode::externalStart(g, j), c1 = g.b * j + snode::height(g, j);
        const int32_t r0 = i == j ? c0 : snode::externalStart(g, i), r1 = g.b * i + snode::height(g, i);
        const int64_t size = (int64_t)(c1 - c0) * (r1 - r0);
        if (size > largest) largest = size;
        snode::forEachTargetBlock(f, s, c0, c1, r0, r1, rel, [&](const snode::TargetBlock& tb, const int32_t*,
                                                                const int32_t*) {
          update(tb.t, tb.rt, tb.kt, SupernodalUpdateKey{s, k, i, j});
        });
      }
    }
  }
  return largest;
}

}  // namespace

extern "C" {

int InitMemoryAndStructsCholesky(LinearAlgebraEnv* env, int32_t n, int64_t nnz, SupernodalCholFactor** factor,
                                 SupernodalCholArena** area) {
  *factor = nullptr;
  *area = nullptr;
  SupernodalCholFactor* f = allocate<SupernodalCholFactor>(env, 1);
  SupernodalCholArena* a = allocate<SupernodalCholArena>(env, 1);
  if (!f || !a) {
    if (f) laFree(env, f);
    if (a) laFree(env, a);
    return 1;
  }
  std::memset(f, 0, sizeof *f);
  std::memset(a, 0, sizeof *a);
  f->creationMark = 1;
  f->order = n;
  // Sizes in floating point before anything is compared: 2^64 bytes is the limit.
  const double estimate = std::fmax(4.0 * (n + 1.2 * (double)nnz), 12.0 * (n + (double)nnz / 2));
  const int64_t header = ((int64_t)16 * n + (int64_t)48 * n + 255) & ~(int64_t)31;
  const double limit = 18446744073709551616.0;
  if (!(estimate < limit) || !(estimate + (double)header < limit) || estimate + header > 9.0e18) {
    laFree(env, f);
    laFree(env, a);
    return 1;
  }
  a->headerSize = header;
  a->estimate = (int64_t)estimate;
  a->allocation = laAlloc(env, header + a->estimate);
  if (!a->allocation) {
    laFree(env, f);
    laFree(env, a);
    return 1;
  }
  a->firstFree = header;
  a->order = a->order2 = n;
  // Structure arrays of n + 1 or n entries at fixed places of the header.
  unsigned char* base = static_cast<unsigned char*>(a->allocation);
  f->rowStart = reinterpret_cast<int64_t*>(base);
  f->valueStart = reinterpret_cast<int64_t*>(base + 8 * ((int64_t)n + 1));
  f->firstColumn = reinterpret_cast<int32_t*>(base + 16 * ((int64_t)n + 1));
  f->supernodeOfColumn = reinterpret_cast<int32_t*>(base + 20 * ((int64_t)n + 1));
  *factor = f;
  *area = a;
  return 0;
}

int SupernodalSymbolicAnalysis(LinearAlgebraEnv* env, SupernodalCholFactor* f, SupernodalCholArena*, int64_t n,
                               const int64_t* F, int32_t blockSize) {
  const int32_t b = blockSize > 0 ? blockSize : 1;
  f->order = (int32_t)n;
  f->blockSize = b;
  f->blocked = 1;
  f->storageCode = 0;
  f->pivotTolerance = env->pivotTolerance;
  // Elimination tree: the parent of step j is the first entry of its factor row.
  int32_t* children = allocate<int32_t>(env, n);
  if (!children) return 1;
  std::memset(children, 0, sizeof(int32_t) * (n > 0 ? n : 1));
  for (int64_t j = 0; j < n; j++)
    if (F[j + 1] > F[j]) children[F[F[j]]]++;
  // Fundamental supernodes: j joins j - 1's when j - 1 is its only child and
  // j - 1's structure is j's plus j.
  int32_t S = 0;
  for (int64_t j = 0; j < n; j++) {
    const bool joins = j > 0 && F[j] > F[j - 1] && F[F[j - 1]] == j && children[j] == 1 &&
                       F[j] - F[j - 1] == F[j + 1] - F[j] + 1;
    if (!joins) f->firstColumn[S++] = (int32_t)j;
    f->supernodeOfColumn[j] = S - 1;
  }
  f->firstColumn[S] = (int32_t)n;
  f->supernodeCount = S;
  laFree(env, children);
  // Row lists: the own columns, then the factor row of the last own column.
  int64_t total = 0;
  for (int32_t s = 0; s < S; s++) {
    const int64_t last = f->firstColumn[s + 1] - 1;
    f->rowStart[s] = total;
    total += (f->firstColumn[s + 1] - f->firstColumn[s]) + (F[last + 1] - F[last]);
  }
  f->rowStart[S] = total;
  f->rowIndices = allocate<int32_t>(env, total);
  if (!f->rowIndices) return 1;
  int64_t values = 0, blocks = 0;
  for (int32_t s = 0; s < S; s++) {
    int32_t* rows = f->rowIndices + f->rowStart[s];
    int32_t at = 0;
    for (int32_t c = f->firstColumn[s]; c < f->firstColumn[s + 1]; c++) rows[at++] = c;
    const int64_t last = f->firstColumn[s + 1] - 1;
    for (int64_t k = F[last]; k < F[last + 1]; k++) rows[at++] = (int32_t)F[k];
    const snode::Geometry g = snode::geometry(f, s);
    f->valueStart[s] = values;
    values += snode::panelSize(g);
    blocks += (int64_t)g.K * g.R;
  }
  f->valueStart[S] = values;
  f->values = allocate<double>(env, values);
  f->savedCounts = allocate<int32_t>(env, blocks);
  f->counts = allocate<int32_t*>(env, S);
  f->blockLocks = allocate<HKLock**>(env, S);
  HKLock** locks = allocate<HKLock*>(env, blocks);
  int32_t* working = allocate<int32_t>(env, blocks);
  int32_t* rel = allocate<int32_t>(env, 2 * (int64_t)b);
  if (!f->values || !f->savedCounts || !f->counts || !f->blockLocks || !locks || !working || !rel) {
    if (locks) laFree(env, locks);
    if (working) laFree(env, working);
    if (rel) laFree(env, rel);
    return 1;
  }
  f->statusEntryCount = (int32_t)blocks;
  std::memset(locks, 0, sizeof(HKLock*) * blocks);
  std::memset(working, 0, sizeof(int32_t) * blocks);
  int64_t offset = 0;
  for (int32_t s = 0; s < S; s++) {
    const snode::Geometry g = snode::geometry(f, s);
    f->counts[s] = working + offset;
    f->blockLocks[s] = locks + offset;
    offset += (int64_t)g.K * g.R;
  }
  // The dry pass counts into the working arrays, which then become the saved copy,
  // and counts the updates of each block; a second pass lists their keys.
  f->updateKeyStart = allocate<int64_t>(env, blocks + 1);
  f->appliedUpdates = allocate<int32_t>(env, blocks);
  if (!f->updateKeyStart || !f->appliedUpdates) {
    laFree(env, rel);
    return 1;
  }
  int64_t* keyStart = f->updateKeyStart;
  auto blockNumber = [&](int32_t t, int32_t r, int32_t k) {
    return (int64_t)(f->counts[t] - working) + snode::countIndex(snode::geometry(f, t), r, k);
  };
  int64_t largest = 1;
  for (int32_t s = 0; s < S; s++) {
    const int64_t l = walkDeliveries(
        f, s, rel, [&](int32_t t, int32_t r, int32_t k) { working[blockNumber(t, r, k)]++; },
        [&](int32_t t, int32_t r, int32_t k, const SupernodalUpdateKey&) {
          const int64_t at = blockNumber(t, r, k);
          working[at]++;
          keyStart[at + 1]++;
        });
    if (l > largest) largest = l;
  }
  for (int64_t k = 0; k < blocks; k++) keyStart[k + 1] += keyStart[k];
  f->updateKeys = allocate<SupernodalUpdateKey>(env, keyStart[blocks]);
  f->pendingUpdates = allocate<SupernodalPendingUpdate*>(env, keyStart[blocks]);
  if (!f->updateKeys || !f->pendingUpdates) {
    laFree(env, rel);
    return 1;
  }
  for (int32_t s = 0; s < S; s++)
    walkDeliveries(
        f, s, rel, [](int32_t, int32_t, int32_t) {},
        [&](int32_t t, int32_t r, int32_t k, const SupernodalUpdateKey& key) {
          const int64_t at = blockNumber(t, r, k);
          f->updateKeys[keyStart[at] + f->appliedUpdates[at]++] = key;
        });
  std::memset(f->appliedUpdates, 0, sizeof(int32_t) * blocks);
  laFree(env, rel);
  std::memcpy(f->savedCounts, working, sizeof(int32_t) * blocks);
  f->updateBufferSize = largest;
  for (int64_t k = 0; k < blocks; k++) {
    locks[k] = laLockCreate();
    if (!locks[k]) return 1;
  }
  f->initialList = allocate<int32_t>(env, S);
  if (!f->initialList) return 1;
  int32_t initial = 0;
  for (int32_t s = 0; s < S; s++)
    if (f->counts[s][0] == 0) f->initialList[initial++] = s;
  f->initialCount = initial;
  // Threads: at most one per supernode.
  int32_t T = env->threadCount < 1 ? 1 : env->threadCount;
  if (T > S) T = S > 0 ? S : 1;
  f->threadCount = T;
  f->poolCapacity = kPoolCapacity;
  f->pool = allocate<LaTaskPool>(env, 1);
  f->threads = allocate<HKThread*>(env, T);
  f->contexts = allocate<SupernodalWorkerContext>(env, T);
  f->stacks = allocate<LaTaskStack>(env, T);
  f->stackLocks = allocate<HKLock*>(env, T);
  f->completionEvents = allocate<HKEvent*>(env, T);
  f->threadAreaSize = roundUp32(8 * f->updateBufferSize) + roundUp32((int64_t)sizeof(LaTask) * LA_STACK_CAPACITY) +
                      roundUp32(4 * (int64_t)(2 * b > n ? 2 * b : n));
  f->threadAreas = allocate<unsigned char>(env, f->threadAreaSize * T);
  if (!f->pool || !f->threads || !f->contexts || !f->stacks || !f->stackLocks || !f->completionEvents ||
      !f->threadAreas)
    return 1;
  std::memset(f->pool, 0, sizeof *f->pool);
  if (laTaskPoolCreate(f->pool, env) != 0) return 1;
  std::memset(f->threads, 0, sizeof(HKThread*) * T);
  std::memset(f->stackLocks, 0, sizeof(HKLock*) * T);
  std::memset(f->completionEvents, 0, sizeof(HKEvent*) * T);
  for (int32_t t = 0; t < T; t++) {
    f->stackLocks[t] = laLockCreate();
    if (!f->stackLocks[t]) return 1;
  }
  f->state = -1;
  return 0;
}

int LA_CleanUpCholesky(LinearAlgebraEnv* env, SupernodalCholFactor** factor, SupernodalCholArena** area) {
  SupernodalCholFactor* f = *factor;
  if (f) {
    // A run still going: the stop flag ends its workers (the run itself waits for them).
    if (f->state == 1 && f->threadCount > 1 && f->pool) __atomic_store_n(&f->pool->errorFlag, 1, __ATOMIC_RELEASE);
    if (f->blockLocks && f->blockLocks[0] && f->statusEntryCount > 0) {
      HKLock** locks = f->blockLocks[0];
      for (int32_t k = 0; k < f->statusEntryCount; k++) laLockDestroy(locks[k]);
      laFree(env, locks);
    }
    if (f->counts && f->counts[0]) laFree(env, f->counts[0]);
    if (f->stackLocks)
      for (int32_t t = 0; t < f->threadCount; t++) laLockDestroy(f->stackLocks[t]);
    if (f->pool) {
      if (f->pool->entries) laTaskPoolDestroy(f->pool);
      laFree(env, f->pool);
    }
    void* arrays[] = {f->rowIndices,       f->values,         f->savedCounts,    f->counts,
                      f->blockLocks,       f->initialList,    f->threads,        f->contexts,
                      f->stacks,           f->stackLocks,     f->completionEvents, f->threadAreas,
                      f->updateKeyStart,   f->updateKeys,     f->appliedUpdates, f->pendingUpdates};
    for (void* p : arrays)
      if (p) laFree(env, p);
    laFree(env, f);
  }
  if (*area) {
    if ((*area)->allocation) laFree(env, (*area)->allocation);
    laFree(env, *area);
  }
  *factor = nullptr;
  *area = nullptr;
  return 0;
}

int LA_GetLRankLogDeterminant(const SupernodalCholFactor* f, int32_t* rank, unsigned char* marks, double* logdet) {
  const double marker = 1.1579208923731618e77;
  int32_t r = 0, at = 0;
  double sum = 0.0;
  auto pivot = [&](double v) {
    const bool singular = v == marker;
    if (!singular) {
      r++;
      sum += std::log(v);
    }
    if (marks) marks[at] = singular ? 0 : 1;
    at++;
  };
  if (f->blocked) {
    const int32_t e = f->blockSize;
    for (int32_t s = 0; s < f->supernodeCount; s++) {
      int64_t pos = f->valueStart[s];
      int64_t m = f->firstColumn[s + 1] - f->firstColumn[s];
      int64_t t = f->rowStart[s + 1] - f->rowStart[s];
      while (m > 0) {
        const int64_t w = m < e ? m : e;
        for (int64_t k = 0; k < w; k++) pivot(f->values[pos + k * (w + 1)]);
        pos += t * w;
        t -= e;
        m -= e;
      }
      if (sum >= marker) return 8;
    }
  } else if (f->storageCode == 2) {
    for (int32_t i = 0; i < f->order; i++) pivot(f->values[f->rowStart[i]]);
  } else {
    for (int32_t s = 0; s < f->supernodeCount; s++) {
      const int64_t m = f->firstColumn[s + 1] - f->firstColumn[s];
      const int64_t t = f->rowStart[s + 1] - f->rowStart[s];
      for (int64_t k = 0; k < m; k++) pivot(f->values[f->valueStart[s] + k * (t + 1)]);
      if (sum >= marker) return 8;
    }
  }
  *rank = r;
  *logdet = 2.0 * sum;
  return 0;
}

}  // extern "C"
