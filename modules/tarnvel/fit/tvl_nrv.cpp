// The fit of a model with covariance parameters: from the counts of its
// parameters, the held ones and the starting values through the method's
// driver to the convergence status, the covariance of the estimates, the fit
// statistics and the fit tables.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "composite/tvl_composite.h"
#include "cov/tvl_asycov.h"
#include "state/tvl_stages.h"
#include "fit/tvl_callbacks.h"
#include "fit/tvl_multinomial_pl_fit.h"
#include "iterations/tvl_convergence.h"
#include "iterations/tvl_fit_hessian.h"
#include "iterations/tvl_iter_history.h"
#include "laplace/tvl_lap_multinomial.h"
#include "laplace/tvl_lap_pl_multinomial.h"
#include "laplace/tvl_laplace.h"
#include "linearized/tvl_linearized.h"
#include "linearized/tvl_mixed.h"
#include "iterations/tvl_scoring_note.h"
#include "params/tvl_gcoords.h"
#include "params/tvl_theta.h"
#include "params/tvl_transforms.h"
#include "state/tvl_requests.h"
#include "state/tvl_step.h"
#include "postfit/tvl_postfit.h"
#include "pl/tvl_pl.h"
#include "qor/nlo_bridge.h"
#include "qor/services.h"
#include "qor/status.h"
#include "random/tvl_random.h"
#include "startvalues/tvl_startvalues.h"
#include "state/tvl_dist_table.h"
#include "state/tvl_fit_statistics.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"
#include "statements/tvl_slots.h"

extern "C" {
// The method drivers and services built with other stages (stand-ins until then).
int32_t ThetaParms(TvlProcState* state);
}

