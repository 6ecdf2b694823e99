// The multinomial likelihood without random effects: cumulative links over
// the thresholds and the columns after the first, generalized logits over
// one block of columns per category but the reference one.
#include <cmath>
#include <cstring>

#include "state/tvl_data_records.h"
#include "fixed/tvl_fixed_likelihood.h"
#include "loader/tvl_loader.h"
#include "loader/tvl_multinomial_rows.h"
#include "state/tvl_step.h"
#include "qor/effects/levelize_class_var.h"
#include "qor/status.h"
#include "state/tvl_dist_table.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace {

// A probability outside [tol, 1 - tol], or (ordered) one that exceeds the
// one before by less than tol, is refused: a cumulative probability that
// does not grow leaves a category without probability.
bool refused(double tol, const double* p, int32_t n, bool ordered) {
  for (int32_t k = 0; k < n; k++) {
    // The comparisons are written to fail on NaN, so a probability that could not be computed is
    // refused as well.
    if (!(p[k] >= tol && p[k] <= 1 - tol)) return true;
    if (ordered && k > 0 && !(p[k] - p[k - 1] >= tol)) return true;
  }
  return false;
}

// Index into a packed lower triangle, symmetric in its arguments: (2, 1) and (1, 2) both give 2 *
// 3 / 2 + 1 = 4.
int64_t at(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

bool present(const TvlProcState* s, int64_t j) { return !s->pivotFlags || s->pivotFlags[j] == '1'; }

// Adds one observation under cumulative links, with a the weight times frequency. A refusal
// returns before anything is added, so the sums never hold part of an observation.
int32_t cumulative(TvlProcState* s, TvlMultinomialRec* m, int32_t kobs, double* H, double a) {
  const int32_t n = m->categories, L = n - 1;
  const double tol = s->singular;
  const double* gamma = s->obsMean;
  const double* o = s->obsVarRoot;
  const double* r = s->catSecond;
  if (refused(tol, gamma, L, true)) return 1;
  double* pi = m->probability;
  // Category probabilities are differences of neighbouring cumulative means, with 0 before the
  // first and 1 after the last: means 0.2 and 0.7 give 0.2, 0.5 and 0.3.
  for (int32_t k = 0; k < n; k++) pi[k] = (k < L ? gamma[k] : 1) - (k > 0 ? gamma[k - 1] : 0);
  TvlDistSummary* R = &s->distTable->summaries[0];
  R->logLik += a * std::log(pi[kobs]);
  if (s->fitDerivLevel < 2) return 0;
  // The parameters' coefficients in predictor k: the threshold design, then
  // the columns after the first (every one with allColumns in the Hessian).
  const int64_t p = s->xColumns;
  // The thresholds stand in for column 0, so it leaves the count, but only if the rank had counted
  // it.
  const int64_t cols = m->allColumns ? p - 1 : s->rank - (present(s, 0) ? 1 : 0);
  const int64_t N = L + cols;
  double* colValues = m->columnValues;
  for (int64_t j = 1, c = 0; j < p; j++)
    if (m->allColumns || present(s, j)) colValues[c++] = s->subjX[j];
  auto aOf = [&](int32_t k, int64_t j) {
    return j < L ? m->thresholdDesign[k * L + j] : colValues[j - L];
  };
  // First derivative of pi[k] by parameter j. The first category has no lower mean and the last
  // has the constant 1 above it, so each of them loses one term.
  auto dpi = [&](int32_t k, int64_t j) {
    double v = 0;
    if (k <= L - 1) v += o[k] * aOf(k, j);
    if (k >= 1) v -= o[k - 1] * aOf(k - 1, j);
    return v;
  };
  auto d2pi = [&](int32_t k, int64_t i, int64_t j) {
    double v = 0;
    if (k <= L - 1) v += r[k] * aOf(k, i) * aOf(k, j);
    if (k >= 1) v -= r[k - 1] * aOf(k - 1, i) * aOf(k - 1, j);
    return v;
  };
  double* g = s->parmBlock->gradient;
  for (int32_t k = 0; k < n; k++) {
    const double y = k == kobs ? 1 : 0;
    // The -1 terms cancel over the categories because the derivatives of the probabilities sum to
    // zero; what remains is the derivative of log(pi[kobs]).
    const double e = y / pi[k] - 1;
    // With allColumns the gradient still covers the non-singular columns.
    for (int64_t j = 0, gi = 0; j < N; j++) {
      if (m->allColumns && j >= L && !present(s, j - L + 1)) continue;
      const double v = a * e * dpi(k, j);
      // A term no larger than tol is dropped, yet gi still advances, so later parameters keep
      // their places.
      if (std::fabs(v) > tol) g[gi] += v;
      gi++;
    }
  }
  if (s->fitDerivLevel < 3 || !H) return 0;
  const bool expected = s->expectedHessian != 0;
  for (int32_t k = 0; k < n; k++) {
    const double y = k == kobs ? 1 : 0;
    const double e = y / pi[k] - 1;
    for (int64_t i = 0; i < N; i++)
      for (int64_t j = 0; j <= i; j++) {
        const double di = dpi(k, i), dj = dpi(k, j);
        // Observed form: the second derivative of y log(pi) - pi. Replacing y by its expectation
        // pi makes e zero and leaves -dj * di / pi[k], the expected form. Subtracting the term
        // below turns it into the negative log likelihood's Hessian.
        const double term = expected ? -dj * di / pi[k] : e * d2pi(k, i, j) - y / (pi[k] * pi[k]) * dj * di;
        if (std::fabs(term) > tol) H[at(i, j)] -= a * term;
      }
  }
  return 0;
}

// Each category's mean is divided by the sum over all categories, the reference one included. The
// reference category has no parameters, so b, bk and bl number the blocks without it while k and l
// still number categories.
int32_t generalizedLogit(TvlProcState* s, TvlMultinomialRec* m, int32_t kobs, double* H, double a) {
  const int32_t n = m->categories;
  const double tol = s->singular;
  const double* c = s->obsMean;
  const double* h = s->obsVarRoot;
  const double* r = s->catSecond;
  double U = 0;
  for (int32_t k = 0; k < n; k++) U += c[k];
  double* pi = m->probability;
  for (int32_t k = 0; k < n; k++) pi[k] = c[k] / U;
  if (refused(tol, pi, n, false) || !(pi[kobs] > tol)) return 1;
  s->distTable->summaries[0].logLik += a * std::log(pi[kobs]);
  if (s->fitDerivLevel < 2) return 0;
  const int64_t p = s->xColumns, rank = s->rank;
  double* g = s->parmBlock->gradient;
  for (int32_t k = 0, b = 0; k < n; k++) {
    if (k == m->reference) continue;
    // Derivative of log(pi[kobs]) by predictor k. Where h equals c and pi[kobs] is 0.25, the
    // observed category gives 0.75 / 0.25 * 0.25 = 0.75, that is 1 - pi.
    const double e = k == kobs ? (1 - pi[kobs]) / pi[kobs] * (h[kobs] / U) : -h[k] / U;
    for (int64_t j = 0, q = 0; j < p; j++)
      if (present(s, j)) g[(int64_t)b * rank + q++] += a * e * s->subjX[j];
    b++;
  }
  if (s->fitDerivLevel < 3 || !H) return 0;
  // Hessian blocks are as wide as the full design with allColumns, whereas the gradient blocks
  // above always have width rank.
  const int64_t B = m->allColumns ? p : rank;
  for (int32_t k = 0, bk = 0; k < n; k++) {
    if (k == m->reference) continue;
    for (int32_t l = 0, bl = 0; l <= k; l++) {
      if (l == m->reference) continue;
      double q;
      // q is the second derivative of log(pi[kobs]) by predictors k and l. Where h and r both
      // equal c, the two diagonal cases agree: pi[k] = 0.25 gives -0.1875 whether or not k was
      // observed.
      if (k != l) q = h[k] * h[l] / (U * U);
      else if (k != kobs) q = (h[k] * h[k] / U - r[k]) / U;
      else q = (r[k] - h[k] * h[k] / U * (1 + 1 / pi[k])) * (1 - pi[k]) / (pi[k] * U);
      for (int64_t j = 0, mi = 0; j < p; j++) {
        if (!m->allColumns && !present(s, j)) continue;
        const double xm = s->subjX[j];
        const int64_t row = (int64_t)bk * B + mi++;
        // A zero design value adds nothing to its row; mi has already moved on, so the following
        // rows stay aligned.
        if (!(std::fabs(xm) > 1.110223024625157e-16)) continue;
        for (int64_t jj = 0, mj = 0; jj < p; jj++) {
          if (!m->allColumns && !present(s, jj)) continue;
          const int64_t col = (int64_t)bl * B + mj++;
          // A diagonal block is symmetric and at() folds both halves onto one cell, so going past
          // the diagonal would count pairs twice. Blocks with l < k are filled whole.
          if (k == l && col > (int64_t)bl * B + (mi - 1)) break;
          H[at(row, col)] -= xm * a * s->subjX[jj] * q;
        }
      }
      bl++;
    }
    bk++;
  }
  return 0;
}

int32_t failed(TvlProcState* s) {
  // tvlmlik also comes here when there is no parameter block, hence the test.
  if (s->parmBlock) s->parmBlock->objective = kTvlFailedObjective;
  const int32_t level = s->fitDerivLevel;
  return level >= 3 ? 14 : level == 2 ? 13 : 12;
}

}  // namespace

