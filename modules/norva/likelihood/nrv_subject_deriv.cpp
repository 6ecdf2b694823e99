// Derivative blocks of a subject's covariance for the subject-wise passes.
#include <cstring>

#include "covariance/nrv_gderiv.h"
#include "covariance/nrv_rblock.h"
#include "likelihood/nrv_kr_subject.h"
#include "likelihood/nrv_lik_util.h"
#include "state/nrv_context.h"

namespace {

// out += Z S Z' for the subject's Z and S = dG (packed, or its diagonal).
void addZSZ(const NrvContext* ctx, const double* S, double* out, int32_t n) {
  const int32_t q = ctx->nColsZ;
  const double* Z = ctx->zRows;
  for (int32_t i = 0; i < n; ++i) {
    const double* zi = Z + (int64_t)i * q;
    // Fills just the lower triangle, packed by rows: entry (i, j) with j <= i sits at i(i+1)/2 +
    // j.
    for (int32_t j = 0; j <= i; ++j) {
      const double* zj = Z + (int64_t)j * q;
      double t = 0.0;
      if (ctx->gDiagonal) {
        for (int32_t a = 0; a < q; ++a) t += zi[a] * S[a] * zj[a];
      } else {
        for (int32_t a = 0; a < q; ++a) {
          if (zi[a] == 0.0) continue;
          const double* sa = S + (int64_t)a * (a + 1) / 2;
          double u = 0.0;
          // S stores one triangle, so past the diagonal the mirrored element is read: a = 1, e = 2
          // takes S[2*3/2 + 1] = S[4].
          for (int32_t e = 0; e < q; ++e) u += (e <= a ? sa[e] : S[(int64_t)e * (e + 1) / 2 + a]) * zj[e];
          t += zi[a] * u;
        }
      }
      out[(int64_t)i * (i + 1) / 2 + j] += t;
    }
  }
}

// A NaN compares unequal to 0 and so counts as nonzero; m = 0 gives false.
bool anyNonzero(const double* a, int64_t m) {
  for (int64_t i = 0; i < m; ++i)
    if (a[i] != 0.0) return true;
  return false;
}

// Places the packed block (order nb) at rows b0 .. of the packed out.
void placeBlock(const double* blk, int32_t nb, int32_t b0, double* out) {
  // Entries are assigned, not added, and those between blocks are left alone, so out must be
  // cleared beforehand. With b0 = 3, block entry (1, 0) lands at row 4, column 3, index 4*5/2 + 3
  // = 13.
  for (int32_t i = 0; i < nb; ++i)
    for (int32_t j = 0; j <= i; ++j)
      out[(int64_t)(b0 + i) * (b0 + i + 1) / 2 + b0 + j] = blk[(int64_t)i * (i + 1) / 2 + j];
}

}  // namespace

// False means the derivative contributes nothing and the caller can skip k. With rSide, n is the
// order of the block curBlock selects; otherwise it is the sum of the used block counts.
bool nrvSubjectDeriv(NrvContext* ctx, bool rSide, int32_t k, double* out, int32_t n) {
  int64_t h = (int64_t)n * (n + 1) / 2;
  if (rSide && ctx->parmSide[k]) {
    nrvrd(ctx, k, out);  // clears the block itself
    return !ctx->derivZero[k];
  }
  std::memset(out, 0, sizeof(double) * h);
  if (!ctx->parmSide[k]) {
    if (rSide) return false;
    nrvgd(ctx, k, ctx->gDeriv);
    if (ctx->derivZero[k]) return false;
    addZSZ(ctx, ctx->gDeriv, out, n);
    return true;
  }
  // Marginal mode: dR over every R block of the subject, on the diagonal.
  int32_t keep = ctx->curBlock, b0 = 0;
  bool nonzero = false;
  double* work = nrvLikWorkLayout(ctx).block;
  for (int32_t b = 0; b < ctx->nBlocks; ++b) {
    int32_t nb = ctx->blockUsedCounts[b];
    if (nb > 0) {
      ctx->curBlock = b;
      nrvrd(ctx, k, work);
      if (!ctx->derivZero[k]) {
        nonzero = true;
        placeBlock(work, nb, b0, out);
      }
    }
    b0 += nb;
  }
  ctx->curBlock = keep;
  // Each nrvrd call concerns one block, so the flag is reset here to the answer for the whole
  // subject: one nonzero block is enough.
  ctx->derivZero[k] = nonzero ? 0 : 1;
  return nonzero;
}

bool nrvSubjectDeriv2(NrvContext* ctx, bool rSide, int32_t k, int32_t l, double* out, int32_t n) {
  int64_t h = (int64_t)n * (n + 1) / 2;
  bool gk = !ctx->parmSide[k], gl = !ctx->parmSide[l];
  // V = ZGZ' + R is a sum, so a mixed G and R second derivative vanishes. This return leaves out
  // uncleared; read it only after true.
  if (gk != gl) return false;
  std::memset(out, 0, sizeof(double) * h);
  if (gk) {
    if (rSide || !ctx->gNonlinear) return false;
    if (!nrvgdd(ctx, k, l)) return false;
    addZSZ(ctx, ctx->gDeriv2, out, n);
    // Z can cancel a nonzero d2G, so the product itself is tested.
    return anyNonzero(out, h);
  }
  if (!ctx->rNonlinear) return false;
  double* d2 = ctx->blockDeriv2;
  if (rSide) {
    if (!nrvrdd(ctx, k, l)) return false;
    std::memcpy(out, d2, sizeof(double) * h);
    return true;
  }
  int32_t keep = ctx->curBlock, b0 = 0;
  bool nonzero = false;
  for (int32_t b = 0; b < ctx->nBlocks; ++b) {
    int32_t nb = ctx->blockUsedCounts[b];
    if (nb > 0) {
      ctx->curBlock = b;
      if (nrvrdd(ctx, k, l)) {
        nonzero = true;
        placeBlock(d2, nb, b0, out);
      }
    }
    b0 += nb;
  }
  ctx->curBlock = keep;
  return nonzero;
}
