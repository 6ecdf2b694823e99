// Multinomial category rows of the linearized fits: the generalized-logit
// indicators and normalizer, and the cumulative model's expanded rows with
// their pseudo-responses.
#include "loader/tvl_multinomial_rows.h"

#include <cmath>
#include <cstring>

#include "families/tvl_exec.h"
#include "qor/status.h"
#include "state/tvl_state.h"

namespace {

double derivative(const TvlDerivative* d) {
  if (!d || !d->record.list || d->record.list->count < 1) return qorMissing();
  return *static_cast<const double*>(d->record.list->items[0]->value);
}

double cell(const double* c, double absent) { return c ? *c : absent; }

// Runs the program at the linear predictor: 0, or 2 when the value cannot be
// used or the run fails.
int32_t runAt(TvlProcState* s, double linp) {
  // The negated comparison also refuses a NaN predictor, which a plain greater-than test would let
  // through.
  if (!(linp <= kTvlLinpLimit)) return 2;
  if (s->cellLinp) *s->cellLinp = linp;
  return tvlexec(s) >= 3 ? 2 : 0;
}

double dot(const double* a, const double* b, int64_t n) {
  double sum = 0;
  for (int64_t j = 0; j < n; j++) sum += a[j] * b[j];
  return sum;
}

// Writes a row for each category but the reference, yet runs the program for all C, since the
// normalizer needs every mean. Means, pseudo-responses and pseudo-scales are not written here. *k
// moves only on success, so a failed call leaves the caller's position unchanged.
int32_t generalizedLogit(TvlProcState* s, TvlMultinomialRec* m, const double* row, int64_t* k) {
  const int32_t C = m->categories;
  const int64_t p = s->xColumns, width = (int64_t)(C - 1) * p;
  const int32_t y = (int32_t)cell(s->cellY, -1);
  const double offset = cell(s->cellO, 0), weight = cell(s->cellW, 1), trials = cell(s->cellT, 1);
  double sum = 0;
  // rank counts the non-reference categories passed so far: with C = 3 and reference 1, categories
  // 0 and 2 get ranks 0 and 1.
  for (int32_t c = 0, rank = 0; c < C; c++) {
    m->indicator[c] = c == y;
    if (c == m->reference) {
      m->linp[c] = s->reflinp;
    } else {
      // Row k + rank: the base row placed every C - 1 columns from the rank.
      double* x = s->rowX + (*k + rank) * width;
      std::memset(x, 0, sizeof(double) * (size_t)width);
      // Coefficients are grouped by base column, then by rank: with C = 3 and p = 2, rank 1 fills
      // columns 1 and 3 of 4.
      for (int64_t j = 0; j < p; j++) x[rank + j * (C - 1)] = row[j];
      m->linp[c] = dot(x, s->beta, width) + offset;
      const int64_t at = *k + rank;
      s->rowResponse[at] = c == y ? 1 : 0;
      s->rowWeight[at] = weight;
      s->rowOffset[at] = offset;
      s->rowTrials[at] = trials;
      s->rowCategoryLinp[at] = m->linp[c];
      rank++;
    }
    if (runAt(s, m->linp[c]) != 0) return 2;
    sum += cell(s->cellMu, qorMissing());
  }
  if (!(sum >= s->singular)) return 2;
  // Adding this to the log of a category's mean gives the log of its share: means 1, 2 and 1 sum
  // to 4 and store -log 4.
  m->linp[C] = -std::log(sum);
  *k += C - 1;
  return 0;
}

int32_t cumulative(TvlProcState* s, TvlMultinomialRec* m, const double* row, int64_t* k) {
  const int32_t C = m->categories;
  // C - 1 threshold columns replace base column 0, and the other p - 1 are shared by all rows: C =
  // 4 and p = 3 give width 5.
  const int64_t p = s->xColumns, width = C - 1 + p - 1;
  const int32_t y = (int32_t)cell(s->cellY, -1);
  const double offset = cell(s->cellO, 0), weight = cell(s->cellW, 1), trials = cell(s->cellT, 1);
  for (int32_t c = 0; c < C - 1; c++) {
    const int64_t at = *k + c;
    double* x = s->rowX + at * width;
    std::memset(x, 0, sizeof(double) * (size_t)width);
    x[c] = 1;
    for (int64_t j = 1; j < p; j++) x[C - 1 + j - 1] = row[j];
    const double linp = dot(x, s->beta, width) + offset;
    if (runAt(s, linp) != 0) return 2;
    const double mean = cell(s->cellMu, qorMissing());
    const double d = derivative(s->dMu[0]);
    // Checked before the divisions by d below and before this row's response is stored.
    if (qorIsMissing(d) || std::fabs(d) < s->singular) return 2;
    // With C = 3, response 1 gives indicators 0, 1 and response 2 gives 0, 0.
    const double indicator = y <= c ? 1 : 0;
    s->rowResponse[at] = indicator;
    s->rowMean[at] = mean;
    // The pseudo-response is on the scale of the linear predictor without
    // the offset, as in every other branch.
    s->rowPseudoY[at] = (indicator - mean) / d + linp - offset;
    s->rowPseudoScale[at] = weight != 1 ? 1 / d / weight : 1 / d;
    s->rowWeight[at] = weight;
    s->rowOffset[at] = offset;
    s->rowTrials[at] = trials;
    s->rowCategoryLinp[at] = linp;
  }
  *k += C - 1;
  return 0;
}

}  // namespace

int32_t LoadMultinomialData(TvlProcState* s, const double* row, int64_t, int64_t, int64_t* k, int32_t) {
  TvlMultinomialRec* m = static_cast<TvlMultinomialRec*>(s->multinomialRec);
  if (!m || m->categories < 2) return 2;
  const int16_t savedLevel = s->runDerivLevel;
  // The cumulative rows divide by the mean's first derivative, so the run is set to level 1; the
  // caller's level is put back on failure too.
  s->runDerivLevel = 1;
  const int32_t rc = s->cumulative ? cumulative(s, m, row, k) : generalizedLogit(s, m, row, k);
  s->runDerivLevel = savedLevel;
  return rc;
}
