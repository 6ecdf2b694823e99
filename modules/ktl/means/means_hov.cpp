// The homogeneity-of-variance tests (Levene, O'Brien, Brown-Forsythe around
// the median or the Harrell-Davis median, Bartlett) and Welch's analysis of
// variance. The F tests are one-way analyses of variance of a transformed
// value of each observation; Bartlett and Welch need the level records only.
#include "means/means_hov.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "driver/ktl_driver.h"
#include "means/means_pass.h"
#include "pass/ktl_pass.h"
#include "qor/comparisons/means_compare.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor/distributions/incomplete_gamma_beta.h"
#include "qor/services.h"
#include "qor/status.h"
#include "state/ktl_context.h"

namespace {

// Standard deviations at or below this bound count as zero. It keeps variances that are only
// rounding noise out of the logarithms and divisions further down.
const double kTinySd = 1.110223024625157e-13;
const double kLargestLevel = 2147483647.0;

// Null stands for the library's zibeta; ktlHarrellDavisMedian makes that choice at call time.
KtlBetaFunction gBeta = nullptr;

struct LevelData {
  double n, w, mean, sd;
};

LevelData levelData(const char* records, int64_t bytes, int32_t level, int32_t dependent) {
  // The stride is the caller's byte count, not the size of the record type. Mean and standard
  // deviation lie in pairs: dependent 1 reads values[2] and values[3].
  const MeansLevelRecord* r = reinterpret_cast<const MeansLevelRecord*>(records + bytes * level);
  return LevelData{r->n, r->w, r->values[2 * dependent], r->values[2 * dependent + 1]};
}

// The self-comparison fails for a missing or NaN standard deviation, so such a level is refused
// along with a constant one.
bool usableSd(double sd) { return sd == sd && sd > kTinySd; }

// Upper-tail F probability, missing when the routine fails.
double upperF(double f, double df1, double df2) {
  const double p = zprbf(f, df1, df2);
  // Written as p >= 0 so that a NaN, as well as a negative result, turns into missing.
  return p >= 0 ? p : qorMissing();
}

// The observations of the BY group one by one, with the missing-value skip
// of the MEANS pass: the value of the dependent, its level in the effect and
// the frequency rounded down.
template <typename Visit>
void eachObservation(KtlContext* ctx, const MeansLevelTable* effect, int32_t dependent, Visit visit) {
  ZktPass* pass = &ctx->pass;
  const KtlPattern& pattern = pass->patterns[pass->currentPattern - 1];
  KtlObservation obs{};
  std::vector<double> y((size_t)pass->dependentCount + 1);
  std::vector<uint8_t> usable((size_t)pass->dependentCount + 1);
  obs.y = y.data();
  obs.usable = usable.data();
  zktReadStart(ctx);
  while (zktReadNext(ctx, &obs)) {
    if (obs.status <= 0) continue;
    bool present = true;
    // An observation must have values for all dependents of the current pattern, not just the one
    // under test. Otherwise the sums here would cover other observations than the level's n, mean
    // and standard deviation.
    for (int32_t j = 0; j < pattern.count && present; j++) present = obs.usable[pattern.dependents[j]] != 0;
    if (!present) continue;
    // A frequency of 2.9 counts as 2, and 0.5 becomes 0 and drops the observation. The negated
    // test also drops a NaN.
    const double f = std::floor(obs.frequency);
    if (!(f > 0)) continue;
    const int32_t level = ktlMeansObservationLevel(ctx, effect);
    if (level < 0) continue;
    // The dependent is an index into the pattern's list, so it goes through pattern.dependents to
    // find its place in obs.y.
    visit(level, obs.y[pattern.dependents[dependent]], f);
  }
}

// The center of every level taking part: mean, median or Harrell-Davis median.
void centers(const HovRequest* q, KtlContext* ctx, const MeansLevelTable* effect, int32_t dependent,
             const std::vector<LevelData>& levels, const std::vector<char>& takes, std::vector<double>& c) {
  const int32_t k = (int32_t)levels.size();
  c.assign((size_t)k, qorMissing());
  // These two tests center on the mean, which the level records already hold, so the observations
  // are not read here.
  if (q->test == HOV_LEVENE || q->test == HOV_OBRIEN) {
    for (int32_t i = 0; i < k; i++)
      if (takes[(size_t)i]) c[(size_t)i] = levels[(size_t)i].mean;
    return;
  }
  const bool freq = ctx->pass.haveFreq != 0;
  double largest = 0;
  if (freq) {
    std::vector<double> records((size_t)k, 0);
    // With frequencies, n counts repeated observations, while the buffers below hold one entry per
    // record; the records are therefore counted separately. Without frequencies n is that count.
    eachObservation(ctx, effect, dependent, [&](int32_t L, double, double) { records[(size_t)L] += 1; });
    for (double r : records) largest = std::max(largest, r);
  } else {
    for (const LevelData& d : levels) largest = std::max(largest, d.n);
  }
  if (largest > kLargestLevel) {
    xpmlog(172, 140);
    xexit(1008, 431);
  }
  std::vector<double> values, frequencies;
  // The observations are read again for each level taking part, so only one level's values are in
  // memory at a time. The price is time: 20 such levels mean 20 full reads of the BY group.
  for (int32_t i = 0; i < k; i++) {
    if (!takes[(size_t)i]) continue;
    values.clear();
    frequencies.clear();
    eachObservation(ctx, effect, dependent, [&](int32_t L, double y, double f) {
      if (L != i) return;
      values.push_back(y);
      frequencies.push_back(f);
    });
    if (values.empty()) continue;
    const int64_t count = (int64_t)values.size();
    double total = 0;
    for (double f : frequencies) total += f;
    if (q->test == HOV_BF && !freq) {
      // Selection is enough when each value counts once. It reorders the buffer, which is harmless
      // because the buffer is refilled for the next level.
      c[(size_t)i] = ktlMedianBySelection(values.data(), count);
    } else {
      // The two remaining estimates accumulate frequencies in ascending order of value, so they
      // need a full sort with the frequencies carried along.
      ktlGapSort(values.data(), frequencies.data(), count);
      c[(size_t)i] = q->test == HOV_BF ? ktlMedianOfSorted(values.data(), frequencies.data(), count, total)
                                       : ktlHarrellDavisMedian(values.data(), frequencies.data(), count,
                                                               levels[(size_t)i].n);
    }
  }
}

// Turns each observation into a measure z of its spread around the level's center, then does a
// one-way analysis of variance of z. It needs two stages: centers must finish before the reading
// that computes z, since both read the same observations from the start.
void fTest(HovRequest* q, const MeansCompareContext* context, int32_t dependent, const MeansLevelTable* effect,
           const std::vector<LevelData>& levels) {
  KtlContext* ctx = ktlContext();
  const int32_t k = (int32_t)levels.size();
  std::vector<char> takes((size_t)k, 0);
  std::vector<double> s2((size_t)k, qorMissing());
  double u = 0;
  int32_t parts = 0;
  for (int32_t i = 0; i < k; i++) {
    const LevelData& d = levels[(size_t)i];
    if (usableSd(d.sd)) s2[(size_t)i] = d.sd * d.sd;
    // Three observations are the minimum because O'Brien's formula divides by (n - 1)(n - 2),
    // which is 0 at n = 2. O'Brien also uses the variance itself, so a level without a usable one
    // drops out.
    takes[(size_t)i] = d.n >= 3 && (q->test != HOV_OBRIEN || s2[(size_t)i] == s2[(size_t)i]);
    if (takes[(size_t)i]) {
      u += d.n;
      parts++;
    }
  }
  // Leaving levels out is only noted in the log; the test goes on with the rest.
  if (parts < k) {
    const int32_t message = q->test == HOV_LEVENE ? 292 : q->test == HOV_OBRIEN ? 293 : q->test == HOV_BF ? 294 : 295;
    xpmlog(172, message, context->dependent_name, context->effect_name);
  }
  std::vector<double> c;
  centers(q, ctx, effect, dependent, levels, takes, c);
  std::vector<double> sum((size_t)k, 0), squares((size_t)k, 0);
  double grand = 0;
  const double w = q->obrien_w;
  eachObservation(ctx, effect, dependent, [&](int32_t i, double y, double f) {
    if (!takes[(size_t)i]) return;
    const double n = levels[(size_t)i].n, e = y - c[(size_t)i];
    double z;
    switch (q->test) {
      case HOV_LEVENE:
        z = q->levene_type == 1 ? std::fabs(e) : e * e;
        break;
      case HOV_OBRIEN:
        // Within a level these values average to the level's variance, so comparing their means
        // compares variances. With w = 0.5, n = 4, s2 = 2 and e = 1 the value is (10 - 3) / 6,
        // about 1.17.
        z = ((w + n - 2) * n * e * e - w * (n - 1) * s2[(size_t)i]) / ((n - 1) * (n - 2));
        break;
      default:
        z = std::fabs(e);
        // The factor matters for small levels: about 1.31 at n = 3 but only 1.02 at n = 30. It is
        // finite because n is at least 3 here.
        if ((q->test == HOV_BF && q->bf_scale) || (q->test == HOV_MBF && q->mbf_scale))
          z *= std::pow(n / (n - 1), 2.0 / 3.0);
        break;
    }
    sum[(size_t)i] += f * z;
    grand += f * z;
    squares[(size_t)i] += f * z * z;
  });
  const double zbar = u != 0 ? grand / u : 0;
  double modelSs = 0, errorSs = 0, errorDf = 0;
  for (int32_t i = 0; i < k; i++) {
    if (!takes[(size_t)i]) continue;
    const double n = levels[(size_t)i].n, mean = sum[(size_t)i] / n;
    modelSs += n * (mean - zbar) * (mean - zbar);
    // The within-level sum of squares comes from running totals, so z need not be stored. The
    // subtraction can round to slightly below zero, which is why the result is clipped below.
    errorSs += squares[(size_t)i] - n * mean * mean;
    errorDf += n - 1;
  }
  // With fewer than two levels there is nothing to compare; zero degrees of freedom make the mean
  // square, F and p missing.
  q->model_df = parts < 2 ? 0 : parts - 1;
  q->error_df = errorDf;
  q->model_ss = std::max(modelSs, 0.0);
  q->error_ss = std::max(errorSs, 0.0);
  const double missing = qorMissing();
  const double modelMs = q->model_df > 0 ? q->model_ss / (double)q->model_df : missing;
  const double errorMs = errorDf > 0 ? q->error_ss / errorDf : missing;
  if (modelMs != modelMs || errorMs != errorMs) {
    q->f_value = q->p_value = missing;
  } else if (errorMs == 0) {
    // No variation within levels: F is infinite with p = 0 if the level means of z differ, and
    // undefined if they do not.
    q->f_value = modelMs > 0 ? qorPlusInfinity() : missing;
    q->p_value = modelMs > 0 ? 0 : missing;
  } else {
    q->f_value = modelMs / errorMs;
    q->p_value = upperF(q->f_value, (double)q->model_df, errorDf);
  }
}

// Works from the level records alone, comparing the log of the pooled variance with the logs of
// the separate ones. The chi-square goes into model_ss, and f_value is that divided by its degrees
// of freedom.
void bartlett(HovRequest* q, const MeansCompareContext* context, const std::vector<LevelData>& levels) {
  double sumNu = 0, sumNuS2 = 0, sumNuLog = 0, sumInverse = 0;
  int32_t parts = 0;
  for (const LevelData& d : levels) {
    // Two observations suffice here, since only n - 1 is a divisor. A zero variance must stay out
    // because its logarithm is taken.
    if (!(d.n >= 2) || !usableSd(d.sd)) continue;
    const double nu = d.n - 1, s2 = d.sd * d.sd;
    sumNu += nu;
    sumNuS2 += nu * s2;
    sumNuLog += nu * std::log(s2);
    sumInverse += 1 / nu;
    parts++;
  }
  if (parts < (int32_t)levels.size()) xpmlog(172, 297, context->dependent_name, context->effect_name);
  q->error_ss = q->error_df = 9999;
  if (sumNu != 0 && parts >= 2 && sumNuS2 > 0) {
    const double pooled = sumNuS2 / sumNu;
    // Two levels with 4 degrees of freedom each and variances 1 and 4 pool to 2.5. The numerator
    // is 7.330 - 5.545 = 1.785, the correction 1 + 0.375 / 3 = 1.125, and the chi-square 1.587.
    const double chi = (sumNu * std::log(pooled) - sumNuLog) / (1 + (sumInverse - 1 / sumNu) / (3.0 * (parts - 1)));
    // Equal variances give zero in theory, but rounding can leave a tiny negative number.
    q->model_ss = std::max(chi, 0.0);
    q->model_df = parts - 1;
    q->f_value = q->model_ss / (parts - 1);
    q->p_value = zpgx2(parts - 1, q->model_ss);
  } else {
    q->model_df = 0;
    q->model_ss = 0;
    q->f_value = q->p_value = qorMissing();
  }
}

}  // namespace

