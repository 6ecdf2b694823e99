// The pseudo-likelihood fit (method 1). A linear model is one optimizer run
// on the data; otherwise an outer loop re-linearizes around the solutions of
// the last run until neither the fixed effects nor the covariance
// parameters change.
#include "pl/tvl_pl.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "state/tvl_stages.h"
#include "fit/tvl_callbacks.h"
#include "iterations/tvl_convergence.h"
#include "iterations/tvl_iter_history.h"
#include "linearized/tvl_hessian.h"
#include "linearized/tvl_linearized.h"
#include "linearized/tvl_mixed.h"
#include "params/tvl_transforms.h"
#include "state/tvl_step.h"
#include "qor/nlo_bridge.h"
#include "qor/services.h"
#include "qor/status.h"
#include "loader/tvl_response_shift.h"
#include "state/tvl_parm_block.h"
#include "startvalues/tvl_startvalues.h"
#include "state/tvl_state.h"

namespace {

const double kLog2Pi = 1.8378770664093456;

// The observations of the objective's constant: the residual df of a
// restricted fit, else the observations used, each as often as its
// frequency (as the pseudo-data count it).
double sizeN(const TvlProcState* s) {
  return s->reml ? s->residualDf : (s->usedFreqSum > 0 ? s->usedFreqSum : (double)s->nObsUsed);
}

int32_t run(TvlProcState* s) {
  if (!s->nloOps || !s->nloOps->slot[1] || !s->nloBridge) return -10;
  // Nothing to optimize (the profiled scale is the only covariance
  // parameter): the run is the evaluation at the empty point, which the
  // bridge refuses to set up.
  if (s->parmBlock && s->parmBlock->parmCount == 0) return tvlobj(s->nloBridge) == 0 ? 1 : -32;
  return s->nloOps->slot[1](s->nloBridge);
}

int32_t technique(const TvlProcState* s) { return s->nloBridge ? s->nloBridge->technique : 0; }

TvlRunReport* report(TvlProcState* s) {
  if (!s->runReport) s->runReport = tvlNew<TvlRunReport>();
  TvlRunReport* r = s->runReport;
  r->technique = technique(s);
  r->iteration = s->parmBlock ? s->parmBlock->iterations : -1;
  r->fromRun = 0;
  return r;
}

bool runConverged(int32_t rc, int32_t tech) {
  return (rc >= 1 && rc <= 10) || (rc == 0 && tech == 1) || rc == TVL_RUN_STOPPED || rc == TVL_RUN_STOPPED_USER;
}

}  // namespace

double tvlObjectiveConstant(const TvlProcState* s) {
  const double n = sizeN(s);
  if (n <= 0) return 0;
  return s->scaleHandling == 2 ? n * (1 + kLog2Pi - std::log(n)) : n * kLog2Pi;
}

// The overdispersion of a model whose only RANDOM statement is the
// residual's: the Pearson statistic of the fit over its df, relative to the
// distribution's own scale.
static void overdispersion(TvlProcState* s) {
  const double tiny = s->singular > 0 ? s->singular : 1e-12;
  const double D = s->reml ? s->residualDf : (s->usedFreqSum > 0 ? s->usedFreqSum : (double)s->nObsUsed);
  const double pearson = s->pearsonChiSqTotal;
  // FitStatistics' Pearson statistic per df uses the same divisor.
  s->scaleDenominator = D;
  double phi = D > tiny && !qorIsMissing(pearson) ? pearson / D : 0.0;
  if (s->distCode != 7 && s->distCode != 12) {
    tvldss(s, s->distCode);
    const double scale = s->curScale ? *s->curScale : 1.0;
    if (std::fabs(scale) > tiny) phi /= scale;
  }
  if (phi < s->epsTol) phi = s->epsTol + 1.110223024625157e-12;
  s->extraScaleStart = phi;
}

