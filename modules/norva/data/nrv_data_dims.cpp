// The settings and dimensions the data pass derives before the second read:
// the evaluation path, the covariance parameter counts, the random-effect
// columns and the packed sizes of the equations.
#include <algorithm>
#include <cmath>

#include "covariance/nrv_cov_kernels.h"
#include "data/nrv_data_pass.h"
#include "memory/nrv_area.h"
#include "memory/nrv_pass_areas.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/nrv_context.h"
#include "state/nrv_plots.h"
#include "statements/nrvparse.h"
#include "statements/stmt_access.h"

namespace {

constexpr double kMaxElements = 9007199254740992.0;  // 2^53

bool MomentsMethod(const NrvContext* c) { return c->estMethod >= 3 && c->estMethod <= 5; }

// A graph request of the residual kind that needs conditional (1) or
// marginal (0) values.
}  // namespace

bool nrvResidualGraphs(const NrvContext* c, int conditional) {
  const NrvPlotRequest* r = c->plotRequest;
  for (const NrvGraphRequest* g = r ? r->first : nullptr; g; g = g->next) {
    const bool residual = (g->type >= NRV_GRAPH_RESIDUAL && g->type <= NRV_GRAPH_BOX) || g->type == NRV_GRAPH_PEARSON;
    if (residual && g->kind == (conditional ? 2 : 1)) return true;
  }
  return false;
}

namespace {

bool ResidualGraphs(const NrvContext* c, int conditional) { return nrvResidualGraphs(c, conditional); }

// A count that becomes a 32-bit field: beyond the range, 337/349 and 1016.
int32_t Narrow(NrvContext* c, double n) {
  if (!(n <= 2147483647.0)) {
    xpmlog(337, 349);
    nrvEndStep(c, QOR_RC_NO_MEMORY);
  }
  return (int32_t)n;
}

// T(n) of a packed size kept in the context: beyond 2^53, 337/349 and 1016.
int64_t PackedField(NrvContext* c, double n) {
  const double t = n * (n + 1.0) / 2.0;
  if (!(t <= kMaxElements)) {
    xpmlog(337, 349);
    nrvEndStep(c, QOR_RC_NO_MEMORY);
  }
  return (int64_t)std::floor(t + 0.5);
}

// Parameters of one descriptor (its dim and order already adjusted); nq is the
// running total before it, for the 1-based numbers of the Matern smoothness
// and the anisotropy angle.
int32_t ParmsOf(const NrvCovStruct& d, int32_t nq, int32_t* maternParm, int32_t* angleParm) {
  const int32_t dd = d.dim, b = d.order, h = d.hasVariance ? 1 : 0, t = d.nCoords, s = d.faKind;
  switch (d.code) {
    case 1: case 8: return 1;
    case 2: return 1 + h;
    case 3: case 21: return dd * (dd + 1) / 2;
    case 4: case 7: {
      int32_t c = b == 9 ? 2 * t : b == 8 ? t : 1;
      c += h;
      if (b == 12) c += 1;
      if (b == 10 || b == 11) {
        c += 1;
        *maternParm = nq + c;
      }
      if (b >= 13 && b <= 15) {
        c += 2;
        *angleParm = nq + c;
      }
      return c;
    }
    case 5: case 16: case 17: return dd + 1;
    case 6: return h + std::min(dd, b) - 1;
    case 9: case 11: return dd + h;
    case 10: return h + 1;
    case 13: return 2 + h;
    case 14: return b * dd - b * (b - 1) / 2 + s;
    case 15: return b;
    case 18: return dd + std::min(dd, b) - 1;
    case 19: return dd + 2;
    case 20: return 2 * dd - 1;
    case 22: case 23: return d.dimA * (d.dimA + 1) / 2 + 1;
    case 24: return d.dimA * (d.dimA + 1) / 2 + d.dimB * (d.dimB + 1) / 2;
    default: return 0;
  }
}

// The random-effect solution of a fit in the block form's family comes from
// its final pass's reduced rows, without the whole equations (the test hook
// that takes the whole form's areas keeps the whole equations too).
bool BlockSolution(const NrvContext* c) { return !nrvPassAreasTestWhole && nrvBlockSolutionFamily(c); }

}  // namespace

