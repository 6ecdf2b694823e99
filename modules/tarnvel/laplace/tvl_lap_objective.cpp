// The evaluation routine of the Laplace and quadrature methods, the re-solve
// of all subjects when the point changes, the objective from the sums, and
// the driver of the one optimizer run.
#include <cmath>
#include <cstring>

#include "iterations/tvl_iter_history.h"
#include "laplace/tvl_lap_internal.h"
#include "laplace/tvl_laplace.h"
#include "loader/tvl_loader.h"
#include "qor/status.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace {

bool outsideBounds(const TvlParmBlock* pb) {
  for (int32_t i = 0; i < pb->parmCount; i++)
    if ((pb->lower && pb->point[i] < pb->lower[i]) || (pb->upper && pb->point[i] > pb->upper[i])) return true;
  return false;
}

int32_t failed(TvlProcState* s) {
  s->parmBlock->objective = kTvlFailedObjective;
  return s->fitDerivLevel <= 1 ? 12 : s->fitDerivLevel == 2 ? 13 : 14;
}

}  // namespace

void tvlLapDistribute(TvlProcState* s, const double* point) {
  TvlLapWork* w = s->lapWork;
  // Fixed effects over all columns (0 at singular ones), then G, then scales.
  int64_t k = 0;
  for (int64_t j = 0; j < s->xColumns; j++) {
    const bool used = !s->pivotFlags || s->pivotFlags[j] == '1';
    s->fixedSolution[j] = used ? point[k++] : 0.0;
  }
  for (int32_t j = 0; j < w->fixedCount; j++) w->curParms[j] = point[j];
  for (int32_t j = 0; j < w->covCount; j++) s->covParmVector[j] = point[w->fixedCount + j];
  for (int32_t j = 0; j < w->scaleCount; j++) w->curParms[w->fixedCount + j] = point[w->fixedCount + w->covCount + j];
}

double FormObjVal(TvlProcState* s) {
  TvlLapWork* w = s->lapWork;
  TvlParmBlock* pb = s->parmBlock;
  const double F = w->sumSubjObjective;
  if (std::isnan(F) || qorIsMissing(F)) {
    pb->objective = kTvlFailedObjective;
  } else if (s->method == 6) {
    pb->objective = 2 * w->quad->negLogLik;
  } else {
    const double q = (double)w->q, n = (double)w->subjects;
    double obj = 2 * F - w->sumLogDetTerm;
    obj = q * 1.8378770664093456 * n + obj;
    obj = obj - q * 1.1447298858494002 * n;
    obj = w->logDetG * n + obj;
    pb->objective = obj;
  }
  return pb->objective;
}

int32_t TVLlap(TvlProcState* s) {
  TvlLapWork* w = s->lapWork;
  TvlParmBlock* pb = s->parmBlock;
  const size_t bytes = sizeof(double) * (size_t)w->parmCount;
  const size_t ebeBytes = sizeof(double) * (size_t)(w->subjects * w->q);
  if (!w->havePoint || std::memcmp(pb->point, w->lastPoint, bytes) != 0 || s->standaloneEval) {
    if (w->restart) std::memcpy(w->ebe, w->ebeBackup, ebeBytes);
    else if (!s->standaloneEval) std::memcpy(w->ebeBackup, w->ebe, ebeBytes);
    w->sumSubjObjective = 0;
    w->sumLogDetTerm = 0;
    w->prepared = 0;
    if (w->quad) w->quad->negLogLik = 0;
    tvlLapDistribute(s, pb->point);
    tvlLoadPassBegin(s);
    int32_t rc = tvlLapSolveThreaded(s);
    if (rc < 0) {
      rc = 0;
      for (int64_t i = 0; i < w->subjects && rc == 0; i++) rc = GetEBES(s, i);
    }
    tvlLoadPassEnd(s);
    if (rc != 0) {
      // The point is not kept: evaluating it again tries the solve again.
      w->havePoint = 0;
      if (!w->restart && !s->standaloneEval) std::memcpy(w->ebe, w->ebeBackup, ebeBytes);
      pb->objective = kTvlFailedObjective;
      w->sumSubjObjective = qorMissing();
      return 12;
    }
    std::memcpy(w->lastPoint, pb->point, bytes);
    w->havePoint = 1;
  }
  FormObjVal(s);
  w->evalCount++;
  return 0;
}

int32_t tvllp(TvlProcState* s) {
  TvlLapWork* w = s->lapWork;
  TvlParmBlock* pb = s->parmBlock;
  if (!pb) return 12;
  if (!w) return failed(s);
  if (s->method == 0 && !w->acceptOutOfBounds && !w->heldCovParm && outsideBounds(pb)) return failed(s);
  switch (s->fitDerivLevel) {
    case 1: return TVLlap(s) == 0 ? 0 : failed(s);
    case 2: return TVLlapd(s) == 0 ? 0 : failed(s);
    case 3: return failed(s);
    default: return 0;
  }
}

int32_t tvllpdr(TvlProcState* s) {
  TvlLapWork* w = s->lapWork;
  TvlParmBlock* pb = s->parmBlock;
  TvlBridgeLink* area = s->nloBridge;
  w->restart = 0;
  s->singleRunFit = 1;
  w->heldCovParm = 0;
  // A held covariance parameter (equal bounds) under the Newton-type
  // techniques lets the run evaluate outside the bounds.
  if (area && area->technique >= 2 && area->technique <= 4)
    for (int32_t k = 0; k < w->covCount; k++) {
      const int32_t at = w->fixedCount + k;
      if (pb->lower && pb->upper && pb->lower[at] == pb->upper[at]) {
        w->heldCovParm = 1;
        break;
      }
    }
  tvlIterHistoryStart(s);
  int32_t status = area && s->nloOps && s->nloOps->slot[1] ? s->nloOps->slot[1](area) : -1;
  const bool converged = status >= 1 && status <= 10;
  tvlIterHistoryClose(s);
  w->restart = converged ? 1 : 0;
  // The run ends at its accepted iterate, but its last evaluation may have
  // been a rejected (or failed) trial or a difference step: the objective
  // and the estimates of the random effects are those of the iterate (at an
  // unchanged point the objective is formed again from its sums).
  if (converged) {
    const int32_t level = s->fitDerivLevel;
    s->fitDerivLevel = 1;
    tvllp(s);
    s->fitDerivLevel = level;
  }
  if (converged) status = pb->objective >= kTvlFailedObjective ? -32 : 0;
  w->heldCovParm = 0;
  return status;
}
