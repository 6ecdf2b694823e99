// The one-way plots of a model with a single CLASS variable: the fitted line
// of every level over the observations (one covariate), or the box plot of
// the dependent by level (no covariate). Two hidden data objects carry the
// plot's data: the coefficients per level ("CovByClass") and the
// observations grouped by level ("GroupedData").
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver/ktl_driver.h"
#include "state/ktl_stages.h"
#include "means/means_output.h"
#include "output/ktl_fit_graphics.h"
#include "output/ktl_id_columns.h"
#include "pass/ktl_pass.h"
#include "qor/effects/levelize.h"
#include "qor/runtime/object_methods.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "qor/status.h"
#include "qor/vep.h"
#include "state/ktl_context.h"
#include "tables/ktl_tables.h"

// Shorter lists come first and equal lengths are ordered by their raw bytes, a fixed order rather
// than a numeric one. CovByClass depends on the first rule: an empty set, when present, is at
// position 0. The sort works in place and moves only the count and pointer, not the index lists.
void ShellSortComb(KtlCombination* list, int32_t count) {
  auto before = [](const KtlCombination& a, const KtlCombination& b) {
    if (a.count != b.count) return a.count < b.count;
    return std::memcmp(a.indexes, b.indexes, sizeof(int32_t) * (size_t)a.count) < 0;
  };
  // The last gap is 1, which finishes as a plain insertion sort; with 0 or 1 elements the gap
  // starts at 0 and nothing runs.
  for (int32_t gap = count / 2; gap > 0; gap /= 2)
    for (int32_t i = gap; i < count; i++) {
      KtlCombination item = list[i];
      int32_t j = i;
      for (; j >= gap && before(item, list[j - gap]); j -= gap) list[j] = list[j - gap];
      list[j] = item;
    }
}

