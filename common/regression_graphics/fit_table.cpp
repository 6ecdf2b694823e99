// The fit table "PhantomFit": the fitted response with its limits over a
// grid of the plotted regressors, the prediction of one grid point, and the
// contour append that gives the observation and fit tables one range.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "qor/distributions/chisq_f_t.h"
#include "qor/effects/levelize.h"
#include "qor/effects/levelize_fit.h"
#include "qor/linalg/vector_kernels.h"
#include "qor/runtime/byte_strings.h"
#include "zreg_internal.h"

// Evaluates the fitted model at chosen design points and writes each result as one row of a data
// object whose columns are bound to storage addresses. The fill prepares the error figures and the
// requested statistics, defines the table, then steps continuous values, class levels or both.
// Each step changes values held in the shared handle, the prediction rewrites the shared
// observation record, and only then is the row emitted, so bound storage must be current before
// each emit. For contour plots the append later compares the observed and fitted ranges and adds
// rows at the extremes one table lacks.
double zregRankOfSlopes(ZregGraph* g);
int32_t zregErrorDf(ZregGraph* g);
bool zregDesignVariance(ZregGraph* g, const double* row, int32_t response, double* variance, double* estimate);
void zregStandardizeValues(ZregGraph* g);

namespace {

// An error or total sum of squares below this counts as exactly 0, so rounding residue in a
// perfect fit does not produce a tiny mean square and a huge F.
const double kSumFloor = 1.110223024625157e-16;

// What the fill hands to each prediction.
struct FitRecord {
  double parmCount;  // rank of the model
  double errorDf;
};

// True only without separately attached estimates and with noXpX clear. Predictions then go
// through the design variance; otherwise they are a plain inner product or come from the user's
// function.
bool limitsComputable(ZregGraph* g) { return !g->beta && !g->noXpX; }

// The column keeps an address, not a value: rows are emitted later without arguments, so the bound
// storage must stay in place until the table is closed. A variable descriptor replaces the
// explicit type, and width counts only for fixed characters.
void addColumn(void* data, const char* name, VepText* label, const void* bound, int32_t type, int32_t width = 0,
               const QorVarDesc* variable = nullptr) {
  ObjectMethodArg a[8];
  int32_t n = 0;
  a[n++] = vepArgText(VEP_A_NAME, zregText(name));
  if (label) a[n++] = vepArgText(VEP_A_LABEL, label);
  a[n++] = vepArgAddress(VEP_A_BOUND, bound);
  if (variable) {
    a[n++] = vepArgVariable(VEP_A_VARIABLE, variable);
  } else {
    a[n++] = vepArgInt(VEP_A_COLUMN_TYPE, type);
    if (type == VEP_COL_FIXED_CHARS) a[n++] = vepArgInt(VEP_A_CHAR_LENGTH, width);
  }
  a[n++] = vepArgText(VEP_A_TEMPLATE, zregText("GenericValue"));
  zregCall(data, VEP_M_ADD_COLUMN, n, a);
}

// Level texts of the variables with a role at the given levels.
void levelText(ZregGraph* g, int32_t role, const int32_t* levels, char* out, int32_t width) {
  LevelizeModel* m = g->regi->model;
  // varRoles lists the continuous variables first, so skipping contCount entries lets j index the
  // roles and classVars alike.
  const int32_t* roles = g->fitPlotInfo->varRoles + m->contCount;
  // The text has a fixed width and no terminator; without the blanks a short level would keep the
  // tail of the previous one.
  std::memset(out, ' ', (size_t)width);
  // This position runs on past the width, which shuts out later texts. With width 10 and texts of
  // 7 and 5 characters, the second starts at 8, has room for 2, and moves the position to 13; a
  // third finds negative room and is skipped.
  int32_t at = 0;
  for (int32_t j = 0; j < m->classCount; j++) {
    if (roles[j] != role) continue;
    const LevelizeClassVar& v = m->classVars[j];
    if (at > 0) at++;
    const int32_t n = v.levelTexts ? wzstrip(v.levelTexts[levels[j]], v.formatWidth) : 0;
    const int32_t room = width - at;
    if (room > 0 && n > 0) std::memcpy(out + at, v.levelTexts[levels[j]], (size_t)(n < room ? n : room));
    at += n;
  }
}

// Odometer over the CLASS variables of a role, the last fastest; false at the end.
bool nextCombination(ZregGraph* g, int32_t role, int32_t* levels) {
  LevelizeModel* m = g->regi->model;
  const int32_t* roles = g->fitPlotInfo->varRoles + m->contCount;
  // With level counts 2 and 3 the pairs run 0,0 then 0,1 then 0,2 then 1,0 and so on. After 1,2
  // both wrap to 0 and the result is false.
  for (int32_t j = m->classCount - 1; j >= 0; j--) {
    if (roles[j] != role) continue;
    if (++levels[j] < m->classVars[j].levelCount) return true;
    levels[j] = 0;
  }
  // A role without variables also ends here at once, so a do-while caller still runs its body one
  // time.
  return false;
}
// Resets only the levels of the given role; the other class variables keep the level they hold,
// which the prediction then uses.
void firstCombination(ZregGraph* g, int32_t role, int32_t* levels) {
  LevelizeModel* m = g->regi->model;
  const int32_t* roles = g->fitPlotInfo->varRoles + m->contCount;
  for (int32_t j = 0; j < m->classCount; j++)
    if (roles[j] == role) levels[j] = 0;
}

// Working state of one fill. It borrows its pointers and frees nothing; the current position lives
// in the graph and its handle, not here.
struct Grid {
  ZregGraph* g;
  void* data;
  ObsStatRecord* o;
  int32_t response;
  double weight;
  double mse;
  FitRecord fit;
  bool fitMode;
  double* row;
  // An entry stays -1 until a plotted variable is found for it. setCont uses it as an index
  // without a check, so a slot must be filled before it is stepped.
  int32_t plotted[2];  // the plotted continuous variables, model order
  int32_t points;      // grid points of a continuous axis