TvlMultinomialRec* tvlMultiSetup(TvlProcState* s) {
  // Returning the existing record keeps later changes to it, such as the summing threshold design
  // that the starting values write.
  if (s->multinomialRec) return static_cast<TvlMultinomialRec*>(s->multinomialRec);
  const TvlResponseDesc* r = s->response;
  if (!r || r->levelCount < 2) return nullptr;
  const int32_t C = r->levelCount;
  const int64_t p = s->xColumns;
  // The rank, the non-singular columns of the unexpanded design and the
  // residual count, which the data pass leaves to the multinomial fit.
  if (!s->pivotFlags && s->fixedXpx && p > 0) {
    // The p * p doubles are followed by room for p 32-bit column numbers, two to a double; the
    // kept columns are read back from there.
    double* work = tvlNew<double>(p * p + p / 2 + 1);
    double logDet = 0;
    s->rank = tvlPackedRankLogDet(s->fixedXpx, (int32_t)p, s->singular > 0 ? s->singular : 1e-12, &logDet, work);
    s->pivotFlags = tvlNew<int8_t>(p + 1);
    std::memset(s->pivotFlags, '0', (size_t)(p + 1));
    const int32_t* kept = reinterpret_cast<const int32_t*>(work + p * p);
    for (int32_t a = 0; a < s->rank; a++) s->pivotFlags[kept[a]] = '1';
    s->residualDf = s->usedFreqSum - s->rank;
  }
  TvlMultinomialRec* m = tvlNew<TvlMultinomialRec>();
  m->categories = C;
  m->reference = r->classVar && r->classVar->refLevel >= 0 ? r->classVar->refLevel : C - 1;
  m->cumulative = s->cumulative;
  // The order with every column counted: C - 1 thresholds plus p - 1 columns, or p columns for
  // each category but the reference. With p = 4 and C = 3 that is 5 or 8, and ownHessian holds 15
  // or 36 packed cells.
  m->fullOrder = s->cumulative ? p + C - 2 : p * (C - 1);
  m->linp = tvlNew<double>(C + 1);
  m->probability = tvlNew<double>(C);
  m->indicator = tvlNew<int32_t>(C);
  m->work = tvlNew<double>(C + 4);
  m->columnValues = tvlNew<double>(p + 1);
  m->ownHessian = tvlNew<double>(m->fullOrder * (m->fullOrder + 1) / 2);
  m->thresholdDesign = tvlNew<double>((int64_t)(C - 1) * (C - 1));
  // Only the diagonal is written, so the identity relies on tvlNew returning zeroed memory.
  for (int32_t k = 0; k < C - 1; k++) m->thresholdDesign[k * (C - 1) + k] = 1;
  s->multinomialRec = m;
  return m;
}

