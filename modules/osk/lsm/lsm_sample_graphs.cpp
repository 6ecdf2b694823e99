// The PLOTS= requests of the LS-means statements and the graphs of a sampled
// model: the draws of every difference kept in the order of the comparisons,
// box plots of the draws (long form: one row per draw and group) and panels of
// their distributions (wide form: one row per draw, one column each).
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/osk_model_state.h"
#include "core/osk_service.h"
#include "inference/osk_linear.h"
#include "lsm/lsm_graphs.h"
#include "lsm/lsm_sample.h"
#include "lsm/lsm_statement.h"
#include "qor/effects/levelize_model.h"
#include "qor/gcb.h"
#include "qor/hypotheses/lmatrix.h"
#include "qor/parsed_statement.h"
#include "qor/services.h"
#include "qor/status.h"
#include "tables/osk_table.h"
#include "tables/osk_table_calls.h"

using namespace osklsm;
using osktbl::call;
using osktbl::lit;
using osktbl::msg;
using osktbl::text;
using osktbl::txt;

namespace {

// Decides from the parsed options which plots a statement gets, and draws those of a sampled
// model. ParseGraphics stores the settings and may switch on comparisons that a plot needs, so it
// has to run before the differences are computed. For a sample, zlmlsmSampleAllDiffs then stores
// the draws of each comparison, and oskSampleGraphs calls the box plot and panel functions once
// per scale. Both get labelled draws from groupsOf, write them to a hidden table and start graphs
// that refer to it by its path.
OskModelState* stateOf(OskContext* b) { return static_cast<OskModelState*>(b->modelState); }
OskLsmDraws* drawsOf(OskLsmStatement* st) { return static_cast<OskLsmDraws*>(st->sampleFile); }

bool flag(const OskLsmStatement* st, int32_t k) { return qorStatementBit(st->statement, k); }
// Returns absent when the slot does not exist, was not given or holds a list, so callers state
// their default at the call.
double slot(const OskLsmStatement* st, int32_t k, double absent) {
  const OptionSlot* s = qorStatementSlot(st->statement, k);
  return s && s->present && !s->isList ? s->value : absent;
}

void warn(OskContext* b, int32_t number) {
  xpmlog(505, number);
  b->byWarning = 1;
}

// The comparisons in their order: the LS-mean each starts from and the one
// (or the average, -1) it takes away.
struct Pair {
  int32_t first, second;
};
// Fixes the order that zlmlsmSampleAllDiffs stores by and groupsOf reads by. Both must see the
// same set and options, or labels and draws would no longer match.
std::vector<Pair> comparisons(const OskLsmStatement* st, int32_t n) {
  std::vector<Pair> pairs;
  if (st->control) {
    const int32_t c = st->controlIndex;
    for (int32_t j = 1; j < n; j++) {
      // Skips the control itself: with n = 4 and c = 2, j = 1, 2, 3 gives t = 0, 1, 3. Type -4
      // puts the control first, the other types put it second.
      const int32_t t = j <= c ? j - 1 : j;
      pairs.push_back(st->diffType == -4 ? Pair{c, t} : Pair{t, c});
    }
  } else if (st->anom) {
    for (int32_t j = 0; j < n; j++) pairs.push_back({j, -1});
  } else {
    // Each pair once, with the lower row first: three LS-means give (0,1), (0,2) and (1,2).
    for (int32_t i = 0; i + 1 < n; i++)
      for (int32_t j = i + 1; j < n; j++) pairs.push_back({i, j});
  }
  return pairs;
}

// The level text of set row j: the effect's name and levels for an LS-mean
// label, the class variables' names and values inside a difference's label.
std::string levelText(OskContext* b, OskLsmStatement* st, int32_t j, bool withName) {
  OskModelState* ms = stateOf(b);
  std::vector<char> buffer((size_t)ms->textBufferSize + 1024, ' ');
  const int32_t row = effectRow(st, j);
  // The class form is used just for a difference label of an effect whose eftCount is 0. A
  // negative length from either call is treated as empty text.
  int32_t n = withName || st->effect->eftCount > 0
                  ? zlmnameEffectName(buffer.data(), ms->levelizedModel, st->effect, row, 0)
                  : zlmnameClassName(buffer.data(), ms->levelizedModel, st->effect, nullptr, row);
  if (n < 0) n = 0;
  std::string s(buffer.data(), (size_t)n);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string averageText() {
  const char* a = vepgstr(vepmsg(505, 318));
  return a ? a : "";
}

// The groups of the graphs: their labels and their draws (empty: one missing value).
struct Group {
  std::string label;
  std::vector<double> values;
};

// Builds one group per comparison or LS-mean, with each draw already on the requested scale. For
// differences zlmlsmSampleAllDiffs must have run, since the values are taken from its records.
std::vector<Group> groupsOf(OskContext* b, OskLsmStatement* st, int32_t scale) {
  std::vector<Group> groups;
  OskLsmDraws* d = drawsOf(st);
  LMatrix* set = currentSet(st);
  const int32_t* nonEst = currentNonEst(st);
  const int32_t n = set->rows, p = d->columns;
  if (st->inDiffs) {
    const std::vector<Pair> pairs = comparisons(st, n);
    // The bound on diffRecords stops the loop at the stored records, so with no stored differences
    // there are no groups.
    for (size_t q = 0; q < pairs.size() && (int64_t)q < d->diffRecords; q++) {
      Group g;
      g.label = levelText(b, st, pairs[q].first, false) + " - " +
                (pairs[q].second >= 0 ? levelText(b, st, pairs[q].second, false) : averageText());
      const int64_t k = d->diffLengths[q];
      // Record q starts at q * count. Storage uses at least 1 per record, which agrees whenever
      // there are draws, and without draws the length is 0 and nothing is read.
      for (int64_t i = 0; i < k; i++) g.values.push_back(ScaleIt(d->diffValues[(int64_t)q * d->count + i], b, st, scale));
      groups.push_back(g);
    }
    return groups;
  }
  std::vector<double> v((size_t)(d->count > 0 ? d->count : 1));
  for (int32_t j = 0; j < n; j++) {
    Group g;
    g.label = levelText(b, st, j, true);
    // A non-estimable LS-mean keeps its label but gets no values, so it still has its place in the
    // graphs.
    if (!nonEst[j]) {
      const int64_t k = sampleValues(st, set->values + (int64_t)j * p, v.data());
      for (int64_t i = 0; i < k; i++) g.values.push_back(ScaleIt(v[(size_t)i], b, st, scale));
    }
    groups.push_back(g);
  }
  return groups;
}

// Registers the table as hidden phantom data of the template; its path handle
// goes to *path for the graph.
void registerPhantom(OskTable* t, const char* templateName, void** path) {
  // The first argument starts empty and is read back after the call as the table's output
  // instance. The 5 passed below must equal the number of entries here.
  ObjectMethodArg a[] = {vepArgObject(0, nullptr), vepArgObject(0, t->tableObject),
                         txt(VEP_A_TEMPLATE, text(templateName)), vepArgFlag(VEP_A_HIDDEN, 1),
                         vepArgHandleSlot(VEP_A_OUTPUT_PATH, path)};
  call(t->outputObject, VEP_M_REGISTER, a, 5);
  t->outputInstance = vepArgObjectOut(a[0]);
}

VepText* graphTemplate(OskTable* t, const char* leaf) {
  return veptxts("%k.%k", -1, t->templateRoot, text(leaf));
}

// The title of the sampled graphs of an LSMEANS or SLICE statement.
VepText* titleOf(OskLsmStatement* st, int32_t scale, bool hist) {
  // The message number is picked by [scale][differences], so scale must be 0 to 3. Without a
  // slice, hist with scale 1 and differences gives 446.
  const bool d = st->inDiffs != 0;
  int32_t m;
  if (st->isSlice) {
    const int32_t on[4][2] = {{335, 334}, {450, 449}, {438, 437}, {438, 437}};
    const int32_t off[4][2] = {{341, 340}, {456, 455}, {444, 443}, {444, 443}};
    m = (hist ? on : off)[scale][d ? 1 : 0];
    return vepmsgs(505, m, st->effect->name, st->sliceText ? st->sliceText : "");
  }
  const int32_t on[4][2] = {{330, 331}, {445, 446}, {433, 434}, {433, 457}};
  const int32_t off[4][2] = {{336, 337}, {451, 452}, {439, 440}, {439, 458}};
  m = (hist ? on : off)[scale][d ? 1 : 0];
  return vepmsgs(505, m, st->effect->name);
}

// One dynamic value for a template, where kind tells pushDyn which of the three value fields to
// read.
struct Dyn {
  const char* name;
  VepText* textValue;
  int32_t integer;
  double number;
  int kind;  // 0 text, 1 integer, 2 double
};
// Appends two arguments, the name and then its value. They have to stay next to each other, so a
// caller must not insert anything between them.
void pushDyn(std::vector<ObjectMethodArg>* a, std::vector<std::string>* names, const Dyn& d) {
  names->push_back(d.name);
  a->push_back(vepArgText(VEP_A_DYN_NAME, veptxt(d.name, (int64_t)std::strlen(d.name))));
  if (d.kind == 0) a->push_back(vepArgText(VEP_A_VALUE, d.textValue));
  else if (d.kind == 1) a->push_back(vepArgInt(VEP_A_VALUE, d.integer));
  else a->push_back(vepArgDouble(VEP_A_VALUE, d.number));
}
Dyn textDyn(const char* name, const std::string& value) {
  return {name, veptxt(value.c_str(), (int64_t)value.size()), 0, 0, 0};
}
Dyn intDyn(const char* name, int32_t v) { return {name, nullptr, v, 0, 1}; }
Dyn doubleDyn(const char* name, double v) { return {name, nullptr, 0, v, 2}; }

}  // namespace

// On the mean scale this borrows the statement's OskLinear and overwrites its Estimate, StdErr and
// Mu. Call it only when the row held there is no longer needed.
double ScaleIt(double value, OskContext* b, OskLsmStatement* st, int32_t scale) {
  if (scale == OSK_SCALE_MEAN) {
    OskLinear* lin = st->linear;
    lin->Estimate = value;
    // A single draw has no standard error, and a missing one keeps the previous row's value out of
    // the conversion.
    lin->StdErr = qorMissing();
    zlmlinmu(b, lin, 1, 0);
    return lin->Mu;
  }
  if (scale == OSK_SCALE_EXP || scale == OSK_SCALE_ODDS) return oskScaleExp(value);
  return value;
}

// Given rows or columns are cut to 3, and if only one is given the other is 3. A panel therefore
// never has more than 9 cells, which the cell loop of zoskgrDistPanel counts on. Zero or less
// means not given.
void oskDistPanelLayout(int32_t n, int32_t rows, int32_t columns, int32_t* r, int32_t* c) {
  if (rows > 0) {
    *r = std::min(rows, 3);
    *c = columns > 0 ? std::min(columns, 3) : 3;
  } else if (columns > 0) {
    *r = 3;
    *c = std::min(columns, 3);
  } else if (n <= 1) {
    *r = *c = 1;
  } else if (n == 2) {
    *r = 1;
    *c = 2;
  } else {
    *r = 2;
    // Chooses 2 x 2 or 2 x 3 cells so that the last panel is well filled: n = 8 gives two panels
    // of 4, n = 7 gives 4 + 3, n = 5 fits one panel of 6, and n = 9 gives 6 + 3.
    if (n % 6 == 0) *c = 3;
    else if (n % 4 == 0) *c = 2;
    else if (n % 6 <= 3 && n % 4 == 3) *c = 2;
    else *c = 3;
  }
}

// Reads the PLOTS= options once per statement. Beyond storing plot settings it can change diff,
// diffType, control, anom and lines, so code that depends on these must run after it.
void ParseGraphics(OskContext* b, OskLsmStatement* st) {
  if (b->noGraphicsHere) return;
  const bool plots = flag(st, 22), none = flag(st, 30), all = flag(st, 31);
  const char* statement = st->isSlice ? "SLICE" : "LSMEANS";
  if (b->graphicsOff) {
    // Said for the first statement of its kind only.
    const int32_t counted = stateOf(b)->statementCounts[st->isSlice ? 3 : 1];
    if (plots && !none && counted <= 1) {
      xpmlog(505, 622, (int32_t)std::strlen(statement), statement);
      b->byWarning = 1;
    }
    return;
  }
  // NONE wins over every other request, including ALL.
  if (!plots || none) return;
  const bool anomAsked = flag(st, 26), controlAsked = flag(st, 28), diffAsked = flag(st, 27),
             meanAsked = flag(st, 29);
  if (st->isSample) {
    if (flag(st, 41) || all) {
      DistPlotOptions* o = static_cast<DistPlotOptions*>(take(b, st, sizeof(DistPlotOptions)));
      o->unpack = flag(st, 43) ? 1 : 0;
      o->rows = (int32_t)slot(st, 23, 0);
      o->columns = (int32_t)slot(st, 24, 0);
      // HIST, KERNEL and BOX are on unless their NO form alone is given.
      o->hist = flag(st, 44) || !flag(st, 45) ? 1 : 0;
      o->kernel = flag(st, 48) || !flag(st, 49) ? 1 : 0;
      o->normal = flag(st, 46) ? 1 : 0;
      o->box = flag(st, 59) || !flag(st, 60) ? 1 : 0;
      st->distPanel = o;
    }
    if (flag(st, 54) || all) {
      BoxPlotOptions* o = static_cast<BoxPlotOptions*>(take(b, st, sizeof(BoxPlotOptions)));
      // Without the option the slot yields 1, the vertical layout, and only the value 2 selects
      // the horizontal one.
      o->horizontal = slot(st, 25, 1) == 2 ? 1 : 0;
      o->panelPositions = (int32_t)slot(st, 26, 0);
      st->boxPlot = o;
    }
    // The comparison and mean plots are not drawn from draws: one message names them all.
    const char* names[] = {"Anomplot", "Controlplot", "Diffogram", "Meanplot"};
    const bool asked[] = {anomAsked, controlAsked, diffAsked, meanAsked};
    std::string joined;
    int32_t count = 0;
    for (int32_t i = 0; i < 4; i++)
      if (asked[i]) {
        joined += (count++ ? ", " : "") + std::string(names[i]);
      }
    // One rejected plot gives message 740 and several give 741, with the names joined by commas,
    // such as "Diffogram, Meanplot".
    if (count > 0) {
      xpmlog(505, count == 1 ? 740 : 741, (int32_t)joined.size(), joined.data());
      b->byWarning = 1;
    }
  } else {
    if (flag(st, 41) || flag(st, 54) || all) warn(b, 327);
    // The comparison type counts only if differences or lines were asked for. Otherwise it is 0,
    // which leaves the branches below free to choose a type.
    const int32_t comparison = st->diff || st->lines ? st->diffType : 0;
    if (comparison != 0) {
      if (diffAsked && comparison != -1) warn(b, 90);
      if (controlAsked && !st->control) warn(b, 91);
      if (anomAsked && comparison != -5) warn(b, 92);
    }
    // With differences or an adjustment given, the plot must fit the existing comparison. With
    // neither, the requested plot creates its comparison. The first matching branch wins, so ALL
    // alone leads to the diffogram and not to the control or ANOM plot.
    const bool D = st->diff || st->adjust;
    // The comparison plots follow the comparisons asked for, or make them.
    if ((D && comparison == -1) || (!D && comparison == 0 && (diffAsked || all))) {
      st->diff = 1;
      st->diffType = -1;
      DiffPlotOptions* o = static_cast<DiffPlotOptions*>(take(b, st, sizeof(DiffPlotOptions)));
      o->abs = flag(st, 32) || !flag(st, 33) ? 1 : 0;
      o->center = flag(st, 34) ? 1 : 0;
      o->noLines = flag(st, 35) ? 1 : 0;
      st->diffPlotSettings = o;
    } else if ((D && st->control) || (!D && comparison == 0 && (controlAsked || all))) {
      st->controlPlot = st->control = 1;
      // Tested before diff is set on the next line, so a type chosen by the user is kept and -2 is
      // only the default.
      if (!st->diff) st->diffType = -2;
      st->diff = 1;
    } else if ((D && comparison == -5) || (!D && comparison == 0 && (anomAsked || all))) {
      st->anomPlot = st->anom = 1;
      st->diff = 1;
      st->diffType = -5;
    }
    const bool comparisonPlot = st->diffPlotSettings || st->controlPlot || st->anomPlot;
    // The mean plot is the default when no comparison plot was set up. Next to one it needs an
    // explicit request or ALL.
    if (!comparisonPlot || meanAsked || all) {
      MeanPlotOptions* o = static_cast<MeanPlotOptions*>(take(b, st, sizeof(MeanPlotOptions)));
      o->clBand = flag(st, 37) ? 1 : 0;
      // CL brings the bars by itself unless the band was asked for, so clBand has to be set first.
      o->clBars = flag(st, 36) || (st->cl && !o->clBand) ? 1 : 0;
      o->connect = flag(st, 38) ? 1 : 0;
      o->sortOrder = flag(st, 39) ? 1 : flag(st, 40) ? 2 : 0;
      st->plotIlink = flag(st, 64) ? 1 : 0;
      // When oskMeanPlotGrouping returns false the settings stay null, and zoskgrLSM then draws no
      // mean plot.
      st->meanPlotSettings = oskMeanPlotGrouping(b, st, o) ? o : nullptr;
    }
  }
  if (flag(st, 66)) {
    if (st->isSample) {
      warn(b, 283);
      st->lines = 0;
    } else if ((st->diff || st->lines) && st->diffType != -1) {
      xpmlog(172, 25);
      st->lines = 0;
    } else {
      st->lines = 1;
      if (!st->diff) st->diffType = -1;
      LinesPlotOptions* o = static_cast<LinesPlotOptions*>(take(b, st, sizeof(LinesPlotOptions)));
      o->widthScale = slot(st, 31, -1);
      o->heightScale = slot(st, 32, -1);
      st->linesPlot = o;
    }
  }
}

// Stores the draws of every comparison for groupsOf. Returns 11 without a sample or matrix. The
// matrix must have one value per model column in each row.
extern "C" int32_t zlmlsmSampleAllDiffs(OskContext* b, void* statement, void* matrix) {
  OskLsmStatement* st = static_cast<OskLsmStatement*>(statement);
  LMatrix* L = static_cast<LMatrix*>(matrix);
  OskLsmDraws* d = drawsOf(st);
  if (!d || !L) return 11;
  const int32_t n = L->rows, p = d->columns;
  const int32_t* nonEst = currentNonEst(st);
  const std::vector<Pair> pairs = comparisons(st, n);
  const int64_t N = d->count > 0 ? d->count : 1;
  d->diffRecords = (int64_t)pairs.size();
  d->diffValues = static_cast<double*>(take(b, st, 8 * N * (d->diffRecords > 0 ? d->diffRecords : 1)));
  // Lengths of skipped comparisons are never written below, so the zero that marks them as not
  // estimable has to come from take.
  d->diffLengths = static_cast<int64_t*>(take(b, st, 8 * (d->diffRecords > 0 ? d->diffRecords : 1)));
  std::vector<double> row((size_t)p);
  for (size_t q = 0; q < pairs.size(); q++) {
    const int32_t i = pairs[q].first, j = pairs[q].second;
    // A comparison with the average needs every LS-mean of the set to be estimable, because the
    // average takes them all in. A pair needs only its own two.
    const bool estimable = !nonEst || (!nonEst[i] && (j >= 0 ? !nonEst[j] : st->nNonEst == 0));
    if (!estimable || (j < 0 && !st->avgRow)) continue;
    const double* minus = j >= 0 ? L->values + (int64_t)j * p : st->avgRow;
    for (int32_t c = 0; c < p; c++) row[(size_t)c] = L->values[(int64_t)i * p + c] - minus[c];
    d->diffLengths[q] = sampleValues(st, row.data(), d->diffValues + (int64_t)q * N);
  }
  return 0;
}

// Returns 0 without drawing if no box plot was requested, printing is off or there is no sample.
// The hidden table must be closed before the graph that reads it is started.
extern "C" int32_t zoskgrBoxSample(OskContext* b, void* statement, int32_t scale) {
  OskLsmStatement* st = static_cast<OskLsmStatement*>(statement);
  const BoxPlotOptions* o = static_cast<const BoxPlotOptions*>(st->boxPlot);
  if (!o || !canPrint(b) || !drawsOf(st)) return 0;
  const std::vector<Group> groups = groupsOf(b, st, scale);
  OskTable* t = stateTable(b);
  // The stacked data: one row per draw and group, draws numbered from 1 in each.
  size_t width = 1;
  // Starts at 1 so that the label column has a width even if all labels are empty.
  for (const Group& g : groups) width = std::max(width, g.label.size());
  std::vector<char> label(width + 1, ' ');
  // This variable, sample and label are bound to the columns by address, and each zosktblPut
  // writes what they hold at that moment.
  double estimate = 0;
  int64_t sample = 0;
  const int32_t sampleWidth = (int32_t)std::floor(std::log10((double)drawsOf(st)->count + 1)) + 1;
  zosktblSetUpTable(t, nullptr, "EstPanelData", 12, "EstPanelData", 0);
  zosktblAddColumnD(t, &estimate, 112, "Estimate");
  zosktblAddColumnS(t, (int32_t)width, label.data(), 0, "Group");
  zosktblAddColumnL(t, &sample, 347, "Sample", sampleWidth);
  zosktblInit(t);
  void* path = nullptr;
  registerPhantom(t, "Anvo.OSK.Phantom.BoxPlotData", &path);
  for (const Group& g : groups) {
    // The column has a fixed width, so the blanks clear what a longer label before this one would
    // leave behind.
    std::memset(label.data(), ' ', width);
    std::memcpy(label.data(), g.label.data(), g.label.size());
    sample = 0;
    // One row with a missing value keeps a group without draws in the plot.
    if (g.values.empty()) {
      estimate = qorMissing();
      sample = 1;
      zosktblPut(t);
    }
    for (double v : g.values) {
      estimate = v;
      sample++;
      zosktblPut(t);
    }
  }
  zosktblClose(t);
  // The graph over the stacked data.
  VepText* title = titleOf(st, scale, true);
  void* list[1] = {&path};
  std::vector<ObjectMethodArg> a;
  std::vector<std::string> names;
  a.push_back(lit(VEP_A_NAME, "BoxPlot"));
  a.push_back(txt(VEP_A_LABEL, title));
  a.push_back(txt(VEP_A_CONTENTS_LABEL, msg(348)));
  a.push_back(txt(VEP_A_TEMPLATE, graphTemplate(t, o->horizontal ? "Graphics.SampleBoxPlotHoriz"
                                                                 : "Graphics.SampleBoxPlot")));
  a.push_back(vepArgList(VEP_A_DATA_OBJECTS, 1, list));
  // With panelPositions above 0 the graph is split over panels by Group, with that many positions
  // each, and the panel method is called below in place of the plain one.
  if (o->panelPositions > 0) {
    a.push_back(lit(VEP_A_PANEL_VARIABLE, "Group"));
    a.push_back(vepArgInt(VEP_A_PANEL_SIZE, o->panelPositions));
  }
  pushDyn(&a, &names, {"_TITLE", title, 0, 0, 0});
  pushDyn(&a, &names, textDyn("_DATALABEL", "SampleNo"));
  pushDyn(&a, &names, textDyn("_XVAR", "Group"));
  pushDyn(&a, &names, textDyn("_YVAR", "Estimate"));
  call(t->outputObject, o->panelPositions > 0 ? VEP_M_PANEL_GRAPH : VEP_M_GRAPH, a.data(), (int32_t)a.size());
  return 0;
}

// Writes all distributions to one hidden table, then draws either panels of several cells or, with
// unpack, one graph per distribution. Returns 1 when there are no groups.
extern "C" int32_t zoskgrDistPanel(OskContext* b, void* statement, int32_t scale) {
  OskLsmStatement* st = static_cast<OskLsmStatement*>(statement);
  DistPlotOptions* o = static_cast<DistPlotOptions*>(st->distPanel);
  if (!o || !canPrint(b) || !drawsOf(st)) return 0;
  const std::vector<Group> groups = groupsOf(b, st, scale);
  const int32_t m = (int32_t)groups.size();
  if (m == 0) return 1;
  OskTable* t = stateTable(b);
  // The panel data: one row per draw, a column per distribution.
  std::vector<double> row((size_t)m);
  o->panelRow = row.data();
  o->viewMin = DBL_MAX;
  o->viewMax = -DBL_MAX;
  std::vector<std::string> columns;
  // The table gets c_str pointers into these names. Without the reservation a growing vector would
  // move its short strings and invalidate pointers already given out.
  columns.reserve((size_t)m);
  zosktblSetUpTable(t, nullptr, "EstPanelData", 12, "EstPanelData", 0);
  for (int32_t k = 0; k < m; k++) {
    columns.push_back("Est" + std::to_string(k + 1));
    zosktblAddColumnDG(t, &row[(size_t)k], columns.back().c_str(), (int32_t)columns.back().size(), 0, 0,
                       columns.back().c_str(), "Var");
  }
  zosktblInit(t);
  void* path = nullptr;
  registerPhantom(t, "Anvo.OSK.Phantom.DistPanelData", &path);
  size_t draws = 0;
  // The longest group sets the number of rows. Shorter ones, including groups without values, are
  // filled up with missing.
  for (const Group& g : groups) draws = std::max(draws, g.values.size());
  for (size_t i = 0; i < draws; i++) {
    for (int32_t k = 0; k < m; k++) {
      const std::vector<double>& v = groups[(size_t)k].values;
      row[(size_t)k] = i < v.size() ? v[i] : qorMissing();
      // The common range over all cells serves the panels, which share one axis range. Unpacked
      // graphs are not given it.
      if (!o->unpack && !qorIsMissing(row[(size_t)k])) {
        o->viewMin = std::min(o->viewMin, row[(size_t)k]);
        o->viewMax = std::max(o->viewMax, row[(size_t)k]);
      }
    }
    zosktblPut(t);
  }
  zosktblClose(t);
  // The pointer refers to a local vector, so it is cleared before the function returns.
  o->panelRow = nullptr;
  int32_t rows = 1, cols = 1;
  oskDistPanelLayout(m, o->rows, o->columns, &rows, &cols);
  const int32_t cells = rows * cols;
  VepText* title = titleOf(st, scale, o->hist != 0);
  const int32_t shown = (o->hist ? 1 : 0) + (o->kernel ? 1 : 0) + (o->normal ? 1 : 0);
  void* list[1] = {&path};
  void* group = nullptr;
  // Each pass covers up to cells distributions: 7 of them in 2 x 2 cells give a panel of 4 and one
  // of 3.
  for (int32_t first = 0; first < m; first += cells) {
    const int32_t inPanel = std::min(cells, m - first);
    std::vector<ObjectMethodArg> common;
    std::vector<std::string> names;
    pushDyn(&common, &names, {"_TITLE", title, 0, 0, 0});
    if (!o->unpack) {
      pushDyn(&common, &names, textDyn("_HEIGHT", cells == 2 ? "360" : "defaultdesignheight"));
      pushDyn(&common, &names, intDyn("_NPLOTS", cells));
      pushDyn(&common, &names, intDyn("_NROWS", rows));
      pushDyn(&common, &names, intDyn("_NCOLS", cols));
      pushDyn(&common, &names, intDyn("_SHRINKFONTS", m == 1 ? 0 : 1));
    }
    // The legend is left out when exactly one of histogram, kernel and normal curve is shown.
    pushDyn(&common, &names, intDyn("_LEGEND", shown >= 2 || shown == 0 ? 1 : 0));
    pushDyn(&common, &names, intDyn("_BOX", o->box));
    pushDyn(&common, &names, textDyn("_ROWWEIGHTS", o->box ? "0.7 0.3 " : "1 0 "));
    if (o->unpack) zosktblMakeGroup(t, &group, "DistPanel", 346);
    std::vector<ObjectMethodArg> cellsDyn;
    std::vector<std::string> cellNames;
    // A panel adds at most 9 * 5 = 45 names, so with room for 64 the vector never reallocates and
    // the c_str pointers passed to textDyn stay valid.
    cellNames.reserve(64);
    char name[32];
    for (int32_t pos = 1; pos <= inPanel && pos <= 9; pos++) {
      const int32_t k = first + pos - 1;
      const std::string& column = columns[(size_t)k];
      std::vector<ObjectMethodArg> own;
      // An unpacked graph collects its own dynamics under plain names such as _HVAR. A panel
      // gathers those of all cells under numbered names such as _HVAR3.
      std::vector<ObjectMethodArg>& target = o->unpack ? own : cellsDyn;
      auto cell = [&](const char* stem, bool on) {
        if (!on) return;
        if (o->unpack) std::snprintf(name, sizeof name, "%s", stem);
        else std::snprintf(name, sizeof name, "%s%d", stem, pos);
        cellNames.push_back(name);
        pushDyn(&target, &names, textDyn(cellNames.back().c_str(), column));
      };
      cell("_BVAR", true);
      cell("_HVAR", o->hist != 0);
      cell("_KVAR", o->kernel != 0);
      cell("_NVAR", o->normal != 0);
      if (o->unpack) std::snprintf(name, sizeof name, "_XLABEL");
      else std::snprintf(name, sizeof name, "_NAM%d", pos);
      cellNames.push_back(name);
      pushDyn(&target, &names, textDyn(cellNames.back().c_str(), groups[(size_t)k].label));
      if (!o->unpack) continue;
      std::vector<ObjectMethodArg> a = {lit(VEP_A_NAME, "DistPlot"), txt(VEP_A_LABEL, msg(329)),
                                        txt(VEP_A_CONTENTS_LABEL, text(groups[(size_t)k].label.c_str())),
                                        txt(VEP_A_TEMPLATE, graphTemplate(t, "Graphics.DistPlot")),
                                        vepArgList(VEP_A_DATA_OBJECTS, 1, list)};
      a.insert(a.end(), common.begin(), common.end());
      a.insert(a.end(), own.begin(), own.end());
      call(t->outputObject, VEP_M_GRAPH, a.data(), (int32_t)a.size());
    }
    // Unpacked graphs were already drawn inside the cell loop, so only their group is closed here
    // and the panel call is skipped.
    if (o->unpack) {
      zosktblDeleteGroup(t, group);
      continue;
    }
    std::vector<ObjectMethodArg> a = {lit(VEP_A_NAME, "DistPanel"), txt(VEP_A_LABEL, msg(329)),
                                      txt(VEP_A_CONTENTS_LABEL, msg(346)),
                                      txt(VEP_A_TEMPLATE, graphTemplate(t, "Graphics.DistPanel")),
                                      vepArgList(VEP_A_DATA_OBJECTS, 1, list)};
    pushDyn(&a, &names, doubleDyn("_VIEWMIN", o->viewMin));
    pushDyn(&a, &names, doubleDyn("_VIEWMAX", o->viewMax));
    a.insert(a.end(), common.begin(), common.end());
    a.insert(a.end(), cellsDyn.begin(), cellsDyn.end());
    call(t->outputObject, VEP_M_GRAPH, a.data(), (int32_t)a.size());
  }
  return 0;
}

// Draws each requested plot once per scale. The differences use the odds ratio and exponentiated
// scales, the LS-means the mean and exponentiated scales, and either falls back to the link scale
// when none of these was asked for.
void oskSampleGraphs(OskContext* b, OskLsmStatement* st) {
  if (!st->isSample || (!st->boxPlot && !st->distPanel)) return;
  std::vector<int32_t> scales;
  if (st->inDiffs) {
    if (st->oddsRatio) scales.push_back(OSK_SCALE_ODDS);
    if (st->exp) scales.push_back(OSK_SCALE_EXP);
    if (scales.empty()) scales.push_back(OSK_SCALE_LINK);
  } else {
    if (!st->exp && !st->ilink) scales.push_back(OSK_SCALE_LINK);
    if (st->ilink) scales.push_back(OSK_SCALE_MEAN);
    if (st->exp) scales.push_back(OSK_SCALE_EXP);
  }
  // The return codes are not used, so a plot that draws nothing does not stop those after it.
  for (int32_t s : scales) {
    zoskgrBoxSample(b, st, s);
    zoskgrDistPanel(b, st, s);
  }
}
