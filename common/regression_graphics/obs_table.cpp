// The observation table "PhantomObs": placeholder rows that walk every class
// level, group and label category, then one row per used observation with
// its statistics and labels; and the fit-statistics facts of the inset.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "qor/distributions/chisq_f_t.h"
#include "qor/effects/levelize.h"
#include "qor/effects/levelize_fit.h"
#include "qor/gcb.h"
#include "qor/linalg/vector_kernels.h"
#include "qor/runtime/byte_strings.h"
#include "zreg_internal.h"

namespace {

// Sums of squares below this count as exactly zero in fitValues, so rounding residue from a
// perfect fit does not turn into a tiny positive error variance. A missing sum fails the same >=
// test and also becomes 0.
const double kSumFloor = 1.110223024625157e-16;
// Stored as the group index when a row belongs to no numbered group. Real indexes start at 1.
const int32_t kNoGroup = 2147483647;

// The number of CLASS-free effects with continuous variables of their own.
bool continuousEffect(const LevelizeEffect& e) { return e.contCount > 0 && e.classCount == 0; }

// Decides whether the _X1, _X2, ... effect columns are defined. Models with more than two
// continuous variables get them only when allCovars or residByMainFX asks for them.
bool residualPlotsWanted(ZregGraph* g, LevelizeModel* m) {
  return !g->noResidualPlots && m && (m->contCount <= 2 || g->allCovars || g->residByMainFX);
}

// Not a pure query: when fitPlotInfo is still null this calls ZREG_SetFitPlotType, which may
// create it. Callers therefore fetch g->fitPlotInfo after this call, not before.
bool fitPlotApplies(ZregGraph* g) {
  if (g->noFitPlots || !g->regi || !g->regi->model) return false;
  if (g->fitPlotInfo) return true;
  return ZREG_SetFitPlotType(g) >= 0 && g->fitPlotInfo;
}

// Adds columns to one data object. Each column is bound to an address instead of being given
// values, and emitting a row takes whatever the bound memory holds at that moment. Bound storage
// must therefore stay in place until the table is closed.
struct Columns {
  ZregGraph* g;
  void* data;
  void add(const char* name, VepText* label, const void* bound, int32_t type, int32_t width = 0,
           const QorVarDesc* variable = nullptr, bool statistic = false) {
    // At most six slots are used: name, label, bound address, type, one width argument and the
    // template.
    ObjectMethodArg a[8];
    int32_t n = 0;
    a[n++] = vepArgText(VEP_A_NAME, zregText(name));
    if (label) a[n++] = vepArgText(VEP_A_LABEL, label);
    a[n++] = vepArgAddress(VEP_A_BOUND, bound);
    // A host variable replaces the explicit type and width, so the type and width passed by the
    // caller are ignored in that case.
    if (variable) {
      a[n++] = vepArgVariable(VEP_A_VARIABLE, variable);
    } else {
      a[n++] = vepArgInt(VEP_A_COLUMN_TYPE, type);
      if (type == VEP_COL_FIXED_CHARS) a[n++] = vepArgInt(VEP_A_CHAR_LENGTH, width);
      if (type == VEP_COL_TEXT) a[n++] = vepArgInt(VEP_A_WIDTH, width);
    }
    if (statistic) a[n++] = vepArgText(VEP_A_TEMPLATE, zregText("GenericValue"));
    zregCall(data, VEP_M_ADD_COLUMN, n, a);
  }
};

// Wraps the label in the given message only while the plotted values really are standardized. With
// unscale set, ZREG_ZlevFillObsTable converts the values back, so the plain label is right.
VepText* standardized(ZregGraph* g, int32_t number, VepText* text) {
  const LevelizeModel* m = g->regi->model;
  if (!(m->flags & QOR_LEV_NO_STANDARDIZE) && !g->unscale) return vepmsgs(ZREG_CATALOG, number, text);
  return text;
}

// Level texts of the variables with a role, trailing blanks removed, joined
// by one blank; false when one of them has no level.
bool levelText(ZregGraph* g, int32_t role, const int32_t* levels, char* out, int32_t width) {
  LevelizeModel* m = g->regi->model;
  // varRoles lists the continuous variables first and the class variables after them, hence the
  // offset. In this file role 1 feeds the class text and role 2 the group text.
  const int32_t* roles = g->fitPlotInfo->varRoles + m->contCount;
  std::memset(out, ' ', (size_t)width);
  int32_t at = 0;
  bool ok = true;
  for (int32_t j = 0; j < m->classCount; j++) {
    if (roles[j] != role) continue;
    const LevelizeClassVar& v = m->classVars[j];
    const int32_t l = levels[j];
    if (l < 0 || l >= v.levelCount || !v.levelTexts) {
      ok = false;
      continue;
    }
    // Steps over one blank left by the memset, so the separator never has to be written.
    if (at > 0 && at < width) at++;
    const int32_t n = wzstrip(v.levelTexts[l], v.formatWidth);
    const int32_t room = width - at;
    if (room > 0) std::memcpy(out + at, v.levelTexts[l], (size_t)(n < room ? n : room));
    // Advances by the full length even when the copy was cut, which leaves no room for later
    // texts. With width 5, "AB" and "WXYZ" give "AB WX" and at becomes 7.
    at += n;
  }
  // A partial text could be mistaken for a real level combination, so one bad level blanks the
  // whole buffer.
  if (!ok) std::memset(out, ' ', (size_t)width);
  return ok;
}

// Numbers the role 2 level combinations from 1 in mixed radix, the last variable varying fastest.
// With level counts 2 and 3, levels (1, 0) give 1 * 3 + 0 + 1 = 4. ZREG_SetObsOrder counts its
// placeholder groups through advance in the same order, so both numberings must change together.
int32_t groupIndexOf(ZregGraph* g, const int32_t* levels) {
  LevelizeModel* m = g->regi->model;
  const int32_t* roles = g->fitPlotInfo->varRoles + m->contCount;
  int64_t index = 0;
  for (int32_t j = 0; j < m->classCount; j++) {
    if (roles[j] != 2) continue;
    const int32_t l = levels[j];
    if (l < 0 || l >= m->classVars[j].levelCount) return kNoGroup;
    index = index * m->classVars[j].levelCount + l;
  }
  return (int32_t)(index + 1);
}

// Advances the counters of the variables with a role; false when they wrapped.
bool advance(ZregGraph* g, int32_t role, int32_t* counters) {
  LevelizeModel* m = g->regi->model;
  const int32_t* roles = g->fitPlotInfo->varRoles + m->contCount;
  // Works like an odometer: the last variable with the role moves first, and a wrapped counter
  // returns to 0 and carries to the one before it. If no variable has the role, the result is
  // false at once, so a walk over it ends after one row.
  for (int32_t j = m->classCount - 1; j >= 0; j--) {
    if (roles[j] != role) continue;
    if (++counters[j] < m->classVars[j].levelCount) return true;
    counters[j] = 0;
  }
  return false;
}

// Clears a label in the form its column was defined with: blanks for character IDs, otherwise a
// missing double. The second form writes eight bytes, which is why numeric label buffers are
// allocated with width 8.
void blankLabel(ZregGraph* g, void* label, int32_t size) {
  ZregDiagFields* d = g->diagFields;
  if (!label) return;
  if (g->numIdVars > 0 && d->idType != QOR_VAR_NUMERIC && d->idWidth > 0) std::memset(label, ' ', (size_t)size);
  else *static_cast<double*>(label) = qorMissing();
}

// The fit quantities of the levelized model.
struct FitValues {
  // The zeros matter when estimates are supplied through g->beta: fitValues is then not called and
  // only n is filled in.
  double df = 0, mse = 0, sse = 0, sst = 0, parmCount = 0;
  int32_t n = 0;
};

// Releases the three arrays before the struct that points to them. A null result is accepted, so
// callers can use this on their failure paths too.
void freeTest(TestResult* t) {
  if (!t) return;
  MemPool* p = qorGcb() ? qorGcb()->sessionPool : nullptr;
  vmfree_handler(p, t->ss, -1, 4);
  vmfree_handler(p, t->estimates, -1, 4);
  vmfree_handler(p, t->variance, -1, 4);
  vmfree_handler(p, t, -1, 4);
}

}  // namespace

