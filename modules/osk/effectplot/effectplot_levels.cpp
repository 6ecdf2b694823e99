// Stepping through the levels of the plot's CLASS variables by role with
// their titles and label texts, the cell indexes, the X range of a cell, the
// grid of a continuous axis, and the range of the predictions over the plot.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/osk_service.h"
#include "effectplot/effectplot.h"
#include "inference/osk_links.h"
#include "qor/effects/levelize.h"
#include "qor/effects/levelize_handle.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/status.h"
#include "qor/vep.h"

namespace {

// Length of t without its trailing blanks, looking at no more than n characters, so t needs no
// terminator. A text of blanks gives 0, and an n of 0 or less comes back unchanged.
int32_t trimmedLength(const char* t, int32_t n) {
  while (n > 0 && t[n - 1] == ' ') n--;
  return n;
}

// An odometer over the CLASS variables of a role, the last fastest.
bool odometer(EffectPlotVars* v, int32_t role, int32_t* levels, bool first) {
  LevelizeModel* m = v->model;
  bool any = false;
  // The first call returns true even when no CLASS variable has the role. A caller's loop
  // therefore runs its body once for an empty role, which lets the panel, fixed and group loops be
  // nested without special cases.
  if (first) {
    for (int32_t j = 0; j < m->classCount; j++)
      if (v->roles[m->contCount + j] == role) levels[j] = 0, any = true;
    return true;
  }
  for (int32_t j = m->classCount - 1; j >= 0; j--) {
    if (v->roles[m->contCount + j] != role) continue;
    any = true;
    // With level counts 2 and 3 the calls give 00, 01, 02, 10, 11 and 12. The next call wraps both
    // digits to 0 and returns false. A further call with first unset would run on from 01, so a
    // caller has to stop at the first false.
    if (++levels[j] < m->classVars[j].levelCount) return true;
    levels[j] = 0;
  }
  (void)any;
  return false;
}

// The value of fixed continuous variable j as the titles show it.
std::string numberText(double x, int32_t width) {
  char buf[64];
  // The result has the six significant digits of %g, so 1234567 shows as 1.23457e+06. The field
  // width is kept below 60 to fit the buffer of 64, and the padding on the right is cut off again:
  // 0.5 in a field of 8 gives "0.5".
  std::snprintf(buf, sizeof buf, "%-*g", width > 0 && width < 60 ? width : 1, x);
  return std::string(buf, (size_t)trimmedLength(buf, (int32_t)std::strlen(buf)));
}

// Builds the titles of the current combination of fixed values. It reads the current index of each
// atValues entry, so SetLevel calls it after it has moved those indexes. Variables with several
// values go into atTitle, which changes between combinations, and those with one value go into
// fixedAtTitle.
void fixedTitles(EffectPlotVars* v) {
  LevelizeModel* m = v->model;
  EffectPlotRequest* r = v->request;
  std::string many, one;
  const int32_t width = v->atDigits < r->maxAtLabelWidth ? v->atDigits : r->maxAtLabelWidth;
  // The roles and atValues arrays hold the continuous variables first and the CLASS variables
  // after them, so CLASS variable k is at contCount + k. The same layout is used wherever roles is
  // indexed.
  for (int32_t j = 0; j < m->contCount + m->classCount; j++) {
    const bool cont = j < m->contCount;
    if (v->roles[j] != RoleFixed) continue;
    const EffectPlotAt& at = r->atValues[j];
    const LevelizeClassVar& c = cont ? m->contVars[j] : m->classVars[j - m->contCount];
    std::string name = c.hostVar && c.hostVar->name ? std::string(c.hostVar->name, (size_t)c.hostVar->nameLength) : "";
    std::string value;
    if (cont) {
      value = numberText(at.values[at.current], width);
    } else if (at.coded) {
      name += "(coded)";
      // Coded values are stored as rows of codedWidth numbers, one row per requested value. With a
      // width of 3 and current = 2 the row starts at entry 6. The column of the reference level is
      // left out of the title.
      for (int32_t i = 0; i < at.codedWidth; i++) {
        if (i == at.codedRefColumn) continue;
        if (!value.empty()) value += ' ';
        value += numberText(at.values[at.current * at.codedWidth + i], width);
      }
    } else {
      const int32_t l = (int32_t)at.values[at.current];
      // The value is a level index stored as a double. An index outside the variable's levels, or
      // a variable without level texts, leaves the value empty, and the title then shows just the
      // name and the equals sign.
      if (c.levelTexts && l >= 0 && l < c.levelCount) {
        int32_t n = trimmedLength(c.levelTexts[l], c.formatWidth);
        if (n > r->maxAtLabelWidth) n = r->maxAtLabelWidth;
        value.assign(c.levelTexts[l], (size_t)(n > 0 ? n : 0));
      }
    }
    // A label width of 0 or less switches the titles off: nothing is appended for any variable,
    // both strings stay empty, and both title pointers end up null.
    if (r->maxAtLabelWidth <= 0) continue;
    std::string& t = at.count > 1 ? many : one;
    t += (t.empty() ? "" : " ") + name + "=" + value;
  }
  v->atTitle = many.empty() ? nullptr : veptxt(many.c_str(), (int64_t)many.size());
  v->fixedAtTitle = one.empty() ? nullptr : veptxt(one.c_str(), (int64_t)one.size());
}

// Builds the title of the current panel. It expects counter already advanced by SetLevel, so it is
// 1 for the first panel, and the value of a continuous panel variable is found at counter - 1.
void plotByTitle(EffectPlotVars* v, const int32_t* levels, int32_t counter) {
  LevelizeModel* m = v->model;
  EffectPlotRequest* r = v->request;
  std::string t;
  if (v->plotByContCount > 0 && r->plotByEffect) {
    const LevelizeClassVar& c = m->contVars[r->plotByEffect->contVars[0]];
    const std::string name = c.hostVar ? std::string(c.hostVar->name, (size_t)c.hostVar->nameLength) : "";
    t = name + "=" + numberText(r->plotByEffect->means[counter - 1], v->plotByValueWidth);
  } else if (r->plotByLabelWidth > 0) {
    // Several panel variables are joined with blanks, as in "A=1 B=2". Each level text is trimmed
    // first and then cut to plotByLabelWidth, so the padding of the format does not use up the
    // allowed width.
    for (int32_t j = 0; j < m->classCount; j++) {
      if (v->roles[m->contCount + j] != RolePlotBy) continue;
      const LevelizeClassVar& c = m->classVars[j];
      const std::string name = c.hostVar ? std::string(c.hostVar->name, (size_t)c.hostVar->nameLength) : "";
      int32_t n = c.levelTexts ? trimmedLength(c.levelTexts[levels[j]], c.formatWidth) : 0;
      if (n > r->plotByLabelWidth) n = r->plotByLabelWidth;
      // Cumulative categories as panels show P(response <= level).
      const char* is = v->responseCumulative && !r->individualProbs && j == v->responseClass ? "<=" : "=";
      t += (t.empty() ? "" : " ") + name + is + std::string(c.levelTexts ? c.levelTexts[levels[j]] : "", (size_t)n);
    }
  }
  v->plotByTitle = t.empty() ? nullptr : veptxt(t.c_str(), (int64_t)t.size());
  v->plotByTitleUsed = 0;
  // In layouts 0 and 4 the panel title is replaced with each new panel. In the other layouts
  // panelTitle keeps what it had, and the text is reachable through plotByTitle alone.
  if (v->panelLayout == 0 || v->panelLayout == 4) v->panelTitle = v->plotByTitle;
}

}  // namespace