  // Predicts at the current position, updates the fitted range for the two-variable types 1 and 2,
  // and emits the row. Missing predictions stay out of the range but still give a row.
  void point() {
    ZREG_MakePredictions(g, fitMode, o, response, &weight, nullptr, mse, &fit, row);
    ZregFitPlotInfo* f = g->fitPlotInfo;
    if ((f->fitPlotType == 1 || f->fitPlotType == 2) && !zregMissing(o->predicted)) {
      f->fitMin = std::fmin(f->fitMin, o->predicted);
      f->fitMax = std::fmax(f->fitMax, o->predicted);
    }
    // The second prediction column is bound to this element when two continuous variables are
    // plotted, so the copy must precede the emit.
    if (f->fitPlotType == 1) f->values[2] = o->predicted;
    zregCall(data, VEP_M_EMIT_ROW, 0, nullptr);
  }
  // Point k of an even grid from center - h to center + h. Center 10, half range 4 and 4 steps
  // give 6, 8, 10, 12, 14; a widen of 0.25 stretches the ends to 5 and 15.
  double at(int32_t var, int32_t k, int32_t steps, double widen) {
    const LevelizeClassVar& v = g->regi->model->contVars[var];
    const double h = (1 + widen) * v.halfRange;
    // The last point is computed directly so that rounding cannot move the upper end. It also
    // returns before the division when steps is 0.
    if (k == steps) return v.center + h;
    return v.center - h + k * (2 * h / steps);
  }
  // A grid value in the variable's own units; a standardizing model reads it
  // on its standardized scale, which the table shows unless unscale is set.
  void setCont(int32_t slot, double value) {
    LevelizeModel* m = g->regi->model;
    const LevelizeClassVar& v = m->contVars[plotted[slot]];
    double design = value;
    // With center 10 and half range 4, the value 12 becomes 0.5. A variable with no spread becomes
    // 0 instead of dividing by zero.
    if (!(m->flags & QOR_LEV_NO_STANDARDIZE)) design = v.halfRange > 0 ? (value - v.center) / v.halfRange : 0.0;
    // The table may show either scale, but the handle gets the design value in both cases because
    // the prediction reads it there.
    g->fitPlotInfo->values[slot] = g->unscale ? value : design;
    g->regi->contValues[plotted[slot]] = design;
  }
  // Steps only the first plotted variable; class levels stay as the caller set them, which is how
  // a grouped plot gets one line per group.
  void line() {
    for (int32_t k = 0; k < points; k++) {
      setCont(0, at(plotted[0], k, points - 1, 0));
      point();
    }
  }
};

}  // namespace

