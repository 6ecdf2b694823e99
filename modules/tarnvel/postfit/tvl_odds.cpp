// The odds ratios of the MODEL statement's ODDSRATIO option: every odds
// ratio is exp(l'b) for one row l over the fixed effects, the difference of
// the LS-means rows of two levels of a CLASS main effect, or the change of
// the design row when one continuous variable grows by its unit.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "families/tvl_family_codes.h"
#include "tables/tvl_graph_builder.h"
#include "inference/tvl_df.h"
#include "loader/tvl_multinomial_rows.h"
#include "names/tvl_names.h"
#include "tables/tvl_builder_setup.h"
#include "tables/tvl_table_columns.h"
#include "tables/tvl_table_builder.h"
#include "state/tvl_requests.h"
#include "parse/tvl_requests.h"
#include "state/tvl_step.h"
#include "postfit/tvl_postfit.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/gcb.h"
#include "qor/hypotheses/lsmeans_coefficients.h"
#include "qor/regression_graphics/zreg.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/tvl_state.h"
#include "statements/tvl_slots.h"

namespace {

// DIFF= codes: no CLASS comparisons, every level against the last, against
// the first; any other code compares all pairs.
enum : int32_t { kDiffNone = 6, kDiffLast = 7, kDiffFirst = 8 };

std::string numberText(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%g", v);
  return buffer;
}

int32_t diffCode(const TvlOddsRatioRequest* q) {
  switch (q ? q->diff : 0) {
    case 1: return 1;  // ALL
    case 2: return kDiffNone;
    case 4: return kDiffFirst;
    default: return kDiffLast;
  }
}

bool hasVar(const int32_t* vars, int32_t n, int32_t v) { return std::find(vars, vars + n, v) != vars + n; }

bool qualifying(const LevelizeEffect& x) {
  if (x.classCount + x.contCount == 0) return false;
  return (x.classCount <= 1 && x.contCount <= 1) || x.classCount == 0 || x.contCount == 0;
}

bool classMainOf(const LevelizeEffect& q, int32_t a) {
  return q.classCount == 1 && q.classVars[0] == a && q.contCount <= 1;
}

// A continuous variable that some effect with CLASS variables holds.
bool inClassEffect(const LevelizeModel* m, int32_t v) {
  for (int32_t e = 0; e < m->effectCount; e++) {
    const LevelizeEffect& x = m->effects[e];
    if (x.classCount > 0 && hasVar(x.contVars, x.contCount, v)) return true;
  }
  return false;
}

// The variable sets that already have odds ratios: one flag per CLASS and
// per continuous variable.
struct OddsRatioGroup {
  std::vector<std::vector<char>> signatures;
};

std::vector<char> signatureOf(const LevelizeModel* m, const int32_t* classVars, int32_t nc, const int32_t* contVars,
                              int32_t nx) {
  std::vector<char> sig((size_t)(m->classCount + m->contCount), 0);
  for (int32_t i = 0; i < nc; i++) sig[(size_t)classVars[i]] = 1;
  for (int32_t i = 0; i < nx; i++) sig[(size_t)(m->classCount + contVars[i])] = 1;
  return sig;
}

// 1 and the set listed when it is new, 0 when it already has odds ratios.
int32_t NewOREffect(OddsRatioGroup* list, std::vector<char> sig) {
  for (const auto& g : list->signatures)
    if (g == sig) return 0;
  list->signatures.push_back(std::move(sig));
  return 1;
}

// exp of the estimate and the limits of one row.
void Exponentiate(TvlInference* r) {
  r->estimate = tvlExpEstimate(r->estimate);
  r->lower = tvlExpLimit(r->lower);
  r->upper = tvlExpLimit(r->upper);
}

// One odds ratio as the table shows it.
struct OddsRow {
  std::vector<char> first, second;
  std::vector<double> atFirst, atSecond;
  double estimate, df, lower, upper;
  std::string label;
  int32_t category;                   // generalized logit: the response category
  std::string shortLabel;             // the plot's label of the row
};

struct OddsRun {
  TvlProcState* s = nullptr;
  LevelizeModel* m = nullptr;
  TvlFixedFit fit;
  TvlInference r{};
  TvlRecordBuffers buffers;
  double alpha = 0.05;
  int32_t diff = kDiffLast;
  std::vector<double> x, u;           // per continuous variable: value and unit
  std::vector<char> unitGiven, atGiven;
  std::vector<char> classMarked, contMarked;
  int32_t slot = 1;
  std::vector<char> first, second;    // CLASS level cells, slot bytes per variable
  std::vector<double> atFirst, atSecond;
  TvlTableBuilder* b = nullptr;
  std::vector<OddsRow> rows;
  std::string label;                  // the label of the next row
  std::string shortLabel;             // the plot's label of the next row
  std::string atText;                 // "x=v" or "(x z)=(v w)" of the AT list
  std::vector<char> labelCell;
  // A generalized logit: K = c - 1 category blocks, column l K + j of the fit
  // for X column l and block j; the categories of the blocks.
  int32_t K = 1;
  std::vector<int32_t> blockCategory;
  int32_t category = -1;
  TvlCategoryColumn categoryColumn;
};

int32_t findContVar(const LevelizeModel* m, int32_t number) {
  for (int32_t i = 0; i < m->contCount; i++)
    if (m->contVars[i].hostVar && number >= 1 && m->contVars[i].hostVar->number == number) return i;
  return -1;
}

// UNITS then AT of the MODEL statement; a variable that is not a continuous
// variable of the model is reported once in the step (747, 748).
void unitsAndAt(OddsRun* run) {
  TvlProcState* s = run->s;
  TvlOddsRatioRequest* q = s->oddsRatio;
  const ParsedStatement* st = s->modelStatement;
  const LevelizeModel* m = run->m;
  run->u.assign(run->x.size(), 1.0);
  run->unitGiven.assign(run->x.size(), 0);
  run->atGiven.assign(run->x.size(), 0);
  struct List {
    int vars, values, message;
    int32_t* noted;
    std::vector<double>* target;
    std::vector<char>* given;
  } lists[2] = {{TVL_M_OR_UNITS_VARS, TVL_M_OR_UNITS, 747, &q->noted747, &run->u, &run->unitGiven},
                {TVL_M_OR_AT_VARS, TVL_M_OR_AT, 748, &q->noted748, &run->x, &run->atGiven}};
  for (const List& l : lists) {
    const int32_t n = std::min(tvlCount(st, l.vars), tvlCount(st, l.values));
    for (int32_t k = 0; k < n; k++) {
      const int32_t v = findContVar(m, (int32_t)tvlItem(st, l.vars, k));
      if (v >= 0) {
        (*l.target)[(size_t)v] = tvlItem(st, l.values, k);
        (*l.given)[(size_t)v] = 1;
        continue;
      }
      if (!*l.noted) {
        const int32_t number = (int32_t)tvlItem(st, l.vars, k);
        QorVarDesc d{};
        const bool named = s->inputData && number >= 1 && xvname(s->inputData, number, &d) == 0 && d.name;
        const std::string name = named ? std::string(d.name, (size_t)d.nameLength) : std::string("?");
        xpmlog(839, l.message, name.c_str());
      }
      tvlRaise(s, QOR_RC_WARNING);
    }
  }
  q->noted747 = q->noted748 = 1;
  // "x=v" for one AT variable, "(x z)=(v w)" for several.
  std::string names, values;
  int32_t found = 0;
  for (int32_t v = 0; v < m->contCount; v++) {
    if (!run->atGiven[(size_t)v] || !m->contVars[v].hostVar) continue;
    const QorVarDesc* d = m->contVars[v].hostVar;
    names += (found ? " " : "") + std::string(d->name, (size_t)d->nameLength);
    values += (found ? " " : "") + numberText(run->x[(size_t)v]);
    found++;
  }
  if (found == 1) run->atText = names + "=" + values;
  if (found > 1) run->atText = "(" + names + ")=(" + values + ")";
}

// The variables that get odds ratios (and so columns of the table); the
// number of continuous ones.
int32_t markVariables(OddsRun* run) {
  const LevelizeModel* m = run->m;
  run->classMarked.assign((size_t)std::max(m->classCount, 1), 0);
  run->contMarked.assign((size_t)std::max(m->contCount, 1), 0);
  int32_t counted = 0;
  for (int32_t e = 0; e < m->effectCount; e++) {
    const LevelizeEffect& x = m->effects[e];
    if (!qualifying(x)) continue;
    for (int32_t c = 0; c < x.classCount; c++) {
      const int32_t a = x.classVars[c];
      for (int32_t f = 0; f < m->effectCount; f++) {
        const LevelizeEffect& q = m->effects[f];
        if (!classMainOf(q, a)) continue;
        if (q.contCount == 0 && run->diff == kDiffNone) continue;
        run->classMarked[(size_t)a] = 1;
        if (q.contCount == 1 && !run->contMarked[(size_t)q.contVars[0]]) {
          run->contMarked[(size_t)q.contVars[0]] = 1;
          counted++;
        }
      }
    }
  }
  for (int32_t e = 0; e < m->effectCount; e++) {
    const LevelizeEffect& x = m->effects[e];
    if (x.classCount != 0) continue;
    for (int32_t c = 0; c < x.contCount; c++) {
      const int32_t v = x.contVars[c];
      if (run->contMarked[(size_t)v] || inClassEffect(m, v)) continue;
      run->contMarked[(size_t)v] = 1;
      counted++;
    }
  }
  return counted;
}

std::string nameOf(const QorVarDesc* d) { return d ? std::string(d->name, (size_t)d->nameLength) : std::string(); }

// A catalog text with up to three arguments.
std::string catalogText(int32_t number, const std::string& a, const std::string& b = "", const std::string& c = "") {
  char buffer[1024];
  const int64_t n = xpmstr(buffer, (int64_t)sizeof buffer - 1, 839, number, a.c_str(), b.c_str(), c.c_str());
  return std::string(buffer, (size_t)std::max<int64_t>(0, std::min<int64_t>(n, (int64_t)sizeof buffer - 1)));
}

// The level of effect e, with the effect's name or without it.
std::string levelName(OddsRun* run, int32_t e, int32_t level, bool withName) {
  std::vector<char> buffer((size_t)std::max(run->s->fixedNameWidth, 0) + 512, 0);
  const int32_t n = tvlname(buffer.data(), run->m, e, level, withName ? 0 : 1);
  std::string out(buffer.data(), (size_t)std::max(0, std::min<int32_t>(n, (int32_t)buffer.size())));
  const size_t first = out.find_first_not_of(' ');
  out = first == std::string::npos ? std::string() : out.substr(first);
  while (!out.empty() && (out.back() == ' ' || out.back() == 0)) out.pop_back();
  return out;
}

// The label of a row: its base text, the unit of v when UNITS gave one,
// the AT values when the AT list gave any.
void setLabel(OddsRun* run, std::string base, int32_t v) {
  run->shortLabel = base;
  if (!run->s->oddsRatio->label) return;
  if (v >= 0 && run->unitGiven[(size_t)v]) base = catalogText(1024, base, numberText(run->u[(size_t)v]));
  if (!run->atText.empty()) base = catalogText(1025, base, run->atText);
  run->label = base;
}

// PLOTS=ODDSRATIO, when the output draws graphs.
const TvlOddsRatioPlot* plotRequest(TvlProcState* s) {
  const TvlPlotRequest* p = s->plotRequest;
  if (!p || !p->oddsRatio || !s->graphicsAvailable || !tvlGraphicsOn(s)) return nullptr;
  return p->oddsRatio;
}

std::string messageText(int32_t number) {
  char buffer[512];
  const int64_t n = xpmstr(buffer, (int64_t)sizeof buffer - 1, 839, number);
  return std::string(buffer, (size_t)std::max<int64_t>(0, std::min<int64_t>(n, (int64_t)sizeof buffer - 1)));
}

// The plot of the closed table kept: one point and interval per odds ratio.
// The axis runs over the limits (the estimates when the plot clips), the
// plot's own range where it gives one.
void drawPlot(OddsRun* run, const TvlOddsRatioPlot* plot, void** kept, const std::string& legend,
              int32_t footnote) {
  double lo = HUGE_VAL, hi = -HUGE_VAL;
  for (const OddsRow& row : run->rows) {
    if (std::isnan(row.estimate)) continue;
    for (double v : plot->clip ? std::vector<double>{row.estimate} : std::vector<double>{row.lower, row.upper})
      if (!std::isnan(v) && std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
  }
  ZregOddsRatios* r = ZREG_OpenOddsRatios();
  if (!r) return;
  r->tableRef = kept;
  r->orCount = (int32_t)run->rows.size();
  r->productPath = veptxt("Anvo.Tarnvel", -1);
  r->outputManager = run->b->manager;
  r->balancePanels = plot->npanelPos >= 1 ? 1 : 0;
  r->perPanel = std::abs(plot->npanelPos);
  double mn = !std::isnan(plot->rangeMin) ? plot->rangeMin : lo;
  double mx = !std::isnan(plot->rangeMax) ? plot->rangeMax : hi;
  if (mx < mn) mn = lo, mx = hi;
  if (lo <= hi) r->orMin = mn, r->orMax = mx;
  r->logBase = plot->logBase;
  r->sortOrder = plot->order;
  r->clipCap = plot->clip;
  r->clDisplay = 0;
  r->lowerColumn = veptxt("Lower", -1);
  r->upperColumn = veptxt("Upper", -1);
  r->estimateColumn = veptxt("Estimate", -1);
  r->effectColumn = veptxt("ShortLabel", -1);
  if (plot->stats) r->statsColumn = veptxt("Stats", -1);
  const std::string title = messageText(900);
  r->orTitle = veptxt(title.c_str(), (int64_t)title.size());
  r->orTitle2 = veptxt(legend.c_str(), (int64_t)legend.size());
  if (footnote) {
    const std::string note = messageText(footnote);
    r->footnote = veptxt(note.c_str(), (int64_t)note.size());
  }
  ZREG_DisplayOddsRatios(r);
  ZREG_CloseOddsRatios(r);
}

void defineTable(OddsRun* run, int32_t footnote) {
  TvlProcState* s = run->s;
  const LevelizeModel* m = run->m;
  TvlTableBuilder* b = run->b = tvlMainBuilder(s);
  tvltsu(b, nullptr, 900, "OddsRatios", 0);
  if (run->K > 1) run->categoryColumn.define(s, b, s->response->levelCount);
  if (s->oddsRatio->label) {
    size_t w = 1;
    for (const OddsRow& row : run->rows) w = std::max(w, row.label.size());
    w = std::min<size_t>(w, 256);
    run->labelCell.assign(w, ' ');
    tvltas(b, (int32_t)w, run->labelCell.data(), 232, "Label");
  }
  for (int32_t pass = 0; pass < 2; pass++) {
    std::vector<char>& cells = pass ? run->second : run->first;
    for (int32_t a = 0; a < m->classCount; a++) {
      const QorVarDesc* d = m->classVars[a].hostVar;
      if (!run->classMarked[(size_t)a] || !d) continue;
      const std::string name = (pass ? "_" : "") + nameOf(d);
      tvltasg(b, std::max(1, m->classVars[a].formatWidth), cells.data() + (int64_t)a * run->slot, d->name,
              d->nameLength, name.c_str(), pass ? "_Var" : "Var");
    }
    std::vector<double>& values = pass ? run->atSecond : run->atFirst;
    for (int32_t v = 0; v < m->contCount; v++) {
      const QorVarDesc* d = m->contVars[v].hostVar;
      if (!run->contMarked[(size_t)v] || !d) continue;
      const std::string name = (pass ? "_" : "") + nameOf(d);
      tvltadg(b, &values[(size_t)v], d->name, d->nameLength, 0, name.c_str(), pass ? "_AtVar" : "AtVar");
    }
  }
  const TvlOddsRatioPlot* plot = run->rows.empty() ? nullptr : plotRequest(s);
  std::vector<char> shortCell, statsCell;
  if (plot) {
    size_t w = 1;
    for (const OddsRow& row : run->rows) w = std::max(w, row.shortLabel.size());
    shortCell.assign(std::min<size_t>(w, 256), ' ');
    tvltas(b, (int32_t)shortCell.size(), shortCell.data(), 0, "ShortLabel");
    if (plot->stats) {
      statsCell.assign(23, ' ');
      tvltas(b, 23, statsCell.data(), 0, "Stats");
    }
  }
  tvltad(b, &run->r.estimate, 904, "Estimate");
  tvltad(b, &run->r.denDf, 239, "DF");
  tvltad(b, &run->r.alpha, 242, "Alpha");
  tvltad(b, &run->r.lower, 902, "Lower");
  tvltad(b, &run->r.upper, 903, "Upper");
  char level[32];
  const int64_t n = std::max<int64_t>(0, std::min<int64_t>(xpsstr(level, 11, "%g", (1 - run->alpha) * 100), 10));
  level[n] = 0;
  char cltext[256];
  const int64_t cl =
      std::max<int64_t>(0, std::min<int64_t>(xpmstr(cltext, sizeof cltext, 839, 901, (int32_t)n, level), 255));
  tvltds(b, "cltext", cltext, cl);
  const int32_t label = s->oddsRatio->label ? 1 : 0;
  tvltsvi(b, "Atprt", 1 - label);
  tvltsvi(b, "labelprt", label);
  if (footnote) {
    char note[512];
    const int64_t k = std::max<int64_t>(0, std::min<int64_t>(xpmstr(note, sizeof note, 839, footnote), 511));
    tvltds(b, "Footnote", note, k);
  }
  tvltini(b);
  void* kept = nullptr;
  if (plot) tvltoutk(b, "Anvo.Tarnvel.OddsRatios", &kept);
  else tvltout(b, "Anvo.Tarnvel.OddsRatios");
  for (const OddsRow& row : run->rows) {
    run->first = row.first;
    run->second = row.second;
    run->atFirst = row.atFirst;
    run->atSecond = row.atSecond;
    run->r.estimate = row.estimate;
    run->r.denDf = row.df;
    run->r.alpha = run->alpha;
    run->r.lower = row.lower;
    run->r.upper = row.upper;
    if (run->K > 1) run->categoryColumn.show(row.category);
    if (!run->labelCell.empty()) {
      std::fill(run->labelCell.begin(), run->labelCell.end(), ' ');
      std::memcpy(run->labelCell.data(), row.label.data(), std::min(row.label.size(), run->labelCell.size()));
    }
    if (plot) {
      std::fill(shortCell.begin(), shortCell.end(), ' ');
      std::memcpy(shortCell.data(), row.shortLabel.data(), std::min(row.shortLabel.size(), shortCell.size()));
      if (!statsCell.empty()) {
        char text[96];
        const int n = std::snprintf(text, sizeof text, "%6g (%-6g, %-6g)", row.estimate, row.lower, row.upper);
        std::fill(statsCell.begin(), statsCell.end(), ' ');
        std::memcpy(statsCell.data(), text, std::min<size_t>((size_t)std::max(n, 0), statsCell.size()));
      }
    }
    tvltput(b);
  }
  tvltcls(b);
  if (plot && kept) drawPlot(run, plot, &kept, std::string(cltext, (size_t)cl), footnote);
  if (run->K > 1) run->categoryColumn.release();
}

void clearCells(OddsRun* run) {
  std::fill(run->first.begin(), run->first.end(), ' ');
  std::fill(run->second.begin(), run->second.end(), ' ');
  run->atFirst = run->x;
  run->atSecond = run->x;
}

void levelCell(OddsRun* run, std::vector<char>& cells, int32_t a, int32_t level) {
  const LevelizeClassVar& v = run->m->classVars[a];
  if (level < 0 || level >= v.levelCount || !v.levelTexts) return;
  const int32_t w = std::min(run->slot, std::max(1, v.formatWidth));
  std::memcpy(cells.data() + (int64_t)a * run->slot, v.levelTexts[level], (size_t)w);
}

// One odds ratio: the row's estimate and Wald limits with the df of the
// effect, exponentiated; a row that is not estimable has missing cells.
void putRow(OddsRun* run, double* row, int32_t effect, bool checkEstimable) {
  TvlInference& r = run->r;
  const double df = tvlFixedEffectDf(run->s, effect);
  int32_t flag = 0;
  if (checkEstimable) tvlEstimability(&run->fit, row, 1, 1e-4, &flag);
  for (int64_t j = 0; j < run->fit.p && !flag; j++)
    if (std::isnan(row[j])) flag = 1;
  if (flag) {
    SetKTLissing(&r);
    r.denDf = df;
  } else {
    r.rowCount = 1;
    r.lRows = row;
    r.denDf = df;
    // A Satterthwaite or Kenward-Roger df is the row's own.
    r.dfMethod = tvlRowDfMethod(run->s, run->fit.p, effect, true, false);
    r.tMode = std::isnan(df) && r.dfMethod == 0 ? 0 : 1;
    r.zMode = r.tMode ? 0 : 1;
    r.numDf = 1;
    r.chiSqRequested = 0;
    r.limitsRequested = 1;
    r.testSide = 0;
    r.alpha = run->alpha;
    tvllif(&r);
    r.dfMethod = 0;
    Exponentiate(&r);
  }
  r.alpha = run->alpha;
  run->rows.push_back(OddsRow{run->first, run->second, run->atFirst, run->atSecond, r.estimate, r.denDf, r.lower,
                              r.upper, run->label, run->category, run->shortLabel});
}

// A generalized logit's label prefix of response category k: its formatted
// level ("%*s: "), or for a numeric response its value ("%-7g: ").
std::string categoryPrefix(const TvlProcState* s, int32_t k) {
  const char* level = nullptr;
  const int32_t n = k >= 0 ? tvlResponseLevelText(s, k, &level) : 0;
  if (n <= 0 || !level) return std::string();
  std::string text(level, (size_t)n);
  char out[96];
  if (s->responseInfo && s->responseInfo->character) {
    // As wide as the widest level.
    int32_t width = n;
    for (int32_t c = 0; s->response && c < s->response->levelCount; c++) {
      const char* t = nullptr;
      width = std::max(width, tvlResponseLevelText(s, c, &t));
    }
    std::snprintf(out, sizeof out, "%*s: ", (int)std::min(width, 64), text.c_str());
  } else {
    std::snprintf(out, sizeof out, "%-7g: ", std::strtod(text.c_str(), nullptr));
  }
  return out;
}

// The row d over the X columns, once per category block (expanded for a
// generalized logit).
void putRows(OddsRun* run, const double* d, int32_t effect, bool checkEstimable) {
  if (run->K == 1) {
    std::vector<double> row(d, d + run->fit.p);
    putRow(run, row.data(), effect, checkEstimable);
    return;
  }
  const int64_t k = run->fit.p / run->K;
  for (int32_t j = 0; j < run->K; j++) {
    std::vector<double> row = tvlBlowL(d, 1, k, run->K);
    // Block j of the expanded rows.
    std::vector<double> block(row.begin() + (int64_t)j * run->fit.p, row.begin() + (int64_t)(j + 1) * run->fit.p);
    run->category = run->blockCategory[(size_t)j];
    // The labels name the response category first.
    const std::string label = run->label, shortLabel = run->shortLabel;
    const std::string prefix = categoryPrefix(run->s, run->category);
    if (run->s->oddsRatio->label) run->label = prefix + label;
    run->shortLabel = prefix + shortLabel;
    putRow(run, block.data(), effect, checkEstimable);
    run->label = label;
    run->shortLabel = shortLabel;
  }
  run->category = -1;
}

MemPool* poolOf(TvlProcState* s) { return s->byGroupPool ? s->byGroupPool : qorGcb()->sessionPool; }

// Level comparisons of the CLASS main effect q of A.
void levelComparisons(OddsRun* run, int32_t q, int32_t a) {
  const LevelizeModel* m = run->m;
  const int64_t p = run->fit.p / run->K;
  std::vector<double> products = tvlCovariateProducts(m, run->x);
  LMatrix* L = zlevlsm(&run->s->levelizer, q, poolOf(run->s), products.data(), nullptr, 1, 0);
  if (!L || L->rows <= 0) return;
  const int32_t k = L->rows;
  std::vector<std::pair<int32_t, int32_t>> pairs;
  if (run->diff == kDiffLast || run->diff == kDiffFirst) {
    const int32_t ref = run->diff == kDiffLast ? k - 1 : 0;
    for (int32_t i = 0; i < k; i++)
      if (i != ref) pairs.emplace_back(i, ref);
  } else {
    for (int32_t i = 0; i < k; i++)
      for (int32_t j = i + 1; j < k; j++) pairs.emplace_back(i, j);
  }
  std::vector<double> row((size_t)p);
  for (const auto& pr : pairs) {
    for (int64_t j = 0; j < p; j++) row[(size_t)j] = L->values[pr.first * p + j] - L->values[pr.second * p + j];
    clearCells(run);
    levelCell(run, run->first, a, pr.first);
    levelCell(run, run->second, a, pr.second);
    setLabel(run, catalogText(1033, levelName(run, q, pr.first, true), levelName(run, q, pr.second, false)), -1);
    putRows(run, row.data(), q, true);
  }
}

// Unit odds ratios of the continuous variable v of q within each level of A.
void unitWithinLevels(OddsRun* run, int32_t q, int32_t a, int32_t v) {
  const LevelizeModel* m = run->m;
  const int64_t p = run->fit.p / run->K;
  std::vector<double> shifted = run->x;
  shifted[(size_t)v] += run->u[(size_t)v];
  std::vector<double> p1 = tvlCovariateProducts(m, shifted), p2 = tvlCovariateProducts(m, run->x);
  LMatrix* L1 = zlevlsm(&run->s->levelizer, q, poolOf(run->s), p1.data(), nullptr, 1, 0);
  if (!L1 || L1->rows <= 0) return;
  std::vector<double> first(L1->values, L1->values + (int64_t)L1->rows * p);
  const int32_t k = L1->rows;
  LMatrix* L2 = zlevlsm(&run->s->levelizer, q, poolOf(run->s), p2.data(), nullptr, 0, 0);
  if (!L2 || L2->rows != k) return;
  std::vector<double> row((size_t)p);
  for (int32_t l = 0; l < k; l++) {
    for (int64_t j = 0; j < p; j++) row[(size_t)j] = first[(size_t)(l * p + j)] - L2->values[l * p + j];
    clearCells(run);
    run->atFirst[(size_t)v] = shifted[(size_t)v];
    levelCell(run, run->first, a, l);
    levelCell(run, run->second, a, l);
    setLabel(run, catalogText(1025, nameOf(m->contVars[v].hostVar), levelName(run, q, l, true)), v);
    putRows(run, row.data(), q, true);
  }
}

// The unit odds ratio of a continuous variable v that no effect with CLASS
// variables holds: the change of the design row's covariate products.
void unitOddsRatio(OddsRun* run, int32_t v) {
  const LevelizeModel* m = run->m;
  std::vector<double> shifted = run->x;
  shifted[(size_t)v] += run->u[(size_t)v];
  std::vector<double> row((size_t)(run->fit.p / run->K), 0.0);
  int32_t holder = -1;
  for (int32_t e = 0; e < m->effectCount; e++) {
    const LevelizeEffect& f = m->effects[e];
    if (f.contCount == 0) continue;
    double a = 1, c = 1;
    for (int32_t i = 0; i < f.contCount; i++) {
      a *= shifted[(size_t)f.contVars[i]];
      c *= run->x[(size_t)f.contVars[i]];
    }
    if (f.firstColumn >= 0 && f.firstColumn < (int64_t)row.size()) row[(size_t)f.firstColumn] = a - c;
    if (holder < 0 && f.classCount == 0 && f.contCount == 1 && f.contVars[0] == v) holder = e;
    if (holder < 0 && hasVar(f.contVars, f.contCount, v)) holder = e;
  }
  clearCells(run);
  run->atFirst[(size_t)v] = shifted[(size_t)v];
  setLabel(run, nameOf(m->contVars[v].hostVar), v);
  putRows(run, row.data(), holder, false);
}

}  // namespace

extern "C" void tvlodds(TvlProcState* s) {
  LevelizeModel* m = s->levelizer.model;
  if (!s->oddsRatio || !s->requests || !s->requests->oddsRatios || !m) return;
  if (m->classCount == 0 && m->contCount == 0) return;
  OddsRun run;
  run.s = s;
  run.m = m;
  if (!tvlFixedFitOf(s, &run.fit)) return;
  const bool multinomial = s->distCode == 14 && s->response;
  const bool cumulative = multinomial && s->cumulative;
  if (multinomial && !cumulative) {
    const int32_t c = s->response->levelCount;
    const TvlMultinomialRec* rec = static_cast<const TvlMultinomialRec*>(s->multinomialRec);
    const int32_t reference = rec ? rec->reference : c - 1;
    if (c < 3 || run.fit.p % (c - 1) != 0) return;
    run.K = c - 1;
    for (int32_t k = 0; k < c; k++)
      if (k != reference) run.blockCategory.push_back(k);
  }
  run.diff = diffCode(s->oddsRatio);
  run.alpha = s->alpha > 0 && s->alpha < 1 ? s->alpha : 0.05;
  run.x = tvlCovariateMeans(s);
  unitsAndAt(&run);
  const int32_t counted = markVariables(&run);
  if (run.diff == kDiffNone && counted == 0) return;
  const ParsedStatement* st = s->modelStatement;
  const bool units = tvlCount(st, TVL_M_OR_UNITS_VARS) > 0, at = tvlCount(st, TVL_M_OR_AT_VARS) > 0;
  const int32_t footnote = !counted ? 0 : !units && !at ? 907 : !units ? 894 : !at ? 908 : 0;
  for (int32_t a = 0; a < m->classCount; a++) run.slot = std::max(run.slot, m->classVars[a].formatWidth);
  run.first.assign((size_t)std::max(m->classCount, 1) * (size_t)run.slot, ' ');
  run.second = run.first;
  run.atFirst = run.atSecond = run.x;
  tvlPostfitRecord(s, &run.fit, &run.r);
  run.buffers.fit(&run.r, 2);
  OddsRatioGroup groups;
  // A cumulative model's effects carry every category's intercept but the
  // last for the whole walk, as the fit's columns do.
  const uint8_t flags = m->flags;
  if (cumulative) {
    s->response->cumulative = 1;
    tvldmla(m, s->response);
  }
  for (int32_t e = 0; e < m->effectCount; e++) {
    const LevelizeEffect& x = m->effects[e];
    if (!qualifying(x)) continue;
    for (int32_t c = 0; c < x.classCount; c++) {
      const int32_t a = x.classVars[c];
      for (int32_t q = 0; q < m->effectCount; q++) {
        const LevelizeEffect& y = m->effects[q];
        if (!classMainOf(y, a)) continue;
        if (!NewOREffect(&groups, signatureOf(m, y.classVars, y.classCount, y.contVars, y.contCount))) continue;
        if (y.contCount == 0) {
          if (run.diff != kDiffNone) levelComparisons(&run, q, a);
        } else {
          unitWithinLevels(&run, q, a, y.contVars[0]);
        }
      }
    }
    if (x.contCount == 0) continue;
    for (int32_t f = 0; f < m->effectCount; f++) {
      const LevelizeEffect& y = m->effects[f];
      if (y.classCount != 0) continue;
      for (int32_t i = 0; i < y.contCount; i++) {
        const int32_t v = y.contVars[i];
        if (inClassEffect(m, v)) continue;
        if (!NewOREffect(&groups, signatureOf(m, nullptr, 0, &v, 1))) continue;
        unitOddsRatio(&run, v);
      }
    }
  }
  if (cumulative) {
    tvldmlr(m, s->response);
    m->flags = flags;
  }
  defineTable(&run, footnote);
}