// Advances one role to its next level and returns 1, or returns 0 when the levels are used up. The
// caller starts with *counter = 0 and calls in a loop; 0 is what marks the first call, so an inner
// loop needs its counter set back to 0 for each pass of the outer one. CLASS levels go into
// levels, continuous group and panel values straight into the levelize handle, and titles and
// label texts are refreshed on the way.
int32_t SetLevel(EffectPlotVars* v, int32_t* roles, int32_t* levels, int32_t* counter, int32_t role) {
  (void)roles;
  LevelizeModel* m = v->model;
  EffectPlotRequest* r = v->request;
  ZregFitPlotInfo* f = v->graph->fitPlotInfo;
  const bool first = *counter == 0;
  // These roles have nothing to step through, so they give one pass and then end.
  if (role == 5 || role == RoleZero) {
    if (!first) return 0;
    (*counter)++;
    return 1;
  }
  if (role == RoleFixed) {
    const int32_t n = m->contCount + m->classCount;
    if (first) {
      for (int32_t j = 0; j < n; j++)
        if (v->roles[j] == RoleFixed) r->atValues[j].current = 0;
    } else {
      // The fixed values turn like an odometer over continuous and CLASS variables together, the
      // last fastest. Two variables with 2 and 3 values give six combinations. When the first one
      // wraps too, j reaches -1, the indexes are all back at 0 and the loop ends.
      int32_t j = n - 1;
      for (; j >= 0; j--) {
        if (v->roles[j] != RoleFixed) continue;
        if (++r->atValues[j].current < r->atValues[j].count) break;
        r->atValues[j].current = 0;
      }
      if (j < 0) return 0;
    }
    for (int32_t j = 0; j < m->classCount; j++) {
      // The response's own level is not touched here, since other steps hold it; with
      // responseAsPanels, for example, the panel step has put the panel's category there.
      if (v->roles[m->contCount + j] != RoleFixed || j == v->responseClass) continue;
      const EffectPlotAt& at = r->atValues[m->contCount + j];
      // A coded value need not match any level, so the level is set to the reference level, or 0
      // without one, and classAtLevels points to the row of coded numbers. The pointer refers into
      // atValues and is valid as long as those values are.
      if (at.coded) {
        const LevelizeClassVar& c = m->classVars[j];
        levels[j] = c.refLevel >= 0 ? c.refLevel : 0;
        if (v->classAtLevels) v->classAtLevels[j] = at.values + at.codedWidth * at.current;
      } else {
        levels[j] = (int32_t)at.values[at.current];
      }
    }
    (*counter)++;
    // The titles read the current indexes, so this has to come after they have been moved.
    fixedTitles(v);
    return 1;
  }
  // The effect that supplies the levels of the role. It may be null, in which case the steps that
  // need a list are passed over and the odometer works from the roles alone.
  LevelizeEffect* list = role == RoleX      ? r->xEffect
                         : role == RoleGroup ? r->sliceEffect
                         : role == RolePlotBy ? r->plotByEffect
                         : role == RoleY      ? r->yEffect
                                              : r->x3Effect;
  const bool continuousList = list && list->contCount > 0 &&
                              ((role == RoleGroup && v->groupContCount) || (role == RolePlotBy && v->plotByContCount));
  // A continuous group or panel variable has no CLASS level, so its values come from the effect's
  // means in list order. The value is written to the handle's contValues, and a caller that fills
  // contValues itself must not overwrite it afterwards.
  if (continuousList) {
    if (*counter >= list->levelCount) return 0;
    const double value = list->means[*counter];
    v->levelize->contValues[list->contVars[0]] = value;
    (*counter)++;
    if (role == RoleGroup && f && f->groupText) {
      // The text is a fixed field of groupTextWidth characters without a terminator. It is blanked
      // first, so that a short number such as 5 leaves nothing behind of a longer one before it,
      // and a long number is cut at the field width.
      std::memset(f->groupText, ' ', (size_t)f->groupTextWidth);
      const std::string t = numberText(value, v->groupValueWidth);
      std::memcpy(f->groupText, t.data(), t.size() < (size_t)f->groupTextWidth ? t.size() : (size_t)f->groupTextWidth);
      f->groupIndex = *counter;
    }
    if (role == RolePlotBy) plotByTitle(v, levels, *counter);
    return 1;
  }
  if (role == RolePlotBy && v->responseAsPanels) {
    // The response's categories but the last are the panels.
    if (*counter >= v->plotByLevels) return 0;
    levels[v->responseClass] = *counter;
    (*counter)++;
    plotByTitle(v, levels, *counter);
    return 1;
  }
  // With a level table the rows listed there are stepped, each row holding one level index per
  // CLASS variable of the effect. Otherwise the odometer runs through the full product of the
  // levels.
  if (v->allLevelCoding && list && list->levelTable && list->classCount > 0) {
    if (*counter >= list->levelCount) return 0;
    for (int32_t i = 0; i < list->classCount; i++)
      levels[list->classVars[i]] = list->levelTable[*counter * list->classCount + i];
  } else if (!odometer(v, role, levels, first)) {
    return 0;
  }
  (*counter)++;
  if (f) {
    if (role == RoleX) efp::levelTexts(v, RoleX, levels, f->classText, f->classTextWidth);
    if (role == RoleY) efp::levelTexts(v, RoleY, levels, f->secondText, f->secondTextWidth);
    if (role == RoleX3) efp::levelTexts(v, RoleX3, levels, f->thirdText, f->thirdTextWidth);
    if (role == RoleGroup) {
      efp::levelTexts(v, RoleGroup, levels, f->groupText, f->groupTextWidth);
      // The group index counts from 1 with the last variable fastest. For level counts 2 and 3 and
      // levels 1 and 2 it is 1 + (1 * 3 + 2) = 6. FillObsTable computes it the same way for
      // observations, and the two must agree for an observation to get the index of its legend
      // entry.
      int32_t index = 0;
      for (int32_t j = 0; j < m->classCount; j++)
        if (v->roles[m->contCount + j] == RoleGroup) index = index * m->classVars[j].levelCount + levels[j];
      f->groupIndex = 1 + index;
    }
  }
  if (role == RolePlotBy) plotByTitle(v, levels, *counter);
  return 1;
}

