// Kenward-Roger and Satterthwaite derivative matrices of the subject-wise
// pass, block by block in the final pass at the estimates.
#include "likelihood/nrv_kr_subject.h"

#include <cmath>
#include <cstring>

#include "covariance/nrv_rblock.h"
#include "covariance/nrv_vmatrix.h"
#include "likelihood/nrv_dense_ops.h"
#include "likelihood/nrv_lik_util.h"
#include "state/nrv_context.h"

namespace {

// Accumulates, for each covariance parameter and where asked for each pair, the matrices that
// small-sample degrees of freedom are built from. nrvKrWanted decides whether a call contributes,
// nrvKrClear zeroes the sums before the first block, and nrvKrBlock then adds one block at a time.
// Derivatives of V are turned to L^-1 D L^-T, so that multiplying by wX on both sides yields
// X'V^-1 D V^-1 X. The work borrows buffers of the shared context, so theta and blockV are saved
// and put back wherever a derivative needs other values in them.
bool secondOrder(const NrvContext* ctx) { return ctx->ddfMethod == 4 || ctx->ddfMethod == 5; }

bool held(const NrvContext* ctx, int32_t k) { return ctx->holdPresent && ctx->parmHeld && ctx->parmHeld[k]; }

// The subject's block with every parameter of a nonzero profileScale at 0:
// the derivative in the profiled residual variance.
void scaleBlock(NrvContext* ctx, bool rSide, int32_t n, double* out) {
  const int32_t c = ctx->nCovParms;
  const int64_t h = (int64_t)n * (n + 1) / 2;
  // optWork and blockDiag serve as backup space here and must hold nothing still needed. blockV is
  // saved because building a covariance overwrites it while nrvKrBlock still needs the L^-1 in it.
  double* keepTheta = ctx->optWork;
  double* keepRoot = ctx->blockDiag;
  std::memcpy(keepTheta, ctx->theta, sizeof(double) * (c + 1));
  std::memcpy(keepRoot, ctx->blockV, sizeof(double) * h);
  for (int32_t j = 0; j < c; ++j)
    if (ctx->profileScale[j] != 0) ctx->theta[j] = 0.0;
  // Marked stale after each change of theta, here and after the restore, so that no covariance
  // cached under one theta is used under the other.
  ctx->covCacheStale = 1;
  if (rSide) {
    nrvr(ctx);
    std::memcpy(out, ctx->blockV, sizeof(double) * h);
  } else if (ctx->fitForm == 2 || ctx->fitForm == 0) {
    std::memset(out, 0, sizeof(double) * h);
    nrvBlockDiagonalR(ctx, out);
  } else {
    ctx->gMatrixForm = -1;
    nrvvmat(ctx);
    ctx->gMatrixForm = -1;
    std::memcpy(out, ctx->blockV, sizeof(double) * h);
  }
  std::memcpy(ctx->theta, keepTheta, sizeof(double) * (c + 1));
  ctx->covCacheStale = 1;
  std::memcpy(ctx->blockV, keepRoot, sizeof(double) * h);
}

// target (packed over the fixed effects and the random effects of every
// subject) += the block's [X Z]' W [X Z] in the rows of the current subject:
// the X block, the subject's cross rows and its own diagonal block.
void addOverRandomColumns(const NrvContext* ctx, const double* W, const double* wX, const double* wZ, int32_t n,
                          double* target, double* work) {
  const int32_t p = ctx->nFixedColumns, q = ctx->nColsZ;
  // Each subject owns q consecutive rows after the p fixed effects: p = 3, q = 2 and subject 2
  // give base 7, rows 7 and 8. Rows of other subjects stay untouched, since their random effects
  // do not enter this block.
  const int64_t base = p + (int64_t)q * ctx->currentSubject;
  // Must come before the loop below, which reuses work for W wZ; work therefore needs room for n
  // times the larger of p and q.
  nrvAddCongruence(wX, n, p, W, target, 1.0, work);
  // work (n x q) = W wZ.
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < q; ++j) {
      double t = 0.0;
      for (int32_t k = 0; k < n; ++k) t += W[(int64_t)i * n + k] * wZ[(int64_t)k * q + j];
      work[(int64_t)i * q + j] = t;
    }
  for (int32_t j = 0; j < q; ++j) {
    const int64_t r = base + j;
    double* row = target + r * (r + 1) / 2;
    for (int32_t a = 0; a < p; ++a) {
      double t = 0.0;
      for (int32_t i = 0; i < n; ++i) t += wX[(int64_t)i * p + a] * work[(int64_t)i * q + j];
      row[a] += t;
    }
    // e stops at j to stay inside the packed lower triangle.
    for (int32_t e = 0; e <= j; ++e) {
      double t = 0.0;
      for (int32_t i = 0; i < n; ++i) t += wZ[(int64_t)i * q + e] * work[(int64_t)i * q + j];
      row[base + e] += t;
    }
  }
}

}  // namespace