// Shared with the fit table.
double zregRankOfSlopes(ZregGraph* g);
int32_t zregErrorDf(ZregGraph* g);
bool zregDesignVariance(ZregGraph* g, const double* row, int32_t response, double* variance, double* estimate);
void zregStandardizeValues(ZregGraph* g);

// Tests all columns except column 0 jointly, using an identity matrix whose first diagonal element
// stays 0. The rank of that test is the number of independent columns beyond the intercept. With
// four columns, one of them redundant, the result is 2, and fitValues adds 1 for the intercept.
double zregRankOfSlopes(ZregGraph* g) {
  LevelizeHandle* h = g->regi;
  const int32_t p = h->model->columnCount;
  double* L = zregNew<double>(g, (int64_t)p * p);
  // Only the diagonal is written; the other elements rely on zregNew returning zeroed memory.
  for (int32_t i = 1; i < p; i++) L[(int64_t)i * p + i] = 1.0;
  LMatrix lm{h->model, p, L};
  TestResult* t = static_cast<TestResult*>(zlevfit(h, ZLEV_FIT_TEST, &lm, 0, "sd"));
  const double c = t ? (double)t->rank : 0.0;
  freeTest(t);
  zregFree(g->pool, L);
  return c;
}

// Counts the columns with a nonzero diagonal in the swept matrix and subtracts them from the
// observation count: 20 observations with 3 such columns leave 17. If the matrix is unavailable,
// nothing is subtracted.
int32_t zregErrorDf(ZregGraph* g) {
  LevelizeHandle* h = g->regi;
  const double* S = static_cast<const double*>(zlevfit(h, ZLEV_FIT_SWEPT));
  int32_t inFit = 0;
  for (int32_t c = 0; S && c < h->model->columnCount; c++) inFit += S[zisub(c, c)] != 0.0;
  return h->fit.observationCount - inFit;
}

// Treats one design row as a single-row hypothesis and returns its estimate and variance. The
// variance is not yet multiplied by the error mean square; zobstat does that when it takes
// sqrt(hatQuad * mse). On failure both outputs are left untouched, so the caller must set them.
bool zregDesignVariance(ZregGraph* g, const double* row, int32_t response, double* variance, double* estimate) {
  LevelizeHandle* h = g->regi;
  LMatrix lm{h->model, 1, row};
  TestResult* t = static_cast<TestResult*>(zlevfit(h, ZLEV_FIT_TEST, &lm, response, "ev"));
  if (!t || !t->variance || !t->estimates) {
    freeTest(t);
    return false;
  }
  *variance = t->variance[0];
  *estimate = t->estimates[0];
  freeTest(t);
  return true;
}

