/*
 * Numeric and memory support for code that works on symmetric matrices held as packed lower
 * triangles, row after row, so that row i starts at i(i+1)/2. The factoring routines overwrite a
 * packed block with its root, and the product routines apply such a root to dense or packed
 * operands. Scratch memory comes either from a context's pool or from one buffer cut into
 * consecutive parts, whose size and layout functions must agree.
 */
#include "likelihood/nrv_lik_util.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "covariance/nrv_threaded_chol.h"
#include "memory/nrv_area.h"
#include "qor/hk_handle.h"
#include "qor/linalg/factorizations.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/nrv_context.h"

// The result is a NaN: test for it with isnan, since == fails even against itself.
double nrvMissing() {
  uint64_t bits = 0xFFFFFE0000000000ull;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

void nrvTablesResidualVariance(NrvContext* ctx) {
  if (ctx->residualMethod >= 2 && !std::isnan(ctx->sigma2)) ctx->residualVariance = ctx->sigma2;
}

// The list {2, 5, 9} holds 5 and 9; its leading 2 is the count and is not searched. A null list
// holds nothing.
bool nrvListed(const void* list, int32_t number) {
  const int32_t* l = static_cast<const int32_t*>(list);
  if (!l) return false;
  for (int32_t k = 1; k <= l[0]; ++k)
    if (l[k] == number) return true;
  return false;
}

void nrvFactorPacked(NrvContext* ctx, double* A, int32_t n, double* diag) {
  // Row k ends at k(k+3)/2, so k = 2 reads element 5. The copy precedes factoring because A is
  // overwritten, and the tolerances below need the original diagonal.
  for (int32_t k = 0; k < n; ++k) diag[k] = A[(int64_t)k * (k + 3) / 2];
  if (ctx->laEnv && n >= ctx->threadedCholMin && n > 0) {
    nrvThreadedCholesky(ctx, A, n, nullptr, nullptr, nullptr);
    return;
  }
  const double tol = ctx->singcholTol;
  for (int32_t k = 0; k < n; ++k) zchol(k, A, diag[k] == 0.0 ? tol : tol * std::fabs(diag[k]));
}

void nrvFactorXpxRoot(NrvContext* ctx, double* diag) {
  int32_t p = ctx->nFixedColumns;
  if (p <= 0) return;
  // The elements before the response row are exactly the packed X block; factoring a copy leaves
  // xpxV intact.
  std::memcpy(ctx->xpxRoot, ctx->xpxV, sizeof(double) * ctx->xpxYRow);
  nrvFactorPacked(ctx, ctx->xpxRoot, p, diag);
}

void nrvLowerTimes(const double* L, const double* X, int32_t n, int32_t m, double* out) {
  for (int32_t i = 0; i < n; ++i) {
    const double* li = L + (int64_t)i * (i + 1) / 2;
    double* o = out + (int64_t)i * m;
    for (int32_t j = 0; j < m; ++j) o[j] = 0.0;
    for (int32_t k = 0; k <= i; ++k) {
      double f = li[k];
      // Skipping a zero factor saves a row of work, and also keeps a NaN in that row of X out of
      // the result.
      if (f == 0.0) continue;
      const double* x = X + (int64_t)k * m;
      for (int32_t j = 0; j < m; ++j) o[j] += f * x[j];
    }
  }
}

void nrvDenseTimes(const double* X, const double* B, int32_t n, int32_t k, int32_t m, double* out) {
  for (int32_t i = 0; i < n; ++i) {
    double* o = out + (int64_t)i * m;
    for (int32_t j = 0; j < m; ++j) o[j] = 0.0;
    for (int32_t l = 0; l < k; ++l) {
      double f = X[(int64_t)i * k + l];
      if (f == 0.0) continue;
      const double* b = B + (int64_t)l * m;
      for (int32_t j = 0; j < m; ++j) o[j] += f * b[j];
    }
  }
}

void nrvSandwich(const double* L, double* S, int32_t n, double* w) {
  // w = L S (dense), then S := w L' (lower triangle).
  for (int32_t i = 0; i < n; ++i) {
    const double* li = L + (int64_t)i * (i + 1) / 2;
    for (int32_t j = 0; j < n; ++j) {
      double s = 0.0;
      for (int32_t k = 0; k <= i; ++k) {
        // Only the lower triangle is stored, so an element above the diagonal is read from its
        // mirror: k = 1, j = 2 reads S[4].
        double skj = k >= j ? S[(int64_t)k * (k + 1) / 2 + j] : S[(int64_t)j * (j + 1) / 2 + k];
        s += li[k] * skj;
      }
      w[(int64_t)i * n + j] = s;
    }
  }
  // S is overwritten from here on, which is possible only because w is already complete.
  for (int32_t i = 0; i < n; ++i) {
    const double* wi = w + (int64_t)i * n;
    for (int32_t j = 0; j <= i; ++j) {
      const double* lj = L + (int64_t)j * (j + 1) / 2;
      double s = 0.0;
      for (int32_t k = 0; k <= j; ++k) s += wi[k] * lj[k];
      S[(int64_t)i * (i + 1) / 2 + j] = s;
    }
  }
}

double* nrvWorkDoubles(NrvContext* ctx, double elements) {
  if (elements > 9007199254740992.0 || elements * 8.0 > 1.8446744073709552e19) {
    xpmlog(337, 349);
    xexit(QOR_RC_ERROR, 0);
  }
  // The cast comes after the range check, because converting an out-of-range double to an integer
  // is undefined.
  int64_t m = (int64_t)elements;
  if (m <= 0) return nullptr;
  HKPool* pool = ctx->workAlloc ? ctx->workAlloc : ctx->workPool;
  double* p = pool ? static_cast<double*>(pool->ops->allocate(pool, 8 * m, HK_ALLOC_ZERO)) : nullptr;
  if (!p) nrvNoMemory(ctx, 8.0 * (double)m);
  return p;
}

void nrvWorkRelease(NrvContext* ctx, double** a) {
  // The pool is chosen as at allocation, so workAlloc must not change while an array is held.
  HKPool* pool = ctx->workAlloc ? ctx->workAlloc : ctx->workPool;
  if (*a && pool) pool->ops->free(pool, *a);
  *a = nullptr;
}

namespace {
double slotCount(const NrvContext* ctx) {
  double k = ctx->nCovParmsAll > ctx->nCovParms ? ctx->nCovParmsAll : ctx->nCovParms;
  return k > 0 ? k : 1;
}

// A square holds an m x m block or an m x (p + 1) panel.
double squareSize(const NrvContext* ctx) {
  double m = ctx->maxObsPerSubject, w = ctx->nFixedColumns + 1.0;
  return m * (m > w ? m : w);
}

}  // namespace

double nrvLikWorkSize(const NrvContext* ctx) {
  double m = ctx->maxObsPerSubject, b = std::floor(m * (m + 1) / 2 + 0.5), k = slotCount(ctx);
  // With m = 3, one fixed column and 2 slots this is 12 + 27 + 18 + 2 = 59, and the layout puts
  // flags at offset 57. Change both together.
  return 2 * b + 3 * squareSize(ctx) + k * m * m + k;
}

NrvLikWork nrvLikWorkLayout(NrvContext* ctx) {
  int64_t m = ctx->maxObsPerSubject, b = m * (m + 1) / 2, k = (int64_t)slotCount(ctx);
  int64_t sq = (int64_t)squareSize(ctx);
  NrvLikWork w;
  w.block = ctx->likWork;
  w.deriv = w.block + b;
  w.squareA = w.deriv + b;
  w.squareB = w.squareA + sq;
  w.squareC = w.squareB + sq;
  w.slots = w.squareC + sq;
  w.flags = w.slots + k * m * m;
  return w;
}

void nrvClearSparse(double* a, int64_t n) {
  // Stretches end on page boundaries, so a stretch of zeros is never written.
  constexpr int64_t kPage = 4096;
  int64_t at = 0;
  while (at < n) {
    const uintptr_t here = reinterpret_cast<uintptr_t>(a + at);
    // Doubles left on this page: 16 bytes before its end give 2. A misaligned address can give 0,
    // which the next line raises to 1 so that the loop advances.
    const int64_t room = (int64_t)((kPage - here % kPage) / sizeof(double));
    const int64_t len = std::min(room > 0 ? room : 1, n - at);
    uint64_t any = 0;
    for (int64_t e = 0; e < len; ++e) {
      uint64_t bits;
      std::memcpy(&bits, a + at + e, sizeof bits);
      // Testing bits instead of values also catches -0.0, which compares equal to zero but must
      // become +0.
      any |= bits;
    }
    if (any) std::memset(a + at, 0, sizeof(double) * (size_t)len);
    at += len;
  }
}
