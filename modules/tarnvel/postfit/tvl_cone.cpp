// tvlcone: the CONTRAST and ESTIMATE statements of a BY group. Each
// statement's fixed-effect coefficient rows are built from its effects and
// numbers (carried into the effects that contain them), divided by their
// divisors and tested: a CONTRAST jointly over its rows into the Contrasts
// table, an ESTIMATE row by row into the Estimates table with its limits,
// mean-scale and exponentiated columns.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "state/tvl_stages.h"
#include "families/tvl_family_codes.h"
#include "inference/tvl_effect_df.h"
#include "links/tvl_links.h"
#include "loader/tvl_multinomial_rows.h"
#include "tables/tvl_builder_setup.h"
#include "tables/tvl_table_builder.h"
#include "state/tvl_step.h"
#include "postfit/tvl_cone_random.h"
#include "postfit/tvl_lsm.h"
#include "tables/tvl_table_columns.h"
#include "postfit/tvl_postfit.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor/distributions/normal.h"
#include "qor/effects/levelize_model.h"
#include "qor/gcb.h"
#include "qor/hypotheses/contrast_matrix.h"
#include "qor/parsed_statement.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/tvl_state.h"
#include "statements/tvl_slots.h"

namespace {

// Slots and flags of CONTRAST and ESTIMATE.
enum : int { kLabel = 5, kEffects = 1, kNumbers = 2, kEntryEnds = 3, kSingular = 6, kDivisors = 9, kDf = 15,
             kAlpha = 16, kRowEnds = 19, kRowDivisors = 21, kRowDivisorEnds = 22, kRowLabels = 23 };
enum : int { kAdjustNone = 9 };  // ADJUST=T
enum : int { kBitE = 1, kBitRandom = 2, kBitChiSq = 3, kBitCl = 3, kBitLower = 4, kBitUpper = 5, kBitIlink = 6,
             kBitExp = 7, kBitByCat = 8 };

inline double missing() { return qorMissing(); }

std::string labelOf(const ParsedStatement* st, int slot) {
  const char* t = tvlText(st, slot);
  return t ? std::string(t) : std::string();
}

// The rows of one statement's fixed part, or empty after a message; the
// default df from the last effect the statement names.
struct Rows {
  std::vector<double> L;
  std::vector<double> divisors;
  int32_t count = 0;
  int32_t blockRows = 0;  // the statement's own rows (a generalized logit repeats them per category)
  double df = 0;
  int64_t p = 0;          // the columns of the rows (the fit's)
  int32_t dfMethod = 0;   // a Satterthwaite or Kenward-Roger df per row or test (the record's kind)
};

// The generalized logit's rows: n rows of c columns become K blocks of n
// rows over c K columns, block b's row i holding coefficient j of row i in
// column j K + b.
void expandLogit(Rows* rows, int64_t c, int32_t K) {
  const int32_t n = rows->count;
  std::vector<double> L((size_t)n * K * (size_t)(c * K), 0.0);
  for (int32_t b = 0; b < K; b++)
    for (int32_t i = 0; i < n; i++)
      for (int64_t j = 0; j < c; j++)
        L[(size_t)((int64_t)(b * n + i) * c * K + j * K + b)] = rows->L[(size_t)(i * c + j)];
  rows->L.swap(L);
  rows->count = n * K;
}

// The rows' divisors: a DIVISOR= list (its last value for the rows beyond
// it, a missing value counting as 1), times the first divisor given inside
// a row. False after message 567 (a divisor too small).
bool divisorsOf(TvlProcState* s, const ParsedStatement* st, bool estimate, int32_t rows, std::vector<double>* d) {
  d->assign((size_t)rows, 1.0);
  if (!estimate) return true;
  const double tol = s->singular > 0 ? s->singular : 1e-12;
  auto value = [](double v) { return std::isnan(v) ? 1.0 : v; };
  const int32_t m = tvlCount(st, kDivisors);
  for (int32_t r = 0; r < rows && m > 0; r++) (*d)[(size_t)r] = value(tvlItem(st, kDivisors, std::min(r, m - 1)));
  const std::vector<int32_t> ends = tvlSlotInts(st, kRowDivisorEnds);
  for (int32_t r = 0; r < rows; r++) {
    const int32_t from = r > 0 && r - 1 < (int32_t)ends.size() ? ends[(size_t)r - 1] : 0;
    if (r < (int32_t)ends.size() && ends[(size_t)r] > from) (*d)[(size_t)r] *= value(tvlItem(st, kRowDivisors, from));
  }
  for (double v : *d)
    if (!(std::fabs(v) >= tol)) {
      xpmlog(839, 567);
      tvlRaise(s, QOR_RC_WARNING);
      return false;
    }
  return true;
}

bool fixedRows(TvlProcState* s, const TvlFixedFit& fit, const ParsedStatement* st, bool estimate, Rows* out,
               MemPool* pool, int32_t K) {
  LevelizeModel* m = s->levelizer.model;
  const int32_t rows = std::max<int32_t>(1, tvlCount(st, kRowEnds));
  TvlConePart part;
  tvlConePart(st, kEffects, kNumbers, kEntryEnds, kRowEnds, rows, m, pool, &part);
  ContrastRequest& q = part.q;
  q.fill = 1;
  q.handle = &s->levelizer;
  const int32_t entries = part.entries;
  if (entries > 0) zlevcnx(&q, tvlPointers<EffectSpec>(st, kEffects));
  if (!divisorsOf(s, st, estimate, rows, &out->divisors)) return false;
  // The model's columns: the fit's, or one category's of a generalized logit.
  const int64_t p = K > 0 ? fit.p / K : fit.p;
  out->count = out->blockRows = rows;
  if (entries > 0) {
    LMatrix* L = zlevcon(&q);
    if (!L) {
      xpmlog(839, 501, estimate ? "ESTIMATE" : "CONTRAST");
      tvlRaise(s, QOR_RC_WARNING);
      return false;
    }
    out->L.assign(L->values, L->values + (size_t)rows * (size_t)p);
  } else {
    // Only random-effect coefficients: the fixed part is 0.
    out->L.assign((size_t)rows * (size_t)p, 0.0);
  }
  for (int32_t r = 0; r < rows; r++) {
    const double d = out->divisors[(size_t)r];
    if (d != 1)
      for (int64_t j = 0; j < p; j++) out->L[(size_t)(r * p + j)] /= d;
  }
  // zlevcnx may hand back its own array of the entries' effects.
  const int32_t last = entries > 0 && q.entryEffects ? q.entryEffects[entries - 1] : -1;
  // Without a named effect: the residual df (that of the df pass with
  // random effects, as the random-effect solutions have it).
  const double residual = s->method != TVL_METHOD_NONE && s->effectDf ? s->effectDf->residualDf : s->residualDf;
  out->df = last >= 0 ? tvlFixedEffectDf(s, last) : (s->ddfMethod == 3 ? missing() : residual);
  out->p = K > 0 ? p * K : p;
  out->dfMethod = tvlRowDfMethod(s, fit.p, last, entries > 0, tvlHas(st, kDf));
  if (K > 0) expandLogit(out, p, K);
  return true;
}

// The fit and rows a statement is evaluated on: the fixed effects' fit and
// the rows, or with a random part the fit over the fixed effects and the
// rows' predicted random combinations. False after a message (return code 4).
struct Evaluation {
  TvlRandomPart part;
  TvlFixedFit random;
  std::vector<double> rows;
  std::vector<double> rowDf;  // with a random part: each row's Satterthwaite df (empty: the default df)
  const TvlFixedFit* fit = nullptr;
  const double* L = nullptr;
};

// A statement's rows and evaluation, made once for its Coef table and its
// results (kept where they do not move: the evaluation points into itself).
struct Prepared {
  bool ok = false;
  Rows rows;
  Evaluation ev;
};

struct Work {
  TvlProcState* s;
  int32_t K = 0;          // a generalized logit's categories but the reference
  int32_t reference = -1;
  TvlCategoryColumn category;
  TvlFixedFit fit;
  TvlInference r;
  TvlRecordBuffers buffers;
  std::vector<char> label;
  std::vector<char> tails;
  int32_t statement = 0;
  double expEstimate = 0, expLower = 0, expUpper = 0, expAdjLower = 0, expAdjUpper = 0;
  double adjLowerMu = 0, adjUpperMu = 0;
  double adjp = 0, adjLower = 0, adjUpper = 0;
  bool stepdownClNoted = false;  // 636 once
  std::deque<Prepared> prepared;
  std::map<const ParsedStatement*, Prepared*> byStatement;
};

bool evaluationOf(Work* w, const ParsedStatement* st, bool estimate, const Rows& rows, MemPool* pool, Evaluation* e) {
  e->fit = &w->fit;
  e->L = rows.L.data();
  if (!tvlBit(st, kBitRandom)) return true;
  TvlRandomPart& part = e->part;
  if (!tvlRandomPart(w->s, st, estimate, rows.count, rows.divisors, pool, &part)) {
    tvlRaise(w->s, QOR_RC_WARNING);
    return false;
  }
  if (!tvlFitWithRandomPart(w->s, w->fit, rows.L.data(), rows.count, part, &e->random, &e->rows)) {
    xpmlog(839, 1015);
    tvlRaise(w->s, QOR_RC_WARNING);
    return false;
  }
  e->fit = &e->random;
  e->L = e->rows.data();
  // Satterthwaite df of the rows' own (Kenward-Roger keeps the default df).
  const bool own = rows.dfMethod == 2 && !tvlHas(st, kDf);
  if (own && !tvlRandomPartDf(w->s, w->fit, rows.L.data(), rows.count, part, &e->rowDf)) e->rowDf.clear();
  return true;
}

// The df kind of the rows as evaluated: the derivatives of the fixed
// effects' covariance serve rows over the fixed effects alone.
int32_t dfMethodOf(const Rows& rows, const Evaluation& ev) { return ev.fit->p == rows.p ? rows.dfMethod : 0; }

// The record's solution and covariance: those of the fit given.
void bindFit(TvlInference* r, const TvlFixedFit& f) {
  r->fixedCount = (int32_t)f.p;
  r->solution = const_cast<double*>(f.b.data());
  r->solutionCov = const_cast<double*>(f.C.data());
}

// The response category of block b of a generalized logit's rows.
int32_t categoryOfBlock(const Work* w, int32_t b) { return b < w->reference ? b : b + 1; }

void setLabel(Work* w, const std::string& text) {
  std::fill(w->label.begin(), w->label.end(), ' ');
  std::memcpy(w->label.data(), text.data(), std::min(text.size(), w->label.size()));
}

// The statements' rows and evaluations (their messages once), then the Coef
// tables of those with E, before their group's table.
void prepare(Work* w, const std::vector<ParsedStatement*>& list, bool estimate, MemPool* pool) {
  for (ParsedStatement* st : list) {
    w->prepared.emplace_back();
    Prepared& p = w->prepared.back();
    w->byStatement[st] = &p;
    p.ok = fixedRows(w->s, w->fit, st, estimate, &p.rows, pool, w->K) &&
           evaluationOf(w, st, estimate, p.rows, pool, &p.ev);
  }
  for (ParsedStatement* st : list) {
    const Prepared& p = *w->byStatement[st];
    if (!p.ok || !tvlBit(st, kBitE)) continue;
    // The names come from the model's own columns.
    TvlProcState* s = w->s;
    const bool cumulative = s->distCode == 14 && s->cumulative;
    const uint8_t flags = s->levelizer.model->flags;
    if (cumulative) tvldmlr(s->levelizer.model, s->response);
    // A generalized logit's ESTIMATE without BYCAT shows the first
    // category's rows, as its Estimates table does.
    const bool firstBlock = estimate && w->K > 0 && !tvlBit(st, kBitByCat);
    tvlCoefTable(s, tvlCatalogText(estimate ? 1020 : 1021, labelOf(st, kLabel).c_str()), p.rows.L.data(),
                 firstBlock ? p.rows.blockRows : p.rows.count, w->fit.p,
                 tvlBit(st, kBitRandom) ? &p.ev.part : nullptr);
    if (cumulative) {
      tvldmla(s->levelizer.model, s->response);
      s->levelizer.model->flags = flags;
    }
  }
}

void contrasts(Work* w, MemPool* pool) {
  TvlProcState* s = w->s;
  std::vector<ParsedStatement*> list;
  bool chiSq = false, byCat = false;
  size_t width = 1;
  for (ParsedStatement* st = tvlFirstStatement(); st; st = st->next)
    if (tvlKeyword(st, "CONTRAST")) {
      list.push_back(st);
      chiSq = chiSq || tvlBit(st, kBitChiSq);
      byCat = byCat || (w->K > 0 && tvlBit(st, kBitByCat));
      width = std::max(width, labelOf(st, kLabel).size());
    }
  if (list.empty()) return;
  prepare(w, list, false, pool);
  w->label.assign(width, ' ');
  TvlInference& r = w->r;
  TvlTableBuilder* b = tvlMainBuilder(s);
  // The table opens at the group's first statement that is not skipped.
  bool opened = false;
  auto open = [&]() {
    tvltsu(b, nullptr, 459, "Contrasts", -1);
    tvltasg(b, (int32_t)width, w->label.data(), "Label", 5, "Label", "Label");
    if (byCat) w->category.define(s, b, s->response->levelCount);
    tvltad(b, &r.numDf, 483, "NumDF");
    tvltad(b, &r.denDf, 482, "DenDF");
    if (chiSq) tvltad(b, &r.chiSq, 484, "ChiSq");
    tvltad(b, &r.statistic, 485, "FValue");
    if (chiSq) tvltad(b, &r.probChiSq, 486, "ProbChiSq");
    tvltad(b, &r.probStatistic, 487, "ProbF");
    tvltini(b);
    tvltout(b, "Anvo.Tarnvel.Contrasts");
    opened = true;
  };
  for (ParsedStatement* st : list) {
    const Prepared& prepared = *w->byStatement[st];
    if (!prepared.ok) continue;
    const Rows& rows = prepared.rows;
    const Evaluation& ev = prepared.ev;
    if (!opened) open();
    setLabel(w, labelOf(st, kLabel));
    w->buffers.fit(&w->r, rows.count);
    std::vector<int32_t> flags((size_t)rows.count, 0);
    tvlEstimability(&w->fit, rows.L.data(), rows.count, tvlNum(st, kSingular, 1e-4), flags.data());
    // One joint test of every row, or with BYCAT one per category's block.
    const bool perCategory = w->K > 0 && tvlBit(st, kBitByCat);
    const int32_t tests = perCategory ? w->K : 1, n = perCategory ? rows.blockRows : rows.count;
    for (int32_t t = 0; t < tests; t++) {
      const bool estimable =
          std::none_of(flags.begin() + t * n, flags.begin() + (t + 1) * n, [](int32_t f) { return f != 0; });
      bindFit(&r, *ev.fit);
      if (estimable) {
        r.rowCount = n;
        r.lRows = const_cast<double*>(ev.L) + (int64_t)t * n * ev.fit->p;
        r.numDf = n;
        r.denDf = tvlHas(st, kDf) ? tvlNum(st, kDf, missing()) : rows.df;
        if (n == 1 && !ev.rowDf.empty()) r.denDf = ev.rowDf[(size_t)t];
        if (n > 1 && tests == 1 && !ev.rowDf.empty()) {
          // The joint test's df from the rows along the eigenvectors of their covariance.
          const std::vector<double> V = tvlRowsCovariance(ev.fit, ev.L, n, nullptr);
          double df = 0;
          if (tvlRandomPartTestDf(s, w->fit, rows.L.data(), n, ev.part, V.data(), &df)) r.denDf = df;
        }
        r.dfMethod = dfMethodOf(rows, ev);
        r.tMode = r.zMode = 0;
        r.limitsRequested = 0;
        r.chiSqRequested = chiSq ? 1 : 0;
        r.testSide = 0;
        tvllif(&r);
        r.dfMethod = 0;
      } else {
        SetKTLissing(&r);
        r.numDf = r.chiSq = r.probChiSq = missing();
      }
      r.rowCount = 1;
      bindFit(&r, w->fit);
      if (byCat) w->category.show(perCategory ? categoryOfBlock(w, t) : -1);
      tvltput(b);
    }
  }
  if (opened) tvltcls(b);
  if (opened && byCat) w->category.release();
}

// The STEPDOWN type of an ESTIMATE, 0 when a step-down cannot apply: under
// Satterthwaite or Kenward-Roger df it needs ADJDFE=ROW (635, which the
// statement pass logs).
int32_t stepdownOf(const TvlProcState* s, const ParsedStatement* st) {
  const int32_t t = tvlStepdownType(st);
  if (t && s->ddfMethod >= 4 && (int32_t)tvlNum(st, TVL_S_ADJDFE, 0) != TVL_ADJDFE_ROW) return 0;
  return t;
}

// A generalized logit's ESTIMATE statements stay in the table of the
// unadjusted ones.
bool adjustedEstimate(const Work* w, const ParsedStatement* st) {
  const TvlProcState* s = w->s;
  return w->K == 0 &&
         ((tvlHas(st, TVL_S_ADJUST) && (int32_t)tvlNum(st, TVL_S_ADJUST, 0) != kAdjustNone) || stepdownOf(s, st) != 0);
}

// The generalized logit's mean scale of an estimate whose K rows (one per
// category but the reference) start at rows: the probability of block a's
// category, with its delta-method error and limits clipped to [0, 1]; the
// reference category's linear predictor is 0.
void nominalMean(Work* w, const double* rows, int32_t a, bool withLimits) {
  TvlInference& r = w->r;
  const int32_t K = w->K;
  r.meanEstimate = r.meanStdErr = r.meanLower = r.meanUpper = missing();
  std::vector<double> eta((size_t)K, 0.0), pi((size_t)K, 0.0);
  const int64_t p = w->fit.p;
  double S = 1;  // exp of the reference category's predictor
  for (int32_t i = 0; i < K; i++) {
    for (int64_t j = 0; j < p; j++) eta[(size_t)i] += rows[i * p + j] * w->fit.b[(size_t)j];
    if (eta[(size_t)i] > 709.782712893384) return;
    S += tvlExpEstimate(eta[(size_t)i]);
  }
  for (int32_t i = 0; i < K; i++) pi[(size_t)i] = tvlExpEstimate(eta[(size_t)i]) / S;
  const std::vector<double> V = tvlRowsCovariance(&w->fit, rows, K, nullptr);
  const double pa = pi[(size_t)a];
  r.meanEstimate = pa;
  double q = 0;
  for (int32_t i = 0; i < K; i++)
    for (int32_t j = 0; j < K; j++) {
      const double gi = i == a ? pa * (1 - pa) : -pa * pi[(size_t)i], gj = j == a ? pa * (1 - pa) : -pa * pi[(size_t)j];
      const int32_t hi = std::max(i, j), lo = std::min(i, j);
      q += gi * V[(size_t)(hi * (hi + 1) / 2 + lo)] * gj;
    }
  r.meanStdErr = q > 0 ? std::sqrt(q) : 0;
  if (!withLimits || std::isnan(r.alpha)) return;
  double quantile = missing();
  if (std::isnan(r.denDf)) quantile = zprobit(1 - r.alpha / 2);
  else if (zqt(&quantile, 1 - r.alpha / 2, r.denDf) != 0) quantile = missing();
  if (std::isnan(quantile)) return;
  const double h = quantile * r.meanStdErr;
  r.meanLower = std::max(0.0, pa - h);
  r.meanUpper = std::min(1.0, pa + h);
}

// The adjustment method: ADJUST='s, Bonferroni for STEPDOWN alone.
int32_t methodOf(const ParsedStatement* st) {
  return tvlHas(st, TVL_S_ADJUST) ? tvlAdjustMethod((int32_t)tvlNum(st, TVL_S_ADJUST, 0), -1) : -1;
}


int32_t tailsOf(const ParsedStatement* st) {
  const bool lower = tvlBit(st, kBitLower), upper = tvlBit(st, kBitUpper);
  return lower == upper ? 0 : lower ? -1 : 1;
}

// One Estimates table: the statements without ADJUST= together, or one
// adjusted statement with the adjusted columns. Numbers are the statements'
// positions among the ESTIMATE statements.
void estimateTable(Work* w, const std::vector<ParsedStatement*>& list, const std::vector<int32_t>& numbers,
                   bool tailsDiffer) {
  TvlProcState* s = w->s;
  const bool adjusted = list.size() == 1 && adjustedEstimate(w, list[0]);
  const int32_t stepdown = adjusted ? stepdownOf(s, list[0]) : 0;
  bool cl = false, ilink = false, exp = false;
  int32_t firstTails = 2;
  size_t width = 1;
  for (ParsedStatement* st : list) {
    const double a = tvlNum(st, kAlpha, missing());
    cl = cl || tvlBit(st, kBitCl) || (a >= 0 && a <= 1);
    ilink = ilink || tvlBit(st, kBitIlink);
    exp = exp || tvlBit(st, kBitExp);
    if (firstTails == 2) firstTails = tailsOf(st);
    width = std::max(width, labelOf(st, kLabel).size());
    const char* const* texts = tvlPointers<const char>(st, kRowLabels);
    for (int32_t i = 0; texts && i < tvlCount(st, kRowLabels); i++)
      if (texts[i]) width = std::max(width, std::strlen(texts[i]));
  }
  w->label.assign(width, ' ');
  w->tails.assign(5, ' ');
  std::string method;
  if (adjusted) method = tvlCatalogText(tvlRowsAdjustmentName(methodOf(list[0]), stepdown, cl), "");
  if (stepdown && cl && !w->stepdownClNoted) {
    // The adjusted limits stay the single-step ones.
    xpmlog(839, 636);
    w->stepdownClNoted = true;
  }
  std::vector<char> methodText(std::max<size_t>(method.size(), 1), ' ');
  std::memcpy(methodText.data(), method.data(), method.size());
  TvlInference& r = w->r;
  TvlTableBuilder* b = tvlMainBuilder(s);
  // The table opens at the group's first statement that is not skipped.
  bool opened = false;
  auto open = [&]() {
    tvltsu(b, nullptr, 458, "Estimates", -1);
    if (adjusted) {
      const std::string title = tvlCatalogText(458, "") + ";" + tvlCatalogText(stepdown && cl ? 621 : 619, "") + " " + method;
      tvltds(b, "Title", title.c_str(), (int64_t)title.size());
    }
    tvltai(b, &w->statement, 612, "Statement");
    tvltasg(b, (int32_t)width, w->label.data(), "Label", 5, "Label", "Label");
    if (w->K > 0) w->category.define(s, b, s->response->levelCount);
    tvltad(b, &r.estimate, 237, "Estimate");
    tvltad(b, &r.stdErr, 238, "StdErr");
    tvltad(b, &r.denDf, 239, "DF");
    tvltad(b, &r.statistic, 240, "tValue");
    if (tailsDiffer) tvltas(b, 5, w->tails.data(), 249, "Tails");
    tvltad(b, &r.probStatistic, tailsDiffer ? 248 : firstTails == 0 ? 241 : firstTails < 0 ? 250 : 251, "Probt");
    if (adjusted) {
      tvltas(b, (int32_t)methodText.size(), methodText.data(), 668, "Adjustment");
      tvltad(b, &w->adjp, 670, "Adjp");
    }
    if (ilink) {
      tvltad(b, &r.meanEstimate, 682, "Mu");
      tvltad(b, &r.meanStdErr, 683, "StdErrMu");
    }
    if (exp) tvltad(b, &w->expEstimate, 970, "ExpEstimate");
    if (cl) {
      tvltad(b, &r.alpha, 242, "Alpha");
      tvltad(b, &r.lower, 243, "Lower");
      tvltad(b, &r.upper, 244, "Upper");
      if (adjusted) {
        tvltad(b, &w->adjLower, 671, "AdjLower");
        tvltad(b, &w->adjUpper, 672, "AdjUpper");
      }
      if (ilink) {
        tvltad(b, &r.meanLower, 684, "LowerMu");
        tvltad(b, &r.meanUpper, 685, "UpperMu");
        if (adjusted) {
          tvltad(b, &w->adjLowerMu, 614, "AdjLowerMu");
          tvltad(b, &w->adjUpperMu, 615, "AdjUpperMu");
        }
      }
      if (exp) {
        tvltad(b, &w->expLower, 971, "ExpLower");
        tvltad(b, &w->expUpper, 972, "ExpUpper");
        if (adjusted) {
          tvltad(b, &w->expAdjLower, 973, "ExpAdjLower");
          tvltad(b, &w->expAdjUpper, 974, "ExpAdjUpper");
        }
      }
    }
    tvltini(b);
    tvltout(b, "Anvo.Tarnvel.Estimates");
    opened = true;
  };
  for (size_t n = 0; n < list.size(); n++) {
    ParsedStatement* st = list[n];
    const Prepared& prepared = *w->byStatement[st];
    if (!prepared.ok) continue;
    const Rows& rows = prepared.rows;
    const Evaluation& ev = prepared.ev;
    if (!opened) open();
    w->buffers.fit(&w->r, 1);
    const int32_t tails = tailsOf(st);
    std::memcpy(w->tails.data(), tails == 0 ? "Both " : tails < 0 ? "Lower" : "Upper", 5);
    std::vector<int32_t> flags((size_t)rows.count, 0);
    tvlEstimability(&w->fit, rows.L.data(), rows.count, tvlNum(st, kSingular, 1e-4), flags.data());
    const double a = tvlNum(st, kAlpha, missing());
    const bool stCl = tvlBit(st, kBitCl) || (a >= 0 && a <= 1);
    const double df = tvlHas(st, kDf) ? tvlNum(st, kDf, missing()) : rows.df;
    TvlRowAdjustment adj;
    if (adjusted) {
      // ADJDFE=ROW: every row adjusted with its own df.
      std::vector<double> rowDf;
      const bool byRow = (int32_t)tvlNum(st, TVL_S_ADJDFE, 0) == TVL_ADJDFE_ROW;
      if (byRow) {
        bindFit(&r, *ev.fit);
        rowDf = !ev.rowDf.empty() ? ev.rowDf : tvlRowsDf(&r, ev.L, rows.count, flags, df, dfMethodOf(rows, ev));
        bindFit(&r, w->fit);
      }
      tvlAdjustRows(s, *ev.fit, ev.L, rows.count, flags, methodOf(st), tails, df, tvlStatementAlpha(st, kAlpha), &adj,
                    stepdown, st, byRow ? &rowDf : nullptr);
    }
    const char* const* texts = tvlPointers<const char>(st, kRowLabels);
    // A generalized logit's estimates are those of the first category's
    // block, or with BYCAT of every category's, row by row.
    const bool byCat = w->K > 0 && tvlBit(st, kBitByCat);
    const int32_t blocks = byCat ? w->K : 1, own = rows.blockRows;
    for (int32_t e = 0; e < own * blocks; e++) {
      const int32_t i = e / blocks, block = e % blocks, at = block * own + i;
      if (w->K > 0) w->category.show(categoryOfBlock(w, block));
      w->statement = numbers[n];
      std::string label = labelOf(st, kLabel);
      if (i > 0) label = texts && i - 1 < tvlCount(st, kRowLabels) && texts[i - 1] ? texts[i - 1] : "";
      setLabel(w, label);
      w->expEstimate = w->expLower = w->expUpper = w->expAdjLower = w->expAdjUpper = missing();
      w->adjp = w->adjLower = w->adjUpper = w->adjLowerMu = w->adjUpperMu = missing();
      if (flags[(size_t)at]) {
        SetKTLissing(&r);
        r.meanEstimate = r.meanStdErr = r.meanLower = r.meanUpper = missing();
        tvltput(b);
        continue;
      }
      r.rowCount = 1;
      bindFit(&r, *ev.fit);
      r.lRows = const_cast<double*>(ev.L) + (int64_t)at * ev.fit->p;
      r.numDf = 1;
      r.denDf = ev.rowDf.empty() ? df : ev.rowDf[(size_t)at];
      r.dfMethod = dfMethodOf(rows, ev);
      r.tMode = std::isnan(r.denDf) && r.dfMethod == 0 ? 0 : 1;
      r.zMode = r.tMode ? 0 : 1;
      r.chiSqRequested = 0;
      r.limitsRequested = cl ? 1 : 0;
      r.alpha = tvlStatementAlpha(st, kAlpha);
      r.testSide = tails;
      tvllif(&r);
      r.dfMethod = 0;
      if (!stCl) r.alpha = r.lower = r.upper = missing();
      if (adjusted && adj.ok && adj.at[(size_t)at] >= 0 && adj.at[(size_t)at] < adj.req.comparisonCount) {
        w->adjp = adj.req.adjustedP[adj.at[(size_t)at]];
        const double c = adj.critical(at);
        if (stCl && !std::isnan(c) && !std::isnan(r.stdErr)) {
          w->adjLower = tails < 0 ? qorMinusInfinity() : r.estimate - r.stdErr * c;
          w->adjUpper = tails > 0 ? qorPlusInfinity() : r.estimate + r.stdErr * c;
        }
      }
      if (ilink && w->K > 0) {
        // The K rows of this estimate, one per category.
        std::vector<double> own((size_t)(w->K * w->fit.p));
        for (int32_t c = 0; c < w->K; c++)
          std::copy(rows.L.begin() + (int64_t)(c * rows.blockRows + i) * w->fit.p,
                    rows.L.begin() + (int64_t)(c * rows.blockRows + i + 1) * w->fit.p, own.begin() + c * w->fit.p);
        if (tvlBit(st, kBitIlink)) nominalMean(w, own.data(), block, stCl);
        else r.meanEstimate = r.meanStdErr = r.meanLower = r.meanUpper = missing();
      } else if (ilink) {
        tvlmust(s, &r, tvlBit(st, kBitIlink) ? 1 : 0, stCl ? 1 : 0);
        if (!tvlBit(st, kBitIlink)) r.meanEstimate = r.meanStdErr = r.meanLower = r.meanUpper = missing();
        // A statement without limits shows none on the mean scale either.
        if (!stCl) r.meanLower = r.meanUpper = missing();
        if (adjusted && stCl && tvlBit(st, kBitIlink)) {
          // The adjusted limits on the mean scale, through the same mapping.
          const double lower = r.lower, upper = r.upper, meanLower = r.meanLower, meanUpper = r.meanUpper;
          r.lower = w->adjLower;
          r.upper = w->adjUpper;
          tvlmust(s, &r, 1, 1);
          w->adjLowerMu = r.meanLower;
          w->adjUpperMu = r.meanUpper;
          r.lower = lower;
          r.upper = upper;
          r.meanLower = meanLower;
          r.meanUpper = meanUpper;
        }
      }
      bindFit(&r, w->fit);
      if (tvlBit(st, kBitExp)) {
        w->expEstimate = tvlExpEstimate(r.estimate);
        if (stCl) {
          w->expLower = tvlExpLimit(r.lower);
          w->expUpper = tvlExpLimit(r.upper);
          w->expAdjLower = tvlExpLimit(w->adjLower);
          w->expAdjUpper = tvlExpLimit(w->adjUpper);
        }
      }
      tvltput(b);
    }
  }
  if (opened) tvltcls(b);
  if (opened && w->K > 0) w->category.release();
}

void estimates(Work* w, MemPool* pool) {
  std::vector<ParsedStatement*> all, group;
  std::vector<int32_t> groupNumbers;
  int32_t firstTails = 2;
  bool tailsDiffer = false;
  for (ParsedStatement* st = tvlFirstStatement(); st; st = st->next) {
    if (!tvlKeyword(st, "ESTIMATE")) continue;
    all.push_back(st);
    const int32_t t = tailsOf(st);
    if (firstTails == 2) firstTails = t;
    else if (t != firstTails) tailsDiffer = true;
    if (tvlStepdownType(st) && !stepdownOf(w->s, st)) {
      xpmlog(839, 635);
      tvlRaise(w->s, QOR_RC_WARNING);
    }
    if (adjustedEstimate(w, st)) continue;
    group.push_back(st);
    groupNumbers.push_back((int32_t)all.size());
  }
  if (all.empty()) return;
  prepare(w, all, true, pool);
  if (!group.empty()) estimateTable(w, group, groupNumbers, tailsDiffer);
  // Each adjusted statement has a table of its own.
  for (size_t n = 0; n < all.size(); n++)
    if (adjustedEstimate(w, all[n])) estimateTable(w, {all[n]}, {(int32_t)n + 1}, tailsDiffer);
}

}  // namespace

