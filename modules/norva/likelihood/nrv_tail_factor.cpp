// The Cholesky factor of the tail's Schur complement and its inverse. Large
// orders go to the dense engine in place (LAPACK storage, the lower triangle)
// with a block size fixed by the order alone: its static schedule gives the
// same bits for any number of threads above one, and its one-thread schedule
// those bits too (the tests hold it to that). Small orders take one LAPACK
// call each.
#include "likelihood/nrv_mme_internal.h"
#include "qor/gcb.h"
#include "qor/linalg/blas_threads.h"
#include "qor/numerics/la_dense.h"
#include "qor/numerics/la_env.h"
#include "qor/numerics/la_status.h"
#include "qor/runtime/pool_handlers.h"

extern "C" void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
extern "C" void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);

namespace {

// Not the engine's own choice of block size, which changes with the threads.
constexpr int kBlock = 192;
// Below this order one LAPACK call each is faster than the engine.
constexpr int64_t kBlockedMin = 2048;

// An engine environment of its own for one call: the callers hold no
// context, and the engine's work areas are small (q x q flags).
struct TailEnv {
  HKPool* pool = nullptr;
  LinearAlgebraEnv* env = nullptr;
};

void openEnv(TailEnv* e, int32_t threads) {
  e->pool = hkPoolCreate(Exported_HKHandle, nullptr, 0, "tail factor");
  if (!e->pool) qorOutOfMemory();
  int st = 0;
  e->env = LA_CreateLAEnv(e->pool, nullptr, &st);
  if (!e->env || st != LA_OK) {
    if (e->env) LA_FreeLAEnv(&e->env);
    e->pool->ops->destroy(e->pool);
    qorOutOfMemory();
  }
  LA_SetIntParam(e->env, 0, threads > 1 ? threads : 1);  // threads
  // Stop at the first pivot that is not positive (tolerance 0), as dpotrf
  // does, instead of marking it singular and going on; a NaN pivot or one of
  // 1e38 or more stops it too.
  LA_SetIntParam(e->env, 8, 1);
  LA_SetDblParam(e->env, 13, 0.0);
  LA_SetIntParam(e->env, 23, 1);  // the static schedule
}

// Closes the environment. A status other than a verdict on the matrix (the
// engine could not have its memory, events or threads, its wait failed or it
// was interrupted) leaves the matrix part done: it ends the step as the
// host's shortage of memory does.
void closeEnv(TailEnv* e, int status) {
  LA_FreeLAEnv(&e->env);
  e->pool->ops->destroy(e->pool);
  if (status != LA_OK && status != LA_NOT_PD && status != LA_OVERFLOW) qorOutOfMemory();
}

// Both triangles from the lower one.
void mirrorLower(double* S, int64_t m) {
  for (int64_t j = 0; j < m; ++j)
    for (int64_t i = j + 1; i < m; ++i) S[(size_t)(i * m + j)] = S[(size_t)(j * m + i)];
}

}  // namespace

bool mmeTailCholesky(double* A, int64_t m, int32_t threads) {
  if (m >= kBlockedMin) return mmeTailCholeskyBlocked(A, m, threads);
  const int n = (int)m;
  int info = 0;
  zlinalgBlasSerialBegin();
  dpotrf_("L", &n, A, &n, &info);
  zlinalgBlasSerialEnd();
  return info == 0;
}

bool mmeTailCholeskyBlocked(double* A, int64_t m, int32_t threads) {
  TailEnv e;
  openEnv(&e, threads);
  const int st = LA_ParallelDenseCholesky((int)m, 0, kBlock, (int)m, A, nullptr, e.env);
  closeEnv(&e, st);
  return st == LA_OK;
}

void mmeTailInverse(double* A, int64_t m, int32_t threads) {
  if (m >= kBlockedMin) return mmeTailInverseBlocked(A, m, threads);
  const int n = (int)m;
  int info = 0;
  zlinalgBlasSerialBegin();
  dpotri_("L", &n, A, &n, &info);
  zlinalgBlasSerialEnd();
  mirrorLower(A, m);
}

// S^-1 = L^-T L^-1 in place: L^-1 over the factor, then the lower triangle of
// the product over L^-1.
void mmeTailInverseBlocked(double* A, int64_t m, int32_t threads) {
  TailEnv e;
  openEnv(&e, threads);
  const int n = (int)m;
  int st = LA_ParallelFindInverseTriang(n, 0, kBlock, n, A, e.env);
  if (st == LA_OK) st = LA_ParallelFormLtL(n, 0, kBlock, n, A, e.env);
  closeEnv(&e, st == LA_OK ? LA_OK : LA_NO_MEMORY);
  mirrorLower(A, m);
}
