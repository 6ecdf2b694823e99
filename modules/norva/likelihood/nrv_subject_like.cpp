// Subject-wise likelihood: per block of the subject the block's covariance
// (R, or V = Z G Z' + R), its root, log determinant and inverse root, and the
// whitened crossproducts from which nrvl finishes the objective and nrvw the
// mixed model equations.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "covariance/nrv_ginverse.h"
#include "covariance/nrv_gmatrix.h"
#include "covariance/nrv_rblock.h"
#include "covariance/nrv_vmatrix.h"
#include "likelihood/nrv_kr_subject.h"
#include "likelihood/nrv_lik_util.h"
#include "likelihood/nrv_likelihood.h"
#include "likelihood/nrv_subject_mode.h"
#include "likelihood/nrv_woodbury.h"
#include "tables/nrv_listings.h"
#include "tables/nrv_matrix_tables.h"
#include "qor/linalg/factorizations.h"
#include "qor/services.h"
#include "state/nrv_context.h"

namespace {

constexpr double kHalfMax = 8.988465674311578e307;

// Adds 2 s to p1 with saturation at +-DBL_MAX.
void addLogDet(NrvContext* ctx, double s) {
  if (s >= kHalfMax) {
    ctx->p1 = DBL_MAX;
  } else if (s <= -kHalfMax) {
    ctx->p1 = -DBL_MAX;
  } else if (std::fabs(ctx->p1) < DBL_MAX) {
    double t = 2.0 * s;
    if (t > 0 && ctx->p1 > DBL_MAX - t)
      ctx->p1 = DBL_MAX;
    else if (t < 0 && ctx->p1 < -DBL_MAX - t)
      ctx->p1 = -DBL_MAX;
    else
      ctx->p1 += t;
  }
}

// Name of the subject for the not-positive-definite note, into buf (size
// bytes, blank-filled); the length of the name.
int32_t nameSubject(const NrvContext* ctx, bool rSide, int32_t block, char* buf, int32_t size) {
  std::memset(buf, ' ', (size_t)size);
  int32_t number = rSide ? ctx->blockSubjectBase + block + 1 : ctx->currentSubject + 1;
  char text[21];
  std::snprintf(text, sizeof text, "Subject %d", number);
  const int32_t n = (int32_t)std::strlen(text) < size ? (int32_t)std::strlen(text) : size;
  std::memcpy(buf, text, (size_t)n);
  return n;
}

void noteNotPositiveDefinite(NrvContext* ctx, bool rSide, int32_t block) {
  if (!ctx->npdNotePending || ctx->gridActive || ctx->posteriorSampling) return;
  if (!ctx->iterDetails && ctx->inRidgeOptimizer) return;
  // Without a buffer of the context the name is formatted here: the note
  // must never name an empty subject.
  char local[32];
  const bool own = ctx->subjNameBuf && ctx->subjNameLen > 0;
  char* buf = own ? ctx->subjNameBuf : local;
  const int32_t len = nameSubject(ctx, rSide, block, buf, own ? ctx->subjNameLen : (int32_t)sizeof local);
  // Inside the optimizer (ITDETAILS) the point is a trial point, which the
  // optimizer rejects: a note, not a warning of the fit.
  xpmlog(337, ctx->inRidgeOptimizer ? 176 : 340, ctx->iteration, rSide ? "R" : "V", len, buf);
  ctx->npdNotePending = 0;
}

// The R tables of the final pass: 0 R, 1 its inverse, 2 its root, 3 the
// inverse root, 4 its correlations, each for the blocks in its list.
bool blockPrintWanted(const NrvContext* ctx, int32_t kind, int32_t number) {
  switch (kind) {
    case 0: return ctx->printR && nrvListed(ctx->rPrintSubjects, number);
    case 1: return ctx->printRI && nrvListed(ctx->riPrintSubjects, number);
    case 2: return ctx->printRC && nrvListed(ctx->rcPrintSubjects, number);
    case 3: return ctx->printRCI && nrvListed(ctx->rciPrintSubjects, number);
    default: return ctx->printRCorr && nrvListed(ctx->rcorrPrintSubjects, number);
  }
}

bool blockPrintsOn(const NrvContext* ctx) {
  return ctx->finalPass && !ctx->posteriorSampling && !ctx->influenceRun && !ctx->influenceRefit &&
         ctx->accumulateLike &&
         (ctx->printR || ctx->printRI || ctx->printRC || ctx->printRCI || ctx->printRCorr);
}

// One R-side block in `source` (R, its root or its inverse root as the kinds
// need): the tables of the kinds asked for block `number`.
void printRBlock(NrvContext* ctx, const int32_t* kinds, int32_t count, int32_t number, int32_t n, double* source) {
  nrvTablesResidualVariance(ctx);
  double* keep = ctx->rBlock;
  ctx->rBlock = source;
  for (int32_t k = 0; k < count; ++k)
    if (blockPrintWanted(ctx, kinds[k], number)) nrvoutv(ctx, kinds[k], number, 0, n, 1);
  ctx->rBlock = keep;
}

// Marginal mode: the subject's R (all its blocks, in blockR) and, when a
// root or inverse table is asked, its root and inverse root. R is block
// diagonal, so each block's tables are read from these: the table writer
// takes the block from the whole matrix (rFullMatrix) in the combined form,
// else the block itself (rBlock).
void printMarginalRBlocks(NrvContext* ctx) {
  const int32_t n = ctx->nObsLoaded, blocks = ctx->nBlocks, base = ctx->blockSubjectBase;
  bool any = false, factored = false;
  for (int32_t j = 0; j < blocks; ++j)
    for (int32_t kind = 0; kind < 5; ++kind)
      if (blockPrintWanted(ctx, kind, base + j)) {
        any = true;
        if (kind >= 1 && kind <= 3) factored = true;
      }
  if (!any || !ctx->blockR || n <= 0) return;
  nrvTablesResidualVariance(ctx);
  const int64_t packed = (int64_t)n * (n + 1) / 2;
  const int64_t bytes = 8 * ((factored ? packed : 0) + packed + n);
  double* work = static_cast<double*>(nrvStepTemp(ctx, bytes, 0x3006));
  double* block = work;             // one block, packed
  double* L = work + packed + n;    // root, then inverse root, of the whole R
  double* keepFull = ctx->rFullMatrix;
  double* keepBlock = ctx->rBlock;
  auto print = [&](const int32_t* kinds, int32_t count, double* source) {
    ctx->rFullMatrix = source;
    ctx->rBlock = block;
    for (int32_t k = 0; k < count; ++k) {
      int64_t first = 0;
      for (int32_t j = 0; j < blocks; ++j) {
        const int32_t nj = ctx->blockUsedCounts[j];
        if (nj > 0 && blockPrintWanted(ctx, kinds[k], base + j)) {
          for (int64_t r = 0; r < nj; ++r)
            for (int64_t c = 0; c <= r; ++c)
              block[r * (r + 1) / 2 + c] = source[(first + r) * (first + r + 1) / 2 + first + c];
          nrvoutv(ctx, kinds[k], base + j, j, nj, 1);
        }
        first += nj;
      }
    }
  };
  static const int32_t plain[] = {0, 4}, root[] = {2}, inverse[] = {1, 3};
  print(plain, 2, ctx->blockR);
  if (factored) {
    std::memcpy(L, ctx->blockR, sizeof(double) * (size_t)packed);
    nrvFactorPacked(ctx, L, n, work + packed);
    print(root, 1, L);
    zinvlo(L, n, work + packed, ctx->singcholTol);
    print(inverse, 2, L);
  }
  ctx->rFullMatrix = keepFull;
  ctx->rBlock = keepBlock;
  nrvStepFree(ctx, work, bytes, 0x3006);
}

// The work arrays of the pass, sized for the largest subject.
struct SubjectWorkArrays {
  double** a[13];
  explicit SubjectWorkArrays(NrvContext* ctx)
      : a{&ctx->blockV,    &ctx->wY,       &ctx->wX,        &ctx->blockDeriv, &ctx->wDerivResid,
          &ctx->blockDeriv2, &ctx->blockDiag, &ctx->wZ,      &ctx->wXWork,     &ctx->krStorage,
          &ctx->subjResid, &ctx->likWork,  &ctx->likQWork} {}
};

}  // namespace

