// The mixed model equations after the covariance parameters are final: back
// to the data scale, swept into the solutions and their covariance, the
// G-scaled form undone, the Kenward-Roger and Satterthwaite terms prepared
// and, on request, the sandwich covariance of the fixed effects.
#include <cmath>
#include <cstring>
#include <vector>

#include "covariance/nrv_gmatrix.h"
#include "covariance/nrv_sweep.h"
#include "driver/nrv_stages.h"
#include "inference/nrv_inference.h"
#include "memory/nrv_area.h"
#include "tables/nrv_listings.h"
#include "tables/nrv_matrix_tables.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/nrv_context.h"

namespace {

// The fewest pivots that are swept by blocks rather than one at a time.
constexpr int32_t kBlockedSweepMin = 512;

inline size_t packedAt(int64_t i, int64_t j) { return i >= j ? (size_t)(i * (i + 1) / 2 + j) : (size_t)(j * (j + 1) / 2 + i); }

void scale(double* a, int64_t n, double f) {
  if (!a) return;
  for (int64_t e = 0; e < n; ++e) a[e] *= f;
}

// C' = T C T with T = diag(I_p, G, ..., G) over the bordered matrix of order
// n (the response row keeps factor 1): the equations were built with G in
// place of its inverse.
void undoGScaling(NrvContext* ctx, double* A, int32_t n) {
  int32_t p = ctx->nFixedColumns, q = ctx->nColsZ;
  nrvCheckPacked(ctx, (double)n, 1016);
  const double* G = ctx->gMatrix;
  if (!G || q <= 0) return;
  if (ctx->gDiagonal) {
    std::vector<double> t((size_t)n, 1.0);
    for (int32_t i = p; i < n - 1; ++i) t[i] = G[(i - p) % q];
    for (int32_t i = 0; i < n; ++i)
      for (int32_t j = 0; j <= i; ++j) A[packedAt(i, j)] *= t[i] * t[j];
    return;
  }
  // Rows then columns: each random-effect block of a subject is multiplied by G.
  std::vector<double> M((size_t)n * n);
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < n; ++j) M[(size_t)i * n + j] = A[packedAt(i, j)];
  std::vector<double> row((size_t)q);
  for (int pass = 0; pass < 2; ++pass) {
    for (int32_t other = 0; other < n; ++other)
      for (int32_t start = p; start + q <= n - 1; start += q) {
        for (int32_t a = 0; a < q; ++a) {
          double s = 0.0;
          for (int32_t b = 0; b < q; ++b) {
            size_t idx = pass == 0 ? (size_t)(start + b) * n + other : (size_t)other * n + start + b;
            s += G[packedAt(a, b)] * M[idx];
          }
          row[a] = s;
        }
        for (int32_t a = 0; a < q; ++a) {
          size_t idx = pass == 0 ? (size_t)(start + a) * n + other : (size_t)other * n + start + a;
          M[idx] = row[a];
        }
      }
  }
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j <= i; ++j) A[packedAt(i, j)] = M[(size_t)i * n + j];
}

}  // namespace

