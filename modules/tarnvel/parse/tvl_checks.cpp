// The checks after the MODEL statement: classification references and level
// order, odds ratios, graphics, OUTPUT, COVTEST, PARMS, the scale parameter,
// the RANDOM statements and the method-dependent checks; the model type.
#include <cmath>
#include <cstring>
#include <strings.h>

#include "inference/tvl_krsat.h"
#include "state/tvl_subject_index.h"
#include "state/tvl_requests.h"
#include "parse/tvl_requests.h"
#include "state/tvl_step.h"
#include "parse/tvlprs.h"
#include "qor/effects/levelize_eft.h"
#include "qor/effects/levelize_model.h"
#include "qor/effects/spline_control.h"
#include "qor/effects/model_building.h"
#include "qor/effects/parsed_effect.h"
#include "qor/hypotheses/containment.h"
#include "qor/services.h"
#include "random/tvl_random.h"
#include "state/tvl_state.h"
#include "statements/tvl_slots.h"

namespace {

// The answer can change during the checks: CheckModelType sets the method to NONE for model types
// 0 and 1, so later callers see false even when LAPLACE was written.
bool laplaceOrQuad(const TvlProcState* s) { return s->method == TVL_METHOD_LAPLACE || s->method == TVL_METHOD_QUAD; }
const char* methodLabel(const TvlProcState* s) { return s->likeControl ? s->likeControl->label : ""; }
bool isMultinomial(const TvlProcState* s) { return s->distCode == 14; }
bool generalizedLogit(const TvlProcState* s) { return s->distCode == 14 && !s->cumulative; }

double missingNumber() {
  double m;
  // The same bit pattern as the missing value that tvlgeto stores, so the two copies have to
  // change together.
  uint64_t bits = 0xFFF0000000000000ull | ((uint64_t)(uint8_t)(-2) << 40);
  std::memcpy(&m, &bits, sizeof m);
  return m;
}

// The classification references and the level-order letters.
void classificationSettings(TvlProcState* s) {
  static const char kOrder[8] = {'M', 'D', 'M', 'F', 'I', 'X', 'Y', 'Z'};
  LevelizeModel* fixed = s->levelizer.model;
  const ParsedStatement* proc = s->procStatement;
  // Codes outside 1 to 7 count as 2: code 3 gives F, code 9 gives M. Entry 0 of the table is not
  // reached.
  const int32_t code = s->orderCode >= 1 && s->orderCode <= 7 ? s->orderCode : 2;
  fixed->defaultOrder = kOrder[code];
  // The reference for the whole list is set before the single ones, which then overwrite it.
  if (tvlCount(proc, TVL_P_CLASS_REF_ALL) > 0) {
    fixed->defaultRef = -(int32_t)tvlItem(proc, TVL_P_CLASS_REF_ALL, 0);
    for (int32_t i = 0; i < fixed->classCount; i++) fixed->classVars[i].refLevel = fixed->defaultRef;
  }
  const int32_t refs = tvlCount(proc, TVL_P_CLASS_REF_AT);
  const char* const* texts = tvlPointers<const char>(proc, TVL_P_CLASS_REF_TEXTS);
  int32_t nextText = 0;
  for (int32_t k = 0; k < refs && k < tvlCount(proc, TVL_P_CLASS_REF_CODES); k++) {
    // Positions are counted from 1 in the option and from 0 in classVars; a position without a
    // class variable is skipped.
    const int32_t at = (int32_t)tvlItem(proc, TVL_P_CLASS_REF_AT, k) - 1;
    const int32_t c = -(int32_t)tvlItem(proc, TVL_P_CLASS_REF_CODES, k);
    if (at < 0 || at >= fixed->classCount) continue;
    LevelizeClassVar* v = &fixed->classVars[at];
    v->refLevel = -c;
    if (c == 3 && texts) {
      // The text is blank-padded to 76 characters, and a longer one is cut there.
      char* padded = tvlNew<char>(77);
      std::memset(padded, ' ', 76);
      const char* t = texts[nextText++];
      std::memcpy(padded, t, std::strlen(t) < 76 ? std::strlen(t) : 76);
      v->refText = padded;
    }
  }
  s->haveSlice = tvlfst("SLICE", nullptr) > 0;
  for (int32_t i = 0; i < fixed->effectCount; i++) {
    const LevelizeEffect& e = fixed->effects[i];
    // A constructed effect in the model marks the G side as well; randomStatements can also set
    // the G-side flag on its own.
    if (e.eftCount > 0) s->constructedModel = s->constructedGSide = 1;
    // A spline split into one piece per column cannot be a fixed effect here.
    for (int32_t j = 0; j < e.eftCount; j++) {
      const LevelizeEft& c = fixed->efts[e.efts[j]];
      if (c.type == QOR_EFT_SPLINE && c.spline && c.spline->split) {
        xpmlog(839, 589);
        tvlStop(s, 3000);
      }
    }
  }
  // With no effect, or with just the intercept (one effect without class or continuous variables,
  // unless NOINT), there is nothing for the effect tests to test, so their requests are dropped.
  if (fixed->effectCount == 0 || (fixed->effectCount == 1 && !s->noint && fixed->effects[0].classCount == 0 &&
                                  fixed->effects[0].contCount == 0)) {
    TvlRequestFlags* q = s->requests;
    q->e1 = q->e2 = q->e3 = q->eOrHtype = 0;
    q->htype1 = q->htype2 = q->htype3 = 0;
  }
}

// Odds ratios of MODEL ODDSRATIO, the procedure's ODDSRATIO and PLOTS=ODDSRATIO.
void oddsRatios(TvlProcState* s) {
  const ParsedStatement* m = s->modelStatement;
  const bool modelOr = tvlBit(m, TVL_MB_ODDSRATIO);
  const bool plotOr = s->oddsRatioPlot && s->graphicsAvailable;
  if (!modelOr && !s->oddsRatioOption && !plotOr) return;
  const bool logit = s->linkCode == 2 || s->linkCode == 11 || generalizedLogit(s);
  if (!logit) {
    xpmlog(839, 721);
    s->oddsRatioUnavailable = 1;
    s->oddsRatioOption = s->oddsRatioPlot = 0;
    return;
  }
  if (s->constructedModel) {
    xpmlog(839, 790);
    s->oddsRatioOption = s->oddsRatioPlot = 0;
    return;
  }
  s->requests->oddsRatios = 1;
  TvlOddsRatioRequest* r = tvlNew<TvlOddsRatioRequest>();
  r->unitCount = tvlCount(m, TVL_M_OR_UNITS_VARS);
  r->atCount = tvlCount(m, TVL_M_OR_AT_VARS);
  // Each list of variables goes with its list of values by position, so unequal lengths stop the
  // step.
  if (tvlCount(m, TVL_M_OR_UNITS) != r->unitCount || tvlCount(m, TVL_M_OR_AT) != r->atCount) {
    xpmlog(839, 652);
    tvlStop(s, 1012);
  }
  r->diff = (int32_t)tvlNum(m, TVL_M_OR_DIFF, 0);
  r->label = tvlBit(m, TVL_MB_OR_LABEL);
  s->oddsRatio = r;
}

// PLOTS= of the procedure statement.
void graphics(TvlProcState* s) {
  const ParsedStatement* p = s->procStatement;
  // Plots asked for by an LSMEANS statement count as a request, both against PLOTS=NONE and in the
  // final test for an empty request.
  const bool lsmPlots = [&] {
    for (int32_t i = 0; s->lsmRequest && i < s->lsmRequest->count; i++)
      if (tvlBit(s->lsmRequest->statements[i], TVL_LB_PLOTS)) return true;
    return false;
  }();
  if (!tvlBit(p, TVL_PB_PLOTS)) return;
  if (!s->graphicsAvailable) {
    if (!tvlBit(p, TVL_PB_PLOTS_NONE) || lsmPlots) {
      xpmlog(210, 1104);
      tvlRaise(s, 4);
    }
    return;
  }
  // NONE wins over whatever else is asked for; the message appears just when something else was.
  if (tvlBit(p, TVL_PB_PLOTS_NONE)) {
    const int others[] = {TVL_PB_PLOTS_ALL, TVL_PB_RESIDUALPANEL, TVL_PB_STUDENTPANEL, TVL_PB_PEARSONPANEL,
                          TVL_PB_ANOMPLOT, TVL_PB_DIFFPLOT, TVL_PB_MEANPLOT, TVL_PB_CTRLPLOT, TVL_PB_ORPLOT};
    bool any = lsmPlots;
    for (int b : others) any = any || tvlBit(p, b);
    if (any) xpmlog(210, 1100);
    s->graphicsAvailable = 0;
    return;
  }
  if (!s->plotRequest) s->plotRequest = tvlNew<TvlPlotRequest>();
  TvlPlotRequest* r = s->plotRequest;
  if (tvlBit(p, TVL_PB_ORPLOT)) {
    TvlOddsRatioPlot* o = tvlNew<TvlOddsRatioPlot>();
    o->rangeMin = tvlHas(p, TVL_P_OR_MIN) ? tvlNum(p, TVL_P_OR_MIN, 0) : missingNumber();
    o->rangeMax = tvlHas(p, TVL_P_OR_MAX) ? tvlNum(p, TVL_P_OR_MAX, 0) : missingNumber();
    // The negated test also catches missing bounds: 5 to 2, 3 to 3 or a NaN on either side reset
    // both ends to missing.
    if (tvlHas(p, TVL_P_OR_MIN) && tvlHas(p, TVL_P_OR_MAX) && !(o->rangeMax > o->rangeMin)) {
      xpmlog(839, 781);
      o->rangeMin = o->rangeMax = missingNumber();
    }
    o->npanelPos = (int32_t)tvlNum(p, TVL_P_OR_NPANELPOS, 0);
    // No LOGBASE gives 0, LOGBASE without a number or with 0 gives 1, and other numbers stand as
    // written and must pass the test below.
    o->logBase = tvlHas(p, TVL_P_OR_LOGBASE) ? ((int32_t)tvlNum(p, TVL_P_OR_LOGBASE, 0) == 0 ? 1
                                                  : (int32_t)tvlNum(p, TVL_P_OR_LOGBASE, 0))
                                             : 0;
    if (o->logBase != 0 && o->logBase != 1 && o->logBase != 2 && o->logBase != 10) {
      xpmlog(839, 782, o->logBase);
      tvlStop(s, 1012);
    }
    const int32_t order = (int32_t)tvlNum(p, TVL_P_OR_ORDER, 0);
    // Code 1 becomes -1, code 2 becomes 1, and anything else 0.
    o->order = order == 1 ? -1 : order == 2 ? 1 : 0;
    o->clip = tvlBit(p, TVL_PB_OR_CLIP);
    o->stats = tvlBit(p, TVL_PB_OR_STATS) || (int32_t)tvlNum(p, TVL_P_OR_TYPE, 0) == 2;
    r->oddsRatio = o;
  }
  // A multinomial model can draw the odds ratio plot alone, so this test has to follow the ORPLOT
  // part: with that plot the other requests are passed over, without it graphics go off.
  if (isMultinomial(s)) {
    if (r->oddsRatio) xpmlog(839, 743);
    else {
      xpmlog(839, 552);
      s->graphicsAvailable = 0;
    }
    return;
  }
  r->unpack = tvlBit(p, TVL_PB_UNPACK);
  r->all = tvlBit(p, TVL_PB_PLOTS_ALL);
  r->obsNo = tvlBit(p, TVL_PB_OBSNO);
  r->anom = r->all || tvlBit(p, TVL_PB_ANOMPLOT);
  r->diff = r->all || tvlBit(p, TVL_PB_DIFFPLOT);
  r->control = r->all || tvlBit(p, TVL_PB_CTRLPLOT);
  r->mean = r->all || tvlBit(p, TVL_PB_MEANPLOT);
  r->meanCl = tvlBit(p, TVL_PB_MEAN_CL);
  r->meanClBand = tvlBit(p, TVL_PB_MEAN_CLBAND);
  r->meanConnect = tvlBit(p, TVL_PB_MEAN_CONNECT);
  r->meanIlink = tvlBit(p, TVL_PB_MEAN_ILINK);
  r->meanSort = tvlBit(p, TVL_PB_MEAN_ASC) ? 1 : tvlBit(p, TVL_PB_MEAN_DESC) ? 2 : 0;
  // Absolute differences unless NOABS; ABS names the default and wins over NOABS.
  r->diffAbs = tvlBit(p, TVL_PB_DIFF_ABS) || !tvlBit(p, TVL_PB_DIFF_NOABS);
  r->diffNoLines = tvlBit(p, TVL_PB_DIFF_NOLINES);
  // NOLINES implies CENTER.
  r->diffCenter = tvlBit(p, TVL_PB_DIFF_CENTER) || r->diffNoLines;
  CheckGraphType(s, TVL_GR_RESIDUAL, TVL_P_RESPANEL_OPTS, p);
  CheckGraphType(s, TVL_GR_STUDENT, TVL_P_STUPANEL_OPTS, p);
  CheckGraphType(s, TVL_GR_PEARSON, TVL_P_PEAPANEL_OPTS, p);
  CheckGraphType(s, TVL_GR_BOX, TVL_P_BOX_OPTS, p);
  // With no graph requested, UNPACK or OBSNO alone is still enough to keep graphics on.
  const bool anyGraph = r->count > 0 || r->anom || r->diff || r->control || r->mean || lsmPlots || r->oddsRatio;
  if (!anyGraph && !r->unpack && !r->obsNo) {
    xpmlog(210, 1108);
    s->graphicsAvailable = 0;
  }
}

// The OUTPUT statement.
void output(TvlProcState* s) {
  ParsedStatement* out = nullptr;
  const int32_t n = tvlfst("OUTPUT", &out);
  if (n == 0) return;
  if (n > 1) {
    xpmlog(839, 12, "OUTPUT");
    tvlStop(s, 3000);
  }
  if (!s->outputRequest) {
    s->outputRequest = tvlNew<TvlOutputRequest>();
    s->outputRequest->alpha = 0.05;
  }
  TvlOutputRequest* o = s->outputRequest;
  o->out = static_cast<QorDataSet*>(tvlRef(out, TVL_O_OUT));
  // An existing request record is reused, so alpha has to go back to 0.05 before ALPHA= is read.
  o->alpha = 0.05;
  if (tvlHas(out, TVL_O_ALPHA)) {
    const double a = tvlNum(out, TVL_O_ALPHA, 0.05);
    // A missing ALPHA fails this test as well and keeps 0.05 with the message.
    if (a > 0 && a < 1) o->alpha = a;
    else xpmlog(839, 757, "OUTPUT");
  }
  o->allStats = tvlBit(out, TVL_OB_ALLSTATS);
  o->noMiss = tvlBit(out, TVL_OB_NOMISS);
  o->derivatives = tvlBit(out, TVL_OB_DERIVATIVES);
  o->symbols = tvlBit(out, TVL_OB_SYMBOLS);
  o->obsCat = tvlBit(out, TVL_OB_OBSCAT);
  o->noVar = tvlBit(out, TVL_OB_NOVAR);
  o->cpseudo = tvlBit(out, TVL_OB_CPSEUDO);
  o->uniqueNames = !tvlBit(out, TVL_OB_NOUNIQUE);
  const int32_t order[8] = {TVL_ST_PRED, TVL_ST_STD, TVL_ST_RESID, TVL_ST_LCL, TVL_ST_UCL, TVL_ST_STUDENT,
                            TVL_ST_PEARSON, TVL_ST_VAR};
  // CheckOutputType sees the statistics in this fixed order, whatever order the statement uses.
  for (int32_t code : order) {
    const bool multinomialOnly = code == TVL_ST_RESID || code == TVL_ST_STUDENT || code == TVL_ST_PEARSON ||
                                 code == TVL_ST_VAR;
    // Residual-type statistics and the variance are left out for multinomial models. The message
    // comes once, and just if the statement's list names one of them; otherwise they are dropped
    // without one.
    if (isMultinomial(s) && multinomialOnly) {
      bool named = false;
      for (int32_t i = 0; i < tvlCount(out, TVL_O_STATS); i++)
        if (-(int32_t)tvlItem(out, TVL_O_STATS, i) == code) named = true;
      if (named && !o->noted551) {
        xpmlog(839, 551);
        o->noted551 = 1;
      }
      continue;
    }
    CheckOutputType(s, code, out);
  }
  o->work = tvlStepAlloc(64);
}

// The COVTEST statements of a model with random effects beyond a residual.
void covtests(TvlProcState* s) {
  const int32_t n = tvlfst("COVTEST", nullptr);
  s->haveCovtest = n > 0;
  // modelType must have been set by CheckModelType. haveCovtest is recorded even for the models
  // that leave here without a request record.
  if (n == 0 || s->modelType < 2) return;
  // Sized by the count from tvlfst; the loop fills one element per COVTEST statement, so both have
  // to recognise the same statements.
  s->covTests = tvlNew<TvlCovTest>(n);
  for (ParsedStatement* st = tvlFirstStatement(); st; st = st->next) {
    if (!tvlKeyword(st, "COVTEST")) continue;
    TvlCovTest* t = &s->covTests[s->covTestCount++];
    t->test = (int32_t)tvlNum(st, TVL_C_TEST, 0);
    t->testData = static_cast<QorDataSet*>(tvlRef(st, TVL_C_TESTDATA));
    if (t->testData && s->inputData && xbylist(s->inputData, t->testData) != 0) xpmlog(839, 711, "TESTDATA=");
    t->restart = tvlBit(st, TVL_CB_RESTART);
    t->label = tvlText(st, TVL_C_LABEL);
    t->valueCount = tvlCount(st, TVL_C_VALUES);
    // This pointer borrows the statement's own storage, unlike the lists copied below, so the
    // statement has to outlive covTests.
    if (t->valueCount > 0) t->values = static_cast<const double*>(qorStatementSlot(st, TVL_C_VALUES)->items);
    // Numeric lists as doubles, whatever the slot stores.
    auto doubles = [st](int32_t slot, int32_t* count) -> const double* {
      *count = tvlCount(st, slot);
      if (*count <= 0) return nullptr;
      double* list = tvlNew<double>(*count);
      for (int32_t i = 0; i < *count; i++) list[i] = tvlItem(st, slot, i);
      return list;
    };
    t->rowEnds = doubles(TVL_C_ROW_ENDS, &t->rowCount);
    t->classical = tvlBit(st, TVL_CB_CLASSICAL);
    t->valueColumns = tvlBit(st, TVL_CB_PARMS);
    t->estimateColumns = tvlBit(st, TVL_CB_EST);
    t->tolGiven = tvlHas(st, TVL_C_TOL);
    t->tolerance = tvlNum(st, TVL_C_TOL, 1.110223024625157e-12);
    t->maxIterGiven = tvlHas(st, TVL_C_MAXITER);
    t->maxIter = tvlNum(st, TVL_C_MAXITER, -1);
    t->dfList = doubles(TVL_C_DF, &t->dfCount);
    t->weightList = doubles(TVL_C_WGHT, &t->weightCount);
    // Degrees of freedom and weights are checked just for a test code other than 0; zero is
    // allowed, a negative or missing value stops the step.
    if (t->test != 0) {
      for (int32_t i = 0; i < tvlCount(st, TVL_C_DF); i++) {
        const double v = tvlItem(st, TVL_C_DF, i);
        if (std::isnan(v) || v < 0) {
          xpmlog(839, 733);
          tvlStop(s, 3000);
        }
      }
      for (int32_t i = 0; i < tvlCount(st, TVL_C_WGHT); i++) {
        const double v = tvlItem(st, TVL_C_WGHT, i);
        if (std::isnan(v) || v < 0) {
          xpmlog(839, 732);
          tvlStop(s, 3000);
        }
      }
    }
    if (tvlBit(st, TVL_CB_WALD)) s->waldTest = 1;
    if (tvlBit(st, TVL_CB_CL)) {
      const int32_t type = (int32_t)tvlNum(st, TVL_C_CL_TYPE, 1);
      // Type 1 sets bit 3, type 2 bit 4 and type 3 or more bit 5. Bits 4 and 5 share one place
      // over the COVTEST statements together: a second request of either kind stops the step,
      // while bit 3 goes with both.
      const int32_t bit = type == 2 ? 4 : type >= 3 ? 5 : 3;
      if ((bit == 4 || bit == 5) && (s->covTestClBits & ((1 << 4) | (1 << 5)))) {
        xpmlog(839, 864);
        tvlStop(s, 3000);
      }
      s->covTestClBits |= 1 << bit;
      if (tvlHas(st, TVL_C_CL_ALPHA)) {
        const double a = tvlNum(st, TVL_C_CL_ALPHA, 0.05);
        // One covTestAlpha serves the COVTEST statements together, so the last valid value stands;
        // an invalid one gets a message and changes nothing.
        if (!(a > 0 && a < 1)) xpmlog(839, 757, "COVTEST");
        else s->covTestAlpha = a;
      }
      if (tvlBit(st, TVL_CB_LOWER)) s->covTestClBits |= 1 << 1;
      if (tvlBit(st, TVL_CB_UPPER)) s->covTestClBits |= 1 << 2;
    }
  }
  s->counts.covtest = s->covTestCount;
  // The buffer has room for a complete TvlProcState, and an existing one is kept.
  if (!s->perGroupSave) s->perGroupSave = tvlStepAlloc(sizeof(TvlProcState));
}

// Needs modelType from CheckModelType, and leaves the hold and bound counts that scale reads next.
void parms(TvlProcState* s) {
  ParsedStatement* p = nullptr;
  const bool given = tvlfst("PARMS", &p) > 0;
  if (given) {
    s->noIteration = tvlBit(p, TVL_PAB_NOITER);
    s->requests->pnumder = tvlBit(p, TVL_PAB_PNUMDER);
    // Raised but not cleared here, so NOBOUND of the procedure statement stays in force.
    if (tvlBit(p, TVL_PAB_NOBOUND)) s->noBound = 1;
    QorDataSet* data = static_cast<QorDataSet*>(tvlRef(p, TVL_PA_DATA));
    if (data && s->inputData && xbylist(s->inputData, data) != 0) xpmlog(839, 711, "PARMSDATA=");
    s->holdCount = tvlCount(p, TVL_PA_HOLD);
    // HOLD= takes precedence over NOITER: with held parameters the iterations stay on.
    if (s->holdCount) s->noIteration = 0;
    s->lowerbCount = tvlCount(p, TVL_PA_LOWERB);
    s->upperbCount = tvlCount(p, TVL_PA_UPPERB);
  }
  // Starting values count whether they are listed or come from a data set; without them, just a
  // model type above 1 gets noStartingValues.
  const bool values = given && (tvlCount(p, TVL_PA_VALUES) > 0 || tvlRef(p, TVL_PA_DATA));
  if (s->modelType > 1 && !values) s->noStartingValues = 1;
}

// scaleHandling becomes 1 when the scale is optimized, 2 when it is a parameter that is not, and 0
// in the branches that clear scaleParameter. With code 5 and scaleOptimized 0, for instance,
// scaleParameter is 1 and scaleHandling 2.
void scale(TvlProcState* s) {
  const int32_t d = s->distCode;
  const bool optimized = s->scaleOptimized != 0;
  if (d == 1 || d == 10 || d == 11) {
    // The scale parameter gives way when the program assigns _VARIANCE_ under Laplace or
    // quadrature; CheckModelType has already cleared likeControl for the other methods.
    s->scaleParameter = !(s->likeControl && s->userProgramFlags->assignsVariance);
    s->scaleHandling = s->scaleParameter ? (optimized ? 1 : 2) : 0;
  } else if (d == 5 || d == 6) {
    s->scaleParameter = 1;
    s->scaleHandling = optimized ? 1 : 2;
  } else if (d == 15) {
    s->scaleHandling = 1;
  } else if (d == 7 || d == 12) {
    s->scaleParameter = 1;
    s->scaleOptimized = 1;
    s->scaleHandling = 1;
  } else {
    s->scaleParameter = 0;
    s->scaleHandling = 0;
  }
  const bool bounds = s->holdCount || s->lowerbCount || s->upperbCount;
  if (bounds && s->technique != 1 && !s->noIteration && s->method != TVL_METHOD_NONE) s->scaleOptimized = 1;
}

// Null means that the record has no SUBJECT= effect, which methodChecks takes as ruling out a
// primary subject.
const LevelizeEffect* subjectOf(const TvlProcState* s, const TvlRandomEffect* r) {
  return r->subjectIndex >= 0 && s->subjectModel ? &s->subjectModel->effects[r->subjectIndex] : nullptr;
}

// One more level or observation weight (the list holds at most one per
// RANDOM statement and the observation weight).
void addWeight(TvlProcState* s, int32_t variable, int32_t level) {
  // Both arrays are made on first use and filled together, so equal positions belong to one
  // weight. The capacity counts R-side statements too, though these add none.
  if (!s->weightVars) {
    const int32_t capacity = tvlfst("RANDOM", nullptr) + 1;
    s->weightVars = tvlNew<int32_t>(capacity);
    s->weightLevels = tvlNew<int32_t>(capacity);
  }
  s->weightVars[s->weightVarCount] = variable;
  s->weightLevels[s->weightVarCount++] = level;
}

void randomStatements(TvlProcState* s) {
  const int32_t n = tvlfst("RANDOM", nullptr);
  if (n == 0) {
    // An observation weight weights a quadrature fit only.
    if (s->obsWeight) {
      xpmlog(839, 938);
      tvlStop(s, 3000);
    }
    return;
  }
  // REffects gets this local copy of the four model pointers and can replace them; they are
  // written back to s after both passes.
  TvlRandomModels models = {{s->gSideModel, s->rSideModel}, s->subjectModel, s->groupModel};
  int32_t number = 0;
  // G-side statements go first, then R-side ones, so the numbers follow the side and not the
  // source order. R, G, G in the source are numbered 3, 1, 2, while the count within a side
  // restarts at 1.
  for (int side = 0; side < 2; side++) {
    int32_t within = 0;
    for (ParsedStatement* st = tvlFirstStatement(); st; st = st->next) {
      if (!tvlKeyword(st, "RANDOM") || (tvlIsRSide(st) ? 1 : 0) != side) continue;
      within++;
      number++;
      if (tvlCount(st, TVL_R_WEIGHT) > 0) {
        if (side == 1) {
          xpmlog(839, 939);
          tvlStop(s, 3000);
        }
        if (!s->listSubjectWeights) s->listSubjectWeights = tvlStepAlloc(8);
      }
      // Comparing with the count afterwards tells whether REffects added a record; if not, the
      // weight is stored with -1 and not with the subject of an earlier statement.
      const int32_t before = s->randomRecordCount;
      REffects(s, &models, st, within, number, side);
      // The statement's weight, with its SUBJECT= effect until the primary
      // subject is known (methodChecks turns it into the level).
      if (side == 0 && tvlCount(st, TVL_R_WEIGHT) > 0)
        addWeight(s, (int32_t)tvlItem(st, TVL_R_WEIGHT, 0),
                  s->randomRecordCount > before ? s->randomRecords[s->randomRecordCount - 1].subjectIndex : -1);
    }
    if (side == 0) s->gSideStatementCount = within;
    else s->rSideStatementCount = within;
  }
  s->gSideModel = models.side[0];
  s->rSideModel = models.side[1];
  s->subjectModel = models.subjects;
  s->groupModel = models.groups;
  // -2 marks the observation weight, because -1 already stands for a weight without a subject.
  if (s->obsWeight) addWeight(s, (int32_t)tvlItem(s->modelStatement, TVL_M_OBSWEIGHT, 0), -2);
  if ((s->listSubjectWeights || s->obsWeight) && s->method != TVL_METHOD_QUAD) {
    xpmlog(839, 938);
    tvlStop(s, 3000);
  }
  // -2 means that no R-side record has been seen; -1 is a real value, that of a record without the
  // effect. One R-side statement with SUBJECT= and one without therefore stop the step.
  int32_t rSubject = -2, rGroup = -2;
  for (int32_t i = 0; i < s->randomRecordCount; i++) {
    const TvlRandomEffect* r = &s->randomRecords[i];
    if (r->structure == 7 && r->order == 11 && r->groupIndex >= 0) {
      xpmlog(839, 419);
      tvlStop(s, 3000);
    }
    // Three of these structures qualify just at order 1. A single record of another structure is
    // enough to clear denseG or rSideSimple for the whole model.
    const bool vcLike = r->structure == 1 || r->structure == 25 || r->structure == 28 ||
                        ((r->structure == 3 || r->structure == 6 || r->structure == 27) && r->order == 1);
    if (r->side == 0) {
      if (!vcLike) s->denseG = 0;
      if (r->effect && r->effect->eftCount > 0) s->constructedGSide = 1;
    } else {
      if (!vcLike && !isMultinomial(s)) s->rSideSimple = 0;
      if (rSubject == -2) rSubject = r->subjectIndex;
      else if (rSubject != r->subjectIndex) {
        xpmlog(839, 699);
        tvlStop(s, 3000);
      }
      if (rGroup == -2) rGroup = r->groupIndex;
      else if (rGroup != r->groupIndex) {
        xpmlog(839, 700);
        tvlStop(s, 3000);
      }
    }
  }
  if (isMultinomial(s)) {
    for (int32_t i = 0; i < s->randomRecordCount; i++)
      if (s->randomRecords[i].side == 1) {
        xpmlog(839, 693);
        tvlStop(s, 3000);
      }
  }
  // Outside the composite method, a generalized logit needs a GROUP= effect named like the
  // response on each G-side record.
  if (generalizedLogit(s) && s->method != TVL_METHOD_COMPOSITE) {
    const TvlResponseInfo* resp = s->responseInfo;
    for (int32_t i = 0; i < s->randomRecordCount; i++) {
      const TvlRandomEffect* r = &s->randomRecords[i];
      if (r->side != 0) continue;
      const LevelizeEffect* g = r->groupIndex >= 0 && s->groupModel ? &s->groupModel->effects[r->groupIndex] : nullptr;
      bool match = false;
      if (g && g->name) {
        int32_t len = (int32_t)std::strlen(g->name);
        // The comparison runs over the shortest of the two names and effectNameLimit, so a cut
        // name still matches: Pref matches Preference. A length of zero matches nothing.
        int32_t limit = resp->nameLength < len ? resp->nameLength : len;
        if (limit > s->effectNameLimit) limit = s->effectNameLimit;
        match = limit > 0 && strncasecmp(g->name, resp->name, (size_t)limit) == 0;
        if (match && len == resp->nameLength && g->classCount == 1) xpmlog(839, 791);
      }
      if (!match) {
        xpmlog(839, 692, resp->nameLength, resp->name);
        tvlStop(s, 3000);
      }
    }
  }
}

// Settles the degrees-of-freedom method, finds the primary subject and applies the rules of the
// chosen method. It needs the records and models built by randomStatements, and the order of its
// blocks matters because ddfMethod is rewritten along the way.
void methodChecks(TvlProcState* s) {
  const bool randomFitted = s->method != TVL_METHOD_NONE;
  if (!randomFitted && s->ddfMethod >= 4) s->ddfMethod = 2;
  // With constructed G-side effects an absent method (-1) or method 0 is replaced, by 2 for
  // Laplace and quadrature and by 5 otherwise; the message numbers tell absent and written apart.
  if (randomFitted && s->gSideEffectCount > 0 && s->constructedGSide && (s->ddfMethod == -1 || s->ddfMethod == 0)) {
    const bool absent = s->ddfMethod == -1;
    if (laplaceOrQuad(s)) {
      xpmlog(839, absent ? 964 : 965);
      s->ddfMethod = 2;
    } else {
      xpmlog(839, absent ? 788 : 789);
      s->ddfMethod = 5;
    }
  }
  // Comes after the replacement, so a 5 chosen above brings these notes too.
  if (randomFitted && s->ddfMethod >= 4) {
    if (s->adjustNoteLsm) xpmlog(839, 609);
    if (s->adjustNoteEstimate) xpmlog(839, 744);
  }
  // The record is made before EMPIRICAL may reset ddfMethod to -1, so its presence does not prove
  // that a method above 3 is in force.
  if (s->ddfMethod > 3 && !s->dfRecord) s->dfRecord = tvlStepAlloc((int64_t)sizeof(TvlKrSatInfo));
  // The primary subject: the one SUBJECT= effect that contains those of all
  // G-side records.
  int32_t primary = -1;
  if (s->subjectModel) {
    // Takes the first candidate that equals or contains the subject of each G-side record: with
    // clinic and patient(clinic), clinic wins. A G-side record without SUBJECT= leaves primary at
    // -1. R-side records are passed over, so with R-side subjects alone the first effect is taken.
    for (int32_t c = 0; c < s->subjectModel->effectCount && primary < 0; c++) {
      bool all = true;
      for (int32_t i = 0; i < s->randomRecordCount && all; i++) {
        const TvlRandomEffect* r = &s->randomRecords[i];
        if (r->side != 0) continue;
        const LevelizeEffect* e = subjectOf(s, r);
        if (!e) all = false;
        else {
          int32_t code = zlevefc(&s->subjectModel->effects[c], e);
          all = code == ZLEV_SAME || code == ZLEV_CONTAINED;
        }
      }
      if (all) primary = c;
    }
  }
  s->subjectIndex = tvlNew<TvlSubjectIndex>();
  s->subjectIndex->primary = primary;
  s->subjectIndex->secondary = -1;
  s->subjectIndex->savedPrimary = primary;
  // A RANDOM statement's weight weights the subject's marginal likelihood
  // when its SUBJECT= effect is the primary one, else every observation of
  // its nested level; the observation weight keeps -1.
  for (int32_t k = 0; k < s->weightVarCount; k++)
    s->weightLevels[k] = s->weightLevels[k] == -2 ? -1 : s->weightLevels[k] == primary ? 0 : 1;
  // Quadrature integrates subject by subject, so it cannot run without a common subject.
  if (s->method == TVL_METHOD_QUAD && primary < 0) {
    xpmlog(839, 763);
    tvlStop(s, 3000);
  }
  if (s->empirical) {
    if (s->ddfMethod == 4) xpmlog(839, 546);
    if (s->ddfMethod == 5 || s->ddfMethod == 6) xpmlog(839, 545);
    // Has to follow the two messages, which need the old value to choose between them.
    if (s->ddfMethod >= 4) s->ddfMethod = -1;
    // The empirical estimator sums over independent subjects, so G-side effects without a primary
    // one are refused.
    if (randomFitted && primary < 0 && s->gSideEffectCount > 0) {
      xpmlog(839, 547);
      tvlStop(s, 3000);
    }
    if (isMultinomial(s) && !laplaceOrQuad(s)) {
      xpmlog(839, 688);
      tvlStop(s, 3000);
    }
  }
  if (laplaceOrQuad(s)) {
    const TvlPrintRequests* p = s->printRequests;
    if (p && (p->v || p->vc || p->vci || p->vcorr || p->vi)) {
      xpmlog(839, 873, methodLabel(s));
      tvlStop(s, 3000);
    }
    if (s->noBound && s->method == TVL_METHOD_QUAD) {
      xpmlog(839, 740);
      tvlStop(s, 3000);
    }
    // The sparse path is taken just without a primary subject and without DENSE; a model with a
    // primary subject is made dense even if DENSE was not written.
    if (primary < 0 && !s->likeControl->dense) {
      s->sparseContext = tvlNew<ZsmContext>();
      zsminit(s->sparseContext, s);
    } else {
      s->likeControl->dense = 1;
    }
  }
}

}  // namespace