void ktlHovBetaFunction(KtlBetaFunction f) { gBeta = f; }

double ktlMedianBySelection(double* values, int64_t count) {
  if (count <= 0) return qorMissing();
  const int64_t half = count / 2;
  // Puts the upper middle value in its sorted place with nothing larger before it. For 4, 1, 3, 2
  // that value is 3, the largest before it is 2, and the median is 2.5.
  std::nth_element(values, values + half, values + count);
  const double middle = values[half];
  if (count % 2) return middle;
  // The value at the position just below: the largest of those before it.
  const double below = *std::max_element(values, values + half);
  return (middle + below) / 2;
}

void ktlGapSort(double* values, double* frequencies, int64_t count) {
  // The last round has gap 1 and is a plain insertion sort, so the result is ordered whatever the
  // earlier gaps left. The earlier rounds only shorten the moves.
  for (int64_t gap = count / 2; gap > 0; gap /= 2)
    for (int64_t i = gap; i < count; i++) {
      const double v = values[i], f = frequencies ? frequencies[i] : 0;
      int64_t j = i;
      for (; j >= gap && values[j - gap] > v; j -= gap) {
        values[j] = values[j - gap];
        if (frequencies) frequencies[j] = frequencies[j - gap];
      }
      values[j] = v;
      if (frequencies) frequencies[j] = f;
    }
}