extern "C" int32_t tvlcone(TvlProcState* s) {
  if (!s->levelizer.model) return 0;
  Work w;
  w.s = s;
  if (!tvlFixedFitOf(s, &w.fit)) return 0;
  MemPool* pool = xmpoolc(0, 1024, 0);
  if (!pool) tvlStop(s, QOR_RC_NO_MEMORY);
  tvlPostfitRecord(s, &w.fit, &w.r);
  w.buffers.fit(&w.r, 1);
  // A multinomial model's rows: the cumulative model's over its expanded
  // columns (a threshold per category), the generalized logit's repeated
  // per category but the reference.
  LevelizeModel* model = s->levelizer.model;
  TvlResponseDesc* response = s->distCode == 14 ? s->response : nullptr;
  const TvlMultinomialRec* multinomial = static_cast<const TvlMultinomialRec*>(s->multinomialRec);
  const uint8_t flags = model->flags;
  if (response && s->cumulative) {
    response->cumulative = 1;
    tvldmla(model, response);
  } else if (response) {
    w.K = response->levelCount - 1;
    w.reference = multinomial ? multinomial->reference : response->levelCount - 1;
  }
  contrasts(&w, pool);
  estimates(&w, pool);
  if (response && s->cumulative) {
    tvldmlr(model, response);
    model->flags = flags;
  }
  xmpoold(pool);
  return 0;
}