// Number of the fixed, panel and group cell that the levels belong to, used as index into the
// per-cell arrays of n = atCombos * plotByLevels * groupLevels entries. Here the first variable is
// fastest, unlike groupIndex in SetLevel, so the two numbers can't be exchanged. Two variables
// with 2 and 3 levels at levels 1 and 2 give 1 + 2 * 2 = 5.
int32_t GetAtLevel(EffectPlotVars* v, LevelizeModel* m, const int32_t* levels) {
  int32_t index = 0, weight = 1;
  for (int32_t j = 0; j < m->classCount; j++) {
    const int32_t role = v->roles[m->contCount + j];
    // A role with a single cell adds nothing, whatever level its variables have. Without this test
    // a lone fixed level 3 would push the index beyond the array.
    if ((v->atCombos > 1 && role == RoleFixed) || (v->plotByLevels > 1 && role == RolePlotBy) ||
        (v->groupLevels > 1 && role == RoleGroup)) {
      index += weight * levels[j];
      weight *= m->classVars[j].levelCount;
    }
  }
  return index;
}

// Finer than GetAtLevel: each CLASS variable that takes part in the plot counts, the X and Y
// variables included. This is the index of cellHasObs, so whoever marks or reads that array needs
// the same roles.
int32_t GetLevel(LevelizeModel* m, const int32_t* levels, const int32_t* roles) {
  int32_t index = 0, weight = 1;
  for (int32_t j = 0; j < m->classCount; j++) {
    const int32_t role = roles[m->contCount + j];
    if (role == RoleNone || role == RoleZero) continue;
    index += weight * levels[j];
    weight *= m->classVars[j].levelCount;
  }
  return index;
}

