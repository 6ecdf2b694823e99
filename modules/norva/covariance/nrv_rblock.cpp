/*
 * Fills the packed lower triangle of one block of R by asking the element functions for the value
 * at each pair of rows, then applies the observation weights and any extra residual term. Each
 * routine except nrvrvec finds its rows from curBlock and blockUsedCounts, so those must be set
 * for the block first. A structure's obsPresent says whether a data row takes part, and obsIndex
 * gives its position in the structure. The derivative routines work on the one structure that owns
 * the parameter; where a variance touches a single row, nrvrdRow finds that row, and nrvrd and
 * nrvrdColumn evaluate only its elements.
 */
#include "covariance/nrv_rblock.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "covariance/nrv_covelem.h"
#include "covariance/nrv_gmatrix.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/nrv_context.h"

// The count is formed in double so that a huge n is caught by the limit before the conversion to
// an integer. Up to 2^53 a double holds whole numbers exactly. A block of 4 rows gives 10.
int64_t nrvPackedCount(double n) {
  double h = n * (n + 1) / 2;
  if (h > 9007199254740992.0) {
    xpmlog(337, 349);
    xexit(QOR_RC_NO_MEMORY, 0);
  }
  return (int64_t)std::floor(h + 0.5);
}

namespace {

// Data row where the current block begins: with block counts 3, 2, 4 and curBlock 2 it is 5. Block
// row j is then data row b0 + j.
int64_t blockStart(const NrvContext* ctx) {
  int64_t b0 = 0;
  for (int32_t k = 0; k < ctx->curBlock; ++k) b0 += ctx->blockUsedCounts[k];
  return b0;
}

// When this is false, nrvr and nrvrvec leave the weights undivided, and mode 2 adds w instead of
// 1. With element 8 and weight 4 the diagonal is 8 + 4 = 12 rather than 8 / 4 + 1 = 3, the same
// matrix but for the factor w.
bool weightScaling(const NrvContext* ctx) { return !ctx->unstructObsIndex || ctx->accumulateLike; }

// Fills the packed block from one structure; elem(s, i, j, ri, rj, base)
// evaluates one element. Returns whether a value was nonzero.
template <class F>
bool fillFrom(NrvCovStruct* s, int64_t b0, int64_t n, double* out, F elem) {
  // Values are added to out, so several structures can be summed into one block, and the caller
  // must clear it first. The flag looks at the single values, not at the sums, and a NaN sets it.
  bool nonzero = false;
  const int32_t* present = s->obsPresent;
  const int32_t* pos = s->obsIndex;
  for (int64_t j = 0; j < n; ++j) {
    if (!present[b0 + j]) continue;
    double* row = out + j * (j + 1) / 2;
    for (int64_t k = 0; k <= j; ++k) {
      if (!present[b0 + k]) continue;
      double v = elem(s, pos[b0 + j], pos[b0 + k], (int)j, (int)k, (int)b0);
      if (v != 0.0) nonzero = true;
      row[k] += v;
    }
  }
  return nonzero;
}

// Element (j, k) is divided by the root of w_j w_k, so weights 4 and 9 divide their shared element
// by 6 and the diagonals by 4 and 9. The weights have to be positive.
void scaleBySqrtWeights(const double* w, int64_t b0, int64_t n, double* out) {
  for (int64_t j = 0; j < n; ++j) {
    double sj = std::sqrt(w[b0 + j]);
    double* row = out + j * (j + 1) / 2;
    for (int64_t k = 0; k <= j; ++k) row[k] /= sj * std::sqrt(w[b0 + k]);
  }
}

// Structures whose every element is a product of the variances of its row and
// column positions and a correlation: a variance moves its own row and column.
bool heterogeneousOnly(const NrvCovStruct* cs) {
  switch (cs->code) {
    case 5: case 17: case 18: case 20: case 21:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Relies on parmOffset ascending over the structures. With offsets 0, 2, 5, parameter 3 stops at
// the third structure and belongs to the second. A p past the last offset goes to the last
// structure; null comes back only when there are no structures.
NrvCovStruct* nrvParmOwner(NrvContext* ctx, int32_t p) {
  int32_t n = ctx->nCovStructs;
  for (int32_t s = 1; s < n; ++s)
    if (ctx->covStructs[s].parmOffset > p) return &ctx->covStructs[s - 1];
  return n > 0 ? &ctx->covStructs[n - 1] : nullptr;
}

void nrvr(NrvContext* ctx) {
  int64_t b0 = blockStart(ctx), n = ctx->blockUsedCounts[ctx->curBlock];
  int64_t h = nrvPackedCount((double)n);
  double* V = ctx->blockV;
  if (h > 0) std::memset(V, 0, sizeof(double) * h);
  for (int32_t s = 0; s < ctx->nCovStructs; ++s) {
    NrvCovStruct* cs = &ctx->covStructs[s];
    if (!cs->residualSide) continue;
    fillFrom(cs, b0, n, V, [ctx](NrvCovStruct* c, int i, int j, int ri, int rj, int base) {
      return nrvv(ctx, c, i, j, ri, rj, base, 1);
    });
  }
  // The mode decides where the extra residual enters relative to the weighting, so the order of
  // these steps matters. For a diagonal element 8 and weight 4 with scaling on, mode 0 gives (8 +
  // 1) / 4 = 2.25, mode 1 gives 8 + 1/4 = 8.25 and mode 2 gives 8 / 4 + 1 = 3.
  int mode = ctx->weightMode;
  const double* w = ctx->weights;
  if (ctx->extraResidual && mode == 0)
    for (int64_t j = 0; j < n; ++j) V[j * (j + 1) / 2 + j] += 1.0;
  if (ctx->haveWeight) {
    if (mode == 1) {
      if (ctx->extraResidual)
        for (int64_t j = 0; j < n; ++j) V[j * (j + 1) / 2 + j] += 1.0 / w[b0 + j];
    } else if (weightScaling(ctx)) {
      scaleBySqrtWeights(w, b0, n, V);
    }
  }
  if (ctx->extraResidual && mode == 2) {
    bool useW = ctx->haveWeight && !weightScaling(ctx);
    for (int64_t j = 0; j < n; ++j) V[j * (j + 1) / 2 + j] += useW ? w[b0 + j] : 1.0;
  }
}

// Follows the same steps as nrvr for the diagonal alone, so a change to the weighting in one has
// to be made in the other.
void nrvrvec(NrvContext* ctx, double* d, int64_t first, int64_t n) {
  for (int32_t s = 0; s < ctx->nCovStructs; ++s) {
    NrvCovStruct* cs = &ctx->covStructs[s];
    if (!cs->residualSide) continue;
    for (int64_t j = 0; j < n; ++j) {
      if (!cs->obsPresent[first + j]) continue;
      int pos = cs->obsIndex[first + j];
      d[first + j] += nrvv(ctx, cs, pos, pos, (int)j, (int)j, (int)first, 1);
    }
  }
  if (!ctx->extraResidual && !ctx->haveWeight) return;
  int mode = ctx->weightMode;
  const double* w = ctx->weights;
  if (ctx->extraResidual && mode == 0)
    for (int64_t j = 0; j < n; ++j) d[first + j] += 1.0;
  if (ctx->haveWeight) {
    if (mode == 1) {
      if (ctx->extraResidual)
        for (int64_t j = 0; j < n; ++j) d[first + j] += 1.0 / w[first + j];
    } else if (weightScaling(ctx)) {
      // This divides all of d at the row, including whatever it held at entry, not just what was
      // added here.
      for (int64_t j = 0; j < n; ++j) d[first + j] /= w[first + j];
    }
  }
  if (ctx->extraResidual && mode == 2) {
    bool useW = ctx->haveWeight && !weightScaling(ctx);
    for (int64_t j = 0; j < n; ++j) d[first + j] += useW ? w[first + j] : 1.0;
  }
}

// Other structures and the extra residual do not depend on theta_p, so the owner alone
// contributes.
void nrvrd(NrvContext* ctx, int32_t p, double* out) {
  NrvCovStruct* cs = nrvParmOwner(ctx, p);
  int64_t b0 = blockStart(ctx), n = ctx->blockUsedCounts[ctx->curBlock];
  int64_t h = nrvPackedCount((double)n);
  if (h > 0) std::memset(out, 0, sizeof(double) * h);
  int k = p - cs->parmOffset;
  const int32_t row = nrvrdRow(ctx, p);
  if (row >= 0) {
    // A heterogeneous variance moves its own row and column only.
    const int32_t* present = cs->obsPresent;
    const int32_t* pos = cs->obsIndex;
    for (int64_t s = 0; s < n; ++s) {
      if (!present[b0 + s]) continue;
      // Ordering the pair keeps the element in the stored triangle: row 2 with s = 5 is element
      // (5, 2), at 5 * 6 / 2 + 2 = 17.
      const int64_t hi = row > s ? row : s, lo = row > s ? s : row;
      out[hi * (hi + 1) / 2 + lo] = nrvvd(ctx, cs, k, pos[b0 + hi], pos[b0 + lo], (int)hi, (int)lo, (int)b0, 1);
    }
  } else {
    fillFrom(cs, b0, n, out, [ctx, k](NrvCovStruct* c, int i, int j, int ri, int rj, int base) {
      return nrvvd(ctx, c, k, i, j, ri, rj, base, 1);
    });
  }
  char zero = 1;
  for (int64_t e = 0; e < h; ++e)
    if (out[e] != 0.0) {  // a NaN also counts as nonzero
      zero = 0;
      break;
    }
  ctx->derivZero[p] = zero;
  if (!zero && ctx->haveWeight && ctx->weightMode != 1 && !ctx->unstructObsIndex)
    scaleBySqrtWeights(ctx->weights, b0, n, out);
}

// The returns before the memset leave blockDeriv2 with its earlier contents, so a caller has to go
// by the result and not read the block after a 0.
int32_t nrvrdd(NrvContext* ctx, int32_t p, int32_t q) {
  NrvCovStruct* cs = nrvParmOwner(ctx, p);
  switch (cs->code) {
    case 4: case 5: case 7: case 9: case 10: case 11: case 13: case 14: case 17: case 18: case 19: case 20:
    case 21: case 22: case 23: case 24:
      break;
    default:
      return 0;
  }
  if (ctx->fisherScoring) return 0;
  if (ctx->mivque0Pending && !(cs->code == 14 && cs->faKind != 0)) return 0;
  int64_t b0 = blockStart(ctx), n = ctx->blockUsedCounts[ctx->curBlock];
  int64_t h = nrvPackedCount((double)n);
  double* out = ctx->blockDeriv2;
  if (h > 0) std::memset(out, 0, sizeof(double) * h);
  // R is a sum over structures, so a mixed derivative across two of them is zero.
  if (nrvParmOwner(ctx, q) != cs) return 0;
  int k = p - cs->parmOffset, l = q - cs->parmOffset;
  int c = cs->code;
  if ((c == 4 || c == 7 || c == 9 || c == 10 || c == 13) && cs->hasVariance && k == 0 && l == 0) return 0;
  // The order of differentiation does not matter; nrvvdd is handed the larger index first.
  if (k < l) std::swap(k, l);
  bool nonzero = fillFrom(cs, b0, n, out, [ctx, k, l](NrvCovStruct* s, int i, int j, int ri, int rj, int base) {
    return nrvvdd(ctx, s, k, l, i, j, ri, rj, base, 1);
  });
  if (ctx->haveWeight && ctx->weightMode != 1) scaleBySqrtWeights(ctx->weights, b0, n, out);
  return nonzero ? 1 : 0;
}

int64_t nrvrddRows(NrvContext* ctx, int32_t p, int32_t q, int32_t* rows, int32_t* cols, double* vals) {
  NrvCovStruct* cs = nrvParmOwner(ctx, p);
  if (!heterogeneousOnly(cs)) return -1;
  // A -1 sends the caller to nrvrdd, which returns 0 for these structures in both situations.
  if (ctx->fisherScoring || ctx->mivque0Pending) return -1;
  if (nrvParmOwner(ctx, q) != cs) return 0;
  int k = p - cs->parmOffset, l = q - cs->parmOffset;
  if (k < l) std::swap(k, l);
  const int m = cs->dim;
  if (l >= m) return -1;  // both in the correlation: the whole block
  const int64_t b0 = blockStart(ctx), n = ctx->blockUsedCounts[ctx->curBlock];
  const int32_t* present = cs->obsPresent;
  const int32_t* pos = cs->obsIndex;
  // The rows at the variances involved; a variance's position seen twice in
  // the block goes the general way.
  int64_t at[2];
  int nAt = 0;
  for (int64_t r = 0; r < n; ++r) {
    if (!present[b0 + r]) continue;
    int v = pos[b0 + r];
    // Position k is sought only if k is a variance too; a correlation has no row of its own.
    if (v != l && !(k < m && v == k)) continue;
    if (nAt == 2) return -1;
    at[nAt++] = r;
  }
  if (nAt == 2 && pos[b0 + at[0]] == pos[b0 + at[1]]) return -1;
  const bool scale = ctx->haveWeight && ctx->weightMode != 1;
  const double* w = ctx->weights;
  int64_t count = 0;
  if (k < m && k != l) {
    // Two variances: only the element that pairs their rows depends on both.
    if (nAt < 2) return 0;
    // The scan ran upward, so at[1] is the larger row and the pair already lies in the lower
    // triangle.
    const int64_t hi = at[1], lo = at[0];
    double v = nrvvdd(ctx, cs, k, l, pos[b0 + hi], pos[b0 + lo], (int)hi, (int)lo, (int)b0, 1);
    if (v == 0.0) return 0;
    if (scale) v /= std::sqrt(w[b0 + hi]) * std::sqrt(w[b0 + lo]);
    rows[0] = (int32_t)hi;
    cols[0] = (int32_t)lo;
    vals[0] = v;
    return 1;
  }
  // One variance taken twice, or with a correlation, can reach the whole row and column of its
  // position: for r = 2 and n = 4 the elements (2,0), (2,1), (2,2) and (3,2).
  for (int a = 0; a < nAt; ++a) {
    const int64_t r = at[a];
    for (int64_t s = 0; s < n; ++s) {
      if (!present[b0 + s]) continue;
      if (a == 1 && s == at[0]) continue;  // the pair of the two rows is taken once
      const int64_t hi = r > s ? r : s, lo = r > s ? s : r;
      double v = nrvvdd(ctx, cs, k, l, pos[b0 + hi], pos[b0 + lo], (int)hi, (int)lo, (int)b0, 1);
      if (v == 0.0) continue;
      if (scale) v /= std::sqrt(w[b0 + hi]) * std::sqrt(w[b0 + lo]);
      rows[count] = (int32_t)hi;
      cols[count] = (int32_t)lo;
      vals[count++] = v;
    }
  }
  return count;
}

int32_t nrvrdRow(NrvContext* ctx, int32_t p) {
  NrvCovStruct* cs = nrvParmOwner(ctx, p);
  if (!heterogeneousOnly(cs)) return -1;
  const int k = p - cs->parmOffset;
  // Parameters 0 to dim - 1 of these structures are the variances by position; later ones are
  // correlations and touch the whole block.
  if (k < 0 || k >= cs->dim) return -1;
  const int64_t b0 = blockStart(ctx), n = ctx->blockUsedCounts[ctx->curBlock];
  int32_t row = -1;
  for (int64_t r = 0; r < n; ++r) {
    if (!cs->obsPresent[b0 + r] || cs->obsIndex[b0 + r] != k) continue;
    if (row >= 0) return -1;  // the position twice in the block
    row = (int32_t)r;
  }
  // Still -1 if the position does not occur in the block; nrvrd then takes the general fill.
  return row;
}

// The row must come from nrvrdRow for the same p and block; it is not checked here. By symmetry u
// stands for both the row and the column, with the diagonal element u[row] belonging to the
// derivative once.
bool nrvrdColumn(NrvContext* ctx, int32_t p, int32_t row, double* u) {
  NrvCovStruct* cs = nrvParmOwner(ctx, p);
  const int64_t b0 = blockStart(ctx), n = ctx->blockUsedCounts[ctx->curBlock];
  const int k = p - cs->parmOffset;
  const int32_t* present = cs->obsPresent;
  const int32_t* pos = cs->obsIndex;
  bool nonzero = false;
  for (int64_t s = 0; s < n; ++s) {
    u[s] = 0.0;
    if (!present[b0 + s]) continue;
    const int64_t hi = row > s ? row : s, lo = row > s ? s : row;
    u[s] = nrvvd(ctx, cs, k, pos[b0 + hi], pos[b0 + lo], (int)hi, (int)lo, (int)b0, 1);
    if (u[s] != 0.0) nonzero = true;  // a NaN also counts as nonzero
  }
  ctx->derivZero[p] = nonzero ? 0 : 1;
  if (nonzero && ctx->haveWeight && ctx->weightMode != 1 && !ctx->unstructObsIndex) {
    const double* w = ctx->weights;
    for (int64_t s = 0; s < n; ++s) {
      const int64_t hi = row > s ? row : s, lo = row > s ? s : row;
      u[s] /= std::sqrt(w[b0 + hi]) * std::sqrt(w[b0 + lo]);
    }
  }
  return nonzero;
}
