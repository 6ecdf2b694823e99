// The reference distribution and the statistic of a COVTEST row.
#include <cmath>
#include <limits>

#include "covtest/tvl_covtest.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor/status.h"

namespace {

// The tolerance is absolute, not scaled by the size of the parameter; an infinite bound is never
// met by a finite value.
bool atBound(const TvlCovSetParm& p, double tol) {
  return std::fabs(p.value - p.lower) <= tol || std::fabs(p.value - p.upper) <= tol;
}

void mixtureOf(TvlCovMixture* m, int32_t components) {
  m->components = components;
  m->weights.assign((size_t)components, 0.0);
  m->df.assign((size_t)components, 0.0);
}

}  // namespace

// The longer list sets the number of components. With df 0, 1 and weights 1, 1, 2 there are three:
// weights 0.25, 0.25, 0.5, and a missing third df, which tvlCovStatAndP replaces by the row's df.
void tvlCovUserMixture(const double* df, int32_t dfCount, const double* weights, int32_t weightCount, double tol,
                       TvlCovMixture* out) {
  const int32_t k = dfCount > weightCount ? dfCount : weightCount;
  mixtureOf(out, k);
  out->user = 1;
  out->weightsVanish = 0;
  for (int32_t i = 0; i < k; i++) out->df[(size_t)i] = i < dfCount ? df[i] : qorMissing();
  if (weightCount == 0) {
    for (int32_t i = 0; i < k; i++) out->weights[(size_t)i] = 1.0 / k;
    return;
  }
  double sum = 0;
  for (int32_t i = 0; i < weightCount; i++) sum += weights[i];
  // Avoids dividing by a vanishing sum; the flag makes tvlCovStatAndP leave the p-value missing.
  if (sum <= tol) {
    out->weightsVanish = 1;
    return;
  }
  for (int32_t i = 0; i < weightCount; i++) out->weights[(size_t)i] = weights[i] / sum;
}

// Counts the parameters as A (held at a bound), B (held inside the bounds) and C (free but at a
// bound). The mixture is filled only with TVL_CT_NOTE_MI; under the other notes it stays empty and
// a single chi-square on df is used.
int32_t tvlCovChooseMixture(const TvlCovSetParm* parms, int32_t n, int32_t df, double tol,
                            int32_t varianceComponentsOnly, TvlCovMixture* out) {
  int32_t A = 0, B = 0, C = 0;
  for (int32_t i = 0; i < n; i++) {
    const bool bound = atBound(parms[i], tol);
    if (parms[i].held) (bound ? A : B)++;
    else if (bound) C++;
  }
  mixtureOf(out, 0);
  if (C > 0) return TVL_CT_NOTE_NONE;
  if (A == 0) return TVL_CT_NOTE_DF;
  if (A == 1 && B == 1) {
    mixtureOf(out, 2);
    out->weights = {0.5, 0.5};
    out->df = {1, 2};
    return TVL_CT_NOTE_MI;
  }
  // The 0 df half adds nothing for a positive statistic, so this halves the 1 df p-value: about
  // 0.10 at 2.71 becomes 0.05.
  if (A == 1 && B == 0 && df == 1) {
    mixtureOf(out, 2);
    out->weights = {0.5, 0.5};
    out->df = {0, 1};
    return TVL_CT_NOTE_MI;
  }
  if (varianceComponentsOnly && B == 0) {
    // Binomial weights C(A, k) / 2^A on k = 0 .. A df.
    mixtureOf(out, A + 1);
    // This is 2^-A; A = 3 gives weights 1/8, 3/8, 3/8, 1/8.
    const double half = std::exp(-A * 0.6931471805599453);
    for (int32_t k = 0; k <= A; k++) {
      const double c = k == 0 || k == A ? 1.0
                       : k == 1         ? (double)A
                                        : std::exp(std::lgamma(A + 1.0) - std::lgamma(k + 1.0) - std::lgamma(A - k + 1.0));
      out->weights[(size_t)k] = c * half;
      out->df[(size_t)k] = k;
    }
    return TVL_CT_NOTE_MI;
  }
  return TVL_CT_NOTE_NONE;
}

// Fills result with x, the difference x - f and the p-value. Entries that cannot be given stay
// missing, and below is nonzero only when x falls under f by more than 1e-8.
void tvlCovStatAndP(double x, double f, int32_t df, int32_t note, const TvlCovMixture& mix, double result[3],
                    double* below) {
  const double miss = qorMissing();
  *below = 0;
  result[0] = result[1] = result[2] = miss;
  if (qorIsMissing(x) || qorIsMissing(f) || x >= 1.3407807929943e154 || note == TVL_CT_NOTE_BLANK) return;
  result[0] = x;
  const double d = x - f;
  if (d < -1e-8) {
    // The full fit missed its optimum: no p-value can be given.
    *below = d;
    return;
  }
  // Differences within 1e-8 of zero are rounding noise and count as no change, with p = 1.
  if (d < 1e-8) {
    result[1] = 0;
    result[2] = 1.0;
    return;
  }
  result[1] = d;
  if (df == 0) {
    result[2] = 1.0;
    return;
  }
  if (note != TVL_CT_NOTE_MI) {
    result[2] = zpgx2(df, d);
    return;
  }
  if (mix.weightsVanish) return;
  double p = 0;
  for (int32_t k = 0; k < mix.components; k++) {
    const double w = mix.weights[(size_t)k];
    const double kd = qorIsMissing(mix.df[(size_t)k]) ? df : mix.df[(size_t)k];
    // The df is cut to a whole number, so 1.9 counts as 1 and 0.5 drops out like 0.
    const int64_t dk = (int64_t)kd;
    if (w != 0 && dk != 0) p += w * zpgx2(dk, d);
  }
  result[2] = p;
}
