// The fit diagnostics and fit plots of one dependent: a regression graph
// object set up from the PLOTS requests, given the levelized model, the
// coefficients, the cutoffs and one row per fitted observation with its
// statistics, and asked to draw the diagnostics panel, the residual plots
// and the fit plot the model allows.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "driver/ktl_driver.h"
#include "state/ktl_stages.h"
#include "fit/ktl_fit.h"
#include "output/ktl_fit_graphics.h"
#include "output/ktl_predict.h"
#include "pass/ktl_pass.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor/effects/levelize.h"
#include "qor/regression_graphics/zreg.h"
#include "qor/runtime/object_methods.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "qor/status.h"
#include "qor/vep.h"
#include "state/ktl_context.h"
#include "tables/ktl_tables.h"

namespace {

// A missing value fails this test because it is a NaN, the one double that does not equal itself.
bool present(double v) { return v == v; }

// Asks for at least one byte, so a null result can only mean that the pool gave nothing. The
// memory comes back zeroed, and nothing in ktldiag frees it singly; it belongs to the pattern
// pool.
void* take(KtlContext* ctx, int64_t bytes) {
  void* p = vmalcp_handler(ctx->patternPool, bytes > 0 ? bytes : 1, 0);
  if (!p) qorOutOfMemory();
  std::memset(p, 0, (size_t)(bytes > 0 ? bytes : 1));
  return p;
}

// A negative status goes to zvepexit here, which is why the callers below ignore the result.
int32_t outputCall(void* object, uint32_t method, int32_t count, ObjectMethodArg* args) {
  const int32_t st = wobmth(object, nullptr, method, count, args);
  if (st < 0) zvepexit((QorStatus)st);
  return st;
}

// Whether the fit plot of a type is drawn under ONLY.
bool ownRequest(const KtlFitPlotRequests& r, int32_t type) {
  // The types without a request of their own fall to fitWanted. ktldiag asks only when ONLY is set
  // and the type is not negative.
  switch (type) {
    case 0: return r.fit;
    case 1: return r.contour;
    case 3: return r.ancova;
    case 4: return r.box;
    case 6: return r.interaction;
    case 7: return r.nested;
    default: return r.fitWanted;
  }
}

// The observation display code of the contour fit.
int32_t contourCode(const KtlPlots& q) {
  // The order of the tests decides: suppressed observations win over everything, then the outline.
  // Residuals with a gradient give 4, residuals alone 2. ktldiag later takes 2 and 4 as residual
  // displays and 1 and 3 as displays of the observed values; 5 and 6 need no value range there.
  if (q.noObs) return 6;
  if (q.outline && !q.gradient) return 5;
  if (q.outline) return 6;
  if (q.contourResiduals) return q.gradient ? 4 : 2;
  return q.gradient ? 3 : 1;
}

// Blank-filled trimmed level texts, one blank after each, of the CLASS
// variables with a role.
void roleText(const LevelizeModel* m, const int32_t* roles, int32_t role, const int32_t* levels, char* out,
              int32_t width) {
  if (!out || width <= 0) return;
  // With the texts " A " and "B" and a width of 6 the result is "A B   ". Text beyond the width is
  // cut, and no terminating zero is written.
  std::memset(out, ' ', (size_t)width);
  int32_t at = 0;
  for (int32_t j = 0; j < m->classCount; j++) {
    if (roles[j] != role) continue;
    const LevelizeClassVar& v = m->classVars[j];
    const int32_t l = levels[j];
    // A level outside the table adds neither text nor a separating blank.
    if (l < 0 || l >= v.levelCount || !v.levelTexts) continue;
    const char* t = v.levelTexts[l];
    int32_t a = 0, b = v.formatWidth;
    while (a < b && t[a] == ' ') a++;
    while (b > a && t[b - 1] == ' ') b--;
    for (int32_t k = a; k < b && at < width; k++) out[at++] = t[k];
    if (at < width) out[at++] = ' ';
  }
}

// The record walk of the range pass and the main pass.
struct Walk {
  KtlContext* ctx;
  int32_t dependent;      // pattern-local
  int32_t depIndex;       // MODEL dependent
  KtlObservation obs;
  std::vector<double> y;
  std::vector<uint8_t> usable;
  std::vector<double> compact;
  int32_t records = 0;
  // Both belong to the last fitted record. After an unfitted one they still hold older values, so
  // a caller must test fitted before it uses them.
  double predicted = 0, leverageForm = 0;