void nrvSubjectWorkForget(NrvContext* ctx) {
  for (double** a : SubjectWorkArrays(ctx).a) *a = nullptr;
  ctx->qWorkAllocated = 0;
}

void nrvSubjectWork(NrvContext* ctx) {
  const double m = ctx->maxObsPerSubject, p = ctx->nFixedColumns, q = ctx->nColsZ, c = ctx->nCovParms;
  const double b = std::floor(m * (m + 1) / 2 + 0.5);
  if (m * (m + 1) / 2 > 9007199254740992.0) {
    xpmlog(337, 349);
    xexit(1016, 0);
  }
  for (double** a : SubjectWorkArrays(ctx).a) nrvWorkRelease(ctx, a);
  ctx->blockV = nrvWorkDoubles(ctx, b);
  ctx->blockVCap = (int64_t)b;
  ctx->wY = nrvWorkDoubles(ctx, m);
  ctx->wX = nrvWorkDoubles(ctx, m * p);
  if (ctx->needGradient) {
    ctx->blockDeriv = nrvWorkDoubles(ctx, ctx->unstructObsIndex ? b : c * b);
    ctx->wDerivResid = nrvWorkDoubles(ctx, m * c);
  }
  bool kr2 = ctx->ddfMethod == 4 || ctx->ddfMethod == 5;
  if (ctx->rNonlinear || ctx->gNonlinear || kr2)
    ctx->blockDeriv2 = nrvWorkDoubles(ctx, b);
  // Square work: the whitening sandwich and the pair products need n x n.
  ctx->blockDiag = nrvWorkDoubles(ctx, (m > 0 ? m * m : 0) + m);
  ctx->wZ = nrvWorkDoubles(ctx, m * q);
  ctx->wXWork = nrvWorkDoubles(ctx, m * (p + 1));
  if (kr2 || ctx->ddfMethod == 2 || ctx->anovaF) {
    double total = ctx->nCovParmsAll > ctx->nCovParms ? ctx->nCovParmsAll : ctx->nCovParms;
    double a = (total + 3) * (double)ctx->fixedCovSize, d = (total + 2) * b;
    ctx->krStorage = nrvWorkDoubles(ctx, a > d ? a : d);
    double k = (ctx->dfRecord && ctx->nColsMme == ctx->dfRecord->krOrder) ? ctx->nColsMme : p;
    ctx->krMatrixElems = k * (k + 1) / 2;
  }
  ctx->subjResid = nrvWorkDoubles(ctx, m);
  ctx->likWork = nrvWorkDoubles(ctx, nrvLikWorkSize(ctx));
  if (ctx->fitForm == 2) ctx->likQWork = nrvWorkDoubles(ctx, nrvWoodburyWorkSize(ctx));
  ctx->qWorkAllocated = 1;
}