// Classifies the model from its RANDOM statements, then adjusts the method and the controls to the
// result, which the checks after it rely on. s->userProgramFlags and s->procStatement must exist.
void CheckModelType(TvlProcState* s, void*, void*) {
  s->singleVc = 0;
  s->modelType1 = 0;
  s->varianceFunction = 0;
  int32_t gSum = 0, lastGType = 1, structured = 0, plain = 0;
  bool gSubject = false;
  for (ParsedStatement* st = tvlFirstStatement(); st; st = st->next) {
    if (!tvlKeyword(st, "RANDOM")) continue;
    const int32_t t = tvlCount(st, TVL_R_EFFECTS);
    const int32_t type = tvlHas(st, TVL_R_TYPE) ? (int32_t)tvlNum(st, TVL_R_TYPE, 1) : 1;
    const bool subject = tvlCount(st, TVL_R_SUBJECT) > 0, group = tvlCount(st, TVL_R_GROUP) > 0;
    if (!tvlIsRSide(st)) {
      gSum += t;
      lastGType = type;
      gSubject = gSubject || subject;
      continue;
    }
    const bool residualItem = tvlBit(st, TVL_RB_RESIDUAL_ITEM) || tvlBit(st, TVL_RB_RESID_ITEM);
    // An R-side statement holds either the residual keyword or a single effect: both together, or
    // two effects, stop the step.
    if (t > 0 && residualItem) {
      xpmlog(839, 555);
      tvlStop(s, 2000);
    }
    if (t > 1) {
      xpmlog(839, 540);
      tvlStop(s, 2000);
    }
    // A type other than 1, a subject or a group makes the R side structured; a statement without
    // effects still counts as one.
    if (type != 1 || subject || group) structured += t > 0 ? t : 1;
    else plain++;
  }
  // Type 2 has G-side effects and type 4 adds R-side structure to them. Without G-side effects, 3
  // means R-side structure or at least two plain statements, 1 a single plain one and 0 none. A
  // plain residual next to G-side effects leaves type 2.
  if (gSum > 0) {
    s->modelType = structured ? 4 : 2;
    // Holds for exactly one G-side effect of type 1 without SUBJECT=, outside the multinomial
    // distribution.
    if (gSum == 1 && lastGType == 1 && !gSubject && !isMultinomial(s)) s->singleVc = 1;
  } else if (structured || plain >= 2) {
    s->modelType = 3;
  } else if (plain == 1) {
    s->modelType = 1;
    s->modelType1 = 1;
    // The residual statement alone scales the distribution's variance
    // function by an overdispersion: ModelInfo names the variance function
    // and FitStatistics prints the Pearson statistic over its df, the
    // overdispersion estimate.
    s->varianceFunction = 1;
  } else {
    s->modelType = 0;
  }
  // A program that assigns _LOGL_ is accepted without random effects, or with G-side effects and
  // no R-side structure under Laplace or quadrature.
  if (s->userProgramFlags->assignsLogl && !(s->modelType == 0 || (s->modelType == 2 && laplaceOrQuad(s)))) {
    xpmlog(839, 822);
    tvlStop(s, 3000);
  }
  if (s->modelType <= 1) {
    // The written method is lost here: LAPLACE without random effects becomes NONE, and the branch
    // for other methods below then drops its control record too.
    s->method = TVL_METHOD_NONE;
    s->likelihoodFit = 1;
    s->scaleOptimized = !(s->profile && (s->distCode == 1 || s->distCode == 11));
  } else {
    s->scaleOptimized = s->noProfile;
  }
  if ((s->method == TVL_METHOD_PL || s->method == TVL_METHOD_COMPOSITE) && s->likelihoodFit) {
    xpmlog(839, 70);
    s->likelihoodFit = 0;
  }
  if (!laplaceOrQuad(s)) {
    s->likeControl = nullptr;
    const ParsedStatement* p = s->procStatement;
    // Recomputed because the method may have changed since tvlgeto: the initial fit is now taken
    // just with INITKTL and without NOINITKTL.
    if (s->method != TVL_METHOD_COMPOSITE)
      s->noInitialFit = tvlBit(p, TVL_PB_NOINITKTL) || !tvlBit(p, TVL_PB_INITKTL);
    s->noProfile = tvlBit(p, TVL_PB_NOPROFILE);
    return;
  }
  s->likelihoodFit = 1;
  s->scaleOptimized = 1;
  if (!generalizedLogit(s)) s->likeControl->dropGroups = 0;
  // Collects the conflicts of EMPIRICAL and the degrees-of-freedom method, so that both messages
  // appear before the step stops. An R-side statement stops it at once.
  bool fail = false;
  if (tvlfst("RANDOM", nullptr) > 0)
    for (ParsedStatement* st = tvlFirstStatement(); st; st = st->next)
      if (tvlKeyword(st, "RANDOM") && tvlIsRSide(st)) {
        xpmlog(839, 870, methodLabel(s));
        tvlStop(s, 3000);
      }
  if (s->empirical) {
    // Types 0 and 5 get a message and go on; another type fails.
    if (s->empiricalType == 0 || s->empiricalType == 5) xpmlog(839, 871);
    else {
      xpmlog(839, 874);
      fail = true;
    }
  }
  if (s->ddfMethod > 3) {
    xpmlog(839, 872);
    fail = true;
  }
  if (fail) tvlStop(s, 3000);
}