  Walk(KtlContext* c, int32_t d) : ctx(c), dependent(d) {
    ZktPass* pass = &ctx->pass;
    // currentPattern counts from 1, while d counts within the pattern. With the pattern's
    // dependents {0, 2}, d = 1 gives MODEL dependent 2.
    depIndex = pass->patterns[pass->currentPattern - 1].dependents[d];
    y.assign((size_t)pass->dependentCount + 1, 0);
    usable.assign((size_t)pass->dependentCount + 1, 0);
    obs = KtlObservation{};
    // The observation only points into the two vectors, so they must keep their size, and the Walk
    // must not be copied, while records are read.
    obs.y = y.data();
    obs.usable = usable.data();
    compact.assign((size_t)std::max(pass->p, 1), 0);
  }
  void start() {
    // The count restarts with each walk, so a record has the same number however often the data
    // are reread.
    records = 0;
    zktReadStart(ctx);
  }
  // The next record; fitted tells whether it takes part in this dependent's fit.
  bool next(bool* fitted) {
    if (!zktReadNext(ctx, &obs)) return false;
    // Counted before the fit test, so unfitted records leave gaps: if the second of three is
    // unfitted, the others are numbered 1 and 3.
    records++;
    ZktPass* pass = &ctx->pass;
    const KtlPattern& pattern = pass->patterns[pass->currentPattern - 1];
    // Every dependent of the pattern must be usable, not just the one being plotted, since all of
    // them share one fit. A missing weight or frequency fails the comparison with 0, as zero and
    // negative ones do.
    bool in = obs.status > 0;
    for (int32_t k = 0; k < pattern.count && in; k++) in = obs.usable[pattern.dependents[k]] != 0;
    in = in && present(obs.y[depIndex]) && obs.weight > 0 && obs.frequency > 0;
    *fitted = in;
    if (in) leverageForm = ktlpred(true, &predicted, dependent, compact.data());
    return true;
  }
  // The design row over all model columns, then the responses and one more
  // (zero), then the continuous values.
  void fillRow(double* x, int32_t length) {
    ZktPass* pass = &ctx->pass;
    const LevelizeModel* model = pass->model;
    // The row starts at zero because an effect sets at most one cell: with firstColumn 3, level 1
    // and value 1 only x[4] is set. An effect whose level is out of range leaves its columns at
    // zero, and so do the response cells.
    std::fill(x, x + length, 0.0);
    for (int32_t e = 0; e < model->effectCount; e++) {
      const LevelizeEffect& eff = model->effects[e];
      const int64_t level = model->effectValues[e].level;
      if (level >= 0 && level < eff.columnCount) x[eff.firstColumn + level] = model->effectValues[e].value;
    }
    // With p = 5 the continuous values begin at x[7], after one response cell and the extra zero
    // cell. This agrees with the rowLength of ktldiag for a responseCount of 1.
    const int32_t contPart = pass->p + 2;
    for (int32_t k = 0; k < model->contCount; k++) x[contPart + k] = pass->levelizer.contValues[k];
  }
  // The record's position in the BY group, as the predicted-values listing
  // numbers it.
  double observationNumber() const { return (double)records; }
};

// Missing bounds stand for an empty range, so the first present value sets both. Missing values
// never change the range.
void widen(double* lo, double* hi, double v) {
  if (!present(v)) return;
  if (!present(*lo) || v < *lo) *lo = v;
  if (!present(*hi) || v > *hi) *hi = v;
}

// During a pass center holds the lowest and halfRange the highest value; this turns them into what
// the names say, so 10 and 30 become 20 and 10. It must run once per pass, as a second call would
// take the centre for a bound. A range without values becomes 0 and 1.
void toCentre(LevelizeClassVar* v) {
  if (!present(v->center) || !present(v->halfRange)) {
    v->center = 0;
    v->halfRange = 1;
    return;
  }
  const double lo = v->center, hi = v->halfRange;
  v->center = (lo + hi) / 2;
  v->halfRange = (hi - lo) / 2;
}

}  // namespace

