// Work memory of a Norva fit: every area the iterations use, sized once per BY
// group from the dimensions of the data pass. Pool A is workPool, pool B
// workPool2; the final computations give pool B back (nrvmemf).
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "driver/nrv_stages.h"
#include "memory/nrv_area.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/nrv_context.h"

namespace {

struct Sizes {
  double p, p1, t, q, q1, a, m, k, k1, K, kp, kw, kh, s, s1, w, gp, g1, rp, r1, xp, xy, x1, N;
};

Sizes Dimensions(const NrvContext* c) {
  Sizes z{};
  z.p = c->nFixedColumns;
  z.p1 = std::max(z.p, 1.0);
  z.t = c->nColsXY;
  z.q = c->nColsZ;
  z.q1 = std::max(z.q, 1.0);
  z.a = c->nColsXZY;
  z.m = c->nColsMmeY;
  z.k = c->nCovParms;
  z.k1 = std::max(z.k, 1.0);
  z.K = c->nCovParmsAll;
  z.kp = z.k * (z.k + 1) / 2;
  z.kw = z.k > 0 ? z.kp : 1;
  z.kh = z.kp + z.K;
  z.s = c->maxObsPerSubject;
  z.s1 = std::max(z.s, 1.0);
  z.w = c->repeatedModel ? c->maxRespObsPerRSubject : z.s;
  z.gp = z.q * (z.q + 1) / 2;
  z.g1 = z.q > 0 ? z.gp : 1;
  z.rp = z.w * (z.w + 1) / 2;
  z.r1 = z.s > 0 ? z.rp : 1;
  z.xp = (double)c->xpxPackedSize;
  z.xy = (double)c->xyPackedSize;
  z.x1 = z.p > 0 ? z.xp : 1;
  z.N = c->nSubjects;
  return z;
}

constexpr uint32_t kClear = NRV_AREA_CLEAR;
// Operations of one iteration beyond which a fit would run for hours.
constexpr double kMaxIterationWork = 1e12;

}  // namespace