namespace {

// Adds the outer products of the rows (x', z', y) to mmeXpx.
void addMmeRows(NrvContext* ctx, const double* wX, const double* wZ, const double* wY, int32_t n) {
  const int32_t p = ctx->nFixedColumns, q = ctx->nColsZ, order = p + q + 1;
  double* M = ctx->mmeXpx;
  for (int32_t i = 0; i < n; ++i) {
    const double* x = wX + (int64_t)i * p;
    const double* z = wZ + (int64_t)i * q;
    auto at = [&](int32_t a) { return a < p ? x[a] : a < p + q ? z[a - p] : wY[i]; };
    for (int32_t a = 0; a < order; ++a) {
      double ra = at(a);
      if (ra == 0.0) continue;
      double* ma = M + (int64_t)a * (a + 1) / 2;
      for (int32_t e = 0; e <= a; ++e) ma[e] += ra * at(e);
    }
  }
}

// xpxV += [wX wY]'[wX wY].
void addFixedCrossproduct(NrvContext* ctx, const double* wX, const double* wY, int32_t n) {
  const int32_t p = ctx->nFixedColumns;
  double* A = ctx->xpxV;
  double* yrow = A + ctx->xpxYRow;
  for (int32_t i = 0; i < n; ++i) {
    const double* x = wX + (int64_t)i * p;
    for (int32_t a = 0; a < p; ++a) {
      if (x[a] == 0.0) continue;
      double* aa = A + (int64_t)a * (a + 1) / 2;
      for (int32_t e = 0; e <= a; ++e) aa[e] += x[a] * x[e];
      yrow[a] += wY[i] * x[a];
    }
    yrow[p] += wY[i] * wY[i];
  }
}

// Marginal mode in the final pass: the subject's [X Z y]'R^-1[X Z y] from
// R^-1/2 (blockR holds the subject's R), the equations whose ranks set the
// random-effect df and that the whole equations are assembled from.
void addRWeightedEquations(NrvContext* ctx, const double* X, const double* Z, const double* Y, int32_t n) {
  const int32_t p = ctx->nFixedColumns, q = ctx->nColsZ;
  const int64_t packed = (int64_t)n * (n + 1) / 2;
  const int64_t bytes = 8 * (packed + 2 * (int64_t)n + (int64_t)n * (p + q + 1));
  double* work = static_cast<double*>(nrvStepTemp(ctx, bytes, 0x3006));
  double* L = work;
  double* diag = L + packed;
  double* tX = diag + 2 * (int64_t)n;
  double* tZ = tX + (int64_t)n * p;
  double* tY = tZ + (int64_t)n * q;
  std::memcpy(L, ctx->blockR, sizeof(double) * (size_t)packed);
  nrvFactorPacked(ctx, L, n, diag);
  zinvlo(L, n, diag, ctx->singcholTol);
  nrvLowerTimes(L, X, n, p, tX);
  nrvLowerTimes(L, Z, n, q, tZ);
  nrvLowerTimes(L, Y, n, 1, tY);
  if (ctx->mmePerSubject) std::memset(ctx->mmeXpx, 0, sizeof(double) * ctx->mmeyPackedSize);
  addMmeRows(ctx, tX, tZ, tY, n);
  nrvStepFree(ctx, work, bytes, 0x3006);
}

}  // namespace

