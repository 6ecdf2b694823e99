/*
 * A packed matrix is copied into hybrid block storage, factored there by the parallel engine and
 * copied back as packed lower rows. The entry point that only factors and the one that also solves
 * share this path, and each must use one block size for sizing, factoring and converting. When the
 * engine stops, the packed matrix, still unchanged, is factored row by row instead, and an
 * internal status of -1 keeps the block storage from being copied over that result.
 */
#include "covariance/nrv_threaded_chol.h"

#include <cmath>
#include <cstring>

#include "qor/linalg/factorizations.h"
#include "qor/numerics/la_dense.h"
#include "qor/numerics/la_env.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/nrv_context.h"

namespace {

// copyBack looks for this value on the diagonal by exact equality, so the literal must keep all
// its digits.
const double kSingularMarker = 1.1579208923731618e77;

// Start of block column J of the hybrid storage.
int64_t blockColumnStart(int64_t n, int64_t b, int64_t J) {
  // Block columns K < J hold (n - K b) rows of width b each.
  return b * (J * n - b * J * (J - 1) / 2);
}

// Calls copy(packed index, hybrid index) for the entries on and below the diagonal. With n = 5 and
// b = 2, entry (3, 2) is packed 8 and hybrid 10 + 2 = 12. Places above the diagonal inside a
// diagonal block are not visited, so a conversion to hybrid storage leaves them unset.
template <class Copy>
void eachLower(int n, int b, Copy copy) {
  for (int64_t J = 0; J * b < n; ++J) {
    // The last block column may be narrower than b, and its rows are then w apart, not b.
    int64_t c0 = J * b, w = std::min<int64_t>(b, n - c0);
    int64_t start = blockColumnStart(n, b, J);
    for (int64_t i = c0; i < n; ++i)
      for (int64_t j = c0; j < c0 + w && j <= i; ++j) copy(i * (i + 1) / 2 + j, start + (i - c0) * w + (j - c0));
  }
}

void* take(NrvContext* ctx, int64_t doubles) {
  void* p = ctx->workPool->ops->allocate(ctx->workPool, doubles * 8, 0);
  if (!p) qorOutOfMemory();
  return p;
}

// Row-by-row factorization with the relative pivot test of the serial code.
int serialCholesky(NrvContext* ctx, double* A, int n, int* rank, char* flags, double* logDet) {
  int r = 0;
  double sum = 0.0;
  for (int k = 0; k < n; ++k) {
    // The diagonal is taken before zchol, because the same place holds the pivot of the factor
    // afterwards. A zero diagonal gets the tolerance itself, as a relative one would be zero.
    double d = std::fabs(A[(int64_t)k * (k + 3) / 2]);
    double tol = d == 0.0 ? ctx->singcholTol : ctx->singcholTol * d;
    zchol(k, A, tol);
    double L = A[(int64_t)k * (k + 3) / 2];
    if (L != 0.0) {
      ++r;
      sum += std::log(L);
    }
    if (flags) flags[k] = L != 0.0 ? '1' : '0';
  }
  if (rank) *rank = r;
  // The determinant is the product of the squared pivots, hence the factor 2; lost pivots are left
  // out of the sum.
  if (logDet) *logDet = 2.0 * sum;
  return 0;
}

// Factors A into H; returns the engine's status, or -1 when A was factored
// serially because the engine stopped.
int factor(NrvContext* ctx, double* A, int n, int b, double* H, int* rank, char* flags, double* logDet) {
  LinearAlgebraEnv* env = reinterpret_cast<LinearAlgebraEnv*>(ctx->laEnv);
  // A is only read up to the engine's verdict, which is what lets the serial factorization start
  // from it.
  nrvcholLowerRow2HybridStorage(A, H, n, b);
  double* tol = static_cast<double*>(take(ctx, n));
  for (int i = 0; i < n; ++i) tol[i] = std::fabs(A[(int64_t)i * (i + 3) / 2]) * ctx->singcholTol;
  int st = LA_ParallelDenseCholesky(n, 1, b, 0, H, tol, env);
  ctx->workPool->ops->free(ctx->workPool, tol);
  if (st == 5 || st == 8) {
    // A stopped factorization leaves later pivots unfactored: take the
    // verdicts of the serial factorization instead.
    serialCholesky(ctx, A, n, rank, flags, logDet);
    return -1;
  }
  int32_t r32 = 0;
  st = LA_DenseGetLRankLogDeterminant(n, 1, b, 0, 1, H, &r32, flags, logDet);
  if (rank) *rank = r32;
  return st;
}

// Copies the factor back; a pivot still marked singular becomes a zero row.
void copyBack(const double* H, double* A, int n, int b) {
  nrvcholHybrid2LowerRowStorage(H, A, n, b);
  for (int64_t i = 0; i < n; ++i) {
    double* row = A + i * (i + 1) / 2;
    if (row[i] == kSingularMarker || row[i] == 0.0) {
      std::memset(row, 0, sizeof(double) * (i + 1));
      // Column i below the pivot is cleared too, so later rows keep no multiple of a lost pivot.
      for (int64_t k = i + 1; k < n; ++k) A[k * (k + 1) / 2 + i] = 0.0;
    }
  }
}

}  // namespace

