// The LSMEANS statement: options, margins and AT values, the error term, and
// per effect the coefficient rows, their estimability, the LS-means, the
// comparisons with their adjustment, and the tables, limits, lines, slices
// and OUT= rows of every dependent of the pattern.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "state/ktl_stages.h"
#include "fit/ktl_fit.h"
#include "hypotheses/ktl_hypotheses.h"
#include "lsmeans/ktl_lsmeans.h"
#include "pass/ktl_pass.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/effects/parsed_effect.h"
#include "qor/gcb.h"
#include "qor/hypotheses/lsmeans_view.h"
#include "qor/hypotheses/mc_adjust.h"
#include "qor/hypotheses/mc_lines.h"
#include "qor/runtime/object_methods.h"
#include "qor/runtime/perform_settings.h"
#include "qor/runtime/step_output.h"
#include "qor/vep.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/ktl_context.h"
#include "tables/ktl_output.h"
#include "tables/ktl_tables.h"

namespace {

// Largest fractional part that simulationSeed lets pass in SEED= before it rejects the value as
// not an integer.
const double kSeedFraction = 1.110223024625157e-16;

bool bit(const ParsedStatement* s, int32_t b) { return qorStatementBit(s, b); }
// Bits count from the high end of a byte: LSM_OM, bit 10, is mask 0x20 of byte 1. The change is
// made in the parsed statement itself, so it is still there when the statement is next used.
void setBit(ParsedStatement* s, int32_t b) { s->flags[b / 8] |= (uint8_t)(0x80u >> (b % 8)); }
void clearBit(ParsedStatement* s, int32_t b) { s->flags[b / 8] &= (uint8_t)~(0x80u >> (b % 8)); }

// A slot that exists but was not given comes back as null, so one null test covers both cases for
// the callers.
const OptionSlot* slot(const ParsedStatement* s, int32_t k) {
  const OptionSlot* o = qorStatementSlot(s, k);
  return o && o->present ? o : nullptr;
}
// A slot that holds a list also yields the absent value, because its value member is not read
// then.
double slotNumber(const ParsedStatement* s, int32_t k, double absent) {
  const OptionSlot* o = slot(s, k);
  return o && !o->isList ? o->value : absent;
}
// Zero for an absent slot and for one holding a single number, so loops over the count need no
// test of their own.
int32_t listCount(const ParsedStatement* s, int32_t k) {
  const OptionSlot* o = slot(s, k);
  return o && o->isList ? o->list.count : 0;
}
// Nothing is checked here: i must be below listCount for the same slot, and T must be the type the
// slot's items are stored as, since the array is only cast.
template <typename T>
T listItem(const ParsedStatement* s, int32_t k, int32_t i) {
  return static_cast<T const*>(slot(s, k)->items)[i];
}

// The statement's ADJUST= code as the request numbers it (TUKEY -7,
// DUNNETT -8, NELSON -9 before the family is set), 1 when absent.
int32_t adjustCode(const ParsedStatement* s) {
  // Indexed by the slot's number, with entry 0 as filler. For example 3 gives -4
  // (LSM_ADJ_SCHEFFE), 4 gives -3 (LSM_ADJ_SMM) and 10 gives 0 (LSM_ADJ_EXACT). That 0 is a real
  // method, which is why "none given" has to be 1.
  static const int32_t kCodes[] = {1, -1, -2, -4, -3, -6, -7, -8, -9, -5, 0};
  const double v = slotNumber(s, LSM_SLOT_ADJUST, 0);
  const int32_t i = (int32_t)v;
  return i >= 1 && i <= 10 ? kCodes[i] : 1;
}

// Strips blanks in front, and blanks and NULs behind, from a field of fixed width; the text need
// not end in a NUL within the width. A field of blanks gives an empty string.
std::string trimmed(const char* text, int32_t width) {
  int32_t a = 0, b = width;
  while (a < b && text[a] == ' ') a++;
  while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\0')) b--;
  return std::string(text + a, (size_t)(b - a));
}

// State of one run of the statement, shared by the functions below. It owns the arrays that w
// points into, so it must stay where it is and the vectors must keep their size once loadMatrices
// and errorTerm have set the pointers.
struct Statement {
  KtlContext* ctx;
  ParsedStatement* s;
  KtlTableRec* rec;
  bool print;
  bool graphics;
  bool fullSet;
  bool lines, linesTable, linesPlot;
  bool meanPlotOn, diffPlotOn, anomPlotOn, controlPlotOn;
  bool observedMargins, byLevel;
  bool atGiven;
  // Filled by atValues and valid only while atGiven is true; indexed like the model's contVars,
  // not in the order of the AT list.
  std::vector<double> atValues;  // per continuous model variable
  double singular;
  bool simulate;
  int64_t seed;
  // Set once a seed has been passed to zranms, so that ktllsm makes the closing zranms call only
  // after a simulation set-up.
  bool seedUsed;
  bool adjustNoteBlankDone;
  // Holds plain pointers: those to the matrices lead into the vectors below, and coef, lsmeans,
  // lsmean_var and lsmean_cov lead into the Effect being worked on.
  LSMeansWork w;
  LsmPlotOptions plotOptions;
  std::vector<int32_t> compact, status;
  std::vector<double*> hermite;
  std::vector<double> hermiteRows, ginv, estimates, errorSS;
  LSMeansOutState* out;
};

// The weighted mean of every continuous model variable over the group's
// observations; false after 172/256.
bool covariateMeans(Statement& st, std::vector<double>& means) {
  KtlContext* ctx = st.ctx;
  const LevelizeModel* model = ctx->pass.model;
  const int32_t nc = model->contCount;
  std::vector<double> sums((size_t)std::max(nc, 1), 0.0);
  double total = 0;
  KtlObservation obs{};
  // The extra element gives the reader a real buffer even with no dependents.
  std::vector<double> y((size_t)ctx->pass.dependentCount + 1);
  std::vector<uint8_t> usable((size_t)ctx->pass.dependentCount + 1);
  obs.y = y.data();
  obs.usable = usable.data();
  // This is a full pass over the group's observations, so the caller asks for it only when some
  // covariate has no AT value.
  zktReadStart(ctx);
  while (zktReadNext(ctx, &obs)) {
    if (obs.status == KTL_OBS_UNUSABLE) continue;
    double wt = obs.frequency * (ctx->pass.haveWeight ? obs.weight : 1.0);
    // A missing weight counts as zero; added as it is, it would turn the sums and the total
    // missing.
    if (qorIsMissing(wt)) wt = 0;
    for (int32_t c = 0; c < nc; c++) sums[(size_t)c] += wt * ctx->pass.levelizer.contValues[c];
    total += wt;
  }
  // Written as a negation so that a total that is not a number ends here too, along with zero,
  // before the division below.
  if (!(total > 0)) {
    xpmlog(172, 256);
    return false;
  }
  means.assign((size_t)std::max(nc, 1), 0.0);
  for (int32_t c = 0; c < nc; c++) means[(size_t)c] = sums[(size_t)c] / total;
  return true;
}

// The weight of every view entry: 1 without continuous variables (or under
// BYLEVEL), the product of the AT values, or the stored mean of the
// effect's continuous value.
std::vector<double> entryWeights(Statement& st) {
  KtlContext* ctx = st.ctx;
  const ZktPass* pass = &ctx->pass;
  // Entry k of the model's effects is Ktl effect firstEffect + k. The weights use the entry
  // number, as the view for zlsmean does.
  const int32_t count = pass->lastEffect - pass->firstEffect + 1;
  std::vector<double> weights((size_t)std::max(count, 1), 1.0);
  for (int32_t k = 0; k < count; k++) {
    const LevelizeEffect& e = pass->model->effects[k];
    if (e.contCount == 0 || st.byLevel) continue;
    if (st.atGiven) {
      // The product runs over the effect's own variable list, so a variable listed twice counts
      // twice. With AT values x=2 and z=5, x*z gets weight 10 and x*x gets 4.
      double v = 1;
      for (int32_t c = 0; c < e.contCount; c++) v *= st.atValues[(size_t)e.contVars[c]];
      weights[(size_t)k] = v;
    } else {
      // Summing over all columns of the effect joins its levels, so the mean is that of the whole
      // group. Two columns with sums 30 and 50 and a total weight of 20 give (30 + 50) / 20 = 4.
      double sum = 0;
      for (int32_t c = 0; c < e.columnCount; c++) sum += ctx->colSum[e.firstColumn + c];
      weights[(size_t)k] = ctx->totalWeight > 0 ? sum / ctx->totalWeight : 0;
    }
  }
  return weights;
}

// The rows of L of the effect at view entry a: through zlsmean, with the
// observed margins, or within the levels (BYLEVEL).
void coefficients(Statement& st, int32_t a, const LevelizeEffect* effect) {
  KtlContext* ctx = st.ctx;
  ZktPass* pass = &ctx->pass;
  LevelizeModel* model = pass->model;
  const int32_t p = pass->p, count = pass->lastEffect - pass->firstEffect + 1, k = effect->levelCount;
  std::vector<LsmEffectView> entries((size_t)std::max(count, 1));
  LsmModelView view{};
  ktlLsmView(ctx, &view, entries.data());
  std::vector<double> weights = entryWeights(st);
  // Without OM or BYLEVEL the data are not read again: zlsmean gets the covariate weights and no
  // margins.
  if (!st.observedMargins) {
    zlsmean(st.w.coef, &view, a, weights.data(), nullptr, Compatible);
    return;
  }
  std::vector<double> margins((size_t)p, 0.0), totals((size_t)k, 0.0);
  // BYLEVEL builds the rows by adding up observations, so they have to start from zero.
  if (st.byLevel) std::fill(st.w.coef, st.w.coef + (int64_t)k * p, 0.0);
  KtlObservation obs{};
  std::vector<double> y((size_t)pass->dependentCount + 1);
  std::vector<uint8_t> usable((size_t)pass->dependentCount + 1);
  obs.y = y.data();
  obs.usable = usable.data();
  zktReadStart(ctx);
  while (zktReadNext(ctx, &obs)) {
    if (obs.status == KTL_OBS_UNUSABLE) continue;
    double wt = obs.frequency * (pass->haveWeight ? obs.weight : 1.0);
    if (qorIsMissing(wt)) wt = 0;
    // For OM, the margin of a column is the summed weight of the observations at that level of its
    // effect. An effect whose level is out of range for an observation is passed over, while the
    // observation's other effects still count.
    if (!st.byLevel) {
      for (int32_t e = 0; e < model->effectCount; e++) {
        const LevelizeEffect& me = model->effects[e];
        const int64_t level = model->effectValues[e].level;
        if (level >= 0 && level < me.columnCount) margins[(size_t)(me.firstColumn + level)] += wt;
      }
      continue;
    }
    // For BYLEVEL an observation adds to the row of its own level of the tested effect, and one
    // without a valid level adds to no row.
    const int64_t own = model->effectValues[a].level;
    if (own < 0 || own >= k) continue;
    double* row = st.w.coef + own * p;
    // The row gathers the weighted design rows of its level, with the covariate value in place of
    // 1 for effects with continuous variables. If two observations with weights 1 and 3 fall in
    // columns B1 and B2, division by the total of 4 leaves 0.25 and 0.75.
    for (int32_t e = 0; e < model->effectCount; e++) {
      const LevelizeEffect& me = model->effects[e];
      const int64_t level = model->effectValues[e].level;
      if (level >= 0 && level < me.columnCount)
        row[me.firstColumn + level] += wt * (me.contCount > 0 ? model->effectValues[e].value : 1.0);
    }
    totals[(size_t)own] += wt;
  }
  if (st.byLevel) {
    // A level whose total weight is zero is left undivided, which avoids a division by zero.
    for (int32_t i = 0; i < k; i++)
      if (totals[(size_t)i] != 0)
        for (int32_t c = 0; c < p; c++) st.w.coef[(int64_t)i * p + c] /= totals[(size_t)i];
    return;
  }
  zlsmean(st.w.coef, &view, a, weights.data(), margins.data(), Compatible);
}

// The fitted matrices over the retained columns: G, the estimates and the
// general-form rows.
void loadMatrices(Statement& st) {
  KtlContext* ctx = st.ctx;
  const int32_t p = ctx->pass.p, n = ctx->n;
  st.compact.assign((size_t)std::max(p, 1), -1);
  st.status.assign((size_t)std::max(p, 1), 0);
  // The retained columns are the swept ones, in design order. If columns 0, 2 and 3 of four are
  // swept, compact is 0, -1, 1, 2.
  std::vector<int32_t> cols;
  for (int32_t j = 0; j < p; j++)
    if (ktlSwept(ctx, j)) {
      st.compact[(size_t)j] = (int32_t)cols.size();
      st.status[(size_t)j] = 1;
      cols.push_back(j);
    }
  const int32_t m = (int32_t)cols.size();
  st.ginv.assign((size_t)std::max<int64_t>((int64_t)m * (m + 1) / 2, 1), 0.0);
  // Only elements on or above the diagonal of fitRows are read. They are packed by rows of
  // decreasing length: with m = 3 the element (1, 2) lands at 1 * 3 + 1 = 4.
  for (int32_t a = 0; a < m; a++)
    for (int32_t b = a; b < m; b++) st.ginv[(size_t)lsmUpper(a, b, m)] = ctx->fitRows[cols[(size_t)a]][cols[(size_t)b]];
  st.estimates.assign((size_t)std::max(m * n, 1), 0.0);
  // The estimates stand in fitRows behind the p design columns, at p + d for dependent d. They are
  // turned here so that one dependent's m values lie together, as compareDependent and
  // SimpleEffects need them.
  for (int32_t d = 0; d < n; d++)
    for (int32_t a = 0; a < m; a++) st.estimates[(size_t)d * m + a] = ctx->fitRows[cols[(size_t)a]][p + d];
  st.hermiteRows.assign((size_t)std::max<int64_t>((int64_t)p * p, 1), 0.0);
  st.hermite.assign((size_t)std::max(p, 1), nullptr);
  // A retained column's row has 1 in its own place and the fitted entries in the later columns
  // that were not swept. Its entries in other retained columns stay 0, and a column that was not
  // retained keeps a null pointer.
  for (int32_t i = 0; i < p; i++) {
    if (!st.status[(size_t)i]) continue;
    double* row = &st.hermiteRows[(size_t)i * p];
    row[i] = 1;
    for (int32_t j = i + 1; j < p; j++)
      if (!ktlSwept(ctx, j)) row[j] = ctx->fitRows[i][j];
    st.hermite[(size_t)i] = row;
  }
  // The pointers are taken last, after the vectors have their final size; a later assign that
  // reallocates would leave them dangling.
  LSMeansWork& w = st.w;
  w.p = p;
  w.m = m;
  w.ny = n;
  w.compact = st.compact.data();
  w.columnStatus = st.status.data();
  w.hermite = st.hermite.data();
  w.ginv = st.ginv.data();
  w.estimates = st.estimates.data();
}

// The error term: the model's, or the E= effect's hypothesis of its type.
void errorTerm(Statement& st) {
  KtlContext* ctx = st.ctx;
  LSMeansWork& w = st.w;
  const int32_t n = ctx->n;
  st.errorSS.assign((size_t)std::max(n, 1), 0.0);
  // Starts from the model's error term. It stays in force when E= is absent or when its effect is
  // not found, since error_effect is then still -1.
  w.error_effect = -1;
  w.error_df = ctx->errorDf;
  const OptionSlot* e = slot(st.s, LSM_SLOT_E);
  if (e && e->isList && e->list.count > 0) {
    // Only the first effect of the E= list is used.
    const EffectSpec* spec = static_cast<EffectSpec* const*>(e->items)[0];
    w.error_effect = ktlEffectOfParsed(ctx, spec);
  }
  if (w.error_effect >= 0) {
    double type = slotNumber(st.s, LSM_SLOT_ETYPE, 0);
    // chktyp gets the type by address, and the value it leaves there decides which sums of squares
    // and df are read below.
    chktyp(ctx, &type);
    w.error_type = (int32_t)type;
    const double* ss = ktlKindSS(ctx, w.error_type);
    const int32_t* df = ktlKindDf(ctx, w.error_type);
    const int64_t tri = (int64_t)n * (n + 1) / 2;
    // A type without a df table gets a negative df, which the test at the end of this function
    // turns into 0.
    w.error_df = df ? df[w.error_effect] : -9999;
    // Each effect owns one packed triangle of n(n+1)/2 values, and the diagonal element is the
    // dependent's own sum of squares. With n = 2, effect 2 starts at 6 and its dependent 1 is at 6
    // + 2 = 8.
    for (int32_t d = 0; d < n; d++) st.errorSS[(size_t)d] = ss ? ss[tri * w.error_effect + ktlLower(d, d)] : 0;
  } else {
    // A sum of squares slightly below zero is raised to 0, so that the square roots for the root
    // mean square stay defined.
    for (int32_t d = 0; d < n; d++) st.errorSS[(size_t)d] = std::max(ctx->errorSSCP[ktlLower(d, d)], 0.0);
  }
  // No error df (or a type without a df table): no mean square, no tests.
  if (!(w.error_df > 0)) w.error_df = 0;
  w.error_ss = st.errorSS.data();
}

// The option rewrites and plot resolution of the statement.
void resolveOptions(Statement& st) {
  // The order of the steps counts: the NOPRINT clearing comes before LINESTABLE can switch LINES
  // on, and the members of st are read from the bits once the rewrites that concern them are done.
  KtlContext* ctx = st.ctx;
  ParsedStatement* s = st.s;
  const bool procNoprint = (ctx->procFlags & KTL_PROC_NOPRINT) != 0;
  st.graphics = !procNoprint && ktltgraphics(st.rec);
  if (bit(s, LSM_NOPRINT) || procNoprint) {
    clearBit(s, LSM_LINES);
    clearBit(s, LSM_LINESTABLE);
  }
  if (bit(s, LSM_LINESTABLE)) setBit(s, LSM_LINES);
  st.observedMargins = bit(s, LSM_OM) || bit(s, LSM_BYLEVEL);
  st.byLevel = bit(s, LSM_BYLEVEL);
  // ADJUST= alone asks for differences, so PDIFF is switched on when neither it nor TDIFF was
  // given.
  if (!bit(s, LSM_PDIFF) && !bit(s, LSM_TDIFF) && slot(s, LSM_SLOT_ADJUST)) setBit(s, LSM_PDIFF);
  const bool anyPlot = bit(s, LSM_PLOTS_ALL) || bit(s, LSM_DIFFPLOT) || bit(s, LSM_ANOMPLOT) ||
                       bit(s, LSM_CONTROLPLOT) || bit(s, LSM_MEANPLOT) || bit(s, LSM_LINESPLOT);
  // Plot requests without graphics get one message and are cleared, so the code below does not see
  // them.
  if (anyPlot && !st.graphics) {
    xpmlog(210, 1104);
    for (int32_t b : {LSM_PLOTS_ALL, LSM_DIFFPLOT, LSM_ANOMPLOT, LSM_CONTROLPLOT, LSM_MEANPLOT, LSM_LINESPLOT})
      clearBit(s, b);
  }
  const KtlPlots& pl = ctx->plots;
  st.meanPlotOn = st.diffPlotOn = st.anomPlotOn = st.controlPlotOn = false;
  bool linesPlot = false;
  if (bit(s, LSM_PLOTS_NONE) || pl.none) {
    if (st.graphics && anyPlot) xpmlog(210, 1100);
    st.graphics = false;
  } else if (st.graphics) {
    const bool all = bit(s, LSM_PLOTS_ALL) || pl.all;
    st.diffPlotOn = bit(s, LSM_DIFFPLOT) || pl.diff || all;
    st.anomPlotOn = bit(s, LSM_ANOMPLOT) || pl.anom || all;
    st.controlPlotOn = bit(s, LSM_CONTROLPLOT) || pl.control || all;
    st.meanPlotOn = bit(s, LSM_MEANPLOT) || pl.mean || all;
    // LINES with graphics on is drawn as a plot.
    linesPlot = bit(s, LSM_LINESPLOT) || pl.lines || (all && bit(s, LSM_LINES)) ||
                (bit(s, LSM_LINES) && !bit(s, LSM_LINESTABLE));
    if ((bit(s, LSM_DIFFPLOT) || bit(s, LSM_PLOTS_ALL)) && !bit(s, LSM_PDIFF) && !bit(s, LSM_TDIFF))
      xpmlog(172, 434);
    LsmPlotOptions& o = st.plotOptions;
    // The statement's own choice outranks the procedure's, and a band outranks limits. With CL on
    // the statement and a band set for the procedure, band is false and limits is true.
    const bool clGiven = bit(s, LSM_MEANPLOT_CL), bandGiven = bit(s, LSM_MEANPLOT_CLBAND);
    o.band = bandGiven || (!clGiven && pl.clBand);
    o.limits = !o.band && (clGiven || (!bandGiven && pl.cl));
    o.join = bit(s, LSM_MEANPLOT_CONNECT) || pl.connect;
    // MEANPLOT(ASCENDING) or (DESCENDING): the means sorted by the estimate.
    o.sortOrder = pl.ascending ? 1 : pl.descending ? -1 : 0;
    o.abs = pl.diffAbs || !pl.diffNoAbs;
    o.center = 0;
    o.noLines = pl.noLines;
    // Without ONLY every plot is drawn wherever it applies.
    st.diffPlotOn = st.anomPlotOn = st.controlPlotOn = st.meanPlotOn = true;
    // A lines plot needs the groupings that compareDependent builds only under LINES, so the bit
    // is set even when just the plot was asked for.
    if (linesPlot) setBit(s, LSM_LINES);
  }
  // LINES that will not be drawn falls back to the table, so that the request still gives output.
  if (bit(s, LSM_LINES) && !bit(s, LSM_LINESTABLE) && !linesPlot) setBit(s, LSM_LINESTABLE);
  st.lines = bit(s, LSM_LINES);
  st.linesTable = bit(s, LSM_LINESTABLE);
  st.linesPlot = st.graphics && linesPlot;
  st.fullSet = bit(s, LSM_STDERR) || bit(s, LSM_PDIFF) || bit(s, LSM_CL) || bit(s, LSM_TDIFF) ||
               slot(s, LSM_SLOT_OUT) || listCount(s, LSM_SLOT_SLICE) > 0 || st.graphics;
}

// AT values: false when the statement ends (after its message).
bool atValues(Statement& st) {
  KtlContext* ctx = st.ctx;
  ParsedStatement* s = st.s;
  const LevelizeModel* model = ctx->pass.model;
  const int32_t nc = model->contCount;
  const bool given = bit(s, LSM_AT_MEANS) || listCount(s, LSM_SLOT_AT_VARS) > 0;
  st.atGiven = false;
  if (!given) return true;
  // BYLEVEL and AT do not go together: after the message the statement goes on as if AT had not
  // been given.
  if (st.byLevel) {
    xpmlog(172, 269);
    return true;
  }
  if (nc == 0) {
    xpmlog(172, 253);
    return true;
  }
  const int32_t vars = listCount(s, LSM_SLOT_AT_VARS), values = listCount(s, LSM_SLOT_AT_VALUES);
  if (vars != values) {
    xpmlog(172, 254);
    return false;
  }
  // Missing marks the covariates that have no AT value yet. AT MEANS names no variables, so all of
  // them are still missing after the loop and get their means.
  st.atValues.assign((size_t)nc, qorMissing());
  for (int32_t i = 0; i < vars; i++) {
    const char* name = listItem<const char*>(s, LSM_SLOT_AT_VARS, i);
    int32_t found = -1;
    for (int32_t c = 0; c < nc && found < 0; c++) {
      const QorVarDesc* v = model->contVars[c].hostVar;
      // The lengths are compared as well, so a name that merely begins like another one does not
      // match. The comparison ignores case.
      if ((int32_t)std::strlen(name) == v->nameLength && strncasecmp(name, v->name, (size_t)v->nameLength) == 0)
        found = c;
    }
    if (found < 0) {
      xpmlog(172, 255, name);
      return false;
    }
    // For a variable named twice the later value replaces the earlier one.
    st.atValues[(size_t)found] = listItem<double>(s, LSM_SLOT_AT_VALUES, i);
  }
  bool missing = false;
  for (int32_t c = 0; c < nc; c++) missing = missing || qorIsMissing(st.atValues[(size_t)c]);
  // Values that were given stay as they are. With covariates x and z and AT x=3, only z takes its
  // weighted mean.
  if (missing) {
    std::vector<double> means;
    if (!covariateMeans(st, means)) return false;
    for (int32_t c = 0; c < nc; c++)
      if (qorIsMissing(st.atValues[(size_t)c])) st.atValues[(size_t)c] = means[(size_t)c];
  }
  st.atGiven = true;
  return true;
}

// A note line of the output: a catalog text with its arguments.
void note(VepText* text) {
  ObjectMethodArg a[] = {vepArgInt(VEP_A_NOTE_SETTING, 1), vepArgChar(VEP_A_ALIGN, 'l'), vepArgText(VEP_A_TEXT, text)};
  const int32_t status = wobmth(ktlContext()->tables->manager, nullptr, VEP_M_NOTE, 3, a);
  if (status < 0) zvepexit((QorStatus)status);
}

void heading(Statement& st) {
  const LevelizeModel* model = st.ctx->pass.model;
  if (!st.atGiven) {
    // Only a model with covariates has means to hold them at.
    if (model && model->contCount > 0) ktltnote(st.rec, 22);
    return;
  }
  std::string items;
  for (int32_t c = 0; c < model->contCount; c++) {
    char value[64];
    // The value is printed right-aligned in 8 places and then trimmed, so the note reads like
    // "x=3.5, z=12".
    std::snprintf(value, sizeof value, "%*g", 8, st.atValues[(size_t)c]);
    const QorVarDesc* v = model->contVars[c].hostVar;
    if (!items.empty()) items += ", ";
    items += std::string(v->name, (size_t)v->nameLength) + "=" + trimmed(value, (int32_t)std::strlen(value));
  }
  note(vepmsgs(172, 257, items.c_str()));
}

// Everything one effect of the statement computes.
struct Effect {
  // Points into the model, which the pass owns.
  const LevelizeEffect* effect;
  int32_t position;       // in the statement's effect list
  int32_t k;
  // Sizes: coef k rows of p, lsmeans k rows of one value per dependent, cov upper rows of
  // decreasing length over k, var one per level. LSMeansWork and the request keep pointers to
  // these, which are valid only until oneEffect returns.
  std::vector<double> coef, lsmeans, cov, var;
  std::vector<int32_t> notEstimable;
  // Start from the statement's options and may be switched off for this effect alone, for example
  // when nothing is estimable; the statement's bits stay as they are.
  bool pdiff, tdiff, stdErr, familyPlot, meanPlot;
  bool skipOutput;
  int32_t d;              // differences per dependent
  // One block of d records per dependent; the block of dependent l starts at l * d.
  std::vector<McComparisonRecord> diffs;
  std::vector<int32_t> diffFlags;
  std::vector<double> lower;  // the request's covariance (packed lower)
  // The LS-means of one dependent at a time. The request points here, so it must be refilled
  // before the request is used for another dependent.
  std::vector<double> requestMeans;
  std::vector<double> averageWeights;
  std::vector<McLines> lines;
  std::vector<int32_t> linesStatus;  // per dependent: -1 none, 0 built, 1..3 the service's failure
  std::vector<double> rootMse;
  McLinearInfo linear;
  std::vector<double> linearWork;
};

// More than one ADJUST= method: 172/190, and the statement keeps the first
// one, for this effect and every later one and BY group.
void firstAdjustOnly(ParsedStatement* s) {
  OptionSlot* given = const_cast<OptionSlot*>(slot(s, LSM_SLOT_ADJUST_LIST));
  OptionSlot* method = const_cast<OptionSlot*>(slot(s, LSM_SLOT_ADJUST));
  if (!given || !given->isList || given->list.count < 2 || !method) return;
  xpmlog(172, 190);
  // The list holds the codes with a minus sign, while adjustCode expects them positive: an entry
  // of -6 becomes 6, which adjustCode reads as -7.
  method->value = -(double)static_cast<const int32_t*>(given->items)[0];
  // Shortening the list keeps the message from coming again for the next effect.
  given->list.count = 1;
}

// The family and adjustment of the request (Part of the comparison set-up).
void familyAndMethod(Statement& st, Effect& ef, McRequest& r) {
  ParsedStatement* s = st.s;
  firstAdjustOnly(s);
  const double familySlot = slotNumber(s, LSM_SLOT_FAMILY, 0);
  const int32_t given = adjustCode(s);  // 1: none given
  // Without a family the method picks it: -7 compares all pairs, -8 compares with a control, -9
  // compares with the average, and any other method goes with all pairs.
  if (familySlot == 0) {
    if (given == 1) {
      r.family = LSM_FAMILY_ALL;
      r.method = LSM_ADJ_NONE;
    } else if (given == -7) {
      r.family = LSM_FAMILY_ALL;
      r.method = LSM_ADJ_EXACT;
    } else if (given == -8) {
      r.family = LSM_FAMILY_CONTROL;
      r.method = LSM_ADJ_EXACT;
    } else if (given == -9) {
      r.family = LSM_FAMILY_ANOM;
      r.method = LSM_ADJ_EXACT;
    } else {
      r.family = LSM_FAMILY_ALL;
      r.method = given;
    }
  } else {
    // The slot holds the family as a positive number: 3 becomes -3, LSM_FAMILY_CONTROLU.
    r.family = -(int32_t)familySlot;
    r.method = LSM_ADJ_EXACT;
    const bool control = r.family <= LSM_FAMILY_CONTROL && r.family >= LSM_FAMILY_CONTROLL;
    // These three methods are the exact ones of a particular family. One that does not fit the
    // family gets a message, and the family's own exact method is used.
    if (given == -7 || given == -8 || given == -9) {
      const bool fits = (given == -7 && r.family == LSM_FAMILY_ALL) || (given == -8 && control) ||
                        (given == -9 && r.family == LSM_FAMILY_ANOM);
      if (!fits) xpmlog(172, 267);
    } else if (given == -6) {
      xpmlog(172, 268);
      r.method = LSM_ADJ_NONE;
    } else if (given != 1) {
      r.method = given;
    }
  }
  r.sidedness = r.family == LSM_FAMILY_CONTROLU ? 'U' : r.family == LSM_FAMILY_CONTROLL ? 'L' : 'B';
  // The family is known only now, so the plot is kept only if the switch for this very family is
  // on.
  ef.familyPlot = ef.familyPlot && ((r.family == LSM_FAMILY_ALL && st.diffPlotOn) ||
                                    (r.family == LSM_FAMILY_ANOM && st.anomPlotOn) ||
                                    (r.family <= LSM_FAMILY_CONTROL && r.family >= LSM_FAMILY_CONTROLL &&
                                     st.controlPlotOn));
}

// The simulation seed: SEED= when it is a usable integer, else drawn.
void simulationSeed(Statement& st, McRequest& r) {
  KtlContext* ctx = st.ctx;
  double seed = slotNumber(st.s, LSM_SLOT_SEED, 0);
  if (seed > 2147483647.0) {
    xpmlog(172, 440);
    // A rejected value becomes 0, which further down means that a seed is to be drawn.
    seed = 0;
  } else if (seed - std::floor(seed) > kSeedFraction) {
    xpmlog(172, 441, seed);
    seed = 0;
  }
  // Negated so that negative, missing and absent values all end as 0. A negative integer such as
  // -3 gets here without a message.
  if (!(seed >= 1)) seed = 0;
  int64_t value = (int64_t)seed;
  const bool drawn = value == 0;
  // The first seed of the procedure is passed with mode 1, later ones with mode 0. The value goes
  // in by address and is read again afterwards, so the message and the request show what zranms
  // left there.
  zranms(&value, ctx->lsmeansSeed == 0 ? 1 : 0);
  if (ctx->lsmeansSeed == 0) ctx->lsmeansSeed = value;
  if (drawn) xpmlog(172, 384, (long)value);
  st.seed = value;
  st.seedUsed = true;
  r.seed = (double)value;
  r.accuracy = slotNumber(st.s, LSM_SLOT_ACC, 0.005);
  r.eps = slotNumber(st.s, LSM_SLOT_EPS, 0.01);
  r.sampleOption = slotNumber(st.s, LSM_SLOT_NSAMP, 0);
  r.timeIncrement = 30;
  r.details = bit(st.s, LSM_SIM_REPORT);
  r.controlVariates = bit(st.s, LSM_SIM_CVADJUST);
}

// The control level from the statement's values for this effect; false when
// the effect's output is skipped (after its message).
bool controlLevel(Statement& st, Effect& ef, McRequest& r) {
  r.controlLevel = 0;
  const int32_t values = listCount(st.s, LSM_SLOT_CONTROL);
  // Without CONTROL values, or for a family without a control, the first level stands as
  // controlLevel.
  if (values == 0 || r.family > LSM_FAMILY_CONTROL || r.family < LSM_FAMILY_CONTROLL) return true;
  const LevelizeEffect* e = ef.effect;
  const LevelizeModel* model = st.ctx->pass.model;
  // The values of effect number e are the e-th group of the list, one
  // value per classification variable of each effect before it.
  const int32_t c = e->classCount, effects = listCount(st.s, LSM_SLOT_EFFECTS);
  // For effects A and A*B with three values, A uses value 0 and A*B, at position 1, starts at 1
  // and uses two. An effect that is not in the model counts for no values.
  int32_t from = 0, total = 0;
  for (int32_t i = 0; i < effects; i++) {
    const int32_t x = ktlEffectOfParsed(st.ctx, listItem<EffectSpec*>(st.s, LSM_SLOT_EFFECTS, i));
    const int32_t n = x >= 0 ? model->effects[x - st.ctx->pass.firstEffect].classCount : 0;
    if (i < ef.position) from += n;
    total += n;
  }
  // Surplus values are noticed only at the last effect, so output of the effects before it may
  // already have been written.
  if (c == 0 || from + c > values || (ef.position == effects - 1 && values != total)) {
    xpmlog(172, 258);
    return false;
  }
  for (int32_t level = 0; level < e->levelCount; level++) {
    bool same = true;
    for (int32_t i = 0; i < c && same; i++) {
      const LevelizeClassVar& v = model->classVars[e->classVars[i]];
      const char* want = listItem<const char*>(st.s, LSM_SLOT_CONTROL, from + i);
      const std::string w = trimmed(want, (int32_t)std::strlen(want));
      // Both texts are compared trimmed and with case. A value longer than the variable's format
      // width cannot match.
      same = (int32_t)w.size() <= v.formatWidth &&
             trimmed(v.levelTexts[e->levelTable[(int64_t)level * c + i]], v.formatWidth) == w;
    }
    if (same) {
      r.controlLevel = level;
      return true;
    }
  }
  if (e->levelCount == 1) {
    const char* want = listItem<const char*>(st.s, LSM_SLOT_CONTROL, from);
    xpmlog(183, 100, (int)std::strlen(want), want, (int)std::strlen(e->name), e->name);
  } else {
    xpmlog(172, 259, e->name);
  }
  return false;
}

// The differences of the family, their count and estimability.
void differenceSetUp(Statement& st, Effect& ef, McRequest& r) {
  const int32_t k = ef.k, p = st.w.p;
  // With k = 4 levels there are 4 differences for ANOM, 6 for all pairs and 3 against a control.
  ef.d = r.family == LSM_FAMILY_ANOM ? k : r.family == LSM_FAMILY_ALL ? k * (k - 1) / 2 : k - 1;
  if (lsmDiffRecordsTooLarge(st.w.ny, ef.d)) {
    xpmlog(172, 405);
    xexit(QOR_RC_ERROR, 0);
  }
  ef.diffFlags.assign((size_t)std::max(ef.d, 1), 0);
  // The request outlives the effects: no weights of an earlier effect.
  r.averageWeights = nullptr;
  std::vector<double> row((size_t)p);
  // Tests whatever row holds at the moment, so row must be completely filled before the call.
  auto flagOf = [&]() {
    int32_t flag = 0;
    CheckEstim(&st.w, row.data(), 1, &flag, st.singular);
    return flag;
  };
  const double* L = ef.coef.data();
  int32_t at = 0;
  if (r.family == LSM_FAMILY_ALL) {
    // The pairs run (0,1), (0,2) and so on to (k-2,k-1). The flags are passed to the service
    // beside the comparison records, so this order must not change on its own.
    for (int32_t i = 0; i < k; i++)
      for (int32_t j = i + 1; j < k; j++) {
        for (int32_t c = 0; c < p; c++) row[(size_t)c] = L[(int64_t)i * p + c] - L[(int64_t)j * p + c];
        ef.diffFlags[(size_t)at++] = flagOf();
      }
  } else if (r.family == LSM_FAMILY_ANOM) {
    ef.averageWeights.assign((size_t)k, 1.0);
    double W = 0;
    bool missing = false;
    for (int32_t l = 0; l < k; l++) {
      // The weight is the inverse of the level's variance factor x'Gx. If one factor is zero,
      // missing makes the rows below use 1/k for all levels.
      if (!r.equalWeights) {
        const double v = QProd(&st.w, L + (int64_t)l * p, L + (int64_t)l * p);
        if (v == 0) missing = true;
        else ef.averageWeights[(size_t)l] = 1 / v;
      }
      W += ef.averageWeights[(size_t)l];
    }
    for (int32_t j = 0; j < k; j++) {
      std::fill(row.begin(), row.end(), 0.0);
      for (int32_t l = 0; l < k; l++) {
        // The row is level j minus the weighted average of all levels. For weights 1, 1, 2 the
        // total is 4, and the row for the third level is -0.25, -0.25, 0.5.
        const double c = (l == j ? 1.0 : 0.0) - (missing ? 1.0 / k : ef.averageWeights[(size_t)l] / W);
        for (int32_t x = 0; x < p; x++) row[(size_t)x] += c * L[(int64_t)l * p + x];
      }
      ef.diffFlags[(size_t)at++] = flagOf();
    }
    // The request gets weights only when they really were used above; otherwise its pointer stays
    // null.
    if (!r.equalWeights && !missing) r.averageWeights = ef.averageWeights.data();
  } else {
    const int32_t c0 = r.controlLevel;
    // The control takes no place of its own: with control level 1 of 4, levels 0, 2 and 3 use
    // flags 0, 1 and 2.
    for (int32_t j = 0; j < k; j++) {
      if (j == c0) continue;
      for (int32_t c = 0; c < p; c++) row[(size_t)c] = L[(int64_t)j * p + c] - L[(int64_t)c0 * p + c];
      ef.diffFlags[(size_t)at++] = flagOf();
    }
  }
  // With no estimable difference, which includes an effect with one level, the differences and
  // their plot are dropped for this effect.
  bool any = false;
  for (int32_t i = 0; i < ef.d; i++) any = any || !ef.diffFlags[(size_t)i];
  if (!any) {
    if (ef.pdiff || ef.tdiff) xpmlog(172, 463, ef.effect->name);
    ef.pdiff = ef.tdiff = ef.familyPlot = false;
  }
}

// The service's request for dependent l and its repairs afterwards.
void compareDependent(Statement& st, Effect& ef, McRequest& r, int32_t l) {
  LSMeansWork& w = st.w;
  const int32_t k = ef.k;
  // The LS-means are stored by level and then by dependent, while the request wants one
  // dependent's values side by side.
  for (int32_t i = 0; i < k; i++) ef.requestMeans[(size_t)i] = ef.lsmeans[(size_t)i * w.ny + l];
  r.estimates = ef.requestMeans.data();
  r.scale = ef.rootMse[(size_t)l];
  McLinearInfo& li = ef.linear;
  // Rebuilt for every dependent, because the estimates differ from one to the next; the rows, G
  // and the general form are the same.
  std::memset(&li, 0, sizeof li);
  li.parameterCount = w.p;
  li.rank = w.m;
  li.testKind = 1;
  li.tolerance = 1e-4;
  li.rows = ef.coef.data();
  li.covariance = w.ginv;
  li.estimates = w.estimates + (int64_t)l * w.m;
  li.mask = w.columnStatus;
  li.estimability = w.hermite;
  ef.linearWork.assign((size_t)std::max(w.p, 1), 0.0);
  li.work = ef.linearWork.data();
  r.linear = &li;
  McComparisonRecord* recs = ef.diffs.data() + (int64_t)l * ef.d;
  // Records start as missing, so a comparison the service does not fill shows as missing and not
  // as zero.
  for (int32_t i = 0; i < ef.d; i++) {
    std::memset(&recs[i], 0, sizeof recs[i]);
    recs[i].t = recs[i].lower = recs[i].estimate = recs[i].upper = recs[i].stdErr = recs[i].adjustedP = qorMissing();
  }
  r.comparisons = recs;
  r.comparisonFlags = ef.diffFlags.data();
  // Cleared before the call, so that a pointer found afterwards was set by this call and not by
  // the one for the previous dependent.
  r.adjustedP = nullptr;
  zmclsm(&r);
  // A missing adjusted p-value of a comparison whose difference is clear.
  if (r.adjustedP && r.stepdownType == 0 && r.family != LSM_FAMILY_ANOM && !qorIsMissing(r.criticalValue)) {
    for (int32_t i = 0; i < k; i++)
      for (int32_t j = 0; j < k; j++) {
        // All pairs are visited once, with i < j; for a control family just the pairs whose second
        // level is the control.
        if (i == j || (r.family == LSM_FAMILY_ALL && j < i)) continue;
        if (r.family != LSM_FAMILY_ALL && j != r.controlLevel) continue;
        const int32_t at = DiffIdx(&r, i, j);
        if (at < 0 || at >= ef.d || qorIsMissing(ef.requestMeans[(size_t)i]) || qorIsMissing(ef.requestMeans[(size_t)j]))
          continue;
        McComparisonRecord& rec = recs[at];
        if (!qorIsMissing(rec.adjustedP)) continue;
        const double x = rec.estimate, sx = rec.stdErr;
        if (qorIsMissing(x) || (r.family == LSM_FAMILY_ALL && qorIsMissing(sx))) {
          r.adjustedP[at] = qorMissing();
          continue;
        }
        double value = qorMissing();
        // The singularity tolerance decides whether a difference is clear. For all pairs with
        // 1e-4, an estimate of 2.5 gives 0, and an estimate of 0 with a standard error of 0.3
        // gives 1. One-sided families look at x itself, so a negative difference stays missing.
        const double tol = st.singular;
        if (r.family == LSM_FAMILY_CONTROL) value = std::fabs(x) > tol ? 0.0 : qorMissing();
        else if (r.family == LSM_FAMILY_CONTROLU || r.family == LSM_FAMILY_CONTROLL) value = x > tol ? 0.0 : qorMissing();
        else value = std::fabs(x) > tol ? 0.0 : sx > tol ? 1.0 : qorMissing();
        // The p-value is held in two places, the record and the service's array. Both are set,
        // because the lines built next start from the same request.
        rec.adjustedP = value;
        r.adjustedP[at] = value;
      }
  }
  if (!st.lines) return;
  // Lines join levels that do not differ, which needs every pair; linesStatus stays -1 for other
  // families.
  if (r.family != LSM_FAMILY_ALL) return;
  McLines& lines = ef.lines[(size_t)l];
  std::memset(&lines, 0, sizeof lines);
  lines.pool = qorGcb()->sessionPool;
  const int32_t status = zmclsml(&r, &lines);
  ef.linesStatus[(size_t)l] = status;
  // A failure is reported in the output and in the log, and its status keeps effectOutput from
  // drawing lines for this dependent.
  if (status >= 1 && status <= 3) {
    const int32_t number = status == 1 ? 186 : status == 2 ? 184 : 185;
    const char* dep = lsmDependentName(st.ctx, l);
    if (st.print) note(vepmsgs(183, number, ef.effect->name, dep));
    xpmlog(183, number, ef.effect->name, dep);
  }
}

int32_t adjustmentNote(const McRequest& r) {
  switch (r.method) {
    case LSM_ADJ_BON: return 275;
    case LSM_ADJ_SIDAK: return 276;
    case LSM_ADJ_SMM: return 277;
    case LSM_ADJ_SCHEFFE: return 278;
    case LSM_ADJ_SIMULATE: return 279;
    case LSM_ADJ_EXACT:
      // The correlation class is read from the request after the comparisons, so this must not be
      // called before zmclsm has run.
      if (r.family == LSM_FAMILY_ALL) return r.correlationClass == 0 ? 271 : 272;
      if (r.family == LSM_FAMILY_ANOM) return r.correlationClass == 0 ? 416 : 417;
      return r.correlationClass == 2 ? 273 : 274;
    default: return 0;
  }
}

// The output of one effect, dependent by dependent.
void effectOutput(Statement& st, Effect& ef, McRequest& r, bool compared, const std::vector<int32_t>& decimals,
                  double largestVar) {
  KtlContext* ctx = st.ctx;
  LSMeansWork& w = st.w;
  const LevelizeEffect* e = ef.effect;
  const int32_t k = ef.k;
  const bool diffs = (ef.pdiff || ef.tdiff) && compared;
  const int32_t noteNumber = diffs ? adjustmentNote(r) : 0;
  // 0 means no matrix of differences; a pair of levels is laid out like a control comparison
  // unless NOTUKEY was given.
  int32_t layout = 0;
  if (diffs) {
    if (r.family == LSM_FAMILY_ANOM) layout = 4;
    else if (r.family != LSM_FAMILY_ALL || (k == 2 && w.tukey_two)) layout = 1;
    else layout = 3;
  }
  if (noteNumber) ktltnote(st.rec, noteNumber);
  bool anyLines = false;
  for (int32_t l = 0; l < w.ny; l++) anyLines = anyLines || (!ef.linesStatus.empty() && ef.linesStatus[(size_t)l] == 0);
  const bool perDependent = bit(st.s, LSM_CL) || ef.stdErr || diffs || listCount(st.s, LSM_SLOT_SLICE) > 0 ||
                            ef.familyPlot || ef.meanPlot || anyLines;
  // The compact table covers all dependents at once and stands in for the full tables. It is still
  // written when only limits or slices ask for output per dependent.
  if (!ef.stdErr && !diffs && !ef.familyPlot && !ef.meanPlot && !anyLines) {
    lsmCompactTable(&w, e, decimals.data(), st.atGiven ? st.atValues.data() : nullptr);
  }
  if (!perDependent) return;
  for (int32_t l = 0; l < w.ny; l++) {
    const char* dep = lsmDependentName(ctx, l);
    w.root_mse = ef.rootMse[(size_t)l];
    // The comparison loop left the last dependent's means in the request, so the current one's are
    // loaded again before the tables and plots use it.
    for (int32_t i = 0; i < k; i++) ef.requestMeans[(size_t)i] = ef.lsmeans[(size_t)i * w.ny + l];
    r.estimates = ef.requestMeans.data();
    void* group = ktltgrp(st.rec, dep, 0, -1);
    (void)group;
    w.mse = w.error_df > 0 ? w.error_ss[l] / w.error_df : qorMissing();
    if (w.error_effect >= 0) {
      static const int32_t kTypeNames[] = {0, 55, 56, 59, 60, 133, 134};
      const char* type = w.error_type >= 1 && w.error_type <= 6 ? vepgstr(vepmsg(172, kTypeNames[w.error_type])) : "Unknown";
      note(vepmsgs(172, 461, type, ctx->pass.model->effects[w.error_effect - ctx->pass.firstEffect].name));
    }
    const McComparisonRecord* recs = compared ? ef.diffs.data() + (int64_t)l * ef.d : nullptr;
    if (ef.stdErr || diffs || ef.familyPlot || ef.meanPlot || anyLines)
      lsmFullTable(&w, e, l, decimals[(size_t)l], layout, compared ? &r : nullptr, recs);
    if (layout) lsmDiffMatrix(&w, e, l, layout, &r, recs);
    // Limits need the request that the comparison set-up filled, hence the test of compared.
    if (bit(st.s, LSM_CL) && compared) {
      CLMeans(&w, e, l, &r);
      if (diffs) CLDiffs(&w, e, l, &r, recs);
    }
    if (ef.meanPlot && compared) {
      MeanPlot(&w, e, l, &r, nullptr, &st.plotOptions);
      for (int32_t q = 0; q < listCount(st.s, LSM_SLOT_SLICE); q++) {
        const int32_t se = ktlEffectOfParsed(ctx, listItem<EffectSpec*>(st.s, LSM_SLOT_SLICE, q));
        if (se >= 0) MeanPlot(&w, e, l, &r, &ctx->pass.model->effects[se - ctx->pass.firstEffect], &st.plotOptions);
      }
    }
    if (ef.familyPlot && diffs && st.graphics) lsmFamilyPlot(&w, e, l, &r, recs, ef.d, &st.plotOptions);
    if (!ef.linesStatus.empty() && ef.linesStatus[(size_t)l] == 0) {
      const McLines& lines = ef.lines[(size_t)l];
      // The lines are shown only if every pair has an adjusted p-value; one gap makes the grouping
      // unusable, so a message takes its place.
      bool missing = false;
      for (int32_t a = 0; a < k && !missing; a++)
        for (int32_t b = a + 1; b < k && !missing; b++) {
          const int32_t at = DiffIdx(&r, lines.order[a], lines.order[b]);
          missing = at < 0 || qorIsMissing(recs[at].adjustedP);
        }
      if (missing) xpmlog(172, 464, e->name);
      else {
        // The request still points to the last dependent's records and is turned to this one's for
        // the lines.
        r.comparisons = const_cast<McComparisonRecord*>(recs);
        if (st.linesTable) LinePrint(&w, &r, &lines, e, l);
        if (st.linesPlot) LinePlot(&w, &r, &lines, e, l);
      }
    }
    for (int32_t q = 0; q < listCount(st.s, LSM_SLOT_SLICE); q++) {
      const EffectSpec* spec = listItem<EffectSpec*>(st.s, LSM_SLOT_SLICE, q);
      const int32_t se = ktlEffectOfParsed(ctx, spec);
      // A slice effect that is not in the model is named in the log and skipped; the other slices
      // go on.
      if (se < 0) {
        xpmlog(172, 261, (int)std::strlen(spec->name), spec->name, (int)std::strlen(e->name), e->name);
        continue;
      }
      SimpleEffects(&w, e, l, &ctx->pass.model->effects[se - ctx->pass.firstEffect], w.estimates + (int64_t)l * w.m);
    }
    ktltgcls(st.rec, group);
  }
  (void)largestVar;
  // Warns about unadjusted comparisons, except for a single pair, where there is nothing to adjust
  // unless NOTUKEY was given.
  if (diffs && r.method == LSM_ADJ_NONE && (k >= 3 || !w.tukey_two)) ktltnote(st.rec, 460);
}

void oneEffect(Statement& st, McRequest& r, EffectSpec* parsed, int32_t position) {
  KtlContext* ctx = st.ctx;
  ZktPass* pass = &ctx->pass;
  LSMeansWork& w = st.w;
  const int32_t e = ktlEffectOfParsed(ctx, parsed);
  const LevelizeEffect* effect = e >= 0 ? &pass->model->effects[e - pass->firstEffect] : nullptr;
  void* group = nullptr;
  if (st.print) group = ktltgrp(st.rec, effect ? effect->name : parsed->name, 0, -1);
  // The intercept and effects with continuous variables have no LS-means; they and unknown effects
  // get a message, and the statement goes on with the next effect.
  if (!effect || (e == 0 && pass->firstEffect == 0) || effect->contCount > 0) {
    xpmlog(172, 169, parsed->name);
    if (st.print) ktltnote(st.rec, 24);
    ktltgcls(st.rec, group);
    return;
  }
  Effect ef{};
  ef.effect = effect;
  ef.position = position;
  ef.k = effect->levelCount;
  const int32_t k = ef.k, p = w.p;
  ef.pdiff = bit(st.s, LSM_PDIFF);
  ef.tdiff = bit(st.s, LSM_TDIFF);
  ef.stdErr = bit(st.s, LSM_STDERR);
  ef.meanPlot = st.graphics && st.meanPlotOn;
  ef.familyPlot = st.graphics && (st.diffPlotOn || st.anomPlotOn || st.controlPlotOn) && (ef.pdiff || ef.tdiff);
  const bool cl = bit(st.s, LSM_CL);
  w.level_count = k;
  w.tukey_two = bit(st.s, LSM_NOTUKEY) ? 0 : 1;
  ef.coef.assign((size_t)std::max<int64_t>((int64_t)k * p, 1), 0.0);
  ef.lsmeans.assign((size_t)std::max(k * w.ny, 1), 0.0);
  // The work record borrows this effect's arrays and is set again for the next effect; nothing may
  // use these pointers after the return.
  w.coef = ef.coef.data();
  w.lsmeans = ef.lsmeans.data();
  const bool wantVar = w.out || ef.stdErr || ef.pdiff || ef.tdiff || cl || ef.meanPlot || ef.familyPlot || st.lines;
  const bool wantCov = ef.pdiff || ef.tdiff || (w.out && w.out_cov) || cl || ef.meanPlot || ef.familyPlot || st.lines;
  ef.var.assign((size_t)std::max(k, 1), 0.0);
  ef.cov.assign((size_t)std::max(k * (k + 1) / 2, 1), 0.0);
  // A null pointer tells ComputeLSMean to leave that part out. The covariances are never asked for
  // without the variances.
  w.lsmean_var = wantVar || wantCov ? ef.var.data() : nullptr;
  w.lsmean_cov = wantCov ? ef.cov.data() : nullptr;
  // The coefficient rows must be complete before CheckEstim and differenceSetUp, which both read
  // them.
  coefficients(st, e - pass->firstEffect, effect);
  ef.notEstimable.assign((size_t)std::max(k, 1), 0);
  const int32_t flagged = CheckEstim(&w, w.coef, k, ef.notEstimable.data(), st.singular);
  if (flagged == k) ef.stdErr = ef.meanPlot = false;
  // Limits alone also need the set-up, since they take their critical values from the request.
  const bool setUp = cl || ef.pdiff || ef.tdiff || ef.familyPlot || (ef.meanPlot && flagged < k);
  bool skip = false;
  // LINES without a comparison set-up has no family, which is not all pairs.
  if (st.lines && !setUp) xpmlog(172, 25);
  if (setUp) {
    familyAndMethod(st, ef, r);
    // ANOM weighs the levels by their inverse variances unless UNWEIGHTED.
    r.equalWeights = bit(st.s, LSM_ANOM_UNWEIGHTED) ? 1 : 0;
    if (r.method == LSM_ADJ_SIMULATE) simulationSeed(st, r);
    r.threaded = bit(st.s, LSM_THREADS) && !bit(st.s, LSM_NOTHREADS) ? 1 : 0;
    r.estimateCount = k;
    r.alpha = w.alpha;
    // The service writes the step-down and simulation reports under the
    // statement's output manager.
    r.outputObject = st.print ? st.rec->manager : nullptr;
    const bool stepdown = bit(st.s, LSM_STEPDOWN);
    // Set anew for every effect, because the request is shared and the limit below may have
    // switched the step-down off for the effect before.
    r.stepdownType = !stepdown ? 0 : slotNumber(st.s, LSM_SLOT_STEPDOWN_TYPE, 1) == 2 ? 2 : 1;
    r.stepdownReport = stepdown && bit(st.s, LSM_STEPDOWN_REPORT) ? 1 : 0;
    r.stepdownLogical = (int32_t)slotNumber(st.s, LSM_SLOT_STEPDOWN_LOGICAL, -1);
    r.stepdownOption1 = stepdown && bit(st.s, LSM_STEPDOWN_L) ? 1 : 0;
    r.stepdownMaxTime = 2147483647;
    if (!controlLevel(st, ef, r)) skip = true;
    else differenceSetUp(st, ef, r);
    // Outside the simulation the step-down tests at most 64 differences.
    int32_t estimable = 0;
    for (int32_t i = 0; i < ef.d && !skip; i++) estimable += ef.diffFlags[(size_t)i] == 0;
    if (!skip && r.stepdownType != 0 && r.method != LSM_ADJ_SIMULATE && estimable > 64) {
      xpmlog(172, 488, effect->name);
      r.stepdownType = 0;
    }
  }
  if (bit(st.s, LSM_E) && st.print) lsmCoefTable(&w, effect);
  // Has to run before the comparisons, which take the LS-means and covariances it fills in.
  const double largestVar = ComputeLSMean(&w, ef.notEstimable.data(), ef.stdErr || w.out || st.graphics);
  std::vector<double> largest((size_t)w.ny, 0.0);
  // The largest estimable LS-mean of each dependent fixes the decimals its columns are printed
  // with.
  for (int32_t i = 0; i < k; i++)
    for (int32_t d = 0; d < w.ny; d++)
      if (!ef.notEstimable[(size_t)i])
        largest[(size_t)d] = std::max(largest[(size_t)d], std::fabs(ef.lsmeans[(size_t)i * w.ny + d]));
  ef.rootMse.assign((size_t)std::max(w.ny, 1), qorMissing());
  for (int32_t d = 0; d < w.ny; d++)
    if (w.error_df > 0) ef.rootMse[(size_t)d] = std::sqrt(w.error_ss[d] / w.error_df);
  ef.requestMeans.assign((size_t)std::max(k, 1), qorMissing());
  ef.linesStatus.assign((size_t)std::max(w.ny, 1), -1);
  const bool compare = !skip && setUp;
  if (compare) {
    // The request takes the covariance as lower rows.
    ef.lower.assign((size_t)std::max(k * (k + 1) / 2, 1), 0.0);
    // Same values, other packing: for k = 3, element (0, 2) moves from index 2 to 3 and element
    // (1, 1) from 3 to 2.
    for (int32_t i = 0; i < k; i++)
      for (int32_t j = 0; j <= i; j++) ef.lower[(size_t)lsmLower(i, j)] = ef.cov[(size_t)lsmUpper(j, i, k)];
    r.covariance = ef.lower.data();
    r.df = w.error_df;
    r.resultPool = qorGcb()->sessionPool;
    r.kernelPool = qorGcb()->sessionPool;
    ef.diffs.assign((size_t)std::max<int64_t>((int64_t)ef.d * w.ny, 1), McComparisonRecord{});
    ef.lines.assign((size_t)std::max(w.ny, 1), McLines{});
    for (int32_t l = 0; l < w.ny; l++) compareDependent(st, ef, r, l);
    if (st.lines && r.family != LSM_FAMILY_ALL) xpmlog(172, 25);
    if (r.method == LSM_ADJ_SIMULATE && bit(st.s, LSM_BYSEED)) {
      // BYSEED writes the seed back as if SEED= had been given, so later effects and later uses of
      // the statement start from it. The raw slot is fetched because slot() returns null for one
      // not given.
      OptionSlot* seedSlot = const_cast<OptionSlot*>(qorStatementSlot(st.s, LSM_SLOT_SEED));
      if (seedSlot) {
        seedSlot->present = 1;
        seedSlot->isList = 0;
        seedSlot->value = (double)st.seed;
      }
      xpmlog(172, 26, (long)st.seed);
    }
  }
  std::vector<int32_t> decimals((size_t)std::max(w.ny, 1));
  for (int32_t d = 0; d < w.ny; d++) {
    double v = largest[(size_t)d];
    // The standard error must fit the same format as the means. A variance factor of 0.25 with an
    // error sum of squares of 80 on 20 df gives sqrt(0.25 * 4) = 1.
    if (ef.stdErr && largestVar > 0 && w.error_df > 0) v = std::max(v, std::sqrt(largestVar * w.error_ss[d] / w.error_df));
    decimals[(size_t)d] = ktlpfmt(11, 8, v);
  }
  if (st.print && !skip) effectOutput(st, ef, r, compare, decimals, largestVar);
  // OUT= rows do not depend on printing, so they are written under NOPRINT too, but not for an
  // effect skipped over its control level.
  if (w.out && st.out && !skip) ktllsmo(&w, 'O', st.s, st.out, effect, 0);
  ktltgcls(st.rec, group);
}

}  // namespace

