// The LSMEANS statements of a BY group after the fit: one pass that checks
// the statements and sizes the tables, the LSMeans, Diffs and Slices tables
// set up before any row, then per statement and effect the coefficients, the
// LS-means rows with their covariances, the differences and the slices.
#include "inference/nrv_lsmeans.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "driver/nrv_stages.h"
#include "inference/nrv_inference.h"
#include "output/nrv_coef_table.h"
#include "tables/nrv_table_helpers.h"
#include "qor/runtime/data_set_text.h"
#include "qor/dataset.h"
#include "qor/effects/levelize.h"
#include "qor/effects/levelize_handle.h"
#include "qor/effects/model_building.h"
#include "qor/gcb.h"
#include "qor/hypotheses/containment.h"
#include "qor/hypotheses/estimability.h"
#include "qor/hypotheses/lsmeans_coefficients.h"
#include "qor/parsed_statement.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/nrv_context.h"
#include "statements/nrv_reffects.h"
#include "statements/stmt_access.h"

namespace {

// Slots and bits of the LSMEANS node.
enum : int32_t {
  kEffects = 1, kSingular = 3, kDf = 4, kAlpha = 5, kOmData = 6, kDiffTypes = 7, kAdjust = 8,
  kAtVars = 17, kAtValues = 18, kSlices = 19,
};
enum : int32_t {
  kBitE = 1, kBitDiff = 2, kBitCl = 3, kBitOm = 4, kBitByLevel = 5, kBitAt = 7, kBitCov = 8, kBitCorr = 9,
  kBitOmData = 11, kBitAdjdfeRow = 22,
};

inline double missing() { return qorMissing(); }
inline bool isMissing(double d) { return std::isnan(d); }

// Reads whatever model the levelizer points to now. sliceLevels swaps that pointer for a short
// time, so this and matchEffect give fixed-model answers only after it has been put back.
const LevelizeModel* fixedModel(const NrvContext* ctx) { return ctx->levelizer.model; }

// Null when the slot is absent or holds no list. Callers take the count from nrvListCount
// separately, so their loops also test this pointer before indexing.
EffectSpec* const* listedEffects(const ParsedStatement* s, int slot) {
  const OptionSlot* o = qorStatementSlot(s, slot);
  return o && o->present && o->isList ? static_cast<EffectSpec* const*>(o->items) : nullptr;
}

// The model effect a parsed effect names, or -1.
int32_t matchEffect(const NrvContext* ctx, const EffectSpec* parsed) {
  // When several model effects match, the first one is taken. A null effect, a failed match and a
  // count below one all give -1, and callers pass over such an effect without a message.
  int32_t first = -1, count = 0;
  if (!parsed || !zlevMatchKTLEfToEf(parsed, fixedModel(ctx), nullptr, &first, &count) || count < 1) return -1;
  return first;
}

// The wider of the name as parsed and the name in the model, so that either spelling fits the
// Effect column. Gives 0 when neither has a name.
int32_t parsedWidth(const EffectSpec* parsed, const LevelizeModel* m, int32_t e) {
  int32_t w = parsed && parsed->nameLength > 0 ? parsed->nameLength : 0;
  if (e >= 0 && m->effects[e].name) w = std::max(w, (int32_t)std::strlen(m->effects[e].name));
  return w;
}

// A data set named with the OM option wins if the slot really holds a reference; in the other
// cases the margins come from the input data set.
QorDataSet* marginsDataSet(NrvContext* ctx, const ParsedStatement* s) {
  if (nrvBit(s, kBitOmData)) {
    const OptionSlot* o = qorStatementSlot(s, kOmData);
    if (o && o->present && o->ref) return static_cast<QorDataSet*>(o->ref);
  }
  return nrvInputDataSet(&ctx->levelizer);
}

// Blank-pads or cuts the text to the cell and adds no terminator. The cell is rewritten in place
// and never resized, because the tables were given its address when their columns were declared.
void fillText(std::vector<char>& cell, const std::string& text) {
  std::fill(cell.begin(), cell.end(), ' ');
  std::memcpy(cell.data(), text.data(), std::min(text.size(), cell.size()));
}

// The difference type and adjustment of a statement after the
// mapping; the messages are logged with the statement's rows (log true).
void mapDiffType(LsmStatement* st, bool log) {
  // Works from the given codes and writes to separate fields, so it can run twice with the same
  // result: silently from readStatement, where the sizes depend on it, and again with messages
  // when the statement's rows are produced.
  int32_t a = st->givenAdjust, d = st->givenDiffType;
  if (d != 0) {
    // This test must come before the one that turns DUNNETT and NO_ADJUST into EXACT. In the other
    // order a control-type request without an adjustment would look like EXACT here and be changed
    // to all pairs.
    if (a == NRV_LSM_EXACT && d < -1) {
      if (log) xpmlog(337, 204);
      d = NRV_LSM_ALL_PAIRS;
    }
    // Dunnett compares against a control, so all pairs become control differences. For example
    // DUNNETT with ALL_PAIRS leaves as CONTROL with EXACT, and message 205 is logged if asked for.
    if (a == NRV_LSM_DUNNETT && d == NRV_LSM_ALL_PAIRS) {
      if (log) xpmlog(337, 205);
      d = NRV_LSM_CONTROL;
    }
    if (a == NRV_LSM_DUNNETT || a == NRV_LSM_NO_ADJUST) a = NRV_LSM_EXACT;
  } else if (a == NRV_LSM_DUNNETT) {
    d = NRV_LSM_CONTROL;
    a = NRV_LSM_EXACT;
  } else {
    d = NRV_LSM_ALL_PAIRS;
    if (a == NRV_LSM_NO_ADJUST) a = NRV_LSM_EXACT;
  }
  st->diffType = d;
  st->adjust = a;
}

// Collects the options of one statement with their defaults. A missing alpha or df means "not
// given", and later code tests for that; singular falls back to 1e-4.
LsmStatement readStatement(NrvContext* ctx, ParsedStatement* s) {
  LsmStatement st{};
  st.stmt = s;
  st.om = nrvBit(s, kBitOm);
  st.byLevel = nrvBit(s, kBitByLevel);
  st.e = nrvBit(s, kBitE);
  st.cov = nrvBit(s, kBitCov);
  st.corr = nrvBit(s, kBitCorr);
  st.adjdfeRow = nrvBit(s, kBitAdjdfeRow);
  st.alpha = nrvHas(s, kAlpha) ? nrvNum(s, kAlpha, missing()) : missing();
  st.clOption = nrvBit(s, kBitCl);
  // Any ALPHA= value switches the limits of the rows on; only one inside
  // (0, 1) asks for the limit columns (the statement reader reported others).
  st.cl = st.clOption || !isMissing(st.alpha);
  // With ALPHA=0 and no CL, cl is true but limitColumns is false: the rows compute limits, yet
  // this statement does not cause the columns to be added. With ALPHA=0.1 both are true.
  st.limitColumns = st.clOption || (st.alpha > 0.0 && st.alpha < 1.0);
  st.df = nrvHas(s, kDf) ? nrvNum(s, kDf, missing()) : missing();
  st.singular = nrvHas(s, kSingular) ? nrvNum(s, kSingular, 1e-4) : 1e-4;
  const int32_t* adj = nrvCodes(s, kAdjust);
  st.adjustGiven = adj && nrvListCount(s, kAdjust) > 0;
  st.givenAdjust = st.adjustGiven ? adj[0] : NRV_LSM_NO_ADJUST;
  const int32_t* types = nrvCodes(s, kDiffTypes);
  st.givenDiffType = types && nrvListCount(s, kDiffTypes) > 0 ? types[0] : 0;
  // An adjustment implies differences even without the DIFF option. The mapping has to run now
  // because statementPass uses diffType to count difference rows and tails.
  st.diffs = nrvBit(s, kBitDiff) || st.adjustGiven;
  if (st.diffs) mapDiffType(&st, false);
  // The margins data set is looked up for OM and BYLEVEL statements alone; code that reads margins
  // as text checks the same two options first.
  if (st.om || st.byLevel) st.margins = marginsDataSet(ctx, s);
  return st;
}

// The per-effect product of the continuous variables at the values v.
void effectProducts(const LevelizeModel* m, const double* v, std::vector<double>& out) {
  // An effect without continuous variables keeps the product 1. One whose contVars lists the same
  // variable twice gets the square, so the value 3 gives 9. With v null, effects that have
  // continuous variables become missing while the others stay 1.
  out.assign((size_t)std::max(m->effectCount, 1), 1.0);
  for (int32_t e = 0; e < m->effectCount; e++) {
    const LevelizeEffect& x = m->effects[e];
    double prod = 1.0;
    for (int32_t k = 0; k < x.contCount; k++) prod *= v ? v[x.contVars[k]] : missing();
    out[(size_t)e] = prod;
  }
}

bool anyMissing(const double* r, int32_t p) {
  for (int32_t j = 0; j < p; j++)
    if (isMissing(r[j])) return true;
  return false;
}

void storeMatrix(LsmRun* run, const LMatrix* L) {
  NrvContext* ctx = run->ctx;
  // The array exists when there are slices or a prior. It has one slot per effect counted in
  // statementPass, and lsmeansOfEffect stores at most one matrix per counted effect, so the index
  // stays in range. The pointer is kept, not a copy, so the matrix must live as long as the array.
  if (!ctx->lsmMatrices) return;
  static_cast<const LMatrix**>(ctx->lsmMatrices)[run->storedMatrices++] = L;
}

// The packed v x v covariance L C L' of the rows; rows with a missing
// coefficient give missing entries.
std::vector<double> lsmCovariance(const LsmRun* run, const LMatrix* L, const std::vector<char>& missingRow) {
  // Works in two steps: first the product LC for the usable rows, then its product with L', for
  // the lower triangle only. Entry (i, j) with j <= i sits at i(i+1)/2 + j, so (2, 1) is element
  // 4.
  const int32_t v = L->rows, p = run->rec.columnCount;
  const double* C = run->rec.covMatrix;
  std::vector<double> lc((size_t)v * p, 0.0), out((size_t)v * (v + 1) / 2, missing());
  // The covariance matrix C is packed as a lower triangle too, so the indexes are swapped when the
  // column is the larger one.
  auto c = [&](int32_t i, int32_t j) { return i >= j ? C[(size_t)i * (i + 1) / 2 + j] : C[(size_t)j * (j + 1) / 2 + i]; };
  for (int32_t i = 0; i < v; i++) {
    if (missingRow[(size_t)i]) continue;
    const double* r = L->values + (size_t)i * p;
    for (int32_t k = 0; k < p; k++) {
      double s = 0.0;
      for (int32_t l = 0; l < p; l++)
        if (r[l] != 0.0) s += r[l] * c(l, k);
      lc[(size_t)i * p + k] = s;
    }
  }
  for (int32_t i = 0; i < v; i++)
    for (int32_t j = 0; j <= i; j++) {
      // The output started out missing, so skipping the pair leaves the entry missing instead of a
      // zero that would look like a real covariance.
      if (missingRow[(size_t)i] || missingRow[(size_t)j]) continue;
      const double* r = L->values + (size_t)j * p;
      double s = 0.0;
      for (int32_t k = 0; k < p; k++) s += lc[(size_t)i * p + k] * r[k];
      out[(size_t)i * (i + 1) / 2 + j] = s;
    }
  return out;
}

void toCorrelation(std::vector<double>& m, int32_t v) {
  std::vector<double> d((size_t)v);
  // The diagonal is copied first because the loop below overwrites it in place while later rows
  // still need the variances. Element i(i+3)/2 is the packed diagonal: for i = 2 that is 5.
  for (int32_t i = 0; i < v; i++) d[(size_t)i] = m[(size_t)i * (i + 3) / 2];
  for (int32_t i = 0; i < v; i++)
    for (int32_t j = 0; j <= i; j++) {
      double& x = m[(size_t)i * (i + 1) / 2 + j];
      if (isMissing(d[(size_t)i]) || isMissing(d[(size_t)j]) || isMissing(x)) {
        x = missing();
      } else if (i == j) {
        if (x != 0.0) x = 1.0;
      } else {
        // Variances 4 and 9 with covariance 3 give 3 / (2 * 3) = 0.5. A zero variance gives
        // correlation 0 instead of a division by zero, and its diagonal stays 0 rather than
        // becoming 1.
        const double r = std::sqrt(std::fabs(d[(size_t)i])) * std::sqrt(std::fabs(d[(size_t)j]));
        x = r == 0.0 ? 0.0 : x / r;
      }
    }
}

// The title of the Coef table of an effect's LS-means: the catalog text with
// the effect name, the margins and the AT values, cut with "..." to the room.
std::string coefficientLabel(LsmRun* run, const LsmStatement& st, const char* effectName) {
  NrvContext* ctx = run->ctx;
  // The room for the title is the context's buffer size, or the name width if that is not set, but
  // at least 64 characters.
  const int32_t size = std::max(ctx->nameBufferSize > 0 ? ctx->nameBufferSize : ctx->nameWidth, 64);
  std::vector<char> buf((size_t)size + 1, ' ');
  int64_t n = xpmstr(buf.data(), size, 337, 212, effectName);
  std::string label(buf.data(), (size_t)std::max<int64_t>(0, std::min<int64_t>(n, size)));
  if (st.om || st.byLevel) {
    std::fill(buf.begin(), buf.end(), ' ');
    const std::string margins = qorDataSetText(st.margins);
    int64_t m = xpmstr(buf.data(), size, 337, st.om ? 213 : 214, margins.c_str());
    label += " " + std::string(buf.data(), (size_t)std::max<int64_t>(0, std::min<int64_t>(m, size)));
  }
  const LevelizeModel* fm = fixedModel(ctx);
  // The AT part also appears for a statement without AT when another statement has a usable one,
  // so that the titles can be told apart. BYLEVEL statements are left out since their AT option is
  // ignored.
  if ((st.atValid || (!st.byLevel && run->anyAtUsable)) && fm->contCount > 0) {
    label += " At ";
    for (int32_t i = 0; i < fm->contCount; i++) {
      const QorVarDesc* var = fm->contVars[i].hostVar;
      const char* name = var && var->name ? var->name : "";
      char value[64], item[160];
      // The value is left-aligned in at least 8 characters, so x at 2.5 reads "x=2.5" followed by
      // padding and one blank.
      std::snprintf(value, sizeof value, "%-8g", (double)run->atVector[(size_t)i]);
      std::snprintf(item, sizeof item, "%*s=%*s ", (int)std::strlen(name), name, (int)std::strlen(value), value);
      const int32_t room = size - (int32_t)label.size();
      // An item that does not fit whole is replaced by dots, cut in turn to the room left: with
      // two characters free the title ends in "..". The loop stops there, so later variables are
      // not shown.
      if ((int32_t)std::strlen(item) > room) {
        label += std::string("...").substr(0, (size_t)std::max(0, std::min(3, room)));
        break;
      }
      label += item;
    }
  }
  if ((int32_t)label.size() > size) label.resize((size_t)size);
  return label;
}

// The pass over the statements: checks, widths and totals.
void statementPass(LsmRun* run, ParsedStatement* first) {
  // Everything the tables need before their first row is settled here: which optional columns any
  // statement calls for, the column widths and the row totals. The loops that write the rows must
  // accept the same statements and effects, or the totals no longer fit.
  NrvContext* ctx = run->ctx;
  const LevelizeModel* fm = fixedModel(ctx);
  // Width 0 means that no LSMEANS effect uses the class variable. setUpTables depends on this when
  // it leaves out the second-level columns of the Diffs table.
  run->classWidths.assign((size_t)std::max(fm->classCount, 1), 0);
  run->sliceClassWidths.assign((size_t)std::max(fm->classCount, 1), 0);
  int32_t lsmTotal = 0, diffTotal = 0, marginsMax = 0;
  int32_t tailsSeen = -1;
  bool anyMargins = false;
  for (ParsedStatement* s = first; s; s = s->next) {
    if (!nrvKeyword(s, "LSMEAN")) continue;
    LsmStatement st = readStatement(ctx, s);
    // AT is ignored with a message under BYLEVEL or in a model without continuous variables, and
    // the statement goes on. Unequal counts of variables and values drop the whole statement,
    // since the values could not be paired.
    if (nrvBit(s, kBitAt)) {
      const int32_t nv = nrvListCount(s, kAtVars), nx = nrvListCount(s, kAtValues);
      if (st.byLevel) {
        xpmlog(337, 200);
      } else if (fm->contCount == 0) {
        xpmlog(337, 201);
      } else if (nv != nx) {
        xpmlog(337, 202, (int)nv, (int)nx);
        st.skip = 1;
      } else {
        st.atValid = 1;
        run->atColumns = true;
      }
    }
    // A dropped statement is still put on the list, but it adds no columns, widths or rows. The
    // later loops test skip for that reason.
    if (st.skip) {
      run->statements.push_back(st);
      continue;
    }
    if (st.om || st.byLevel) {
      anyMargins = true;
      marginsMax = std::max(marginsMax, (int32_t)qorDataSetText(st.margins).size() + 1);
    } else {
      // "Balanced" has 8 characters, plus one as for the data set names above; the extra one is
      // taken off again when marginsWidth is set.
      marginsMax = std::max(marginsMax, 9);
    }
    if (st.byLevel) run->byLevelColumn = true;
    if (st.limitColumns) run->limits = true;
    if (st.adjustGiven) run->adjustColumns = true;
    if (st.diffs) {
      // Difference types below -2 are one-sided. If all statements with differences agree on the
      // tails, the heading of the probability column can say so; the first disagreement calls for
      // a Tails column instead.
      const int32_t tails = st.diffType < -2 ? 1 : 2;
      if (tailsSeen < 0) {
        tailsSeen = tails;
        run->firstDiffTails = tails;
      } else if (tailsSeen != tails) {
        run->tailsColumn = true;
      }
      run->haveDiffTable = true;
    }
    const int32_t n = nrvListCount(s, kEffects);
    EffectSpec* const* effects = listedEffects(s, kEffects);
    for (int32_t k = 0; k < n && effects; k++) {
      const int32_t e = matchEffect(ctx, effects[k]);
      if (e < 0) continue;
      const LevelizeEffect& x = fm->effects[e];
      run->effectWidth = std::max(run->effectWidth, parsedWidth(effects[k], fm, e));
      for (int32_t i = 0; i < x.classCount; i++)
        run->classWidths[(size_t)x.classVars[i]] = std::max(fm->classVars[x.classVars[i]].formatWidth, 1);
      const int32_t v = x.columnCount;
      lsmTotal += v;
      ctx->lsmEffectCount++;
      if (st.diffs && v > 1) {
        // An effect with 4 LS-means has 3 differences from a control, or 4 * 3 / 2 = 6 pairs. An
        // effect with a single LS-mean has none and is not counted.
        diffTotal += st.diffType < -1 ? v - 1 : v * (v - 1) / 2;
        ctx->lsmDiffEffectCount++;
      }
      // The column count follows the widest effect of any statement that asks for covariances.
      // Rows of smaller effects fill the surplus columns with missing values.
      if (st.cov) run->covColumns = std::max(run->covColumns, v);
      if (st.corr) run->corrColumns = std::max(run->corrColumns, v);
    }
    const int32_t ns = nrvListCount(s, kSlices);
    if (ns > 0) {
      // The slice effects of all statements go into one model, created at the first need, and each
      // statement remembers its own stretch. If the first statement has two slices and the second
      // three, the second gets sliceFirst 2 and sliceCount 3.
      if (!run->sliceModel) run->sliceModel = LEffects(nrvNewEffectModel(), &ctx->levelizer, nullptr, 0);
      st.sliceFirst = run->sliceModel->effectCount;
      LEffects(run->sliceModel, &ctx->levelizer, s, kSlices);
      st.sliceCount = run->sliceModel->effectCount - st.sliceFirst;
    }
    run->statements.push_back(st);
  }
  run->marginsColumn = anyMargins;
  run->marginsWidth = std::max(marginsMax - 1, 1);
  ctx->lsmRowCount = lsmTotal;
  ctx->lsmDiffCount = diffTotal;
}

// The levels of the slice effects, and the slice rows.
int32_t sliceLevels(LsmRun* run) {
  NrvContext* ctx = run->ctx;
  LevelizeModel* sm = run->sliceModel;
  if (!sm || sm->effectCount == 0) return 0;
  sm->flags |= QOR_LEV_NO_INTERCEPT;
  for (int32_t i = 0; i < sm->classCount; i++) sm->classVars[i].paramCode = 0;
  LevelizeModel* fixed = ctx->levelizer.model;
  // The levelizer works on its current model, so the slice model is put in its place for this one
  // call. The fixed model must be back before the loop below, because matchEffect looks names up
  // in the current model.
  ctx->levelizer.model = sm;
  zlevrgi(&ctx->levelizer);
  ctx->levelizer.model = fixed;
  const LevelizeModel* fm = fixed;
  int32_t total = 0;
  for (LsmStatement& st : run->statements) {
    if (st.skip) continue;
    const int32_t n = nrvListCount(st.stmt, kEffects);
    EffectSpec* const* effects = listedEffects(st.stmt, kEffects);
    for (int32_t k = 0; k < st.sliceCount; k++) {
      const LevelizeEffect& se = sm->effects[st.sliceFirst + k];
      bool contained = false;
      for (int32_t j = 0; j < n && effects; j++) {
        const int32_t e = matchEffect(ctx, effects[j]);
        // A slice gives rows for each listed effect that contains it, so a slice with 3 levels
        // inside two listed effects adds 6 rows.
        if (e < 0 || zlevefc(&fm->effects[e], &se) != ZLEV_CONTAINS) continue;
        contained = true;
        total += se.levelCount;
        run->sliceEffectWidth = std::max(run->sliceEffectWidth, parsedWidth(effects[j], fm, e));
        // The slice model's class numbers index the fixed model's class variables here, which
        // relies on both models numbering them alike.
        for (int32_t i = 0; i < se.classCount; i++)
          run->sliceClassWidths[(size_t)se.classVars[i]] = std::max(fm->classVars[se.classVars[i]].formatWidth, 1);
      }
      // A slice that fits none of the statement's effects adds no rows and is reported by name.
      if (!contained) xpmlog(337, 207, se.name ? se.name : "");
    }
  }
  ctx->lsmSliceRowCount = total;
  return total;
}

void addStatementColumns(LsmRun* run, NrvTableRec* t, const char* marginsName) {
  NrvContext* ctx = run->ctx;
  const LevelizeModel* fm = fixedModel(ctx);
  // The optional columns depend on all statements together, so a statement without the option
  // still has to fill these cells. statementTexts and nrvLsmStatementCells do that.
  if (run->marginsColumn) nrvtas(t, run->marginsWidth, run->marginsText.data(), 209, marginsName);
  if (run->byLevelColumn) nrvtas(t, 8, run->byLevelText.data(), 221, "ByLevel");
  if (run->atColumns)
    for (int32_t i = 0; i < fm->contCount; i++) {
      const QorVarDesc* var = fm->contVars[i].hostVar;
      const char* name = var && var->name ? var->name : "";
      nrvtadg(t, &run->atCells[(size_t)i], name, (int64_t)std::strlen(name), 0, name, "AtVar");
    }
}

void addLimitColumns(LsmRun* run, NrvTableRec* t) {
  if (!run->limits) return;
  nrvtad(t, &run->rec.alpha, 233, "Alpha");
  nrvtad(t, &run->rec.lowerLimit, 234, "Lower");
  nrvtad(t, &run->rec.upperLimit, 235, "Upper");
}

// The three tables, before any row.
void setUpTables(LsmRun* run) {
  NrvContext* ctx = run->ctx;
  const LevelizeModel* fm = fixedModel(ctx);
  LInferenceRec* r = &run->rec;
  // The column calls below hand the tables the addresses of these cells, and nrvtput later takes
  // the values from there. All buffers are therefore sized first and must not be resized while the
  // tables are open.
  run->effectText.assign((size_t)run->effectWidth + 1, ' ');
  run->sliceEffectText.assign((size_t)run->sliceEffectWidth + 1, ' ');
  run->marginsText.assign((size_t)run->marginsWidth + 1, ' ');
  run->byLevelText.assign(9, ' ');
  run->tailsText.assign(6, ' ');
  run->adjustText.assign(13, ' ');
  run->atCells.assign((size_t)std::max(fm->contCount, 1), missing());
  run->covCells.assign((size_t)std::max(run->covColumns, 1), missing());
  run->corrCells.assign((size_t)std::max(run->corrColumns, 1), missing());
  const int32_t nc = std::max(fm->classCount, 1), w = std::max(ctx->classColWidth, 1);
  // One fixed stretch of w characters per class variable for the second level of a difference;
  // variable i starts at i * w, and the column calls below use the same stride.
  run->secondText.assign((size_t)nc * w, ' ');
  run->secondLength.assign((size_t)nc, 0);
  run->secondNumber.assign((size_t)nc, missing());

  NrvTableRec* t = &run->lsmTable;
  *t = *ctx->tableRec;
  nrvtsu(t, nullptr, 208, "LSMeans", (int64_t)ctx->lsmRowCount + 1);
  nrvtas(t, run->effectWidth, run->effectText.data(), 246, "Effect");
  nrvtacl(t, ctx, run->classWidths.data(), ctx->classText, ctx->classNum);
  addStatementColumns(run, t, "Margins");
  nrvtad(t, &r->estimate, 228, "Estimate");
  nrvtad(t, &r->stdErr, 229, "StdErr");
  nrvtad(t, &r->denDf, 262, "DF");
  nrvtad(t, &r->statValue, 257, "tValue");
  nrvtad(t, &r->probStat, 258, "Probt");
  if (r->ordinatesRequested) nrvtad(t, &r->ordStat, 259, "Ordt");
  addLimitColumns(run, t);
  char name[32];
  for (int32_t k = 0; k < run->covColumns; k++) {
    std::snprintf(name, sizeof name, "Cov%d", k + 1);
    nrvtadg(t, &run->covCells[(size_t)k], nullptr, 248, k + 1, name, "Cov");
  }
  for (int32_t k = 0; k < run->corrColumns; k++) {
    std::snprintf(name, sizeof name, "Corr%d", k + 1);
    nrvtadg(t, &run->corrCells[(size_t)k], nullptr, 249, k + 1, name, "Corr");
  }
  nrvtini(t);
  nrvtout(t, "Anvo.Norva.LSMeans");

  if (run->haveDiffTable) {
    t = &run->diffTable;
    *t = *ctx->tableRec;
    nrvtsu(t, nullptr, 210, "Diffs", (int64_t)ctx->lsmDiffCount + 1);
    nrvtas(t, run->effectWidth, run->effectText.data(), 246, "Effect");
    nrvtacl(t, ctx, run->classWidths.data(), ctx->classText, ctx->classNum);
    for (int32_t i = 0; i < fm->classCount; i++) {
      // Class variables that no LSMEANS effect uses have width 0 and get no column for the second
      // level.
      if (run->classWidths[(size_t)i] == 0) continue;
      const QorVarDesc* var = fm->classVars[i].hostVar;
      const std::string label = var && var->name ? var->name : "";
      // The second level of a difference goes in a column named after the class variable with a
      // leading underscore, so variable A gives A and _A. Numeric variables use the number cell,
      // others the text cell.
      std::snprintf(name, sizeof name, "_%s", label.c_str());
      if (var && var->type == QOR_VAR_NUMERIC)
        nrvtadg(t, &run->secondNumber[(size_t)i], label.c_str(), (int64_t)label.size(), 0, name, "_NumVar");
      else
        nrvtasg(t, run->classWidths[(size_t)i], run->secondText.data() + (size_t)i * w, label.c_str(),
                (int64_t)label.size(), name, "_Var");
    }
    addStatementColumns(run, t, "margins");
    nrvtad(t, &r->estimate, 228, "Estimate");
    nrvtad(t, &r->stdErr, 229, "StdErr");
    nrvtad(t, &r->denDf, 262, "DF");
    nrvtad(t, &r->statValue, 257, "tValue");
    if (run->tailsColumn) nrvtas(t, 5, run->tailsText.data(), 215, "Tails");
    // The label depends on the tails: one for tables that mix one-sided and two-sided statements,
    // one when all are one-sided and one when all are two-sided. Without the Tails column
    // firstDiffTails speaks for every statement with differences.
    nrvtad(t, &r->probStat, run->tailsColumn ? 28 : run->firstDiffTails == 1 ? 30 : 258, "Probt");
    if (run->adjustColumns) {
      nrvtas(t, 12, run->adjustText.data(), 216, "Adjustment");
      nrvtad(t, &run->adjp, 218, "Adjp");
    }
    if (r->ordinatesRequested) nrvtad(t, &r->ordStat, 259, "Ordt");
    addLimitColumns(run, t);
    // Adjusted limits need both requests, though these may come from different statements.
    if (run->limits && run->adjustColumns) {
      nrvtad(t, &run->adjLower, 219, "AdjLower");
      nrvtad(t, &run->adjUpper, 220, "AdjUpper");
    }
    nrvtini(t);
    nrvtout(t, "Anvo.Norva.Diffs");
  }

  if (run->haveSliceTable) {
    t = &run->sliceTable;
    *t = *ctx->tableRec;
    nrvtsu(t, nullptr, 217, "Slices", (int64_t)ctx->lsmSliceRowCount + 1);
    nrvtas(t, run->sliceEffectWidth, run->sliceEffectText.data(), 246, "Effect");
    nrvtacl(t, ctx, run->sliceClassWidths.data(), ctx->classText, ctx->classNum);
    addStatementColumns(run, t, "Margins");
    nrvtad(t, &r->numDf, 362, "NumDF");
    nrvtad(t, &r->denDf, 256, "DenDF");
    nrvtad(t, &r->statValue, 364, "FValue");
    nrvtad(t, &r->probStat, 367, "ProbF");
    if (r->ordinatesRequested) nrvtad(t, &r->ordStat, 368, "OrdF");
    nrvtini(t);
    nrvtout(t, "Anvo.Norva.Slices");
  }
}

// The AT vector and the per-effect products of the statement;
// false when an AT variable is no continuous variable of the model (203).
bool statementAtValues(LsmRun* run, LsmStatement& st) {
  NrvContext* ctx = run->ctx;
  const LevelizeModel* fm = fixedModel(ctx);
  const int32_t m = fm->contCount;
  const double* used = ctx->covariateMeansResp;
  if (used && ctx->haveWeight && st.e) used += m;  // the unweighted means follow the weighted ones
  if (st.atValid) {
    // Variables not named in AT stay at their means. With x1 and x2 in the model and AT x1 = 5,
    // the vector is 5 and the mean of x2.
    run->atVector.assign((size_t)std::max(m, 1), missing());
    for (int32_t i = 0; i < m; i++) run->atVector[(size_t)i] = ctx->covariateMeans ? ctx->covariateMeans[i] : missing();
    const int32_t n = nrvListCount(st.stmt, kAtVars);
    const int32_t* vars = nrvCodes(st.stmt, kAtVars);
    const double* values = nrvNumbers(st.stmt, kAtValues);
    for (int32_t k = 0; k < n; k++) {
      int32_t found = -1;
      for (int32_t i = 0; i < m && found < 0; i++)
        if (fm->contVars[i].hostVar && fm->contVars[i].hostVar->number == vars[k]) found = i;
      // The variable is not in the model. It is looked up in the input data set just to name it in
      // the message; the false return makes nrvlsm leave out this statement's rows.
      if (found < 0) {
        QorVarDesc d;
        std::memset(&d, 0, sizeof d);
        QorDataSet* ds = nrvInputDataSet(&ctx->levelizer);
        const char* name = ds && xvname(ds, vars[k], &d) == 0 && d.name ? d.name : "";
        xpmlog(337, 203, name);
        return false;
      }
      // If a variable is listed twice, the later value overwrites the earlier one.
      run->atVector[(size_t)found] = values ? values[k] : missing();
    }
    effectProducts(fm, run->atVector.data(), run->products);
    return true;
  }
  run->atVector.assign((size_t)std::max(m, 1), missing());
  for (int32_t i = 0; i < m; i++) run->atVector[(size_t)i] = used ? used[i] : missing();
  effectProducts(fm, ctx->covariateMeansResp, run->products);
  return true;
}

// These cells are shared by the tables and hold the values of the current statement, so they must
// be set before its first row is written.
void statementTexts(LsmRun* run, const LsmStatement& st) {
  fillText(run->marginsText, st.om || st.byLevel ? qorDataSetText(st.margins) : std::string("Balanced"));
  fillText(run->byLevelText, st.byLevel ? "Yes     " : "No      ");
  fillText(run->tailsText, st.diffType < -2 ? "Upper" : "Both ");
}

// The LS-means of one effect of a statement. False when the effect got no
// coefficients.
bool lsmeansOfEffect(LsmRun* run, LsmStatement& st, EffectSpec* parsed, int32_t position,
                     std::vector<const LMatrix*>& matrices, std::vector<int32_t>& effects,
                     std::vector<std::vector<int32_t>>& flagSets) {
  NrvContext* ctx = run->ctx;
  LevelizeModel* fm = ctx->levelizer.model;
  const int32_t e = matchEffect(ctx, parsed);
  // An unmatched effect counts as done, not as failed: statementPass did not count it either, and
  // the statement's slices can still be produced.
  if (e < 0) return true;
  MemPool* pool = ctx->groupPool ? ctx->groupPool : qorGcb()->sessionPool;
  LMatrix* L = zlevlsm(&ctx->levelizer, e, pool, run->products.data(), st.margins, position == 0 ? 1 : 0,
                       st.byLevel);
  if (!L) return false;
  const int32_t v = L->rows, p = run->rec.columnCount;
  // The matrices are kept for the slices and for the posterior sampler; without either there is no
  // array to put them in.
  if (run->sliceModel || ctx->havePrior) storeMatrix(run, L);
  std::vector<char> missingRow((size_t)v, 0);
  bool someMissing = false;
  for (int32_t i = 0; i < v; i++)
    if (anyMissing(L->values + (size_t)i * p, p)) missingRow[(size_t)i] = 1, someMissing = true;
  std::vector<int32_t> flags((size_t)std::max(v, 1), 0);
  zlevcke(L, static_cast<const EstimabilityH*>(ctx->estimabilityRec), flags.data(), st.singular);
  bool nonEstimable = false;
  // Rows with missing coefficients are left out of this test because they have a message of their
  // own below.
  for (int32_t i = 0; i < v; i++)
    if (flags[(size_t)i] && !missingRow[(size_t)i]) nonEstimable = true;
  // Under BYLEVEL a row of zeros would yield an estimate of 0 that stands for nothing, so it is
  // flagged and printed as missing. This comes after the nonEstimable test so that such rows do
  // not bring up the non-estimable message.
  if (st.byLevel)
    for (int32_t i = 0; i < v; i++) {
      const double* r = L->values + (size_t)i * p;
      bool allZero = true;
      for (int32_t j = 0; j < p; j++)
        if (r[j] != 0.0) allZero = false;
      if (missingRow[(size_t)i] || allZero) flags[(size_t)i] = 1;
    }
  const char* name = fm->effects[e].name ? fm->effects[e].name : "";
  if (st.e) {
    const std::string label = coefficientLabel(run, st, name);
    nrvoutl(ctx, L, nullptr, "%s", label.c_str(), &ctx->coefTableCount);
  }
  std::vector<double> cov, corr;
  if (st.cov) cov = lsmCovariance(run, L, missingRow);
  // The covariance is computed afresh because toCorrelation overwrites its argument, while cov may
  // still be needed for its own columns.
  if (st.corr) {
    corr = lsmCovariance(run, L, missingRow);
    toCorrelation(corr, v);
  }
  NrvClassColumns cols = nrvLsmColumns(run, ctx->classText, ctx->classLen, ctx->classNum);
  const double df = nrvLsmDf(run, st, e);
  for (int32_t i = 0; i < v; i++) {
    nrvnam1(run->effectText.data(), run->effectWidth, &cols, fm, e, i, 0);
    const double* row = L->values + (size_t)i * p;
    // A flagged row is still written, with its level names and missing statistics, so the table
    // has all v rows of the effect.
    if (flags[(size_t)i]) nrvLsmMissingRow(run);
    else nrvLsmTestRow(run, st, row, df, false);
    for (int32_t k = 0; k < run->covColumns; k++) {
      // The test k < v comes before flags[k] to keep the index in range. With v = 2 and four Cov
      // columns, Cov3 and Cov4 are missing. The larger index then goes first, as the packed lower
      // triangle requires.
      const bool have = st.cov && k < v && !flags[(size_t)i] && !flags[(size_t)k];
      const int32_t a = std::max(i, k), b = std::min(i, k);
      run->covCells[(size_t)k] = have ? cov[(size_t)a * (a + 1) / 2 + b] : missing();
    }
    for (int32_t k = 0; k < run->corrColumns; k++) {
      const bool have = st.corr && k < v && !flags[(size_t)i] && !flags[(size_t)k];
      const int32_t a = std::max(i, k), b = std::min(i, k);
      run->corrCells[(size_t)k] = have ? corr[(size_t)a * (a + 1) / 2 + b] : missing();
    }
    nrvLsmStatementCells(run, st, row);
    nrvtput(&run->lsmTable);
    run->lsmRows++;
  }
  if (someMissing) xpmlog(337, 533, name, "LS-means or linear functions of LS-means");
  if (nonEstimable) xpmlog(337, 1424, name);
  // The differences wait until all LS-means rows are out, since both fill the same inference
  // record and class cells. The condition matches the one used for counting in statementPass.
  if (st.diffs && v > 1) nrvLsmDiffs(run, st, e, position, L, flags.data(), missingRow);
  // The three lists grow together, so one index gives the matrix, the model effect and the flags
  // of the same LS-means when nrvLsmSlices uses them.
  matrices.push_back(L);
  effects.push_back(e);
  flagSets.push_back(flags);
  return true;
}

void closeTable(NrvTableRec* t) { nrvtcls(t); }

}  // namespace