KtlFitPlotRequests ktlFitPlotRequests(KtlContext* ctx) {
  const KtlPlots& q = ctx->plots;
  const ParsedStatement* p = ktlFirstStatement();
  KtlFitPlotRequests r{};
  r.only = ktlFlag(p, 81);
  r.fit = q.fit != 0;
  r.contour = q.contour != 0;
  r.ancova = q.ancova != 0;
  r.box = q.box != 0;
  r.interaction = q.interaction != 0;
  r.nested = q.nested != 0;
  // Without ONLY a fit plot is wanted even if none was named; with ONLY it needs one of the six
  // requests. ONLY with just the residual plots therefore gives false.
  r.fitWanted = r.fit || r.contour || r.ancova || r.box || r.interaction || r.nested || !r.only;
  // The request for all plots turns on the diagnostics and the residuals here but sets none of the
  // single fit plot flags.
  r.diagnostics = q.diagnostics || q.all;
  r.residuals = q.residuals || q.all;
  r.smooth = ktlFlag(p, 84);
  r.intCli = ktlFlag(p, 83);
  return r;
}

bool ktlPointLimitExceeded(KtlContext* ctx, double used) {
  // A count equal to the limit still passes.
  if (!(used > ctx->plots.pointLimit)) return false;
  if (!ctx->maxPointsNoted) {
    // The four messages are 451 for one pattern and 452 for several, each raised by 2 under ANOVA,
    // so several patterns under ANOVA give 454.
    const int32_t number = (ctx->pass.patternCount > 1 ? 452 : 451) + ((ctx->procFlags & KTL_PROC_ANOVA) ? 2 : 0);
    // The limit is a double and may exceed an int32_t, so it is capped before the cast.
    // maxPointsNoted then keeps later calls quiet while they still return true.
    xpmlog(172, number, (int32_t)std::min(ctx->plots.pointLimit, 2147483647.0));
    ctx->maxPointsNoted = 1;
  }
  return true;
}