void nrvDataPaths(NrvContext* ctx) {
  NrvContext* c = ctx;
  const bool B = c->bySubject != 0;
  const bool C = c->haveOutp || ResidualGraphs(c, 1);
  const bool q = c->nColsZ > 0;
  c->globalCrossprod = (int16_t)(c->nCovStructs == 0 || MomentsMethod(c) ||
                                 (c->estMethod == 0 && c->fitForm == 1 && !B && c->gDiagonal && !c->noBound));
  c->subjectMmePath = (int16_t)(c->estMethod == 0 && c->fitForm == 1 && !B && !c->globalCrossprod);
  c->subjectVPath = (int16_t)(c->estMethod == 0 && !c->globalCrossprod && !c->subjectMmePath);
  c->evalPath = c->subjectMmePath ? 1 : c->globalCrossprod ? 2 : 0;

  const ParsedStatement* proc = nrvFirstStatement();
  const bool scoringGiven = nrvBit(proc, 2) != 0;
  c->scoringMaxIter = nrvNum(proc, 10, -1.0);
  c->scoringOn = (int16_t)(c->nCovStructs > 0 && (c->scoringMaxIter > -1 || scoringGiven));
  if (c->scoringOn && c->scoringMaxIter == -1.0) c->scoringMaxIter = 1.0;
  c->scoringExpected = (int16_t)(c->scoringOn && c->estMethod == 0 && !nrvBit(proc, 24));

  const int d = c->ddfMethod;
  const bool A = ((d != 2 && d != 4 && d != 5) && !c->anovaF) || c->fitForm == 0 ||
                 (B && !C && !c->printRandomSolution);
  c->needFullMme = (int16_t)(q && (c->printMmeq || c->printMmeqSol || (C && !B) || c->contrastRandom ||
                                   (c->printRandomSolution && (!B || c->havePrior) && !BlockSolution(c)) ||
                                   !(A && (c->subjectVPath || !c->scoringExpected))));
  // Without the whole equations the final pass solves each subject's random
  // effects from its own blocks, with the fixed-effects solution and root of
  // a complete pass at the same parameters; with the predictions it keeps
  // every subject's blocks whole.
  c->finalAfterEval = (int16_t)(B && !c->needFullMme && (C || c->printRandomSolution));
  c->mStoreBySubject = (int16_t)(c->finalAfterEval && (c->haveOutp || ResidualGraphs(c, 1) ||
                                                       (c->residualOption && q)));

  if (c->sparseOption) {
    if (!c->globalCrossprod || c->nCovStructs == 0 || MomentsMethod(c)) {
      xpmlog(337, 98);
      nrvEndStep(c, QOR_RC_ERROR);
    }
    c->ddfMethod = 3;
  }
}

