// The mean plot: the LS-means of one effect against its levels, optionally
// one curve per level of a slice-by effect and one graph per level of a
// plot-by effect (all panels on one vertical range).
#include <cfloat>
#include <cmath>
#include <cstring>

#include "lsm_plot_common.h"
#include "qor/effects/levelize_class_var.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_eft.h"
#include "qor/effects/levelize_model.h"
#include "qor/effects/model_building.h"
#include "qor/hypotheses/containment.h"
#include "qor/runtime/object_methods.h"
#include "qor/runtime/sort_driver.h"
#include "qor/status.h"

namespace lsmplot {

namespace {

bool Present(double v) { return !std::isnan(v); }

// One level's, slice's or panel's label; slices also hold their curve.
struct Label {
  // The three curve arrays are used for slices alone. They are indexed by the remaining level and
  // are set to null again at the start of each panel.
  double* est;
  double* lo;
  double* hi;
  int64_t length;
  // Null until GetLabel fills it, which MeanPlot uses to tell whether a combination has been met.
  // The length leaves out the closing zero byte.
  char* text;
};

// Component indices in efts refer to the effect's own table when it has one, and to the model
// otherwise.
const LevelizeModel* EftModel(const LevelizeModel* m, const LevelizeEffect* e) {
  return e->eftTable ? e->eftTable : m;
}

// The entries of the level's row that follow the component entries.
const int32_t* LevelRow(const LevelizeEffect* e, int32_t level) {
  // A row of columnTable starts with eftCount component entries, followed by the CLASS levels.
  // With width 5, two components and level 3, the CLASS part starts at 3 * 5 + 2 = 17.
  if (e->eftCount > 0 && e->columnTable) return e->columnTable + (int64_t)level * e->columnTableWidth + e->eftCount;
  return e->levelTable + (int64_t)level * e->classCount;
}

// A null effect has no variables, so callers can pass an absent slice or panel without a test.
bool HasVar(const LevelizeEffect* e, int32_t var) {
  if (!e) return false;
  for (int32_t k = 0; k < e->classCount; k++)
    if (e->classVars[k] == var) return true;
  return false;
}

}  // namespace

// Multipliers of a group: the product of the level counts of the group's
// variables that come later in the model's CLASS list.
void GetCumLevels(const LevelizeModel* m, const LevelizeEffect* e, int32_t* mult) {
  const int32_t c = e->classCount;
  for (int32_t i = 0; i < c; i++) {
    // A negative entry marks a variable outside the group. It stays negative, and FindLevel and
    // GetLabel skip it for that reason.
    if (mult[i] < 0) continue;
    int32_t product = 1;
    // For three grouped variables in CLASS order with 2, 3 and 4 levels, the multipliers are 12, 4
    // and 1. Overwriting mult in place is fine because membership depends on the sign alone, and a
    // product of level counts does not turn negative.
    for (int32_t j = 0; j < c; j++)
      if (j != i && mult[j] >= 0 && e->classVars[j] > e->classVars[i]) product *= m->classVars[e->classVars[j]].levelCount;
    mult[i] = product;
  }
}

// Adds multiplier times zero-based level over the group. With multipliers 12, 4, 1 and levels 1,
// 2, 3 the index is 12 + 8 + 3 = 23. An empty group gives 0 for any level, which is how an absent
// slice or panel becomes a single one with index 0. The component entry is returned apart and is
// not part of the index.
int32_t FindLevel(int32_t level, const LevelizeEffect* e, const int32_t* mult, int32_t* firstComponent) {
  const int32_t* row = LevelRow(e, level);
  int32_t index = 0;
  for (int32_t k = 0; k < e->classCount; k++)
    if (mult[k] >= 0) index += mult[k] * row[k];
  if (firstComponent)
    *firstComponent = e->eftCount > 0 && e->columnTable ? e->columnTable[(int64_t)level * e->columnTableWidth] : 0;
  return index;
}

namespace {

// The multipliers serve here just as a membership mask, so any level of a combination yields the
// same CLASS part of the label. Text beyond the 1024-byte buffer is cut.
void GetLabel(State* s, const LevelizeModel* m, Label* out, int32_t level, const LevelizeEffect* e,
              const int32_t* mult, bool withComponents) {
  char buffer[1024];
  int64_t n = 0;
  // Trailing blanks are dropped before joining, so a padded "A  " followed by "10" gives "A 10".
  auto add = [&](const char* text, int64_t length) {
    while (length > 0 && text[length - 1] == ' ') length--;
    if (n > 0 && n < (int64_t)sizeof buffer) buffer[n++] = ' ';
    for (int64_t i = 0; i < length && n < (int64_t)sizeof buffer; i++) buffer[n++] = text[i];
  };
  if (withComponents && e->eftCount > 0 && e->columnTable) {
    const LevelizeModel* em = EftModel(m, e);
    const int32_t* row = e->columnTable + (int64_t)level * e->columnTableWidth;
    for (int32_t c = 0; c < e->eftCount; c++) {
      const LevelizeEft& f = em->efts[e->efts[c]];
      const int32_t k = row[c];
      if (f.levelNames && k >= 0 && k < f.levelCount) add(f.levelNames[k], f.levelNameLengths ? f.levelNameLengths[k] : 0);
    }
  }
  const int32_t* row = LevelRow(e, level);
  for (int32_t k = 0; k < e->classCount; k++) {
    if (mult[k] < 0) continue;
    const LevelizeClassVar& v = m->classVars[e->classVars[k]];
    const int32_t l = row[k];
    if (v.levelTexts && l >= 0 && l < v.levelCount) add(v.levelTexts[l], v.formatWidth);
  }
  out->length = n;
  // The extra byte stays zero from Alloc and terminates the text.
  out->text = static_cast<char*>(Alloc(s, n + 1));
  std::memcpy(out->text, buffer, (size_t)n);
}

// The variable's label, or its name when it has none.
void VarText(const LevelizeClassVar& v, bool useLabel, const char** text, int64_t* length) {
  // Without a host variable the result is empty text of length 0, which the axis label in MeanPlot
  // skips.
  const QorVarDesc* d = v.hostVar;
  *text = "";
  *length = 0;
  if (!d) return;
  if (useLabel && d->label && d->labelLength > 0) {
    *text = d->label;
    *length = d->labelLength;
  } else if (d->name) {
    *text = d->name;
    *length = d->nameLength;
  }
}

// Catalog numbers and the verb that let CheckBy serve slices and panels with the same tests.
struct Messages {
  int32_t continuous, contain, dropped, fail;
  const char* word;
};

// A slice-by or plot-by effect that cannot apply: 4, or 0 with *by cleared when it is dropped.
int32_t CheckBy(const LevelizeModel* m, const LevelizeEffect* e, LevelizeEffect** by, bool drop, const Messages& msg) {
  LevelizeEffect* b = *by;
  VepText* en = veptxt(e->name, -1);
  VepText* bn = veptxt(b->name, -1);
  if (b->contCount > 0) {
    xpmlog(kCatalog, msg.continuous, en, bn);
    return LSMGR_BAD_INPUT;
  }
  // Nothing to plot against: the by-effect has no CLASS variable or takes them all.
  bool others = false;
  // Looks for a CLASS variable of the plotted effect that the by-effect leaves free. An effect A*B
  // sliced by A leaves B; sliced by A*B it leaves none, and then only components could still form
  // the axis.
  for (int32_t k = 0; k < e->classCount; k++)
    if (!HasVar(b, e->classVars[k])) others = true;
  if (b->classCount == 0 || (!others && e->eftCount == 0)) {
    if (drop) {
      // This clears MeanPlot's local pointer, so the request keeps its sliceBy or plotBy.
      xpmlog(kCatalog, msg.dropped, en, bn);
      *by = nullptr;
      return 0;
    }
    xpmlog(kCatalog, msg.fail, en, bn);
    return LSMGR_BAD_INPUT;
  }
  const LevelizeEffect* target = b;
  // When the plotted effect has components, the by-effect's parsed form is matched to an effect of
  // this model, and containment is tested on that match. Without a match the by-effect itself is
  // tested.
  if (e->eftCount > 0 && b->parsedEffect) {
    int32_t first = -1, count = 0;
    if (zlevMatchKTLEfToEf(b->parsedEffect, m, nullptr, &first, &count) == 1 && first >= 0) target = &m->effects[first];
  }
  // Any answer other than ZLEV_CONTAINS is refused, so the by-effect has to lie within the plotted
  // effect.
  if (zlevefc(e, target) != ZLEV_CONTAINS) {
    xpmlog(kCatalog, msg.contain, bn, en, msg.word);
    return LSMGR_BAD_INPUT;
  }
  return 0;
}

// Sorts level numbers and leaves the estimates in place, since limits and labels are looked up by
// the same numbers. The order, including where missing values fall, is the one zmiscom defines.
// Equal estimates may change their relative order.
void HeapSort(int32_t* idx, int32_t n, const double* est) {
  auto before = [&](int32_t a, int32_t b) { return zmiscom(est[a], est[b]) == -1; };
  auto sift = [&](int32_t root, int32_t end) {
    while (2 * root + 1 < end) {
      int32_t child = 2 * root + 1;
      if (child + 1 < end && before(idx[child], idx[child + 1])) child++;
      if (!before(idx[root], idx[child])) return;
      const int32_t t = idx[root];
      idx[root] = idx[child];
      idx[child] = t;
      root = child;
    }
  };
  // Starts at the last entry that has a child: with n = 5 that is index 1.
  for (int32_t i = n / 2 - 1; i >= 0; i--) sift(i, n);
  // The top of the heap is the entry that sorts last, so it moves to the end and the heap shrinks
  // by one.
  for (int32_t end = n - 1; end > 0; end--) {
    const int32_t t = idx[0];
    idx[0] = idx[end];
    idx[end] = t;
    sift(0, end);
  }
}

}  // namespace

// Settles the slice and panel first, then splits the effect's variables into slice, panel and
// remaining groups, as all later indexing depends on that split. Each table is written and closed
// before its graph is requested. Estimates and limits are read from the state, which Draw has
// filled.
int32_t MeanPlot(State* s) {
  LsmGraphRequest* r = s->req;
  MeanPlotSpec& mp = r->meanPlot;
  const LevelizeEffect* e = mp.effect;
  if (!e) return LSMGR_BAD_INPUT;
  const LevelizeModel* m = mp.model ? mp.model : e->model;
  if (!m) return LSMGR_BAD_INPUT;
  const int32_t n = e->columnCount;
  const double M = qorMissing();
  // Limits that were asked for but are not available do not fail the plot; their columns and the
  // band are left out.
  const bool withLimits = (mp.limits || mp.band) && s->lim != nullptr;
  bool join = mp.join != 0, band = mp.band != 0, limits = mp.limits != 0;
  LevelizeEffect* slice = mp.sliceBy;
  LevelizeEffect* panel = mp.plotBy;

  // Step 2.
  if (mp.dropWhenTooSmall) {
    // Without components, a one-variable effect loses its slice and a two-variable effect its
    // panel. With components both thresholds drop by one, because the components can form the axis
    // alone.
    const int32_t f = e->eftCount > 0 ? 0 : 1;
    if (slice && e->classCount == f) slice = nullptr;
    if (panel && e->classCount == f + 1) panel = nullptr;
  }
  // Step 3.
  if (slice) {
    const Messages msg{264, 247, 265, 268, "sliced"};
    // CheckBy may also clear slice and return 0, so the pointer has to be tested again from here
    // on.
    if (int32_t st = CheckBy(m, e, &slice, mp.dropWhenTooSmall != 0, msg)) return st;
  }
  if (panel) {
    const Messages msg{266, 247, 267, 269, "paneled"};
    if (int32_t st = CheckBy(m, e, &panel, mp.dropWhenTooSmall != 0, msg)) return st;
  }
  // Step 4: a slice across a nesting cannot be joined.
  if (slice && e->nestedCount > 0)
    for (int32_t k = 0; k < e->crossedCount && (join || band); k++)
      if (HasVar(slice, e->classVars[k])) {
        // Appears once at most: join and band are both off afterwards, which ends the loop.
        xpmlog(kCatalog, 242, veptxt(slice->name, -1), veptxt(e->name, -1));
        join = false;
        // A band needs joined points, so it turns into separate limits and the intervals still
        // show.
        if (band) band = false, limits = true;
      }

  // Step 5: the groups of variables.
  const int32_t c = e->classCount;
  // Four masks over the effect's variables: all of them, the slice's, the panel's and the
  // remaining ones. Entries start as 0 for a member and -1 otherwise, and GetCumLevels turns the
  // zeros into multipliers.
  int32_t* all = static_cast<int32_t*>(Alloc(s, (c + 1) * (int64_t)sizeof(int32_t)));
  int32_t* sm = static_cast<int32_t*>(Alloc(s, (c + 1) * (int64_t)sizeof(int32_t)));
  int32_t* pm = static_cast<int32_t*>(Alloc(s, (c + 1) * (int64_t)sizeof(int32_t)));
  int32_t* rm = static_cast<int32_t*>(Alloc(s, (c + 1) * (int64_t)sizeof(int32_t)));
  int64_t sliceCount = 1, panelCount = 1, remProduct = 1;
  int32_t remVars = 0, remLast = -1;
  for (int32_t k = 0; k < c; k++) {
    const int32_t var = e->classVars[k];
    const int32_t levels = m->classVars[var].levelCount;
    const bool inSlice = HasVar(slice, var);
    // A variable found in both by-effects counts for the slice. The three groups are thus
    // disjoint, and no variable is counted twice in the products.
    const bool inPanel = !inSlice && HasVar(panel, var);
    all[k] = 0;
    sm[k] = inSlice ? 0 : -1;
    pm[k] = inPanel ? 0 : -1;
    rm[k] = !inSlice && !inPanel ? 0 : -1;
    if (inSlice) sliceCount *= levels;
    else if (inPanel) panelCount *= levels;
    else remProduct *= levels, remVars++, remLast = k;
  }
  GetCumLevels(m, e, all);
  GetCumLevels(m, e, sm);
  GetCumLevels(m, e, pm);
  GetCumLevels(m, e, rm);
  const bool plain = !slice && !panel;
  const bool paneled = panel != nullptr;
  int64_t remCount = remProduct;
  // Components multiply the axis positions. With 12 columns over 4 CLASS columns there are 3
  // component settings, so 2 remaining CLASS combinations become 6 positions.
  if (e->eftCount > 0 && e->classColumnCount > 0) remCount *= e->columnCount / e->classColumnCount;

  // Labels and the level-axis label.
  Label* levels = nullptr;
  Label* slices = nullptr;
  Label* panels = nullptr;
  int32_t* order = nullptr;
  VepText* axis = nullptr;
  // Starting at 1 keeps the character cells at least one byte wide when all labels are empty.
  int64_t longestLevel = 1, longestSlice = 1;
  if (plain) {
    levels = static_cast<Label*>(Alloc(s, (n + 1) * (int64_t)sizeof(Label)));
    order = static_cast<int32_t*>(Alloc(s, (n + 1) * (int64_t)sizeof(int32_t)));
    for (int32_t i = 0; i < n; i++) {
      GetLabel(s, m, &levels[i], i, e, all, true);
      if (levels[i].length > longestLevel) longestLevel = levels[i].length;
      order[i] = i;
    }
    // Zero keeps the model's order, 1 the sorted order, and any other value reverses the sorted
    // order.
    if (mp.sortOrder != 0) {
      HeapSort(order, n, s->est);
      if (mp.sortOrder != 1)
        for (int32_t i = 0, j = n - 1; i < j; i++, j--) {
          const int32_t t = order[i];
          order[i] = order[j];
          order[j] = t;
        }
    }
    // The variable's label can stand for the axis just when the effect is a single CLASS variable;
    // otherwise the effect's name is used.
    if (r->variableLabels && c == 1 && e->eftCount == 0) {
      const char* t;
      int64_t l;
      VarText(m->classVars[e->classVars[0]], true, &t, &l);
      axis = veptxt(t, l);
    } else {
      axis = veptxt(e->name, -1);
    }
  } else {
    levels = static_cast<Label*>(Alloc(s, (remCount + 1) * (int64_t)sizeof(Label)));
    slices = static_cast<Label*>(Alloc(s, (sliceCount + 1) * (int64_t)sizeof(Label)));
    panels = static_cast<Label*>(Alloc(s, (panelCount + 1) * (int64_t)sizeof(Label)));
    for (int32_t i = 0; i < n; i++) {
      int32_t comp = 0;
      const int32_t si = FindLevel(i, e, sm, nullptr);
      const int32_t pi = FindLevel(i, e, pm, nullptr);
      int64_t ri = FindLevel(i, e, rm, &comp);
      // Component settings are laid out as blocks of remProduct positions. With remProduct 2,
      // component 1 and CLASS index 1 give position 3.
      if (e->eftCount > 0) ri += remProduct * comp;
      // The first level met in a combination supplies its label. Combinations that no level uses
      // keep a null text and length 0, which PutBytes shows as blanks.
      if (si < sliceCount && !slices[si].text) GetLabel(s, m, &slices[si], i, e, sm, false);
      if (pi < panelCount && !panels[pi].text) GetLabel(s, m, &panels[pi], i, e, pm, false);
      if (ri < remCount && !levels[ri].text) GetLabel(s, m, &levels[ri], i, e, rm, true);
    }
    for (int64_t k = 0; k < remCount; k++)
      if (levels[k].length > longestLevel) longestLevel = levels[k].length;
    for (int64_t k = 0; k < sliceCount; k++)
      if (slices[k].length > longestSlice) longestSlice = slices[k].length;
    // The level axis: the components' names, then the remaining variables'.
    char buffer[1024];
    int64_t len = 0;
    auto add = [&](const char* t, int64_t l) {
      if (l <= 0) return;
      if (len > 0 && len < (int64_t)sizeof buffer) buffer[len++] = ' ';
      for (int64_t i = 0; i < l && len < (int64_t)sizeof buffer; i++) buffer[len++] = t[i];
    };
    const LevelizeModel* em = EftModel(m, e);
    for (int32_t k = 0; k < e->eftCount; k++) {
      const LevelizeEft& f = em->efts[e->efts[k]];
      add(f.name, f.nameLength > 0 ? f.nameLength : (f.name ? (int64_t)std::strlen(f.name) : 0));
    }
    for (int32_t k = 0; k < c; k++) {
      if (rm[k] < 0) continue;
      const char* t;
      int64_t l;
      // A label is used only when one variable remains on the axis; several variables are joined
      // by their names.
      VarText(m->classVars[e->classVars[k]], r->variableLabels && remVars == 1 && k == remLast, &t, &l);
      add(t, l);
    }
    // With nothing to name the axis, the plot is skipped with a message, but the caller still gets
    // LSMGR_DONE.
    if (len == 0) {
      xpmlog(kCatalog, 293, veptxt(e->name, -1));
      return LSMGR_DONE;
    }
    axis = veptxt(buffer, len);
  }

  // Step 8: the group of the plots.
  if (!r->outputGroup) {
    // Opened only when the request has no group yet. zlsmgr saw it as null before the call and
    // releases it afterwards.
    ObjectMethodArg a[3] = {vepArgObject(VEP_A_CREATED, nullptr), vepArgText(VEP_A_NAME, veptxt("LSMeanPlots", -1)),
                            vepArgText(VEP_A_LABEL, vepmsg(kCatalog, 244))};
    const int32_t st = wobmth(r->outputParent, nullptr, VEP_M_OPEN_GROUP, 3, a);
    if (st < 0) {
      xprrlog(0, (QorStatus)st);
      xexit(st, 0);
    }
    r->outputGroup = vepArgObjectOut(a[0]);
  }

  // Step 11: one vertical range over the panels.
  double viewMin = M, viewMax = M;
  if (paneled) {
    // The search for the maximum starts from -DBL_MAX because DBL_MIN is a small positive number
    // and would hide negative values. Missing values are skipped, and if none is present the bound
    // itself becomes missing.
    double lo = DBL_MAX, hi = -DBL_MAX;
    for (int32_t i = 0; i < n; i++) {
      // With limits the range has to cover the whole intervals, not just the means.
      const double a = withLimits ? s->lim[2 * i] : s->est[i];
      const double b = withLimits ? s->lim[2 * i + 1] : s->est[i];
      if (Present(a) && a < lo) lo = a;
      if (Present(b) && b > hi) hi = b;
    }
    viewMin = lo < DBL_MAX ? lo : M;
    viewMax = hi > -DBL_MAX ? hi : M;
  }

  // The row record and the cells.
  double* row = static_cast<double*>(Alloc(s, 6 * (int64_t)sizeof(double)));
  s->row = row;
  int32_t index = 1, position = 0;
  const int32_t wGroup = plain ? 1 : (int32_t)longestSlice;
  char* group = static_cast<char*>(Alloc(s, wGroup));
  char* level = static_cast<char*>(Alloc(s, longestLevel));
  // These names refer to cells of the row record whose addresses the columns are bound to.
  // Assigning to them before EmitRow is what puts the values in the row.
  double& mean = row[0];
  double& lcl = row[1];
  double& ucl = row[2];
  VepText* effectName = veptxt(e->name, -1);
  VepText* sliceName = veptxt(slice ? slice->name : "", -1);
  VepText* panelName = veptxt(panel ? panel->name : "", -1);
  VepText* response = r->responseLabel && vepslen(r->responseLabel) > 0 ? r->responseLabel : r->responseName;
  if (!response) response = veptxt("", 0);

  // The columns are bound to MeanPlot's own variables, so one set of cells serves the tables of
  // all panels in turn. The limit columns exist only when there are limits.
  auto openData = [&](Table* t) {
    SetUpTable(t, 245, "MeanPlotData");
    AddColumn(t, 0, wGroup, group, plain ? 208 : 0, sliceName, "Group");
    AddColumn(t, 1, 0, &index, 207, nullptr, "Index");
    AddColumn(t, 1, 0, &position, 221, nullptr, "Position");
    AddColumn(t, 0, (int32_t)longestLevel, level, 0, axis, "Level");
    AddColumn(t, 2, 0, &mean, 248, nullptr, "mean");
    if (withLimits) {
      AddColumn(t, 2, 0, &lcl, 224, nullptr, "lcl");
      AddColumn(t, 2, 0, &ucl, 225, nullptr, "ucl");
    }
    OutTable(t, "Anvo.Graphics.Phantom.MeanPlotData", &r->dataObject);
  };
  // Runs after the table is closed, because the request points to the dataObject slot that
  // OutTable was given. The panel label is read only in paneled mode, so null is fine otherwise.
  auto graph = [&](const Label* panelLabel) {
    if (r->dataOnly) return;
    // Confidence level in percent: alpha 0.05 gives 95.
    const double pct = (1 - r->alpha) * 100;
    VepText* title = paneled ? vepmsgs(kCatalog, 253, effectName, panelName, (int)panelLabel->length, panelLabel->text)
                             : vepmsgs(kCatalog, 249, effectName);
    VepText* description =
        paneled ? vepmsgs(kCatalog, 280, response, effectName, sliceName, panelName, (int)panelLabel->length,
                          panelLabel->text)
        : slice ? vepmsgs(kCatalog, 281, response, effectName, sliceName)
                : vepmsgs(kCatalog, 282, response, effectName);
    if (withLimits) description = veptxts("%k %k.", -1, description, vepmsgs(kCatalog, 287, pct));
    VepText* label = paneled ? vepmsgs(kCatalog, 260, effectName, sliceName, panelName, (int)panelLabel->length,
                                       panelLabel->text)
                     : slice ? vepmsgs(kCatalog, 259, effectName, sliceName)
                             : vepmsgs(kCatalog, 258, effectName);
    // The short axis label takes the response name when the label is longer than it, and the full
    // y-axis text otherwise.
    VepText* slabel = r->responseLabel && r->responseName && vepslen(r->responseLabel) > vepslen(r->responseName)
                          ? r->responseName
                          : s->yText;
    double trans = 0.5;
    if (!plain) {
      // More curves make the value larger: 1 slice gives 0.1, 3 give 0.7 and 9 give 0.9. The test
      // for a negative result matters for a slice count of zero, where the division gives
      // infinity.
      trans = 1 - 0.9 / (double)sliceCount;
      if (trans < 0) trans = 0;
    }
    Dyn dyn[13] = {
        DynText("_Title", title),
        DynText("_Ylabel", s->yText),
        DynText("_Slabel", slabel),
        DynText("_LegTitle", plain ? veptxt(" ", 1) : sliceName),
        DynInt("_Legend", plain ? 0 : 1),
        DynInt("_climits", withLimits && limits ? 1 : 0),
        DynInt("_cband", withLimits && band ? 1 : 0),
        DynInt("_Lines", join ? 1 : 0),
        DynDouble("_trans", trans),
        DynText("_clstr", withLimits ? vepmsgs(kCatalog, 243, pct) : veptxt("", 0)),
    };
    // Has to equal the number of entries initialised above, as CreateGraph reads exactly count of
    // them. The panel range then brings it to 12 of the 13 places.
    int32_t count = 10;
    if (paneled) {
      dyn[count++] = DynDouble("_VIEWMIN", viewMin);
      dyn[count++] = DynDouble("_VIEWMAX", viewMax);
    }
    CreateGraph(s, "MeanPlot", description, label, &r->dataObject, dyn, count);
  };

  if (plain) {
    Table t{r->outputParent, nullptr, nullptr};
    PutBytes(group, wGroup, "1", 1);
    index = 1;
    openData(&t);
    for (int32_t p = 0; p < n; p++) {
      // Position follows the sorted order while values and labels use the original level number.
      // Estimates 3, 1, 2 in ascending order make order 1, 2, 0, so position 1 shows level 1.
      const int32_t l = order[p];
      position = p + 1;
      mean = s->est[l];
      lcl = withLimits ? s->lim[2 * l] : M;
      ucl = withLimits ? s->lim[2 * l + 1] : M;
      PutBytes(level, (int32_t)longestLevel, levels[l].text, levels[l].length);
      EmitRow(&t);
    }
    CloseTable(&t);
    graph(nullptr);
    return LSMGR_DONE;
  }

  // Sliced and paneled modes: one data object (and graph) per panel.
  for (int64_t p = 0; p < panelCount; p++) {
    bool any = false;
    // Only the curves are reset; the slice labels were built once and serve all panels.
    for (int64_t k = 0; k < sliceCount; k++) slices[k].est = slices[k].lo = slices[k].hi = nullptr;
    for (int32_t i = 0; i < n; i++) {
      // Without a panel effect the index is 0 for all levels, so the single pass takes them all.
      if (FindLevel(i, e, pm, nullptr) != p) continue;
      any = true;
      int32_t comp = 0;
      const int32_t si = FindLevel(i, e, sm, nullptr);
      int64_t ri = FindLevel(i, e, rm, &comp);
      if (e->eftCount > 0) ri += remProduct * comp;
      if (si >= sliceCount || ri >= remCount) continue;
      Label& sl = slices[si];
      // A curve is allocated when the panel first has a level for that slice, and it starts out
      // missing. Positions the effect does not have therefore stay missing instead of showing as
      // zero.
      if (!sl.est) {
        sl.est = static_cast<double*>(Alloc(s, remCount * (int64_t)sizeof(double)));
        sl.lo = static_cast<double*>(Alloc(s, remCount * (int64_t)sizeof(double)));
        sl.hi = static_cast<double*>(Alloc(s, remCount * (int64_t)sizeof(double)));
        for (int64_t k = 0; k < remCount; k++) sl.est[k] = sl.lo[k] = sl.hi[k] = M;
      }
      sl.est[ri] = s->est[i];
      sl.lo[ri] = withLimits ? s->lim[2 * i] : M;
      sl.hi[ri] = withLimits ? s->lim[2 * i + 1] : M;
    }
    // A panel combination that no level uses gets neither a data object nor a graph.
    if (paneled && !any) continue;
    Table t{r->outputParent, nullptr, nullptr};
    openData(&t);
    for (int64_t k = 0; k < sliceCount; k++) {
      const Label& sl = slices[k];
      index = (int32_t)k + 1;
      PutBytes(group, wGroup, sl.text, sl.length);
      bool written = false;
      bool someMean = false;
      // A slice whose means are all missing is treated like one without a curve and gets the
      // single placeholder row below.
      if (sl.est)
        for (int64_t q = 0; q < remCount; q++) someMean = someMean || Present(sl.est[q]);
      if (someMean && remCount > 0) {
        for (int64_t q = 0; q < remCount; q++) {
          PutBytes(level, (int32_t)longestLevel, levels[q].text, levels[q].length);
          // The position is tied to the axis combination and rows with missing means are still
          // written, so the same position means the same level in each slice.
          position = (int32_t)q + 1;
          mean = sl.est[q];
          // Limits are blanked along with a missing mean, so no interval appears without its
          // point.
          const bool has = Present(mean);
          lcl = has ? sl.lo[q] : M;
          ucl = has ? sl.hi[q] : M;
          EmitRow(&t);
          written = true;
        }
      }
      if (!written) {
        // The slice still shows in the legend.
        PutBytes(level, (int32_t)longestLevel, nullptr, 0);
        // All values are missing here, so the row carries just the group and its index.
        position = 1;
        mean = lcl = ucl = M;
        EmitRow(&t);
      }
    }
    CloseTable(&t);
    graph(paneled ? &panels[p] : nullptr);
  }
  return LSMGR_DONE;
}

}  // namespace lsmplot