// nrvr leaves each block in blockV, so a caller that needs the old blockV must save it first, as
// scaleBlock does. Block sizes 2, 0, 3 put the third block at row 2, its first element in out[5];
// an empty block is skipped without moving b0.
void nrvBlockDiagonalR(NrvContext* ctx, double* out) {
  int32_t keep = ctx->curBlock, b0 = 0;
  for (int32_t b = 0; b < ctx->nBlocks; ++b) {
    int32_t nb = ctx->blockUsedCounts[b];
    if (nb > 0) {
      ctx->curBlock = b;
      nrvr(ctx);
      for (int32_t i = 0; i < nb; ++i)
        for (int32_t j = 0; j <= i; ++j)
          out[(int64_t)(b0 + i) * (b0 + i + 1) / 2 + b0 + j] = ctx->blockV[(int64_t)i * (i + 1) / 2 + j];
    }
    b0 += nb;
  }
  ctx->curBlock = keep;
}

namespace {

bool krPass(const NrvContext* ctx) {
  if (!(ctx->finalPass || (ctx->influenceRun && ctx->influenceIterating))) return false;
  return (ctx->ddfMethod == 2 || secondOrder(ctx) || ctx->anovaF) && ctx->dfRecord;
}

// The power of s2 in the first-derivative factor of parameter k.
double dataScalePower(const NrvContext* ctx, int32_t k) {
  // Code 0 is a scale-free parameter such as a correlation, whose derivative keeps the full s2;
  // code 2 is a loading; any other nonzero code is a variance, where s2 cancels. For s2 = 4 the
  // factors are 4, 2 and 1.
  return ctx->profileScale[k] == 0 ? 1.0 : ctx->profileScale[k] == 2 ? 0.5 : 0.0;
}

}  // namespace

double nrvDataScaleFactor(const NrvContext* ctx, int32_t k, double s2) {
  return std::pow(s2, dataScalePower(ctx, k));
}

double nrvDataScaleFactor2(const NrvContext* ctx, int32_t k, int32_t l, double s2) {
  // Two loadings give 0.5 + 0.5 - 1 = 0, a factor of 1; two correlations give s2.
  return std::pow(s2, dataScalePower(ctx, k) + dataScalePower(ctx, l) - 1.0);
}

bool nrvKrFromMarginalV(const NrvContext* ctx) {
  return ctx->fitForm == 2 && ctx->krOrder == ctx->nFixedColumns && ctx->accumulateLike && !ctx->mmeFinalCall &&
         krPass(ctx);
}

bool nrvKrWanted(const NrvContext* ctx, bool rSide) {
  if (!krPass(ctx)) return false;
  if (ctx->mmeFinalCall) return true;
  // The R-side call steps aside here because the call over the marginal V adds these matrices;
  // taking both would count the subject twice.
  if (rSide && nrvKrFromMarginalV(ctx)) return false;
  return ctx->accumulateLike && !(rSide && ctx->krWithRandomCols && ctx->krOrder == ctx->nFixedColumns);
}

void nrvKrClear(NrvContext* ctx) {
  NrvDfRecord* kr = ctx->dfRecord;
  // A model without fixed-effects columns has no blocks to clear.
  if (kr->krSize <= 0) return;
  // nrvKrBlock only adds, and skips parameters that are held or have no derivative, so their
  // matrices keep the zeros set here.
  for (int64_t k = 0; k < kr->krCount; ++k) std::memset(kr->krDerivs[k], 0, sizeof(double) * kr->krSize);
  if (secondOrder(ctx))
    for (int64_t k = 0; k < kr->krCount * (kr->krCount + 1) / 2; ++k)
      std::memset(kr->krPairs[k], 0, sizeof(double) * kr->krSize);
}

