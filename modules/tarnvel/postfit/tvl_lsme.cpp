// tvllsme: the LSMESTIMATE statements of a BY group. Each statement's rows
// are linear combinations of the LS-means of one effect (K = C L), divided
// by their divisors, tested row by row into the LSMEstimates table with the
// adjustment of the family of rows, and with JOINT tested jointly into the
// LSMFTest table, a one-sided or bounded statement also by the constrained
// test with its simulated chi-bar-square p-value.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "links/tvl_links.h"
#include "tables/tvl_builder_setup.h"
#include "tables/tvl_table_builder.h"
#include "state/tvl_requests.h"
#include "state/tvl_step.h"
#include "postfit/tvl_lsm.h"
#include "tables/tvl_table_columns.h"
#include "postfit/tvl_postfit.h"
#include "qor/distributions/chibar_square.h"
#include "qor/effects/levelize_model.h"
#include "qor/effects/model_building.h"
#include "qor/gcb.h"
#include "qor/hypotheses/lsmeans_coefficients.h"
#include "qor/hypotheses/mc_adjust.h"
#include "qor/hypotheses/mc_request.h"
#include "qor/parsed_statement.h"
#include "qor/runtime/data_set_text.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/tvl_state.h"
#include "statements/tvl_slots.h"

namespace {

// Slots and flags of LSMESTIMATE.
// The bracketed rows: coefficients in kLevelIndexes (12), their level indices in
// kCoefs (10) with the ends of each bracket in kIndexEnds (14), brackets per row in kBracketEnds (13).
enum : int { kLabel = 5, kEffect = 6, kCoefs = 10, kCoefEnds = 11, kLevelIndexes = 12, kBracketEnds = 13,
             kIndexEnds = 14, kRowLabels = 15,
             kRowLabelEnds = 16, kRowDivisors = 17, kRowDivisorEnds = 18, kDivisors = 19, kSingular = 2, kDf = 3,
             kAlpha = 4, kJointNsamp = 37, kJointAcc = 38, kJointEps = 39, kBounds = 40 };
// These are bit numbers for tvlBit, separate from the slot numbers above, so equal values do not
// clash: 4 is kAlpha as a slot and kBitCov as a bit.
enum : int { kBitE = 1, kBitElsm = 47, kBitCl = 2, kBitCov = 4, kBitCorr = 5, kBitExp = 6, kBitIlink = 7,
             kBitObsMargins = 10, kBitLower = 11, kBitUpper = 12, kBitChiSq = 16, kBitJoint = 17, kBitBounds = 18 };
enum : int { kNone = 9 };  // ADJUST=T: no adjustment

inline double missing() { return qorMissing(); }


// One statement, its rows built.
struct Statement {
  // Borrowed from the request list; the statement is not owned here.
  ParsedStatement* st = nullptr;
  // Index into the model's effects, set by buildRows.
  int32_t effect = -1;
  int32_t K = 0;
  std::vector<double> rows;  // K rows of p
  // One flag per row; nonzero makes the results of the row missing and voids the joint test.
  std::vector<int32_t> notEstimable;
  std::vector<std::string> labels;
  // -1 tests the lower tail, 1 the upper tail and 0 both.
  int32_t tails = 0;
  bool cl = false, ilink = false, exp = false, adjusted = false, joint = false, chiSq = false;
  bool cov = false, corr = false, obsMargins = false, byLevel = false, at = false;
  std::vector<double> covariates;  // the values the LS-means are formed at
  double alpha = 0.05, df = 0, singular = 1e-4;
  int32_t dfMethod = 0;  // the rows' own Satterthwaite or Kenward-Roger df (the record's kind)
  int32_t method = -6;
  int32_t stepdown = 0;  // STEPDOWN type, 0 without
};

// Holds the cells that the table columns are bound to, shared by all statements of one call. A
// vector in here may be resized only before its column is bound for the current table, because the
// builder is given raw addresses.
struct Work {
  TvlProcState* s = nullptr;
  TvlFixedFit fit;
  TvlInference r;
  TvlRecordBuffers buffers;
  std::vector<double> products;
  std::vector<double> covCells, corrCells, atCells;
  std::vector<char> effectText, label, tails, adjustText, marginsText, byLevelText;
  int32_t statement = 0;
  // Results kept outside the inference record: the adjusted, exponentiated and chi-bar-square
  // values. Those belonging to rows are reset to missing for each row.
  double adjp = 0, adjLower = 0, adjUpper = 0, expEstimate = 0, expLower = 0, expUpper = 0, expAdjLower = 0,
         expAdjUpper = 0, chiBar = 0, probChiBar = 0;
};

// Pads with blanks and writes no terminator; text longer than the cell is cut off, so the cell
// keeps its width.
void fill(std::vector<char>& cell, const std::string& text) {
  std::fill(cell.begin(), cell.end(), ' ');
  std::memcpy(cell.data(), text.data(), std::min(text.size(), cell.size()));
}

// The statement's rows over the fixed effects; false when it produces nothing.
bool buildRows(Work* w, Statement* q) {
  // Resolves the effect, obtains the LS-means coefficients L, settles the divisors and then adds
  // up each row as a combination of the rows of L. w->products must already match the statement's
  // covariates. An unmatched effect or an empty coefficient list returns false silently, while bad
  // divisors and unknown levels also raise a warning.
  TvlProcState* s = w->s;
  ParsedStatement* st = q->st;
  LevelizeModel* m = s->levelizer.model;
  EffectSpec* const* effects = tvlPointers<EffectSpec>(st, kEffect);
  int32_t first = -1, count = 0;
  // Only the first effect of the slot is used, and of its matches only the first.
  if (!effects || !zlevMatchKTLEfToEf(effects[0], m, nullptr, &first, &count) || count < 1) return false;
  q->effect = first;
  const int32_t K = tvlCount(st, kCoefEnds);
  if (K <= 0) return false;
  // L is allocated from the BY group's pool when there is one and from the session pool otherwise,
  // and it is not freed here.
  MemPool* pool = s->byGroupPool ? s->byGroupPool : qorGcb()->sessionPool;
  // OBSMARGINS and BYLEVEL weigh the levels by the input data's margins.
  QorDataSet* margins = q->obsMargins || q->byLevel ? s->inputData : nullptr;
  LMatrix* L = tvlLsmCoefficients(s, first, pool, w->products.data(), margins, 1, q->byLevel ? 1 : 0);
  if (!L || L->rows <= 0) return false;
  const int32_t levels = L->rows;
  const int64_t p = w->fit.p;
  // Divisors: the statement's list (rows beyond it take its last value),
  // times each row's own; missing counts as 1.
  std::vector<double> divisor((size_t)K, 1.0);
  const int32_t nd = tvlCount(st, kDivisors);
  for (int32_t i = 0; i < K && nd > 0; i++) {
    // With the list 2, 3 and four rows, the divisors are 2, 3, 3, 3. If the third row also has its
    // own divisor 4, it ends up as 3 * 4 = 12.
    const double d = tvlItem(st, kDivisors, std::min(i, nd - 1));
    divisor[(size_t)i] = std::isnan(d) ? 1 : d;
  }
  for (int32_t i = 0; i < K && i < tvlCount(st, kRowDivisorEnds); i++) {
    // The end slots are cumulative, and row i owns the items from the previous end up to its own.
    // Ends 2, 2, 5 give row 0 the items 0 and 1, row 1 none and row 2 the items 2 to 4.
    // Coefficients, brackets and labels are addressed the same way.
    const int32_t from = i ? (int32_t)tvlItem(st, kRowDivisorEnds, i - 1) : 0;
    const int32_t to = (int32_t)tvlItem(st, kRowDivisorEnds, i);
    if (to > from) {
      // Only the first value in the row's range is used.
      const double d = tvlItem(st, kRowDivisors, from);
      if (!std::isnan(d)) divisor[(size_t)i] *= d;
    }
  }
  const std::string label = tvlText(st, kLabel) ? tvlText(st, kLabel) : "";
  // This check comes before any division. A single divisor near zero drops the whole statement,
  // and the threshold is the procedure's own tolerance, not the statement's singular value.
  // Negative divisors pass.
  for (int32_t i = 0; i < K; i++)
    if (std::fabs(divisor[(size_t)i]) < s->singular) {
      if (label.empty()) xpmlog(839, 565);
      else xpmlog(839, 564, label.c_str());
      tvlRaise(s, QOR_RC_WARNING);
      return false;
    }
  q->K = K;
  // Starts from zeros because both coefficient forms below add into the row.
  q->rows.assign((size_t)K * (size_t)p, 0.0);
  q->labels.assign((size_t)K, std::string());
  const char* const* texts = tvlPointers<const char>(st, kRowLabels);
  for (int32_t i = 0; i < K; i++) {
    const int32_t from = i ? (int32_t)tvlItem(st, kCoefEnds, i - 1) : 0;
    const int32_t to = (int32_t)tvlItem(st, kCoefEnds, i);
    // The bracketed form: [coefficient, level of each CLASS variable (from 1)].
    const int32_t bFrom = i && i - 1 < tvlCount(st, kBracketEnds) ? (int32_t)tvlItem(st, kBracketEnds, i - 1) : 0;
    const int32_t bTo = i < tvlCount(st, kBracketEnds) ? (int32_t)tvlItem(st, kBracketEnds, i) : 0;
    // A row with brackets uses only those; the positional loop further down repeats this condition
    // in reverse, so the two forms never mix within a row.
    if (bTo > bFrom) {
      const LevelizeEffect& x = m->effects[first];
      for (int32_t bk = bFrom; bk < bTo; bk++) {
        const int32_t iFrom = bk ? (int32_t)tvlItem(st, kIndexEnds, bk - 1) : 0;
        const int32_t iTo = (int32_t)tvlItem(st, kIndexEnds, bk);
        int32_t level = -1;
        // Searches the level table for the bracket's combination. Indices count from 1 in the
        // statement and from 0 in the table, so levels 2 and 3 match the table row (1,2). If the
        // number of indices differs from the number of CLASS variables, the loop never starts and
        // level stays -1.
        for (int32_t l = 0; iTo - iFrom == x.classCount && l < x.levelCount && level < 0; l++) {
          bool same = true;
          for (int32_t c = 0; c < x.classCount && same; c++)
            same = x.levelTable[(int64_t)l * x.classCount + c] == (int32_t)tvlItem(st, kCoefs, iFrom + c) - 1;
          if (same) level = l;
        }
        // An unknown combination gives up the whole statement, not just this row.
        if (level < 0) {
          xpmlog(839, 1016, x.name ? x.name : "");
          tvlRaise(s, QOR_RC_WARNING);
          return false;
        }
        const double v = tvlItem(st, kLevelIndexes, bk) / divisor[(size_t)i];
        // Adding, not assigning, lets several brackets contribute to one row, including repeated
        // ones for the same level.
        for (int64_t j = 0; j < p; j++) q->rows[(size_t)(i * p + j)] += v * L->values[(int64_t)level * p + j];
      }
    }
    // Coefficients map to the LS-means by position, and missing trailing ones count as zero. With
    // 3 levels and 5 coefficients the first 3 are used, and the rest only cause the warning below.
    for (int32_t c = from; bTo <= bFrom && c < to && c - from < levels; c++) {
      const double v = tvlItem(st, kCoefs, c) / divisor[(size_t)i];
      // Skipping zeros also keeps a NaN in an unused LS-mean from spreading, since 0 * NaN is NaN.
      if (v == 0) continue;
      const double* row = L->values + (int64_t)(c - from) * p;
      for (int64_t j = 0; j < p; j++) q->rows[(size_t)(i * p + j)] += v * row[j];
    }
    if (bTo <= bFrom && to - from > levels) {
      xpmlog(839, 1017, m->effects[first].name ? m->effects[first].name : "");
      tvlRaise(s, QOR_RC_WARNING);
    }
    // The first text in the row's range becomes its label; an empty range or a null text leaves
    // the label empty.
    const int32_t lf = i ? (int32_t)tvlItem(st, kRowLabelEnds, i - 1) : 0;
    if (texts && i < tvlCount(st, kRowLabelEnds) && (int32_t)tvlItem(st, kRowLabelEnds, i) > lf && texts[lf])
      q->labels[(size_t)i] = texts[lf];
  }
  const char* effectName = m->effects[first].name ? m->effects[first].name : "";
  if (tvlBit(st, kBitElsm)) tvlCoefTable(s, tvlCatalogText(679, effectName), L->values, levels, p);
  // These are the finished rows with the divisors applied, whereas the table before it shows the
  // LS-means coefficients themselves.
  if (tvlBit(st, kBitE)) tvlCoefTable(s, tvlCatalogText(1022, effectName), q->rows.data(), K, p);
  q->notEstimable.assign((size_t)K, 0);
  tvlEstimability(&w->fit, q->rows.data(), K, q->singular, q->notEstimable.data());
  // Under BYLEVEL a row that meets a missing margin, or none at all, is not estimable.
  for (int32_t i = 0; q->byLevel && i < K; i++) {
    // Either flag alone is enough. A row of zeros and one NaN sets both, and a row with any
    // nonzero number and no NaN sets neither.
    bool missingElement = false, allZero = true;
    for (int64_t j = 0; j < p; j++) {
      const double v = q->rows[(size_t)(i * p + j)];
      if (std::isnan(v)) missingElement = true;
      else if (v != 0) allZero = false;
    }
    if (missingElement || allZero) q->notEstimable[(size_t)i] = 1;
  }
  return true;
}

// The adjusted p-values and critical value of the family of estimable rows.
}  // namespace