// Keeps the context's class column layout but points it at the caller's cells, so the same naming
// code can fill a different set of cells.
NrvClassColumns nrvLsmColumns(LsmRun* run, char* text, int32_t* length, double* number) {
  NrvClassColumns c = nrvClassColumns(run->ctx);
  c.text = text;
  c.length = length;
  c.number = number;
  return c;
}

// The DF= value of the statement wins over the effect's own denominator degrees of freedom. With
// neither, or with a negative effect index, the result is missing.
double nrvLsmDf(LsmRun* run, const LsmStatement& st, int32_t modelEffect) {
  if (!isMissing(st.df)) return st.df;
  NrvContext* ctx = run->ctx;
  return ctx->effectDenDf && modelEffect >= 0 ? ctx->effectDenDf[modelEffect] : missing();
}

// Clears every statistic a table column can point to, so a row that cannot be tested does not
// repeat the numbers of the row before it.
void nrvLsmMissingRow(LsmRun* run) {
  LInferenceRec* r = &run->rec;
  r->estimate = r->stdErr = r->denDf = r->statValue = r->probStat = r->ordStat = missing();
  r->alpha = r->lowerLimit = r->upperLimit = missing();
  r->numDf = missing();
}

void nrvLsmTestRow(LsmRun* run, const LsmStatement& st, const double* row, double df, bool oneSided) {
  NrvContext* ctx = run->ctx;
  LInferenceRec* r = &run->rec;
  // Sets up the shared record as a hypothesis with one row and lets nrvlif compute it. All
  // switches are set anew because other tests, such as those with several rows, may have used the
  // record before. It keeps a pointer to the coefficients, not a copy.
  r->rowCount = 1;
  r->lMatrix = const_cast<double*>(row);
  r->tTest = 1;
  r->chiSqRequested = 0;
  r->anovaFRequested = 0;
  r->hlTest = 0;
  r->statScale = 0.0;
  r->numDf = 1.0;
  r->denDf = df;
  r->clRequested = st.cl ? 1 : 0;
  const double a = st.alpha;
  // CL without ALPHA= gives 0.05, and so do the end values 0 and 1, for which no finite or useful
  // limits exist.
  r->alpha = st.cl ? (isMissing(a) || a == 0.0 || a == 1.0 ? 0.05 : a) : missing();
  const int32_t ddfm = ctx->ddfMethod;
  r->dfMethod = (ddfm == 4 || ddfm == 5) ? 1 : ddfm == 2 ? 2 : 0;
  r->tails = oneSided ? 1 : 0;
  r->ordStat = missing();
  r->lowerLimit = r->upperLimit = missing();
  nrvlif(r);
  // The limit columns may be there because of another statement, so a statement that did not ask
  // for limits has to blank them.
  if (!st.cl) r->alpha = r->lowerLimit = r->upperLimit = missing();
}