int nrvcholSetup(LinearAlgebraEnv* env, int threads, double tol) {
  if (threads >= 0) LA_SetIntParam(env, 0, threads);
  if (tol > 0) LA_SetDblParam(env, 13, tol);
  return LA_SetIntParam(env, 23, 1);
}

// Doubles needed by the block columns: with n = 5 and b = 2, q = 2 and r = 1 give 12 + 5 = 17,
// that is 5 * 2 + 3 * 2 + 1 * 1.
int64_t nrvcholHybridSize(int n, int b) {
  if (n <= 0 || b <= 0) return 0;
  int64_t q = n / b, r = n - q * b;
  return (int64_t)b * b * q * (q + 1) / 2 + (r > 0 ? (int64_t)n * r : 0);
}

int nrvcholLowerRow2HybridStorage(const double* A, double* H, int n, int b) {
  if (n <= 0) return 0;
  eachLower(n, b, [&](int64_t a, int64_t h) { H[h] = A[a]; });
  return 0;
}

int nrvcholHybrid2LowerRowStorage(const double* H, double* A, int n, int b) {
  if (n <= 0) return 0;
  eachLower(n, b, [&](int64_t a, int64_t h) { A[a] = H[h]; });
  return 0;
}

int nrvThreadedCholesky(NrvContext* ctx, double* A, int n, int* rank, char* pivotFlags, double* logDet) {
  if (n <= 0) {
    if (rank) *rank = 0;
    if (logDet) *logDet = 0.0;
    return 0;
  }
  LinearAlgebraEnv* env = reinterpret_cast<LinearAlgebraEnv*>(ctx->laEnv);
  int b = LA_GetOptimalBlockSizeDenseChol(n, 1, env);
  double* H = static_cast<double*>(take(ctx, nrvcholHybridSize(n, b)));
  int st = factor(ctx, A, n, b, H, rank, pivotFlags, logDet);
  if (st != -1) copyBack(H, A, n, b);
  ctx->workPool->ops->free(ctx->workPool, H);
  return st == -1 ? 0 : st;
}

int nrvThreadedSolve(NrvContext* ctx, double* A, int n, double* b, double* x) {
  if (n <= 0) return 0;
  LinearAlgebraEnv* env = reinterpret_cast<LinearAlgebraEnv*>(ctx->laEnv);
  int nb = LA_GetOptimalBlockSizeDenseChol(n, 1, env);
  double* H = static_cast<double*>(take(ctx, nrvcholHybridSize(n, nb)));
  int st = factor(ctx, A, n, nb, H, nullptr, nullptr, nullptr);
  std::memcpy(x, b, sizeof(double) * n);
  if (st == -1) {
    // Serial factor in A: forward and back substitution, skipping lost pivots.
    for (int i = 0; i < n; ++i) {
      const double* row = A + (int64_t)i * (i + 1) / 2;
      double s = x[i];
      for (int j = 0; j < i; ++j) s -= row[j] * x[j];
      x[i] = row[i] != 0.0 ? s / row[i] : 0.0;
    }
    // Solves with the transposed factor, reading column i from the packed rows below it. For rows
    // (2) and (1, 3) and b = (4, 11), the forward pass gives (2, 3) and this one (0.5, 1).
    for (int i = n - 1; i >= 0; --i) {
      double L = A[(int64_t)i * (i + 3) / 2];
      double s = x[i];
      for (int k = i + 1; k < n; ++k) s -= A[(int64_t)k * (k + 1) / 2 + i] * x[k];
      x[i] = L != 0.0 ? s / L : 0.0;
    }
    st = 0;
  } else {
    LA_DenseCholeskySolveHybrid(n, nb, H, x);
    copyBack(H, A, n, nb);
  }
  ctx->workPool->ops->free(ctx->workPool, H);
  return st;
}