// Widens the observed X and Y ranges of the cell that the handle's current observation falls in.
// It works while extension is -1; observationPass sets it to -2 at its end, so the ranges are
// gathered once and then just read by GetContStats.
void FillContStats(OskContext*, EffectPlotVars* v) {
  if (v->request->extension != -1) return;
  LevelizeModel* m = v->model;
  const LevelizeHandle* h = v->levelize;
  const int32_t n = v->atCombos * v->plotByLevels * v->groupLevels;
  if (n < 1 || m->contCount < 1) return;
  if (!v->cellContRange) {
    v->cellContRange = static_cast<double**>(vmalcp_handler(v->pool, sizeof(double*) * (size_t)m->contCount, 0x3006));
    if (!v->cellContRange) qorOutOfMemory();
    for (int32_t j = 0; j < m->contCount; j++) v->cellContRange[j] = nullptr;
  }
  const int32_t cell = GetAtLevel(v, m, h->levels);
  for (int32_t j = 0; j < m->contCount; j++) {
    if (v->roles[j] != RoleX && v->roles[j] != RoleY) continue;
    double*& slots = v->cellContRange[j];
    if (!slots) {
      slots = static_cast<double*>(vmalcp_handler(v->pool, sizeof(double) * 2 * (size_t)n, 0x3006));
      if (!slots) qorOutOfMemory();
      // Each array holds n minima followed by n maxima. The opposite extremes mark a cell without
      // observations, and GetContStats tests for exactly these values.
      for (int32_t i = 0; i < n; i++) slots[i] = DBL_MAX, slots[n + i] = -DBL_MAX;
    }
    const double x = h->contValues[j];
    // A missing value must not reach the minimum and maximum. The cell then stays as it was,
    // possibly still marked empty.
    if (qorIsMissing(x)) continue;
    slots[cell] = std::fmin(slots[cell], x);
    slots[n + cell] = std::fmax(slots[n + cell], x);
  }
}