void nrvLsmStatementCells(LsmRun* run, const LsmStatement& st, const double* row) {
  if (!run->atColumns) return;
  const LevelizeModel* fm = fixedModel(run->ctx);
  for (int32_t i = 0; i < fm->contCount; i++) {
    double v;
    // The order of the cases matters: an AT statement shows its own vector. Otherwise a variable
    // without a column of its own is missing, and with margins the value varies by row and is read
    // from the coefficient row. The rest show the means.
    if (st.atValid) v = run->atVector[(size_t)i];
    else if (run->contColumn[(size_t)i] < 0) v = missing();
    else if ((st.om || st.byLevel) && row) v = row[run->contColumn[(size_t)i]];
    else v = run->atVector[(size_t)i];
    run->atCells[(size_t)i] = v;
  }
}

extern "C" void SaveRestoreNrvLine(LInferenceRec* rec, double* store, int32_t index, int32_t stride, int32_t save) {
  // Line index starts at index * stride, so stride must be at least NRV_LINE_VALUES or
  // neighbouring lines overlap. Saving and restoring share one field list, which keeps their order
  // the same. numDf is not among the saved values.
  double* slot = store + (size_t)index * stride;
  double* fields[NRV_LINE_VALUES] = {&rec->estimate, &rec->stdErr,  &rec->denDf,      &rec->statValue, &rec->probStat,
                                     &rec->ordStat,  &rec->alpha,   &rec->lowerLimit, &rec->upperLimit};
  for (int32_t k = 0; k < NRV_LINE_VALUES; k++) {
    if (save) slot[k] = *fields[k];
    else *fields[k] = slot[k];
  }
  // The first element of the estimate output is brought back in line with the restored estimate,
  // so code that reads either one sees the same number.
  if (!save && rec->estimateOut) rec->estimateOut[0] = rec->estimate;
}