double ktlMedianOfSorted(const double* sorted, const double* frequencies, int64_t count, double total) {
  if (count <= 0 || !(total > 0)) return qorMissing();
  const double n = std::floor(total);
  // The values at positions a and b (from 0) of the expanded sample.
  const double a = std::fmod(n, 2) != 0 ? std::floor(n / 2) : n / 2 - 1, b = std::floor(n / 2);
  double below = qorMissing(), at = qorMissing(), cumulative = 0;
  for (int64_t i = 0; i < count; i++) {
    const double f = frequencies ? frequencies[i] : 1;
    const double next = cumulative + f;
    // The position is reached at the first value whose cumulative frequency exceeds it; the
    // missing test keeps later values from replacing it.
    if (below != below && a < next) below = sorted[i];
    if (b < next) {
      at = sorted[i];
      break;
    }
    cumulative = next;
  }
  return (below + at) / 2;
}

double ktlHarrellDavisMedian(const double* sorted, const double* frequencies, int64_t count, double total) {
  const KtlBetaFunction beta = gBeta ? gBeta : zibeta;
  // A weighted sum of the sorted values, each weight being the rise of the beta distribution
  // function over that value's share of the sample. For a total of 3 both parameters are 2 and the
  // weights are 7/27, 13/27 and 7/27.
  const double a = (total + 1) / 2;
  double center = 0, running = 0, previous = 0;
  for (int64_t k = 0; k < count; k++) {
    running += frequencies ? frequencies[k] : 1;
    double value = 0, density = 0;
    // Rounding may push the last share just over 1, outside the range of the beta function.
    const double x = std::min(running / total, 1.0);
    if (beta(&value, &density, x, a, a) != 0) {
      xpmlog(172, 406);
      xexit(QOR_RC_ERROR, 0);
    }
    center += (value - previous) * sorted[k];
    previous = value;
  }
  return center;
}