namespace {

// The extremes of the predictions of each cell, and the first plotted point
// of the cell, which place a multinomial response's observations.
struct CellTrack {
  double* range = nullptr;  // 2n: smallest, then largest prediction per cell
  double* left = nullptr;   // 2n: X of the first point, then the prediction there
  int32_t n = 0;
  void take(int32_t cell, double p) {
    // Calls without a range array, with a cell number out of range or with a NaN prediction are
    // ignored, so callers may pass on what they have.
    if (!range || cell < 0 || cell >= n || p != p) return;
    range[cell] = std::fmin(range[cell], p);
    range[n + cell] = std::fmax(range[n + cell], p);
  }
};

// The observed responses' range on the linear-predictor scale, which bounds
// the jitter of the observations (only the sides with no view limit).
struct ObservedRange {
  double lo = DBL_MAX, hi = -DBL_MAX;
};

// The pass over the fit's observations: the cells that have observations
// (OBSCELLS), the X and Y ranges of each cell's observations (EXTEND=-1), the
// predictions at the observations, which the plot's prediction range and the
// cells' extremes take in, and the range of the observed responses. The
// observations are those the observation table draws.
void observationPass(OskContext* b, ZregGraph* g, EffectPlotVars* v, int32_t withLimits, double* mn, double* mx,
                     CellTrack* cells, ObservedRange* observed) {
  EffectPlotRequest* r = v->request;
  LevelizeHandle* h = v->levelize;
  LevelizeModel* m = v->model;
  ObsStatRecord* o = &v->predWork.predStats;
  const int16_t mode = v->fillMode;
  const int32_t response = g->responseNum < 0 ? 0 : g->responseNum;
  const int32_t x = r->xEffect && r->xEffect->contCount > 0 ? r->xEffect->contVars[0] : -1;
  // The predictions at the observations are made with fillMode 0, and the caller's mode is put
  // back after the loop.
  v->fillMode = 0;
  h->iterInit(h);
  while (h->iterNext(h)) {
    double weight = 1, frequency = 1;
    const uint32_t flags = zlevrgd(h, v->predWork.responseValues, &weight, &frequency);
    if (flags & (ZLEV_OBS_WEIGHT | ZLEV_OBS_UNUSABLE | ZLEV_OBS_RESPONSE | ZLEV_OBS_DESIGN)) continue;
    // The mark is set before the prediction is looked at, so a cell counts as having observations
    // even if their predictions are missing. The same goes for the X and Y ranges gathered next.
    if (r->cellObs == 1 && v->cellHasObs) v->cellHasObs[GetLevel(m, h->levels, v->roles)] = '1';
    FillContStats(b, v);
    MakePredictions(b, g, v, &v->predWork);
    const double y = v->predWork.responseValues[response];
    // Taken before the test for a missing prediction, because the observed range doesn't depend on
    // the model. The comparison of y with itself drops NaN.
    if (observed && y == y) observed->lo = std::fmin(observed->lo, y), observed->hi = std::fmax(observed->hi, y);
    if (qorIsMissing(o->predicted)) continue;
    ComputePredRange(o, mn, mx, withLimits);
    const int32_t cell = GetAtLevel(v, m, h->levels);
    cells->take(cell, o->predicted);
    // With a negative extension the curves start at the observations, so the left point of a cell
    // is its observation with the smallest X. The array starts at DBL_MAX, which lets the first
    // observation in. With other extensions GetPredRange takes the point from the grid instead.
    if (cells->left && r->extension < 0 && x >= 0 && cell >= 0 && cell < cells->n && h->contValues[x] < cells->left[cell]) {
      cells->left[cell] = h->contValues[x];
      cells->left[cells->n + cell] = o->predicted;
    }
  }
  v->fillMode = mode;
  o->weight = o->frequency = 1.0;
  // The new states keep this work from being done twice. An extension of -2 is still negative, so
  // efpAxisGrid goes on using the cell ranges, while FillContStats no longer adds to them; cellObs
  // = 2 stops FillObsTable from marking the cells again.
  if (r->extension == -1) r->extension = -2;
  if (r->cellObs == 1) r->cellObs = 2;
}

// The cells of the reference category of a multinomial response, which have
// no prediction of their own on the scale drawn, take the top of the range.
void referenceCells(EffectPlotVars* v, CellTrack* cells) {
  LevelizeModel* m = v->model;
  int32_t* levels = v->levelIdx;
  const int32_t rc = v->responseClass;
  if (rc < 0 || rc >= m->classCount) return;
  const int32_t saved = levels[rc];
  // Fills the entries still at their starting extremes and leaves real predictions alone. The
  // reference level is set anew on each call, since levels is shared with the SetLevel loops
  // around it.
  auto mark = [&]() {
    levels[rc] = v->responseRefLevel;
    const int32_t cell = GetAtLevel(v, m, levels);
    if (cell < 0 || cell >= cells->n) return;
    if (cells->range) {
      if (cells->range[cell] == DBL_MAX) cells->range[cell] = v->predMax;
      if (cells->range[cells->n + cell] == -DBL_MAX) cells->range[cells->n + cell] = v->predMax;
    }
    if (cells->left && cells->left[cell] == DBL_MAX) cells->left[cell] = cells->left[cells->n + cell] = v->predMax;
  };
  auto groups = [&]() {
    if (v->responseAxis) return mark();
    int32_t group = 0;
    while (SetLevel(v, v->roles, levels, &group, RoleGroup)) mark();
  };
  auto fixed = [&]() {
    int32_t combination = 0;
    while (SetLevel(v, v->roles, levels, &combination, RoleFixed)) groups();
  };
  if (v->responseIsPlotBy) {
    fixed();
  } else {
    int32_t panel = 0;
    while (SetLevel(v, v->roles, levels, &panel, RolePlotBy)) fixed();
  }
  levels[rc] = saved;
}

}  // namespace

// Gives the lower end and width of the X or Y range for the cell in v->levelIdx, which must be set
// to the wanted levels beforehand. FillContStats has to have run for observed ranges.
void GetContStats(OskContext*, EffectPlotVars* v, int32_t var, double* low, double* width) {
  const LevelizeClassVar& c = v->model->contVars[var];
  double lo = DBL_MAX, hi = -DBL_MAX;
  if (v->cellContRange && v->cellContRange[var]) {
    const int32_t n = v->atCombos * v->plotByLevels * v->groupLevels;
    const int32_t cell = GetAtLevel(v, v->model, v->levelIdx);
    lo = v->cellContRange[var][cell];
    hi = v->cellContRange[var][n + cell];
  }
  // Without an observed range of the cell the model's range serves.
  if (hi == -DBL_MAX) hi = c.center + c.halfRange;
  // Each end falls back separately to the model's range, center -/+ halfRange, when it still has
  // its starting value.
  if (lo == DBL_MAX) lo = c.center - c.halfRange;
  *low = lo;
  *width = std::fabs(hi - lo);
  // A cell with one distinct value gets a narrow window around it, so that there is something to
  // draw. With a half-range of 50 and the value 20 the window starts at 19.5 and is 1 wide.
  if (hi == lo) {
    *low = (hi + lo) / 2 - c.halfRange / 100;
    *width = c.halfRange / 100 * 2;
  }
}