extern "C" int32_t tvlcpt(TvlProcState* s, int32_t kind) {
  if (kind == 3) {
    overdispersion(s);
    return 0;
  }
  TvlObjTerms* t = s->objTerms;
  if (!t) return 0;
  const double n = sizeN(s);
  const double tiny = s->singular > 0 ? s->singular : 1e-12;
  switch (kind) {
    case 1: {
      double phi = n <= tiny ? 0.0 : t->quadForm / n;
      if (!(phi > s->boundaryTol)) phi = 0;
      s->currentScale = phi;
      s->invScale = phi > 0 ? 1 / phi : 0;
      break;
    }
    case 2: {
      const double Q = t->quadForm;
      double f = t->logDetV + t->constant;
      f += s->scaleHandling == 2 ? n * std::log(Q) : Q;
      if (s->reml) f += t->logDetXVX;
      // A fit on centered columns reports the criterion of the columns' own
      // units (its log |X'V^-1 X| is 2 log det K smaller).
      if (s->reml && s->centering && s->standardization) f += 2 * tvlCenteringLogDet(s);
      if (s->parmBlock) s->parmBlock->objective = f;
      break;
    }
    default:
      break;
  }
  return 0;
}

int32_t tvlql(TvlProcState* s) {
  TvlParmBlock* pb = s->parmBlock;
  const int32_t level = s->fitDerivLevel;
  const int32_t failed = 11 + std::min(std::max(level, 1), 3);
  if (!s->objTerms || !s->matrixCache) {
    pb->objective = kTvlFailedObjective;
    return failed;
  }
  if (pb->lower && pb->upper && tvlbdv(pb->point, pb->lower, pb->upper, pb->parmCount) != 0) {
    pb->objective = kTvlFailedObjective;
    return failed;
  }
  const int32_t rc = level >= 2 ? tvllikh(s) : tvllik(s);
  TvlObjTerms* t = s->objTerms;
  const double tiny = s->singular > 0 ? s->singular : 1e-12;
  if (rc == 0 && t && (t->quadForm > 0 || (s->scaleHandling != 2 && t->quadForm >= -tiny))) {
    t->constant = tvlObjectiveConstant(s);
    tvlcpt(s, 2);
    return 0;
  }
  pb->objective = kTvlFailedObjective;
  return failed;
}

namespace {

// The fixed effects the pseudo-data are linearized at: the solution's
// estimated columns, 0 for the aliased ones (which the solutions leave
// unset).
void linearizeAt(TvlProcState* s) {
  const int64_t p = s->xColumns;
  // New pseudo-data: the W records and the last point's pieces are stale.
  s->wtransReady = 0;
  if (s->lastEvalPoint && s->parmBlock)
    for (int32_t k = 0; k < s->parmBlock->parmCount; k++) s->lastEvalPoint[k] = -1.7976931348623157e308;
  if (!s->beta) s->beta = tvlNew<double>(p + 1);
  for (int64_t j = 0; j < p; j++) {
    const bool estimated = !s->pivotFlags || s->pivotFlags[j] == '1';
    s->beta[j] = estimated && s->fixedSolution ? s->fixedSolution[j] : 0.0;
  }
}

}  // namespace

void tvlPlLinearizeAtStart(TvlProcState* s) {
  const int64_t n = s->subjectCount * s->subjectRandomColumns;
  linearizeAt(s);
  // Sized for this BY group's subjects.
  if (n > 0) s->gamma = tvlNew<double>(n);
  if (n > 0) std::fill(s->gamma, s->gamma + n, 0.0);
}

int32_t GetUpdates(TvlProcState* s, int32_t update, int32_t final) {
  TvlParmBlock* pb = s->parmBlock;
  const int64_t n = s->subjectCount * s->subjectRandomColumns;
  // The fixed effects at the run's point: one evaluation there keeps its
  // solution (the run's last evaluation may have been a trial point).
  const int16_t keep = pb->keepSolutions;
  pb->keepSolutions = 1;
  const int32_t rc = s->nloBridge ? tvlobj(s->nloBridge) : tvlql(s);
  pb->keepSolutions = keep;
  if (rc != 0) return rc;
  // The new linearization: at the fixed effects and, updating, at the
  // random-effect solutions of this pseudo-model.
  if (update) {
    const int32_t u = tvlblup(s, s->fixedSolution, final);
    if (u != 0) return u;
    if (s->gamma && s->ebeSolutions) std::copy(s->ebeSolutions, s->ebeSolutions + n, s->gamma);
  }
  linearizeAt(s);
  return 0;
}

