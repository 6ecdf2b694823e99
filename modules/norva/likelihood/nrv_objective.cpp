// The objective of one evaluation from the terms of the likelihood pass: the
// fixed-effects sweep of [X y]'V^-1[X y] gives the GLS solution, r'V^-1 r,
// log det X'V^-1X and the rank of X; then the residual variance and the
// objective (-2 log likelihood without the constant).
#include <cfloat>
#include <cmath>
#include <cstring>

#include "covariance/nrv_gmatrix.h"
#include "covariance/nrv_sweep.h"
#include "likelihood/nrv_likelihood.h"
#include "likelihood/nrv_lik_util.h"
#include "likelihood/nrv_sparse_inverse.h"
#include "tables/nrv_listings.h"
#include "tables/nrv_matrix_tables.h"
#include "qor/linalg/factorizations.h"
#include "qor/services.h"
#include "state/nrv_context.h"

namespace {

bool inFinalWork(const NrvContext* ctx) {
  return ctx->finalPass || (ctx->influenceRun && ctx->influenceIterating);
}

// The residual variance once the terms are complete.
void residualVariance(NrvContext* ctx) {
  int32_t c = ctx->nCovParms;
  int32_t mode = ctx->residualMethod;
  if (mode == 3) {
    ctx->sigma2 = ctx->theta[c];
    return;
  }
  if (mode == 1 && (ctx->iteration > 0 || (!ctx->iterate && !ctx->profileAtStart))) {
    ctx->sigma2 = c > 0 ? ctx->theta[c - 1] : nrvMissing();
    return;
  }
  if (ctx->nstar == 0) {
    ctx->sigma2 = nrvMissing();
    ctx->theta[c] = nrvMissing();
    return;
  }
  double s = ctx->p2 / ctx->nstar;
  if (s < nrvVarianceFloorOf(ctx)) s = 0.0;
  ctx->sigma2 = s;
  ctx->theta[c] = s;
}

}  // namespace