// Widens min and max in place, so the caller starts them at DBL_MAX and -DBL_MAX and can call this
// for many predictions in turn. NaN values are skipped one by one: a prediction without limits
// still counts.
void ComputePredRange(const ObsStatRecord* o, double* min, double* max, int32_t withLimits) {
  auto in = [&](double d) {
    if (d != d) return;
    if (d < *min) *min = d;
    if (d > *max) *max = d;
  };
  in(o->predicted);
  if (withLimits) {
    in(o->lcl);
    in(o->lclm);
    in(o->ucl);
    in(o->uclm);
  }
}

// The grid of a continuous axis runs over midrange -/+ (1 + e) half-range,
// the same span the model's range and the fixed values use.
void efpAxisGrid(OskContext* b, EffectPlotVars* v, int32_t var, int32_t n, double e, bool twoPoint, double* start,
                 double* step, int32_t* points) {
  // The result points is the number of steps, not of positions: callers loop from 0 to points
  // inclusive. With center 10, half-range 4, e = 0.25 and n = 10 the grid starts at 5 with step 1
  // and ends at 15.
  const LevelizeClassVar& c = v->model->contVars[var];
  *points = n;
  if (e < 0) {
    double low = 0, width = 0;
    GetContStats(b, v, var, &low, &width);
    // Recognizes the narrow window that GetContStats makes for a single value, for which two steps
    // are enough. The test is for exact equality, so the width must be written as the same
    // expression in both places.
    if (twoPoint && width == c.halfRange / 100 * 2) *points = 2;
    *start = low;
    *step = *points > 0 ? width / *points : 0;
    return;
  }
  // A variable with no spread gets a half-range of 0.5, which keeps the step from being 0.
  const double h = c.halfRange == 0 ? 0.5 : c.halfRange;
  *start = c.center - e * h - h;
  *step = n > 0 ? 2 * (h + e * h) / n : 0;
}

void efpSetCont(EffectPlotVars* v, int32_t var, double x) { v->levelize->contValues[var] = x; }