extern "C" int32_t tvllikmi(TvlProcState* s, int32_t category, double* hessianOut, double w, double f) {
  TvlMultinomialRec* m = static_cast<TvlMultinomialRec*>(s->multinomialRec);
  // At least 1, so that a refusal can never be returned as 0, which means success.
  const int32_t level = s->fitDerivLevel > 0 ? s->fitDerivLevel : 1;
  if (!m || category < 0 || category >= m->categories) return level;
  for (int32_t k = 0; k < m->categories; k++) m->indicator[k] = k == category ? 1 : 0;
  std::memset(m->work, 0, sizeof(double) * (size_t)(m->categories + 4));
  const int32_t rc = m->cumulative ? cumulative(s, m, category, hessianOut, w * f)
                                   : generalizedLogit(s, m, category, hessianOut, w * f);
  return rc ? level : 0;
}

extern "C" int32_t tvlmlik(TvlProcState* s) {
  TvlMultinomialRec* m = static_cast<TvlMultinomialRec*>(s->multinomialRec);
  if (!m || !s->parmBlock) return failed(s);
  const int16_t savedMode = s->obsLoadMode;
  s->obsLoadMode = 1;
  tvlLoadPassBegin(s);
  double* H = nullptr;
  // With allColumns the Hessian is indexed over singular columns too, so it goes to the record's
  // own array, sized for the full order.
  if (s->fitDerivLevel >= 3) H = m->allColumns ? m->ownHessian : s->parmBlock->hessian;
  int32_t rc = 0;
  // The first failure ends the pass. Observations already added stay in the sums, and the failed
  // objective marks them as unusable.
  for (int64_t r = 0; r < s->recordsWritten && rc == 0; r++) {
    s->obsIndex = r;
    // Without a response cell the category becomes -1, which tvllikmi refuses; a missing weight or
    // frequency cell counts as 1.
    if (tvlObsLoad(s, 0) != 0) rc = 1;
    else if (tvllikmi(s, (int32_t)(s->cellY ? *s->cellY : -1), H, s->cellW ? *s->cellW : 1, s->cellF ? *s->cellF : 1))
      rc = 1;
  }
  // Reached after a failure too, so the pass is closed and the caller's load mode restored on
  // either outcome.
  tvlLoadPassEnd(s);
  s->obsLoadMode = savedMode;
  return rc ? failed(s) : 0;
}