namespace {

// Works on a field of fixed width that needs no terminator. A negative width counts as 0, and an
// all-blank field gives an empty string.
std::string trimmed(const char* text, int32_t width) {
  std::string t(text, (size_t)std::max(width, 0));
  const size_t a = t.find_first_not_of(' ');
  return a == std::string::npos ? std::string() : t.substr(a, t.find_last_not_of(' ') - a + 1);
}
std::string nameOf(const QorVarDesc* d) { return d ? std::string(d->name, (size_t)d->nameLength) : std::string(); }
std::string labelOf(const QorVarDesc* d) {
  return d && d->label && d->labelLength > 0 ? std::string(d->label, (size_t)d->labelLength) : std::string();
}
// The label when it is shorter than the name, else the name.
std::string shortLabel(const QorVarDesc* d) {
  // A label of the same length as the name loses to the name, as does an empty one.
  const std::string n = nameOf(d), l = labelOf(d);
  return !l.empty() && l.size() < n.size() ? l : n;
}

bool sameList(const std::vector<int32_t>& a, const std::vector<int32_t>& b) { return a == b; }

// One model effect: its CLASS variables (sorted, each once) and its
// continuous variables.
struct EffectSummary {
  int32_t effect;
  std::vector<int32_t> classes, conts;
  int32_t classSet = -1, contList = -1;  // positions among the sorted distinct sets
};

// The distinct sets of one kind, sorted.
std::vector<std::vector<int32_t>> distinct(const std::vector<EffectSummary>& effects, bool classes) {
  std::vector<std::vector<int32_t>> lists;
  for (const auto& e : effects) {
    const auto& l = classes ? e.classes : e.conts;
    if (std::none_of(lists.begin(), lists.end(), [&](const std::vector<int32_t>& x) { return sameList(x, l); }))
      lists.push_back(l);
  }
  std::vector<KtlCombination> combos(lists.size());
  // The combinations point into lists, so lists must not change until the sorted copies below are
  // made.
  for (size_t i = 0; i < lists.size(); i++) combos[i] = KtlCombination{(int32_t)lists[i].size(), lists[i].data()};
  ShellSortComb(combos.data(), (int32_t)combos.size());
  std::vector<std::vector<int32_t>> sorted;
  for (const auto& c : combos) sorted.emplace_back(c.indexes, c.indexes + c.count);
  return sorted;
}

int32_t positionOf(const std::vector<std::vector<int32_t>>& lists, const std::vector<int32_t>& l) {
  for (size_t i = 0; i < lists.size(); i++)
    if (sameList(lists[i], l)) return (int32_t)i;
  return -1;
}

// The texts of one CLASS variable: the labelled level and the level.
struct ClassTexts {
  std::string name;
  // The two buffers and index are bound to table columns by address. Once columns exist, set may
  // only overwrite their contents; resizing a buffer would leave a column pointing at freed
  // memory.
  int32_t levelWidth = 1, labelledWidth = 2;
  std::vector<char> labelled, level;
  int32_t index = 0;
  void set(const LevelizeClassVar& v, int32_t l) {
    std::fill(labelled.begin(), labelled.end(), ' ');
    std::fill(level.begin(), level.end(), ' ');
    // The index counts from 1 and is stored even when the level has no text, so level -1 gives
    // index 0 and blank texts.
    index = l + 1;
    if (l < 0 || l >= v.levelCount || !v.levelTexts) return;
    const std::string t = trimmed(v.levelTexts[l], v.formatWidth);
    char buf[4096];
    std::snprintf(buf, sizeof buf, "%*s=%*s", (int)name.size(), name.c_str(), (int)t.size(), t.c_str());
    // Copies without a terminator and leaves the last character blank. Name "drug" with level "10"
    // gives "drug=10" followed by blanks.
    std::memcpy(labelled.data(), buf, std::min(std::strlen(buf), labelled.size() - 1));
    std::memcpy(level.data(), t.data(), std::min(t.size(), level.size() - 1));
  }
};

// A column bound to a cell, with its label (none: the name) and the generic
// column of the templates it stands for.
void addColumn(KtlTableRec* rec, int32_t type, void* cell, const std::string& name, const std::string& label,
               const char* generic, int32_t width = 0) {
  // Six slots are exactly the most this function fills: type, width, cell, name, label and
  // template. A further argument needs a larger array.
  ObjectMethodArg a[6];
  int32_t n = 0;
  a[n++] = vepArgInt(VEP_A_COLUMN_TYPE, type);
  if (type == VEP_COL_FIXED_CHARS) a[n++] = vepArgInt(VEP_A_CHAR_LENGTH, width);
  a[n++] = vepArgAddress(VEP_A_BOUND, cell);
  a[n++] = vepArgText(VEP_A_NAME, veptxt(name.c_str(), -1));
  a[n++] = vepArgText(VEP_A_LABEL, veptxt(label.empty() ? name.c_str() : label.c_str(), -1));
  if (generic) a[n++] = vepArgText(VEP_A_TEMPLATE, veptxt(generic, -1));
  // A negative status ends the step through zvepexit; zero and positive values count as success.
  const int32_t st = wobmth(rec->currentTable, nullptr, VEP_M_ADD_COLUMN, n, a);
  if (st < 0) zvepexit((QorStatus)st);
}
std::string labelOrName(const QorVarDesc* d) { return labelOf(d).empty() ? nameOf(d) : labelOf(d); }

void graph(const char* name, VepText* label, VepText* title, const char* templatePath, void** data, int32_t count,
           int32_t panelSize) {
  KtlContext* ctx = ktlContext();
  ObjectMethodArg a[12];
  int32_t k = 0;
  a[k++] = vepArgText(VEP_A_NAME, veptxt(name, -1));
  a[k++] = vepArgText(VEP_A_LABEL, label);
  a[k++] = vepArgText(VEP_A_TEMPLATE, veptxt(templatePath, -1));
  a[k++] = vepArgList(VEP_A_DATA_OBJECTS, count, data);
  // A positive panel size adds the two panel arguments and also selects the panel method at the
  // call; zero gives a single graph.
  if (panelSize > 0) {
    a[k++] = vepArgText(VEP_A_PANEL_VARIABLE, veptxt("_DFClass1", -1));
    a[k++] = vepArgInt(VEP_A_PANEL_SIZE, panelSize);
  }
  a[k++] = vepArgText(VEP_A_DYN_NAME, veptxt("_TITLE", -1));
  a[k++] = vepArgText(VEP_A_VALUE, title);
  const int32_t st = wobmth(ctx->tables->manager, nullptr, panelSize > 0 ? VEP_M_PANEL_GRAPH : VEP_M_GRAPH, k, a);
  if (st < 0) zvepexit((QorStatus)st);
}

}  // namespace

