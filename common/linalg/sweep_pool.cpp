// The threaded sweep on a host thread puddle. The caller prepares the old pivot
// row and the multipliers; each worker updates the rows of its block only.
#include "qor/linalg/sweep_pool.h"

#include <cmath>
#include <cstring>

#include "qor/linalg/blas_threads.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"

namespace {

constexpr int32_t kAllocFlags = 0x3006;

void* StepAllocate(int64_t bytes) {
  void* p = vmalcp_handler(qorGcb()->sessionPool, bytes, kAllocFlags);
  if (!p) qorOutOfMemory();
  return p;
}

void sweepcb(void*, void* item) { sweepBlock(item); }

}  // namespace

extern "C" {

void sweepBlock(void* item) {
  const SweepBlockRecord* b = static_cast<const SweepBlockRecord*>(item);
  for (int32_t i = b->first; i < b->end; i++)
    if (i != b->pivot) zsweepRowUpdate(b->matrix, i, b->mult[i], b->old);
}

int32_t zpsweepi(int32_t threads, int32_t n, int32_t block, int32_t force, SweepPool* pool) {
  std::memset(pool, 0, sizeof *pool);
  pool->n = n;
  pool->elapsed = 0.0;
  if (block == 0) block = ZPSWEEP_DEFAULT_BLOCK;
  const bool forced = (force & 0xFF) != 0;
  if ((threads < 2 || n < block) && !forced) {
    pool->singleThreaded = 1;
    pool->work = static_cast<double*>(StepAllocate((int64_t)sizeof(double) * (n > 0 ? n : 1)));
    return 0;
  }
  const int32_t T = threads > 0 ? threads : 1;
  pool->singleThreaded = 0;
  pool->blockRecords = static_cast<SweepBlockRecord*>(StepAllocate((int64_t)sizeof(SweepBlockRecord) * T));
  pool->work = static_cast<double*>(StepAllocate((int64_t)sizeof(double) * 2 * (n > 0 ? n : 1)));
  pool->blocks = T;
  // Row i costs i+1: block boundaries at sqrt(i+1) * x balance the packed triangle.
  const int32_t x = (int32_t)(std::sqrt(1.0 / T) * n);
  int32_t start = 0;
  for (int32_t i = 0; i < T; i++) {
    int32_t end = i == T - 1 ? n : (int32_t)(std::sqrt((double)(i + 1)) * x);
    if (end < start) end = start;
    if (end > n) end = n;
    pool->blockRecords[i].first = start;
    pool->blockRecords[i].end = end;
    pool->blockRecords[i].n = n;
    start = end;
  }
  zpudi(&pool->puddle, T, ZPUD_FATAL, sweepcb);
  zlinalgBlasSerialBegin();
  return 0;
}

int32_t zpsweep(double* A, int32_t k, SweepStatus* status, SweepPool* pool, double tol) {
  const int32_t n = pool->n;
  if (k < 0 || k >= n) {
    xebug("sweep: invalid k: %i", k);
    // The internal-error report returns: the step must not go on with a bad
    // pivot. Its workers and pool go with it.
    zpsweept(pool);
    xexit(QOR_RC_ERROR, 0);
  }
  if (pool->singleThreaded) {
    zsweep(A, k, n, status, pool->work, tol);
    return wtpoll();
  }
  double* pivotRow = A + (int64_t)k * (k + 1) / 2;
  const double d = pivotRow[k];
  if (!zsweepPivotPasses(d, tol)) return 0;
  double* old = pool->work;
  double* mult = pool->work + n;
  const char before = status[k];
  pivotRow[k] = 1.0 / d;
  status[k] = before == '1' ? '0' : '1';
  // Same arithmetic as hkzsweep, so both forms give the same bits.
  for (int32_t j = 0; j < k; j++) {
    double u = pivotRow[j];
    old[j] = u;
    mult[j] = (status[j] == before ? u : -u) / d;
    pivotRow[j] = -u / d;
  }
  old[k] = 0.0;
  mult[k] = 0.0;
  double* q = pivotRow + k;
  for (int32_t i = k + 1; i < n; i++) {
    q += i;
    double u = *q;
    old[i] = status[i] == before ? u : -u;
    *q = u / d;
    mult[i] = u / d;
  }
  const double started = zdattim();
  for (int32_t b = 0; b < pool->blocks; b++) {
    SweepBlockRecord* r = &pool->blockRecords[b];
    r->pivot = k;
    r->matrix = A;
    r->mult = mult;
    r->old = old;
    if (r->end > r->first) zpudenq(&pool->puddle, r);
  }
  zpudwt(&pool->puddle);
  pool->elapsed += zdattim() - started;
  return wtpoll();
}

void zpsweept(SweepPool* pool) {
  MemPool* step = qorGcb()->sessionPool;
  if (pool->work) vmfree_handler(step, pool->work, 0, 4);
  pool->work = nullptr;
  // A pool may be ended twice (an invalid pivot ends it before the step ends):
  // the puddle's extension says whether the threaded part is still up.
  if (!pool->singleThreaded && pool->puddle.extension) {
    if (pool->blockRecords) vmfree_handler(step, pool->blockRecords, 0, 4);
    pool->blockRecords = nullptr;
    zpudt(&pool->puddle);
    zlinalgBlasSerialEnd();
  }
}

}  // extern "C"