// Works in two passes. The first reads each statement's options, builds its rows and collects the
// widths and the any... flags over all statements; the second writes the tables. In this way the
// LSMEstimates tables share one set of optional columns, and a statement that did not ask for one
// shows missing values there. Each row passes through the shared record r to tvllif, then to the
// adjusted, exponentiated and mean-scale values. Problems are reported through tvlRaise, as the
// return value is 0 on every path.
extern "C" int32_t tvllsme(TvlProcState* s) {
  LevelizeModel* m = s->levelizer.model;
  if (!m || !s->lsmestRequest || s->lsmestRequest->count == 0 || !tvlLsmStatementsRun(s)) return 0;
  Work w;
  w.s = s;
  if (!tvlFixedFitOf(s, &w.fit)) return 0;
  // The LS-means are formed at the covariate means, or at the statement's AT values.
  const std::vector<double> means = tvlCovariateMeans(s);
  std::vector<Statement> list;
  bool anyCl = false, anyExp = false, anyIlink = false, anyAdjusted = false, anyTails = false;
  bool anyMargins = false, anyByLevel = false, anyAt = false;
  int32_t covColumns = 0, corrColumns = 0;
  size_t labelWidth = 1, effectWidth = 1, statementLabelWidth = 1;
  bool stepdownClNoted = false;  // 636 once
  for (int32_t i = 0; i < s->lsmestRequest->count; i++) {
    Statement q;
    q.st = s->lsmestRequest->statements[i];
    ParsedStatement* st = q.st;
    const bool lower = tvlBit(st, kBitLower), upper = tvlBit(st, kBitUpper);
    // Giving both flags is the same as giving neither: the test is two-sided.
    q.tails = lower == upper ? 0 : lower ? -1 : 1;
    const double alpha = tvlNum(st, kAlpha, missing());
    // A value in [0,1] switches the limits on, but the level itself is used only strictly inside
    // that range. 0.1 gives limits at 0.1, while 0 or 1 gives limits at 0.05. An absent ALPHA is
    // NaN, fails the comparisons and leaves the choice to the flag.
    q.cl = tvlBit(st, kBitCl) || (alpha >= 0 && alpha <= 1);
    q.alpha = alpha > 0 && alpha < 1 ? alpha : 0.05;
    q.exp = tvlBit(st, kBitExp);
    q.ilink = tvlBit(st, kBitIlink);
    q.joint = tvlBit(st, kBitJoint);
    q.chiSq = tvlBit(st, kBitChiSq);
    q.singular = tvlNum(st, kSingular, 1e-4);
    // Without ADJUST= the code is kNone too, so absence and an explicit request for no adjustment
    // behave alike.
    const int32_t code = tvlHas(st, TVL_S_ADJUST) ? (int32_t)tvlNum(st, TVL_S_ADJUST, 0) : kNone;
    q.adjusted = code != kNone;
    q.method = tvlAdjustMethod(code, -1);
    // STEPDOWN (Bonferroni's without ADJUST=); under Satterthwaite or
    // Kenward-Roger df only with ADJDFE=ROW (635).
    q.stepdown = tvlStepdownType(st);
    if (q.stepdown && s->ddfMethod >= 4 && (int32_t)tvlNum(st, TVL_S_ADJDFE, 0) != TVL_ADJDFE_ROW) {
      xpmlog(839, 635);
      tvlRaise(s, QOR_RC_WARNING);
      // Dropping the step-down here, before the next test, keeps it from switching on an
      // adjustment that was not asked for.
      q.stepdown = 0;
    }
    if (q.stepdown && !q.adjusted) {
      q.adjusted = true;
      q.method = -1;
    }
    if (q.stepdown && q.cl && !stepdownClNoted) {
      xpmlog(839, 636);
      // The flag lives outside the loop, so the note appears once per call and not once per
      // statement.
      stepdownClNoted = true;
    }
    q.cov = tvlBit(st, kBitCov);
    q.corr = tvlBit(st, kBitCorr);
    q.obsMargins = tvlBit(st, kBitObsMargins);
    q.byLevel = tvlBit(st, TVL_EB_BYLEVEL);
    // AT is ignored under BYLEVEL.
    q.covariates = means;
    // A statement whose AT values cannot be resolved is skipped entirely. Under BYLEVEL the call
    // is not made and the covariate means stay in place.
    if (!q.byLevel && !tvlAtCovariates(s, st, TVL_EB_AT, "LSMESTIMATE", &q.covariates)) continue;
    q.at = !q.byLevel && tvlBit(st, TVL_EB_AT) && m->contCount > 0;
    // The products are overwritten for each statement and read by buildRows, so the two calls must
    // stay together in this order.
    w.products = tvlCovariateProducts(m, q.covariates);
    if (!buildRows(&w, &q)) continue;
    // Flags and widths are gathered only after buildRows succeeds, so a dropped statement adds no
    // columns.
    anyMargins = anyMargins || q.obsMargins || q.byLevel;
    anyByLevel = anyByLevel || q.byLevel;
    anyAt = anyAt || q.at;
    // The covariance columns are sized for the statement with the most rows; the correlation
    // columns likewise.
    if (q.cov) covColumns = std::max(covColumns, q.K);
    if (q.corr) corrColumns = std::max(corrColumns, q.K);
    // The DF slot takes precedence over the effect's own degrees of freedom, and its presence is
    // passed on to the choice of df method as well.
    q.df = tvlHas(st, kDf) ? tvlNum(st, kDf, missing()) : tvlFixedEffectDf(s, q.effect);
    q.dfMethod = tvlRowDfMethod(s, w.fit.p, q.effect, true, tvlHas(st, kDf));
    anyCl = anyCl || q.cl;
    anyExp = anyExp || q.exp;
    anyIlink = anyIlink || q.ilink;
    anyAdjusted = anyAdjusted || q.adjusted;
    anyTails = anyTails || q.tails != 0;
    for (const std::string& t : q.labels) labelWidth = std::max(labelWidth, t.size());
    effectWidth = std::max(effectWidth, std::strlen(m->effects[q.effect].name ? m->effects[q.effect].name : ""));
    if (tvlText(st, kLabel)) statementLabelWidth = std::max(statementLabelWidth, std::strlen(tvlText(st, kLabel)));
    list.push_back(q);
  }
  if (list.empty()) return 0;
  tvlPostfitRecord(s, &w.fit, &w.r);
  w.effectText.assign(effectWidth, ' ');
  // Sized here once, from the widest texts seen in the first pass, before any column is bound.
  w.label.assign(std::max(labelWidth, statementLabelWidth), ' ');
  w.tails.assign(5, ' ');
  w.marginsText.assign(std::max<size_t>(qorDataSetText(s->inputData).size(), 9), ' ');
  w.byLevelText.assign(8, ' ');
  w.covCells.assign((size_t)covColumns, missing());
  w.corrCells.assign((size_t)corrColumns, missing());
  TvlInference& r = w.r;
  int32_t number = 0;
  for (Statement& q : list) {
    // The number is the position among the statements that were kept: if the second of three is
    // dropped, the remaining two are numbered 1 and 2.
    number = (int32_t)(&q - list.data()) + 1;
    // Done before any computation, for all K rows, because the joint test later sets rowCount to
    // K.
    w.buffers.fit(&w.r, q.K);
    TvlRowAdjustment a;
    if (q.adjusted) {
      // ADJDFE=ROW: every row adjusted with its own df.
      const bool byRow = (int32_t)tvlNum(q.st, TVL_S_ADJDFE, 0) == TVL_ADJDFE_ROW;
      // The list stays empty without ADJDFE=ROW, and a null pointer is then passed on instead of
      // it.
      const std::vector<double> rowDf =
          byRow ? tvlRowsDf(&r, q.rows.data(), q.K, q.notEstimable, q.df, q.dfMethod) : std::vector<double>();
      tvlAdjustRows(s, w.fit, q.rows.data(), q.K, q.notEstimable, q.method, q.tails, q.df, q.alpha, &a, q.stepdown,
                    q.st, byRow ? &rowDf : nullptr);
    }
    const std::string adjustment =
        tvlCatalogText(q.adjusted ? tvlRowsAdjustmentName(q.method, q.stepdown, q.cl) : 1132, "");
    // The size changes with each statement, which can move the storage, so this has to come before
    // the Adjustment column is bound.
    w.adjustText.assign(std::max<size_t>(adjustment.size(), 12), ' ');
    std::memcpy(w.adjustText.data(), adjustment.data(), adjustment.size());
    // The table of the statement.
    TvlTableBuilder* b = tvlMainBuilder(s);
    const std::string label = tvlCatalogText(610, "");
    const std::string title =
        q.adjusted ? label + ";" + tvlCatalogText(q.stepdown && q.cl ? 621 : 619, "") + " " + adjustment : label;
    tvltsu(b, label.c_str(), (int64_t)label.size(), "LSMEstimates", -1);
    tvltds(b, "Title", title.c_str(), (int64_t)title.size());
    tvltai(b, &w.statement, 612, "Statement");
    tvltas(b, (int32_t)effectWidth, w.effectText.data(), 236, "Effect");
    tvltas(b, (int32_t)w.label.size(), w.label.data(), 201, "Label");
    if (anyMargins) tvltas(b, (int32_t)w.marginsText.size(), w.marginsText.data(), 661, "Margins");
    if (anyByLevel) tvltas(b, 8, w.byLevelText.data(), 673, "ByLevel");
    // Copied before the addresses are taken below, so the cells show this statement's own
    // covariate values.
    w.atCells = q.covariates;
    // The columns appear in every table once any statement uses AT; the printatvar setting below
    // says whether this statement does. Covariates without a host variable get no column.
    for (int32_t i = 0; anyAt && i < m->contCount; i++) {
      const QorVarDesc* d = m->contVars[i].hostVar;
      if (!d) continue;
      const std::string name(d->name, (size_t)d->nameLength);
      tvltadg(b, &w.atCells[(size_t)i], name.c_str(), (int64_t)name.size(), 0, name.c_str(), "AtVar");
    }
    tvltad(b, &r.estimate, 237, "Estimate");
    tvltad(b, &r.stdErr, 238, "StdErr");
    tvltad(b, &r.denDf, 239, "DF");
    tvltad(b, &r.statistic, 240, "tValue");
    if (anyTails) tvltas(b, 5, w.tails.data(), 674, "Tails");
    // The header depends on the tail: 241 for two-sided, 250 for lower and 251 for upper tests.
    tvltad(b, &r.probStatistic, q.tails == 0 ? 241 : q.tails < 0 ? 250 : 251, "Probt");
    if (anyAdjusted) {
      tvltas(b, (int32_t)w.adjustText.size(), w.adjustText.data(), 668, "Adjustment");
      tvltad(b, &w.adjp, 670, "Adjp");
    }
    if (anyCl) {
      tvltad(b, &r.alpha, 242, "Alpha");
      tvltad(b, &r.lower, 243, "Lower");
      tvltad(b, &r.upper, 244, "Upper");
      if (anyAdjusted) {
        tvltad(b, &w.adjLower, 671, "AdjLower");
        tvltad(b, &w.adjUpper, 672, "AdjUpper");
      }
    }
    if (anyIlink) {
      tvltad(b, &r.meanEstimate, 682, "Mu");
      tvltad(b, &r.meanStdErr, 683, "StdErrMu");
      if (anyCl) {
        tvltad(b, &r.meanLower, 684, "LowerMu");
        tvltad(b, &r.meanUpper, 685, "UpperMu");
      }
    }
    if (anyExp) {
      tvltad(b, &w.expEstimate, 970, "ExpEstimate");
      if (anyCl) {
        tvltad(b, &w.expLower, 971, "ExpLower");
        tvltad(b, &w.expUpper, 972, "ExpUpper");
        if (anyAdjusted) {
          tvltad(b, &w.expAdjLower, 973, "ExpAdjLower");
          tvltad(b, &w.expAdjUpper, 974, "ExpAdjUpper");
        }
      }
    }
    tvlCovCorrColumns(b, &w.covCells, &w.corrCells);
    tvltsvi(b, "printatvar", q.at ? 1 : 0);
    tvltini(b);
    tvltout(b, "Anvo.Tarnvel.LSMEstimates");
    fill(w.effectText, m->effects[q.effect].name ? m->effects[q.effect].name : "");
    fill(w.marginsText, q.obsMargins || q.byLevel ? qorDataSetText(s->inputData) : std::string("Balanced"));
    fill(w.byLevelText, q.byLevel ? "Yes     " : "No      ");
    std::vector<double> cov, corr;
    // The correlations are derived from the covariances, so these are computed for either option;
    // the covariance cells still depend on q.cov alone.
    if (q.cov || q.corr) cov = tvlRowsCovariance(&w.fit, q.rows.data(), q.K, nullptr);
    if (q.corr) corr = tvlToCorrelation(cov, q.K);
    fill(w.tails, q.tails == 0 ? "Both " : q.tails < 0 ? "Lower" : "Upper");
    const int64_t p = w.fit.p;
    for (int32_t i = 0; i < q.K; i++) {
      w.statement = number;
      fill(w.label, q.labels[(size_t)i]);
      // Cleared for each row, so an inestimable or unadjusted row cannot show values from the row
      // before it.
      w.adjp = w.adjLower = w.adjUpper = missing();
      w.expEstimate = w.expLower = w.expUpper = w.expAdjLower = w.expAdjUpper = missing();
      if (q.notEstimable[(size_t)i]) {
        SetKTLissing(&r);
      } else {
        r.rowCount = 1;
        r.lRows = q.rows.data() + (int64_t)i * p;
        r.numDf = 1;
        r.denDf = q.df;
        r.dfMethod = q.dfMethod;
        // Exactly one mode is set. A known df, or a df method that supplies one, selects the t
        // test; a NaN df with method 0 selects z.
        r.tMode = std::isnan(q.df) && q.dfMethod == 0 ? 0 : 1;
        r.zMode = r.tMode ? 0 : 1;
        r.chiSqRequested = 0;
        r.limitsRequested = q.cl ? 1 : 0;
        r.alpha = q.alpha;
        r.testSide = q.tails;
        tvllif(&r);
        r.dfMethod = 0;
        // The limit columns may exist because another statement asked for them, so they are
        // blanked after tvllif has run.
        if (!q.cl) r.alpha = r.lower = r.upper = missing();
        // a.at leads from a row to its place in the adjusted family; a negative or too large index
        // leaves the adjusted cells missing.
        if (a.ok && a.at[(size_t)i] >= 0 && a.at[(size_t)i] < a.req.comparisonCount) {
          w.adjp = a.req.adjustedP[a.at[(size_t)i]];
          const double c = a.critical(i);
          if (q.cl && !std::isnan(c) && !std::isnan(r.stdErr)) {
            // With estimate 2, standard error 0.5 and critical value 2.4 the limits are 0.8 and
            // 3.2. A lower-tailed test replaces the first with minus infinity, an upper-tailed one
            // the second with plus infinity.
            w.adjLower = q.tails < 0 ? qorMinusInfinity() : r.estimate - r.stdErr * c;
            w.adjUpper = q.tails > 0 ? qorPlusInfinity() : r.estimate + r.stdErr * c;
          }
        }
        // This must follow the adjusted limits, which are exponentiated here as well.
        if (q.exp) {
          w.expEstimate = tvlExpEstimate(r.estimate);
          if (q.cl) {
            w.expLower = tvlExpLimit(r.lower);
            w.expUpper = tvlExpLimit(r.upper);
            w.expAdjLower = tvlExpLimit(w.adjLower);
            w.expAdjUpper = tvlExpLimit(w.adjUpper);
          }
        }
      }
      tvlWriteCovCorr(w.covCells, cov, q.cov, q.K, i, q.notEstimable);
      tvlWriteCovCorr(w.corrCells, corr, q.corr, q.K, i, q.notEstimable);
      if (anyIlink) {
        // Called for each row once any statement wants the mean scale, with a zero flag where it
        // does not apply; the next line then blanks the four cells.
        tvlmust(s, &r, q.ilink && !q.notEstimable[(size_t)i] ? 1 : 0, q.cl ? 1 : 0);
        if (!q.ilink || q.notEstimable[(size_t)i]) r.meanEstimate = r.meanStdErr = r.meanLower = r.meanUpper = missing();
      }
      tvltput(b);
    }
    tvltcls(b);
    // The joint test has its own table, so the row table is closed first.
    if (!q.joint) continue;
    // The joint test of the rows, and the constrained test of a one-sided
    // or bounded statement.
    const bool bounded = q.tails != 0 || tvlBit(q.st, kBitBounds);
    if (q.tails != 0 && tvlBit(q.st, kBitBounds)) xpmlog(839, 814);
    // One inestimable row voids the joint test: the table is still written, but with missing
    // results.
    const bool allEstimable = std::none_of(q.notEstimable.begin(), q.notEstimable.end(), [](int32_t f) { return f; });
    w.chiBar = w.probChiBar = missing();
    if (allEstimable) {
      r.rowCount = q.K;
      r.lRows = q.rows.data();
      r.numDf = q.K;
      r.denDf = q.df;
      r.dfMethod = q.dfMethod;
      // Both single-row modes are off for the test of K rows together, and limits are not
      // requested.
      r.tMode = r.zMode = 0;
      r.limitsRequested = 0;
      r.chiSqRequested = q.chiSq ? 1 : 0;
      r.testSide = 0;
      tvllif(&r);
      r.dfMethod = 0;
      if (!q.chiSq) r.probChiSq = missing();
      if (bounded) {
        const std::vector<double> cov = tvlRowsCovariance(&w.fit, q.rows.data(), q.K, nullptr);
        std::vector<double> e((size_t)q.K, 0.0), lo((size_t)q.K), hi((size_t)q.K), given;
        // The estimates are the products of the rows with the fixed-effects solution, in the same
        // row order as the covariance matrix.
        for (int32_t i = 0; i < q.K; i++)
          for (int64_t j = 0; j < p; j++) e[(size_t)i] += q.rows[(size_t)(i * p + j)] * w.fit.b[(size_t)j];
        for (int32_t i = 0; i < tvlCount(q.st, kBounds); i++) given.push_back(tvlItem(q.st, kBounds, i));
        // Fills one lower and one upper bound per row from the tail direction and the listed
        // bounds; both arrays are already K long.
        zcsiBox(q.K, q.tails, given.data(), (int32_t)given.size(), lo.data(), hi.data());
        ChiBarSquareRequest c;
        std::memset(&c, 0, sizeof c);
        c.estimates = e.data();
        c.covariance = cov.data();
        c.lower = lo.data();
        c.upper = hi.data();
        c.tolerance = q.singular;
        c.alpha = q.alpha;
        // Without the joint options the accuracy is 0.005, the next setting 0.001 and the number
        // of simulations 0.
        c.accuracy = tvlNum(q.st, kJointAcc, 0.005);
        c.confidence = tvlNum(q.st, kJointEps, 0.001);
        c.simulations = tvlNum(q.st, kJointNsamp, 0);
        c.seed = (double)s->randomSeed;
        c.k = q.K;
        c.threads = 1;
        const int32_t rc = zcsi(&c);
        // The seed is taken back even when the call fails, so later simulations continue from it
        // and their results depend on the order of the statements.
        s->randomSeed = (int64_t)c.seed;
        // On failure the constrained results stay missing, while the F test is still reported.
        if (rc == 0) {
          w.chiBar = c.statistic;
          w.probChiBar = c.pValue;
        }
      }
    } else {
      SetKTLissing(&r);
      r.numDf = r.chiSq = r.probChiSq = missing();
    }
    const char* statementLabel = tvlText(q.st, kLabel);
    // The joint table uses the statement's label rather than the row labels, so it has a cell of
    // its own with the width of the longest statement label.
    std::vector<char> jointLabel(std::max<size_t>(statementLabelWidth, 1), ' ');
    if (statementLabel) std::memcpy(jointLabel.data(), statementLabel, std::min(jointLabel.size(), std::strlen(statementLabel)));
    const std::string fl = tvlCatalogText(623, "");
    tvltsu(b, fl.c_str(), (int64_t)fl.size(), "LSMFTest", -1);
    tvltas(b, (int32_t)effectWidth, w.effectText.data(), 236, "Effect");
    tvltas(b, (int32_t)jointLabel.size(), jointLabel.data(), 201, "Label");
    tvltad(b, &r.numDf, 483, "NumDF");
    tvltad(b, &r.denDf, 482, "DenDF");
    if (q.chiSq) tvltad(b, &r.chiSq, 484, "ChiSq");
    tvltad(b, &r.statistic, 485, "FValue");
    if (q.chiSq) tvltad(b, &r.probChiSq, 486, "ProbChiSq");
    tvltad(b, &r.probStatistic, 487, "ProbF");
    if (bounded) {
      tvltad(b, &w.chiBar, 484, "ChibarSq");
      tvltad(b, &w.probChiBar, 487, "ProbChibarSq");
    }
    // The row is identified by the statement's label if it has one and by the effect name
    // otherwise.
    tvltsvi(b, "printeffect", statementLabel ? 0 : 1);
    tvltsvi(b, "printlabel", statementLabel ? 1 : 0);
    tvltini(b);
    tvltout(b, "Anvo.Tarnvel.LSMFTest");
    tvltput(b);
    tvltcls(b);
    // Returns the shared record to single-row use, since the joint test had set the count to K.
    r.rowCount = 1;
  }
  return 0;
}