namespace {

// A run whose point the outer loop can take: converged (1 to 10), at its
// iteration limit, stopped by the iteration callback, technique NONE or
// nothing to optimize, or no descent found while the parameters still
// moved by more than the relative tolerance.
bool usableRun(TvlProcState* s, int32_t rc, int32_t tech, const double* before, double rel) {
  TvlParmBlock* pb = s->parmBlock;
  if ((rc >= 1 && rc <= 10) || rc == -8 || rc == TVL_RUN_STOPPED || rc == TVL_RUN_STOPPED_USER) return true;
  if (rc == 0) return tech == 1 || pb->parmCount == 0;
  if (rc == -5) {
    int16_t absolute = 0;
    return tvlcpp(rel, before, pb->point, pb->parmCount, &absolute) > rel;
  }
  return false;
}

// The rows and the W records are made again from the next load on.
void forgetRows(TvlProcState* s) {
  s->wtransReady = 0;
  if (s->lastEvalPoint && s->parmBlock)
    for (int32_t k = 0; k < s->parmBlock->parmCount; k++) s->lastEvalPoint[k] = -1.7976931348623157e308;
}

}  // namespace

void tvlShiftResponse(TvlProcState* s, bool on) {
  if (!on) {
    const double c = s->responseShift;
    if (c == 0) return;
    s->responseShift = 0;
    const int64_t j = s->interceptColumn;
    if (s->fixedSolution) s->fixedSolution[j] += c;
    if (s->beta) s->beta[j] += c;
    forgetRows(s);
    return;
  }
  const double mean = tvlFarResponseMean(s);
  s->responseShift = mean;
  if (mean == 0) return;
  const int64_t j = s->interceptColumn;
  s->fixedSolution[j] -= mean;
  if (s->beta) s->beta[j] -= mean;
  forgetRows(s);
}

namespace {

// The largest gradient element of the run's point that could still move it:
// an element at a bound that pushes against the bound does not count.
double movingGradient(const TvlParmBlock* pb) {
  double largest = 0;
  for (int32_t k = 0; pb->gradient && k < pb->parmCount; k++) {
    const double g = pb->gradient[k], x = pb->point[k];
    if (pb->lower && x <= pb->lower[k] && g > 0) continue;
    if (pb->upper && x >= pb->upper[k] && g < 0) continue;
    largest = std::max(largest, std::fabs(g));
  }
  return largest;
}

// An inner run judged by its relative gradient test may stop where the
// gradient is still far from 0 when the objective is large (no iteration at
// all, and the outer test then sees no change): such a point is no fixed
// point, and the next run is judged by the absolute tests alone.
const double kInnerGradient = 1e-4;

// New starting covariance parameters after a failed run of outer iteration
// i: the history row of the restart, the point inside its bounds, the
// last evaluated point forgotten. False (839/83) when the system fails.
bool restartCovParms(TvlProcState* s, int32_t i) {
  TvlParmBlock* pb = s->parmBlock;
  if (tvlmvq(s) != 0) {
    xpmlog(839, 83, (int64_t)i);
    return false;
  }
  for (int32_t k = 0; k < pb->parmCount && k < s->covParmCount; k++) {
    double v = s->covParmVector[k];
    if (pb->lower && v < pb->lower[k]) v = pb->lower[k];
    if (pb->upper && v > pb->upper[k]) v = pb->upper[k];
    pb->point[k] = v;
  }
  if (s->lastEvalPoint)
    for (int32_t k = 0; k < pb->parmCount; k++) s->lastEvalPoint[k] = -1.7976931348623157e308;
  pb->iterations = i;
  pb->change = qorMissing();
  tvlittb(s);
  return true;
}

}  // namespace