extern "C" int32_t nrvq(NrvContext* ctx) {
  const int32_t p = ctx->nFixedColumns, q = ctx->nColsZ;
  if (ctx->qDetail) xpslog("iter=%d subject=%d size=%d\n", ctx->iteration, ctx->currentSubject, ctx->nObsLoaded);
  if (ctx->currentSubject == 0 && ctx->accumulateLike) {
    ctx->p1 = ctx->p2 = ctx->p3 = 0.0;
    if (!ctx->noFixedXpx) std::memset(ctx->xpxV, 0, sizeof(double) * ctx->xpxSize);
    ctx->npdNotePending = 1;
    if (ctx->iterNotes) xpmlog(337, 352, ctx->iteration);
  }
  if (ctx->currentSubject == 0 && ctx->fitForm == 2 && !ctx->mmeFinalCall) {
    std::memset(ctx->mmeXpx, 0, sizeof(double) * ctx->mmeyPackedSize);
    if (!ctx->mivque0Pending) nrvgi(ctx);
  }
  const bool rSide = nrvSubjectRSideMode(ctx);
  if (!ctx->qWorkAllocated) nrvSubjectWork(ctx);

  const bool finalWork = ctx->finalPass || (ctx->influenceRun && ctx->influenceIterating);
  const int32_t blocks = rSide ? ctx->nBlocks : 1;
  double* X = ctx->xRows;
  double* Y = ctx->yValues;
  double* Z = ctx->zRows;
  double* GR = ctx->subjGivenResid;
  const double pdFloor = std::sqrt(ctx->residVarMin);
  for (int32_t b = 0; b < blocks; ++b) {
    const int32_t n = rSide ? ctx->blockUsedCounts[b] : ctx->nObsLoaded;
    const bool krWanted = nrvKrWanted(ctx, rSide);
    if (n == 0) {
      if (ctx->mmePerSubject && b == 0 && ctx->fitForm == 2)
        std::memset(ctx->mmeXpx, 0, sizeof(double) * ctx->mmeyPackedSize);
      if (krWanted && ctx->currentSubject == 0 && b == 0) nrvKrClear(ctx);
      continue;
    }
    ctx->curBlock = rSide ? b : 0;
    if (rSide) {
      nrvr(ctx);
    } else {
      nrvvmat(ctx);
    }
    double* V = ctx->blockV;
    const bool prints = blockPrintsOn(ctx);
    static const int32_t plainKinds[] = {0, 4}, rootKind[] = {2}, inverseKinds[] = {1, 3};
    const int32_t number = ctx->blockSubjectBase + b;
    if (prints && rSide) printRBlock(ctx, plainKinds, 2, number, n, V);
    if (prints && !rSide) printMarginalRBlocks(ctx);
    if (!rSide && ctx->fitForm == 2 && q > 0 && ctx->accumulateLike && finalWork && !ctx->mmeFinalCall)
      addRWeightedEquations(ctx, X, Z, Y, n);
    nrvFactorPacked(ctx, V, n, ctx->blockDiag);

    // Pivots at or below the floor make the block not positive definite.
    bool npd = false;
    double s = 0.0;
    for (int32_t k = 0; k < n; ++k) {
      double l = V[(int64_t)k * (k + 3) / 2];
      if (!(l > pdFloor)) {
        npd = true;
        break;
      }
      s += std::log(l);
    }
    if (npd) s = kHalfMax;
    if (ctx->accumulateLike) addLogDet(ctx, s);
    if (prints && rSide) printRBlock(ctx, rootKind, 1, number, n, V);
    if (npd || ctx->p1 == DBL_MAX) {
      if (npd) noteNotPositiveDefinite(ctx, rSide, b);
      ctx->p1 = DBL_MAX;
      ctx->objective = DBL_MAX;
      if (!finalWork) {
        ctx->blockSubjectBase += ctx->nBlocks;
        return 1;
      }
    }
    // Final pass: failing pivots get a unit row so that their observations
    // drop out of the whitened rows after the inversion.
    double* repaired = ctx->blockDiag + n;
    if (npd) {
      for (int32_t k = 0; k < n; ++k) {
        double* row = V + (int64_t)k * (k + 1) / 2;
        repaired[k] = row[k] > pdFloor ? 0.0 : 1.0;
        if (repaired[k] == 0.0) continue;
        for (int32_t j = 0; j < k; ++j) row[j] = 0.0;
        for (int32_t i = k + 1; i < n; ++i) V[(int64_t)i * (i + 1) / 2 + k] = 0.0;
        row[k] = 1.0;
      }
    }
    zinvlo(V, n, ctx->blockDiag, ctx->singcholTol);
    if (npd)
      for (int32_t k = 0; k < n; ++k)
        if (repaired[k] != 0.0) V[(int64_t)k * (k + 3) / 2] = 0.0;
    if (prints && rSide) printRBlock(ctx, inverseKinds, 2, number, n, V);

    // Whitening.
    double* wX = ctx->wX;
    double* wY = ctx->wY;
    nrvLowerTimes(V, X, n, p, wX);
    nrvLowerTimes(V, Y, n, 1, wY);
    if (ctx->qDetail) nrvpvd("CI(R)*y", wY, n);

    if (ctx->empirical && finalWork && ctx->accumulateLike && (ctx->fitForm == 0 || !rSide)) {
      double* u = ctx->blockDiag;
      for (int32_t i = 0; i < n; ++i) {
        double t = wY[i];
        for (int32_t j = 0; j < p; ++j) t -= wX[(int64_t)i * p + j] * ctx->fixedSolution[j];
        u[i] = t;
      }
      double* row = ctx->empiricalRow;
      for (int32_t j = 0; j < p; ++j) {
        double t = 0.0;
        for (int32_t i = 0; i < n; ++i) t += u[i] * wX[(int64_t)i * p + j];
        row[j] = t;
      }
      for (int32_t a = 0; a < p; ++a)
        for (int32_t e = 0; e <= a; ++e) ctx->empiricalXpx[(int64_t)a * (a + 1) / 2 + e] += row[a] * row[e];
      ctx->empiricalCount += 1;
    }

    bool haveWZ = false;
    if (q > 0 && ((rSide && ctx->fitForm == 2) || (!rSide && finalWork) || krWanted)) {
      nrvLowerTimes(V, Z, n, q, ctx->wZ);
      haveWZ = true;
    }
    if (rSide && ctx->fitForm == 2) {
      // Also in the derivative pass: nrvw and nrvwd eliminate the subject's
      // equations formed here.
      if (ctx->mmePerSubject && b == 0) std::memset(ctx->mmeXpx, 0, sizeof(double) * ctx->mmeyPackedSize);
      addMmeRows(ctx, wX, ctx->wZ, wY, n);
    } else if (ctx->accumulateLike && !ctx->noFixedXpx) {
      addFixedCrossproduct(ctx, wX, wY, n);
    }

    if (ctx->givenResiduals && (!ctx->bdata || rSide) && ctx->accumulateLike) {
      nrvLowerTimes(V, GR, n, 1, wY);
      if (ctx->qDetail) nrvpvd("CI(R)*modres", wY, n);
      for (int32_t i = 0; i < n; ++i) ctx->p2 += wY[i] * wY[i];
    }

    if (krWanted) {
      if (ctx->currentSubject == 0 && b == 0) nrvKrClear(ctx);
      nrvKrBlock(ctx, rSide, n, haveWZ ? ctx->wZ : nullptr);
    }

    X += (int64_t)n * p;
    Y += n;
    Z += (int64_t)n * q;
    if (ctx->givenResiduals && GR) GR += n;
  }
  if (rSide || !ctx->mmeFinalCall) ctx->blockSubjectBase += ctx->nBlocks;
  if (rSide && nrvKrFromMarginalV(ctx)) {
    // The R blocks carry no G-side derivatives: the derivative matrices of
    // the subject come from one more pass over its V = Z G Z' + R.
    ctx->accumulateLike = 0;
    ctx->mmeFinalCall = 1;
    nrvq(ctx);
    ctx->accumulateLike = 1;
    ctx->mmeFinalCall = 0;
  }
  if (ctx->accumulateLike && ctx->qDetail) {
    double t[3] = {ctx->p1, ctx->p2, ctx->p3};
    nrvpvd("p1,p2,p3", t, 3);
  }
  return 0;
}