extern "C" int32_t nrvlsm(NrvContext* ctx) {
  ParsedStatement* first = static_cast<ParsedStatement*>(qorStepOutput()->firstStatement);
  LevelizeModel* fm = ctx->levelizer.model;
  if (!fm) return 0;
  // The level cells of the class columns: the CovParms table sizes its names
  // without them.
  if (ctx->maxParmNameLen == 0 || (fm->classCount > 0 && !ctx->classText)) nrvnamx(ctx);
  // The coefficient rows span the fixed-effect columns only (as the tests of
  // fixed effects also have them); the model's own count comes back after.
  struct ColumnCount {
    // The destructor puts the model's column count back on every return path, including the early
    // ones below.
    LevelizeModel* m;
    int32_t saved;
    ~ColumnCount() { m->columnCount = saved; }
  } columns{fm, fm->columnCount};
  fm->columnCount = ctx->nFixedColumns;
  LsmRun run;
  run.ctx = ctx;
  // statementPass adds to the effect counts rather than setting them, so the totals of an earlier
  // BY group must be cleared first.
  ctx->lsmRowCount = ctx->lsmDiffCount = ctx->lsmSliceRowCount = 0;
  ctx->lsmEffectCount = ctx->lsmDiffEffectCount = 0;
  statementPass(&run, first);
  bool anyEffect = ctx->lsmEffectCount > 0;
  if (!anyEffect) return 0;
  run.haveSliceTable = sliceLevels(&run) > 0;

  // Must run before setUpTables, which reads the record to decide on the Ord columns, and before
  // the work arrays below are attached to the record.
  nrvlini(ctx, &run.rec);
  // A fit that left no solution or covariance has nothing to build on.
  if (!run.rec.covMatrix || !run.rec.estimates) return 0;
  const int32_t p = run.rec.columnCount;
  // The work arrays fit the widest effect plus one row. With at most 4 columns that is 5
  // estimates, 5 * 6 / 2 = 15 packed variances and 10 work values.
  int32_t maxRows = 1;
  for (int32_t e = 0; e < fm->effectCount; e++) maxRows = std::max(maxRows, fm->effects[e].columnCount);
  run.estimateOut.assign((size_t)maxRows + 1, 0.0);
  run.varianceOut.assign((size_t)(maxRows + 1) * (maxRows + 2) / 2, 0.0);
  run.sweepWork.assign((size_t)2 * (maxRows + 1), 0.0);
  run.rec.estimateOut = run.estimateOut.data();
  run.rec.varianceOut = run.varianceOut.data();
  run.rec.sweepWork = run.sweepWork.data();
  (void)p;

  // Stored matrices for the slices and the posterior sampler.
  MemPool* pool = ctx->groupPool ? ctx->groupPool : qorGcb()->sessionPool;
  if (run.sliceModel || ctx->havePrior) {
    // These arrays come from the pool, not from run, so they outlast this call; the zero fill
    // marks slots not yet used.
    ctx->lsmMatrices = pool->allocate(pool, (int64_t)sizeof(LMatrix*) * std::max(ctx->lsmEffectCount, 1), QOR_ALLOC_ZERO);
    if (!ctx->lsmMatrices) qorOutOfMemory();
  }
  if (ctx->havePrior && ctx->lsmDiffEffectCount > 0) {
    ctx->lsmDiffRecords = pool->allocate(pool, (int64_t)sizeof(void*) * ctx->lsmDiffEffectCount, QOR_ALLOC_ZERO);
    if (!ctx->lsmDiffRecords) qorOutOfMemory();
  }
  if (ctx->havePrior && ctx->lsmSliceRowCount > 0) {
    ctx->lsmSliceRecords = pool->allocate(pool, (int64_t)sizeof(void*) * ctx->lsmSliceRowCount, QOR_ALLOC_ZERO);
    if (!ctx->lsmSliceRecords) qorOutOfMemory();
  }

  setUpTables(&run);

  // -1 stands for a continuous variable without a column of its own, and nrvLsmStatementCells then
  // shows missing.
  run.contColumn.assign((size_t)std::max(fm->contCount, 1), -1);
  for (const LsmStatement& st : run.statements)
    if (st.atValid) run.anyAtUsable = true;
  if (run.anyAtUsable || ctx->lsmAt) {
    run.anyAtUsable = true;
    for (int32_t i = 0; i < fm->contCount; i++) {
      const QorVarDesc* var = fm->contVars[i].hostVar;
      for (int32_t e = 0; e < fm->effectCount && var && var->name; e++) {
        const LevelizeEffect& x = fm->effects[e];
        // Looks for the plain effect of the variable: no class variables, a single continuous one,
        // and the same name. Its coefficient in an LS-means row is the value at which the variable
        // was held; a product such as x*x would not give that.
        if (x.classCount == 0 && x.contCount == 1 && x.contVars[0] == i && x.name && std::strcmp(x.name, var->name) == 0)
          run.contColumn[(size_t)i] = x.firstColumn;
      }
    }
  }

  for (LsmStatement& st : run.statements) {
    if (st.skip) continue;
    statementTexts(&run, st);
    if (!statementAtValues(&run, st)) continue;
    // The same mapping as in readStatement, run again for its messages, so that they appear in the
    // log next to the rows of this statement.
    if (st.diffs) mapDiffType(&st, true);
    const int32_t n = nrvListCount(st.stmt, kEffects);
    EffectSpec* const* effects = listedEffects(st.stmt, kEffects);
    std::vector<const LMatrix*> matrices;
    std::vector<int32_t> effectIndex;
    std::vector<std::vector<int32_t>> flagSets;
    // One failed effect does not stop the others, but it rules out the statement's slices, because
    // the lists would then lack an entry.
    for (int32_t k = 0; k < n && effects; k++)
      if (!lsmeansOfEffect(&run, st, effects[k], k, matrices, effectIndex, flagSets)) st.effectFailed = 1;
    if (st.sliceCount > 0 && !st.effectFailed) nrvLsmSlices(&run, st, matrices, effectIndex, flagSets);
  }

  closeTable(&run.lsmTable);
  if (run.haveDiffTable) closeTable(&run.diffTable);
  if (run.haveSliceTable) closeTable(&run.sliceTable);
  // The totals so far are the planned ones from statementPass. With a prior they are replaced by
  // what was really written or stored, since a skipped statement or failed effect leaves the
  // arrays partly filled.
  if (ctx->havePrior) {
    ctx->lsmRowCount = run.lsmRows;
    ctx->lsmDiffCount = run.diffRows;
    ctx->lsmSliceRowCount = run.storedSlices;
    ctx->lsmEffectCount = run.storedMatrices;
    ctx->lsmDiffEffectCount = run.storedDiffEffects;
  }
  return 0;
}
