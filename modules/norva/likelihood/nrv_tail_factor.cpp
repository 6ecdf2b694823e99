// The Cholesky factor of the tail's Schur complement and its inverse, by
// square blocks of a size fixed by the order alone. Each block is one serial
// BLAS call and the blocks of one step are shared out over the threads, so
// the bits do not depend on the number of threads; small orders take one
// LAPACK call each.
#include <algorithm>
#include <vector>

#include "likelihood/nrv_mme_internal.h"
#include "qor/linalg/blas_threads.h"
#include "qor/linalg/thread_puddle.h"
#include "qor/numerics/la_status.h"

extern "C" void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
extern "C" void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);

namespace {

constexpr int64_t kBlock = 192;
// Below this order one LAPACK call each is faster than the blocks.
constexpr int64_t kBlockedMin = 2048;

struct Task {
  void (*run)(const Task&);
  double* A;
  double* B;
  int64_t m, i0, j0, k0, k1;
};

void runTask(void*, void* item) {
  const Task* t = static_cast<const Task*>(item);
  t->run(*t);
}

// Runs the tasks, on the puddle when there is one.
void runAll(ThreadPuddle* puddle, bool threaded, std::vector<Task>& tasks) {
  if (threaded && tasks.size() > 1) {
    for (Task& t : tasks) zpudenq(puddle, &t);
    zpudwt(puddle);
  } else {
    for (Task& t : tasks) t.run(t);
  }
  tasks.clear();
}

inline int blockSize(int64_t m, int64_t i0) { return (int)std::min(kBlock, m - i0); }

// Rows i0.. of the panel of columns k0..k1: A(I, K) := A(I, K) L(K, K)^-T.
void panelSolve(const Task& t) {
  const int rows = blockSize(t.m, t.i0), kb = (int)(t.k1 - t.k0), ld = (int)t.m;
  const double one = 1.0;
  dtrsm_("R", "L", "T", "N", &rows, &kb, &one, t.A + t.k0 * t.m + t.k0, &ld, t.A + t.k0 * t.m + t.i0, &ld);
}

// A(I, J) -= A(I, K) A(J, K)' for the trailing block (I, J), I >= J.
void trailingUpdate(const Task& t) {
  const int ib = blockSize(t.m, t.i0), jb = blockSize(t.m, t.j0), kb = (int)(t.k1 - t.k0), ld = (int)t.m;
  const double one = 1.0, minusOne = -1.0;
  const double* AI = t.A + t.k0 * t.m + t.i0;
  double* C = t.A + t.j0 * t.m + t.i0;
  if (t.i0 == t.j0) {
    dsyrk_("L", "N", &ib, &kb, &minusOne, AI, &ld, &one, C, &ld);
  } else {
    dgemm_("N", "T", &ib, &jb, &kb, &minusOne, AI, &ld, t.A + t.k0 * t.m + t.j0, &ld, &one, C, &ld);
  }
}

// Columns j0.. of L^-1 into B: rows from j0 on, the identity's block solved.
void inverseColumns(const Task& t) {
  const int jb = blockSize(t.m, t.j0), rows = (int)(t.m - t.j0), ld = (int)t.m;
  const double one = 1.0;
  double* X = t.B + t.j0 * t.m;
  for (int64_t j = 0; j < jb; ++j) {
    std::fill(X + j * t.m, X + (j + 1) * t.m, 0.0);
    X[j * t.m + t.j0 + j] = 1.0;
  }
  dtrsm_("L", "L", "N", "N", &rows, &jb, &one, t.A + t.j0 * t.m + t.j0, &ld, X + t.j0, &ld);
}

// A(I, J) = sum over k >= I of B(k, I) B(k, J), I >= J: block (I, J) of
// L^-T L^-1 from the inverse factor B.
void inverseProduct(const Task& t) {
  const int ib = blockSize(t.m, t.i0), jb = blockSize(t.m, t.j0), kk = (int)(t.m - t.i0), ld = (int)t.m;
  const double one = 1.0, zero = 0.0;
  double* C = t.A + t.j0 * t.m + t.i0;
  const double* BI = t.B + t.i0 * t.m + t.i0;
  if (t.i0 == t.j0) {
    dsyrk_("L", "T", &ib, &kk, &one, BI, &ld, &zero, C, &ld);
  } else {
    dgemm_("T", "N", &ib, &jb, &kk, &one, BI, &ld, t.B + t.j0 * t.m + t.i0, &ld, &zero, C, &ld);
  }
}

bool startPuddle(ThreadPuddle* puddle, int32_t threads, int64_t m) {
  const int64_t blocks = (m + kBlock - 1) / kBlock;
  return threads > 1 && blocks > 1 && zpudi(puddle, (int32_t)std::min<int64_t>(threads, blocks), 0, runTask) == 0;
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
  ThreadPuddle puddle{};
  zlinalgBlasSerialBegin();
  const bool threaded = startPuddle(&puddle, threads, m);
  std::vector<Task> tasks;
  bool ok = true;
  for (int64_t k0 = 0; k0 < m && ok; k0 += kBlock) {
    const int64_t k1 = std::min(m, k0 + kBlock);
    const int kb = (int)(k1 - k0), ld = (int)m;
    int info = 0;
    dpotrf_("L", &kb, A + k0 * m + k0, &ld, &info);
    if (info != 0) {
      ok = false;
      break;
    }
    for (int64_t i0 = k1; i0 < m; i0 += kBlock) tasks.push_back(Task{panelSolve, A, nullptr, m, i0, 0, k0, k1});
    runAll(&puddle, threaded, tasks);
    // The longest rows of blocks first.
    for (int64_t i0 = ((m - 1) / kBlock) * kBlock; i0 >= k1; i0 -= kBlock)
      for (int64_t j0 = k1; j0 <= i0; j0 += kBlock) tasks.push_back(Task{trailingUpdate, A, nullptr, m, i0, j0, k0, k1});
    runAll(&puddle, threaded, tasks);
  }
  if (threaded) zpudt(&puddle);
  zlinalgBlasSerialEnd();
  return ok;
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

// S^-1 = L^-T L^-1: the columns of L^-1 by blocks, then the blocks of the
// product's lower triangle over the factor, which is read no more.
void mmeTailInverseBlocked(double* A, int64_t m, int32_t threads) {
  std::vector<double> B((size_t)(m * m));
  ThreadPuddle puddle{};
  zlinalgBlasSerialBegin();
  const bool threaded = startPuddle(&puddle, threads, m);
  std::vector<Task> tasks;
  for (int64_t j0 = 0; j0 < m; j0 += kBlock) tasks.push_back(Task{inverseColumns, A, B.data(), m, 0, j0, 0, 0});
  runAll(&puddle, threaded, tasks);
  for (int64_t i0 = 0; i0 < m; i0 += kBlock)
    for (int64_t j0 = 0; j0 <= i0; j0 += kBlock) tasks.push_back(Task{inverseProduct, A, B.data(), m, i0, j0, 0, 0});
  runAll(&puddle, threaded, tasks);
  if (threaded) zpudt(&puddle);
  zlinalgBlasSerialEnd();
  mirrorLower(A, m);
}
