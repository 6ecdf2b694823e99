/*
 * Serves the smoother code with memory, the orderly end of the step, lookups on the smoother
 * variables and sets of distinct knots. The allocators send their failures through noMemory to
 * tvlSmoothExit, which releases the tree, scratch members and pool recorded in the state before it
 * leaves, so callers need no null test. For that reason tvlSmoothPool records its pool in the
 * state and tvlSmoothPoolEnd clears the entry again. A knot set takes its arrays from the pool it
 * was given and leaves outgrown ones there until that pool goes.
 */
#include "smoothers/tvl_smooth_util.h"

#include <cstring>

#include "state/tvl_exit.h"
#include "qor/gcb.h"
#include "qor/hkeavl.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "random/tvl_random.h"
#include "smoothers/tvl_smoothers.h"
#include "state/tvl_state.h"

namespace {
const int64_t kMaxElements = (int64_t)1 << 53;

[[noreturn]] void noMemory(TvlProcState* s) {
  xmemmsg(nullptr);
  tvlSmoothExit(s, QOR_RC_NO_MEMORY);
}
}  // namespace

void tvlSmoothReleaseTree(TvlProcState* s) {
  HkeavlTree* tree = static_cast<HkeavlTree*>(s->smootherTree);
  HkeavlExtension* x = static_cast<HkeavlExtension*>(s->smootherTreeService);
  if (tree) tree->ops->destroy(tree);
  if (x) x->ops->release(x);
  // Both are cleared because tvlSmoothExit calls this again and must not destroy a tree that is
  // already gone.
  s->smootherTree = s->smootherTreeService = nullptr;
}

void tvlSmoothExit(TvlProcState* s, int32_t code) {
  tvlSmoothReleaseTree(s);
  if (TvlKdKnots* kd = s->kdKnots) {
    if (kd->scratch) xcclose(kd->scratch, 1);
    if (kd->tree) zkdterm(kd->tree, &kd->pointFile);
    s->kdKnots = nullptr;
  }
  if (s->smootherScratch) xcclose(s->smootherScratch, 1);
  s->smootherScratch = nullptr;
  // The pool goes after the k-d selection is closed: the TvlKdKnots record lies in the selection's
  // private pool, and the calls above still read kd->scratch and kd->tree.
  if (s->smootherPool) xmpoold(s->smootherPool);
  s->smootherPool = nullptr;
  tvlexit(code, 0, s->compilerContext);
}

void* tvlSmoothBytes(TvlProcState* s, MemPool* pool, int64_t bytes) {
  if (!pool) pool = s->byGroupPool ? s->byGroupPool : qorGcb()->sessionPool;
  if (bytes < 0 || bytes / 8 > kMaxElements) noMemory(s);
  // A request for zero bytes still takes 8, so a null result can only mean failure.
  void* p = vmalcp_handler(pool, bytes > 0 ? bytes : 8, 0x3006);
  if (!p) noMemory(s);
  return p;
}

double* tvlSmoothDoubles(TvlProcState* s, MemPool* pool, int64_t count) {
  // The limit is tested before the product: 2^53 elements make 2^56 bytes, which still fits in 64
  // bits.
  if (count < 0 || count > kMaxElements) noMemory(s);
  return static_cast<double*>(tvlSmoothBytes(s, pool, count * 8));
}

MemPool* tvlSmoothPool(TvlProcState* s) {
  MemPool* pool = xmpoolc(0, 65536, 2);
  if (!pool) noMemory(s);
  s->smootherPool = pool;
  return pool;
}

void tvlSmoothPoolEnd(TvlProcState* s, MemPool* pool) {
  if (s->smootherPool == pool) s->smootherPool = nullptr;
  xmpoold(pool);
}

int32_t tvlSmoothFirstVariable(const TvlProcState* s, const TvlRandomEffect* lead) {
  int32_t j = 0;
  for (const TvlRandomEffect* r = s->randomRecords; r && r < lead; r++)
    if (r->structure == TVL_COV_RSMOOTH || r->structure == TVL_COV_PSPLINE) j++;
  return j;
}

