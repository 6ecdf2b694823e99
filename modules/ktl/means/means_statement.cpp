// The MEANS statement's output for one BY group: the "Means" tables, the
// box plots and, per main effect and MODEL dependent, the comparison context
// handed to the comparison displays.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "driver/ktl_driver.h"
#include "state/ktl_stages.h"
#include "fit/ktl_fit.h"
#include "means/means_displays.h"
#include "means/means_hov.h"
#include "means/means_output.h"
#include "means/means_pass.h"
#include "pass/ktl_pass.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/parsed_effect.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/ktl_context.h"
#include "tables/ktl_output.h"
#include "tables/ktl_tables.h"

namespace {

// Statement bits of the MEANS grammar.
enum : int32_t {
  // The order of these numbers carries meaning. anyComparison walks MB_DUNCAN through MB_DUNNETTL
  // as one unbroken range, and comparisonPath computes the Dunnett bits as MB_DUNNETT + m, so the
  // three must stay adjacent and in this order.
  MB_DEPONLY = 1, MB_LINES = 2, MB_LINESTABLE = 3, MB_CLDIFF = 4, MB_CLM = 5, MB_NOSORT = 6, MB_DUNCAN = 7,
  MB_WALLER = 8, MB_SNK = 9, MB_T = 10, MB_SMM = 11, MB_SCHEFFE = 12, MB_TUKEY = 13, MB_BON = 14, MB_SIDAK = 15,
  MB_REGWF = 16, MB_REGWQ = 17, MB_PERITZF = 18, MB_PERITZQ = 19, MB_GABRIEL = 20, MB_DUNNETT = 21,
  MB_DUNNETTU = 22, MB_DUNNETTL = 23, MB_WELCH = 24, MB_HOVTEST = 25, MB_PLOTS_NONE = 26,
};

bool bit(const ParsedStatement* s, int32_t b) { return qorStatementBit(s, b); }

// Bits count from the high end of each byte: MB_REGWF is 16, which is byte 2 with mask 0x80. The
// statement itself is changed, so later tests of the bit, through any helper, see it as not given.
void clearBit(ParsedStatement* s, int32_t b) { s->flags[b / 8] &= (uint8_t)~(0x80u >> (b % 8)); }

// A slot that is missing, not marked present or holding a list gives the caller's absent value.
// Callers here pass 0 and treat it as "not given".
double slotNumber(const ParsedStatement* s, int32_t k, double absent) {
  const OptionSlot* o = qorStatementSlot(s, k);
  return o && o->present && !o->isList ? o->value : absent;
}

// The statement's method bytes from its named options.
MeansMethodFlags methodFlags(const ParsedStatement* s) {
  // All flags start off and the table turns on those whose statement bit is set. MB_LINES and
  // MB_CLDIFF have no entry because comparisonPath reads them directly to choose its displays.
  MeansMethodFlags f{};
  const struct {
    int32_t statementBit, flag;
  } map[] = {{MB_CLM, MMF_CLM},         {MB_NOSORT, MMF_NOSORT},     {MB_DUNCAN, MMF_DUNCAN},
             {MB_WALLER, MMF_WALLER},   {MB_SNK, MMF_SNK},           {MB_T, MMF_T},
             {MB_SMM, MMF_GT2},         {MB_SCHEFFE, MMF_SCHEFFE},   {MB_TUKEY, MMF_TUKEY},
             {MB_BON, MMF_BON},         {MB_SIDAK, MMF_SIDAK},       {MB_REGWF, MMF_REGWF},
             {MB_REGWQ, MMF_REGWQ},     {MB_PERITZF, MMF_PERITZF},   {MB_PERITZQ, MMF_PERITZQ},
             {MB_GABRIEL, MMF_GABRIEL}, {MB_DUNNETT, MMF_DUNNETT},   {MB_DUNNETTU, MMF_DUNNETTU},
             {MB_DUNNETTL, MMF_DUNNETTL}, {MB_HOVTEST, MMF_HOVTEST}, {MB_WELCH, MMF_WELCH},
             {MB_PLOTS_NONE, MMF_PLOTS_NONE}, {MB_LINESTABLE, MMF_LINESTABLE}};
  for (const auto& m : map)
    if (bit(s, m.statementBit)) mmfSet(&f, m.flag, true);
  return f;
}

bool anyComparison(const ParsedStatement* s) {
  // Bits 7 to 23, both ends included. CLM, WELCH and HOVTEST lie outside the range, so they do not
  // by themselves ask for comparisons.
  for (int32_t b = MB_DUNCAN; b <= MB_DUNNETTL; b++)
    if (bit(s, b)) return true;
  return false;
}

// The model effect with the same CLASS variables as a level table, or -1.
int32_t modelEffectOf(KtlContext* ctx, const int32_t* vars, int32_t count) {
  const ZktPass* pass = &ctx->pass;
  for (int32_t e = pass->firstEffect; e <= pass->lastEffect; e++) {
    // The model's effects are indexed from 0 while e runs from firstEffect. The value returned is
    // e, the pass's number, not the index into the model.
    const LevelizeEffect& m = pass->model->effects[e - pass->firstEffect];
    if (m.classCount != count || m.contCount != 0) continue;
    bool same = true;
    // Each wanted variable must occur exactly once in the effect, so order does not matter:
    // variables {2, 5} match an effect stored as {5, 2}. Effects with continuous variables were
    // already skipped.
    for (int32_t i = 0; i < count && same; i++) same = std::count(m.classVars, m.classVars + count, vars[i]) == 1;
    if (same) return e;
  }
  return -1;
}

// The requested type when it was computed, else the model's default type.
int32_t msettype(KtlContext* ctx, int32_t requested) {
  // Zero means no type was asked for. A type outside 1 to 6, or one whose bit is not set in
  // ssTypeBits, falls back silently to the default type.
  if (requested != 0 && requested != ctx->defaultSsType && requested >= 1 && requested <= 6 &&
      (ctx->ssTypeBits & ktlSsBit(requested % 8)))
    return requested;
  return ctx->defaultSsType;
}

// The stored sums of squares and df of a model effect for a type. Types III
// and IV are read from the Type II table (the same for one-way and balanced
// models) until they are stored beside it.
bool effectTerms(KtlContext* ctx, int32_t effect, int32_t type, int32_t dependent, double* ss, double* df) {
  // On a false return ss and df are left as the caller set them, so callers initialise both first.
  if (effect < 0) return false;
  // Each effect owns one packed lower triangle of n(n + 1)/2 values. With n = 3 that is 6, so
  // effect 2 starts at offset 12 and the dependent's diagonal element is added to that. The
  // product is taken in 64 bits.
  const int64_t tri = (int64_t)ctx->n * (ctx->n + 1) / 2;
  const double* table = nullptr;
  const int32_t* dfs = nullptr;
  if (type == 1 || type == 6 || !ctx->haveType2) {
    if (type < 1 || type > 6 || type == 5) return false;
    table = ctx->type1SS;
    dfs = ctx->type1Df;
  } else if (type >= 2 && type <= 4) {
    table = ctx->type2SS;
    dfs = ctx->type2Df;
  } else {
    return false;
  }
  if (!table || !dfs) return false;
  *ss = table[tri * effect + ktlLower(dependent, dependent)];
  *df = dfs[effect];
  return true;
}

// The formatted value of a CLASS level, left-justified in its buffer.
std::string levelText(const LevelizeClassVar& v, int32_t level) {
  // The stored text is taken by width, not by a terminator, and blanks are trimmed at both ends: "
  // 12 " becomes "12". An all-blank level gives an empty string.
  std::string t(v.levelTexts[level], (size_t)v.formatWidth);
  const size_t a = t.find_first_not_of(' ');
  return a == std::string::npos ? std::string() : t.substr(a, t.find_last_not_of(' ') - a + 1);
}

// What one call of ktlpmn has decided, shared by its helpers. The comparisons member can be turned
// off while the effects are walked and is not turned on again, so it then stays off for the
// remaining effects.
struct Statement {
  KtlContext* ctx;
  ParsedStatement* s;
  const MeansPassResult* r;
  bool print;
  bool graphics;
  bool comparisons;
  bool dunnett;
  bool regwfRemoved;
  // Handed to zmcline to select its output: table without graphics, graph with graphics, and both
  // when LINESTABLE is given together with graphics.
  int32_t tableFlag, graphFlag;
  // Holds -9999 when an E= effect was given but its terms could not be found, which makes ktlpmn
  // turn the comparisons off.
  double errorDf;
  int32_t errorEffect;  // model effect of E=, -1 without
  int32_t errorType;
};

// Walks the levels twice. The first walk finds the largest N and the largest absolute mean and SD,
// because column widths and decimals must be fixed before any row is written; the second fills the
// bound variables and puts one row per level.
void meansTable(Statement& st, int32_t e) {
  KtlContext* ctx = st.ctx;
  KtlTableRec* rec = ctx->tables;
  const MeansPassResult* r = st.r;
  const MeansLevelTable& t = r->tables[e];
  const LevelizeModel* model = ctx->pass.model;
  const int32_t n = r->variableCount;
  double largestN = 0;
  std::vector<double> maxMean((size_t)n, 0), maxSd((size_t)n, 0);
  for (int32_t L = 0; L < t.levelCount; L++) {
    const MeansLevelRecord* lr = ktlMeansRecord(r, e, L);
    largestN = std::max(largestN, lr->n);
    for (int32_t k = 0; k < n; k++) {
      // A record holds mean and SD in pairs, at 2k and 2k + 1. The comparison of a value with
      // itself fails for NaN, so NaN cannot influence the format; a mean needs one observation and
      // an SD two.
      if (lr->n > 0 && lr->values[2 * k] == lr->values[2 * k])
        maxMean[(size_t)k] = std::max(maxMean[(size_t)k], std::fabs(lr->values[2 * k]));
      if (lr->n > 1 && lr->values[2 * k + 1] == lr->values[2 * k + 1])
        maxSd[(size_t)k] = std::max(maxSd[(size_t)k], std::fabs(lr->values[2 * k + 1]));
    }
  }
  // The table columns are given the addresses of these buffers, of N and W and of the cells, and
  // ktltput takes only the record. The outer vectors are therefore sized in full up front and must
  // not grow while the table is open.
  std::vector<std::vector<char>> texts((size_t)t.classCount);
  ktltsu(rec, "Means", 385);
  for (int32_t i = 0; i < t.classCount; i++) {
    const LevelizeClassVar& v = model->classVars[t.classVars[i]];
    texts[(size_t)i].assign((size_t)v.formatWidth + 1, ' ');
    // The host name is counted by nameLength, so it is copied to gain the terminator that c_str()
    // supplies.
    std::string name(v.hostVar->name, (size_t)v.hostVar->nameLength);
    ktltas(rec, v.formatWidth, texts[(size_t)i].data(), name.c_str());
  }
  double N = 0, W = 0;
  int32_t nWidth = 0, nDec = 0;
  zvbest(6, &largestN, 0, 0, 1, &nWidth, &nDec, nullptr);
  ktltad(rec, &N, "N", std::max(nWidth, 1), 99);
  if (ctx->pass.haveWeight) ktltad(rec, &W, "SumWgt", 12, 99);
  std::vector<double> cells((size_t)(2 * n), 0);
  std::vector<int32_t> shown;
  for (int32_t k = 0; k < n; k++) {
    bool seen = false;
    // A variable named more than once gets one pair of columns, at its first position. For the
    // names y, x, y the shown list is {0, 1} and the third pair of cells stays unused.
    for (int32_t j = 0; j < k && !seen; j++) seen = std::strcmp(r->variableNames[j], r->variableNames[k]) == 0;
    if (seen) continue;
    shown.push_back(k);
    int32_t dm = ktlpfmt(11, 8, maxMean[(size_t)k]), ds = ktlpfmt(11, 8, maxSd[(size_t)k]);
    if (dm == 99) dm = -6;
    if (ds == 99) ds = -6;
    const std::string mean = std::string("Mean ") + r->variableNames[k];
    const std::string sd = std::string("SD ") + r->variableNames[k];
    ktltad(rec, &cells[(size_t)(2 * k)], mean.c_str(), 12, dm);
    ktltad(rec, &cells[(size_t)(2 * k + 1)], sd.c_str(), 12, ds);
  }
  ktltini(rec);
  ktltout(rec, "anvo.KTL.Means");
  for (int32_t L = 0; L < t.levelCount; L++) {
    const MeansLevelRecord* lr = ktlMeansRecord(r, e, L);
    // A one-variable effect keeps its empty levels as rows; the skip applies to crossed effects.
    if (t.classCount > 1 && !(lr->n > 0)) continue;  // an empty cell of a crossed effect
    for (int32_t i = 0; i < t.classCount; i++) {
      const LevelizeClassVar& v = model->classVars[t.classVars[i]];
      std::vector<char>& b = texts[(size_t)i];
      // Blanking comes first because a shorter text would otherwise leave the tail of the previous
      // row's level in the buffer.
      std::fill(b.begin(), b.end(), ' ');
      // Level numbers are stored classCount to a row: with two variables, level 3 and i = 1 read
      // element 7.
      const std::string s = levelText(v, t.levels[(int64_t)L * t.classCount + i]);
      std::memcpy(b.data(), s.data(), std::min(s.size(), (size_t)v.formatWidth));
    }
    N = lr->n;
    W = lr->w;
    for (int32_t k : shown) {
      cells[(size_t)(2 * k)] = lr->values[2 * k];
      cells[(size_t)(2 * k + 1)] = lr->values[2 * k + 1];
    }
    ktltput(rec);
  }
  ktltcls(rec);
}

bool boxPlotsWanted(const Statement& st) {
  const KtlContext* ctx = st.ctx;
  return st.graphics && !ctx->plots.none && !bit(st.s, MB_PLOTS_NONE);
}

void boxPlots(Statement& st, int32_t e) {
  if (!boxPlotsWanted(st)) return;
  // The dependents occupy the first dependentCount places of variableNames, so d indexes both the
  // names and the value pairs.
  for (int32_t d = 0; d < st.r->dependentCount; d++) {
    void* g = mnOpenGroup(st.r->variableNames[d], veptxt(st.r->variableNames[d], -1));
    MakeBoxPlot(st.r, e, d, st.ctx->plots.panelGiven ? st.ctx->plots.panelCount : 0);
    mnReleaseGroup(g);
  }
}

// The position of a control value among the levels of a one-variable
// effect, compared over the variable's formatted width; -1 when none.
int32_t findLevel(const LevelizeClassVar& v, const char* value) {
  std::string want(value);
  const size_t a = want.find_first_not_of(' ');
  want = a == std::string::npos ? std::string() : want.substr(a);
  while (!want.empty() && want.back() == ' ') want.pop_back();
  // A trimmed value wider than the format cannot equal a formatted level. Otherwise the first
  // level with equal trimmed text wins, so " 10" finds the level shown as "10".
  if ((int32_t)want.size() > v.formatWidth) return -1;
  for (int32_t L = 0; L < v.levelCount; L++)
    if (levelText(v, L) == want) return L;
  return -1;
}

// False when a control value names no level: the statement's output ends.
bool comparisonPath(Statement& st, int32_t e) {
  KtlContext* ctx = st.ctx;
  const MeansPassResult* r = st.r;
  const MeansLevelTable& t = r->tables[e];
  // ktlpmn calls this for one-variable effects, which is why the first class variable is enough.
  // Table level L is taken to be level L of that variable throughout, for the labels as well as
  // the statistics.
  const LevelizeClassVar& v = ctx->pass.model->classVars[t.classVars[0]];
  const int32_t k = t.levelCount;
  // Controls of the three Dunnett methods: the e-th value of each list.
  std::string controls[3];
  // Option slots 10, 11 and 12 pair with the two-sided, upper and lower Dunnett bits. The same
  // order is used for the control positions further down, so the two places must change together.
  for (int32_t m = 0; m < 3; m++) {
    const OptionSlot* o = qorStatementSlot(st.s, 10 + m);
    if (!bit(st.s, MB_DUNNETT + m)) continue;
    // The list is indexed by the effect's place among the statement's effects. With one control
    // listed and two effects, the second effect finds no entry and uses the variable's first
    // level.
    if (o && o->isList && o->list.count > e) {
      const char* value = static_cast<const char* const*>(o->items)[e];
      const int32_t L = findLevel(v, value);
      if (L < 0) {
        xpmlog(172, 243, value, t.name);
        return false;
      }
      // The text is kept rather than the level number because sorting may move the levels; the
      // position is looked up again from the text afterwards.
      controls[m] = levelText(v, L);
    } else {
      controls[m] = levelText(v, 0);
    }
  }
  MeansCompareContext c;
  // Members not assigned below start as zero or null. The context is reused for every dependent,
  // so whatever depends on the dependent is assigned again inside the loop.
  std::memset(&c, 0, sizeof c);
  const double alpha = slotNumber(st.s, 2, 0);
  c.alpha = alpha > 0 ? alpha : ctx->alpha;
  const double kratio = slotNumber(st.s, 3, 0);
  c.kratio = kratio > 0 ? kratio : 100;
  c.error_df = st.errorDf;
  c.effect_name = t.name;
  c.level_count = k;
  c.noint = ctx->pass.noInt;
  // The context borrows pointers into these vectors, so they must outlive the display calls. They
  // are refilled for each dependent, which also undoes any reordering by the sort for the previous
  // one.
  std::vector<double> nobs((size_t)k), size((size_t)k), mean((size_t)k);
  std::vector<std::vector<char>> labels((size_t)k);
  std::vector<char*> labelPointers((size_t)k);
  std::vector<int32_t> labelLengths((size_t)k, v.formatWidth), lineEnd((size_t)k);
  const int32_t hType = msettype(ctx, (int32_t)slotNumber(st.s, 7, 0));
  const int32_t effect = modelEffectOf(ctx, t.classVars, t.classCount);
  for (int32_t d = 0; d < r->dependentCount; d++) {
    const char* depName = r->variableNames[d];
    void* g = mnOpenGroup(depName, veptxt(depName, -1));
    if (boxPlotsWanted(st)) MakeBoxPlot(r, e, d, ctx->plots.panelGiven ? ctx->plots.panelCount : 0);
    // The context takes a writable pointer, so the name is copied with its terminator. The copy
    // lasts for this dependent's iteration.
    std::vector<char> dep(depName, depName + std::strlen(depName) + 1);
    c.dependent_name = dep.data();
    // Error and effect mean squares.
    double sse = 0, dfIgnored = 0;
    // An errorEffect of -1 here means the model's own error, since an E= effect that was not found
    // has already turned comparisons off. The residual sum of squares is held at zero or above so
    // that rounding cannot give a negative mean square.
    if (st.errorEffect >= 0) effectTerms(ctx, st.errorEffect, st.errorType, d, &sse, &dfIgnored);
    else sse = std::max(ctx->errorSSCP[ktlLower(d, d)], 0.0);
    c.mse = c.error_df > 0 ? sse / c.error_df : 0;
    double effectMs = 0, hss = 0, hdf = 0;
    // The effect's F is wanted for WALLER alone and stays 0 otherwise. An effect mean square of 12
    // over an error of 3 gives 4; with a zero error mean square a positive effect is given
    // 9999.99.
    if (bit(st.s, MB_WALLER) && effectTerms(ctx, effect, hType, d, &hss, &hdf) && hdf > 0) effectMs = hss / hdf;
    c.effect_f = effectMs == 0 ? 0 : c.mse > 0 ? effectMs / c.mse : 9999.99;
    for (int32_t L = 0; L < k; L++) {
      const MeansLevelRecord* lr = ktlMeansRecord(r, e, L);
      nobs[(size_t)L] = lr->n;
      size[(size_t)L] = lr->w;
      mean[(size_t)L] = lr->values[2 * d];
      labels[(size_t)L].assign((size_t)v.formatWidth + 1, ' ');
      const std::string text = levelText(v, L);
      std::memcpy(labels[(size_t)L].data(), text.data(), std::min(text.size(), (size_t)v.formatWidth));
      // Labels are blank-padded to the full format width and terminated after it, so they can be
      // read by length or as C strings.
      labels[(size_t)L][(size_t)v.formatWidth] = 0;
      labelPointers[(size_t)L] = labels[(size_t)L].data();
    }
    c.level_nobs = nobs.data();
    c.level_size = size.data();
    c.level_mean = mean.data();
    c.level_label = labelPointers.data();
    c.level_label_len = labelLengths.data();
    c.line_end = lineEnd.data();
    // Runs once all the level arrays are attached and before equal_sizes and active_levels are
    // read below.
    zmceknt(&c);
    MeansMethodFlags flags = methodFlags(st.s);
    const bool clm = bit(st.s, MB_CLM), cldiff = bit(st.s, MB_CLDIFF);
    const bool lines = bit(st.s, MB_LINES) || bit(st.s, MB_LINESTABLE);
    bool showLines = lines, showDiffs = cldiff;
    // Display defaults when none of CLM, CLDIFF, LINES or LINESTABLE is given. Range tests get
    // lines and Dunnett tests get differences. Other methods, such as TUKEY, get lines for equal
    // sizes or at most two active levels; four active levels of unequal size get differences.
    if (!clm && !cldiff && !lines) {
      showLines = bit(st.s, MB_DUNCAN) || bit(st.s, MB_WALLER) || bit(st.s, MB_SNK) || bit(st.s, MB_REGWF) ||
                  bit(st.s, MB_REGWQ);
      showDiffs = st.dunnett;
      if (!showLines && !showDiffs) {
        if (c.equal_sizes || c.active_levels <= 2) showLines = true;
        else showDiffs = true;
      }
    }
    // Sorting precedes every display, so intervals, differences and lines share one order. NOSORT
    // leaves the levels in class order.
    if (!bit(st.s, MB_NOSORT)) zmcsort(&c);
    if (clm) zmcmean(&flags, &c);
    if (showDiffs) {
      int32_t* positions[3] = {&c.control_two, &c.control_upper, &c.control_lower};
      for (int32_t m = 0; m < 3; m++) {
        *positions[m] = 0;
        // Prefix and trimmed length must both agree: control "A" matches the start of label "AB",
        // but the lengths 1 and 2 differ, so it is not taken. Without a match the position remains
        // 0.
        for (int32_t L = 0; L < k; L++)
          if (!controls[m].empty() && std::string(c.level_label[L], controls[m].size()) == controls[m] &&
              mnTrimmedLength(c.level_label[L], v.formatWidth) == (int32_t)controls[m].size())
            *positions[m] = L;
      }
      zmcpair(&flags, &c);
    }
    if (showLines) {
      const double scale[2] = {ctx->plots.wScale, ctx->plots.hScale};
      zmcline(&flags, &c, depName, (int32_t)std::strlen(depName), st.tableFlag, st.graphFlag, scale);
    }
    mnReleaseGroup(g);
  }
  return true;
}

}  // namespace