// Replaces the current continuous values by (value - location) / scale in place, so it may run
// only once per record. A value of 12 with location 10 and scale 2 becomes 1. A scale that is not
// positive gives 0 instead of a division by zero.
void zregStandardizeValues(ZregGraph* g) {
  LevelizeHandle* h = g->regi;
  LevelizeModel* m = h->model;
  for (int32_t i = 0; i < m->contCount; i++) {
    const double s = g->contVarScale[i];
    h->contValues[i] = s > 0 ? (h->contValues[i] - g->contVarLocation[i]) / s : 0.0;
  }
  // Effect values are products of the continuous values, so they are recomputed to agree with the
  // standardized ones.
  for (int32_t e = 0; e < m->effectCount; e++) {
    const LevelizeEffect& ef = m->effects[e];
    if (ef.contCount == 0) continue;
    double v = 1.0;
    for (int32_t i = 0; i < ef.contCount; i++) v *= h->contValues[ef.contVars[i]];
    m->effectValues[e].value = v;
  }
}

namespace {

FitValues fitValues(ZregGraph* g) {
  FitValues f;
  LevelizeHandle* h = g->regi;
  const int32_t r = g->responseNum < 0 ? 0 : g->responseNum;
  f.parmCount = zregRankOfSlopes(g) + 1;
  f.df = zregErrorDf(g);
  const double* sse = static_cast<const double*>(zlevfit(h, ZLEV_FIT_SSE, r));
  f.sse = sse && *sse >= kSumFloor ? *sse : 0.0;
  f.mse = f.df > 0 ? f.sse / f.df : 0.0;
  // The negated comparison also catches a missing value, which a plain test for less than zero
  // would let through.
  if (!(f.mse >= 0)) f.mse = 0;
  const double* tot = static_cast<const double*>(zlevfit(h, ZLEV_FIT_SST, r));
  const double total = tot && *tot >= kSumFloor ? *tot : 0.0;
  const double* P = static_cast<const double*>(zlevfit(h, ZLEV_FIT_XPX));
  const int32_t p = h->model->columnCount;
  // Corrects the total sum of squares for the mean. P[0] is the intercept's crossproduct, the sum
  // of weights, and the response crossproducts follow the p model columns. With P[0] = 4, a
  // response sum of 20 and a total of 120, ybar is 5 and sst is 120 - 100 = 20. Without an
  // intercept crossproduct sst stays 0, which later marks R-square as missing.
  if (P && P[0] != 0) {
    const double ybar = P[zisub(p + r, 0)] / P[0];
    f.sst = total - P[0] * ybar * ybar;
  }
  f.n = h->fit.observationCount;
  return f;
}

// Derives the inset statistics from the fit totals and publishes each as a fact. Each block is
// guarded by the condition that keeps its divisor or logarithm valid; statistics whose guard fails
// keep their initial value, which is missing for most but 0 for sigmaFull, rmse and adj.
void fitStatisticFacts(ZregGraph* g, const FitValues& v) {
  const double M = qorMissing();
  const double n = v.n, m = v.parmCount, sse = v.sse, sst = v.sst, mse = v.mse;
  double rsq = M, sigmaFull = 0, cp = M, rmse = 0, adj = 0, jp = M, pc = M, sp = M, gmsep = M, aic = M, sbc = M,
         bic = M;
  // The unexplained share of the variation, 1 - R-square. Several formulas below use it in place
  // of sse.
  const double t = sst > 0 ? sse / sst : M;
  if (sst > 0 && t <= 1) rsq = 1 - t;
  if (sst > 0 && n > m) {
    sigmaFull = t / (n - m);
    // The model serves as its own full model here, so Cp reduces to m: with n = 20 and m = 3 it is
    // 17 - 20 + 6 = 3.
    if (sigmaFull != 0) cp = t / sigmaFull - n + 2 * m;
  }
  if (n > m) {
    rmse = std::sqrt(mse);
    // With n = 20, m = 3 and t = 0.2 this gives 1 - 19 * 0.2 / 17, about 0.776 against an R-square
    // of 0.8.
    if (!zregMissing(rsq)) adj = 1 - (n - 1) * t / (n - m);
    jp = mse * (n + m) / n;
    if (sst > 0) pc = t * (n + m) / (n - m);
  }
  // One more degree of freedom is needed than above, because the divisor is n - 1 - m.
  if (n - 1 > m) {
    sp = mse / (n - 1 - m);
    gmsep = (n + 1) * (n - 2) * sp / n;
  }
  // A perfect fit has no finite logarithm, so AIC, SBC and BIC stay missing.
  if (sse > 0) {
    const double l = n * std::log(sse / n);
    aic = l + 2 * m;
    sbc = l + m * std::log(n);
    if (!zregMissing(t) && t > 0) {
      // Equals n / (n - m) when n > m, for example 20 / 17.
      const double q = n * sigmaFull / t;
      bic = l + 2 * (m + 2 - q) * q;
    }
  }
  const struct {
    const char* name;
    double value;
  } facts[] = {{"_EDF", v.df},  {"_MSE", mse},   {"_SST", sst},     {"_RSQUARE", rsq}, {"_SIGMAFULL", sigmaFull},
               {"_CP", cp},     {"_RMSE", rmse}, {"_ADJRSQ", adj},  {"_JP", jp},       {"_PC", pc},
               {"_SP", sp},     {"_GMSEP", gmsep}, {"_AIC", aic},   {"_SBC", sbc},     {"_BIC", bic}};
  for (const auto& f : facts) zregFactDbl(g, f.name, f.value);
}

}  // namespace