extern "C" int32_t nrvkrst(NrvContext* ctx) {
  NrvDfRecord* kr = ctx->dfRecord;
  if (!kr || !kr->krDerivs) return 0;
  double s = ctx->residualVariance;
  double f = (std::isnan(s) || s == 0.0) ? 0.0 : 1.0 / s;
  double* C = ctx->mmeInverse ? ctx->mmeInverse : ctx->solutionCov;
  if (!C) return 0;
  int32_t ddfm = ctx->ddfMethod;
  bool kenwardRoger = ddfm == 4 || ddfm == 5;
  int64_t len = kr->krSize;
  if (kenwardRoger && !ctx->krTermWork)
    ctx->krTermWork = nrvTakeDoubles(ctx, ctx->workPool, (double)(ctx->nCovParmsAll + 3) * (double)len);
  if (ddfm == 5) nrvKR2BuildV(ctx);
  // Over the whole equations the tests read the rows of the fixed effects
  // alone: those are formed, the rest when a reader asks (a random-effect
  // solution, an estimate with a random part). Whatever changes C later (the
  // sandwich, a refit, the sampler) or takes the matrices whole (the post-fit
  // service) has them formed now.
  const int32_t p = ctx->nFixedColumns;
  const bool leading = !kenwardRoger && p > 0 && kr->krOrder > p && !ctx->empirical && !ctx->influenceRequested &&
                       !ctx->havePrior && !ctx->oskContext && !ctx->influenceRefit;
  double* kept = leading ? nrvTakeDoubles(ctx, ctx->workPool, (double)kr->krCount * ((double)p * (p + 1) / 2 + 1))
                         : nullptr;
  if (kept)
    nrvKrCombineLeading(kr, C, ctx->asyCovParms, ddfm, ctx->threadCount, p, kept);
  else
    nrvKrCombineThreads(kr, C, ctx->asyCovParms, ddfm, kenwardRoger ? ctx->krTermWork : nullptr, ctx->threadCount);
  if (ctx->progressNotes)
    for (int64_t i = 0; i < kr->krCount; ++i) xpmlog(337, 35, (int32_t)(i + 1));
  if (kenwardRoger) {
    if (ctx->fullMmeAvailable && ctx->solutionCov && ctx->solutionCov != C)
      std::memcpy(ctx->solutionCov, C, (size_t)len * sizeof(double));
    if (ctx->residualMethod >= 2 && f != 1.0) ctx->covbScaled = 1;
  }
  return 0;
}