namespace {

bool marginalMethod(const TvlProcState* s) { return s->method == TVL_METHOD_LAPLACE || s->method == TVL_METHOD_QUAD; }

// The Laplace and quadrature point starts at the starting fit's fixed
// effects (non-singular columns) followed by the covariance parameters.
void packMarginalPoint(TvlProcState* s) {
  TvlParmBlock* pb = s->parmBlock;
  int32_t k = 0;
  // A multinomial response: its thresholds and slopes, or category blocks.
  if (s->distCode == 14) k = tvlLapMultinomialStart(s, pb->point);
  for (int64_t j = 0; j < s->xColumns && k < s->fixedInPointCount; j++)
    if (!s->pivotFlags || s->pivotFlags[j] == '1') pb->point[k++] = s->fixedSolution ? s->fixedSolution[j] : 0.0;
  for (int64_t c = 0; c < s->covParmCount && s->fixedInPointCount + c < pb->parmCount; c++)
    pb->point[s->fixedInPointCount + c] = s->covParmVector[c];
  // The optimized scales start at the starting fit's (after its fixed effects).
  const int32_t scales = s->lapWork ? s->lapWork->scaleCount : 0;
  for (int32_t j = 0; j < scales && s->curParms; j++) {
    const int64_t at = s->fixedInPointCount + s->covParmCount + j;
    if (at < pb->parmCount) pb->point[at] = s->curParms[s->rank + j];
  }
}

int32_t totalCount(const TvlProcState* s) {
  const int32_t scales = s->method == TVL_METHOD_PL ? tvlOptimizedScaleCount(s) : 0;
  return (int32_t)s->covParmCount + scales + (s->scaleHandling == 2 ? (int32_t)s->profiledParmCount : 0);
}

// Steps 3 to 5: the active mask with the held parameters of HOLD=; the
// number of parameters to estimate.
int32_t activeMask(TvlProcState* s, int32_t total) {
  if (!s->covParmMask) {
    s->covParmMask = tvlNew<char>(total + 1);
    std::memset(s->covParmMask, '1', (size_t)total);
  }
  int32_t held = 0;
  for (int32_t k = 0; k < total; k++)
    if (s->covParmMask[k] == '0') held++;
  ParsedStatement* p = nullptr;
  if (tvlfst("PARMS", &p) && p && (tvlCount(p, TVL_PA_VALUES) > 0 || tvlRef(p, TVL_PA_DATA))) {
    for (int32_t i = 0; i < tvlCount(p, TVL_PA_HOLD); i++) {
      const double k = tvlItem(p, TVL_PA_HOLD, i);
      // Numbers outside 1 .. total are passed over.
      if (!(k >= 1 && k <= total)) continue;
      char& m = s->covParmMask[(int32_t)k - 1];
      if (m != '0') held++;
      m = '0';
    }
  }
  const int32_t technique = s->nloBridge ? s->nloBridge->technique : s->technique;
  return technique == 1 ? total : std::max(0, total - held);
}

// Step 13: default starting values, the R-side structures' own and the
// others from the data.
int32_t defaultStarts(TvlProcState* s) {
  for (int32_t i = 0; i < s->randomRecordCount; i++) {
    const TvlRandomEffect* b = &s->randomRecords[i];
    if (b->side != 1 || b->parmCount <= 0) continue;
    const int32_t g = std::max(1, b->groupLevels), per = b->parmCount / g;
    for (int32_t j = 0; j < g; j++) {
      const int32_t at = b->firstParm + j * per;
      ThetaInit(b, s->startMask ? s->startMask + at : nullptr, s->covParmVector + at, per);
    }
  }
  // A pending scale start: the starting fit's residual sum over its
  // residual df (or 1 without that fit), the scale the others start from.
  if (s->plScaleCount > 0) {
    const int32_t k = s->distTable && s->distCode >= 1 && s->distCode <= TVL_DIST_CODES
                          ? s->distTable->scaleParameterOf[s->distCode - 1]
                          : -1;
    double start = k >= 0 && s->curParms && !s->noInitialFit ? s->curParms[s->rank + k] : 1.0;
    if (!(start > 0) || !std::isfinite(start)) start = 1.0;
    s->covParmVector[s->covParmCount] = start;
    s->currentScale = start;
    s->scaleUnit = 1.0;
  }
  TvlParmBlock* pb = s->parmBlock;
  const int32_t f = s->fixedInPoint ? s->fixedInPointCount : 0;
  const int64_t listed = s->covParmCount + s->plScaleCount;
  if (pb && pb->point)
    for (int64_t k = 0; k < listed && f + k < pb->parmCount; k++) pb->point[f + k] = s->covParmVector[k];
  // A multinomial response's G-side parameters start at their structures'
  // defaults.
  if (s->distCode == 14) {
    for (int32_t i = 0; i < s->randomRecordCount; i++) {
      const TvlRandomEffect* b = &s->randomRecords[i];
      if (b->side != 0 || !b->lastOfStatement || b->parmCount <= 0) continue;
      const int32_t g = std::max(1, b->groupLevels), per = b->parmCount / g;
      for (int32_t j = 0; j < g; j++) {
        const int32_t at = b->firstParm + j * per;
        ThetaInit(b, s->startMask ? s->startMask + at : nullptr, s->covParmVector + at, per);
      }
    }
    if (pb && pb->point)
      for (int64_t k = 0; k < s->covParmCount && f + k < pb->parmCount; k++) pb->point[f + k] = s->covParmVector[k];
    return 0;
  }
  // The Laplace and quadrature methods start from the covariance parameters
  // of the model linearized at the starting fit, as pseudo-likelihood does.
  const int32_t method = s->method;
  if (method == TVL_METHOD_LAPLACE || method == TVL_METHOD_QUAD) s->method = TVL_METHOD_PL;
  const int32_t rc = tvlmvq(s);
  s->method = method;
  if (rc != 0) {
    xpmlog(839, 79);
    return 23;
  }
  return 0;
}

// The free G-side variances of a Laplace or quadrature point that sit on
// their lower bound 0, pinned there (upper bound 0); their positions and
// upper bounds.
std::vector<std::pair<int32_t, double>> pinZeroVariances(TvlProcState* s) {
  std::vector<std::pair<int32_t, double>> pinned;
  TvlParmBlock* pb = s->parmBlock;
  const TvlLapWork* w = s->lapWork;
  if (!w || !pb || !pb->lower || !pb->upper) return pinned;
  for (int32_t k = 0; k < w->covCount; k++) {
    const int32_t at = w->fixedCount + k;
    if (at < pb->parmCount && pb->point[at] == 0.0 && pb->lower[at] == 0.0 && pb->upper[at] > 0.0) {
      pinned.emplace_back(at, pb->upper[at]);
      pb->upper[at] = 0.0;
    }
  }
  return pinned;
}

// Pseudo-likelihood and composite fits run on centered and scaled design
// columns unless NOCENTER is given (the Laplace and quadrature methods and
// multinomial responses never center).
bool centeredFit(const TvlProcState* s) {
  return (s->method == TVL_METHOD_PL || s->method == TVL_METHOD_COMPOSITE) && s->centering && s->standardization &&
         s->distCode != 14 && s->xColumns > 0;
}

// The fixed effects (the solution and the point of linearization) into the
// centered form, or back with the swept (X'V^-1 X)^- of the last evaluation;
// back, the rows are loaded in the columns' own units again (a composite
// fit's cached rows as well).
void centerSolution(TvlProcState* s, bool toCentered) {
  const int16_t packed = s->packedFixed, rows = s->randomEffectRows;
  s->packedFixed = 0;
  s->randomEffectRows = 0;
  for (double* v : {s->fixedSolution, s->beta}) {
    if (!v) continue;
    if (toCentered) tvllitv(s, v);
    else tvlltv(s, v);
  }
  if (!toCentered) {
    // The last evaluation's swept block and its solution row, in the mixed
    // model matrix and in the crossproduct the derivative pass reads.
    const int64_t pp = s->fixedXpxLength;
    if (s->mme && pp > 0) {
      tvlltm(s, s->mme);
      tvlltv(s, s->mme + pp);
      if (s->fixedXpx) {
        std::copy(s->mme, s->mme + pp, s->fixedXpx);
        tvlltv(s, s->fixedXpx + pp);
        s->xvxForm = 1;
      }
    }
    TvlLapWork* w = s->method == TVL_METHOD_COMPOSITE ? s->lapWork : nullptr;
    if (w && w->xRows)
      for (int64_t o = 0; o < w->observations; o++) tvllitx(s, w->xRows + o * s->xColumns);
    s->centering = 0;
  }
  s->packedFixed = packed;
  s->randomEffectRows = rows;
}

// The centered form from the first linearization to the driver's end: a
// return before that (a rejected PARMS statement, failed starting values)
// leaves the solution in the columns' units as well.
struct CenteredRun {
  TvlProcState* s;
  bool on;
  void end() {
    if (on) centerSolution(s, false);
    on = false;
  }
  // A step ended inside the driver (tvlexit) unwinds through here after the
  // purge released the group's arrays: nothing is left to move back.
  ~CenteredRun() {
    if (!s->purged) end();
  }
};

// Step 27 and the FitStatistics record of the fit.
void fitStatistics(TvlProcState* s) {
  TvlParmBlock* pb = s->parmBlock;
  tvlFitCriteriaOfFit(s, pb->objective);
  if (!s->fitStatistics) {
    s->fitStatistics = tvlNew<TvlFitStatistics>(2);
    s->fitStatisticsCount = 1;
  }
  TvlFitStatistics& r = s->fitStatistics[0];
  r.objective = s->fitStats[0];
  for (int k = 0; k < 5; k++) r.criteria[k] = s->fitStats[1 + k];
  r.freqSum = s->usedFreqSum > 0 ? s->usedFreqSum : (double)s->nObsUsed;
  r.distCode = s->distCode;
  // The generalized chi-square of the pseudo-model: r'V^-1 r. With a
  // profiled scale the quadratic form is that of V / phi.
  // A composite fit reports the same form of its final pseudo-model.
  if ((s->method == TVL_METHOD_PL || s->method == TVL_METHOD_COMPOSITE) && s->objTerms) {
    r.pearson = s->objTerms->quadForm;
    if (s->scaleHandling == 2 && s->currentScale > 0) r.pearson /= s->currentScale;
  }
  // The conditional statistics of a Laplace or quadrature fit.
  if (marginalMethod(s)) {
    double m2ll = 0, pearson = 0;
    tvlLapConditionalFit(s, &m2ll, &pearson);
    const double factor = s->objectiveFactor != 0 ? s->objectiveFactor : 1;
    r.condObjective = qorIsMissing(m2ll) ? m2ll : m2ll / factor;
    r.condPearson = pearson;
  }
  // Its divisor: the frequencies used, the residual df under REML.
  if (!(s->scaleDenominator > 0)) s->scaleDenominator = s->reml && s->residualDf > 0 ? s->residualDf : r.freqSum;
  // A linear model has an exact (restricted) likelihood: its criteria print.
  const bool linear = (s->distCode == 1 || s->distCode == 11) && s->linkCode == 1 &&
                      !(s->userProgramFlags && s->userProgramFlags->assignsVariance);
  s->likelihoodKind = s->method == TVL_METHOD_PL && !linear ? 1 : 3;
}

// The preliminary pseudo-likelihood fit of the quadrature method (INITPL=):
// marginal pseudo-likelihood for at most that many outer iterations, whose
// fixed effects and covariance parameters start the quadrature fit. False
// when it failed.
bool preliminaryFit(TvlProcState* s, int32_t iterations) {
  const int32_t method = s->method, variant = s->pseudoLikeVariant, limit = s->plOuterLimit;
  const int16_t reml = s->reml, inPoint = s->fixedInPoint;
  const int32_t inPointCount = s->fixedInPointCount;
  TvlRunReport* const report = s->runReport;
  s->method = TVL_METHOD_PL;
  s->pseudoLikeVariant = 2;
  s->reml = 0;
  s->fixedInPoint = 0;
  s->fixedInPointCount = 0;
  s->plOuterLimit = iterations;
  int32_t rc = tvlStages.optr ? tvlStages.optr(s, TVL_METHOD_PL, 0) : 1;
  const bool set = rc == 0 || rc == 16;
  if (set) {
    ThetaBound(s, 0);
    tvlPlLinearizeAtStart(s);
    if (s->nloBridge) tvlobj(s->nloBridge);
    rc = tvlqldr(s);
  }
  const bool accepted = set && ((rc >= 0 && rc <= 9) || rc == 123456 || rc == 1234567 || rc == -5 || rc == -8);
  s->method = method;
  s->pseudoLikeVariant = variant;
  s->reml = reml;
  s->fixedInPoint = inPoint;
  s->fixedInPointCount = inPointCount;
  s->plOuterLimit = limit;
  s->runReport = report;
  if (!accepted) return false;
  // The marginal layout again, at the preliminary fit's estimates.
  rc = tvlStages.optr ? tvlStages.optr(s, method, 0) : 1;
  if (rc != 0 && rc != 16) return false;
  ThetaBound(s, 0);
  packMarginalPoint(s);
  return true;
}

// One row of the preliminary fit's IterHistory: its outer iteration, the
// Newton steps and evaluations of its covariance parameters, its objective
// and change (the run has no gradient of its own).
void preliminaryHistoryRow(TvlProcState* s, const TvlMultiPlResult& r) {
  TvlParmBlock* pb = s->parmBlock;
  const int32_t method = s->method, savedIterations = pb->iterations;
  const double savedObjective = pb->objective, savedChange = pb->change;
  double* const gradient = pb->gradient;
  const int32_t evaluations = s->fitEvaluations;
  TvlBridgeLink* l = s->nloBridge;
  const int32_t bridgeIterations = l ? l->iterations : 0;
  // The history table labels the preliminary fit by its method.
  s->method = TVL_METHOD_PL;
  pb->iterations = r.iterations - 1;
  pb->objective = r.objective;
  pb->change = r.change;
  pb->gradient = nullptr;
  s->fitEvaluations = evaluations + r.allEvaluations;
  if (l) l->iterations = r.innerSteps;
  tvlittb(s);
  if (l) l->iterations = bridgeIterations;
  s->fitEvaluations = evaluations;
  s->method = method;
  pb->iterations = savedIterations;
  pb->objective = savedObjective;
  pb->change = savedChange;
  pb->gradient = gradient;
}

// The preliminary fit of a multinomial response: its pseudo-likelihood
// iterations move the point's fixed effects and covariance parameters (and
// the subjects' solutions); true when every iteration could be run.
bool multinomialPreliminaryFit(TvlProcState* s, int32_t iterations) {
  TvlMultiPlResult result;
  const int32_t rc = tvlMultinomialPl(s, s->parmBlock->point, iterations, 0, &result, preliminaryHistoryRow);
  tvlIterHistoryClose(s);
  return rc == 0;
}

}  // namespace