// Settles the options and the error term first, then walks the effects. One-variable effects with
// comparisons go to comparisonPath; the others get box plots and a "Means" table.
void ktlpmn(void* passResult) {
  const MeansPassResult* r = static_cast<const MeansPassResult*>(passResult);
  if (!r || r->effectCount == 0) return;
  KtlContext* ctx = ktlContext();
  Statement st{};
  st.ctx = ctx;
  st.s = r->statement;
  st.r = r;
  st.print = !(ctx->procFlags & KTL_PROC_NOPRINT);
  st.graphics = st.print && ktltgraphics(ctx->tables) != 0;
  st.tableFlag = st.graphics ? 0 : 1;
  st.graphFlag = st.graphics ? 1 : 0;
  if (bit(st.s, MB_LINESTABLE)) st.tableFlag = 1;
  void* meansGroup = st.print ? ktltgrp(ctx->tables, "Means", 385, -1) : nullptr;
  // Must come before anyComparison and methodFlags read the statement. If REGWF was the one method
  // asked for, no comparison remains and the effects are shown through "Means" tables.
  if (bit(st.s, MB_REGWF)) {
    xpmlog(172, 308);
    if (st.print) ktltnote(ctx->tables, 309);
    clearBit(st.s, MB_REGWF);
    st.regwfRemoved = true;
  }
  st.dunnett = bit(st.s, MB_DUNNETT) || bit(st.s, MB_DUNNETTU) || bit(st.s, MB_DUNNETTL);
  st.comparisons = anyComparison(st.s);
  // The error of the comparisons: the model's, or the E= effect's.
  st.errorEffect = -1;
  st.errorDf = ctx->errorDf;
  const OptionSlot* eSlot = qorStatementSlot(st.s, 5);
  if (eSlot && eSlot->isList && eSlot->list.count > 0) {
    // The first effect in the E= list is used. Its crossed and nested variables are joined into
    // one list, so A(B) is looked up by the same set of variables as A*B.
    const EffectSpec* es = static_cast<const EffectSpec* const*>(eSlot->items)[0];
    std::vector<int32_t> vars;
    for (int32_t i = 0; i < es->crossVars.count; i++) vars.push_back(es->crossVars.items[i]);
    for (int32_t i = 0; i < es->nestVars.count; i++) vars.push_back(es->nestVars.items[i]);
    st.errorType = msettype(ctx, (int32_t)slotNumber(st.s, 6, 0));
    st.errorEffect = es->contVars.count == 0 ? modelEffectOf(ctx, vars.data(), (int32_t)vars.size()) : -1;
    double ss = 0, df = -9999;
    // Dependent 0 serves here to fetch the degrees of freedom, which effects store once for all
    // dependents. The sum of squares is read again per dependent in comparisonPath.
    if (!effectTerms(ctx, st.errorEffect, st.errorType, 0, &ss, &df)) df = -9999;
    st.errorDf = df;
  }
  // Written as a negation so that NaN fails along with zero, negative values and the -9999 marker.
  // The means are still shown.
  if (st.comparisons && !(st.errorDf > 0)) {
    xpmlog(172, 49);
    st.comparisons = false;
  }
  // Called before the print test, so it also runs under NOPRINT and is told so by its second
  // argument.
  ktlHovStatement(r, st.print);
  if (!st.print) return;
  for (int32_t e = 0; e < r->effectCount; e++) {
    const MeansLevelTable& t = r->tables[e];
    void* effectGroup = mnOpenGroup(t.name, veptxt(t.name, -1));
    const int32_t k = t.levelCount;
    if (st.comparisons && k == 1) {
      xpmlog(172, 50);
      st.comparisons = false;
    }
    int32_t withData = 0;
    // Counts the levels that have observations. An effect with three levels but data in one has
    // nothing to compare, and is treated like an effect with a single level.
    for (int32_t L = 0; L < k; L++) withData += ktlMeansRecord(r, e, L)->n > 0;
    if (st.comparisons && withData == 1) {
      xpmlog(172, 50);
      st.comparisons = false;
    }
    if (t.classCount == 1 && st.comparisons) {
      // A control that names no level ends the whole statement, so both open groups are closed
      // here, inner one first, before returning.
      if (!comparisonPath(st, e)) {
        mnReleaseGroup(effectGroup);
        ktltgcls(ctx->tables, meansGroup);
        return;
      }
    } else {
      boxPlots(st, e);
      // A REGWF that was removed no longer ends the effect loop here: the
      // "Means" tables of this and the later effects still print.
      meansTable(st, e);
    }
    mnReleaseGroup(effectGroup);
  }
  ktltgcls(ctx->tables, meansGroup);
}
