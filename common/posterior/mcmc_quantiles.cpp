// Basic statistics, percentiles with equal-tail intervals, and highest
// posterior density intervals of a chain of draws.
#include <cmath>

#include "qor/linalg/vector_kernels.h"
#include "qor/posterior/mcmc_summary.h"
#include "qor/posterior/sorting.h"
#include "qor/services.h"

namespace {

// Differences from the mean beyond the cube root of the largest double would
// overflow the sum of squares.
const double kSpreadLimit = 5.643803094122288e102;

}  // namespace

extern "C" {

// A single draw has variance 0 here, not a missing one. When a draw lies too far from the mean,
// the mean is still kept and just the spread is missing.
int32_t zmcmcst(const double* x, int64_t n, McmcStats* b) {
  if (!b->on) {
    b->mean = b->stddev = qorMissing();
    return 0;
  }
  if (n == 1) {
    b->mean = x[0];
    b->variance = b->stddev = 0;
    return 0;
  }
  const double mean = zvsum(x, n) / (double)n;
  b->mean = mean;
  double ss = 0;
  for (int64_t i = 0; i < n; i++) {
    const double d = mean - x[i];
    if (std::fabs(d) >= kSpreadLimit) {
      b->variance = b->stddev = qorMissing();
      return 0;
    }
    ss += d * d / (double)(n - 1);
  }
  b->variance = ss;
  b->stddev = ss > 0 ? std::sqrt(ss) : 0;
  return 0;
}

// Turns a probability into two 0-based positions in the sorted draws and returns the weight of the
// upper one. For 10 draws and p = 0.25, definition 4 has rank 2.75: positions 1 and 2 with weight
// 0.75.
double zunifct(int32_t definition, double* lower, double* upper, double n, double p) {
  const double h = std::fmin(1e-6, 1.110223024625157e-13 * n);
  // The tolerance for taking np as a whole number grows with n, as rounding error does, up to
  // 1e-6. A product just under 5 then counts as 5 with g = 0.
  const double np = definition == 4 ? (n + 1) * p : n * p;
  if (definition == 6) {
    *lower = np - h;
    *upper = np + h;
    return 0.5;
  }
  const double j = std::floor(np + h);
  double g = np - j;
  if (g <= h) g = 0;
  double lo = j, up = j + 1, weight = 0;
  switch (definition) {
    case 1:
    case 4:
      weight = g;
      break;
    case 2:
      // Halves go to the even rank: 2.5 gives 2 and 3.5 gives 4.
      if (std::fabs(std::fmod(np, 1.0) - 0.5) <= h)
        lo = up = std::fmod(np, 2.0) < 1 ? std::floor(np) : std::floor(np + 1);
      else
        lo = up = std::floor(np + 0.5);
      weight = 0;
      break;
    case 3:
      weight = g == 0 ? 0 : 1;
      break;
    default:
      // A whole np averages two neighbours, while a fractional one takes the upper: for 10 draws,
      // p = 0.5 averages the 5th and 6th smallest and p = 0.25 takes the 3rd.
      weight = g == 0 ? 0.5 : 1;
      break;
  }
  *lower = std::fmax(std::fmin(lo, n) - 1, 0.0);
  *upper = std::fmax(std::fmin(up, n) - 1, 0.0);
  return weight;
}

// Interval ends and percentiles are merged into one ascending list, so that a single partial sort
// serves them all; kinds remembers which is which. The caller's percentiles and levels come back
// in ascending order to match the results.
int32_t zmcmqua(const double* x, int64_t n, double* work, McmcPercentiles* b) {
  const int32_t K = b->levelCount, Q = b->percentileCount;
  if (!b->on) {
    for (int32_t i = 0; i < Q; i++) b->results[i] = qorMissing();
    for (int32_t i = 0; i < 2 * K; i++) b->limits[i] = qorMissing();
    return 0;
  }
  const int32_t E = Q + 2 * K;
  int32_t e = 0;
  for (int32_t i = 0; i < K; i++) {
    b->probabilities[e] = b->levels[i] / 2;
    b->kinds[e++] = 'E';
    b->probabilities[e] = 1 - b->levels[i] / 2;
    b->kinds[e++] = 'E';
  }
  for (int32_t i = 0; i < Q; i++) {
    b->probabilities[e] = b->percentiles[i];
    b->kinds[e++] = 'Q';
  }
  // Bubble sort that never swaps equal values: an interval end stays before
  // an equal percentile.
  for (int32_t pass = E - 1; pass > 0; pass--)
    for (int32_t i = 0; i < pass; i++)
      if (b->probabilities[i] > b->probabilities[i + 1]) {
        double t = b->probabilities[i];
        b->probabilities[i] = b->probabilities[i + 1];
        b->probabilities[i + 1] = t;
        char k = b->kinds[i];
        b->kinds[i] = b->kinds[i + 1];
        b->kinds[i + 1] = k;
      }
  for (int32_t i = 0; i < E; i++)
    b->weights[i] = zunifct(b->definition, &b->lowerPositions[i], &b->upperPositions[i], (double)n,
                            b->probabilities[i]);
  for (int64_t i = 0; i < n; i++) work[i] = x[i];
  if (zqpsort(n, work, nullptr, E, b->lowerPositions, b->lowerValues, b->upperValues, nullptr, 0, nullptr) != 0) {
    // The results stay missing; a failed selection is a warning, not success.
    for (int32_t i = 0; i < Q; i++) b->results[i] = qorMissing();
    for (int32_t i = 0; i < 2 * K; i++) b->limits[i] = qorMissing();
    return 4;
  }
  int32_t q = 0, l = 0;
  for (int32_t i = 0; i < E; i++) {
    const double w = b->weights[i];
    // Equal positions, as when both are clamped to the last draw, need no interpolation and use
    // the lower value alone.
    const double v = b->lowerPositions[i] != b->upperPositions[i]
                         ? (1 - w) * b->lowerValues[i] + w * b->upperValues[i]
                         : b->lowerValues[i];
    if (b->kinds[i] == 'E') {
      b->limits[l++] = v;
    } else {
      b->percentiles[q] = b->probabilities[i];
      b->results[q++] = v;
    }
  }
  for (int32_t pass = K - 1; pass > 0; pass--)
    for (int32_t i = 0; i < pass; i++)
      if (b->levels[i] > b->levels[i + 1]) {
        double t = b->levels[i];
        b->levels[i] = b->levels[i + 1];
        b->levels[i + 1] = t;
      }
  for (int32_t k = 0; k < K; k++) {
    b->probabilityPairs[2 * k] = b->levels[k] / 2;
    b->probabilityPairs[2 * k + 1] = 1 - b->levels[k] / 2;
  }
  // Ascending values v(0) .. v(2K-1): level k (ascending) is (v(k), v(2K-1-k)).
  for (int32_t k = 0; k < K; k++) {
    // The pairs go through lowerValues because writing them straight into limits would destroy
    // values still to be read: with two levels, the first pair would overwrite v(1), the lower end
    // of the second.
    b->lowerValues[2 * k] = b->limits[k];
    b->lowerValues[2 * k + 1] = b->limits[2 * K - 1 - k];
  }
  for (int32_t i = 0; i < 2 * K; i++) b->limits[i] = b->lowerValues[i];
  return 0;
}

// Sorts what work already holds, so the caller must have put the n draws there; on return work is
// in ascending order.
int32_t zmcmhpd(const double* x, int64_t n, double* work, McmcHpd* b) {
  (void)x;
  if (!b->on) {
    for (int32_t i = 0; i < 2 * b->levelCount; i++) b->limits[i] = qorMissing();
    return 0;
  }
  if (zsdzqsrt(work, nullptr, 0, n - 1) != 0) {
    xpmlog(943, 5957, b->label->length, b->label->text);
    for (int32_t i = 0; i < 2 * b->levelCount; i++) b->limits[i] = qorMissing();
    return 4;
  }
  // The candidate lists hold the set-up's count, the larger of 1 and the
  // largest ceil(level x n).
  int64_t candidates = 1;
  for (int32_t l = 0; l < b->levelCount; l++) {
    const int64_t c = (int64_t)std::ceil(b->levels[l] * (double)n);
    candidates = c > candidates ? c : candidates;
  }
  for (int32_t l = 0; l < b->levelCount; l++) {
    const double a = b->levels[l];
    // k is the number of intervals to compare, each leaving out k - 1 draws. With 100 draws and
    // level 0.05, k = 100 - 95 = 5, and the intervals run from draw j to draw 95 + j for j = 0 to
    // 4.
    int64_t k = (int64_t)((double)n - std::floor((1 - a) * (double)n + 0.5));
    if (k < 1) k = 1;
    int64_t best = 0;
    double bestWidth = work[n - k] - work[0];
    for (int64_t j = 0; j < k; j++) {
      const double width = work[n - k + j] - work[j];
      // The lists are rewritten from the start for each level. An interval beyond their size is
      // not recorded but still competes for the shortest width.
      if (j < candidates) {
        b->candidateLower[j] = work[j];
        b->candidateUpper[j] = work[n - k + j];
        b->widths[j] = width;
      }
      // The strict comparison keeps the lowest interval among equally short ones.
      if (width < bestWidth) {
        bestWidth = width;
        best = j;
      }
    }
    b->limits[2 * l] = work[best];
    b->limits[2 * l + 1] = work[n - k + best];
  }
  return 0;
}

}  // extern "C"