void nrvCountCovParms(NrvContext* ctx) {
  NrvContext* c = ctx;
  int32_t nq = 0, maternCount = 0, angleCount = 0;
  MaternCache* matern = static_cast<MaternCache*>(c->maternWork);
  AnisotropyRec* aniso = static_cast<AnisotropyRec*>(c->anisoWork);
  for (int32_t k = 0; k < c->nCovStructs; k++) {
    NrvCovStruct& d = c->covStructs[k];
    if (d.code == 7 && d.order >= 13 && d.nCoords != 2) {
      xpmlog(337, 911);
      nrvEndStep(c, QOR_RC_ERROR);
    }
    d.parmOffset = nq;
    if (!d.residualSide && c->gdata) {
      d.nParms = 0;
      continue;
    }
    if (d.isResidualEffect) d.dim = c->maxObsPerRSubject;
    const int code = d.code;
    if ((code == 3 || code == 6 || code == 14 || code == 18 || code == 21) && d.order < NRV_UNBANDED &&
        d.order > d.dim)
      d.order = d.dim;
    if (code == 14 && d.faKind == NRV_UNBANDED) d.faKind = d.dim;
    int32_t maternParm = 0, angleParm = 0;
    d.nParms = ParmsOf(d, nq, &maternParm, &angleParm);
    if (maternParm) {
      if (matern && matern->smoothList) matern->smoothList[maternCount] = maternParm;
      maternCount++;
    }
    if (angleParm) {
      if (aniso && aniso->angleList) aniso->angleList[angleCount] = angleParm;
      angleCount++;
    }
    if (code == 24 || ((code == 3 || code == 21) && d.order < d.dim)) c->covParmsConstrained = 1;
    nq += d.nParms;
  }
  c->nCovParms = nq;
  c->nCovParmsAll = nq + 1;
  if (c->printAll) xpslog("nq = %d\n", nq);
  if (matern) {
    matern->smoothCount = maternCount;
    const double m = std::max(c->maxRespObsPerRSubject, c->maxObsPerSubject);
    double pairs = m * (m - 1) / 2;
    if (pairs == 0 || pairs < 101) matern->cacheOn = 0;
    if (matern->cacheOn) {
      pairs = std::min(std::floor(pairs * matern->capFraction), 500.0);
      matern->capacity = (int64_t)pairs;
      matern->keys = nrvTakeDoubles(c, c->workPool, pairs, NRV_AREA_CLEAR);
      matern->values = static_cast<double(*)[6]>(nrvTake(c, c->workPool, pairs, 48, NRV_AREA_CLEAR));
    } else {
      matern->keys = nullptr;
      matern->values = nullptr;
      matern->capacity = 0;
      matern->capFraction = 0;
    }
  }
  if (aniso) aniso->angleCount = angleCount;
  if (c->logNote) xpmlog(337, 34);
}

void nrvDataDimensions(NrvContext* ctx) {
  NrvContext* c = ctx;
  const double p = c->nFixedColumns;
  const bool haveP = c->repeatedSubjects && c->repeatedSubjects->count > 0;
  double q = 0;
  int32_t gCoords = 0, rIndex = 0, rCoords = 0;
  double blocks = c->fitForm == 0 ? 1 : haveP ? (double)c->repeatedSubjects->levelCount[0] : c->maxObsPerSubject;
  for (int32_t k = 0; k < c->nCovStructs; k++) {
    NrvCovStruct& d = c->covStructs[k];
    if (!d.residualSide) {
      d.nColumns = Narrow(c, (double)d.dim * d.blockSubjects);
      q += d.nColumns;
      if (d.code == 7) {
        const double n = (double)d.nColumns * d.nCoords;
        d.coordValues = nrvTakeDoubles(c, c->workPool, n, NRV_AREA_CLEAR);
      }
      if (d.groupLevel == 0) gCoords += d.nCoords;
      blocks = std::max(blocks, (double)d.blockSubjects);
    } else if (d.groupLevel == 0) {
      rIndex += d.nEffects;
      rCoords += d.nCoords;
    }
  }
  c->nColsZ = Narrow(c, q);
  c->nGCoordValues = gCoords;
  c->nRIndexValues = rIndex;
  c->nRCoordValues = rCoords;
  c->maxSubjectBlocks = Narrow(c, blocks);
  c->nColsXY = Narrow(c, p + 1);
  c->nColsXZ = Narrow(c, p + q);
  c->nColsXZY = Narrow(c, p + q + 1);
  // p + q S is formed in double: as a product of two 32-bit counts it can
  // wrap before any size check sees it.
  const double mme = p + q * (double)c->nSubjects;
  c->nColsMme = Narrow(c, mme);
  c->nColsMmeY = Narrow(c, mme + 1);
  c->mmePackedSize = PackedField(c, p + q);
  c->mmeyPackedSize = c->mmePackedSize + (int64_t)(p + q + 1);
  // The sizes of the equations of all subjects follow from these: the work
  // memory forms them again for every BY group.
  c->solutionCovSize = c->fullMmeSize = 0;
  c->sparseOrder = 0;
}
