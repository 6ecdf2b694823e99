// The start of a BY group's covariance-parameter fit: the fit's state, how
// each parameter scales with a profiled residual variance, the elements held
// at zero by a band, the input data sets, the starting values and the bounds.
#include <cfloat>
#include <cmath>
#include <cstring>

#include "covariance/nrv_cov_kernels.h"
#include "driver/nrv_stages.h"
#include "estimation/nrv_estimation.h"
#include "estimation/nrv_fit_state.h"
#include "likelihood/nrv_subject_mode.h"
#include "memory/nrv_pass_areas.h"
#include "qor/hk_handle.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "statements/nrvparse.h"
#include "tables/nrv_table_rec.h"
#include "state/nrv_context.h"

namespace {

const double kLog2Pi = 1.8378770664093453;
const double kInsideOne = 0.9999999999999999;  // the largest double below 1

// A band q of UN(q) and UNR(q) holds the elements at lag q and beyond at zero.
// The holds are in force from here on: without them the optimizer moves
// elements whose bounds pin them at zero.
void BandHolds(NrvContext* ctx) {
  for (int32_t b = 0; b < ctx->nCovStructs; b++) {
    const NrvCovStruct& cs = ctx->covStructs[b];
    if (ctx->gdata && !cs.residualSide) continue;
    uint8_t* held = ctx->parmHeld + cs.parmOffset;
    const int32_t q = cs.order, m = cs.dim;
    if (cs.code == NRV_COV_UN && q < m) {
      for (int32_t r = 0; r < m; r++)
        for (int32_t c = 0; c <= r; c++)
          if (r - c >= q) held[nrvPacked(r) + c] = 1;
    } else if (cs.code == NRV_COV_UNR && q < m) {
      for (int32_t a = 1; a < m; a++)
        for (int32_t c = 0; c < a; c++)
          if (a - c >= q) held[m + nrvPacked(a - 1) + c] = 1;
    } else if (cs.code == NRV_COV_UN_UN) {
      held[nrvPacked(cs.dimA)] = 1;
    }
  }
  for (int32_t i = 0; i < ctx->nCovParms; i++)
    if (ctx->parmHeld[i]) ctx->holdPresent = 1;
}

void SetInterval(NrvContext* ctx, int32_t i) {
  ctx->lowerBounds[i] = -kInsideOne;
  ctx->upperBounds[i] = kInsideOne;
}

// Off-diagonal elements of a packed a x a triangle from position f unbounded below.
void OffDiagonalFree(NrvContext* ctx, int32_t f, int32_t a) {
  for (int32_t r = 0; r < a; r++)
    for (int32_t c = 0; c < r; c++) ctx->lowerBounds[f + nrvPacked(r) + c] = -DBL_MAX;
}

void Bounds(NrvContext* ctx) {
  const int32_t total = ctx->nCovParmsAll;
  double lower = ctx->sparseMme ? kNrvSparseVarianceBound : ctx->noBound ? -DBL_MAX : 0.0;
  for (int32_t i = 0; i < total; i++) {
    ctx->upperBounds[i] = DBL_MAX;
    ctx->lowerBounds[i] = lower;
  }
  if (ctx->nCovParms < total) ctx->lowerBounds[ctx->nCovParms] = nrvVarianceFloorOf(ctx);
  for (int32_t b = 0; b < ctx->nCovStructs; b++) {
    const NrvCovStruct& cs = ctx->covStructs[b];
    if (cs.nParms == 0) continue;
    const int32_t F = cs.parmOffset, v = cs.hasVariance ? 1 : 0, m = cs.dim, t = cs.order;
    const int32_t end = F + cs.nParms;
    switch (cs.code) {
      case NRV_COV_CS:
      case NRV_COV_POM:
        ctx->lowerBounds[F + v] = -DBL_MAX;
        break;
      case NRV_COV_UN:
        if (ctx->noBound) break;
        for (int32_t r = 0; r < m; r++)
          for (int32_t c = 0; c < r; c++) {
            int32_t i = F + nrvPacked(r) + c;
            if (r - c < t) {
              ctx->lowerBounds[i] = -DBL_MAX;
            } else {
              ctx->lowerBounds[i] = 0;
              ctx->upperBounds[i] = 0;
            }
          }
        break;
      case NRV_COV_AR1:
      case NRV_COV_SP: {
        const int32_t p = F + v, sub = cs.code == NRV_COV_AR1 ? NRV_SP_POW : t;
        if (sub == NRV_SP_POW || sub == NRV_SP_POWA) {
          SetInterval(ctx, p);
          if (sub == NRV_SP_POWA)
            for (int32_t i = p + 1; i < end; i++) SetInterval(ctx, i);
        } else if (sub == NRV_SP_LEAR) {
          ctx->lowerBounds[p] = 0;
          ctx->upperBounds[p] = 0.999;
          ctx->lowerBounds[p + 1] = 0;
          ctx->upperBounds[p + 1] = DBL_MAX;
        } else {
          ctx->lowerBounds[p] = 0;
          ctx->upperBounds[p] = DBL_MAX;
          if (sub == NRV_SP_EXPA)
            for (int32_t i = p + 1; i < end; i++) ctx->lowerBounds[i] = 0;
          if (sub == NRV_SP_MATERN || sub == NRV_SP_MATHSW) ctx->lowerBounds[p + 1] = 0.001;
          if (sub == NRV_SP_EXPGA || sub == NRV_SP_GAUGA || sub == NRV_SP_SPHGA) {
            ctx->lowerBounds[p + 1] = 1e-5;
            ctx->lowerBounds[p + 2] = -DBL_MAX;
            ctx->upperBounds[p + 2] = DBL_MAX;
          }
        }
        break;
      }
      case NRV_COV_ARH1:
      case NRV_COV_CSH:
        SetInterval(ctx, F + m);
        break;
      case NRV_COV_TOEP:
        for (int32_t i = F + v; i < end; i++) {
          if (v == 0)
            SetInterval(ctx, i);
          else
            ctx->lowerBounds[i] = -DBL_MAX;
        }
        break;
      case NRV_COV_LOCAL_ADD:
      case NRV_COV_LOCAL_EXP:
      case NRV_COV_LOCAL_QUAD:
        for (int32_t i = F + v; i < end; i++) ctx->lowerBounds[i] = -DBL_MAX;
        break;
      case NRV_COV_ARMA11:
        SetInterval(ctx, F + v);
        SetInterval(ctx, F + v + 1);
        break;
      case NRV_COV_FA: {
        int32_t at = F + cs.faKind;
        for (int32_t r = 0; r < t; r++) {
          for (int32_t c = 0; c < r; c++) ctx->lowerBounds[at + c] = -DBL_MAX;
          at += r + 1;
        }
        for (int32_t i = at; i < end; i++) ctx->lowerBounds[i] = -DBL_MAX;
        break;
      }
      case NRV_COV_LIN:
        for (int32_t i = F; i < end; i++) ctx->lowerBounds[i] = -DBL_MAX;
        break;
      case NRV_COV_TOEPH:
      case NRV_COV_UNR:
        for (int32_t i = F + m; i < end; i++) SetInterval(ctx, i);
        break;
      case NRV_COV_ARMAH11:
        SetInterval(ctx, F + m);
        ctx->lowerBounds[F + m + 1] = -DBL_MAX;
        break;
      case NRV_COV_ANTE1:
        for (int32_t i = F + m; i < F + 2 * m - 1; i++) SetInterval(ctx, i);
        break;
      case NRV_COV_UN_AR1:
      case NRV_COV_UN_CS:
        if (ctx->noBound) break;
        OffDiagonalFree(ctx, F, cs.dimA);
        SetInterval(ctx, F + nrvPacked(cs.dimA));
        break;
      case NRV_COV_UN_UN:
        if (ctx->noBound) break;
        OffDiagonalFree(ctx, F, cs.dimA);
        OffDiagonalFree(ctx, F + nrvPacked(cs.dimA), cs.dimB);
        break;
      default:
        break;
    }
  }
}

// LOWERB= and UPPERB=: given values replace the defaults.
int32_t GivenBounds(NrvContext* ctx) {
  for (int32_t i = 0; i < ctx->nCovParmsAll; i++) {
    if (i < ctx->lowerBoundCount && !std::isnan(ctx->lowerBoundValues[i]))
      ctx->lowerBounds[i] = ctx->lowerBoundValues[i];
    if (i < ctx->upperBoundCount && !std::isnan(ctx->upperBoundValues[i]))
      ctx->upperBounds[i] = ctx->upperBoundValues[i];
    if (ctx->lowerBounds[i] > ctx->upperBounds[i]) {
      xpmlog(337, 170, i + 1);
      xexit(QOR_RC_ERROR, 0);
    }
  }
  return 0;
}

// With angle parameters the start is the best of six points: the scale ratio
// before every angle at 0.5 and 1.5, every angle at 0, pi/4 and 3 pi/4.
void AngleSearch(NrvContext* ctx) {
  const AnisotropyRec* an = (const AnisotropyRec*)ctx->anisoWork;
  if (!an || an->angleCount <= 0 || !an->angleList) return;
  const int32_t n = ctx->nCovParms + 1;
  HKPool* pool = ctx->workPool;
  double* best = (double*)pool->ops->allocate(pool, 8 * (int64_t)n, 0);
  if (!best) qorOutOfMemory();
  double bestValue = DBL_MAX;
  bool have = false;
  for (int32_t r = 0; r < 2; r++) {
    for (int32_t a = 0; a < 3; a++) {
      double angle = (double)(1 << a) * 0.7853981633974483 - 0.7853981633974483;
      for (int32_t i = 0; i < an->angleCount; i++) {
        int32_t k = an->angleList[i] - 1;
        ctx->theta[k] = angle;
        if (k > 0) ctx->theta[k - 1] = r == 0 ? 0.5 : 1.5;
      }
      double value = nrvf(ctx);
      if (value != DBL_MAX) value += ctx->nstar * kLog2Pi;
      if (!have || !(value > bestValue)) {
        bestValue = value;
        std::memcpy(best, ctx->theta, sizeof(double) * n);
        have = true;
      }
    }
  }
  std::memcpy(ctx->theta, best, sizeof(double) * n);
  pool->ops->free(pool, best);
}

}  // namespace