void nrvKrBlock(NrvContext* ctx, bool rSide, int32_t n, double* wZ) {
  NrvDfRecord* kr = ctx->dfRecord;
  const int32_t p = ctx->nFixedColumns, c = ctx->nCovParms;
  const bool profiled = ctx->residualMethod > 1 && !std::isnan(ctx->sigma2);
  // With a residual variance method above 1 the count may reach one past the ordinary parameters;
  // index c then stands for the residual variance itself.
  const int32_t K = ctx->residualMethod > 1 ? ctx->nCovParmsAll : c;
  const int64_t h = (int64_t)n * (n + 1) / 2;
  const int64_t nn = (int64_t)n * n;
  const bool pairs = secondOrder(ctx);
  double* Linv = ctx->blockV;
  double* wX = ctx->wX;
  if (profiled) {
    // The matrices refer to the covariance without the residual variance.
    double f = ctx->sigma2 > ctx->singularTol ? 1.0 / std::sqrt(ctx->sigma2) : 0.0;
    // blockV, wX and wZ are rescaled in place, so the caller gets them back changed and a second
    // call on the same block would scale them twice. A sigma2 at or below the tolerance gives f =
    // 0 and the block adds nothing.
    for (int64_t i = 0; i < h; ++i) Linv[i] *= f;
    for (int64_t i = 0; i < (int64_t)n * p; ++i) wX[i] *= f;
    if (wZ)
      for (int64_t i = 0; i < (int64_t)n * ctx->nColsZ; ++i) wZ[i] *= f;
  }
  // In R-side mode of the combined form the matrices may span the random
  // effects of every subject too.
  const bool overZ = wZ && ctx->fitForm == 2 && rSide && ctx->nColsMme == ctx->krOrder && ctx->nColsZ > 0;
  double* work = overZ ? ctx->likQWork : ctx->wXWork;
  NrvLikWork w = nrvLikWorkLayout(ctx);
  double* A = w.squareA;
  double* B = w.squareB;
  double* C = w.squareC;
  double* slots = w.slots;
  double* formed = w.flags;
  for (int32_t k = 0; k < K && k < kr->krCount; ++k) {
    const bool scale = k == c;
    formed[k] = 0.0;
    if (scale && !profiled) continue;
    if (!scale && held(ctx, k)) continue;
    // A G-side parameter does not enter R, so it has no derivative in an R-side call.
    if (rSide && !scale && !ctx->parmSide[k]) continue;
    double* D = w.deriv;
    if (scale) {
      scaleBlock(ctx, rSide, n, D);
    } else {
      if (!nrvSubjectDeriv(ctx, rSide, k, D, n)) continue;
      if (profiled) {
        const double f = nrvDataScaleFactor(ctx, k, ctx->sigma2);
        for (int64_t i = 0; i < h; ++i) D[i] *= f;
      }
    }
    nrvSandwich(Linv, D, n, A);
    // Pairs need the matrices of all earlier parameters again, so each k keeps its own n x n slot;
    // without pairs slot 0 is reused.
    double* Tk = slots + (pairs ? (int64_t)k * nn : 0);
    nrvUnpackSquare(D, n, Tk);
    formed[k] = 1.0;
    if (overZ)
      addOverRandomColumns(ctx, Tk, wX, wZ, n, kr->krDerivs[k], work);
    else
      nrvAddCongruence(wX, n, p, Tk, kr->krDerivs[k], 1.0, work);
    if (!pairs) continue;
    // Going only up to k means that each Tl needed was built in this or an earlier round; formed
    // filters out those that were skipped.
    for (int32_t l = k; l >= 0; --l) {
      if (formed[l] == 0.0) continue;
      double* Tl = slots + (int64_t)l * nn;
      double* W = B;
      nrvSquareTimes(Tk, Tl, n, W);
      // Adding the reverse product makes W symmetric, which the packed targets rely on, and lets
      // an off-diagonal pair stand for both (k, l) and (l, k). The square of Tk is symmetric
      // already and counts once.
      if (l != k) {
        nrvSquareTimes(Tl, Tk, n, C);
        for (int64_t i = 0; i < nn; ++i) W[i] += C[i];
      }
      if (!kr->firstOrder) {
        bool have = false;
        // Shares the buffer of D, which is free by now because Tk holds its unpacked copy.
        double* D2 = w.deriv;
        const bool lScale = l == c;
        if (scale && lScale) {
          // V is linear in the residual variance, so its second derivative there is zero.
          have = false;
        } else if (scale || lScale) {
          int32_t other = scale ? l : k;
          // Only an R-side parameter of scale code 0 multiplies the residual variance; variances
          // and loadings enter V as separate terms, so their mixed derivative is zero.
          if (ctx->parmSide[other] && ctx->profileScale[other] == 0) {
            // d2/d(scale) d(theta_l): the R derivative at the unscaled covariance.
            double* keep = ctx->optWork;
            std::memcpy(keep, ctx->theta, sizeof(double) * (c + 1));
            for (int32_t j = 0; j < c; ++j)
              if (ctx->profileScale[j] != 0) ctx->theta[j] = 0.0;
            ctx->covCacheStale = 1;
            // No power of sigma2 is applied: differentiating s2 * R(theta) in s2 leaves the plain
            // derivative of R.
            have = nrvSubjectDeriv(ctx, rSide, other, D2, n);
            std::memcpy(ctx->theta, keep, sizeof(double) * (c + 1));
            ctx->covCacheStale = 1;
          }
        } else {
          have = nrvSubjectDeriv2(ctx, rSide, k, l, D2, n);
          if (have && profiled) {
            const double f = nrvDataScaleFactor2(ctx, k, l, ctx->sigma2);
            for (int64_t i = 0; i < h; ++i) D2[i] *= f;
          }
        }
        if (have) {
          nrvSandwich(Linv, D2, n, A);
          nrvUnpackSquare(D2, n, C);
          // Half the weight on the diagonal matches its single product. As scalars with Tk = 2, Tl
          // = 3 and D2 = 4, an off-diagonal pair gives 6 + 6 - 2 = 10, twice 6 - 4 / 4.
          double f = l == k ? -0.25 : -0.5;
          for (int64_t i = 0; i < nn; ++i) W[i] += f * C[i];
        }
      }
      // Pairs are stored as a lower triangle: (k, l) = (2, 1) is entry 4.
      double* pair = kr->krPairs[(int64_t)k * (k + 1) / 2 + l];
      if (overZ)
        addOverRandomColumns(ctx, W, wX, wZ, n, pair, work);
      else
        nrvAddCongruence(wX, n, p, W, pair, 1.0, work);
    }
  }
}