void HoVTest(HovRequest* request, const MeansCompareContext* context, int32_t dependent,
             const MeansLevelTable* effect, const char* records, int64_t recordBytes) {
  // The maximum guards the conversion to an unsigned size; a negative level count gives an empty
  // vector and a test with missing results.
  std::vector<LevelData> levels((size_t)std::max(context->level_count, 0));
  for (int32_t i = 0; i < context->level_count; i++) levels[(size_t)i] = levelData(records, recordBytes, i, dependent);
  if (request->test == HOV_BARTLETT) bartlett(request, context, levels);
  else fTest(request, context, dependent, effect, levels);
}

WelchResult ktlWelch(const MeansCompareContext* context, int32_t dependent, const char* records,
                     int64_t recordBytes) {
  const int32_t k = context->level_count;
  std::vector<LevelData> levels;
  std::vector<double> weights;
  double sumW = 0, sumWMean = 0;
  for (int32_t i = 0; i < k; i++) {
    const LevelData d = levelData(records, recordBytes, i, dependent);
    if (!(d.n >= 2) || !usableSd(d.sd)) continue;
    // A level counts in proportion to its size over its variance, so a noisy level pulls the
    // common mean less.
    const double w = d.w / (d.sd * d.sd);
    levels.push_back(d);
    weights.push_back(w);
    sumW += w;
    sumWMean += w * d.mean;
  }
  const int32_t g = (int32_t)levels.size();
  if (g < k) xpmlog(172, 291, context->effect_name, context->dependent_name);
  // These are the results when fewer than two levels remain or h is negligible: F and p stay
  // missing and df2 stays 0.
  WelchResult r{(double)std::max(g - 1, 0), 0, qorMissing(), qorMissing()};
  if (!(sumW > 0)) return r;
  const double m = sumWMean / sumW;
  double a = 0, h = 0;
  for (int32_t i = 0; i < g; i++) {
    const double dev = levels[(size_t)i].mean - m, share = 1 - weights[(size_t)i] / sumW;
    a += weights[(size_t)i] * dev * dev;
    h += share * share / (levels[(size_t)i].n - 1);
  }
  if (g > 1 && h > 1.110223024625157e-16) {
    // The denominator degrees of freedom. Two levels of 10 with equal weights give h = 2 * 0.25 /
    // 9, about 0.056, and q = 18. With g = 2 the correction term in the next line vanishes.
    const double q = ((double)g * g - 1) / (3 * h);
    r.f_value = (a / (g - 1)) / (1 + (2.0 / 3.0) * (g - 2) / q);
    r.df2 = std::max(q, 0.0);
    if (r.df1 > 0 && r.df2 > 0) r.p_value = upperF(r.f_value, r.df1, r.df2);
  }
  return r;
}