// The counts come in as doubles so that their product cannot overflow an integer. Two dependents
// with 499500 differences, from 1000 levels, need 71928000 bytes and pass easily.
bool lsmDiffRecordsTooLarge(double dependents, double differences) {
  // 0.98 times 2^53: the largest byte count of the difference records.
  return 72.0 * dependents * differences > 8827055269646172.0;
}

void ktllsm(ParsedStatement* s) {
  KtlContext* ctx = ktlContext();
  // Without a fit or a current pattern there is nothing to estimate, and the statement ends
  // without a message.
  if (!ctx || !s || !ctx->fitRows || ctx->pass.patternCount < 1 || ctx->pass.currentPattern < 1) return;
  Statement st{};
  st.ctx = ctx;
  st.s = s;
  st.rec = ctx->tables;
  st.print = !bit(s, LSM_NOPRINT) && !(ctx->procFlags & KTL_PROC_NOPRINT);
  // Must come before atValues, which asks for byLevel, and before the option bits are copied into
  // the work record below.
  resolveOptions(st);
  const int32_t effects = listCount(s, LSM_SLOT_EFFECTS);
  // A covariance data set is laid out for one effect, so COV with OUT= and several effects ends
  // the statement.
  if (effects > 1 && bit(s, LSM_COV) && slot(s, LSM_SLOT_OUT)) {
    xpmlog(172, 239);
    return;
  }
  if (!atValues(st)) return;
  LSMeansWork& w = st.w;
  w.ctx = ctx;
  const double alpha = slotNumber(s, LSM_SLOT_ALPHA, -1);
  // An ALPHA= outside 0 to 1, or none, falls back to the procedure's alpha and then to 0.05;
  // exactly 0 and 1 are accepted.
  w.alpha = alpha >= 0 && alpha <= 1 ? alpha : ctx->alpha > 0 ? ctx->alpha : 0.05;
  w.out = slot(s, LSM_SLOT_OUT) != nullptr;
  w.out_cov = bit(s, LSM_COV);
  w.std_err = bit(s, LSM_STDERR);
  w.pdiff = bit(s, LSM_PDIFF);
  w.tdiff = bit(s, LSM_TDIFF);
  w.cl = bit(s, LSM_CL);
  w.graphics = st.graphics;
  w.wscale = ctx->plots.wScale;
  w.hscale = ctx->plots.hScale;
  loadMatrices(st);
  errorTerm(st);
  const double tolerance = slotNumber(s, LSM_SLOT_SINGULAR, 0);
  st.singular = tolerance > 0 ? tolerance : 1e-4;
  int32_t largestLevels = 0;
  // The OUT= data set is defined once for all effects, so the largest number of levels must be
  // known beforehand. Unknown effects are passed over here and reported by oneEffect.
  for (int32_t i = 0; i < effects; i++) {
    const int32_t e = ktlEffectOfParsed(ctx, listItem<EffectSpec*>(s, LSM_SLOT_EFFECTS, i));
    if (e >= 0) largestLevels = std::max(largestLevels, ctx->pass.model->effects[e - ctx->pass.firstEffect].levelCount);
  }
  if (w.out) {
    st.out = ktllsmo(&w, 'I', s, nullptr, nullptr, largestLevels);
    st.out = ktllsmo(&w, 'C', s, st.out, nullptr, largestLevels);
  }
  void* group = nullptr;
  if (st.print) {
    group = ktltgrp(st.rec, "LSMEANS", 465, -1);
    heading(st);
  }
  // One request serves all effects, and what is not set again carries over, so any member that
  // depends on the effect has to be set or cleared in the set-up.
  McRequest r;
  std::memset(&r, 0, sizeof r);
  for (int32_t i = 0; i < effects; i++) oneEffect(st, r, listItem<EffectSpec*>(s, LSM_SLOT_EFFECTS, i), i);
  if (st.print) ktltgcls(st.rec, group);
  if (st.seedUsed) zranms(&st.seed, 2);
}
