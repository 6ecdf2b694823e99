/*
 * The residual part is laid down first, either as a plain diagonal or block by block, and the
 * random-effects part Z G Z' is then added unless fitForm is 0. The full matrix and the
 * diagonal-only version follow the same branches, so a change to one form of the model belongs in
 * both. Both walk the blocks through ctx->curBlock, which they leave changed.
 */
#include "covariance/nrv_vmatrix.h"

#include <cmath>
#include <cstring>

#include "covariance/nrv_gmatrix.h"
#include "covariance/nrv_rblock.h"
#include "memory/nrv_area.h"
#include "qor/hk_handle.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/runtime/numeric_buffers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/nrv_context.h"

namespace {

// Makes *a hold at least m doubles (n the matrix order); arrays only grow.
void growPacked(NrvContext* ctx, HKPool* pool, double** a, int64_t* cap, int64_t m, double n) {
  // The old contents are not carried over when the array grows, so callers must fill it again.
  if (*a && *cap >= m) return;
  if (*a && pool) pool->ops->free(pool, *a);
  *a = nullptr;
  *cap = 0;
  // Checked in floating point, where the products cannot wrap: first the element count, then the
  // bytes, 8 * n(n + 1) / 2 = 4n(n + 1).
  if (n * (n + 1) / 2 > 9007199254740992.0 || 4.0 * n * (n + 1) > 1.8446744073709552e19) {
    xpmlog(337, 349);
    xexit(QOR_RC_ERROR, 0);
  }
  if (m == 0) return;
  double* p = pool ? static_cast<double*>(pool->ops->allocate(pool, 8 * m, 0)) : nullptr;
  if (!p) nrvNoMemory(ctx, 8.0 * (double)m);
  *a = p;
  *cap = m;
}

void addZGZ(NrvContext* ctx) {
  if (ctx->gMatrixForm != 0) nrvg(ctx);
  int32_t n = ctx->nObsLoaded, q = ctx->nColsZ;
  const double* G = ctx->gMatrix;
  const double* Z = ctx->zRows;
  double* V = ctx->blockV;
  if (!ctx->gDiagonal) {
    double* w = static_cast<double*>(nrvStepTemp(ctx, 8 * (int64_t)q, 0x3006));
    if (n > 0) zqform(G, q, Z, n, V, w, 1);
    nrvStepFree(ctx, w, 8 * (int64_t)q, 0x3006);
    return;
  }
  // A diagonal G is stored as q values, so V grows by G[c] v v' for each column v of Z. Column (1,
  // 0, 3) with G[c] = 2 adds 2, 0, 0, 6, 0, 18 to the packed rows.
  double* w = static_cast<double*>(nrvStepTemp(ctx, 8 * (int64_t)n, 0x3004));
  for (int32_t c = 0; c < q; ++c) {
    if (G[c] == 0.0) continue;
    for (int32_t j = 0; j < n; ++j) w[j] = Z[(int64_t)j * q + c];
    zmxscp(w, n, V, G[c]);
  }
  nrvStepFree(ctx, w, 8 * (int64_t)n, 0x3004);
}

}  // namespace

void nrvvmat(NrvContext* ctx) {
  int64_t n = ctx->nObsLoaded;
  int64_t m = nrvPackedCount((double)n);
  HKPool* vPool = ctx->workAlloc ? ctx->workAlloc : ctx->workPool;
  growPacked(ctx, vPool, &ctx->blockV, &ctx->blockVCap, m, (double)n);
  double* V = ctx->blockV;
  if (ctx->fitForm == 1) {
    if (m > 0) std::memset(V, 0, sizeof(double) * m);
    for (int64_t j = 0; j < n; ++j) V[j * (j + 1) / 2 + j] = ctx->haveWeight ? 1.0 / ctx->weights[j] : 1.0;
  } else {
    // nrvr leaves each block in blockV, so the whole of R is gathered in a second array and copied
    // to V only after the last block.
    growPacked(ctx, ctx->workPool, &ctx->blockR, &ctx->blockRCap, m, (double)n);
    double* R = ctx->blockR;
    if (m > 0) std::memset(R, 0, sizeof(double) * m);
    int64_t o = 0;
    for (int32_t b = 0; b < ctx->nBlocks; ++b) {
      ctx->curBlock = b;
      nrvr(ctx);
      int64_t size = ctx->blockUsedCounts[b];
      for (int64_t k = 0; k < size; ++k) {
        int64_t r = o + k;
        // Row k of the block becomes row o + k from column o on: o = 2 and k = 1 put two values at
        // 6 + 2 = 8. The block sizes must not add up to more than n.
        std::memcpy(R + r * (r + 1) / 2 + o, ctx->blockV + k * (k + 1) / 2, sizeof(double) * (k + 1));
      }
      o += size;
    }
    if (m > 0) std::memcpy(V, R, sizeof(double) * m);
  }
  if (ctx->fitForm != 0) addZGZ(ctx);
}

void nrvvvec(NrvContext* ctx, double* d) {
  int32_t n = ctx->nObsLoaded;
  if (ctx->fitForm == 1) {
    vzfdl(d, n, 1.0);
    if (ctx->haveWeight)
      for (int32_t j = 0; j < n; ++j) d[j] = 1.0 / ctx->weights[j];
  } else {
    if (n > 0) std::memset(d, 0, sizeof(double) * n);
    int64_t o = 0;
    for (ctx->curBlock = 0; ctx->curBlock < ctx->nBlocks; ++ctx->curBlock) {
      int64_t size = ctx->blockUsedCounts[ctx->curBlock];
      nrvrvec(ctx, d, o, size);
      o += size;
    }
  }
  if (ctx->fitForm == 0) return;
  if (ctx->gMatrixForm != 0) nrvg(ctx);
  int32_t q = ctx->nColsZ;
  const double* G = ctx->gMatrix;
  for (int32_t j = 0; j < n; ++j) {
    const double* z = ctx->zRows + (int64_t)j * q;
    if (!ctx->gDiagonal) {
      d[j] += zmxq1(z, G, q, 1);
      continue;
    }
    // Only the squares count for a diagonal G: z = (1, 2) with G = (3, 0.5) adds 3 + 2 = 5.
    for (int32_t c = 0; c < q; ++c)
      if (z[c] != 0.0) d[j] += z[c] * z[c] * G[c];
  }
}
