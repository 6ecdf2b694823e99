// The parallel triangular inverse L^-1, the product L'L in place, and the dense
// sweep that chains them with the factorization. Static schedule only: each block
// is written by the one thread that owns it, ordered by per-block flags or counters.
#include <cstring>

#include "la_engine_internal.h"
#include "qor/gcb.h"
#include "qor/linalg/blas_threads.h"
#include "qor/runtime/atomics.h"

namespace {

// Two workers overwrite a block lower triangle in place, one with its inverse and one with its
// transposed product, while RunStatic prepares their contexts, runs the team and turns the outcome
// into a status. Worker t takes the blocks whose running number leaves remainder t modulo P. The
// workers share one q by q array of counters, zeroed before the run, which tell when a new block
// may be read or an old one overwritten. The sweep chains factorization, inverse, update of the
// trailing rows and product, each step consuming what the previous one left in A.
inline int64_t* Flag(LaWorkerContext* c, int i, int j) { return &c->doneFlags[(int64_t)i * c->blockCount + j]; }

// Inverse: blocks from the bottom block row up, each row from the diagonal leftwards.
int StaticInverse(LaWorkerContext* c) {
  const int q = c->blockCount, P = c->threadCount, t = c->index, nb = c->blockSize;
  const bool lapack = c->storage == 0;
  const int ld = c->stride;
  const double one = 1.0, minus = -1.0;
  HKThread* self = static_cast<HKThread*>(hkThreadCurrent(Exported_HKHandle));
  int64_t number = 0;
  for (int i = q - 1; i >= 0; i--) {
    const int bi = laBlockRows(c, i);
    for (int d = i; d >= 0; d--, number++) {
      // Waits target only blocks with smaller numbers and each thread works in ascending order, so
      // no cycle of waits can form. With q = 3 and P = 2, thread 0 owns (2,2), (2,0), (1,0) and
      // thread 1 owns (2,1), (1,1), (0,0).
      if (number % P != t) continue;
      // The block below in the same column is the last reader of this one's old value.
      if (i < q - 1 && laSpinWait(Flag(c, i + 1, d), 1, self)) return LA_INTERRUPTED;
      double* B = laBlock(c, i, d);
      if (d == i) {
        if (lapack) LA_FindInverseTriang('L', bi, B, ld);
        else LA_FindInverseTriang('U', bi, B, bi);
        hkAtomicAdd(Flag(c, i, i), 1);
        continue;
      }
      if (laSpinWait(Flag(c, i, i), 1, self)) return LA_INTERRUPTED;
      // Since d < i, the block column is full and has width nb; only the last block row can be
      // shorter. The other storage keeps each block transposed, so sides and operand order are
      // swapped in its branch.
      if (lapack) dtrmm_("L", "L", "N", "N", &bi, &nb, &one, laBlock(c, i, i), &ld, B, &ld);
      else dtrmm_("R", "U", "N", "N", &nb, &bi, &one, laBlock(c, i, i), &bi, B, &nb);
      for (int j = i - 1; j > d; j--) {
        if (laSpinWait(Flag(c, i, j), 1, self)) return LA_INTERRUPTED;
        if (lapack)
          dgemm_("N", "N", &bi, &nb, &nb, &one, laBlock(c, i, j), &ld, laBlock(c, j, d), &ld, &one, B, &ld);
        else
          dgemm_("N", "N", &nb, &bi, &nb, &one, laBlock(c, j, d), &nb, laBlock(c, i, j), &nb, &one, B, &nb);
      }
      // The diagonal block of column d still holds L here, because its owner first waits for the
      // block below it, which in turn waited for every lower one.
      if (lapack) dtrsm_("R", "L", "N", "N", &bi, &nb, &minus, laBlock(c, d, d), &ld, B, &ld);
      else dtrsm_("L", "U", "N", "N", &nb, &bi, &minus, laBlock(c, d, d), &nb, B, &nb);
      // Raised only after the last write to B, as it both publishes X(i,d) and lets block (i-1,d)
      // be overwritten.
      hkAtomicAdd(Flag(c, i, d), 1);
    }
  }
  return 0;
}

// Product: blocks row by row from the top, each row from the left up to the
// diagonal. The counter of an off-diagonal block (i, c) reaches i once every
// reader of its old value has read it; that of a diagonal block (r, r) reaches r
// once every block (r, c) has read the old L_rr.
int StaticLtL(LaWorkerContext* c) {
  // Block (r,c) of the product is the sum of L(i,r)' * L(i,c) over i >= r, so it needs old blocks
  // from its own row and the rows below, never from above.
  const int q = c->blockCount, P = c->threadCount, t = c->index, nb = c->blockSize;
  const bool lapack = c->storage == 0;
  const int ld = c->stride;
  const double one = 1.0;
  HKThread* self = static_cast<HKThread*>(hkThreadCurrent(Exported_HKHandle));
  int64_t number = 0;
  for (int r = 0; r < q; r++) {
    const int br = laBlockRows(c, r);
    for (int col = 0; col <= r; col++, number++) {
      if (number % P != t) continue;
      // Block (2,1), for example, is read by (1,1) and (1,0), so it may change once its counter is
      // 2. Block (0,0) waits for 0 and starts at once.
      if (laSpinWait(Flag(c, r, col), r, self)) return LA_INTERRUPTED;
      double* B = laBlock(c, r, col);
      if (col == r) {
        if (lapack) LA_FormLtLorUUt('L', br, B, ld);
        else LA_FormLtLorUUt('U', br, B, br);
        for (int i = r + 1; i < q; i++) {
          const int bi = laBlockRows(c, i);
          if (lapack) dsyrk_("L", "T", &br, &bi, &one, laBlock(c, i, r), &ld, &one, B, &ld);
          else dsyrk_("U", "N", &br, &bi, &one, laBlock(c, i, r), &nb, &one, B, &br);
          hkAtomicAdd(Flag(c, i, r), 1);
        }
        continue;
      }
      if (lapack) dtrmm_("L", "L", "T", "N", &br, &nb, &one, laBlock(c, r, r), &ld, B, &ld);
      else dtrmm_("R", "U", "T", "N", &nb, &br, &one, laBlock(c, r, r), &br, B, &nb);
      // The old diagonal block has been used for this column; after r such reports its owner may
      // replace it.
      hkAtomicAdd(Flag(c, r, r), 1);
      for (int i = r + 1; i < q; i++) {
        const int bi = laBlockRows(c, i);
        if (lapack)
          dgemm_("T", "N", &br, &nb, &bi, &one, laBlock(c, i, r), &ld, laBlock(c, i, col), &ld, &one, B, &ld);
        else
          dgemm_("N", "T", &nb, &br, &bi, &one, laBlock(c, i, col), &nb, laBlock(c, i, r), &nb, &one, B, &nb);
        // Both old blocks of row i are read now: (i, col) and (i, r).
        hkAtomicAdd(Flag(c, i, col), 1);
        hkAtomicAdd(Flag(c, i, r), 1);
      }
    }
  }
  return 0;
}

int RunStatic(int n, int storage, int nb, int lda, double* A, LinearAlgebraEnv* env, bool inverse) {
  // lda matters only for storage 0; the hybrid form ignores it.
  if (!env || !A || n < 0 || (storage == 0 && lda < n)) return LA_BAD_ARGUMENT;
  if (n == 0) return LA_OK;
  if (nb < 1 || nb > n) nb = n;
  // The last block takes the remainder and is never empty: n = 250 with nb = 100 gives q = 3 and r
  // = 50, while n = 200 gives q = 2 and r = 100.
  const int q = (n - 1) / nb + 1, r = n - nb * (q - 1);
  // A single block needs no team, flags or thread handle, so it goes straight to the sequential
  // kernel.
  if (q == 1) {
    const char uplo = storage == 0 ? 'L' : 'U';
    const int ld = storage == 0 ? lda : n;
    if (inverse) LA_FindInverseTriang(uplo, n, A, ld);
    else LA_FormLtLorUUt(uplo, n, A, ld);
    return LA_OK;
  }
  const int P = laThreadsFor(env, q);
  HKThread* self = static_cast<HKThread*>(hkThreadCurrent(Exported_HKHandle));
  if (P > 1 && !self) return LA_NO_MEMORY;
  int64_t* flags = static_cast<int64_t*>(laAlloc(env, (int64_t)q * q * 8));
  LaWorkerContext* ctxs = static_cast<LaWorkerContext*>(laAlloc(env, (int64_t)P * (int64_t)sizeof(LaWorkerContext)));
  HKThread** threads = static_cast<HKThread**>(laAlloc(env, (int64_t)P * (int64_t)sizeof(HKThread*)));
  int status = LA_OK;
  if (!flags || !ctxs || !threads) {
    status = LA_NO_MEMORY;
  } else {
    // The counters must start at zero, since the workers compare them with absolute counts.
    std::memset(flags, 0, (size_t)q * q * 8);
    std::memset(threads, 0, sizeof(HKThread*) * (size_t)P);
    threads[P - 1] = self;
    for (int t = 0; t < P; t++) {
      LaWorkerContext& c = ctxs[t];
      std::memset(&c, 0, sizeof c);
      c.index = t;
      c.threadCount = P;
      c.doneFlags = flags;
      c.matrix = A;
      c.stride = storage == 0 ? lda : n;
      c.blockCount = q;
      c.blockSize = nb;
      c.lastBlockSize = r;
      c.threads = threads;
      c.order = n;
      c.storage = storage;
      c.routine = inverse ? (storage == 0 ? ProcessTaskStaticInv : ProcessTaskHybridStaticInv)
                          : (storage == 0 ? ProcessTaskStaticLtL : ProcessTaskHybridStaticLtL);
    }
    // Nothing between Begin and End returns early, so the pair stays balanced even when the team
    // run fails.
    zlinalgBlasSerialBegin();
    int waitStatus = 0;
    if (laTeamRun(env, P, ctxs, false, nullptr, &waitStatus) != 0) status = LA_NO_MEMORY;
    else if (waitStatus != 0) status = LA_WAIT_FAILED;
    zlinalgBlasSerialEnd();
  }
  // Also reached after a failed allocation, when some of these pointers may be null.
  laFree(env, flags);
  laFree(env, ctxs);
  laFree(env, threads);
  // An earlier error keeps its own code; the interrupt is reported only if the run otherwise
  // succeeded.
  if (status == LA_OK && self && hkThreadInterrupted(self)) status = LA_INTERRUPTED;
  return status;
}

}  // namespace

