// The fit's fixed effects over every design column, the estimability
// record of the design and the scale rules of the post-fit statements.
#include "postfit/tvl_postfit.h"

#include <cmath>
#include <cstring>

#include "inference/tvl_df.h"
#include "inference/tvl_effect_df.h"
#include "inference/tvl_krst.h"
#include "inference/tvl_tests.h"
#include "inference/tvl_multinomial_layout.h"
#include "state/tvl_step.h"
#include "qor/effects/levelize_model.h"
#include "qor/gcb.h"
#include "qor/hypotheses/lsmeans_coefficients.h"
#include "qor/hypotheses/mc_adjust.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/tvl_state.h"
#include "statements/tvl_slots.h"

namespace {

// The STEPDOWN settings, in the same slots of every statement that has them.
enum : int { kBitStepdownReport = 107, kBitLogicalC = 108, kBitLogicalL = 109 };
enum : int { kStepdownMaxTime = 55, kStepdownTypeSlot = 56, kStepdownLogical = 57, kStepdownOrder = 58 };
enum : int { kOrderRows = 2 };

// Index into a packed lower triangle stored row by row. The arguments are swapped when j > i, so
// (1, 2) and (2, 1) both give 2*3/2 + 1 = 4 and callers needn't order them.
inline int64_t packedAt(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// pivotFlags is read as text, one character per X column: '0' marks an aliased column and any
// other character an estimable one. Without flags all columns count as estimable.
bool columnEstimable(const TvlProcState* s, int64_t j) {
  const char* mask = reinterpret_cast<const char*>(s->pivotFlags);
  return !mask || mask[j] != '0';
}

// Column j of a multinomial model's expanded layout: the X column it
// repeats (-1 for a threshold, which is always estimable).
int64_t multinomialXColumn(const TvlProcState* s, int64_t j) {
  // Two response levels are assumed when the group has no response record.
  const int32_t C = s->response ? s->response->levelCount : 2;
  // The C - 1 thresholds stand in place of X column 0, which is never returned here. With C = 4,
  // columns 0 to 2 give -1 and column 3 gives X column 3 - 2 = 1.
  if (s->cumulative) return j < C - 1 ? -1 : j - (C - 2);
  // Without thresholds an X column is repeated C - 1 times side by side. With C = 4, expanded
  // column 7 belongs to X column 7 / 3 = 2. Up to two levels the divisor is 1 and the layouts
  // coincide.
  return j / (C > 2 ? C - 1 : 1);
}

// The flags are kept per X column, so an expanded column of a multinomial model (distCode 14) has
// to be mapped back before the lookup.
bool fitColumnEstimable(const TvlProcState* s, int64_t j) {
  if (s->distCode != 14) return columnEstimable(s, j);
  const int64_t x = multinomialXColumn(s, j);
  return x < 0 || columnEstimable(s, x);
}

// H from the design's crossproduct: the estimable columns are swept in
// order; what is left in the row of a swept column under an aliased column
// is the coefficient of the swept column in the aliased one. A multinomial
// model's H is that of its expanded design rows.
bool buildH(TvlProcState* s, TvlFixedFit* fit) {
  // The caller sets fit->p first. On a failed crossproduct the function leaves haveH false, and
  // tvlEstimability then has nothing to test against.
  const int64_t p = fit->p;
  if (Buildxzpxz(s) != 0 || !s->xzpxz) return false;
  const double* xpx = s->xzpxz;
  std::vector<double> expanded;
  if (s->distCode == 14) {
    expanded.assign((size_t)(p * (p + 1) / 2), 0.0);
    tvlMultinomialCrossproduct(s, s->xzpxz, expanded.data());
    xpx = expanded.data();
  }
  // The sweep works on the full square, because swept rows and columns take opposite signs and the
  // matrix stops being symmetric.
  std::vector<double> A((size_t)(p * p));
  for (int64_t i = 0; i < p; i++)
    for (int64_t j = 0; j < p; j++) A[(size_t)(i * p + j)] = xpx[packedAt(i, j)];
  std::vector<char> swept((size_t)p, 0);
  for (int64_t k = 0; k < p; k++) {
    const double d = A[(size_t)(k * p + k)];
    // An aliased column is passed over even if rounding left a small pivot. The negated comparison
    // also skips a NaN diagonal, which a plain test for zero would let through as a divisor.
    if (!fitColumnEstimable(s, k) || !(std::fabs(d) > 0)) continue;
    swept[(size_t)k] = 1;
    // The other rows are reduced while the pivot row and the pivot column still hold their old
    // values: f has the division by d in it already, and column k is left alone for the step
    // below. Dividing the pivot row earlier would apply d twice.
    for (int64_t i = 0; i < p; i++) {
      if (i == k) continue;
      const double f = A[(size_t)(i * p + k)] / d;
      if (f == 0) continue;
      for (int64_t j = 0; j < p; j++)
        if (j != k) A[(size_t)(i * p + j)] -= f * A[(size_t)(k * p + j)];
    }
    for (int64_t j = 0; j < p; j++)
      if (j != k) A[(size_t)(k * p + j)] /= d;
    for (int64_t i = 0; i < p; i++)
      if (i != k) A[(size_t)(i * p + k)] = -A[(size_t)(i * p + k)] / d;
    A[(size_t)(k * p + k)] = 1 / d;
  }
  // Example: for the crossproduct [4 2; 2 1] with column 1 aliased, sweeping column 0 leaves 2 / 4
  // = 0.5 in row 0. H is then [1 0.5; 0 0], which says that column 1 is half of column 0.
  fit->H.assign((size_t)(p * p), 0.0);
  for (int64_t i = 0; i < p; i++) {
    if (!swept[(size_t)i]) continue;
    fit->H[(size_t)(i * p + i)] = 1;
    for (int64_t j = 0; j < p; j++)
      if (!swept[(size_t)j]) fit->H[(size_t)(i * p + j)] = A[(size_t)(i * p + j)];
  }
  // h.H points into fit->H, so it holds only while that vector is neither resized nor reassigned.
  // A copied fit needs the pointer set again.
  fit->h.H = fit->H.data();
  fit->haveH = true;
  return true;
}

// H from the tests of the fixed effects, which keep it in their sweep
// record: the same layout.
bool sweptH(const TvlProcState* s, TvlFixedFit* fit) {
  // The sweep record is usable when it has both H and the swept flags and when the fit spans the X
  // columns. A refusal leaves the fit untouched, and the caller goes on to buildH.
  const TvlTestSet* set = s->testSet;
  const TvlSweepContext* sweep = set ? set->sweep : nullptr;
  if (!sweep || !sweep->H || !sweep->swept || fit->p != s->xColumns) return false;
  const int64_t p = fit->p;
  // The whole p x p block is copied and then the rows of unswept columns are cleared, since
  // tvlEstimability sums down the columns of H and must get nothing from an aliased row.
  fit->H.assign(sweep->H, sweep->H + p * p);
  for (int64_t i = 0; i < p; i++)
    if (!sweep->swept[i])
      for (int64_t j = 0; j < p; j++) fit->H[(size_t)(i * p + j)] = 0;
  fit->h.H = fit->H.data();
  fit->haveH = true;
  return true;
}

}  // namespace

bool tvlFixedFitOf(TvlProcState* s, TvlFixedFit* fit) {
  if (s->distCode == 14) {
    // A multinomial fit in the expanded layout, every column in place (made
    // anew: the group's pool holds it).
    if (tvlMultinomialLayout(s) <= 0) return false;
    const int64_t u = s->designColumns;
    fit->p = u;
    // The vectors take copies of the solution and the packed covariance, so the fit doesn't depend
    // on how long the pool keeps the layout.
    fit->b.assign(s->multinomialSolution, s->multinomialSolution + u);
    fit->C.assign(s->multinomialCov, s->multinomialCov + u * (u + 1) / 2);
    // The result is not needed: b and C are complete without H, and haveH tells later code whether
    // there is one.
    buildH(s, fit);
    return true;
  }
  const int64_t p = s->xColumns;
  fit->p = p;
  if (p <= 0) return false;
  // The two sources are indexed differently. fixedSolution has an entry for every design column,
  // while curParms lists the estimable columns alone, one after the other.
  const bool fromOptimizer = !s->fixedSolution;
  const double* solution = fromOptimizer ? s->curParms : s->fixedSolution;
  // covbPrint is preferred for TVL_METHOD_NONE if it exists; in the other cases covB is used. Both
  // are read with the same packed indexing below.
  const double* C = s->method == TVL_METHOD_NONE && s->covbPrint ? s->covbPrint : s->covB;
  if (!solution || !C) return false;
  const bool compact = s->packedFixed != 0;
  fit->b.assign((size_t)p, 0.0);
  fit->C.assign((size_t)(p * (p + 1) / 2), 0.0);
  std::vector<int64_t> at((size_t)p, -1);
  // at[j] is the position of column j among the estimable ones, or -1. Flags "1011" give 0, -1, 1,
  // 2.
  for (int64_t j = 0, k = 0; j < p; j++)
    if (columnEstimable(s, j)) at[(size_t)j] = k++;
  for (int64_t j = 0; j < p; j++) {
    if (at[(size_t)j] < 0) continue;
    fit->b[(size_t)j] = solution[fromOptimizer ? at[(size_t)j] : j];
    for (int64_t i = 0; i <= j; i++) {
      if (at[(size_t)i] < 0) continue;
      // With packedFixed the source covariance spans the estimable columns alone. Under flags
      // "1011" the entry for columns 3 and 2 is read at packedAt(2, 1) = 4 and stored at
      // packedAt(3, 2) = 8. Entries of aliased columns keep their 0.
      const int64_t a = compact ? at[(size_t)j] : j, c = compact ? at[(size_t)i] : i;
      fit->C[(size_t)packedAt(j, i)] = C[packedAt(a, c)];
    }
  }
  // The tests' own record comes first because it saves a second sweep. Should both ways fail, the
  // function still returns true with haveH false.
  if (!sweptH(s, fit)) buildH(s, fit);
  return true;
}

void tvlEstimability(const TvlFixedFit* fit, const double* rows, int32_t rowCount, double tolerance, int32_t* flags) {
  const int64_t p = fit->p;
  for (int32_t r = 0; r < rowCount; r++) {
    const double* L = rows + (int64_t)r * p;
    flags[r] = 0;
    // Without H no comparison is possible and the row keeps flag 0, that is, estimable.
    if (!fit->haveH) continue;
    // L H = L within the tolerance, relative to the row's largest entry.
    double scale = 0;
    for (int64_t j = 0; j < p; j++) scale = std::fmax(scale, std::fabs(L[j]));
    if (std::isnan(scale)) {
      flags[r] = 1;
      continue;
    }
    // A zero, negative or missing tolerance falls back to 1e-4, as none of them passes the
    // comparison.
    const double tol = tolerance > 0 ? tolerance : 1e-4;
    for (int64_t j = 0; j < p && !flags[r]; j++) {
      double v = 0;
      // The sum stops at i = j. That counts on H being upper triangular: an aliased column depends
      // on columns before it, never on later ones. With H = [1 0.5; 0 0] the row (1, 0.5)
      // reproduces itself, while (0, 1) gives 0 in column 1 and is flagged.
      for (int64_t i = 0; i <= j; i++) v += L[i] * fit->H[(size_t)(i * p + j)];
      // The scale never drops below 1. A row whose largest entry is 10 may differ by 1e-3 at the
      // default tolerance, and a row of small entries by 1e-4.
      if (std::fabs(v - L[j]) > tol * (scale > 1 ? scale : 1)) flags[r] = 1;
    }
  }
}

// The record borrows b and C from the fit, so the fit must outlive it and must not be refilled
// meanwhile. tvllini runs first because the fields set here have to stand over its defaults.
void tvlPostfitRecord(TvlProcState* s, const TvlFixedFit* fit, TvlInference* r) {
  tvllini(s, r);
  r->fixedCount = (int32_t)fit->p;
  r->solution = const_cast<double*>(fit->b.data());
  r->solutionCov = const_cast<double*>(fit->C.data());
  r->sweepStatus = nullptr;
  r->statusCapacity = 0;
  r->dfMethod = 0;
}

std::vector<double> tvlCovariateMeans(TvlProcState* s) {
  const LevelizeModel* m = s->levelizer.model;
  // Everything starts as missing, so an early return or a variable without a usable effect gives
  // missing and not 0. The length is at least 1 even without a model.
  std::vector<double> x((size_t)std::max(m ? m->contCount : 0, 1), qorMissing());
  if (!m || m->effectCount == 0 || m->contCount == 0) return x;
  // The data pass's sums: every observation counted by its frequency, and
  // by its weight when a WEIGHT statement is present.
  const bool weighted = s->haveWeight != 0;
  const double total = weighted ? s->weightedUsedFreqSum : s->usedFreqSum;
  if (s->covariateSums && total > 0) {
    // covariateSums holds the frequency sums of all variables and after them the weighted sums.
    // With 3 variables and a WEIGHT statement, variable 1 is read at 3 + 1 = 4.
    for (int32_t v = 0; v < m->contCount; v++) x[(size_t)v] = s->covariateSums[(weighted ? m->contCount : 0) + v] / total;
    return x;
  }
  const int64_t p = s->xColumns;
  std::vector<double> column((size_t)std::max<int64_t>(p, 1), qorMissing());
  const LevelizeEffect& e0 = m->effects[0];
  if (e0.classCount == 0 && e0.contCount == 0 && e0.columnCount == 1) {
    // The intercept's row of the crossproduct.
    if (Buildxzpxz(s) != 0 || !s->xzpxz || !(s->xzpxz[0] > 0)) return x;
    // The intercept column is all ones, so its crossproduct with column j is the column's sum and
    // its own diagonal is the total to divide by.
    for (int64_t j = 0; j < p; j++) column[(size_t)j] = s->xzpxz[packedAt(j, 0)] / s->xzpxz[0];
  } else if (tvlDesignColumnMeans(s, column.data()) != 0) {
    return x;
  }
  for (int32_t e = 0; e < m->effectCount; e++) {
    const LevelizeEffect& f = m->effects[e];
    // Effects with two or more continuous entries are skipped because their columns hold products.
    // Once a variable has its mean, later effects leave it alone.
    if (f.contCount != 1 || f.eftCount > 0 || !std::isnan(x[(size_t)f.contVars[0]])) continue;
    double sum = 0;
    // For x crossed with a two-level CLASS variable, column means of 1.5 and 2.5 add up to a mean
    // of 4 for x.
    for (int64_t j = f.firstColumn; j < f.firstColumn + f.columnCount && j < p; j++) sum += column[(size_t)j];
    x[(size_t)f.contVars[0]] = sum;
  }
  return x;
}

// The record is passed through tvllif one row at a time. Its row, df and mode fields are
// overwritten on the way and not restored, so a caller that goes on using it has to set them
// again.
std::vector<double> tvlRowsDf(TvlInference* r, const double* rows, int32_t K, const std::vector<int32_t>& notEstimable,
                              double df, int32_t dfMethod) {
  std::vector<double> out((size_t)K, qorMissing());
  for (int32_t i = 0; i < K; i++) {
    if (notEstimable[(size_t)i]) continue;
    r->rowCount = 1;
    r->lRows = const_cast<double*>(rows) + (int64_t)i * r->fixedCount;
    r->numDf = 1;
    r->denDf = df;
    r->dfMethod = dfMethod;
    // A z test is used just when there is neither a df value nor a method to compute one. A
    // missing df with method 1 or 2 still asks for t, since tvllif is to supply the df.
    r->tMode = std::isnan(df) && dfMethod == 0 ? 0 : 1;
    r->zMode = r->tMode ? 0 : 1;
    r->chiSqRequested = 0;
    r->limitsRequested = 0;
    r->testSide = 0;
    tvllif(r);
    // The method is cleared after each row, so that a later use of the record doesn't inherit it.
    r->dfMethod = 0;
    out[(size_t)i] = r->denDf;
  }
  return out;
}

std::vector<double> tvlCovariateProducts(const LevelizeModel* m, const std::vector<double>& x) {
  std::vector<double> out((size_t)std::max(m->effectCount, 1), 1.0);
  for (int32_t e = 0; e < m->effectCount; e++) {
    const LevelizeEffect& f = m->effects[e];
    // A variable listed twice is multiplied twice: x*x at the value 3 gives 9. One missing value
    // makes the effect's product missing.
    for (int32_t c = 0; c < f.contCount; c++) out[(size_t)e] *= x[(size_t)f.contVars[c]];
  }
  return out;
}

int32_t tvlRowDfMethod(const TvlProcState* s, int64_t p, int32_t lastEffect, bool named, bool dfGiven) {
  // The derivative matrices span the design's columns, uncompressed.
  if (dfGiven || s->ddfMethod < 4 || !tvlKrSatReady(s) || p != s->xColumns || s->packedFixed != 0) return 0;
  // A named statement whose last effect is unknown takes the fixed path, and so does one whose
  // effect has a DDF= value. The index is tested before it is handed to tvlUserDdf.
  if (named && (lastEffect < 0 || !std::isnan(tvlUserDdf(s, lastEffect)))) return 0;
  return s->ddfMethod >= 5 ? 1 : 2;
}

double tvlExpEstimate(double x) {
  // The test for missing comes first and the upper bound catches what exp would overflow to
  // infinity, so callers never see an infinite estimate.
  if (std::isnan(x) || x >= 709.782712893384) return qorMissing();
  if (x <= -708.3964185) return 0;
  return std::exp(x);
}

double tvlExpLimit(double x) {
  // Missing values are sorted out by letter before the range checks, as comparisons with them are
  // false. 'M' maps to 0 and 'I' to plus infinity, the exp of an open lower and an open upper end.
  if (std::isnan(x)) {
    const char k = qorMissingLetter(x);
    if (k == 'M') return 0;
    if (k == 'I') return qorPlusInfinity();
    return qorMissing();
  }
  if (x >= 709.782712893384) return qorPlusInfinity();
  if (x <= -708.3964185) return 0;
  return std::exp(x);
}

// The F and chi-square fields are cleared only if that test was requested; otherwise they keep
// their content.
void SetKTLissing(TvlInference* r) {
  const double m = qorMissing();
  r->estimate = r->meanEstimate = r->stdErr = r->meanStdErr = r->statistic = r->probStatistic = m;
  r->lower = r->meanLower = r->upper = r->meanUpper = r->denDf = r->alpha = m;
  if (r->anovaRequested) r->anovaNumDf = r->anovaDenDf = r->anovaF = r->anovaProbF = r->anovaProbChiSq = m;
}

std::vector<double> tvlRowsCovariance(const TvlFixedFit* fit, const double* rows, int32_t k,
                                      const std::vector<char>* missingRow) {
  const int64_t p = fit->p;
  // lc holds L C, one row of p per coefficient row. The result starts as missing, so a pair with a
  // missing row needs no further handling.
  std::vector<double> lc((size_t)(k * p), 0.0), out((size_t)k * (k + 1) / 2, qorMissing());
  auto miss = [&](int32_t i) { return missingRow && (*missingRow)[(size_t)i]; };
  for (int32_t i = 0; i < k; i++) {
    if (miss(i)) continue;
    const double* r = rows + (int64_t)i * p;
    for (int64_t l = 0; l < p; l++) {
      // Coefficient rows are often sparse, and a zero coefficient saves a pass over the p columns.
      if (r[l] == 0) continue;
      for (int64_t c = 0; c < p; c++) lc[(size_t)(i * p + c)] += r[l] * fit->C[(size_t)packedAt(l, c)];
    }
  }
  for (int32_t i = 0; i < k; i++)
    for (int32_t j = 0; j <= i; j++) {
      if (miss(i) || miss(j)) continue;
      const double* r = rows + (int64_t)j * p;
      double v = 0;
      for (int64_t c = 0; c < p; c++) v += lc[(size_t)(i * p + c)] * r[c];
      // Lower triangle by rows: for two rows the entries are the first variance, the covariance
      // and the second variance.
      out[(size_t)i * (i + 1) / 2 + j] = v;
    }
  return out;
}

std::vector<double> tvlBlowL(const double* L, int32_t n, int64_t k, int32_t K) {
  if (n <= 0 || k <= 0 || K <= 0) return {};
  const int64_t width = k * K;
  std::vector<double> out((size_t)((int64_t)n * K * width), 0.0);
  for (int32_t b = 0; b < K; b++)
    for (int32_t i = 0; i < n; i++) {
      double* row = out.data() + ((int64_t)b * n + i) * width;
      // With n = 1, k = 2 and K = 2 the row (1, 5) becomes (1, 0, 5, 0) for block 0 and (0, 1, 0,
      // 5) for block 1.
      for (int64_t l = 0; l < k; l++) row[l * K + b] = L[(int64_t)i * k + l];
    }
  return out;
}

int32_t tvlRowsAdjustmentName(int32_t m, int32_t stepdown, bool cl) {
  const bool T2 = stepdown == 2;
  // Picks by type and limits: no step-down gives the single-step name whatever cl says, and type 2
  // the logical form. Method -1 with type 2 gives 1113, or 1139 with limits.
  auto of = [&](int32_t single, int32_t logical, int32_t free, int32_t logicalCl, int32_t freeCl) {
    return !stepdown ? single : cl ? (T2 ? logicalCl : freeCl) : T2 ? logical : free;
  };
  switch (m) {
    case -1: return of(1115, 1113, 1114, 1139, 1140);
    case -2: return of(1119, 1117, 1118, 1142, 1143);
    case -3: return of(1123, 1121, 1122, 1145, 1146);
    case -4: return of(1127, 1125, 1126, 1148, 1149);
    case -5: return of(1131, 1129, 1130, 1151, 1152);
    case -6: return stepdown ? 1157 : 1132;
    default: return 1132;
  }
}

int32_t tvlStepdownType(const ParsedStatement* st) {
  if (!tvlBit(st, TVL_SB_STEPDOWN)) return 0;
  // A missing setting and any value other than 2 count as type 1.
  return (int32_t)tvlNum(st, kStepdownTypeSlot, 1) == 2 ? 2 : 1;
}

bool tvlAtCovariates(TvlProcState* s, const ParsedStatement* st, int atBit, const char* statement,
                     std::vector<double>* x) {
  const LevelizeModel* m = s->levelizer.model;
  if (!tvlBit(st, atBit)) return true;
  // AT without continuous variables in the model draws a warning, but the result is true and the
  // statement still runs.
  if (m->contCount == 0) {
    xpmlog(839, 651);
    tvlRaise(s, QOR_RC_WARNING);
    return true;
  }
  if (tvlBit(st, TVL_SB_AT_MEANS)) return true;
  const int32_t nv = tvlCount(st, TVL_S_AT_VARS), nx = tvlCount(st, TVL_S_AT_VALUES);
  if (nv != nx) {
    xpmlog(839, 1019, statement);
    tvlRaise(s, QOR_RC_WARNING);
    return false;
  }
  // Variables are matched by their data set number, not by name. A variable given twice ends with
  // its later value. On a false return x may already hold the pairs before the bad one, so it must
  // not be used.
  for (int32_t k = 0; k < nv; k++) {
    const int32_t number = (int32_t)tvlItem(st, TVL_S_AT_VARS, k);
    int32_t found = -1;
    for (int32_t i = 0; i < m->contCount && found < 0; i++)
      if (m->contVars[i].hostVar && m->contVars[i].hostVar->number == number) found = i;
    if (found < 0) {
      xpmlog(839, 657, statement);
      tvlRaise(s, QOR_RC_WARNING);
      return false;
    }
    (*x)[(size_t)found] = tvlItem(st, TVL_S_AT_VALUES, k);
  }
  return true;
}

void tvlWriteCovCorr(std::vector<double>& cells, const std::vector<double>& m, bool on, int32_t k, int32_t i,
                  const std::vector<int32_t>& notEstimable) {
  for (size_t j = 0; j < cells.size(); j++) {
    const int32_t c = (int32_t)j;
    const bool have = on && !notEstimable[(size_t)i] && c < k && !notEstimable[(size_t)c];
    // The packed matrix has just its lower triangle, so the larger index is taken as the row.
    // Cells past k stay missing, which lets rows of smaller families share a wider table.
    const int32_t a = std::max(i, c), b = std::min(i, c);
    cells[j] = have ? m[(size_t)a * (a + 1) / 2 + b] : qorMissing();
  }
}

std::vector<double> tvlToCorrelation(std::vector<double> m, int32_t k) {
  std::vector<double> d((size_t)k);
  // The diagonal is saved first because the loop below overwrites it with correlations. i(i + 3)/2
  // is the packed diagonal: 0, 2, 5 and so on.
  for (int32_t i = 0; i < k; i++) d[(size_t)i] = m[(size_t)i * (i + 3) / 2];
  for (int32_t i = 0; i < k; i++)
    for (int32_t j = 0; j <= i; j++) {
      double& x = m[(size_t)i * (i + 1) / 2 + j];
      if (std::isnan(d[(size_t)i]) || std::isnan(d[(size_t)j]) || std::isnan(x)) x = qorMissing();
      else if (i == j) x = x != 0 ? 1 : 0;
      else {
        // The roots are taken one by one, so the product of two large variances can't overflow. A
        // zero variance gives correlation 0, on the diagonal too.
        const double s = std::sqrt(std::fabs(d[(size_t)i])) * std::sqrt(std::fabs(d[(size_t)j]));
        x = s == 0 ? 0 : x / s;
      }
    }
  return m;
}

LMatrix* tvlLsmCoefficients(TvlProcState* s, int32_t effect, MemPool* pool, const double* products,
                            QorDataSet* margins, int32_t first, int32_t byLevel) {
  LevelizeModel* m = s->levelizer.model;
  const uint8_t saved = m ? m->flags : 0;
  // The model is shared with the rest of the step, so the flag is raised for this one call and the
  // saved flags are put back after it.
  if (m && margins) m->flags |= QOR_LEV_NO_STANDARDIZE;
  LMatrix* L = zlevlsm(&s->levelizer, effect, pool, products, margins, first, byLevel);
  if (m) m->flags = saved;
  return L;
}

void tvlStepdownSettings(const ParsedStatement* st, McRequest* r) {
  r->stepdownReport = tvlBit(st, kBitStepdownReport);
  // -1 stands for no count given, the same value tvlAdjustRows sets beforehand.
  r->stepdownLogical = (int32_t)tvlNum(st, kStepdownLogical, -1);
  // C is the default form of the logical constraints; L asks for the other.
  r->stepdownOption1 = tvlBit(st, kBitLogicalL) && !tvlBit(st, kBitLogicalC) ? 1 : 0;
  // ORDER=ROWS: the rows step down in their own order, not by p-value.
  r->stepdownOption2 = (int32_t)tvlNum(st, kStepdownOrder, 1) == kOrderRows ? 1 : 0;
  r->stepdownMaxTime = (int32_t)tvlNum(st, kStepdownMaxTime, 60);
}

double tvlStatementAlpha(const ParsedStatement* st, int slot) {
  const double a = tvlNum(st, slot, 0.05);
  // The bounds themselves are refused, and a missing value fails both comparisons, so each of
  // these ends at 0.05.
  return a > 0 && a < 1 ? a : 0.05;
}

void TvlRecordBuffers::fit(TvlInference* r, int32_t rows) {
  const size_t k = (size_t)(rows > 1 ? rows : 1);
  // The three vectors grow together, so the size of the first speaks for all. Growing may move
  // them: a record fitted earlier to the same buffers then has to be fitted again. Four rows need
  // 4, 10 and 8 entries.
  if (estimates.size() < k) {
    estimates.assign(k, 0.0);
    variances.assign(k * (k + 1) / 2, 0.0);
    sweepWork.assign(2 * k, 0.0);
  }
  r->estimatesOut = estimates.data();
  r->varianceOut = variances.data();
  r->sweepWork = sweepWork.data();
}

bool tvlLsmStatementsRun(TvlProcState* s) {
  if (s->distCode != 14) return true;
  xpmlog(839, 658);
  tvlRaise(s, QOR_RC_WARNING);
  return false;
}

int32_t tvlAdjustMethod(int32_t grammarCode, int32_t own) {
  switch (grammarCode) {
    case 2: return -1;
    case 3: return -2;
    case 4: return -3;
    case 5: return -4;
    case 6: return -5;
    case 9: return -6;
    default: return own;
  }
}

void tvlAdjustRows(TvlProcState* s, const TvlFixedFit& fit, const double* rows, int32_t K,
                   const std::vector<int32_t>& notEstimable, int32_t method, int32_t tails, double df, double alpha,
                   TvlRowAdjustment* a, int32_t stepdownType, const ParsedStatement* st,
                   const std::vector<double>* rowDf) {
  // All pointers and settings not assigned below have to read as null or 0 to the comparison
  // service.
  std::memset(&a->req, 0, sizeof a->req);
  a->at.assign((size_t)K, -1);
  const int64_t p = fit.p;
  std::vector<double> compact;
  int32_t n = 0;
  // Rows that are not estimable are left out of the family. Flags 0, 1, 0 give positions 0, -1, 1
  // and a compact matrix of two rows, so a caller checks for -1 before it reads a result through
  // at.
  for (int32_t i = 0; i < K; i++) {
    if (notEstimable[(size_t)i]) continue;
    a->at[(size_t)i] = n++;
    compact.insert(compact.end(), rows + i * p, rows + (i + 1) * p);
  }
  // With no row left the service isn't called, and ok keeps its initial false.
  if (n == 0) return;
  a->cov = tvlRowsCovariance(&fit, compact.data(), n, nullptr);
  a->means.assign((size_t)n, 0.0);
  for (int32_t i = 0; i < n; i++)
    for (int64_t j = 0; j < p; j++) a->means[(size_t)i] += compact[(size_t)(i * p + j)] * fit.b[(size_t)j];
  McRequest& r = a->req;
  r.estimateCount = n;
  // Scratch of the t kernels for more than 64 rows.
  r.kernelPool = s->byGroupPool ? s->byGroupPool : qorGcb()->sessionPool;
  r.method = method;
  r.family = -6;
  // The side of the rows' own tests: 'L' for LOWER rows, 'U' for UPPER ones.
  r.sidedness = tails == 0 ? 'B' : tails < 0 ? 'L' : 'U';
  r.df = std::isnan(df) ? qorMissing() : df;
  if (rowDf) {
    // The vector is filled with the common df first, so an estimable row whose own df is missing
    // falls back to it.
    a->rowDf.assign((size_t)n, r.df);
    for (int32_t i = 0; i < K; i++) {
      const int32_t at = a->at[(size_t)i];
      if (at >= 0 && !std::isnan((*rowDf)[(size_t)i])) a->rowDf[(size_t)at] = (*rowDf)[(size_t)i];
    }
    r.dfPerComparison = a->rowDf.data();
  }
  // The request points into the vectors of a. They must stay in place while it is in use, and a
  // copied adjustment would still point at the original's.
  r.covariance = a->cov.data();
  r.estimates = a->means.data();
  r.alpha = alpha;
  r.scale = 1;
  r.equalWeights = 1;
  r.stepdownLogical = -1;
  if (stepdownType) {
    // The step-down pass reads the rows themselves.
    a->rows = compact;
    r.stepdownType = stepdownType;
    r.stepdownRows = a->rows.data();
    r.stepdownRowWidth = (int32_t)p;
    if (st) {
      tvlStepdownSettings(st, &r);
    } else {
      r.stepdownMaxTime = 60;
    }
  }
  if (method == -5) {
    r.seed = (double)s->randomSeed;
    r.accuracy = 0.005;
    r.eps = 0.01;
    r.timeIncrement = 30;
  }
  zmclsm(&r);
  // The advanced seed goes back to the state, so the next simulation continues the stream instead
  // of repeating it.
  if (method == -5) s->randomSeed = (int64_t)r.seed;
  // Status 0 alone is not enough: without adjusted p-values there is nothing for the caller to
  // read.
  a->ok = r.status == 0 && r.adjustedP;
}