extern "C" int32_t nrvint(NrvContext* ctx) {
  // The passes' own areas, beside those of the work memory.
  if (nrvPassAreas(ctx) != 0) return 1;
  if (!ctx->theta || !ctx->thetaPrev || !ctx->hessian) return nrvStageNotAvailable(ctx, "iteration");
  // The final pass assembles the whole equations densely when a later stage
  // reads their inverse (the data pass decides which stages do).
  ctx->denseMmeSolution = (int16_t)(ctx->needFullMme && !ctx->sparseMme && ctx->fitForm != 0);
  ctx->fullMmeAvailable = ctx->denseMmeSolution;
  // Those equations are printed by the solution step (on the data scale,
  // before the sweep); without them the final likelihood pass prints the
  // equations it formed.
  ctx->mmeFinalForm = ctx->denseMmeSolution;
  // The passes place the derivative matrices by the order the work memory gave them.
  if (ctx->dfRecord) ctx->krOrder = (int32_t)ctx->dfRecord->krOrder;
  // 1. A MIVQUE0 pass gives the starting values unless nothing is iterated.
  if (ctx->nCovStructs == 0 || ctx->skipIteration || (ctx->estMethod >= 3 && ctx->estMethod <= 5)) {
    ctx->mivque0 = 0;
    ctx->mivque0Pending = 0;
  } else {
    ctx->mivque0Pending = 1;
  }
  ctx->mivque0Pieces = ctx->mivque0Pending;

  // 2. The fit's state.
  nrvSubjectWorkForget(ctx);
  ctx->nextStoragePosition = 0;
  ctx->currentSubject = 0;
  ctx->subjectObsStart = 0;
  ctx->stopCode = 0;
  ctx->iteration = 0;
  ctx->finalPass = 0;
  ctx->outmMode = 0;
  ctx->converged = 0;
  ctx->derivativesReady = 1;
  ctx->nullObjective = 0;
  ctx->m2LogLikeStart = 0;
  ctx->halvingCount = 0;
  ctx->npdNoteIteration = -1;
  ctx->gMatrixForm = -1;
  ctx->accumulateLike = 1;
  ctx->inRidgeOptimizer = 0;
  ctx->oldObjective = 1e15;
  ctx->derivsCurrent = 0;
  ctx->iterState = 1;
  ctx->nstar = ctx->nObsUsed;
  ctx->gPosDef = 1;
  // SCORING=: the expected information until the iteration the option
  // names (the convergence check ends it); under REML in the form that
  // keeps the restricted terms unless NOSCOREMOD.
  ctx->fisherScoring = ctx->scoringOn;
  ctx->scoringSign = (int16_t)(ctx->scoringOn && ctx->scoringExpected);
  if (ctx->tableRec) {
    ctx->tableRec->iterOpen = 0;
    ctx->tableRec->iterRow[1] = 0;
  }
  const int32_t c = ctx->nCovParms;
  ctx->gradient = ctx->hessian + nrvPacked(ctx->residualMethod == 3 ? c + 1 : c);

  // 3, 4. Scales of a profiled residual variance; elements a band holds.
  if (ctx->residualMethod == 2 || ctx->residualMethod == 3) nrvScaleKinds(ctx, ctx->profileScale);
  // The pool clears parmHeld for every BY group; PARMS HOLD= marks its own later.
  ctx->holdPresent = 0;
  if (ctx->covParmsConstrained && ctx->parmHeld) BandHolds(ctx);

  if (ctx->fixedSolution) std::memset(ctx->fixedSolution, 0, sizeof(double) * ctx->nFixedColumns);

  // 5 to 7. LDATA=, POM and BDATA=.
  if (nrvCovInputs(ctx) != 0) return 1;
  if (ctx->fixedSolution) std::memset(ctx->fixedSolution, 0, sizeof(double) * ctx->nFixedColumns);

  // 9. Starting values.
  ParsedStatement* parms = nullptr;
  if (nrvfst("PARMS", &parms) > 0 && parms) {
    if (ThetaParms(ctx, parms) != 0) return 1;
  } else {
    nrvset(ctx);
    AngleSearch(ctx);
  }
  // 10.
  std::memcpy(ctx->thetaPrev, ctx->theta, sizeof(double) * (c + 1));
  // The searches ran the machine: the fit itself starts at state 1.
  ctx->iterState = 1;
  if (ctx->tableRec) ctx->tableRec->iterRow[1] = 0;

  // 11. A fit that does not iterate has its estimates at once.
  if (!ctx->iterate) {
    if (!ctx->mivque0 && !ctx->skipIteration && !ctx->sscpMethod) {
      ctx->fisherScoring = 0;
      ctx->finalPass = !ctx->finalAfterEval;
      ctx->outmMode = 1;
      ctx->converged = 1;  // the estimates are final: the stages after the fit run
      const bool infoRead = nrvInfoReadAtEstimates(ctx);
      ctx->needInfo = infoRead;
      ctx->needFinalDerivatives = infoRead;
    }
    if (ctx->nCovStructs == 0 && (ctx->printAsyCov || ctx->printAsyCorr)) {
      xpmlog(337, 158);
      ctx->printAsyCov = 0;
      ctx->printAsyCorr = 0;
    }
  }
  // 12.
  ctx->profileAtStart = ctx->mivque0Pending || ctx->mivque0;

  // 13, 14. Bounds.
  Bounds(ctx);
  return GivenBounds(ctx);
}