extern "C" int32_t nrvl(NrvContext* ctx) {
  const int32_t p = ctx->nFixedColumns;
  const int32_t c = ctx->nCovParms;
  const bool finalWork = inFinalWork(ctx);
  // An infeasible pass stays infeasible: in the final pass the products
  // below are still formed, but the objective keeps DBL_MAX so that fit
  // statistics and influence distances never see a finite value for it.
  bool infeasible = false;
  if (std::isnan(ctx->p1) || ctx->p1 == DBL_MAX) {
    ctx->objective = DBL_MAX;
    infeasible = true;
    if (!finalWork) return (!ctx->iterate && ctx->iteration != 0 && ctx->finalAfterEval) ? 0 : 1;
  }

  const bool sweepHere = !ctx->skipXpxSweep && !ctx->skipXpxSweep2 && !ctx->noFixedXpx;
  if (sweepHere && ctx->printXpx) nrvpsym("xpx", ctx->xpxV, p + 1);
  if (!infeasible) ctx->objective = 0.0;

  if (ctx->finalPass && !ctx->posteriorSampling && !ctx->influenceRun &&
      (ctx->printMmeq || (!ctx->denseMmeSolution && ctx->printMmeqSol))) {
    double s2 = ctx->sigma2;
    if (!std::isnan(s2) && s2 >= nrvResidualFloorOf(ctx)) {
      bool scale = ctx->residualMethod >= 2 && 1.0 / s2 != 1.0;
      if (scale)
        for (int64_t i = 0; i < ctx->xpxSize; ++i) ctx->xpxV[i] /= s2;
      int32_t keep = ctx->outmMode;
      const int16_t keepCovBI = ctx->printCovBI;
      ctx->printCovBI = 0;  // printed below, once the residual variance is known
      ctx->outmMode = 2;
      nrvoutm(ctx);
      ctx->outmMode = keep;
      ctx->printCovBI = keepCovBI;
      if (scale)
        for (int64_t i = 0; i < ctx->xpxSize; ++i) ctx->xpxV[i] *= s2;
    }
    if (c != 0 && !sweepHere) std::memcpy(ctx->xpxV, ctx->xpxRoot, sizeof(double) * ctx->xpxSize);
  }

  // The final X'V^-1X, unswept, for the degrees of freedom and the tests
  // (the equations' pass keeps the whole [X Z]'R^-1[X Z] in xpxBuffer, whose
  // leading block is X'R^-1X: the tests need X'V^-1X, kept apart).
  const bool keepFinal = ctx->finalPass && !ctx->influenceRun && !ctx->posteriorSampling && sweepHere;
  double* finalXvx = nrvEquationsKeepCrossproduct(ctx) ? ctx->xtVinvX : ctx->xpxBuffer;
  if (keepFinal && finalXvx) std::memcpy(finalXvx, ctx->xpxV, sizeof(double) * ctx->xpxYRow);

  // InvCovB is [X y]'V^-1[X y] itself, unswept, where xpxV holds it (order
  // p + 1): kept here and printed after the sweep on the scale of the
  // residual variance the sweep gives.
  double* invCovB = nullptr;
  const int64_t invCovBBytes = 8 * ctx->xpxSize;
  if (ctx->finalPass && !ctx->posteriorSampling && !ctx->influenceRun && ctx->printCovBI && sweepHere &&
      !infeasible && ctx->xpxSize == (int64_t)(p + 1) * (p + 2) / 2) {
    invCovB = static_cast<double*>(nrvStepTemp(ctx, invCovBBytes, 0x3006));
    std::memcpy(invCovB, ctx->xpxV, (size_t)invCovBBytes);
  } else if (ctx->finalPass && !ctx->posteriorSampling && !ctx->influenceRun && ctx->printCovBI && ctx->sparseMme &&
             ctx->spIndex && !infeasible && ctx->xpxSize == (int64_t)(p + 1) * (p + 2) / 2) {
    // The sparse factor holds no [X y]'V^-1[X y]: the Schur complement of
    // its random block gives it.
    invCovB = static_cast<double*>(nrvStepTemp(ctx, invCovBBytes, 0x3006));
    nrvSparseBorderedCrossproduct(ctx, invCovB);
  }

  // d stays 0 when nothing is swept here.
  double d = 0.0;
  if (sweepHere) {
    char* status = ctx->sweepStatus;
    int rank = 0;
    // The response column is unswept: another sweep (the MIVQUE0 solve) may
    // have left its mark there, and the sweep takes its signs from it.
    status[p] = '0';
    if (p > 0) {
      // The sweep's work row and diagonal take p + 1 doubles each, one more
      // than the work rows of p the context holds.
      int64_t bytes = 16 * (int64_t)(p + 1);
      double* work = static_cast<double*>(nrvStepTemp(ctx, bytes, 0x3006));
      double* diag = work + p + 1;
      if (ctx->swpSerial)
        rank = nrvswp(ctx->xpxV, 0, p, p + 1, status, work, ctx->singularTol, diag, &d, 1);
      else
        rank = nrvhkswp(ctx, ctx->xpxV, 0, p, p + 1, status, ctx->singularTol, work, diag, &d, 1);
      nrvStepFree(ctx, work, bytes, 0x3006);
    }
    status[p] = '0';
    ctx->residDf = ctx->nObsUsed - rank;
    if (!ctx->swpSerial && ctx->iterate && ctx->iteration > 0 && ctx->savedSweepStatus &&
        std::memcmp(status, ctx->savedSweepStatus, (size_t)p) != 0) {
      int32_t j = 0;
      while (status[j] == ctx->savedSweepStatus[j]) ++j;
      bool wasOff = ctx->savedSweepStatus[j] == '0';
      if (ctx->iterDetails || ctx->posteriorSampling) {
        if (!ctx->posteriorSampling) {
          // At a trial point of the optimizer a note (ITDETAILS), else a warning.
          if (ctx->inRidgeOptimizer)
            xpmlog(337, wasOff ? 184 : 180, j + 1, ctx->iteration);
          else
            xpmlog(337, wasOff ? 183 : 182, j + 1, ctx->iteration);
        } else if (!ctx->rankChangeNoted) {
          xpmlog(337, wasOff ? 179 : 178, j + 1, ctx->iteration);
          ctx->rankChangeNoted = 1;
        }
      }
      ctx->objective = DBL_MAX;
      infeasible = true;
      if (!finalWork) return 0;
    }
  }

  ctx->nstar = ctx->estMethod != 0 ? ctx->nObsUsed : ctx->residDf;
  if (ctx->iteration == 0 || (ctx->iteration == 1 && ctx->evalOnly)) {
    ctx->xRank = ctx->nObsUsed - ctx->residDf;
    if (!ctx->sparseMme && ctx->savedSweepStatus && sweepHere)
      std::memcpy(ctx->savedSweepStatus, ctx->sweepStatus, (size_t)p);
  }
  if (sweepHere) {
    std::memcpy(ctx->fixedSolution, ctx->xpxV + ctx->xpxYRow, sizeof(double) * p);
    if (ctx->qDetail) nrvpsym("inv[X'inv(V) X]", ctx->xpxV, p + 1);
  }

  if (!infeasible) {
    if (ctx->haveWeight && ctx->fitForm == 1 &&
        ((ctx->gDiagonal && !ctx->noBound) || ctx->gPosDef || ctx->mivque0Pending))
      ctx->p1 -= ctx->logWeightSum;
    if (sweepHere && (ctx->mivque0Pending || !ctx->givenResiduals || (ctx->bdata && !ctx->gPosDef)))
      ctx->p2 += ctx->xpxV[ctx->xpxSize - 1];
    if (ctx->remlTerm) ctx->p3 = std::isnan(d) ? nrvMissing() : ctx->p3 + d;
  }

  residualVariance(ctx);

  if (invCovB) {
    const double s2 = ctx->sigma2;
    if (!std::isnan(s2) && s2 >= nrvResidualFloorOf(ctx)) {
      if (ctx->residualMethod >= 2 || ctx->nCovStructs == 0)
        for (int64_t i = 0; i < ctx->xpxSize; ++i) invCovB[i] /= s2;
      double* keepCov = ctx->solutionCov;
      const int32_t keepMode = ctx->outmMode;
      const int16_t keepMmeq = ctx->printMmeq;
      ctx->solutionCov = invCovB;
      ctx->printMmeq = 0;
      ctx->outmMode = 2;
      nrvoutm(ctx);
      ctx->outmMode = keepMode;
      ctx->printMmeq = keepMmeq;
      ctx->solutionCov = keepCov;
    }
    nrvStepFree(ctx, invCovB, invCovBBytes, 0x3006);
  }

  // Without the whole equations the swept [X y]'V^-1[X y] is the covariance
  // of the fixed effects with the solution behind it, on the scale of the
  // profiled residual variance: the solution of the equations works on it in
  // place.
  // With them, the pass has assembled the whole bordered equations there.
  if (keepFinal && ctx->solutionCov && !ctx->sparseMme) {
    if (!ctx->fullMmeAvailable) std::memcpy(ctx->solutionCov, ctx->xpxV, sizeof(double) * ctx->xpxSize);
    ctx->mmeInverse = ctx->solutionCov;
    ctx->mmeInverseLen = ctx->fullMmeAvailable ? ctx->fullMmeSize : ctx->xpxSize;
    ctx->residualVariance = ctx->sigma2;
  }

  // The sparse factor's final pass leaves the covariance of the fixed
  // effects with the solution behind it in xpxV, as the sweep does.
  if (ctx->finalPass && !ctx->influenceRun && !ctx->posteriorSampling && ctx->sparseMme && ctx->solutionCov) {
    std::memcpy(ctx->solutionCov, ctx->xpxV, sizeof(double) * ctx->xpxSize);
    ctx->mmeInverse = ctx->solutionCov;
    ctx->mmeInverseLen = ctx->xpxSize;
    ctx->residualVariance = ctx->sigma2;
  }

  const bool profiled = ctx->residualMethod >= 2 || (ctx->iteration == 0 && (ctx->iterate || ctx->profileAtStart));
  const double floor = nrvResidualFloorOf(ctx);
  if (profiled && (std::isnan(ctx->sigma2) || ctx->sigma2 < floor)) {
    if ((ctx->iterDetails || !ctx->inRidgeOptimizer) && ctx->iteration != ctx->npdNoteIteration) {
      xpmlog(337, ctx->inRidgeOptimizer ? 177 : 181, ctx->iteration);
      ctx->npdNoteIteration = ctx->iteration;
    }
    ctx->objective = DBL_MAX;
    infeasible = true;
    if (!finalWork) return 0;
  }

  if (!infeasible) {
    double n = ctx->nstar;
    if (ctx->residualMethod == 3 && !std::isnan(ctx->sigma2))
      ctx->objective = n * std::log(ctx->sigma2) + ctx->p1 + ctx->p2 / ctx->sigma2 + ctx->p3;
    else if (profiled)
      ctx->objective = n * std::log(ctx->sigma2) + ctx->p1 + n + ctx->p3;
    else
      ctx->objective = ctx->p1 + ctx->p2 + ctx->p3;
  } else {
    ctx->objective = DBL_MAX;
  }

  if (ctx->qDetail) xpslog(" nstar = %d%n", ctx->nstar);
  if (ctx->critTrace) {
    xpslog("%n");
    xpslog(" iteration = %d ", ctx->iteration);
    nrvpvd(" theta", ctx->theta, profiled ? c + 1 : c);
    xpslog(" p1 = %16.12f ", ctx->p1);
    xpslog(" p2 = %16.12f ", ctx->p2);
    if (sweepHere) xpslog(" p3 = %16.12f%n", ctx->p3);
    xpslog(" sigma2 = %16.12f ", ctx->sigma2);
    if (sweepHere || (ctx->finalPass && !ctx->posteriorSampling && !ctx->influenceRun))
      nrvpvd(" beta", ctx->fixedSolution, p);
    xpslog(" objective = %16.12f", ctx->objective);
    xpslog(" old objective = %16.12f ", ctx->oldObjective);
    xpslog(" diff = %16.12f%n", ctx->objective - ctx->oldObjective);
  }

  if (ctx->printIterations && ctx->iterate) {
    ctx->funcEvalCount += 1;
    if (ctx->funcEvalCount > ctx->maxFunc) {
      ctx->stopCode = -2;
      return 1;
    }
  }

  if (!ctx->iterate && ctx->iteration != 0 && ctx->finalAfterEval && !finalWork && sweepHere)
    nrvFactorXpxRoot(ctx, ctx->empiricalRow);
  return 0;
}