extern "C" {

// Creates the data object and binds its columns. The x and obsnum fields of diagFields must be set
// beforehand, because their addresses are taken here. Returns null when the object cannot be
// created; otherwise the object is ready to receive rows.
void* ZREG_DefineObsTable(ZregGraph* g) {
  ZregDiagFields* d = g->diagFields;
  if (!d || !g->regi || !g->regi->model) return nullptr;
  LevelizeHandle* h = g->regi;
  LevelizeModel* m = h->model;
  ObsStatRecord* o = ZREG_getObsInfo(g);
  ObjectMethodArg c[7] = {vepArgCounted(VEP_A_CONTEXT, "vep", 3),     vepArgCounted(VEP_A_KIND, "data", 4),
                          vepArgObject(VEP_A_CREATED, nullptr),       vepArgObject(VEP_A_SECOND_RESULT, nullptr),
                          vepArgInt(VEP_A_DEFAULT, -1),               vepArgText(VEP_A_NAME, zregText("PhantomObs")),
                          vepArgText(VEP_A_LABEL, zregMsg(501))};
  zregCall(g->classManager, VEP_M_CREATE, 7, c);
  Columns cols{g, vepArgObjectOut(c[2])};
  if (!cols.data) return nullptr;
  char name[32];
  if (residualPlotsWanted(g, m)) {
    int32_t k = 0;
    for (int32_t e = 0; e < m->effectCount; e++) {
      const LevelizeEffect& ef = m->effects[e];
      if (!continuousEffect(ef)) continue;
      std::snprintf(name, sizeof name, "_X%d", ++k);
      if (ef.contCount == 1) {
        const QorVarDesc* v = m->contVars[ef.contVars[0]].hostVar;
        cols.add(name, standardized(g, 500, zregVarLabel(v)), d->x + ef.firstColumn, 0, 0, v);
      } else {
        cols.add(name, standardized(g, 502, zregText(ef.name)), d->x + ef.firstColumn, VEP_COL_DOUBLE);
      }
    }
  }
  const bool fitPlot = fitPlotApplies(g);
  ZregFitPlotInfo* f = g->fitPlotInfo;
  // The row buffer x holds the p design columns from 0, the responses from p + 1 and the
  // continuous variables from here on. With p = 4, one response and two continuous variables,
  // those are x[5] and then x[6] and x[7].
  const int32_t contPart = m->columnCount + 1 + h->responseCount;
  if (fitPlot) {
    for (int32_t j = 0; j < m->contCount; j++) {
      // Numbering continues above columnCount to stay apart from the effect columns named earlier.
      // The number is not the offset: with p = 4 and one response, _X5 is bound to x[6].
      std::snprintf(name, sizeof name, "_X%d", m->columnCount + j + 1);
      const QorVarDesc* v = m->contVars[j].hostVar;
      cols.add(name, standardized(g, 500, zregVarLabel(v)), d->x + contPart + j, 0, 0, v);
    }
  }
  cols.add("Observation", zregMsg(528), d->obsnum, VEP_COL_DOUBLE);
  LevelizeClassVar* resp = zregResponse(g);
  cols.add("_YVAR", zregVarLabel(resp ? resp->hostVar : nullptr), &o->observed, VEP_COL_DOUBLE, 0,
           resp ? resp->hostVar : nullptr);
  if (fitPlot && f->classTextWidth > 0)
    cols.add("_XCLAS_OBS", nullptr, f->classText, VEP_COL_FIXED_CHARS, f->classTextWidth);
  if (fitPlot && f->groupTextWidth > 0) {
    cols.add("_GROUP_OBS", nullptr, f->groupText, VEP_COL_FIXED_CHARS, f->groupTextWidth);
    cols.add("_INDEX_OBS", zregText("Index"), &f->groupIndex, VEP_COL_INT32);
  }
  cols.add("RespNum", zregMsg(503), &g->responseNum, VEP_COL_INT32);
  if (h->weightVars) cols.add("Weight", zregMsg(532), &o->weight, VEP_COL_DOUBLE, 0, nullptr, true);
  cols.add("Predicted", zregMsg(504), &o->predicted, VEP_COL_DOUBLE, 0, nullptr, true);
  cols.add("Residual", zregMsg(597), &o->residual, VEP_COL_DOUBLE, 0, nullptr, true);
  const bool leverage = !g->noFitSummary && !g->noLeverage;
  if (leverage) {
    cols.add("Leverage", zregMsg(505), &o->leverage, VEP_COL_DOUBLE, 0, nullptr, true);
    cols.add("RStudent", zregMsg(533), &o->rstudent, VEP_COL_DOUBLE, 0, nullptr, true);
    cols.add("CooksD", zregMsg(506), &o->cooksD, VEP_COL_DOUBLE, 0, nullptr, true);
    if (g->showSummaryLabels) {
      const bool charId = g->numIdVars > 0 && d->idType != QOR_VAR_NUMERIC;
      const int32_t w = charId ? d->idWidth : 8;
      // The label buffers must reach their final size before the columns are bound, since a later
      // reallocation would leave a column pointing at the old memory.
      if (!d->cooksLabel || d->cooksLabelSize < w) {
        d->cooksLabel = zregAlloc(g->pool, w);
        d->cooksLabelSize = w;
      }
      if (!d->outlierLabel || d->outlierLabelSize < w) {
        d->outlierLabel = zregAlloc(g->pool, w);
        d->outlierLabelSize = w;
      }
      cols.add("_OutCooksDLabel", nullptr, d->cooksLabel, charId ? VEP_COL_FIXED_CHARS : VEP_COL_DOUBLE, w);
      cols.add("_OutLevLabel", nullptr, d->outlierLabel, charId ? VEP_COL_FIXED_CHARS : VEP_COL_DOUBLE, w);
    }
    if (g->noDiagnosticPanels) {
      cols.add("_RsByLevGroup", nullptr, &d->labelText, VEP_COL_TEXT, 20);
      cols.add("_RsByLevIndex", nullptr, &d->labelCategory, VEP_COL_DOUBLE);
    }
  }
  const bool stats = !g->beta || (g->path && g->path[0] && !g->noXpX);
  if (fitPlot && (stats || g->showCLI || g->showCLM)) {
    cols.add("LCL", vepmsgs(ZREG_CATALOG, 507, g->alpha), &o->lcl, VEP_COL_DOUBLE, 0, nullptr, true);
    cols.add("UCL", vepmsgs(ZREG_CATALOG, 508, g->alpha), &o->ucl, VEP_COL_DOUBLE, 0, nullptr, true);
    cols.add("LCLM", vepmsgs(ZREG_CATALOG, 509, g->alpha), &o->lclm, VEP_COL_DOUBLE, 0, nullptr, true);
    cols.add("UCLM", vepmsgs(ZREG_CATALOG, 510, g->alpha), &o->uclm, VEP_COL_DOUBLE, 0, nullptr, true);
  }
  if (g->numIdVars > 0 && d->idBuffer && h->source) {
    int64_t at = 0;
    for (int32_t i = 0; i < g->numIdVars; i++) {
      QorVarDesc* v = zregNew<QorVarDesc>(g);
      if (xvname(h->source->dataSet, g->idVarNums[i], v) != 0) continue;
      std::snprintf(name, sizeof name, "_ID%d", i + 1);
      cols.add(name, zregVarLabel(v), d->idBuffer + at, 0, 0, v);
      // Each ID value starts on an eight-byte boundary: a length of 5 takes 8 bytes and a length
      // of 12 takes 16. ZREG_setCurrentIdVarValues must use the same rounding and skip the same
      // variables, or columns would read the wrong bytes.
      at += (v->length + 7) / 8 * 8;
    }
  }
  zregCall(cols.data, VEP_M_START_ROWS, 0, nullptr);
  return cols.data;
}

// Emits rows whose numeric values are missing, so they introduce categories without plotting
// anything. The class, group and label walks run side by side, not nested: 3 class levels, 2
// groups and the label categories 2 to 4 together give 3 rows. With no walk active nothing is
// emitted.
int32_t ZREG_SetObsOrder(ZregGraph* g, void** dataObject) {
  ZregDiagFields* d = g->diagFields;
  if (!g->regi || !d || !dataObject || !*dataObject) return 0;
  LevelizeHandle* h = g->regi;
  LevelizeModel* m = h->model;
  ZregFitPlotInfo* f = g->fitPlotInfo;
  bool classWalk = f && f->classTextWidth > 0;
  bool groupWalk = f && f->groupTextWidth > 0;
  bool labelWalk = g->noDiagnosticPanels && !g->noFitSummary && !g->estimatesOnly;
  int32_t* classCounters = f ? f->levelCounters : nullptr;
  int32_t* groupCounters = zregNew<int32_t>(g, m->classCount + 1);
  // These counters belong to fitPlotInfo and outlive the call, so they are reset; the group
  // counters are local and start out zeroed.
  if (classCounters) std::memset(classCounters, 0, sizeof(int32_t) * (size_t)m->classCount);
  ObsStatRecord* o = ZREG_getObsInfo(g);
  const double M = qorMissing();
  o->leverage = o->cooksD = o->uclm = o->lclm = o->ucl = o->lcl = o->press = o->rstudent = o->student = M;
  o->residual = o->observed = o->predicted = M;
  const int32_t xLength = m->columnCount + 1 + h->responseCount + m->contCount;
  for (int32_t i = 0; i < xLength; i++) d->x[i] = M;
  if (d->obsnum) *d->obsnum = M;
  if (f) {
    if (f->groupText) std::memset(f->groupText, ' ', (size_t)f->groupTextWidth);
    if (f->classText) std::memset(f->classText, ' ', (size_t)f->classTextWidth);
    // Starts at 0 because the loop increments it before each group row, giving the first group
    // index 1.
    f->groupIndex = f->groupTextWidth > 0 ? 0 : kNoGroup;
  }
  if (g->showSummaryLabels) {
    if (d->idBuffer && g->numIdVars > 0) {
      if (d->idType != QOR_VAR_NUMERIC) std::memset(d->idBuffer, ' ', (size_t)d->idWidth);
      else *reinterpret_cast<double*>(d->idBuffer) = M;
    }
    blankLabel(g, d->cooksLabel, d->cooksLabelSize);
    blankLabel(g, d->outlierLabel, d->outlierLabelSize);
  }
  int32_t category = 1;
  d->labelCategory = 1;
  d->labelText = nullptr;
  while (classWalk || groupWalk || labelWalk) {
    if (classWalk) levelText(g, 1, classCounters, f->classText, f->classTextWidth);
    if (groupWalk) {
      levelText(g, 2, groupCounters, f->groupText, f->groupTextWidth);
      f->groupIndex++;
    }
    if (labelWalk) {
      category++;
      d->labelCategory = category;
      d->labelText = zregMsg(586 + category);
      if (category == 4) labelWalk = false;
    }
    zregCall(*dataObject, VEP_M_EMIT_ROW, 0, nullptr);
    // Once the last category is out, the remaining class and group rows must not repeat its text.
    if (!labelWalk || category == 4) {
      d->labelCategory = 1;
      d->labelText = nullptr;
    }
    if (classWalk && !advance(g, 1, classCounters)) classWalk = false;
    if (groupWalk && !advance(g, 2, groupCounters)) groupWalk = false;
  }
  if (d->obsnum) *d->obsnum = 0;
  zregFree(g->pool, groupCounters);
  return 0;
}

// Copies the ID values of the record the reader currently stands on into idBuffer, so it must run
// after the iterator has advanced and before labels are built from that buffer.
int32_t ZREG_setCurrentIdVarValues(ZregGraph* g) {
  ZregDiagFields* d = g->diagFields;
  if (g->numIdVars < 1 || !g->idVarNums || !g->regi || !d || !d->idBuffer) return 0;
  LevelizeSource* s = g->regi->source;
  if (!s || !s->dataSet) return 0;
  QorDataReader* reader = xoreadr(s->dataSet);
  int64_t at = 0;
  for (int32_t i = 0; i < g->numIdVars; i++) {
    QorVarDesc v{};
    if (xvname(s->dataSet, g->idVarNums[i], &v) != 0) continue;
    if (v.type == QOR_VAR_NUMERIC) xvget1f(reader, g->idVarNums[i], reinterpret_cast<double*>(d->idBuffer + at));
    else xvget1v(reader, g->idVarNums[i], d->idBuffer + at);
    at += (v.length + 7) / 8 * 8;
  }
  return 0;
}

// Classifies the current observation and fills its labels; it reads the results of zobstat, the ID
// buffer and the observation number, so all three must be current. The category is 1 plus 1 for a
// large |RStudent| plus 2 for a high leverage: RStudent -2.5 with cutoff 2 and ordinary leverage
// gives 2 and message 588. Missing statistics never exceed a cutoff.
int32_t ZREG_setCurrentDiagnosticLabels(ZregGraph* g) {
  ZregDiagFields* d = g->diagFields;
  if (!d) return 0;
  ObsStatRecord* o = ZREG_getObsInfo(g);
  int32_t category = 1;
  if (!zregMissing(o->rstudent) && std::fabs(o->rstudent) > d->RstudentCutoff) category += 1;
  if (!zregMissing(o->leverage) && o->leverage > d->LeverageCutoff) category += 2;
  if (g->noDiagnosticPanels && !g->noFitSummary) {
    d->labelCategory = category;
    d->labelText = category > 1 ? zregMsg(586 + category) : nullptr;
  }
  if (g->showSummaryLabels) {
    // Clears first, so an ordinary observation does not inherit the label of the one before it and
    // short character IDs are padded with blanks.
    blankLabel(g, d->cooksLabel, d->cooksLabelSize);
    blankLabel(g, d->outlierLabel, d->outlierLabelSize);
    // Labels with the first ID variable, which lies at the start of idBuffer, or with the
    // observation number when there are no ID variables.
    auto put = [&](void* label, int32_t size) {
      if (!label) return;
      if (g->numIdVars < 1 || !d->idBuffer) *static_cast<double*>(label) = d->obsnum ? *d->obsnum : qorMissing();
      else if (d->idType == QOR_VAR_NUMERIC) std::memcpy(label, d->idBuffer, 8);
      else std::memcpy(label, d->idBuffer, (size_t)(d->idWidth < size ? d->idWidth : size));
    };
    if (category > 1) put(d->outlierLabel, d->outlierLabelSize);
    if (!zregMissing(o->cooksD) && o->cooksD > d->CooksDCutoff) put(d->cooksLabel, d->cooksLabelSize);
  }
  return 0;
}

// Drives the whole table: fit values, column definition, placeholder rows, one pass over the data,
// then the facts. An existing path means there is nothing to build and returns 0 at once. A return
// of -1 means there was no model, no data object or no usable observation.
int32_t ZREG_ZlevFillObsTable(ZregGraph* g, void*, void*, void*) {
  if (g->alpha == 0) g->alpha = 0.05;
  if (g->path && g->path[0]) {
    zregResetNames(g);
    return 0;
  }
  LevelizeHandle* h = g->regi;
  if (!h || !h->model) return -1;
  LevelizeModel* m = h->model;
  const bool fitted = !g->beta;
  if (!fitted) g->estimatesOnly = 1;
  const int32_t p = m->columnCount, contPart = p + 1 + h->responseCount;
  double* x = zregNew<double>(g, contPart + m->contCount + 1);
  ObsStatRecord* o = ZREG_getObsInfo(g);
  FitValues fv;
  if (fitted) {
    fv = fitValues(g);
    // Request bits count from the high end of each byte, as in has(): these masks ask for codes 0,
    // 1, 2 and 4, then 10, 11 and 13. They must be set before zobinit(0) adds the statistics
    // computed along with them.
    o->requested[0] |= 0xe8;
    o->requested[1] |= 0x34;
  }
  fv.n = h->fit.observationCount;
  // The observation number and, beside it, the weight: bound by the table, so
  // they live as long as the graph.
  double* obsnum = zregNew<double>(g, 2);
  obsnum[1] = 1;
  // Both buffers are registered before ZREG_DefineObsTable runs, because it binds columns to them.
  g->setterOps->setDiagnosticFld(g, "x", x);
  g->setterOps->setDiagnosticFld(g, "obsnum", obsnum);
  void* data = ZREG_DefineObsTable(g);
  if (!data) return -1;
  void* kept = nullptr;
  ObjectMethodArg r[5] = {vepArgObject(0, nullptr), vepArgObject(0, data),
                          vepArgText(VEP_A_TEMPLATE, zregTemplatePath(g, zregText("Phantom.Diagnostics"))),
                          vepArgFlag(VEP_A_HIDDEN, 1), vepArgHandleSlot(VEP_A_OUTPUT_PATH, &kept)};
  zregCall(g->classManager, VEP_M_REGISTER, 5, r);
  void* instance = vepArgObjectOut(r[0]);
  x[0] = 1;
  obsnum[1] = 1;
  if (h->source && h->source->dataSet) xbyrwnd(h->source->dataSet, 0);
  if (fitted) {
    zobinit(0, o);
    double t = qorMissing();
    // The two-sided quantile: alpha 0.05 asks for 0.975. If it fails, t is missing and zobstat
    // leaves the limits missing while still computing the standard errors.
    if (zqt(&t, 1 - g->alpha / 2, fv.df) != 0) t = qorMissing();
    // zobinit reads its variable arguments as doubles, so an integer passed here or in the calls
    // below would be misread.
    zobinit(1, o, t, fv.df, fv.parmCount);
  }
  ZregDiagFields* d = g->diagFields;
  const double n = fv.n;
  // Defaults apply only to cutoffs still at 0. With 3 parameters and 20 observations they are 0.3
  // for leverage, 2 for RStudent and 0.2 for Cook's D.
  if (d->LeverageCutoff == 0) g->setterOps->setCutoffs(g, "LeverageCutoff", 2 * o->parmCount / n);
  if (d->RstudentCutoff == 0) g->setterOps->setCutoffs(g, "RstudentCutoff", 2);
  if (d->CooksDCutoff == 0) g->setterOps->setCutoffs(g, "CooksDCutoff", 4 / n);
  ZREG_SetObsOrder(g, &data);
  const bool fitPlot = fitPlotApplies(g);
  ZregFitPlotInfo* f = g->fitPlotInfo;
  const int32_t resp = g->responseNum < 0 ? 0 : g->responseNum;
  double residMin = DBL_MAX, residMax = -DBL_MAX, obsMin = DBL_MAX, obsMax = -DBL_MAX;
  bool residSeen = false;
  double totalFreq = 0;
  int32_t used = 0;
  obsnum[0] = 0;
  if (h->iterInit) h->iterInit(h);
  while (h->iterNext && h->iterNext(h)) {
    // Counts each record read, including those skipped below, so the numbers keep matching
    // positions in the input.
    obsnum[0] += 1;
    double freq = 1;
    const uint32_t st = zlevrgd(h, x + p + 1, &obsnum[1], h->freqVar ? &freq : nullptr);
    if (st & (0x1 | 0x8)) continue;
    if (!g->noXYMiss && (st & (0x2 | 0x4))) continue;
    if (!g->noXYMiss) {
      if (g->contVarScaled) zregStandardizeValues(g);
      zlevrgx(h, h->contValues, h->levels, x);
    }
    ZREG_setCurrentIdVarValues(g);
    double* res = &o->residual;
    // Clears the consecutive results starting at residual, because the branches without zobstat
    // would otherwise show the previous row's statistics.
    for (int32_t k = 0; k < ZOB_RESULT_COUNT; k++) res[k] = qorMissing();
    const double y = x[p + 1 + resp];
    if (g->userPred) {
      o->observed = y;
      if (g->userPred(g, g->responseNum, h->contValues, h->levels, x) != 0) o->predicted = qorMissing();
      if (!zregMissing(o->observed) && !zregMissing(o->predicted)) o->residual = o->observed - o->predicted;
    } else if (fitted) {
      double v = 0, est = 0;
      // A missing estimate makes zobstat stop early, leaving the results of this row missing.
      if (!zregDesignVariance(g, x, resp, &v, &est)) v = est = qorMissing();
      const double w = obsnum[1];
      // A zero weight is passed as missing, which suppresses leverage and everything built on it.
      // The real weight is put back after zobstat because the Weight column is bound to this
      // field.
      zobinit(2, o, v, w == 0 ? qorMissing() : w, freq);
      zobinit(3, o, y, est, fv.mse);
      zobstat(o);
      o->weight = w;
      ZREG_setCurrentDiagnosticLabels(g);
    } else {
      o->observed = y;
      o->predicted = hzinner(g->beta->estimates, x, p) + g->beta->offset;
      if (!zregMissing(o->observed) && !zregMissing(o->predicted)) o->residual = o->observed - o->predicted;
    }
    if (fitPlot) {
      if (f->fitPlotType == 1) {
        if (!zregMissing(o->residual)) {
          residSeen = true;
          residMin = std::fmin(residMin, o->residual);
          residMax = std::fmax(residMax, o->residual);
        }
        if (!zregMissing(o->observed)) {
          obsMin = std::fmin(obsMin, o->observed);
          obsMax = std::fmax(obsMax, o->observed);
        }
      }
      if (f->classText) levelText(g, 1, h->levels, f->classText, f->classTextWidth);
      if (f->groupText) {
        levelText(g, 2, h->levels, f->groupText, f->groupTextWidth);
        f->groupIndex = groupIndexOf(g, h->levels);
      }
    }
    // Done after the prediction. The conversion below also changes design columns, which the
    // prediction needs in their coded form.
    for (int32_t j = 0; j < m->contCount; j++) x[contPart + j] = h->contValues[j];
    if (g->unscale) {
      for (int32_t j = 0; j < m->contCount; j++) {
        const double s = g->contVarScaled ? g->contVarScale[j] : m->contVars[j].halfRange;
        const double l = g->contVarScaled ? g->contVarLocation[j] : m->contVars[j].center;
        // Undoes the coding: a value of 1 with scale 2 and location 10 is shown as 12. A zero
        // scale cannot be undone and leaves the value as it is.
        if (s != 0) x[contPart + j] = x[contPart + j] * s + l;
      }
      for (int32_t e = 0; e < m->effectCount; e++) {
        const LevelizeEffect& ef = m->effects[e];
        // Only columns holding a single continuous variable can be converted back this way;
        // products and columns involving class variables stay coded.
        if (ef.contCount != 1 || ef.classCount != 0) continue;
        const int32_t j = ef.contVars[0];
        const double s = g->contVarScaled ? g->contVarScale[j] : m->contVars[j].halfRange;
        const double l = g->contVarScaled ? g->contVarLocation[j] : m->contVars[j].center;
        if (s != 0) x[ef.firstColumn] = x[ef.firstColumn] * s + l;
      }
    }
    used++;
    zregCall(data, VEP_M_EMIT_ROW, 0, nullptr);
    if (h->freqVar) {
      // A frequency is shown as repeated rows, rounded up: 2.5 gives 3 rows, one already emitted
      // above, while the total still grows by 2.5.
      const int64_t rows = freq > 1 ? (int64_t)std::ceil(freq) : 1;
      if (rows > 1) {
        const double number = obsnum[0];
        // For this plot type the repeats carry no number or ID. The number is restored afterwards
        // because the record count continues from it; the ID is reloaded with the next record.
        if (f && f->fitPlotType == 4) {
          obsnum[0] = qorMissing();
          if (d->idBuffer && g->numIdVars > 0) {
            if (d->idType != QOR_VAR_NUMERIC) std::memset(d->idBuffer, ' ', (size_t)d->idWidth);
            else *reinterpret_cast<double*>(d->idBuffer) = qorMissing();
          }
        }
        for (int64_t k = 1; k < rows; k++) zregCall(data, VEP_M_EMIT_ROW, 0, nullptr);
        obsnum[0] = number;
      }
      totalFreq += freq;
    } else {
      totalFreq += 1;
    }
  }
  if (fitPlot && f->fitPlotType == 1) {
    const double M = qorMissing();
    for (int32_t i = 0; i < contPart + m->contCount; i++) x[i] = M;
    double* res = &o->residual;
    for (int32_t k = 0; k < ZOB_RESULT_COUNT; k++) res[k] = M;
    o->observed = o->predicted = M;
    if ((g->contour == 2 || g->contour == 4) && residSeen) {
      // Adds the mirror image of the more extreme residual so the residual range is symmetric
      // about zero: with extremes -3 and 5 the extra row holds -5.
      o->residual = std::fabs(residMax) > std::fabs(residMin) ? -residMax : -residMin;
      zregCall(data, VEP_M_EMIT_ROW, 0, nullptr);
    }
    f->obsMin = obsMin;
    f->obsMax = obsMax;
  }
  zregCall(data, VEP_M_CLOSE, 0, nullptr);
  ObjectMethodArg rel[1] = {vepArgObject(0, instance)};
  const int32_t st = zregCall(g->classManager, VEP_M_RELEASE, 1, rel);
  g->setterOps->setPath(g, kept, 0);
  zregFactDbl(g, "_NOBS", n);
  zregFactDbl(g, "_SHOWTOTFREQ", h->freqVar ? 1 : 0);
  zregFactDbl(g, "_TOTFREQ", h->freqVar ? totalFreq : n);
  zregFactDbl(g, "_NPARM", o->parmCount);
  zregFactDbl(g, "_ALPHA", g->alpha);
  if (fitted) fitStatisticFacts(g, fv);
  // Checked only after the table is closed and released, so that cleanup also happens when no
  // observation was usable.
  if (used == 0) return -1;
  zregResetNames(g);
  return st > 0 ? st : 0;
}

}  // extern "C"
