// The observation table "PhantomObs" of one panel: one row per observation
// of the panel with its plotted x and y (jittered when asked), its
// prediction and limits at its own values, residual, weight, frequency and
// level texts; for MOSAIC plots the observations are counted into the cells.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>
#include <initializer_list>

#include "core/osk_service.h"
#include "inference/osk_links.h"
#include "effectplot/effectplot.h"
#include "qor/effects/levelize.h"
#include "qor/effects/levelize_handle.h"
#include "qor/posterior/stream_variates.h"
#include "qor/runtime/object_methods.h"
#include "qor/runtime/step_output.h"
#include "qor/status.h"
#include "qor/vep.h"

using efp::call;
using efp::column;

namespace {

// A jitter offset of width w: half of w times a standard normal variate,
// drawn again while it falls outside [-w, w].
double jitterOffset(RandStream* stream, double w) {
  // The bound lies at two standard deviations, so about one draw in twenty is repeated, and the
  // number of variates taken from the stream varies from call to call. A width of 0 ends after one
  // draw with 0.
  double d;
  do {
    d = 0.5 * w * zrndnor(stream);
  } while (std::fabs(d) > std::fabs(w));
  return d;
}

}  // namespace

namespace {

// The MOSAIC cell index over the counted CLASS variables (the first fastest),
// leaving out one variable (-1: none).
int32_t cellIndex(const EffectPlotVars* v, const LevelizeModel* m, const int32_t* levels, int32_t skipped) {
  // For an X variable with 2 levels and a Y variable with 3, levels 1 and 2 give 1 + 2 * 2 = 5. A
  // variable left out takes no weight either, so the remaining cells are numbered without gaps.
  int32_t index = 0, weight = 1;
  for (int32_t j = 0; j < m->classCount; j++) {
    const int32_t role = v->roles[m->contCount + j];
    // Fixed variables add to the index just when the plot is limited to the fixed levels and there
    // are several combinations. Otherwise observations at different fixed levels fall into the
    // same cell.
    const bool counted = role == RoleX || role == RoleY || role == RoleX3 ||
                         (role == RoleFixed && v->request->fixedLevelsOnly && v->atCombos > 1);
    if (!counted || j == skipped) continue;
    index += weight * levels[j];
    weight *= m->classVars[j].levelCount;
  }
  return index;
}

// Where the observations go on the y axis of the predictions: the bounds of a
// binomial response on the link scale, and the clip mark of the panel.
struct Placement {
  // The pairs are the bounds on the link scale, the same bounds as means, and the places where
  // observations beyond them are drawn. The flag clipped is set by placeObservation and read once
  // the panel is finished. All stays 0 when the plot needs no such bounds.
  double lo = 0, hi = 0, meanLo = 0, meanHi = 0, drawLo = 0, drawHi = 0;
  bool clipped = false;
};

// Works for dist 3 on the link scale and returns the empty placement for the rest. It reads
// predMin and predMax, so these must have been settled before by GetPredRange.
Placement preparePlacement(OskContext* b, EffectPlotVars* v, int32_t kind) {
  Placement p;
  const EffectPlotRequest* r = v->request;
  if (v->dist != 3 || r->meanScale || kind == EFP_MOSAIC) return p;
  // Without view limits the bounds reach at least from -20 to 20 and further if the predictions
  // do. A missing predMin or predMax leaves them at these values.
  p.lo = !qorIsMissing(r->yMin) ? r->yMin : std::fmin(-20, qorIsMissing(v->predMin) ? -1 : v->predMin);
  p.hi = !qorIsMissing(r->yMax) ? r->yMax : std::fmax(20, qorIsMissing(v->predMax) ? 20 : v->predMax);
  // Makes the bounds symmetric about 0, in keeping with the symmetric range GetPredRange gives
  // such contours.
  if (kind == EFP_CONTOUR && !r->contourFill && (v->plotByLevels > 1 || r->contourKind == 1 || r->contourKind == 3)) {
    const double m = std::fmax(std::fabs(p.lo), std::fabs(p.hi));
    p.lo = -m, p.hi = m;
  }
  const double tol = b->stores && b->stores->tolerances[6] > 0 ? b->stores->tolerances[6] : 1.110223024625157e-12;
  p.meanLo = zlmutilMeanFromLink(v->link, p.lo, b->linkPower, tol);
  p.meanHi = zlmutilMeanFromLink(v->link, p.hi, b->linkPower, tol);
  v->obsClipMin = p.lo, v->obsClipMax = p.hi;
  // Observations beyond the bounds are drawn 2 percent of the range outside them: for -20 to 20
  // this is 0.8, so the marks are at -20.8 and 20.8.
  const double d = 0.02 * (p.hi - p.lo);
  p.drawLo = p.lo - d, p.drawHi = p.hi + d;
  return p;
}

// The plotted y of an observation of a multinomial response: by the
// arrangement of the categories when they are the groups, by the panel's
// category when they are the panels; otherwise its category as it is.
double placeCategory(EffectPlotVars* v, int32_t kind, double vMin, double vMax, double y) {
  const EffectPlotRequest* r = v->request;
  const LevelizeHandle* h = v->levelize;
  const int32_t rc = v->responseClass;
  // The category of the observation itself, from the handle. The panel's category is a different
  // thing and is read from v->levelIdx further down.
  const int32_t level = rc >= 0 && rc < v->model->classCount ? h->levels[rc] : -1;
  const double top = !qorIsMissing(vMax) ? vMax : v->predMax;
  const double bottom = !qorIsMissing(vMin) ? vMin : v->predMin;
  const double range = qorIsMissing(top) || qorIsMissing(bottom) ? qorMissing() : top - bottom;
  if (!v->responseIsPlotBy && v->responseAxis && (kind == EFP_INTERACTION || kind == EFP_SLICEFIT)) {
    const int32_t n = v->atCombos * v->plotByLevels * v->groupLevels;
    const int32_t cell = GetAtLevel(v, v->model, h->levels);
    // Reads the per-cell arrays, where k = 0 picks the first half and k = 1 the second. Entries
    // still at their starting extremes belong to cells without a prediction and become missing, so
    // that no observation is drawn at DBL_MAX.
    auto entry = [&](const double* a, int32_t k) {
      if (!a || cell < 0 || cell >= n) return qorMissing();
      const double d = a[k * n + cell];
      return d == DBL_MAX || d == -DBL_MAX ? qorMissing() : d;
    };
    const double k = v->groupCount;
    // Options 1 to 3 place the categories by their number alone. With three categories on a range
    // from 0 to 1, option 1 gives 0, 0.5 and 1. With an offset fraction of 0.05, option 2 gives 0,
    // 0.05 and 0.1 from the bottom, and option 3 gives 0.9, 0.95 and 1 up to the top. Options 4 to
    // 7 use the cell's own predictions: smallest, largest, the middle of both, and the one at the
    // first point.
    switch (r->multiOption) {
      case 0:
        // On the link scale the reference category has no prediction of its own, so its
        // observations go to the top. This is also where referenceCells puts its cells.
        if (!r->meanScale && level == v->responseRefLevel) return top;
        return v->predWork.predStats.predicted;
      case 1:
        if (qorIsMissing(range)) return range;
        return bottom + level * (k > 1 ? range / (k - 1) : 0.0);
      case 2:
        return qorIsMissing(range) ? range : bottom + level * range * r->offsetFraction;
      case 3:
        if (qorIsMissing(range)) return range;
        return k == 1 ? top : top - range * r->offsetFraction * (k - level - 1);
      case 4: return entry(v->cellPredRange, 0);
      case 5: return entry(v->cellPredRange, 1);
      case 6: {
        const double lo = entry(v->cellPredRange, 0), hi = entry(v->cellPredRange, 1);
        return qorIsMissing(lo) || qorIsMissing(hi) ? qorMissing() : (lo + hi) / 2;
      }
      case 7: return entry(v->cellLeftPoint, 1);
      default: return y;
    }
  }
  if (v->responseIsPlotBy) {
    const int32_t shown = rc >= 0 ? v->levelIdx[rc] : -1;
    // In a panel per category, the panel's own category goes to the top, the reference category to
    // the bottom and the others halfway between.
    if (!v->responseCumulative || r->individualProbs) {
      if (!v->responseAsPanels) return bottom;
      if (level == shown) return top;
      if (level == v->responseRefLevel) return bottom;
      return qorIsMissing(range) ? range : (top + bottom) / 2;
    }
    // A cumulative panel shows the probability of its category or a lower one, so observations up
    // to that category are at the top. In the panel of category 1, categories 0 and 1 are at the
    // top and 2 is at the bottom.
    return shown < level ? bottom : top;
  }
  return y;
}

// The plotted y of an observation whose observed value y the table set.
double placeObservation(OskContext* b, EffectPlotVars* v, int32_t kind, Placement* p, double y, int32_t response) {
  if (qorIsMissing(y)) return y;
  const EffectPlotRequest* r = v->request;
  double vMin = r->yMin, vMax = r->yMax;
  // On the mean scale the sides without a limit become 0 and 1, so that observations lie at the
  // ends of the probability axis and not at the ends of the predicted range.
  if (r->meanScale && kind != EFP_CONTOUR && kind != EFP_MOSAIC && !r->viewFromPredictions &&
      (v->dist == 3 || v->dist == 4 || v->dist == 11)) {
    if (qorIsMissing(vMin)) vMin = 0;
    if (qorIsMissing(vMax)) vMax = 1;
  }
  if (v->dist == 4) {
    if (y == 0) return !qorIsMissing(vMin) ? vMin : r->meanScale ? 0.0 : v->predMin;
    return !qorIsMissing(vMax) ? vMax : r->meanScale ? 1.0 : v->predMax;
  }
  if (v->dist == 11) return placeCategory(v, kind, vMin, vMax, y);
  const double tol = b->stores && b->stores->tolerances[6] > 0 ? b->stores->tolerances[6] : 1.110223024625157e-12;
  if (r->offsetRate && v->levelize && v->levelize->auxB) {
    // Rates per unit of offset: the observation and its response value are
    // drawn with the observation's own offset taken off.
    const double o = qorLevAuxValue(v->levelize->auxB);
    // On the mean scale the observation is divided by exp(offset): 30 events with an offset of
    // log(10) are drawn at 3. The stored response value gets the same treatment, because the
    // column _YVAR_OBS_VALUE is bound to it.
    const double f = std::exp(-o);
    double* value = response >= 0 && v->predWork.responseValues ? &v->predWork.responseValues[response] : nullptr;
    if (r->meanScale) {
      if (value && !qorIsMissing(*value)) *value *= f;
      return y * f;
    }
    if (value && !qorIsMissing(*value)) *value -= o;
    return (v->link == 1 || v->link == 0 ? y : zlmutilLinkFromMean(v->link, y, b->linkPower, tol)) - o;
  }
  if (r->meanScale || v->link == 1 || v->link == 0) return y;
  // Responses at or beyond the bounds, such as 0 and 1, can't be transformed to a finite value.
  // They go onto the view limit if one is given; otherwise they go to the mark outside the bounds,
  // and clipped is set so that a note follows.
  if (v->dist == 3) {
    if (y <= p->meanLo) {
      if (!qorIsMissing(vMin)) return vMin;
      p->clipped = true;
      return p->drawLo;
    }
    if (y >= p->meanHi) {
      if (!qorIsMissing(vMax)) return vMax;
      p->clipped = true;
      return p->drawHi;
    }
  }
  return zlmutilLinkFromMean(v->link, y, b->linkPower, tol);
}

}  // namespace