int32_t tvlqldr(TvlProcState* s) {
  TvlParmBlock* pb = s->parmBlock;
  const int32_t F = (int32_t)s->xColumns;
  const int32_t c = pb->parmCount;
  const int32_t variant = s->pseudoLikeVariant;
  int16_t mode = (variant == 1 || variant == 2) && s->gSideStatementCount > 0 ? 1 : 0;
  s->plUpdate = mode;
  pb->evalKind = 1;
  pb->pseudoDataRun = s->linearModel ? 0 : 1;
  int32_t rc = 0, code = 0, iterations = 0;
  bool converged = false;
  if (s->linearModel) {
    // 2. One run on the data themselves, less their mean when it is far
    // from 0 next to their spread.
    tvlShiftResponse(s, true);
    rc = run(s);
    converged = runConverged(rc, technique(s));
    // The random-effect solutions when the predictions need them.
    if (converged) GetUpdates(s, s->outputRequest && s->gSideStatementCount > 0 ? 1 : 0, 1);
    iterations = pb->iterations + 1;
    code = -20;
  } else {
    // 3, 4. The outer loop.
    // MAXOPT= (MAXLMMUPDATE=) when given, else the state's limit, else 20.
    const int32_t limit = !qorIsMissing(s->maxOpt) && s->maxOpt >= 1 ? (int32_t)s->maxOpt
                          : s->plOuterLimit > 0                         ? s->plOuterLimit
                                                                        : 20;
    std::vector<double> beta0(s->fixedSolution, s->fixedSolution + F), point0(pb->point, pb->point + c);
    // With random-effect updates the first pseudo-data are linearized at the
    // solutions of the starting point (random effects 0 when they cannot be
    // had).
    if (s->plUpdate && GetUpdates(s, 1, 0) != 0) tvlPlLinearizeAtStart(s);
    int16_t absolute = 0;
    const double rel = s->pconv > 0 ? s->pconv : 1e-8;
    const NloOptions* options = tvlRunOptions(s);
    const double gconv = options ? options->gconv : -1;
    bool absoluteTests = false;
    int32_t i = 0;
    for (; i < limit; i++) {
      rc = run(s);
      // SCORING= counts the outer iterations of a Newton-type inner run.
      const int32_t tech = technique(s);
      if (s->expectedHessian && tech >= 2 && tech <= 4 && i > 0 && --s->scoringLeft < 1) {
        s->scoringLeft = 0;
        s->expectedHessian = 0;
        pb->scoringStopIter = i;
      }
      // A run that did not end usably: without random-effect updates the
      // covariance parameters start again from the quadratic-form system
      // at the current pseudo-data; with updates, the loop goes on without
      // them first.
      if (!usableRun(s, rc, tech, point0.data(), rel)) {
        if (s->plUpdate) {
          s->plUpdate = 0;
        } else {
          if (!restartCovParms(s, i)) {
            rc = -32;
            break;
          }
          std::copy(s->fixedSolution, s->fixedSolution + F, beta0.begin());
          std::copy(pb->point, pb->point + c, point0.begin());
          absolute = 0;
          continue;
        }
      } else if (rc != 10 && rc != -5 && rc != 0 && mode && !s->plUpdate) {
        // Updates switched off after a failed run come back with a usable one.
        s->plUpdate = 1;
      }
      if (GetUpdates(s, s->plUpdate, 0) != 0) {
        rc = -32;
        break;
      }
      const double change = std::max(tvlcpp(rel, beta0.data(), s->fixedSolution, F, &absolute),
                                     tvlcpp(rel, point0.data(), pb->point, c, &absolute));
      pb->change = change;
      double tol = rel;
      if (absolute && !qorIsMissing(s->absPconv) && s->absPconv > 0) tol = s->absPconv;
      converged = change < tol;
      // ABSPCONV=: a fit not converged by the relative changes may be by the
      // absolute ones.
      if (!converged && !qorIsMissing(s->absPconv) && s->absPconv > 0) {
        int16_t forced = 1;
        pb->change = std::max(tvlcpp(rel, beta0.data(), s->fixedSolution, F, &forced),
                              tvlcpp(rel, point0.data(), pb->point, c, &forced));
        converged = pb->change < s->absPconv;
      }
      if (converged && !absoluteTests && gconv != 0 && technique(s) != 1 && movingGradient(pb) > kInnerGradient &&
          tvlRunRelativeGradient(s, 0) == 0) {
        converged = false;
        absoluteTests = true;
      }
      if (pb->prevGradient && pb->gradient) std::copy(pb->gradient, pb->gradient + c, pb->prevGradient);
      pb->iterations = i;
      tvlittb(s);
      if (s->iterationNotes) xpmlog(839, 344, (int64_t)pb->iterTotal, (int64_t)i);
      std::copy(s->fixedSolution, s->fixedSolution + F, beta0.begin());
      std::copy(pb->point, pb->point + c, point0.begin());
      if (converged && s->plUpdate == mode) {
        GetUpdates(s, s->plUpdate, 1);
        break;
      }
      absolute = 0;
    }
    iterations = i + (converged ? 1 : 0);
    if (absoluteTests) tvlRunRelativeGradient(s, gconv);
  }
  tvlIterHistoryClose(s);
  tvlcnt(s, iterations, converged ? 1 : 0, &rc, code, report(s));
  return rc;
}

const TvlRunReport* tvlLastRunReport(const TvlProcState* s) { return s->runReport; }