bool tvlSmoothBoxed(const TvlProcState* s, int32_t j, int32_t d) {
  const TvlSmoothInfo* info = s->smoothers;
  for (int32_t k = j; k < j + d && k < info->effectCount; k++)
    if (!qorIsMissing(info->knotMin[k]) || !qorIsMissing(info->knotMax[k])) return true;
  return false;
}

// epsTol once the covariance set-up has set it, else the SINGULAR= value it
// takes.
double tvlSmoothTol(const TvlProcState* s) { return s->epsTol > 0 ? s->epsTol : s->singular; }

namespace {

uint64_t hashBytes(const double* x, int32_t d) {
  uint64_t h = 1469598103934665603ull;
  const unsigned char* b = reinterpret_cast<const unsigned char*>(x);
  for (size_t i = 0; i < 8 * (size_t)d; i++) h = (h ^ b[i]) * 1099511628211ull;
  return h;
}

void makeSlots(TvlProcState* s, TvlKnotSet* set) {
  // At least half the slots stay empty, so a probe ends at a -1. A capacity of 16 gives 32 slots,
  // 17 gives 64.
  set->slotCount = 16;
  while (set->slotCount < 2 * set->capacity) set->slotCount <<= 1;
  set->slots = static_cast<int64_t*>(tvlSmoothBytes(s, set->pool, 8 * set->slotCount));
  for (int64_t i = 0; i < set->slotCount; i++) set->slots[i] = -1;
  for (int64_t k = 0; k < set->count; k++) {
    uint64_t slot = hashBytes(set->coords + k * set->d, set->d) & (uint64_t)(set->slotCount - 1);
    while (set->slots[slot] >= 0) slot = (slot + 1) & (uint64_t)(set->slotCount - 1);
    set->slots[slot] = k;
  }
}

}  // namespace

void tvlKnotSetInit(TvlProcState* s, TvlKnotSet* set, MemPool* pool, int32_t d, int64_t expected) {
  std::memset(set, 0, sizeof *set);
  set->pool = pool;
  set->d = d;
  set->capacity = expected > 16 ? expected : 16;
  set->coords = tvlSmoothDoubles(s, pool, set->capacity * d);
  makeSlots(s, set);
}

int64_t tvlKnotSetAdd(TvlProcState* s, TvlKnotSet* set, const double* x, bool* added) {
  const int32_t d = set->d;
  double key[64];
  double* k = d <= 64 ? key : tvlSmoothDoubles(s, set->pool, d);
  for (int32_t i = 0; i < d; i++) k[i] = x[i] + 0.0;  // -0 + 0 is +0
  const uint64_t mask = (uint64_t)set->slotCount - 1;
  uint64_t slot = hashBytes(k, d) & mask;
  for (;; slot = (slot + 1) & mask) {
    const int64_t at = set->slots[slot];
    if (at < 0) break;
    // Bytes are compared, not values, to agree with the hash; a NaN therefore matches another with
    // the same bits.
    if (std::memcmp(set->coords + at * d, k, 8 * (size_t)d) == 0) {
      if (added) *added = false;
      return at;
    }
  }
  if (set->count == set->capacity) {
    double* grown = tvlSmoothDoubles(s, set->pool, 2 * set->capacity * d);
    std::memcpy(grown, set->coords, 8 * (size_t)(set->count * d));
    set->coords = grown;
    set->capacity *= 2;
    // The new table holds the count knots stored so far and not yet k. The slot found above
    // belongs to the old table, so it is searched for again.
    makeSlots(s, set);
    slot = hashBytes(k, d) & (uint64_t)(set->slotCount - 1);
    while (set->slots[slot] >= 0) slot = (slot + 1) & (uint64_t)(set->slotCount - 1);
  }
  const int64_t index = set->count++;
  std::memcpy(set->coords + index * d, k, 8 * (size_t)d);
  set->slots[slot] = index;
  if (added) *added = true;
  return index;
}
