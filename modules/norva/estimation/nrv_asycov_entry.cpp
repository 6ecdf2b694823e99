// nrvasy: the information matrix after the fit, its inverse on the
// reported scale, the rank messages of the df methods and the AsyCov and
// AsyCorr tables.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "estimation/nrv_asycov.h"
#include "names/nrv_names.h"
#include "output/nrv_fit_tables.h"
#include "tables/nrv_table_helpers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/nrv_context.h"

namespace {

// Index into a packed lower triangle, the same for either order of i and j: at(2, 1) and at(1, 2)
// both give 2 * 3 / 2 + 1 = 4.
inline int64_t at(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// One matrix table: Row, CovParm and the columns CovP1 .. CovPe.
void matrixTable(NrvContext* ctx, const double* a, int32_t e, int32_t title, const char* name, const char* path) {
  NrvTableRec* rec = ctx->tableRec;
  if (!rec || e <= 0) return;
  const int32_t width = ctx->nameWidth > 0 ? ctx->nameWidth : 16;
  std::vector<char> label((size_t)width + 1, ' ');
  // Sized once, because the table record is given the address of each cell and of row and label;
  // the row loop only refills them before nrvtput.
  std::vector<double> cells(e);
  int32_t row = 0;
  int32_t shown = width;
  if (ctx->covParmNameWidth > 0 && ctx->covParmNameWidth < shown) shown = ctx->covParmNameWidth;
  nrvtsu(rec, nullptr, title, name, e);
  nrvtai(rec, &row, 245, "Row");
  nrvtas(rec, shown, label.data(), 226, "CovParm");
  char colName[16];
  for (int32_t j = 0; j < e; ++j) {
    std::snprintf(colName, sizeof colName, "CovP%d", j + 1);
    nrvtadg(rec, &cells[j], nullptr, 573, j + 1, colName, "CovP");
  }
  nrvtini(rec);
  nrvtout(rec, path);
  NrvNameState st{};
  for (int32_t i = 0; i < e; ++i) {
    row = i + 1;
    nrvnamc(ctx, i, label.data(), &st);
    for (int32_t j = 0; j < e; ++j) {
      double v = a[at(i, j)];
      // Tiny magnitudes print as exact zeros, in correlations too; a NaN fails the comparison and
      // is passed on.
      cells[j] = std::fabs(v) < ctx->residVarMin ? 0.0 : v;
    }
    nrvtput(rec);
  }
  nrvtcls(rec);
}

}  // namespace

int32_t nrvasy(NrvContext* ctx) {
  const int32_t c = ctx->nCovParms;
  const int32_t profiled = ctx->residualMethod >= 2;
  // A profiled residual variance adds a last row and column at index c, after the c optimized
  // parameters.
  const int32_t e = profiled ? c + 1 : c;
  const int32_t needsMatrix = ctx->ddfMethod == 2 || ctx->ddfMethod == 4 || ctx->ddfMethod == 5 || ctx->anovaF;
  NrvAsyInput in{};
  in.c = c;
  in.profiled = profiled;
  in.gradTrace = ctx->gradTrace;
  in.gradQuad = ctx->gradQuad;
  in.gradReml = ctx->gradReml;
  in.hessTrace = ctx->hessTrace;
  in.hessQuad = ctx->hessQuad;
  in.hessReml = ctx->hessReml;
  in.remlTerm = ctx->remlTerm;
  in.fisherScoring = ctx->fisherScoring;
  in.scoringSign = ctx->scoringSign;
  // The sparse factor's Hessian is that of the profiled objective; with the
  // residual variance a parameter of its own (MIVQUE0 without iterations) it
  // is the G block of the whole one, as in the dense equations.
  in.sparseMme = ctx->sparseMme && ctx->residualMethod == 2;
  in.iterated = ctx->iterate;
  in.needInfo = ctx->needInfo;
  in.mivque0 = ctx->mivque0;
  in.momentsType = ctx->typeMethod;
  in.methodCode = ctx->estMethod;
  in.ml = ctx->estMethod == 1;
  in.obsUsed = ctx->nObsUsed;
  in.residDf = ctx->residDf;
  in.residVarMin = ctx->residVarMin;
  in.varianceFloor = nrvResidualFloorOf(ctx);
  in.sweepTol = ctx->singularTol;
  in.lowerBounds = ctx->optLower;
  in.upperBounds = ctx->optUpper;
  in.held = ctx->holdPresent ? ctx->parmHeld : nullptr;
  in.residualHeld = ctx->holdPresent && ctx->parmHeld && profiled ? ctx->parmHeld[c] : 0;
  in.profileScale = ctx->profileScale;
  // When set, the information is moved to the data scale before the inversion; otherwise a
  // profiled fit has its inverse moved afterwards.
  in.ddfNeedsMatrix = profiled && needsMatrix;
  in.optEndedNormally = ctx->optEndedNormally;

  // Two e x e matrices plus 4e for the sweep; e = 3 gives 18 + 12 + 8 = 38 doubles, and the extra
  // 8 keep the buffer non-empty at e = 0.
  std::vector<double> work(2 * (size_t)e * e + 4 * (size_t)e + 8);
  std::vector<char> status((size_t)e + 1, '0');
  NrvAsyResult res{};
  res.asyCov = ctx->asyCovParms;
  res.status = ctx->asyStatus ? ctx->asyStatus : status.data();
  // Leaving here keeps theta on its ratio scale and the counts unchanged.
  if (!res.asyCov) return 0;
  // Overwrites theta: with residual variance 4, a ratio of 0.5 under profile code 1 becomes 2. A
  // second call on the same values would scale them again.
  nrvAsyCompute(&in, ctx->theta, ctx->thetaPrev, &res, work.data());
  ctx->freeCovParmCount = res.freeCount;
  ctx->numCovParmsIC = res.freeCount;
  ctx->nstar = (int32_t)res.nstar;
  ctx->logDetInfo = res.logDetInfo;
  if (std::isnan(res.logDetInfo)) xpmlog(337, 432);

  int32_t rc = 0;
  // Repeats the condition under which nrvAsyCompute builds the matrix. Otherwise rank 0 means that
  // nothing was inverted, not that the information is singular.
  const bool formed = ctx->iterate || ctx->needInfo || c == 0;
  if (formed && res.rank < e && needsMatrix) {
    int32_t method = ctx->ddfMethod == 4 ? 424 : ctx->ddfMethod == 5 ? 435 : 425;
    char text[256];
    int64_t n = xpmstr(text, sizeof text - 1, 337, method);
    if (n < 0) n = 0;
    // Caps n at 255 so that the terminator stays inside text.
    if (n > (int64_t)sizeof text - 1) n = sizeof text - 1;
    text[n] = 0;
    if (!ctx->influenceActive) {
      xpmlog(337, res.rank > 0 ? 422 : 423, text);
    } else {
      xpmlog(337, res.rank > 0 ? 433 : 434, text, "");
    }
    // A partly deficient rank is only logged; rank 0 also fails the stage, unless anovaF is set.
    if (res.rank == 0 && !ctx->anovaF) rc = 1;
  }
  // The variance of the residual variance is on the response's scale squared.
  const double responseScale = nrvResponseVarianceOf(ctx);
  // With singularTol 1e-8 and a response variance of 100 the limit is 1e-4. An unformed matrix is
  // all zeros and would pass this test, hence the check of formed.
  if (profiled && c > 1 && res.asyCov[at(c, c)] < ctx->singularTol * responseScale * responseScale &&
      !ctx->influenceActive && formed)
    xpmlog(337, 97);
  ctx->asyScalar = res.rank > 0 ? 1.0 : 0.0;

  // Influence runs stop here, with the results already stored in the context but no tables
  // written.
  if (ctx->influenceActive || ctx->influenceRefit) return rc;
  nrvoutc(ctx);
  if (ctx->printAsyCov && c > 0)
    matrixTable(ctx, res.asyCov, e, 1, "AsyCov", "Anvo.Norva.AsyCov");
  if (ctx->printAsyCorr && c > 0) {
    // The correlations are computed in place, so a copy of the packed triangle keeps the
    // covariances in asyCovParms intact.
    std::vector<double> corr(res.asyCov, res.asyCov + (size_t)e * (e + 1) / 2);
    nrvAsyCorrelation(corr.data(), e, ctx->residVarMin);
    matrixTable(ctx, corr.data(), e, 2, "AsyCorr", "Anvo.Norva.AsyCorr");
  }
  return rc;
}