int32_t GetXYLevel(EffectPlotVars* v, LevelizeModel* m, const int32_t* levels) { return cellIndex(v, m, levels, -1); }

// All categories of the response share one index here, as needed for totals over them. With no
// response CLASS variable, responseClass is -1, nothing is skipped, and the result is that of
// GetXYLevel.
int32_t GetXYLevelIgnoreResponse(EffectPlotVars* v, LevelizeModel* m, const int32_t* levels) {
  return cellIndex(v, m, levels, v->responseClass);
}

// Draws new offsets for the current observation, X first and then Y, from the shared stream, so a
// repeated call gives a different spot for the same observation. Without a stream the outputs are
// left as they are.
void Jitterxy(EffectPlotVars* v, ZregGraph*, double* jitteredX, double* jitteredY) {
  EffectPlotRequest* r = v->request;
  RandStream* stream = static_cast<RandStream*>(v->jitterStream);
  if (!stream) return;
  if (r->jitterX != 0) {
    const double x = r->xEffect && r->xEffect->contCount > 0 ? v->levelize->contValues[r->xEffect->contVars[0]]
                                                               : qorMissing();
    if (qorIsMissing(x)) return;
    *jitteredX = x + jitterOffset(stream, r->jitterX);
  }
  if (r->jitterY != 0) {
    // For CONTOUR the vertical axis is the second continuous variable. For other plots the offset
    // is added to the observed value as placeObservation left it, so the placement must come
    // before.
    const bool contour = v->graph->fitPlotInfo && v->graph->fitPlotInfo->fitPlotType == EFP_CONTOUR;
    const double y = contour && r->yEffect && r->yEffect->contCount > 0
                         ? v->levelize->contValues[r->yEffect->contVars[0]]
                         : v->predWork.predStats.observed;
    if (qorIsMissing(y)) return;
    *jitteredY = y + jitterOffset(stream, r->jitterY);
    // Keeps the extremes of the jittered values, which can lie beyond the range of the
    // predictions. FillObsTable resets them for each panel.
    v->jitterYMin = std::fmin(v->jitterYMin, *jitteredY);
    v->jitterYMax = std::fmax(v->jitterYMax, *jitteredY);
  }
}