extern "C" int32_t tvlnrv(TvlProcState* s) {
  // The linearized model's work areas are sized by the work-memory stage;
  // without them no covariance-parameter fit can run.
  if (!s->objTerms || !s->workArrays || !s->matrixCache || !s->covParmVector)
    return tvlStageNotAvailable(s, "work areas of the linearized model");
  // A multinomial response's pseudo-likelihood fit is set up as its Laplace
  // fit (the cached observations, the point of fixed effects and covariance
  // parameters) and runs its own iterations; the tables are the method's.
  const bool multinomialPl = s->method == TVL_METHOD_PL && s->distCode == 14;
  if (multinomialPl) s->method = TVL_METHOD_LAPLACE;
  // A set-up that stops early leaves the method the statements gave.
  struct MethodEnd {
    TvlProcState* s;
    bool on;
    ~MethodEnd() {
      if (on) s->method = TVL_METHOD_PL;
    }
  } methodEnd{s, multinomialPl};
  // 1. Run flags.
  s->fixedFitEval = 0;
  s->fixedInPoint = marginalMethod(s) ? 1 : 0;
  s->fixedInPointCount = !s->fixedInPoint ? 0 : s->distCode == 14 ? std::max(0, tvlLapMultinomialCount(s)) : s->rank;
  // The variance cell always exists; a programmed variance is one the
  // statements assign.
  const bool programmedVariance = s->userProgramFlags && s->userProgramFlags->assignsVariance;
  s->linearModel = (s->distCode == 1 || s->distCode == 11) && s->linkCode == 1 && !programmedVariance ? 1 : 0;
  s->convergenceStatus = 1;
  // 2 to 5. The counts and the held parameters.
  const int32_t total = totalCount(s);
  s->freeCovParms = activeMask(s, total);
  if ((marginalMethod(s) || s->method == TVL_METHOD_COMPOSITE) && s->distCode == 14)
    s->freeCovParms -= tvlLapHoldReferenceBlock(s);
  // 6. A restricted fit with a profiled scale needs residual degrees of freedom.
  const bool restricted = s->pseudoLikeVariant == 1 || s->pseudoLikeVariant == 3;
  if (s->method == TVL_METHOD_PL && s->scaleHandling == 2 && restricted && s->residualDf <= 0) {
    xpmlog(839, 715);
    return 7;
  }
  // 8. The optimizer set-up.
  const int32_t set = tvlStages.optr ? tvlStages.optr(s, s->method, 0) : 1;
  if (set != 0 && set != 16) return set;
  TvlParmBlock* pb = s->parmBlock;
  if (!pb) return 1;
  if (marginalMethod(s)) {
    // The subjects' observations cached and the work of the evaluations.
    const int32_t rc = tvlLapSetup(s);
    if (rc == 2) return tvlStageNotAvailable(s, "Laplace and quadrature fit of this response");
    if (rc != 0) return rc;
  }
  const bool composite = s->method == TVL_METHOD_COMPOSITE;
  const bool centered = centeredFit(s);
  CenteredRun centeredRun{s, false};
  if (composite) {
    // The observations cached as for the Laplace evaluations, with their
    // pseudo-data beside them (their design rows centered with the fit's).
    s->rowsCentered = centered ? 1 : 0;
    const int32_t rc = tvlCompositeSetup(s);
    s->rowsCentered = 0;
    if (rc == 2 && s->distCode == 14) {
      // A multinomial model whose category pseudo-responses cannot be
      // paired: a generalized logit's random effects need a block per
      // category (GROUP= the response) unless one block serves them all.
      const TvlResponseInfo* resp = s->responseInfo;
      if (!s->cumulative && resp) xpmlog(839, 692, resp->nameLength, resp->name);
      else xpmlog(839, 1090);
      tvlRaise(s, QOR_RC_ERROR);
      return 7;
    }
    if (rc == 2) return tvlStageNotAvailable(s, "composite-likelihood fit of this model");
    if (rc != 0) return rc;
  }
  if (s->method == TVL_METHOD_PL || marginalMethod(s) || composite) {
    // The pseudo-data are linearized at the starting fit's solution, moved
    // into the centered columns the subject rows are loaded in. The PARMS
    // grid evaluates on them.
    if (centered) centerSolution(s, true);
    else s->centering = 0;
    centeredRun.on = centered;
    // A multinomial response has no pseudo-data (its Laplace fit starts
    // from the structures' default covariance parameters).
    if (s->distCode != 14) tvlPlLinearizeAtStart(s);
  }
  // 11. GCOORD: the coordinates of the levels of spatial G-side effects,
  // from the observations of the linearized model.
  if (s->method == TVL_METHOD_PL) CheckGCoords(s);
  // 12, 13. Starting values: the PARMS statement's or the defaults.
  bool defaults = true;
  ParsedStatement* parms = nullptr;
  if (tvlfst("PARMS", &parms)) {
    const int32_t rc = ThetaParms(s);
    if (rc == 0) defaults = false;
    else if (rc != 22) return 18;
  }
  if (defaults) {
    const int32_t rc = defaultStarts(s);
    if (rc != 0) return rc;
  }
  // 14. Bounds, and the starting values inside them.
  ThetaBound(s, defaults ? 1 : 0);
  if (marginalMethod(s)) packMarginalPoint(s);
  // The composite pairs start on the pseudo-data of the starting fit.
  if (composite) {
    tvlCompositeLinearize(s);
    if (tvlCompositePseudoData(s) != 0) {
      xpmlog(839, 79);
      return 23;
    }
  }
  // 15. COVTEST's copy of the starting point, the profiled scale behind it.
  if (s->counts.covtest) {
    s->covTestStart = tvlNew<double>(total + 1);
    std::copy(s->covParmVector, s->covParmVector + total, s->covTestStart);
    s->covTestStart[total] = s->scaleHandling == 2 ? s->currentScale : 1.0;
  }
  // 17. The preliminary pseudo-likelihood fit, then the number of
  // quadrature points.
  const TvlQuadRecord* initQuad = s->likeControl ? s->likeControl->quad : nullptr;
  // A multinomial response linearizes its category predictors on the
  // cached observations (maximum pseudo-likelihood, as the other responses).
  const bool prelimFit = s->method == TVL_METHOD_QUAD && initQuad && initQuad->initPl > 0;
  if (prelimFit && !(s->distCode == 14 ? multinomialPreliminaryFit(s, initQuad->initPl)
                                        : preliminaryFit(s, initQuad->initPl))) {
    xpmlog(839, 773);
    tvlRaise(s, 4);
    return 7;
  }
  if (s->method == TVL_METHOD_QUAD) {
    const int32_t points = SetQuadPoints(s, 0);
    if (points != 0) return points;
  }
  // 18. OptInfo.
  if (multinomialPl) {
    // Its optimization runs over the covariance parameters, by Newton
    // steps, the fixed effects profiled.
    s->method = TVL_METHOD_PL;
    const TvlParmBlock shown = *pb;
    const int32_t fixed = s->fixedInPointCount;
    pb->parmCount -= fixed;
    pb->lower += fixed;
    pb->upper += fixed;
    const int32_t bridgeTechnique = s->nloBridge ? s->nloBridge->technique : 0;
    if (s->nloBridge) s->nloBridge->technique = NLO_TECH_NEWRAP;
    tvloutm(s, 16);
    if (s->nloBridge) s->nloBridge->technique = bridgeTechnique;
    *pb = shown;
  } else {
    tvloutm(s, 16);
  }
  // SCORING=: the expected information for the first iterations of a
  // Newton-type run.
  const int32_t technique = s->nloBridge ? s->nloBridge->technique : s->technique;
  const bool scoring = s->scoringFlag && s->scoring > 0 && technique >= 2 && technique <= 4;
  s->expectedHessian = scoring ? 1 : 0;
  s->scoringLeft = scoring ? s->scoring : 0;
  // 19. The method's driver.
  int32_t rc;
  s->previousObjective = qorMissing();
  // A linear fit on a shifted response ends with the step, at the latest.
  struct ShiftEnd {
    TvlProcState* s;
    ~ShiftEnd() { tvlShiftResponse(s, false); }
  } shiftEnd{s};
  if (multinomialPl) {
    rc = tvlMultinomialPlFit(s, preliminaryHistoryRow);
  } else if (s->method == TVL_METHOD_PL) {
    if (qorIsMissing(pb->objective) && s->nloBridge) tvlobj(s->nloBridge);
    rc = tvlqldr(s);
  } else if (s->method == TVL_METHOD_COMPOSITE) {
    rc = tvlcldr(s);
    // A multinomial response's tables read the last pseudo-model's records.
    if (rc == 0 && s->distCode == 14 && tvlCompositeMultinomialFinish(s) != 0) rc = -8;
  } else {
    rc = tvllpdr(s);
  }
  // Everything after the run reads the columns' own units.
  centeredRun.end();
  // 20. The note of how long scoring lasted.
  if (scoring) tvlScoringNote(s, pb->iterations);
  s->expectedHessian = 0;
  // 21. Convergence.
  TvlRunReport fromDriver{};
  const TvlRunReport* report = s->runReport ? s->runReport : &fromDriver;
  if (tvlcfc(s, report, rc) != 0) {
    tvlShiftResponse(s, false);
    if (s->scaleHandling == 2) {
      tvlsth(s, total, 'm', 0, s->currentScale);
      // The scale's own row of CovParms when no parameter carries it.
      if (s->profiledParmCount == 0) s->covParmVector[s->covParmCount] = s->currentScale;
    }
    tvloutm(s, 37);
    return 7;
  }
  // 23. QCHECK at the converged point.
  const TvlQuadRecord* quad = s->likeControl ? s->likeControl->quad : nullptr;
  if (s->method == TVL_METHOD_QUAD && quad && quad->check) tvlQuadCheck(s);
  // 25. The covariance of the estimates. A variance that ended on its lower
  // bound 0 is known there as if held (its effects are left out): the
  // differenced Hessian would be one-sided in it.
  if (marginalMethod(s)) {
    const auto pinned = pinZeroVariances(s);
    const int32_t covRc = tvllpaf(s);
    for (const auto& p : pinned) pb->upper[p.first] = p.second;
    if (covRc != 0) {
      xpmlog(839, 797);
      tvlRaise(s, QOR_RC_ERROR);
      return 1;
    }
  } else if (multinomialPl) {
    if (s->fitHessian) tvloutm(s, 9);
  } else if (s->requests && s->requests->hessian) {
    // The Hessian of the objective the run optimized last (the last pseudo-
    // model's, or the composite one) over the covariance parameters.
    tvlFitHessianTable(s, 9);
  }
  // The multinomial pseudo-likelihood and composite fits leave their
  // covariance in place.
  const bool ownCovariance = multinomialPl || (composite && s->distCode == 14);
  if (!ownCovariance && (!tvlStages.covp || tvlStages.covp(s) != 0)) {
    xpmlog(839, 797);
    tvlRaise(s, QOR_RC_ERROR);
    return 1;
  }
  // The covariance of the estimates came from the shifted rows too.
  tvlShiftResponse(s, false);
  // 27. Fit statistics.
  fitStatistics(s);
  // The Gradient column of a Laplace or quadrature fit: the gradient at the
  // solution, evaluated again.
  if (marginalMethod(s) && s->requests && s->requests->gradient && s->requests->solution && s->nloBridge)
    tvlgrd(s->nloBridge);
  // 29. Degrees of freedom. A stage not built yet has logged that it is not
  // available and raised the return code; the fit's tables still print.
  const int16_t missingBefore = s->stageMissingLogged;
  if (!tvlStages.df || tvlStages.df(s) != 0) {
    if (missingBefore || !s->stageMissingLogged) {
      xpmlog(839, 588);
      return 1;
    }
  }
  // 30. The tables.
  tvloutm(s, 12);
  if (marginalMethod(s)) tvloutm(s, 46);
  // The G and V tables print what their RANDOM statements ask for.
  for (int32_t code = 28; code <= 32; code++) tvloutm(s, code);
  for (int32_t code = 40; code <= 44; code++) tvloutm(s, code);
  tvloutm(s, 13);
  if (s->asyCov && s->requests) {
    if (s->requests->asycov) tvloutm(s, 14);
    if (s->requests->asycorr) tvloutm(s, 15);
  }
  if (tvlStages.test) tvlStages.test(s);
  tvlodds(s);
  // The random-effect solutions of a pseudo-likelihood fit with their
  // prediction variances, at the final fixed effects.
  if (s->method == TVL_METHOD_PL && !multinomialPl && s->fixedSolution &&
      ((s->requests && s->requests->randomSolution) || s->randomContrast)) {
    s->ebeCovWanted = 1;
    if (tvlblup(s, s->fixedSolution, 1) != 0) xpmlog(839, 797);
  }
  tvloutm(s, 17);
  if (s->requests && s->requests->covb) tvloutm(s, 6);
  if (s->requests && s->requests->covbi) tvloutm(s, 8);
  if (s->requests && s->requests->corrb) tvloutm(s, 7);
  return 0;
}