// Works in two reads of the data. The first finds the ranges from which the fit plot type is
// settled; the second computes the statistics and emits the rows of the table that the plots are
// drawn from. Each return after the graph is registered goes through ZREG_exitVepGraph, and a new
// exit must do so too.
void ktldiag(int32_t dependent, double sse) {
  KtlContext* ctx = ktlContext();
  ZktPass* pass = &ctx->pass;
  if (ktlFitOutputRefused()) return;
  const KtlPlots& q = ctx->plots;
  const KtlFitPlotRequests req = ktlFitPlotRequests(ctx);
  const KtlPattern& pattern = pass->patterns[pass->currentPattern - 1];
  const int32_t depIndex = pattern.dependents[dependent];
  const double used = pass->usedCount[depIndex], sumFreq = pass->usedFreq[depIndex];
  const double missing = qorMissing();

  LevelizeHandle* h = static_cast<LevelizeHandle*>(take(ctx, sizeof(LevelizeHandle)));
  ktlMakeZLEV(h, dependent);
  LevelizeModel* model = h->model;
  const int32_t p = model->columnCount, nc = model->contCount, nk = model->classCount;
  const int32_t rowLength = p + h->responseCount + 1 + nc;
  // This row and obsnum are registered with the graph by address further down. The passes refill
  // them in place before each row is emitted, so they must not move or be replaced.
  double* x = static_cast<double*>(take(ctx, 8 * (int64_t)(rowLength + 1)));
  double* obsnum = static_cast<double*>(take(ctx, 8));

  ZregGraph* g = ZREG_registerVepGraph(veptxt("Anvo.KTL", -1));
  ZregSetterOps* s = g->setterOps;
  s->setClassManager(g, ctx->tables->manager);
  s->setResponseNum(g, 0);
  ObsStatRecord* o = g->getOps->getObsInfo(g);
  if (q.diagnosticsUnpack || q.unpack) s->setNoDiagnosticPanels(g);
  if (!req.residuals) {
    s->setNoResidualPlots(g);
  } else {
    s->setAllCovars(g, 1);
    if (req.smooth) s->setSmooth(g, 1);
    if (q.residualUnpack) s->setNoResidualPanels(g);
  }
  if (!req.diagnostics) s->setNoFitSummary(g);
  if (q.intBoxes) s->setNoslice(g);
  s->setRegi(g, h);

  // The type is found twice. This trial, with checkPlotType on, only tells whether there would be
  // anything to draw, so that the point limit is tested, and its message written, before any data
  // are read. The second call follows the range pass.
  g->checkPlotType = 1;
  int32_t type = req.fitWanted ? ZREG_SetFitPlotType(g) : -1;
  if ((type >= 0 || req.diagnostics || req.residuals) && ktlPointLimitExceeded(ctx, used)) {
    ZREG_exitVepGraph(g);
    return;
  }
  g->checkPlotType = 0;
  const OptionSlot* idSlot = qorStatementSlot(ktlFirstStatement(), 7);
  // Anything but a list counts as no ID variables, and idVars then stays null.
  const int32_t idCount = idSlot && idSlot->present && idSlot->isList ? idSlot->list.count : 0;
  int32_t* idVars = nullptr;
  if (idCount > 0) {
    idVars = static_cast<int32_t*>(take(ctx, 4 * (int64_t)idCount));
    std::memcpy(idVars, idSlot->items, 4 * (size_t)idCount);
  }

  // Level, error mean square and multiplier.
  const OptionSlot* a = qorStatementSlot(ctx->model, 3);
  const double alpha = a && a->present && !a->isList ? a->value : ctx->alpha;
  const double df = ctx->errorDf;
  // Without error degrees of freedom the mean square is missing, and t stays missing with it.
  const double mse = df > 0 ? sse / df : missing;
  double t = missing;
  if (present(mse)) {
    // For alpha 0 the quantile would be taken at probability 1, so the infinite multiplier is set
    // directly. An alpha of 0.05 asks for the quantile at 0.975.
    if (alpha == 0) {
      t = qorPlusInfinity();
    } else if (zqt(&t, 1 - alpha / 2, df) != 0) {
      t = missing;
    }
  }

  s->setNoXpX(g);
  s->setMaxNSlice(g, 1000);
  s->setMaxNClas(g, 1000);
  s->setBoxobs(g);
  // The coefficients over all model columns, 0 where a column is not retained.
  double* beta = static_cast<double*>(take(ctx, 8 * (int64_t)std::max(p, 1)));
  // The solutions lie one after another, p values each: with p = 4, dependent 2 starts at element
  // 8.
  const double* solution = ctx->fitSolution + (int64_t)dependent * pass->p;
  for (int32_t j = 0; j < p && j < pass->p; j++) beta[j] = ctx->swept && ctx->swept[j] ? solution[j] : 0.0;
  s->setBeta(g, beta);
  s->setDiagnosticFld(g, "x", x);
  s->setDiagnosticFld(g, "obsnum", obsnum);
  s->setIdVars(g, idCount, idVars);
  g->getOps->getIdBuffer(g);

  Walk walk(ctx, dependent);
  bool fitWanted = req.fitWanted;
  if (fitWanted) {
    // Range pass: the continuous variables' and the response's ranges.
    for (int32_t k = 0; k < nc; k++) model->contVars[k].center = model->contVars[k].halfRange = missing;
    LevelizeClassVar* response = &h->responses[0];
    response->center = response->halfRange = missing;
    // Called ahead of each walk because the walk predicts through ktlpred. Its result, the number
    // of retained columns, is not needed yet.
    ktlprdi();
    walk.start();
    bool fitted = false;
    while (walk.next(&fitted)) {
      ZREG_setCurrentIdVarValues(g);
      if (!fitted) continue;
      walk.fillRow(x, rowLength);
      for (int32_t k = 0; k < nc; k++)
        widen(&model->contVars[k].center, &model->contVars[k].halfRange, pass->levelizer.contValues[k]);
      widen(&response->center, &response->halfRange, walk.obs.y[depIndex]);
      // The predictions widen the response range as well, so that a fitted value beyond the data
      // still lies inside it.
      widen(&response->center, &response->halfRange, walk.predicted);
    }
    for (int32_t k = 0; k < nc; k++) toCentre(&model->contVars[k]);
    toCentre(response);
    // The contour code and the finished ranges are in place before the type is settled.
    s->setContour(g, contourCode(q));
    type = ZREG_SetFitPlotType(g);
    // Under ONLY the type the model leads to may differ from the one named: if only the box plot
    // was asked for and the type is 0, no fit plot is drawn. Negative types pass through to the
    // tests below.
    if (req.only && type >= 0 && !ownRequest(req, type)) fitWanted = false;
    if (fitWanted && type == 4 && q.panelGiven) s->setBoxNpanelpos(g, q.panelCount);
  }
  if (fitWanted && type == 7) {
    s->setBoxWidth(g, q.boxWidth);
    s->setClusterWidth(g, q.clusterWidth);
    if (q.labelOutliers) s->setLabelfar(g);
  }
  // This type writes a message and drops the fit plot together with its weight variables, but the
  // run goes on to the diagnostics.
  if (fitWanted && type == -5) {
    xpmlog(172, 408);
    h->weightVars = nullptr;
    h->weightCount = 0;
    g->fitPlotInfo = nullptr;
    fitWanted = false;
  } else if (!req.diagnostics && !req.residuals && (!fitWanted || type < 0)) {
    // Nothing is left to draw, so the graph is closed before an observation table is defined.
    ZREG_exitVepGraph(g);
    return;
  }
  // Merges the two ways of having no fit plot, so that below fitWanted implies a type of 0 or
  // more. The info pointer is cleared before f is read from it, which is why the later code tests
  // f.
  if (!fitWanted || type < 0) {
    fitWanted = false;
    g->fitPlotInfo = nullptr;
    s->setNoFitPlots(g);
  }
  ZregFitPlotInfo* f = g->fitPlotInfo;
  if (q.diagnosticLabels) s->setShowSummaryLabels(g);
  const double n = sumFreq;
  // With 5 retained columns and a frequency sum of 50 the leverage cutoff is 2 * 5 / 50 = 0.2 and
  // that for Cook's D is 4 / 50 = 0.08.
  s->setCutoffs(g, "LeverageCutoff", 2.0 * ktlprdi() / n);
  s->setCutoffs(g, "RstudentCutoff", 2);
  s->setCutoffs(g, "CooksDCutoff", 4 / n);
  const int32_t m = ktlprdi();

  bool cliShown = false;
  if (fitWanted) {
    // Only types 0, 3 and 6 can have limits. Type 0 shows them unless they were turned off; the
    // other two need a request.
    bool clm = false, cli = false;
    if (type == 3) {
      clm = q.ancovaClm != 0;
      cli = q.ancovaCli != 0;
    } else if (type == 6) {
      clm = q.intClm != 0;
      cli = req.intCli;
    } else if (type == 0) {
      clm = !q.fitNoClm;
      cli = !q.fitNoCli;
    }
    // Type 6 can show prediction limits too, but does not get them as statistics of the single
    // observations.
    cliShown = (type == 0 || type == 3) && cli;
    if (clm || cli) {
      if (clm) s->setShowCL(g, 1);
      if (cli) s->setShowCL(g, 2);
      s->setUserPred(g, ktlMakePred);
      // Clears ZOB_RESULT_COUNT doubles in a row from residual on, so the result fields of
      // ObsStatRecord must stay adjacent and in this order.
      double* res = &o->residual;
      for (int32_t k = 0; k < ZOB_RESULT_COUNT; k++) res[k] = missing;
      o->errorDf = df;
      o->tQuantile = t;
      o->parmCount = m;
      o->weight = 1;  // the limits of a new observation of unit weight
      o->observed = missing;
      o->mse = mse;
      s->setAlpha(g, alpha);
    }
    // Types 4 and 7 have no fit table. If filling one fails, the fit plot is dropped, but f stays
    // set and the main pass still fills its texts.
    if (type != 4 && type != 7 && ZREG_ZlevFillFitTable(g) != 0) {
      fitWanted = false;
      s->setNoFitPlots(g);
    }
  }

  // The observation table.
  void* data = ZREG_DefineObsTable(g);
  if (!data) {
    ZREG_exitVepGraph(g);
    return;
  }
  // Registration gets the address of this handle; its value goes to setPath once the table is
  // closed and released.
  void* kept = nullptr;
  ObjectMethodArg r[5] = {vepArgObject(0, nullptr), vepArgObject(0, data),
                          vepArgText(VEP_A_TEMPLATE, veptxt("Anvo.KTL.Phantom.Diagnostics", -1)),
                          vepArgFlag(VEP_A_HIDDEN, 1), vepArgHandleSlot(VEP_A_OUTPUT_PATH, &kept)};
  outputCall(ctx->tables->manager, VEP_M_REGISTER, 5, r);
  void* instance = vepArgObjectOut(r[0]);
  // For box panels of type 4 the main pass itself emits the rows level by level, so the ordering
  // by the graph is left out.
  const bool boxPanels = fitWanted && (type == 4 || type == 7) && g->boxNpanelpos > 0;
  if (!boxPanels) ZREG_SetObsOrder(g, &data);

  std::memset(o->requested, 0, sizeof o->requested);
  // The requests are a bit string with the highest bit first: code 10 is bit 0x20 of byte 1.
  for (int32_t c : {ZOB_COOKD, ZOB_H, ZOB_RSTUDENT}) o->requested[c >> 3] |= (uint8_t)(0x80u >> (c & 7));
  if (fitWanted && cliShown && h->weightVars)
    for (int32_t c : {ZOB_LCL, ZOB_UCL}) o->requested[c >> 3] |= (uint8_t)(0x80u >> (c & 7));
  // The stages of zobinit run in order: 0 once the requested bits are set, 1 with the values
  // common to the fit, then 2 and 3 for each observation, followed by zobstat.
  zobinit(0, o);
  zobinit(1, o, t, df, (double)m);

  // R-square against the corrected total; a model without intercept and
  // without CLASS variables against the uncorrected one.
  const int32_t dd = dependent;
  double rsq = 0;
  if (pass->noInt && pass->absorbCount == 0) {
    double T = ctx->uncorrectedYY[ktlLower(dd, dd)];
    if (nk > 0) {
      // Takes the mean out of the uncorrected total. A total of 120 with a sum of 30 and a weight
      // of 10 leaves 120 - 90 = 30, so an sse of 6 gives 0.8, where the uncorrected total would
      // give 0.95.
      if (ctx->totalWeight > 0) T -= ctx->depSum[dd] * ctx->depSum[dd] / ctx->totalWeight;
      rsq = T > 0 ? 1 - sse / T : 0;
    } else {
      rsq = T > 0 ? (T - sse) / T : 0;
    }
  } else {
    const double T = ctx->corrected[pass->p + dd];
    rsq = T > 0 ? (T - sse) / T : 0;
  }
  // A negative or missing ratio is reported as 0.
  if (!(rsq > 0)) rsq = 0;

  // Main pass: one row per fitted observation, f rows for a frequency f.
  for (int32_t k = 0; k < nc; k++) model->contVars[k].center = model->contVars[k].halfRange = missing;
  int32_t boxVar = -1, repeats = 1;
  if (boxPanels && type == 4 && f) {
    // The first CLASS variable with role 1 splits the boxes. The roles list the continuous
    // variables first, hence the offset nc.
    for (int32_t j = 0; j < nk && boxVar < 0; j++)
      if (f->varRoles[nc + j] == 1) boxVar = j;
    if (boxVar >= 0) repeats = std::max(1, model->classVars[boxVar].levelCount);
  }
  const int32_t* roles = f ? f->varRoles + nc : nullptr;
  double contourMin = DBL_MAX, contourMax = -DBL_MAX;
  bool contourSeen = false;
  // For type 4 box panels the data are read once per level and only that level's rows are emitted:
  // three levels mean three reads and rows grouped by level. Otherwise there is one read.
  for (int32_t rep = 0; rep < repeats; rep++) {
    walk.start();
    bool fitted = false;
    while (walk.next(&fitted)) {
      ZREG_setCurrentIdVarValues(g);
      if (!fitted) continue;
      const int32_t* levels = pass->levelizer.levels;
      if (boxVar >= 0 && levels[boxVar] != rep) continue;
      walk.fillRow(x, rowLength);
      for (int32_t k = 0; k < nc; k++)
        widen(&model->contVars[k].center, &model->contVars[k].halfRange, pass->levelizer.contValues[k]);
      if (f) {
        roleText(model, roles, 1, levels, f->classText, f->classTextWidth);
        roleText(model, roles, 2, levels, f->groupText, f->groupTextWidth);
        if (f->groupTextWidth > 0) {
          // Numbers the combinations of the group variables with the last one varying fastest. For
          // variables of 3 and 4 levels at levels 2 and 1 the index is 2 * 4 + 1 = 9, stored as 10
          // because groupIndex counts from 1. A negative level counts as 0.
          int64_t index = 0;
          for (int32_t j = 0; j < nk; j++)
            if (roles[j] == 2) index = index * model->classVars[j].levelCount + std::max(levels[j], 0);
          f->groupIndex = (int32_t)(index + 1);
        }
      }
      const double freq = walk.obs.frequency;
      zobinit(2, o, walk.leverageForm, walk.obs.weight, freq);
      zobinit(3, o, walk.obs.y[depIndex], walk.predicted, mse);
      zobstat(o);
      *obsnum = walk.observationNumber();
      ZREG_setCurrentDiagnosticLabels(g);
      // The class text is filled again after the label call, so that the emitted row carries it
      // whatever that call left in the buffer.
      if (f) roleText(model, roles, 1, levels, f->classText, f->classTextWidth);
      if (f && f->fitPlotType == 1) {
        // The range follows what the contour plot displays, residuals for codes 2 and 4 and
        // observed values otherwise.
        const double v = g->contour == 2 || g->contour == 4 ? o->residual : o->observed;
        if (present(v)) {
          contourSeen = true;
          contourMin = std::min(contourMin, v);
          contourMax = std::max(contourMax, v);
        }
      }
      if (!present(freq)) continue;
      outputCall(data, VEP_M_EMIT_ROW, 0, nullptr);
      // A frequency of 3 gives one numbered row and two with a missing number, so each observation
      // is numbered once. Fractions are cut: 2.7 gives two rows, while 0.5 still gives the one
      // emitted above.
      if (freq > 1) {
        const double number = *obsnum;
        *obsnum = missing;
        for (int64_t c = 1; c < (int64_t)freq; c++) outputCall(data, VEP_M_EMIT_ROW, 0, nullptr);
        *obsnum = number;
      }
    }
  }
  for (int32_t k = 0; k < nc; k++) toCentre(&model->contVars[k]);
  if (f && f->fitPlotType == 1) {
    // The buffers still hold the last observation, so all of them are cleared before an extra row
    // may be emitted.
    std::fill(x, x + rowLength, missing);
    *obsnum = missing;
    double* res = &o->residual;
    for (int32_t k = 0; k < ZOB_RESULT_COUNT; k++) res[k] = missing;
    o->observed = o->predicted = missing;
    if (g->contour == 1 || g->contour == 3) {
      f->obsMin = contourMin;
      f->obsMax = contourMax;
    } else if ((g->contour == 2 || g->contour == 4) && contourSeen) {
      // Adds a residual that mirrors the larger extreme and makes the range symmetric about 0:
      // with extremes -5 and 3 the row holds 5, with -1 and 4 it holds -4.
      o->residual = contourMax > -contourMin ? -contourMax : -contourMin;
      outputCall(data, VEP_M_EMIT_ROW, 0, nullptr);
    }
  }
  // The table is closed, and its instance released from the manager, before the facts are set and
  // the plots rendered from it.
  outputCall(data, VEP_M_CLOSE, 0, nullptr);
  ObjectMethodArg rel[1] = {vepArgObject(0, instance)};
  outputCall(ctx->tables->manager, VEP_M_RELEASE, 1, rel);

  // The fit statistics.
  const double nInt = std::floor(n);
  const double i = pass->noInt ? 0 : 1;
  // With an R-square of 0.8, 21 observations, 3 parameters and an intercept this is 1 - 0.2 * 20 /
  // 18, about 0.778. With as many parameters as observations it is missing, which avoids the
  // division by zero.
  const double adj = m < nInt ? 1 - (1 - rsq) * (nInt - i) / (nInt - m) : missing;
  const struct {
    const char* name;
    double value;
  } facts[] = {{"_NOBS", used},
               {"_TOTFREQ", pass->haveFreq ? sumFreq : used},
               {"_SHOWTOTFREQ", pass->haveFreq ? 1.0 : 0.0},
               {"_NPARM", (double)m},
               {"_ALPHA", alpha},
               {"_EDF", df},
               {"_MSE", mse},
               {"_RSQUARE", rsq},
               {"_ADJRSQ", adj}};
  for (const auto& fact : facts) ZREG_setFactsDbl(g, veptxt(fact.name, -1), fact.value);
  s->setPath(g, kept, 0);

  if (req.diagnostics || req.residuals) g->renderOps->zlevDiagnostics(g, nullptr, nullptr, nullptr);
  if (fitWanted) {
    // These two names and the appended fit table serve the fit plot only, so they come after the
    // diagnostics are rendered and just before it is drawn.
    ZREG_setNamesDbl(g, veptxt("_OVERALLF", -1), ctx->overallF);
    ZREG_setNamesDbl(g, veptxt("_OVERALLP", -1), ctx->overallP);
    ZREG_ZlevAppendTable(g);
    g->renderOps->zlevFitPlots(g, nullptr, nullptr, nullptr);
  }
  ZREG_exitVepGraph(g);
}