extern "C" int32_t nrvmmeq(NrvContext* ctx) {
  double s = ctx->residualVariance;
  bool sNumber = !std::isnan(s);
  double f = (!sNumber || s == 0.0) ? 0.0 : 1.0 / s;
  bool profiled = ctx->residualMethod >= 2;
  int32_t p = ctx->nFixedColumns;
  int32_t dim = ctx->nColsMme;
  int32_t order = ctx->sparseOrder > 0 ? ctx->sparseOrder : dim + 1;
  ctx->covbScaled = 0;
  // Outside the influence refits this is the group's solution: the areas an
  // earlier BY group took lived in its work pool, which is gone.
  if (!ctx->influenceRefit) {
    ctx->krTermWork = nullptr;
    ctx->covbUnadjusted = nullptr;
  }

  if (ctx->fullMmeAvailable) {
    if (profiled && f != 1.0) {
      if (ctx->sparseMme) scale(static_cast<double*>(ctx->sparseMmeValues), ctx->sparseMmeLen, f);
      else scale(ctx->mmeInverse, ctx->mmeInverseLen, f);
    }
    ctx->outmMode = 0;
    if (ctx->printMmeq) nrvoutm(ctx);
    if (ctx->debugMatrices && !ctx->sparseMme && ctx->mmeInverse) nrvpsym("MMEQ", ctx->mmeInverse, order);
  }
  bool swept = ctx->fullMmeAvailable && ctx->fitForm != 0 && !ctx->sparseMme && ctx->mmeInverse;
  if (swept) {
    if (ctx->progressNotes) xpmlog(337, 9);
    std::vector<double> work((size_t)order), diag((size_t)order);
    std::vector<char> own;
    char* status = ctx->sweepStatus;
    if (!status) {
      own.assign((size_t)order, '0');
      status = own.data();
    }
    status[dim] = '0';  // the response stays unswept: its row becomes the solutions
    // A variance component's diagonal block is taken first where it leads
    // the random columns (the G-scaled form of a singular G sweeps as it is).
    if (dim < kBlockedSweepMin)
      nrvhkswp(ctx, ctx->mmeInverse, 0, dim, order, status, ctx->singularTol, work.data(), diag.data(), nullptr, 1);
    else if (ctx->gSingular || !nrvLeadBlockSweep(ctx, ctx->mmeInverse, p, dim, order, status, ctx->singularTol))
      nrvBlockedSweep(ctx, ctx->mmeInverse, dim, order, status, ctx->singularTol, nullptr);
    if (ctx->gSingular) {
      ctx->gRebuildPass = 1;
      nrvg(ctx);
      ctx->gRebuildPass = 0;
      undoGScaling(ctx, ctx->mmeInverse, order);
    }
    // The covariance of the fixed effects is the leading block of these
    // equations, already on the data scale: scaling it again would put it
    // apart from the rest of the inverse (and its corner is a random row).
    if (profiled && sNumber && s != 1.0 && s != 0.0 && ctx->solutionCov == ctx->mmeInverse) ctx->covbScaled = 1;
  } else if (profiled && sNumber && s != 1.0 && !ctx->sparseMme && ctx->mmeInverse) {
    scale(ctx->mmeInverse, ctx->fixedCovSize, s);
    ctx->mmeInverse[ctx->fixedCovSize + p] *= f;
    if (ctx->mmeInverse == ctx->solutionCov) ctx->covbScaled = 1;
  }
  // Without a residual variance nothing built on the equations is a number:
  // missing values, not zeros that would print as estimates.
  if (profiled && !sNumber && ctx->mmeInverse) {
    double m = qorMissing();
    for (int64_t e = 0; e < ctx->mmeInverseLen; ++e) ctx->mmeInverse[e] = m;
  }

  bool kenwardRoger = ctx->ddfMethod == 4 || ctx->ddfMethod == 5;
  if (!ctx->influenceRefit) {
    if (ctx->influenceRequested && !ctx->influenceSkip && (kenwardRoger || ctx->empirical) &&
        ctx->solutionCov) {
      if (!ctx->covbUnadjusted) {
        nrvCheckCount(ctx, (double)ctx->fixedCovSize, 1012);
        ctx->covbUnadjusted = nrvTakeDoubles(ctx, ctx->workPool, (double)ctx->fixedCovSize);
      }
      std::memcpy(ctx->covbUnadjusted, ctx->solutionCov, (size_t)ctx->fixedCovSize * sizeof(double));
      if (profiled && sNumber && s != 1.0 && !ctx->covbScaled) scale(ctx->covbUnadjusted, ctx->fixedCovSize, s);
    } else {
      ctx->covbUnadjusted = nullptr;
    }
  }
  if (ctx->printMmeqSol) {
    ctx->outmMode = 3;
    nrvoutm(ctx);
  }
  if (ctx->debugMatrices && ctx->fullMmeAvailable && !ctx->sparseMme && ctx->mmeInverse)
    nrvpsym("MMEQ Solution", ctx->mmeInverse, order);
  // ANOVAF reads the derivative terms under any df method.
  if ((kenwardRoger || ctx->ddfMethod == 2 || ctx->anovaF) && !ctx->sparseMme) nrvkrst(ctx);
  if (ctx->empirical && ctx->empiricalXpx && ctx->mmeInverse) {
    double* meat = ctx->empiricalXpx;
    if (profiled && f != 1.0) scale(meat, ctx->fixedCovSize, f * f);
    std::vector<double> work((size_t)p * p);
    double* w = ctx->ssMatrixWork ? ctx->ssMatrixWork : work.data();
    zmxsss(ctx->mmeInverse, meat, p, w);
    std::memcpy(ctx->mmeInverse, meat, (size_t)ctx->fixedCovSize * sizeof(double));
    if (ctx->fullMmeAvailable && ctx->solutionCov && ctx->solutionCov != ctx->mmeInverse)
      std::memcpy(ctx->solutionCov, meat, (size_t)ctx->fixedCovSize * sizeof(double));
    ctx->covbScaled = 1;
  }
  return 0;
}