// Builds up to two data objects in sequence and then at most one graph from them. The first object
// holds one row of line coefficients per level, the second one row per usable observation. A model
// that fits neither plot still gets its data objects, but no graph.
void CovByClass(int32_t dependent) {
  KtlContext* ctx = ktlContext();
  ZktPass* pass = &ctx->pass;
  KtlTableRec* rec = ctx->tables;
  const LevelizeModel* model = pass->model;
  const KtlPattern& pattern = pass->patterns[pass->currentPattern - 1];
  // Two numberings are in use: dependent is the position within the pattern and selects the
  // solution vector, while depIndex selects the response, its count and its value in an
  // observation.
  const int32_t depIndex = pattern.dependents[dependent];
  if (ktlPointLimitExceeded(ctx, pass->usedCount[depIndex])) return;

  // The effect summary, the intercept first when the model has one.
  std::vector<EffectSummary> effects;
  for (int32_t e = pass->firstEffect; e <= pass->lastEffect && e < model->effectCount; e++) {
    const LevelizeEffect& eff = model->effects[e];
    EffectSummary s;
    s.effect = e;
    s.classes.assign(eff.classVars, eff.classVars + eff.classCount);
    // Sorting and removing repeats makes the order of crossing irrelevant: class variables (2, 1)
    // and (1, 2) become the same set.
    std::sort(s.classes.begin(), s.classes.end());
    s.classes.erase(std::unique(s.classes.begin(), s.classes.end()), s.classes.end());
    // Continuous variables keep their order and repeats, so x*x stays distinct from x.
    s.conts.assign(eff.contVars, eff.contVars + eff.contCount);
    for (const auto& other : effects)
      if (other.classes == s.classes && other.conts == s.conts) {
        // Each pair of class set and continuous list has one coefficient slot. A second effect
        // with the same pair would overwrite the first, so the function logs a message and stops
        // before any output.
        xpmlog(172, 407);
        return;
      }
    effects.push_back(s);
  }
  const auto classSets = distinct(effects, true), contLists = distinct(effects, false);
  for (auto& e : effects) {
    e.classSet = positionOf(classSets, e.classes);
    e.contList = positionOf(contLists, e.conts);
  }
  // The single CLASS variable may stand beside an empty set, which comes from the intercept or a
  // pure covariate. A model with intercept, A and x has class sets {} and {A} and lists {} and
  // {x}, which makes it an ancova; without x only the list {} remains and it becomes a box plot.
  const bool oneClass = (classSets.size() == 1 && classSets[0].size() == 1) ||
                        (classSets.size() == 2 && classSets[0].empty() && classSets[1].size() == 1);
  const bool ancova = oneClass && contLists.size() == 2 && contLists[0].empty() && contLists[1].size() == 1;
  const bool box = oneClass && contLists.size() == 1 && contLists[0].empty();
  // The empty set sorts first, so the last set holds the CLASS variable in both accepted forms.
  // The value -1 means that nothing is grouped.
  const int32_t plotted = oneClass ? classSets.back()[0] : -1;

  // Texts of the CLASS variables, as wide as their longest level.
  const int32_t nk = model->classCount, nc = model->contCount;
  // Sized once and never extended, because the columns hold addresses inside its elements.
  std::vector<ClassTexts> texts((size_t)nk);
  for (int32_t c = 0; c < nk; c++) {
    const LevelizeClassVar& v = model->classVars[c];
    ClassTexts& t = texts[(size_t)c];
    t.name = nameOf(v.hostVar);
    for (int32_t l = 0; l < v.levelCount && v.levelTexts; l++)
      t.levelWidth = std::max<int32_t>(t.levelWidth, (int32_t)trimmed(v.levelTexts[l], v.formatWidth).size());
    // The extra 1 is the equals sign: "drug" with levels up to 7 characters needs 4 + 1 + 7 = 12.
    t.labelledWidth = (int32_t)t.name.size() + 1 + t.levelWidth;
    t.labelled.assign((size_t)t.labelledWidth + 1, ' ');
    t.level.assign((size_t)t.levelWidth + 1, ' ');
  }
  const QorVarDesc* depVar = pass->levelizer.responses[depIndex].hostVar;
  // Adds three columns per CLASS variable, with prefix L for the coefficients and D for the
  // observations: _LClass1, _LIClass1 and _LFClass1, for instance. Both objects bind the same
  // cells, so the first is closed before the second is filled.
  auto classColumns = [&](const char* prefix) {
    for (int32_t c = 0; c < nk; c++) {
      ClassTexts& t = texts[(size_t)c];
      const std::string n = std::to_string(c + 1), label = labelOrName(model->classVars[c].hostVar);
      addColumn(rec, VEP_COL_FIXED_CHARS, t.labelled.data(), std::string("_") + prefix + "Class" + n, label, "classvar",
                t.labelledWidth);
      addColumn(rec, VEP_COL_INT32, &t.index, std::string("_") + prefix + "IClass" + n, "", "classidx");
      addColumn(rec, VEP_COL_FIXED_CHARS, t.level.data(), std::string("_") + prefix + "FClass" + n, label, "classvar",
                t.levelWidth);
    }
  };
  const std::string plottedNumber = std::to_string(plotted + 1);

  // Handles are stored in the order of creation. For ANOVA the coefficient object is skipped, and
  // the observations take slot 0 with a count of 1.
  void* kept[2] = {nullptr, nullptr};
  int32_t keptCount = 0;
  if (!(ctx->procFlags & KTL_PROC_ANOVA)) {
    // The coefficients of every level's line.
    const double* solution = ctx->fitSolution + (int64_t)dependent * pass->p;
    // One slot per continuous list, bound to columns by address. The missing values in base mean
    // that no effect without CLASS variables has been met.
    std::vector<double> coef(contLists.size(), 0.0), base(contLists.size(), qorMissing());
    ktltsu(rec, "CovByClass", 410);
    classColumns("L");
    int32_t covar = 0;
    std::string joinedLabel;
    for (size_t h = 0; h < contLists.size(); h++) {
      if (contLists[h].empty()) {
        addColumn(rec, VEP_COL_DOUBLE, &coef[h], "Intercept", "", "covariate");
        continue;
      }
      // Names of a product are joined with an asterisk, so x and z give "x*z". A variable's own
      // label is used only when it is the single list and has a single variable.
      std::string label;
      for (int32_t v : contLists[h]) {
        const QorVarDesc* d = model->contVars[v].hostVar;
        label += (label.empty() ? "" : "*") + (contLists.size() == 1 && contLists[h].size() == 1 && !labelOf(d).empty()
                                                    ? labelOf(d)
                                                    : nameOf(d));
      }
      // Replaced on each pass, so the last non-empty list supplies the short axis label.
      joinedLabel = contLists[h].size() == 1 ? shortLabel(model->contVars[contLists[h][0]].hostVar) : label;
      addColumn(rec, VEP_COL_DOUBLE, &coef[h], "_LCovar" + std::to_string(++covar), label, "covariate");
    }
    if (plotted >= 0) {
      ktltdyn(rec, "_GROUPLBY", ("_LFClass" + plottedNumber).c_str());
      ktltdyn(rec, "_GROUPLINDEX", ("_LIClass" + plottedNumber).c_str());
    }
    if (!joinedLabel.empty()) ktltdyn(rec, "_SHORTXLABEL", joinedLabel.c_str());
    ktltini(rec);
    mnRegisterGraphData(rec, "anvo.KTL.Phantom.CovByClass", &kept[keptCount++]);
    // The order of the sets matters: the empty one comes first, so base is complete before any
    // level's row is added to it.
    for (size_t set = 0; set < classSets.size(); set++) {
      // The first effect of a set supplies the column count and the level table; the other effects
      // of the set are read at the same k.
      const EffectSummary* first = nullptr;
      for (const auto& e : effects)
        if (e.classSet == (int32_t)set && !first) first = &e;
      if (!first) continue;
      const LevelizeEffect& fe = model->effects[first->effect];
      for (int32_t k = 0; k < fe.columnCount; k++) {
        for (size_t i = 0; i < first->classes.size(); i++) {
          const int32_t c = first->classes[i];
          // Without a level table the column number is the level itself. With one, row k holds a
          // level per variable: for two variables, k = 3 and q = 1 read entry 7.
          int32_t level = k;
          if (fe.levelTable) {
            for (int32_t q = 0; q < fe.classCount; q++)
              if (fe.classVars[q] == c) level = fe.levelTable[(int64_t)k * fe.classCount + q];
          }
          texts[(size_t)c].set(model->classVars[c], level);
        }
        std::fill(coef.begin(), coef.end(), 0.0);
        for (const auto& e : effects) {
          if (e.classSet != (int32_t)set) continue;
          const LevelizeEffect& ee = model->effects[e.effect];
          // The cap keeps k inside an effect that has fewer columns than the first one of its set.
          const int32_t column = ee.firstColumn + std::min(k, ee.columnCount - 1);
          // A column that was not swept has no estimate of its own and counts as 0.
          coef[(size_t)e.contList] = ctx->swept && ctx->swept[column] ? solution[column] : 0.0;
        }
        if (first->classes.empty()) {
          // The set without CLASS variables writes no row; its coefficients are kept as the part
          // common to all levels.
          base = coef;
          continue;
        }
        // The comparison with itself fails only for a missing value, that is, when there is no
        // common part. With intercept 5 and slope 2 in base, a level with 1 and -0.5 is written as
        // 6 and 1.5.
        if (base[0] == base[0])
          for (size_t h = 0; h < coef.size(); h++) coef[h] += base[h];
        ktltput(rec);
      }
    }
    ktltcls(rec);
  }

  // The observations grouped by level.
  const int32_t ngroup = plotted >= 0 ? std::max(model->classVars[plotted].levelCount, 0) : 0;
  char obsText[16] = {};
  // Holds at least one element even without covariates. Its elements are bound to columns below,
  // so it must keep its size from here on.
  std::vector<double> covars((size_t)std::max(nc, 1));
  double y = 0;
  int32_t frequency = 1;
  IdColumns ids;
  readIds(ctx, &ids);
  ktltsu(rec, "GroupedData", 411);
  ktltdynd(rec, "_NGROUP", ngroup);
  ktltdynd(rec, "_OVERALLF", ctx->overallF);
  ktltdynd(rec, "_OVERALLP", ctx->overallP);
  ktltdyn(rec, "_DEPVAR", nameOf(depVar).c_str());
  if (plotted >= 0) {
    ktltdyn(rec, "_GROUPDBY", ("_DClass" + plottedNumber).c_str());
    ktltdyn(rec, "_GROUPDFBY", ("_DFClass" + plottedNumber).c_str());
    ktltdyn(rec, "_GROUPDINDEX", ("_DIClass" + plottedNumber).c_str());
    ktltdyn(rec, "_CLASSVAR", texts[(size_t)plotted].name.c_str());
  }
  if (nk == 1) ktltdyn(rec, "_SHORTCLABEL", shortLabel(model->classVars[0].hostVar).c_str());
  ktltdyn(rec, "_SHORTYLABEL", shortLabel(depVar).c_str());
  ktltas(rec, 8, obsText, "_DObs", 412);
  classColumns("D");
  for (int32_t k = 0; k < nc; k++)
    addColumn(rec, VEP_COL_DOUBLE, &covars[(size_t)k], "_DCovar" + std::to_string(k + 1),
              labelOrName(model->contVars[k].hostVar), "covariate");
  addColumn(rec, VEP_COL_DOUBLE, &y, "_Depen", labelOrName(depVar), "gendependent");
  ktltai(rec, &frequency, "_FREQ", 413);
  // Each ID variable is bound to its own cell by type: characters to a text buffer of the
  // variable's length, all others to a double.
  for (size_t i = 0; i < ids.desc.size(); i++) {
    const QorVarDesc& v = ids.desc[i];
    const std::string name = "_ID" + std::to_string(i + 1);
    if (v.type == QOR_VAR_CHARACTER)
      addColumn(rec, VEP_COL_FIXED_CHARS, ids.texts[i].data(), name, labelOrName(&v), "CID", (int32_t)v.length);
    else
      addColumn(rec, VEP_COL_DOUBLE, &ids.numbers[i], name, labelOrName(&v), "NID");
  }
  ktltini(rec);
  mnRegisterGraphData(rec, "anvo.KTL.Phantom.GroupedData", &kept[keptCount++]);
  KtlObservation obs{};
  // The additional element keeps both buffers non-empty even if the pass has no dependents.
  std::vector<double> values((size_t)pass->dependentCount + 1);
  std::vector<uint8_t> usable((size_t)pass->dependentCount + 1);
  obs.y = values.data();
  obs.usable = usable.data();
  // The data are read from the start once per level, which delivers the rows grouped by level
  // without storing or sorting them. Within a level they keep the order of reading; five levels
  // mean five passes.
  for (int32_t L = 0; L < ngroup; L++) {
    int32_t position = 0;
    zktReadStart(ctx);
    while (zktReadNext(ctx, &obs)) {
      // Counted before any test, so the number shown is the observation's place among all those
      // read, skipped ones included, and is the same in every pass.
      position++;
      if (obs.status <= 0) continue;
      bool all = true;
      // Checks every dependent of the pattern, but the outcome matters only when the pass demands
      // complete cases. Otherwise only this dependent has to be present.
      for (int32_t k = 0; k < pattern.count && all; k++) all = obs.usable[pattern.dependents[k]] != 0;
      if (pass->completeCases && !all) continue;
      // True only for a value that is not missing, so the plot gets no row without a response.
      if (!(obs.y[depIndex] == obs.y[depIndex])) continue;
      // Taken after zktReadNext, since the levels must belong to the observation just read.
      const int32_t* levels = pass->levelizer.levels;
      if (levels[plotted] != L) continue;
      // Comes after all the tests, so it is called only for observations that are written.
      if (ids.group) xyvget(ids.group, nullptr);
      // The fraction is dropped: a frequency of 2.7 is stored as 2.
      frequency = (int32_t)obs.frequency;
      for (int32_t c = 0; c < nk; c++) texts[(size_t)c].set(model->classVars[c], levels[c]);
      for (int32_t k = 0; k < nc; k++) covars[(size_t)k] = pass->levelizer.contValues[k];
      y = obs.y[depIndex];
      char buf[32];
      std::snprintf(buf, sizeof buf, "%-8d", (int)position);
      // The column is 8 characters wide without a terminator: position 42 is written as "42" and
      // six blanks.
      std::memcpy(obsText, buf, 8);
      ktltput(rec);
    }
  }
  // The object is closed before its handle goes to a graph below.
  ktltcls(rec);

  if (ancova) {
    // The index is valid because ancova requires two lists, the second with exactly one variable.
    const std::string cov = nameOf(model->contVars[contLists[1][0]].hostVar);
    graph("ANCOVAPlot", vepmsg(172, 414),
          vepmsgs(172, 435, nameOf(depVar).c_str(), texts[(size_t)plotted].name.c_str(), cov.c_str()),
          "Anvo.KTL.Graphics.ANCOVAPlot", kept, keptCount, 0);
  } else if (box) {
    // Weights lead only to a logged message; the box plot is still drawn.
    if (pass->haveWeight) xpmlog(172, 408);
    // A panel count is passed on only if one was given; the 0 otherwise selects a single graph.
    graph("BoxPlot", vepmsg(172, 415), vepmsgs(172, 436, nameOf(depVar).c_str(), texts[(size_t)plotted].name.c_str()),
          "Anvo.KTL.Graphics.BoxPlot", kept, keptCount, ctx->plots.panelGiven ? ctx->plots.panelCount : 0);
  }
}