void ktlFitGraphics(KtlContext* ctx, int32_t dependent, double sse) {
  ZktPass* pass = &ctx->pass;
  if ((ctx->procFlags & KTL_PROC_NOPRINT) || ctx->plots.none || !ktltgraphics(ctx->tables) || !ktltgraphshown()) return;
  const KtlFitPlotRequests req = ktlFitPlotRequests(ctx);
  // Under ABSORB there are no fit graphics; ktldiag says so only when a plot
  // was asked for, so that a run with the default plots has no warning.
  const bool asked = req.diagnostics || req.residuals || req.fit || req.contour || req.ancova || req.box ||
                     req.interaction || req.nested;
  if (!(ctx->procFlags & KTL_PROC_ANOVA) && (req.fitWanted || req.diagnostics || req.residuals) &&
      (pass->absorbCount == 0 || asked))
    ktldiag(dependent, sse);
  // The plot by CLASS levels does not depend on ktldiag having run: under ANOVA it is the only one
  // reached. ABSORB, or ONLY without a box request, ends here.
  if (pass->absorbCount > 0 || (req.only && !req.box)) return;
  const LevelizeModel* model = pass->model;
  // Flags rather than counters, so a variable used by several effects counts once: the effects A
  // and A*x give one CLASS and one continuous variable and qualify, while A, B and A*B give two
  // CLASS variables and do not.
  std::vector<uint8_t> classUsed((size_t)model->classCount + 1), contUsed((size_t)model->contCount + 1);
  for (int32_t e = pass->firstEffect; e <= pass->lastEffect && e < model->effectCount; e++) {
    const LevelizeEffect& eff = model->effects[e];
    for (int32_t i = 0; i < eff.classCount; i++) classUsed[(size_t)eff.classVars[i]] = 1;
    for (int32_t i = 0; i < eff.contCount; i++) contUsed[(size_t)eff.contVars[i]] = 1;
  }
  int32_t classes = 0, conts = 0;
  for (uint8_t u : classUsed) classes += u;
  for (uint8_t u : contUsed) conts += u;
  if (classes == 1 && conts <= 1) CovByClass(dependent);
}