// Finds predMin and predMax by predicting over the same grids the plot uses, along with the
// extremes of each cell when they are needed, and then settles jitter amounts that were not given.
// The levels and continuous values in the handle are changed by the loops. MOSAIC plots leave
// without any change.
void GetPredRange(OskContext* b, ZregGraph* g, EffectPlotVars* v) {
  EffectPlotRequest* r = v->request;
  LevelizeModel* m = v->model;
  ZregFitPlotInfo* f = g->fitPlotInfo;
  const int32_t kind = f->fitPlotType;
  if (kind == EFP_MOSAIC) return;
  ObsStatRecord* o = &v->predWork.predStats;
  o->weight = o->frequency = 1.0;
  double mn = DBL_MAX, mx = -DBL_MAX;
  const int32_t withLimits = (g->showCLM || g->showCLI) && kind != EFP_CONTOUR && kind != EFP_BOX;
  CellTrack cells;
  cells.range = v->cellPredRange, cells.left = v->cellLeftPoint;
  cells.n = v->atCombos * v->plotByLevels * v->groupLevels;
  const bool perCell = (v->dist == 11 && v->responseAxis && (kind == EFP_SLICEFIT || kind == EFP_INTERACTION)) ||
                       cells.range || cells.left ||
                       (kind == EFP_CONTOUR && !r->contourFill &&
                        (v->panelCount >= 2 || r->contourKind == 1 || r->contourKind == 3));
  bool grid = true;
  // With both view limits given the range is known, and the predictions are made just for the sake
  // of the per-cell values.
  if (!qorIsMissing(r->yMin) && !qorIsMissing(r->yMax)) {
    mn = r->yMin;
    mx = r->yMax;
    grid = perCell;
  }
  const bool obsRange = (qorIsMissing(r->yMin) || qorIsMissing(r->yMax)) && r->jitterY == -1 && r->obsMode &&
                        (kind == EFP_FIT || kind == EFP_SLICEFIT || kind == EFP_INTERACTION);
  ObservedRange observed;
  bool observedRead = false;
  // The data are read when at least one result depends on them. If they can't be had, observedRead
  // stays false and the steps below fall back on the model's ranges and the predictions.
  if ((perCell || r->extension == -1 || r->cellObs == 1 || obsRange) && efp::observationData(b, v)) {
    observationPass(b, g, v, withLimits, &mn, &mx, &cells, obsRange ? &observed : nullptr);
    observedRead = obsRange;
  }
  // The cell of the current levels, for the per-cell extremes of the grid.
  auto track = [&](bool first, double x) {
    if (!perCell || qorIsMissing(o->predicted)) return;
    const int32_t cell = GetAtLevel(v, m, v->levelIdx);
    cells.take(cell, o->predicted);
    if (first && cells.left && cell >= 0 && cell < cells.n && cells.left[cell] == DBL_MAX) {
      cells.left[cell] = x;
      cells.left[cells.n + cell] = o->predicted;
    }
  };
  if (grid) {
    int32_t* levels = v->levelIdx;
    LevelizeHandle* h = v->levelize;
    int32_t panel = 0;
    while (SetLevel(v, v->roles, levels, &panel, RolePlotBy)) {
      int32_t fixed = 0;
      while (SetLevel(v, v->roles, levels, &fixed, RoleFixed)) {
        for (int32_t j = 0; j < m->contCount; j++) {
          const int32_t role = v->roles[j];
          // Variables outside the plot are held at 0. A continuous panel value was stored in
          // contValues by SetLevel just before and has to be left alone.
          if (role == RoleNone || role == RoleZero) h->contValues[j] = 0;
          else if (!(role == RolePlotBy && v->plotByContCount)) h->contValues[j] = r->atValues[j].values[r->atValues[j].current];
        }
        for (int32_t j = 0; j < m->classCount; j++) {
          const int32_t role = v->roles[m->contCount + j];
          h->levels[j] = role == RoleNone || role == RoleZero ? 0 : levels[j];
        }
        const int32_t n = g->gridsize;
        auto curve = [&](double e, bool tracked) {
          const int32_t x = r->xEffect->contVars[0];
          double start, step;
          int32_t points;
          // The grid is worked out for each curve, since with a negative extension it depends on
          // the cell of the current levels.
          efpAxisGrid(b, v, x, n, e, true, &start, &step, &points);
          double at = start;
          for (int32_t i = 0; i <= points; i++, at += step) {
            efpSetCont(v, x, at);
            MakePredictions(b, g, v, &v->predWork);
            ComputePredRange(o, &mn, &mx, withLimits);
            // The first point of a cell is kept only over the common X grid.
            if (tracked) track(i == 0 && e >= 0, at);
          }
        };
        if (kind == EFP_FIT) {
          curve(r->extension, false);
        } else if (kind == EFP_CONTOUR) {
          const int32_t x = r->xEffect->contVars[0], y = r->yEffect->contVars[0];
          double xs, xd, ys, yd;
          int32_t px, py;
          // Both grids are set up before the double loop. It makes (px + 1) * (py + 1) predictions
          // for each fixed combination, so the cost grows with the square of the grid size.
          efpAxisGrid(b, v, x, n, r->extension, false, &xs, &xd, &px);
          efpAxisGrid(b, v, y, n, r->extension, false, &ys, &yd, &py);
          double ax = xs;
          for (int32_t i = 0; i <= px; i++, ax += xd) {
            efpSetCont(v, x, ax);
            double ay = ys;
            for (int32_t j = 0; j <= py; j++, ay += yd) {
              efpSetCont(v, y, ay);
              MakePredictions(b, g, v, &v->predWork);
              ComputePredRange(o, &mn, &mx, 0);
            }
          }
        } else if (kind == EFP_SLICEFIT) {
          int32_t group = 0;
          while (SetLevel(v, v->roles, levels, &group, RoleGroup)) {
            // SetLevel changes levelIdx, while the predictions read the handle's levels, so these
            // are copied after each step and before the curve.
            for (int32_t j = 0; j < m->classCount; j++) h->levels[j] = levels[j];
            curve(r->extension, true);
          }
        } else if (kind == EFP_BOX || kind == EFP_INTERACTION) {
          int32_t group = 0;
          while (SetLevel(v, v->roles, levels, &group, RoleGroup)) {
            int32_t xl = 0;
            while (SetLevel(v, v->roles, levels, &xl, RoleX)) {
              for (int32_t j = 0; j < m->classCount; j++) h->levels[j] = levels[j];
              MakePredictions(b, g, v, &v->predWork);
              ComputePredRange(o, &mn, &mx, withLimits);
              if (kind == EFP_INTERACTION && perCell && !qorIsMissing(o->predicted)) {
                const int32_t cell = GetAtLevel(v, m, levels);
                cells.take(cell, o->predicted);
                // On a class axis there is no X value to keep, so both halves get the prediction
                // of the first X level that has one.
                if (cells.left && cell >= 0 && cell < cells.n && cells.left[cell] == DBL_MAX)
                  cells.left[cell] = cells.left[cells.n + cell] = o->predicted;
              }
            }
          }
        }
      }
    }
  }
  v->predMin = !qorIsMissing(r->yMin) ? r->yMin : mn;
  v->predMax = !qorIsMissing(r->yMax) ? r->yMax : mx;
  // When no prediction was found predMin is still above predMax, and the first test keeps such a
  // range out of the arithmetic. Otherwise CONTOUR ranges are made symmetric: about 0.5 on the
  // mean scale, where 0.4 to 0.7 becomes 0.3 to 0.7, and about 0 on the link scale, where -1 to 3
  // becomes -3 to 3. In the link-scale branch further down, -1 to 8 becomes -2 to 8.
  if (v->predMax >= v->predMin && kind == EFP_CONTOUR && !r->contourFill &&
      (v->dist == 3 || v->dist == 4 || v->dist == 11)) {
    if (r->meanScale) {
      v->predMax = std::fmax(v->predMax, 1 - v->predMin);
      v->predMin = 1 - v->predMax;
    } else {
      const double a = std::fmax(std::fabs(v->predMax), std::fabs(v->predMin));
      v->predMax = a;
      v->predMin = -a;
    }
  } else if (v->predMax >= v->predMin && !r->meanScale && v->dist == 3 && v->predMin < 0 && 0 < v->predMax) {
    // A binomial range on the link scale keeps its short side at least a
    // quarter of its long side.
    if (v->predMax > -4 * v->predMin && qorIsMissing(r->yMin)) v->predMin = -v->predMax / 4;
    else if (v->predMin < -4 * v->predMax && qorIsMissing(r->yMax)) v->predMax = -v->predMin / 4;
  }
  // This needs the final predMax, which it writes into the empty cells, so it must follow the
  // adjustments above.
  if (perCell && v->dist == 11 && !r->individualProbs &&
      ((v->multinomialKind == 2 && !r->meanScale) || v->multinomialKind == 1))
    referenceCells(v, &cells);
  // Jitter amounts not given: a fraction of the X half-range, and of the
  // response range (the Y half-range for CONTOUR).
  const double factor = r->jitterFactor > 0 ? r->jitterFactor : 0.01;
  // A jitter of -1 means not given. The amount is stored in the request and replaces the mark, so
  // a later call keeps it.
  if (r->jitterY == -1) {
    if (kind == EFP_CONTOUR && r->yEffect && r->yEffect->contCount > 0)
      r->jitterY = 2 * factor * m->contVars[r->yEffect->contVars[0]].halfRange;
    else if (obsRange && v->responseClass < 0) {
      // The observed responses bound the jitter, on the scale drawn.
      const double tol = b->stores && b->stores->tolerances[6] > 0 ? b->stores->tolerances[6] : 1.110223024625157e-12;
      // The means at -20 and 20 on the link scale bound what can be transformed. An observed 0 or
      // 1 of a binomial response has no finite link value and is taken as -20 or 20. Responses
      // from 0 to 1 thus span 40, and a factor of 0.01 gives a jitter of 0.4.
      const double meanLo = zlmutilMeanFromLink(v->link, -20, b->linkPower, tol);
      const double meanHi = zlmutilMeanFromLink(v->link, 20, b->linkPower, tol);
      auto scaled = [&](double y) {
        if (r->meanScale || v->link == 0 || v->link == 1 || qorIsMissing(y)) return y;
        if (v->dist == 3 && y >= meanHi) return 20.0;
        if (v->dist == 3 && y <= meanLo) return -20.0;
        return zlmutilLinkFromMean(v->link, y, b->linkPower, tol);
      };
      const bool seen = observedRead && observed.lo <= observed.hi;
      const double ylo = !qorIsMissing(r->yMin) ? r->yMin : seen ? scaled(observed.lo) : qorMissing();
      const double yhi = !qorIsMissing(r->yMax) ? r->yMax : seen ? scaled(observed.hi) : qorMissing();
      // Both ends must be known, from the view limits or the observations; if one is missing the
      // range of the predictions is used.
      if (!qorIsMissing(ylo) && !qorIsMissing(yhi)) r->jitterY = (yhi - ylo) * factor;
      else r->jitterY = v->predMax >= v->predMin ? (v->predMax - v->predMin) * factor : 0;
    } else {
      r->jitterY = v->predMax >= v->predMin ? (v->predMax - v->predMin) * factor : 0;
    }
  }
  // Twice the half-range is the full X range, so a half-range of 50 and a factor of 0.01 give 1.
  // Without a continuous X the amount is 0, which Jitterxy takes as no jitter.
  if (r->jitterX == -1)
    r->jitterX = r->xEffect && r->xEffect->contCount > 0 ? 2 * factor * m->contVars[r->xEffect->contVars[0]].halfRange : 0;
}