extern "C" int32_t nrvmem(NrvContext* ctx) {
  NrvContext* c = ctx;
  HKPool* A = c->workPool;
  HKPool* B = c->workPool2;
  const Sizes z = Dimensions(c);
  const int32_t E = QOR_RC_ERROR, M = QOR_RC_NO_MEMORY;
  auto dbl = [&](HKPool* pool, double n, uint32_t f = 0) { return nrvTakeDoubles(c, pool, n, f); };
  auto chk = [&](double n) { nrvCheckCount(c, n, E); };

  // 1. Packed sizes of the parameters, of G and of one R block.
  c->covParmPackedSize = (int64_t)z.kp;
  c->covParmWorkSize = (int64_t)z.kh;
  if ((c->ddfMethod >= 4 && c->ddfMethod <= 5 && !c->gDiagonal) || c->fitForm != 0) {
    c->gPackedSize = nrvCheckPacked(c, z.q, M);
    if (c->fitForm != 1) c->rPackedSize = nrvCheckPacked(c, z.w, M);
  } else {
    c->rPackedSize = nrvCheckPacked(c, z.w, M);
  }

  // 1b. A fit whose covariance parameters are too many for this machine: every
  // parameter has its derivative of the G and R blocks, the information
  // matrix has K^2 entries, and one iteration forms K^2 traces over each
  // subject's block. Refused here, before hours of work or an exhausted memory.
  {
    // (G itself is sized and checked as its areas are taken). The R blocks
    // and their traces belong to the subject-wise form only: the mixed-model
    // equations of a fit without them never form an R block.
    const bool rBlocks = c->fitForm != 1;
    const double bytes = 8.0 * ((rBlocks ? std::max(z.K - 1, 0.0) * z.rp : 0.0) + z.K * z.K);
    const double work = rBlocks ? z.K * z.K * std::max(z.w * z.w, 1.0) * std::max(z.N, 1.0) : 0.0;
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    const double physical = pages > 0 && pageSize > 0 ? (double)pages * (double)pageSize : 0.0;
    if (z.K > 1 && ((physical > 0 && bytes > physical / 2) || work > kMaxIterationWork)) {
      xpmlog(337, 1426, (long long)z.K, bytes / 1048576.0, work);
      xexit(QOR_RC_NO_MEMORY, 0);
    }
  }

  // 2. Which side each parameter belongs to; the residual-side index areas.
  c->parmSide = nrvTakeInts(c, A, z.k1);
  bool gOther = false;
  int32_t R = 0, at = 0;
  for (int32_t b = 0; b < c->nCovStructs; b++) {
    NrvCovStruct& d = c->covStructs[b];
    if (d.residualSide) {
      double U = z.s1;
      if (c->fitForm == 0 && c->haveOutp && c->maxIncompletePerRSubject > 0) U = c->maxObsPerRSubject;
      if (c->plotRequest) U = std::max((double)c->maxObsPerRSubject, z.s1);
      d.obsIndex = nrvTakeInts(c, A, U);
      if (d.code == 7 || d.code == 8 || d.code == 9 || d.code == 11) {
        const double n = U * (d.code == 7 ? d.nCoords : d.nEffects);
        chk(n);
        d.coordValues = dbl(A, n);
      }
      d.obsPresent = nrvTakeInts(c, A, U);
      R += d.nParms;
    } else if (d.code != 1 && d.code != 2 && d.code != 3) {
      gOther = true;
    }
    for (int32_t i = 0; i < d.nParms && at < (int32_t)z.k1; i++) c->parmSide[at++] = d.residualSide ? 1 : 0;
  }
  c->nResidualParms = R;

  // 3. Parameter marks.
  if (c->covParmsConstrained) c->parmHeld = nrvTakeBytes(c, A, z.K, kClear);
  c->parmMarkA = nrvTakeBytes(c, A, z.K, kClear);
  if (c->fitForm == 2) c->parmMarkB = nrvTakeBytes(c, A, z.K, kClear);

  // 4. Derivative flags.
  chk(z.K * z.K);
  c->needDerivs = (int16_t)(c->iterate || c->clOption || c->covTestOption || c->printAsyCov || c->printAsyCorr ||
                            c->ddfMethod == 2 || c->ddfMethod == 4 || c->ddfMethod == 5 || c->anovaF ||
                            c->ordinaryOption || c->influenceRequested);
  c->needDerivs2 = (int16_t)(c->needDerivs || c->mivque0 || c->pNumDer || c->logDetH || c->havePrior);
  c->derivAreas = c->needDerivs2;
  // The passes form first and second derivatives whenever their areas exist.
  c->needGradient = c->needDerivs2;
  c->needHessian = c->needDerivs2;
  const bool flagB = c->subjectVPath || c->subjectMmePath || c->scoringExpected || c->noBound;

  // 5. Gradient, Hessian and optimizer areas.
  if (c->needDerivs2) {
    c->covHessStore = dbl(A, (z.k1 + 3) * (z.k1 + 2) / 2);
    c->covHessTail = c->covHessStore + (int64_t)z.kw;
    c->covGrad = dbl(A, z.k1, kClear);
    c->covGradB = dbl(A, z.k1, kClear);
    c->covGradC = dbl(A, z.k1);
    c->covHess = dbl(A, z.kw, kClear);
    c->covHessB = dbl(A, z.kw, kClear);
    c->covHessC = dbl(A, z.kw, kClear);
    // The passes know these areas by the names of their own parts.
    c->hessian = c->covHessStore;   // the Hessian with the gradient behind it
    c->gradTrace = c->covGrad;      // the three parts of the gradient
    c->gradQuad = c->covGradB;
    c->gradReml = c->covGradC;
    c->hessTrace = c->covHess;      // the three parts of the Hessian
    c->hessQuad = c->covHessB;
    c->hessReml = c->covHessC;
    chk(z.p1 * z.k1);
    c->betaDerivWork = dbl(B, z.p1 * z.k1);
    c->optWork = dbl(B, 5 * z.K + z.kh);
    c->optIntWork = nrvTakeInts(c, A, z.K);
    if (flagB) {
      chk(z.x1 * z.k1);
      c->xpxDerivWork = dbl(B, z.x1 * z.k1);
    }
  }

  // 6. Always.
  c->covParmPackedWork = dbl(A, z.K * (z.K + 1) / 2);
  c->asyCovParms = dbl(A, z.kh);
  c->covParmSquare = dbl(A, z.K * z.K);
  c->optWorkB = dbl(B, z.kp + 4 * z.K);

  // 7. The sweep matrix; without descriptors the data pass's crossproducts.
  if (c->nCovStructs > 0) {
    nrvCheckPacked(c, z.t, E);
    if (z.xy > 0) {
      c->sweepMatrix = dbl(A, z.xy, kClear);
      c->sweepMatrixB = dbl(B, z.xy);
    }
  } else {
    c->sweepMatrix = c->crossprod;
  }

  // 8. Estimates, parameter vectors and the REPEATED block counts.
  c->fixedVec = dbl(A, z.p1);
  c->covParmVec = dbl(A, z.K);
  c->covParmVecPrev = dbl(A, z.K);
  c->fixedSolution = c->fixedVec;     // the fixed-effect estimates
  c->mmeXpx = c->crossprod;           // [X Z y]'R^-1[X Z y] of the group or subject
  c->theta = c->covParmVec;           // the covariance parameters
  c->thetaPrev = c->covParmVecPrev;   // and those of the previous iteration
  if (c->maxSubjectBlocks != 0) {
    c->blockUsedCounts = nrvTakeInts(c, A, c->maxSubjectBlocks);
    c->blockMissingCounts = nrvTakeInts(c, A, c->maxSubjectBlocks);
  }
  c->parmMarkC = nrvTakeBytes(c, A, z.K + 1);
  c->fixedMark = nrvTakeBytes(c, A, z.p1);

  // 9. The full mixed-model equations.
  if (!c->needFullMme || c->sparseOption) {
    c->fullMmePackedSize = c->xpxPackedSize;
    c->fullMmeyPackedSize = c->xyPackedSize;
    c->mmeMatrix = c->sweepMatrix;
  } else {
    nrvCheckPacked(c, z.m, E);
    c->mmeMatrix = dbl(A, (double)c->fullMmeyPackedSize, kClear);
  }

  // 10. Empirical (sandwich) covariance.
  if (c->empirical) {
    nrvCheckPacked(c, z.p1, E);
    c->empiricalWork = dbl(A, z.x1, kClear);
    c->empiricalCount = 0;
  }

  // 11. Satterthwaite and Kenward-Roger areas.
  NrvDfRecord* df = c->dfRecord;
  if (df) df->krLeadRows = 0;  // the group's matrices are not formed yet
  const bool kr = c->ddfMethod == 4 || c->ddfMethod == 5;
  if (df && (c->ddfMethod == 2 || kr || c->anovaF)) {
    const double cc = c->residualMethod > 1 ? z.K : z.k1;
    double n, e;
    if (c->fitForm != 0 && (!c->bySubject || c->haveOutp || c->printRandomSolution || c->contrastRandom)) {
      n = c->nColsMme;
      e = (double)c->fullMmePackedSize;
    } else {
      n = z.p;
      e = z.xp;
    }
    df->krCount = (int64_t)cc;
    df->krOrder = (int64_t)n;
    df->krSize = (int64_t)e;
    df->krOrderCopy = (int64_t)n;
    df->krSizeCopy = (int64_t)e;
    if (kr) nrvCheckPacked(c, n, E);
    if (c->sparseOption) {
      df->krSparseRows = static_cast<double**>(nrvTake(c, A, z.k1 + 1, 8, kClear));
      df->krSparseCols = static_cast<double**>(nrvTake(c, A, z.k1 + 1, 8, kClear));
      for (int32_t i = 0; i < (int32_t)z.k1; i++) {
        df->krSparseRows[i] = dbl(A, n + 1);
        df->krSparseCols[i] = dbl(A, n + 1);
      }
      const double off = (double)c->sparseLength - z.m;
      if (off != 0) {
        df->krSparseRows[(int32_t)z.k1] = dbl(A, off);
        df->krSparseCols[(int32_t)z.k1] = dbl(A, off);
      }
    } else {
      chk(n * n);
      df->krDerivs = static_cast<double**>(nrvTake(c, A, cc, 8, kClear));
      for (int32_t i = 0; i < (int32_t)cc; i++) df->krDerivs[i] = dbl(A, e, kClear);
      df->krSquare = dbl(A, n * n);
      df->krSquareWork = df->krSquare;
    }
    if (kr) {
      const double pairs = cc * (cc + 1) / 2;
      chk(pairs);
      df->krPairs = static_cast<double**>(nrvTake(c, A, pairs, 8, kClear));
      for (int64_t i = 0; i < (int64_t)pairs; i++) df->krPairs[i] = dbl(A, e, kClear);
      const double tri = n * (n + 1) / 2;
      if (c->fitForm == 1) {
        chk((3 + z.K) * tri);
        df->krWork = dbl(A, (z.K + 3) * e);
      } else {
        chk(std::max((2 + z.K) * z.rp, (3 + z.K) * tri));
        df->krWork = dbl(A, std::max(z.r1 * (z.K + 2), (z.K + 3) * e));
      }
      df->krWorkArea = df->krWork;
      if (!c->gDiagonal) {
        chk((z.k1 + 1) * z.q1 * (z.q1 + 1) / 2);
        df->krGWork = dbl(A, z.g1 * (z.k1 + 1));
      }
    } else if (c->anovaF) {
      df->krWork = dbl(A, e);
    }
  }

  // 12. Row of the equations, scale flags, coordinates, optimizer bounds.
  c->mmeRow = dbl(B, z.t);
  if (c->residualMethod > 1) c->parmScaleFlags = nrvTakeInts(c, A, z.k1);
  if (c->nGCoordValues || c->nRCoordValues) c->coordWork = dbl(A, std::max(c->nGCoordValues, c->nRCoordValues));
  c->optLower = dbl(A, z.K + 1);
  c->optUpper = dbl(A, z.K + 1);
  c->lowerBounds = c->optLower;   // the bounds of the parameters
  c->upperBounds = c->optUpper;

  // 13. Per-subject areas.
  const bool local = c->localAddModel || c->localExpModel || c->localQuadModel;
  if (c->fitForm != 1 || c->fullRandomForm) {
    chk(z.p1 * z.s1 + 1);
    c->xRows = dbl(B, z.p1 * z.s1 + 1);
    chk(z.q1 * z.s1);
    c->zRows = dbl(B, z.q1 * z.s1);
    c->yValues = dbl(B, z.s1);
    c->yValuesB = dbl(B, z.s1);
    if (c->haveWeight) c->weights = dbl(B, z.s1);
    if (c->haveModRes) c->modResValues = dbl(B, z.s1);
    if (c->localPom) {
      c->pomCoefficients = dbl(A, z.p1);
      c->pomProducts = dbl(A, z.s1);
    }
    const bool blocked = c->fitForm != 1 && z.N >= 10 && !c->rSubjectNested && !local && !c->localPom;
    if (c->fitForm != 1) {
      chk(z.rp);
      c->rBlock = dbl(B, z.r1);
      c->rBlockSize = (int64_t)z.r1;
      if (blocked) {
        c->xRowsB = dbl(B, z.p1 * z.s1 + 1);
        chk(z.w * (z.w + 1));
        c->rBlockPair = dbl(B, 2 * z.r1);
        c->rBlockPairB = c->rBlockPair + (int64_t)z.r1;
        if (c->hlmAllowed && c->haveWeight) c->weightsB = dbl(B, z.s1);
      }
      c->rVec = dbl(B, z.w);
      chk(z.p1 * z.w);
      c->rXWork = dbl(B, z.p1 * z.w);
      if (c->needDerivs2) {
        if (c->hlmAllowed) {
          c->rDerivWork = dbl(B, z.r1);
        } else {
          chk(z.rp * z.k1);
          c->rDerivWork = dbl(B, z.r1 * z.k1);
          c->rDerivVec = dbl(B, z.w * z.k1);
        }
        if (c->rNonlinear || (kr && c->gNonlinear)) c->rDeriv2Work = dbl(B, z.r1);
      }
      c->rSquare = dbl(B, (c->needDerivs2 || c->empirical) ? z.w * z.w : z.w);
    }
    chk(z.q1 * z.w);
    chk(z.w * z.t);
    c->zrWork = dbl(B, z.w * z.q1);
    c->zrWorkB = dbl(B, z.w * z.q1);
    c->xrWork = dbl(B, z.t * z.w);
    if (c->fitForm == 0) {
      if (c->hlmAllowed) {
        c->markBytes = nrvTakeBytes(c, A, z.s1);
        c->vecWorkA = dbl(B, z.s1);
        c->gSquare = dbl(B, z.s1);
        if (flagB || c->havePrior) {
          nrvCheckPacked(c, z.p1, E);
          c->fixedPackedWork = dbl(B, z.x1);
        }
      }
      c->intWork = nrvTakeInts(c, B, z.k1);
      return 0;
    }
    if (c->fitForm == 1 && !c->fullRandomForm && c->rNonlinear) c->rDeriv2Work = nullptr;
  }

  // 14. G-side areas (fitForm 1 and 2).
  if (!c->gDiagonal) chk(z.g1);
  c->gMatrix = dbl(A, c->gDiagonal ? z.q1 : z.g1);
  c->gDerivA = dbl(B, z.kw);
  c->gDerivB = dbl(B, z.kw);
  if (z.a > 0) c->vecWorkA = dbl(B, z.a);
  // With a diagonal G these are read a row at a time (the print of G) or not
  // at all: the compact record's fit, whose triangle of q would not fit,
  // takes a row.
  const bool gRow = c->gDiagonal && nrvRecordCompact(c);
  if (!c->sparseOption && !gRow) chk(z.g1);
  c->gWork = dbl(B, c->sparseOption || gRow ? z.q1 : z.g1);
  if (!c->gDiagonal || c->fitForm == 2 || gOther) {
    chk(z.q1 * z.q1);
    c->gSquare = dbl(B, z.q1 * z.q1);
  } else {
    c->gSquare = dbl(B, gRow ? z.q1 : z.g1);
  }
  const bool zWorkWanted = !c->sparseOption && (c->finalAfterEval || c->printCovBI ||
                                                (c->printMmeq && !c->needFullMme) || c->scoringExpected);
  double zc;
  if (c->gDiagonal && (c->globalCrossprod || c->subjectMmePath)) zc = z.t * z.q1;
  else if (c->gDiagonal) zc = z.p1 * z.q1;
  else zc = z.q1 * z.a;
  c->zWork = nullptr;
  if (c->havePrior && (!c->globalCrossprod || (c->estMethod >= 3 && c->estMethod <= 5))) {
    chk(zc);
    c->zWork = dbl(A, zc);
  } else if (!c->globalCrossprod || zWorkWanted) {
    chk(zc);
    c->zWork = dbl(B, zc);
  }
  if (!c->sparseOption && (c->fitForm == 2 || !c->gDiagonal || zWorkWanted || c->havePrior || c->influenceRequested))
    c->gVecWork = dbl(B, z.g1);
  if (c->finalAfterEval) {
    if (z.m != z.p1) c->mmeTail = dbl(A, z.m - z.p1);
    if (c->mStoreBySubject) {
      chk(z.g1 * z.N);
      chk(z.p1 * z.q1 * z.N);
      c->subjGBlocks = dbl(A, z.g1 * z.N);
      c->subjXZBlocks = dbl(A, z.p1 * z.q1 * z.N);
    } else if (z.m != z.p1) {
      c->subjGBlocks = dbl(A, z.m - z.p1);
    }
    c->zVec = dbl(B, z.q1);
    c->xzWork = dbl(B, z.p1 * z.q1);
    c->xzWorkB = dbl(B, z.p1 * z.q1);
  }
  if (c->fitForm == 2) {
    chk(z.K * z.K);
    chk(z.q1 * z.q1);
    if (!c->finalAfterEval) {
      c->zVec = dbl(B, z.q1);
      c->xzWork = dbl(B, z.p1 * z.q1);
      c->xzWorkB = dbl(B, z.p1 * z.q1);
    }
    c->gVecWork2 = dbl(B, z.g1);
    c->xxWork = dbl(B, z.p1 * z.p1);
    c->zzWork = dbl(B, z.q1 * z.q1);
  }
  if (gOther && z.g1 > 0) c->gStructWork = dbl(B, z.g1);
  if (flagB || c->havePrior) c->fixedPackedWork = dbl(B, z.x1);
  if (R > 0) {
    chk(z.q1 * R);
    chk(R * z.g1);
    chk(z.q1 * z.p1 * R);
    c->rParmZ = dbl(B, z.q1 * R);
    c->rParmG = dbl(B, z.g1 * R);
    c->rParmXZ = dbl(B, z.p1 * z.q1 * R);
  }
  c->intWork = nrvTakeInts(c, A, z.q1);
  c->markBytes = nrvTakeBytes(c, A, z.q1);
  if (c->bdata) {
    chk(z.q1 + z.m - z.p1);
    c->bdataWork = dbl(A, z.m - z.p1 + z.q1);
  }
  return 0;
}