extern "C" {

// Both storage forms share one worker, which reads c->storage to choose its branch.
int ProcessTaskStaticInv(LaWorkerContext* c) { return StaticInverse(c); }
int ProcessTaskHybridStaticInv(LaWorkerContext* c) { return StaticInverse(c); }
int ProcessTaskStaticLtL(LaWorkerContext* c) { return StaticLtL(c); }
int ProcessTaskHybridStaticLtL(LaWorkerContext* c) { return StaticLtL(c); }

int LA_ParallelFindInverseTriang(int n, int storage, int nb, int lda, double* A, LinearAlgebraEnv* env) {
  return RunStatic(n, storage, nb, lda, A, env, true);
}

int LA_ParallelFormLtL(int n, int storage, int nb, int lda, double* A, LinearAlgebraEnv* env) {
  return RunStatic(n, storage, nb, lda, A, env, false);
}

int LA_ParallelDenseSweepBlock(int n, int k, int lda, double* A, double* tolerances, char* marks,
                               LinearAlgebraEnv* env) {
  // Sweeps the first k pivots of a symmetric matrix held in its lower triangle. With k = 1 and A =
  // [4 .; 2 3], the result is 0.25 in the corner, -0.5 below it and 3 - 2 * 2 / 4 = 2 in the
  // trailing part.
  if (!env || !A || k < 0 || k > n || lda < n) return LA_BAD_ARGUMENT;
  if (k == 0) return LA_OK;
  const int nb = LA_GetOptimalBlockSizeDenseChol(k, 0, env);
  int st = LA_ParallelDenseCholesky(k, 0, nb, lda, A, tolerances, env);
  if (st != 0) return st;
  // The marks must be taken before the inversion, which replaces the diagonal and with it the
  // marker.
  if (marks) {
    const double marker = laSingularMarker();
    for (int i = 0; i < k; i++) marks[i] = A[i + (int64_t)i * lda] == marker ? '0' : '1';
  }
  st = LA_ParallelFindInverseTriang(k, 0, nb, lda, A, env);
  if (st != 0) return st;
  const int m = n - k;
  if (m > 0) {
    const double one = 1.0, minus = -1.0;
    double* A21 = A + k;
    double* A22 = A + k + (int64_t)k * lda;
    // A now holds L^-1, so A21 becomes A21 * L^-T. The trailing update needs exactly this
    // half-finished form, and only afterwards does the second product turn A21 into -A21 * A11^-1.
    dtrmm_("R", "L", "T", "N", &m, &k, &one, A, &lda, A21, &lda);
    dsyrk_("L", "N", &m, &k, &minus, A21, &lda, &one, A22, &lda);
    dtrmm_("R", "L", "N", "N", &m, &k, &minus, A, &lda, A21, &lda);
  }
  // L^-T * L^-1 is the inverse of the leading block. This comes last because both products on A21
  // still need the plain L^-1.
  return LA_ParallelFormLtL(k, 0, nb, lda, A, env);
}

}  // extern "C"