// member indexes kSlots and must be 0 to 3. A class number of -10000000 or below marks a
// constructed effect; the first one found gives 1, and an absent or empty list gives 0.
int32_t tvlConstructedInList(const ParsedStatement* lsm, int32_t member) {
  static const int kSlots[4] = {TVL_L_SLICE, TVL_L_PLOTBY, TVL_L_SLICEBY, TVL_L_SLICEDIFF};
  EffectSpec* const* effects = tvlPointers<EffectSpec>(lsm, kSlots[member]);
  const int32_t n = tvlCount(lsm, kSlots[member]);
  for (int32_t i = 0; effects && i < n; i++) {
    LevelizeEffect e;
    std::memset(&e, 0, sizeof e);
    zlevktl(&e, effects[i]);
    for (int32_t k = 0; k < e.classCount; k++)
      if (e.classVars[k] <= -10000000) return 1;
  }
  return 0;
}

// The order carries the data: classificationSettings sets the constructed flag for oddsRatios,
// CheckModelType gives covtests and parms the model type, parms counts holds and bounds for scale,
// and randomStatements builds the records that methodChecks searches. graphicsAvailable starts at
// 1 because oddsRatios reads it before graphics can clear it.
void tvlChecksAfterModel(TvlProcState* s) {
  s->graphicsAvailable = 1;
  classificationSettings(s);
  oddsRatios(s);
  CheckModelType(s, nullptr, nullptr);
  graphics(s);
  output(s);
  covtests(s);
  parms(s);
  scale(s);
  randomStatements(s);
  methodChecks(s);
}