// Writes the observations of one panel as table rows, or counts them into the cells for MOSAIC.
// The panel and the fixed combination are taken from v->levelIdx, which must be set already.
// Returns 0 when the data had usable observations, even if none is in this panel, and -1 when
// there were none or the table could not be created.
int32_t FillObsTable(OskContext* b, ZregGraph* g, EffectPlotVars* v, int32_t panelIndex, double* obsCount) {
  EffectPlotRequest* r = v->request;
  LevelizeModel* m = v->model;
  LevelizeHandle* h = v->levelize;
  ZregFitPlotInfo* f = g->fitPlotInfo;
  const int32_t kind = f->fitPlotType;
  ObsStatRecord* o = &v->predWork.predStats;
  // Must come before the columns are made, as their labels show 100 * (1 - alpha), for example 95
  // for 0.05.
  if (g->alpha == 0) g->alpha = 0.05;
  *obsCount = 0;
  const bool fitDrawn = !v->hasOffset || r->offsetRate;
  double missing = qorMissing();
  static char blanks[257];
  std::memset(blanks, ' ', 256);
  int32_t responseNumber = g->responseNum;
  // The columns are bound to the addresses of these variables and of fields in o and f, and a row
  // takes whatever they hold when it is emitted. The table therefore has to be closed before this
  // function returns.
  double xObs[2] = {missing, missing}, jitteredX = missing, jitteredY = missing, obsNumber = 0;
  int32_t xVars[2] = {-1, -1};
  void* data = nullptr;
  void* instance = nullptr;
  void* path = nullptr;
  const int32_t response = g->responseNum < 0 ? 0 : g->responseNum;
  if (kind != EFP_MOSAIC) {
    ObjectMethodArg c[7] = {vepArgCounted(VEP_A_CONTEXT, "vep", 3),  vepArgCounted(VEP_A_KIND, "data", 4),
                            vepArgObject(VEP_A_CREATED, nullptr),    vepArgObject(VEP_A_SECOND_RESULT, nullptr),
                            vepArgInt(VEP_A_DEFAULT, -1),            vepArgText(VEP_A_NAME, veptxt("PhantomObs", -1)),
                            vepArgText(VEP_A_LABEL, vepmsg(EFP_CATALOG, 570))};
    call(g->classManager, VEP_M_CREATE, 7, c);
    data = vepArgObjectOut(c[2]);
    if (!data) return -1;
    char name[32];
    int32_t slot = 0;
    // Finds the continuous variables of the axes, X before Y and at most two. The slot gives the
    // number in the column names, so a continuous Y is number 1 when X is a CLASS variable.
    for (int32_t role : {RoleX, RoleY})
      for (int32_t j = 0; j < m->contCount && slot < 2; j++)
        if (v->roles[j] == role) xVars[slot++] = j;
    // The columns of the fitted curve are bound to the missing value and to blanks. They exist in
    // this table but are empty in each of its rows.
    if (fitDrawn)
      for (int32_t k = 0; k < slot; k++) {
        std::snprintf(name, sizeof name, "_XCONT%d", k + 1);
        column(data, name, efp::varLabel(&m->contVars[xVars[k]]), &missing, VEP_COL_DOUBLE);
      }
    if (fitDrawn && f->classTextWidth >= 1)
      column(data, "_XCLAS", f->xLabel ? f->xLabel : f->xName, blanks, VEP_COL_FIXED_CHARS, f->classTextWidth);
    if (fitDrawn && f->secondTextWidth >= 1)
      column(data, "_YCLAS", f->secondLabel, blanks, VEP_COL_FIXED_CHARS, f->secondTextWidth);
    if (f->groupTextWidth >= 1) {
      column(data, "_GROUP", f->groupLabel, f->groupText, VEP_COL_FIXED_CHARS, f->groupTextWidth);
      column(data, "_INDEX", veptxt("Index", -1), &f->groupIndex, VEP_COL_INT32);
    }
    if (fitDrawn) column(data, "_PREDICTED", vepmsg(EFP_CATALOG, 572), &missing, VEP_COL_DOUBLE);
    if (g->showCLI) {
      column(data, "_LCL", vepmsgs(EFP_CATALOG, 573, 100 * (1 - g->alpha)), &o->lcl, VEP_COL_DOUBLE);
      column(data, "_UCL", vepmsgs(EFP_CATALOG, 574, 100 * (1 - g->alpha)), &o->ucl, VEP_COL_DOUBLE);
    }
    if (g->showCLM) {
      column(data, "_LCLM", vepmsgs(EFP_CATALOG, 575, 100 * (1 - g->alpha)), &o->lclm, VEP_COL_DOUBLE);
      column(data, "_UCLM", vepmsgs(EFP_CATALOG, 576, 100 * (1 - g->alpha)), &o->uclm, VEP_COL_DOUBLE);
    }
    column(data, "_RESPONSE_NUM", vepmsg(EFP_CATALOG, 571), &responseNumber, VEP_COL_INT32);
    column(data, "_PREDICTED_OBS", vepmsg(EFP_CATALOG, 572), &o->predicted, VEP_COL_DOUBLE);
    for (int32_t k = 0; k < slot; k++) {
      std::snprintf(name, sizeof name, "_X_OBS%d", k + 1);
      VepText* label = efp::varLabel(&m->contVars[xVars[k]]);
      column(data, name, label, &xObs[k], VEP_COL_DOUBLE);
      // A jittered copy gets its own column next to the true value, so both can be read from the
      // table.
      const bool jitter = (v->roles[xVars[k]] == RoleX && r->jitterX != 0) || (v->roles[xVars[k]] == RoleY && r->jitterY != 0);
      if (jitter) {
        std::snprintf(name, sizeof name, "_X_OBS%d_JITTER", k + 1);
        column(data, name, label, v->roles[xVars[k]] == RoleX ? &jitteredX : &jitteredY, VEP_COL_DOUBLE);
      }
    }
    column(data, "_OBSNUM", veptxt("Observation", -1), &obsNumber, VEP_COL_DOUBLE);
    column(data, "_Y_OBS", vepmsg(EFP_CATALOG, 572), &o->observed, VEP_COL_DOUBLE);
    // For CONTOUR the Y jitter already has its column among the _X_OBS columns above.
    if (r->jitterY != 0 && kind != EFP_CONTOUR)
      column(data, "_Y_OBS_JITTER", vepmsg(EFP_CATALOG, 572), &jitteredY, VEP_COL_DOUBLE);
    const LevelizeClassVar* resp = response < h->responseCount ? &h->responses[response] : nullptr;
    column(data, "_YVAR_OBS_VALUE", g->responseLabel ? g->responseLabel : efp::varLabel(resp),
           &v->predWork.responseValues[response], VEP_COL_DOUBLE);
    if (f->classTextWidth >= 1)
      column(data, "_XCLAS_OBS", f->xLabel ? f->xLabel : f->xName, f->classText, VEP_COL_FIXED_CHARS,
             f->classTextWidth);
    if (h->weightVars && h->weightCount > 0)
      column(data, "_WEIGHT", efp::varLabel(h->weightVars), &o->weight, VEP_COL_DOUBLE);
    if (h->freqVar) column(data, "_FREQUENCY", efp::varLabel(h->freqVar), &o->frequency, VEP_COL_DOUBLE);
    column(data, "_RESIDUAL", nullptr, &o->residual, VEP_COL_DOUBLE);
    call(data, VEP_M_START_ROWS, 0, nullptr);
    // Registers the table under its template, hidden unless debugLevel is set. The variable path
    // is handed over to be filled in and goes to ZREG_setPath at the end if the panel has
    // something to draw.
    ObjectMethodArg a[5] = {vepArgObject(0, nullptr), vepArgObject(0, data),
                            vepArgText(VEP_A_TEMPLATE, veptxt("Anvo.OSK.Phantom.Table", -1)),
                            vepArgFlag(VEP_A_HIDDEN, r->debugLevel ? 0 : 1), vepArgHandleSlot(VEP_A_OUTPUT_PATH, &path)};
    call(g->classManager, VEP_M_REGISTER, 5, a);
    instance = vepArgObjectOut(a[0]);
  }
  // The counts are built up anew on each call, so the earlier panel's or combination's counts must
  // be cleared first.
  if (kind == EFP_MOSAIC && v->mosaicFit) {
    for (int32_t c = 0; c < v->mosaicCells; c++) v->mosaicFit[c] = 0;
    if (v->mosaicObs)
      for (int32_t c = 0; c < v->mosaicCells; c++) v->mosaicObs[c] = 0;
  }
  // Legend rows: one row with every statistic missing per level combination
  // of the groups and X classes, so that the colours and the legend follow the
  // level order, not the order in which the observations come.
  if (kind != EFP_MOSAIC && !(kind == EFP_BOX && g->boxNpanelpos != 0)) {
    bool hasX = false, hasGroup = false;
    // The legend rows step through a copy of the levels, because v->levelIdx holds the panel and
    // fixed levels that the observations are compared with later. The extra element keeps data()
    // usable when there are no CLASS variables.
    std::vector<int32_t> levels((size_t)m->classCount + 1, 0);
    for (int32_t j = 0; j < m->contCount; j++) hasGroup = hasGroup || v->roles[j] == RoleGroup;
    for (int32_t j = 0; j < m->classCount; j++) {
      const int32_t role = v->roles[m->contCount + j];
      hasX = hasX || role == RoleX;
      hasGroup = hasGroup || role == RoleGroup;
      levels[(size_t)j] = role == RoleX || role == RoleGroup ? 0 : v->levelIdx[j];
    }
    const bool clustered = hasGroup && r->clusterMode != 0;
    // These fields are bound to columns, so setting them to missing is what makes the legend rows
    // empty.
    o->observed = o->predicted = o->residual = o->lcl = o->ucl = o->lclm = o->uclm = missing;
    jitteredX = jitteredY = obsNumber = missing;
    xObs[0] = xObs[1] = missing;
    v->predWork.responseValues[response] = missing;
    if (hasX || hasGroup) {
      if (f->groupText && f->groupTextWidth > 0) std::memset(f->groupText, ' ', (size_t)f->groupTextWidth);
      f->groupIndex = f->groupTextWidth >= 1 ? 0 : 2147483647;
      if (f->classText && f->classTextWidth > 0) std::memset(f->classText, ' ', (size_t)f->classTextWidth);
    }
    auto emit = [&]() { call(data, VEP_M_EMIT_ROW, 0, nullptr); };
    int32_t* lv = levels.data();
    // Clustered groups need a row for each pair: 3 groups and 5 X classes give 15 rows. The X
    // counter starts at 0 for each group, so that SetLevel begins again with the first class.
    if (hasGroup && (clustered || !hasX)) {
      int32_t group = 0;
      while (SetLevel(v, v->roles, lv, &group, RoleGroup)) {
        if (!hasX) {
          emit();
          continue;
        }
        int32_t x = 0;
        while (SetLevel(v, v->roles, lv, &x, RoleX)) emit();
      }
    } else if (hasGroup) {
      // Plain groups with X classes: both stepped together.
      int32_t group = 0, x = 0;
      // Here 3 groups and 5 X classes give 5 rows, enough for each level to appear once in order.
      // The side that ends first keeps its last text. The flags stop further calls for it, because
      // a finished odometer is back at its first level and would start over.
      bool moreGroups = true, moreX = true;
      while (true) {
        if (moreGroups) moreGroups = SetLevel(v, v->roles, lv, &group, RoleGroup) != 0;
        if (moreX) moreX = SetLevel(v, v->roles, lv, &x, RoleX) != 0;
        if (!moreGroups && !moreX) break;
        emit();
      }
    } else if (hasX) {
      int32_t x = 0;
      while (SetLevel(v, v->roles, lv, &x, RoleX)) emit();
    }
    // The number was set to missing for the legend rows and has to count from 0 for the data.
    obsNumber = 0;
  }
  // Opposite extremes, so that the first jittered value replaces both.
  v->jitterYMax = -1.3407807929943e+154;
  v->jitterYMin = 1.3407807929943e+154;
  v->obsClipMin = v->obsClipMax = qorMissing();
  Placement placement = preparePlacement(b, v, kind);
  // The fixed and panel values of this panel, for the membership tests.
  int32_t kept = 0;
  bool predictionSeen = false;
  int32_t* saved = v->levelIdx;
  if (h->iterInit && h->iterNext) {
    h->iterInit(h);
    while (h->iterNext(h)) {
      // Counted before any test, so _OBSNUM is the position in the data read, skipped observations
      // included.
      obsNumber += 1;
      double weight = 1, frequency = 1;
      const uint32_t flags = zlevrgd(h, v->predWork.responseValues, &weight, &frequency);
      if (flags & (ZLEV_OBS_WEIGHT | ZLEV_OBS_UNUSABLE | ZLEV_OBS_RESPONSE)) continue;
      // Counts the usable observations of all panels. This separates an empty panel, which is no
      // failure, from data without any usable observation.
      kept++;
      if (r->cellObs == 1 && v->cellHasObs) v->cellHasObs[GetLevel(m, h->levels, v->roles)] = '1';
      bool member = true;
      // An observation belongs to the panel if its levels agree with the panel's CLASS variables
      // and, with fixedLevelsOnly, with the fixed ones too. Continuous panel variables and coded
      // fixed values are not compared, so one observation can appear in several panels.
      for (int32_t j = 0; j < m->classCount && member; j++) {
        const int32_t role = v->roles[m->contCount + j];
        // Every panel of the categories shows all observations.
        if (role == RolePlotBy && r->plotByEffect && r->plotByEffect->classCount > 0 &&
            !(v->responseAsPanels && j == v->responseClass))
          member = h->levels[j] == saved[j];
        if (role == RoleFixed && r->fixedLevelsOnly && !r->atValues[m->contCount + j].coded)
          member = h->levels[j] == saved[j];
      }
      if (!member) continue;
      o->weight = weight;
      o->frequency = frequency;
      const double y = v->predWork.responseValues[response];
      // For a CLASS response the observed value is the index of its category, which placeCategory
      // turns into a position. Otherwise it is the response value.
      o->observed = v->responseClass >= 0 ? (double)h->levels[v->responseClass] : y;
      const int16_t mode = v->fillMode;
      // The prediction is for the observation's own values with fillMode 0, as in observationPass.
      // The mode is put back at once, since other steps depend on it.
      v->fillMode = 0;
      MakePredictions(b, g, v, &v->predWork);
      v->fillMode = mode;
      if (kind == EFP_MOSAIC) {
        // Each observation counts with weight times frequency. A weight of 2, a frequency of 3 and
        // an observed value of 1 add 6 to both arrays. A missing observed value adds to mosaicFit
        // but not to mosaicObs.
        if (v->mosaicFit) {
          const int32_t c = GetXYLevel(v, m, h->levels);
          v->mosaicFit[c] += weight * frequency;
          if (v->mosaicObs && !qorIsMissing(o->observed)) v->mosaicObs[c] += weight * frequency * o->observed;
        }
        *obsCount += 1;
        continue;
      }
      *obsCount += 1;
      o->observed = placeObservation(b, v, kind, &placement, o->observed, response);
      for (int32_t k = 0; k < 2; k++) xObs[k] = xVars[k] >= 0 ? h->contValues[xVars[k]] : missing;
      efp::levelTexts(v, RoleX, h->levels, f->classText, f->classTextWidth);
      if (f->groupTextWidth > 0 && r->sliceEffect && r->sliceEffect->classCount > 0) {
        efp::levelTexts(v, RoleGroup, h->levels, f->groupText, f->groupTextWidth);
        int32_t index = 0;
        bool inside = true;
        // The same formula as in SetLevel, with the last variable fastest, so that the observation
        // gets the _INDEX of its legend row. A negative level means the observation fits no group,
        // and its row is left out.
        for (int32_t j = 0; j < m->classCount; j++) {
          if (v->roles[m->contCount + j] != RoleGroup) continue;
          if (h->levels[j] < 0) inside = false;
          index = index * m->classVars[j].levelCount + h->levels[j];
        }
        if (!inside) continue;
        f->groupIndex = index + 1;
      }
      if (!qorIsMissing(o->predicted)) predictionSeen = true;
      // Uses the placed observed value and the observation's own X, so it has to follow both.
      Jitterxy(v, g, &jitteredX, &jitteredY);
      call(data, VEP_M_EMIT_ROW, 0, nullptr);
      // With freqOption an observation is drawn as often as its frequency says, rounded up: 2.5
      // gives three rows, the one above and two more. Each gets fresh offsets, so that the copies
      // don't cover one another when jitter is on.
      if (h->freqVar && r->freqOption && kind != EFP_BOX && frequency > 1)
        for (int32_t extra = 1; extra < (int32_t)std::ceil(frequency); extra++) {
          Jitterxy(v, g, &jitteredX, &jitteredY);
          call(data, VEP_M_EMIT_ROW, 0, nullptr);
        }
    }
  }
  if (r->cellObs == 1) r->cellObs = 2;
  // MOSAIC plots have created no table, so they leave before the close and release calls.
  if (kind == EFP_MOSAIC) return kept > 0 ? 0 : -1;
  if (*obsCount > 0) {
    // The note names the places where clipped observations were drawn. If none was clipped, the
    // limits set by preparePlacement are cleared again, which tells later steps that no clip mark
    // is needed.
    if (placement.clipped) efp::note(b, 0, 586, placement.drawLo, placement.drawHi);
    else v->obsClipMin = v->obsClipMax = qorMissing();
  }
  call(data, VEP_M_CLOSE, 0, nullptr);
  {
    ObjectMethodArg a[1] = {vepArgObject(0, instance)};
    call(g->classManager, VEP_M_RELEASE, 1, a);
  }
  // The path is passed on when the panel has observations and a fit or at least one prediction to
  // show with them.
  if (*obsCount > 0 && (fitDrawn || predictionSeen)) ZREG_setPath(g, path, panelIndex);
  if (kept == 0) return -1;
  ZREG_killNames(g);
  return 0;
}