extern "C" {

void* ZREG_DefineFitTable(ZregGraph* g) {
  ZregFitPlotInfo* f = g->fitPlotInfo;
  // An occupied level 1 of the path means a fit table exists, and a second is refused. The append
  // empties that slot before it calls here.
  if (!g->regi || !f || (g->path && g->pathCapacity > 1 && g->path[1])) return nullptr;
  LevelizeModel* m = g->regi->model;
  ObsStatRecord* o = ZREG_getObsInfo(g);
  ObjectMethodArg c[7] = {vepArgCounted(VEP_A_CONTEXT, "vep", 3),     vepArgCounted(VEP_A_KIND, "data", 4),
                          vepArgObject(VEP_A_CREATED, nullptr),       vepArgObject(VEP_A_SECOND_RESULT, nullptr),
                          vepArgInt(VEP_A_DEFAULT, -1),               vepArgText(VEP_A_NAME, zregText("PhantomFit")),
                          vepArgText(VEP_A_LABEL, zregMsg(501))};
  zregCall(g->classManager, VEP_M_CREATE, 7, c);
  void* data = vepArgObjectOut(c[2]);
  if (!data) return nullptr;
  char name[32];
  // Slots count the variables with a role in model order, the same order the fill uses for
  // Grid::plotted, so column and value stay matched.
  int32_t slot = 0;
  for (int32_t j = 0; j < m->contCount; j++) {
    if (!f->varRoles[j]) continue;
    const QorVarDesc* v = m->contVars[j].hostVar;
    VepText* label = zregVarLabel(v);
    // When the table shows standardized values the label is wrapped in a message; with unscale the
    // variable's own label is right.
    if (!(m->flags & QOR_LEV_NO_STANDARDIZE) && !g->unscale) label = vepmsgs(ZREG_CATALOG, 500, label);
    std::snprintf(name, sizeof name, "_XCONT%d", slot + 1);
    addColumn(data, name, label, f->values + slot, 0, 0, v);
    slot++;
  }
  if (f->classTextWidth > 0) addColumn(data, "_XCLAS", f->xLabel, f->classText, VEP_COL_FIXED_CHARS, f->classTextWidth);
  if (f->groupTextWidth > 0) {
    addColumn(data, "_GROUP_FIT", f->groupLabel, f->groupText, VEP_COL_FIXED_CHARS, f->groupTextWidth);
    addColumn(data, "_INDEX_FIT", zregText("Index"), &f->groupCount, VEP_COL_INT32);
  }
  addColumn(data, "_Predicted_FIT", zregMsg(504), &o->predicted, VEP_COL_DOUBLE);
  if (f->fitPlotType == 1) addColumn(data, "_Predicted2_FIT", zregMsg(504), f->values + slot, VEP_COL_DOUBLE);
  // Requested limits keep their columns even when they cannot be computed, so the table's columns
  // do not depend on the fit alone.
  const bool limits = limitsComputable(g);
  if (limits || g->showCLI) {
    addColumn(data, "_LCL_FIT", vepmsgs(ZREG_CATALOG, 507, g->alpha), &o->lcl, VEP_COL_DOUBLE);
    addColumn(data, "_UCL_FIT", vepmsgs(ZREG_CATALOG, 508, g->alpha), &o->ucl, VEP_COL_DOUBLE);
  }
  if (limits || g->showCLM) {
    addColumn(data, "_LCLM_FIT", vepmsgs(ZREG_CATALOG, 509, g->alpha), &o->lclm, VEP_COL_DOUBLE);
    addColumn(data, "_UCLM_FIT", vepmsgs(ZREG_CATALOG, 510, g->alpha), &o->uclm, VEP_COL_DOUBLE);
  }
  zregCall(data, VEP_M_START_ROWS, 0, nullptr);
  return data;
}

// Reads the current continuous values and levels from the handle, builds the design row and leaves
// the results in the record. The two unnamed pointers are ignored, and a null weight counts as 1
// when statistics are computed.
void ZREG_MakePredictions(ZregGraph* g, int32_t fitMode, ObsStatRecord* o, int32_t response, double* weight, void*,
                          double mse, void*, double* row) {
  LevelizeHandle* h = g->regi;
  LevelizeModel* m = h->model;
  // The results are cleared as a run of ZOB_RESULT_COUNT doubles from this member on, so the
  // record's layout must agree with that count.
  double* res = &o->residual;
  row[0] = 1;
  if (g->contVarScaled) zregStandardizeValues(g);
  bool bad = false;
  for (int32_t e = 0; e < m->effectCount; e++) {
    const LevelizeEffect& ef = m->effects[e];
    // Starting from 1 gives a pure class effect the value 1; an effect of two continuous variables
    // at 2 and 3 gets 6.
    double v = 1.0;
    for (int32_t i = 0; i < ef.contCount; i++) v *= h->contValues[ef.contVars[i]];
    m->effectValues[e].value = v;
    if (zregMissing(v)) bad = true;
    if (!(m->flags & QOR_LEV_FIXED_LEVELS)) {
      const int32_t l = zlevwel(&ef, h->levels);
      m->effectValues[e].level = l;
      // An index at or past levelCount names no level of the effect, so the whole point becomes
      // missing.
      if (l >= ef.levelCount) bad = true;
    }
  }
  if (bad) {
    for (int32_t k = 0; k < ZOB_RESULT_COUNT; k++) res[k] = qorMissing();
    o->predicted = qorMissing();
    return;
  }
  zlevrgx(h, h->contValues, h->levels, row);
  // The record is reused for each row; without this, limits of the previous point would survive
  // where only the prediction is set.
  for (int32_t k = 0; k < ZOB_RESULT_COUNT; k++) res[k] = qorMissing();
  if (g->userPred && !g->noXYMiss) {
    if (g->userPred(g, response, h->contValues, h->levels, row) != 0) {
      for (int32_t k = 0; k < ZOB_RESULT_COUNT; k++) res[k] = qorMissing();
      o->predicted = qorMissing();
    }
    return;
  }
  if (fitMode) {
    double v = 0, est = 0;
    // Both become missing on failure, since the initial zeros would pass for real figures.
    if (!zregDesignVariance(g, row, response, &v, &est)) v = est = qorMissing();
    // Stages 2 and 3 load this point's figures. Stages 0 and 1 hold what is common to the grid and
    // must have run before the first point.
    zobinit(2, o, v, weight ? *weight : 1.0, 1.0);
    zobinit(3, o, row[m->columnCount + 1 + response], est, mse);
    zobstat(o);
    return;
  }
  const double* b = g->beta ? g->beta->estimates : nullptr;
  // Without estimates the inner product is left out, leaving the offset, or 0 when there is no
  // beta at all.
  o->predicted = (b ? hzinner(b, row, m->columnCount) : 0.0) + (g->beta ? g->beta->offset : 0.0);
}

// A negative result comes only from the choice of plot type. Zero covers success as well as the
// cases where no table is made.
int32_t ZREG_ZlevFillFitTable(ZregGraph* g) {
  LevelizeHandle* h = g->regi;
  if (!h || !h->model) {
    zregResetNames(g);
    return 0;
  }
  LevelizeModel* m = h->model;
  const int32_t response = g->responseNum < 0 ? 0 : g->responseNum;
  if (!g->fitPlotInfo) {
    const int32_t t = ZREG_SetFitPlotType(g);
    if (t < 0) return t;
    if (!g->fitPlotInfo) return 0;
  }
  ZregFitPlotInfo* f = g->fitPlotInfo;
  if (f->fitPlotType < 0) return f->fitPlotType;
  // Zero means not set. The default must be in place before the table is defined, because the
  // limit labels print alpha.
  if (g->alpha == 0) g->alpha = 0.05;
  if (g->path && g->pathCapacity > 1 && g->path[1]) {
    zregResetNames(g);
    return 0;
  }
  if (f->fitPlotType == 4) return 0;
  const int32_t p = m->columnCount;
  // The design row, then the responses (missing: no observed value), then the continuous values.
  double* row = zregNew<double>(g, p + 1 + h->responseCount + m->contCount + 1);
  // With 4 design columns and two responses these are elements 5 and 6; the prediction reads the
  // observed value from the same place.
  for (int32_t k = 0; k < h->responseCount; k++) row[p + 1 + k] = qorMissing();
  // The extra element holds the second copy of the prediction: with two variables, 0 and 1 are
  // coordinates and 2 is the copy.
  if (!f->values) f->values = zregNew<double>(g, f->contCount + 1);
  ObsStatRecord* o = ZREG_getObsInfo(g);
  // The record also serves the observation table, so its earlier requests must not carry over.
  std::memset(o->requested, 0, sizeof o->requested);
  const bool limits = limitsComputable(g);
  FitRecord fit{0, 0};
  double mse = 0;
  if (limits) {
    fit.parmCount = zregRankOfSlopes(g) + 1;
    zlevfit(h, ZLEV_FIT_BETA, response);
    // The requests form a bit map with the highest bit first: code 10 would be byte 1, mask 0x20.
    for (int32_t code : {ZOB_PREDICTED, ZOB_LCLM, ZOB_UCLM, ZOB_LCL, ZOB_UCL, ZOB_STDP, ZOB_STDI, ZOB_H})
      o->requested[code / 8] |= (uint8_t)(0x80 >> (code % 8));
    const int32_t df = zregErrorDf(g);
    fit.errorDf = df;
    const double* sseP = static_cast<const double*>(zlevfit(h, ZLEV_FIT_SSE, response));
    const double sse = sseP && *sseP >= kSumFloor ? *sseP : 0.0;
    mse = df > 0 ? sse / df : 0.0;
    // Written as a negated test so that a NaN also becomes 0.
    if (!(mse >= 0)) mse = 0;
    if (f->fitPlotType == 0) {
      const double* totP = static_cast<const double*>(zlevfit(h, ZLEV_FIT_SST, response));
      const double total = totP && *totP >= kSumFloor ? *totP : 0.0;
      const double* P = static_cast<const double*>(zlevfit(h, ZLEV_FIT_XPX));
      double corrected = total;
      if (P && P[0] != 0) {
        // Example: P[0] = 4, a response sum of 20 and a total of 120 give mean 5 and corrected
        // total 20. With sse 8 and df 2, mse is 4 and ssm 12; one model degree of freedom then
        // gives F = 3.
        const double mean = P[zisub(p + response, 0)] / P[0];
        corrected = total - P[0] * mean * mean;
      }
      // Rounding can leave the corrected total slightly below sse, and a negative model sum of
      // squares must not reach F.
      const double ssm = corrected > sse ? corrected - sse : 0.0;
      // The model degrees of freedom are its rank, less the intercept.
      const int32_t rank = h->fit.observationCount - df;
      const int32_t dfm = (m->flags & QOR_LEV_NO_INTERCEPT) ? rank : rank - 1;
      double F = qorMissing(), P2 = qorMissing();
      if (dfm > 0) {
        if (mse > 0) {
          F = (ssm / dfm) / mse;
          P2 = zprbf(F, dfm, df);
          if (P2 < 0) P2 = qorMissing();
        } else if (ssm != 0) {
          // A perfect fit has no finite ratio, so the largest double stands in with probability 0.
          // If ssm is 0 too, both stay missing.
          F = DBL_MAX;
          P2 = 0;
        }
      }
      f->overallF = F;
      f->overallP = P2;
    }
  }
  if (limits || g->showCLI)
    for (int32_t code : {ZOB_LCL, ZOB_UCL, ZOB_H}) o->requested[code / 8] |= (uint8_t)(0x80 >> (code % 8));
  if (limits || g->showCLM)
    for (int32_t code : {ZOB_LCLM, ZOB_UCLM, ZOB_H}) o->requested[code / 8] |= (uint8_t)(0x80 >> (code % 8));
  void* data = ZREG_DefineFitTable(g);
  if (!data) {
    zregResetNames(g);
    return 0;
  }
  // Registration receives the address of this variable, and it is read only after the close and
  // release, so it must live that long.
  void* kept = nullptr;
  ObjectMethodArg r[5] = {vepArgObject(0, nullptr), vepArgObject(0, data),
                          vepArgText(VEP_A_TEMPLATE, zregTemplatePath(g, zregText("Phantom.Fit"))),
                          vepArgFlag(VEP_A_HIDDEN, 1), vepArgHandleSlot(VEP_A_OUTPUT_PATH, &kept)};
  zregCall(g->classManager, VEP_M_REGISTER, 5, r);
  void* instance = vepArgObjectOut(r[0]);

  // The gridsize counts intervals: 50 gives 51 points.
  Grid grid{g, data, o, response, 1.0, mse, fit, limits, row, {-1, -1}, g->gridsize + 1};
  row[0] = 1;
  if (limits) {
    zobinit(0, o);
    double t = qorMissing();
    // Alpha 0.05 asks for the 0.975 quantile, half of alpha lying in each tail. On failure t is
    // missing rather than a made-up number.
    if (zqt(&t, 1 - g->alpha / 2, fit.errorDf) != 0) t = qorMissing();
    zobinit(1, o, t, fit.errorDf, fit.parmCount);
  }
  for (int32_t j = 0, s = 0; j < m->contCount && s < 2; j++)
    if (f->varRoles[j]) grid.plotted[s++] = j;
  const int32_t type = f->fitPlotType;
  // Two ends are enough for a straight line, but confidence and prediction limits curve, so
  // showing either keeps the full grid.
  if ((type == 0 || type == 2 || type == 3) && f->linearFit && !g->showCLM && !g->showCLI) grid.points = 2;
  int32_t* levels = h->levels;
  switch (type) {
    case 0:
      grid.line();
      break;
    case 1:
      // Emits points squared rows, 2601 for 51 points, with the second variable moving fastest.
      for (int32_t a = 0; a < grid.points; a++) {
        grid.setCont(0, grid.at(grid.plotted[0], a, grid.points - 1, f->gridMargin));
        for (int32_t b = 0; b < grid.points; b++) {
          grid.setCont(1, grid.at(grid.plotted[1], b, grid.points - 1, f->gridMargin));
          grid.point();
        }
      }
      break;
    case 2:
      for (int32_t a = 0; a < grid.points; a++) {
        grid.setCont(0, grid.at(grid.plotted[0], a, grid.points - 1, 0));
        // Nine values of the second variable lie 8 steps apart from end to end, so b = 4 falls on
        // its center.
        for (int32_t b = 0; b < 9; b++) {
          grid.setCont(1, grid.at(grid.plotted[1], b, 8, 0));
          grid.point();
        }
      }
      break;
    case 3:
    case 6: {
      f->groupCount = 0;
      firstCombination(g, 2, levels);
      firstCombination(g, 1, levels);
      do {
        // Bound to the index column, this numbers the groups from 1 and must change before the
        // group's first row.
        f->groupCount++;
        if (f->groupText) levelText(g, 2, levels, f->groupText, f->groupTextWidth);
        if (type == 3) {
          grid.line();
        } else {
          firstCombination(g, 1, levels);
          do {
            if (f->classText) levelText(g, 1, levels, f->classText, f->classTextWidth);
            grid.point();
          } while (nextCombination(g, 1, levels));
        }
      } while (nextCombination(g, 2, levels));
      break;
    }
    case 5:
      firstCombination(g, 1, levels);
      do {
        if (f->classText) levelText(g, 1, levels, f->classText, f->classTextWidth);
        grid.point();
      } while (nextCombination(g, 1, levels));
      break;
    default:
      break;
  }
  // Rows end before the instance is released, and only then is the finished output put at level 1
  // of the path.
  zregCall(data, VEP_M_CLOSE, 0, nullptr);
  ObjectMethodArg rel[1] = {vepArgObject(0, instance)};
  zregCall(g->classManager, VEP_M_RELEASE, 1, rel);
  g->setterOps->setPath(g, kept, 1);
  zregResetNames(g);
  return 0;
}

// Works only for contour types with both tables present. With observations from 2 to 10 and fits
// from 3 to 12, the observation table gains a row at 12 and the fit table one at 2; equal ranges
// need nothing.
int32_t ZREG_ZlevAppendTable(ZregGraph* g) {
  ZregFitPlotInfo* f = g->fitPlotInfo;
  if (!g->path || g->pathCapacity < 2 || !g->path[0] || !g->path[1] || !f || f->fitPlotType != 1) return 0;
  if (g->contour != 1 && g->contour != 3) return 0;
  if (f->fitMin == f->obsMin && f->fitMax == f->obsMax) return 0;
  ObsStatRecord* o = ZREG_getObsInfo(g);
  ZregDiagFields* d = g->diagFields;
  LevelizeHandle* h = g->regi;
  LevelizeModel* m = h->model;
  const double M = qorMissing();
  // Blanks the shared record so that statistics of the last real row do not appear in the added
  // ones.
  auto clearRecord = [&] {
    double* res = &o->residual;
    for (int32_t k = 0; k < ZOB_RESULT_COUNT; k++) res[k] = M;
    o->observed = o->predicted = M;
    if (d && d->x)
      for (int32_t i = 0; i < m->columnCount + 1 + h->responseCount + m->contCount; i++) d->x[i] = M;
  };
  // The earlier table is not rewritten: a container joins it with the added rows and takes over
  // its place in the path.
  auto combine = [&](void* first, void* second, const char* name, int32_t level) {
    void* both[2] = {first, second};
    void* out = nullptr;
    ObjectMethodArg a[3] = {vepArgText(VEP_A_NAME, zregText(name)), vepArgList(VEP_A_DATA_OBJECTS, 2, both),
                            vepArgHandleSlot(VEP_A_OUTPUT_PATH, &out)};
    zregCall(g->classManager, VEP_M_CONTAINER, 3, a);
    g->path[level] = out;
  };
  auto registerTable = [&](void* data, const char* tmpl, void** kept) {
    ObjectMethodArg r[5] = {vepArgObject(0, nullptr), vepArgObject(0, data),
                            vepArgText(VEP_A_TEMPLATE, zregTemplatePath(g, zregText(tmpl))),
                            vepArgFlag(VEP_A_HIDDEN, 1), vepArgHandleSlot(VEP_A_OUTPUT_PATH, kept)};
    zregCall(g->classManager, VEP_M_REGISTER, 5, r);
    return vepArgObjectOut(r[0]);
  };
  auto finish = [&](void* data, void* instance) {
    zregCall(data, VEP_M_CLOSE, 0, nullptr);
    ObjectMethodArg rel[1] = {vepArgObject(0, instance)};
    zregCall(g->classManager, VEP_M_RELEASE, 1, rel);
  };
  if (f->fitMin < f->obsMin || f->fitMax > f->obsMax) {
    void* old = g->path[0];
    g->path[0] = nullptr;
    void* data = ZREG_DefineObsTable(g);
    if (data) {
      void* kept = nullptr;
      void* instance = registerTable(data, "Phantom.Diagnostics", &kept);
      // One clearing serves both possible rows, since each sets the same member again before its
      // emit.
      clearRecord();
      if (f->fitMin < f->obsMin) {
        o->observed = f->fitMin;
        zregCall(data, VEP_M_EMIT_ROW, 0, nullptr);
      }
      if (f->fitMax > f->obsMax) {
        o->observed = f->fitMax;
        zregCall(data, VEP_M_EMIT_ROW, 0, nullptr);
      }
      finish(data, instance);
      combine(old, kept, "PhantomObs2", 0);
    } else {
      // Puts the earlier table back; otherwise a failed definition would drop it from the path.
      g->path[0] = old;
    }
  }
  if (f->obsMin < f->fitMin || f->obsMax > f->fitMax) {
    void* old = g->path[1];
    // ZREG_DefineFitTable refuses to work while this slot is filled, so the handle is held in old
    // meanwhile.
    g->path[1] = nullptr;
    void* data = ZREG_DefineFitTable(g);
    if (data) {
      void* kept = nullptr;
      void* instance = registerTable(data, "Phantom.Fit", &kept);
      clearRecord();
      if (f->obsMin < f->fitMin) {
        o->predicted = f->obsMin;
        zregCall(data, VEP_M_EMIT_ROW, 0, nullptr);
      }
      if (f->obsMax > f->fitMax) {
        o->predicted = f->obsMax;
        zregCall(data, VEP_M_EMIT_ROW, 0, nullptr);
      }
      finish(data, instance);
      combine(old, kept, "PhantomFit2", 1);
    } else {
      g->path[1] = old;
    }
  }
  return 0;
}

}  // extern "C"
