// Random variates and stream helpers: goodness of fit on fixed seeds and the
// stream bookkeeping.
#include <algorithm>
#include <cstring>
#include <functional>

#include "posterior_refs.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor/distributions/incomplete_gamma_beta.h"
#include "qor/distributions/normal.h"
#include "qor/posterior/stream_variates.h"
#include "qor/services.h"

namespace {

const int kDraws = 100000;

// Kolmogorov-Smirnov distance of the draws from cdf.
double KsDistance(std::vector<double> x, const std::function<double(double)>& cdf) {
  std::sort(x.begin(), x.end());
  const double n = (double)x.size();
  double d = 0;
  for (size_t i = 0; i < x.size(); i++) {
    const double f = cdf(x[i]);
    // The empirical distribution jumps from i / n to (i + 1) / n at this draw, so the gap is
    // measured on both sides. A single draw with cdf 0.3 gives max(0.3, 0.7) = 0.7.
    d = std::fmax(d, std::fmax(f - i / n, (i + 1) / n - f));
  }
  return d;
}

// Chi-square p-value of integer draws against probabilities pmf(k), cells
// with expected counts below 5 pooled into their neighbours.
double ChiSquareP(const std::vector<double>& x, const std::function<double(int64_t)>& pmf, int64_t lo, int64_t hi) {
  std::vector<double> observed(hi - lo + 1, 0.0), expected(hi - lo + 1, 0.0);
  for (double v : x) {
    int64_t k = (int64_t)v;
    // Draws outside lo .. hi are counted in the end cells; without this they would index outside
    // observed.
    k = k < lo ? lo : (k > hi ? hi : k);
    observed[k - lo] += 1;
  }
  double inside = 0;
  for (int64_t k = lo; k <= hi; k++) expected[k - lo] = pmf(k) * (double)x.size();
  for (double e : expected) inside += e;
  // The last cell takes what lies beyond the range (the ranges start where
  // nothing lies below them).
  expected.back() += (double)x.size() - inside;
  double stat = 0, e = 0, o = 0;
  int64_t cells = 0;
  for (size_t i = 0; i < expected.size(); i++) {
    e += expected[i];
    o += observed[i];
    // A group closes once its expected count reaches 5, and what is left closes at the last cell.
    // cells counts these groups, and the test has one degree of freedom fewer.
    if (e >= 5 || i + 1 == expected.size()) {
      stat += (o - e) * (o - e) / e;
      cells++;
      e = o = 0;
    }
  }
  return zpgx2(cells - 1, stat);
}

std::vector<double> Draw(const std::function<double(RandStream*)>& f, uint64_t seed) {
  std::vector<double> x(kDraws);
  // The stream is made and freed inside one step. A failed ASSERT leaves just the lambda, so Draw
  // then returns its zeros.
  qortest::runInStep([&] {
    RandStream* s = zrand_alloc_vru(seed, 0);
    ASSERT_NE(s, nullptr);
    for (auto& v : x) v = f(s);
    zrndfre(s);
  });
  return x;
}

// About 0.00515 for 100000 draws. It follows kDraws, so another number of draws keeps the same
// level.
const double kKsBound = 1.63 / std::sqrt((double)kDraws);  // the 1 % point

TEST(StreamVariates, ContinuousDistributionsFitTheirCdf) {
  struct Case {
    const char* name;
    std::function<double(RandStream*)> draw;
    std::function<double(double)> cdf;
  };
  const double pi = 3.14159265358979323846;
  // The lower incomplete gamma ratio is the cdf of a gamma variate with scale 1; the other two
  // outputs go unused.
  auto gammaCdf = [](double a) {
    return [a](double x) {
      double lo, up, d;
      zigamma(&lo, &up, &d, x, a);
      return lo;
    };
  };
  auto betaCdf = [](double a, double b) {
    return [a, b](double x) {
      double v, d;
      zibeta(&v, &d, x, a, b);
      return v;
    };
  };
  // Inverse Gaussian cdf with shape l and mean m, in the order zrndwald takes them: 2 is the shape
  // and 1.5 the mean.
  auto wald = [](double l, double m) {
    return [l, m](double x) {
      return zprbnrm(std::sqrt(l / x) * (x / m - 1)) + std::exp(2 * l / m) * zprbnrm(-std::sqrt(l / x) * (x / m + 1));
    };
  };
  // The gamma and beta shapes lie below, at and above 1, since samplers commonly switch method
  // there.
  const std::vector<Case> cases = {
      {"uniform", [](RandStream* s) { return zrndmt(s); }, [](double x) { return x; }},
      {"normal", [](RandStream* s) { return zrndnor(s); }, [](double x) { return zprbnrm(x); }},
      {"cauchy", [](RandStream* s) { return zrndcau(s); }, [pi](double x) { return 0.5 + std::atan(x) / pi; }},
      {"gamma 3.7", [](RandStream* s) { return zrndgam(s, 3.7); }, gammaCdf(3.7)},
      {"gamma 0.4", [](RandStream* s) { return zrndgam(s, 0.4); }, gammaCdf(0.4)},
      {"gamma 1", [](RandStream* s) { return zrndgam(s, 1); }, gammaCdf(1)},
      {"gamma 2.5", [](RandStream* s) { return zrndgam(s, 2.5); }, gammaCdf(2.5)},
      {"beta 0.5 0.7", [](RandStream* s) { return zrndbet(s, 0.5, 0.7); }, betaCdf(0.5, 0.7)},
      {"beta 2 5", [](RandStream* s) { return zrndbet(s, 2, 5); }, betaCdf(2, 5)},
      {"beta 0.6 3", [](RandStream* s) { return zrndbet(s, 0.6, 3); }, betaCdf(0.6, 3)},
      {"beta 4 0.3", [](RandStream* s) { return zrndbet(s, 4, 0.3); }, betaCdf(4, 0.3)},
      {"beta 1 3", [](RandStream* s) { return zrndbet(s, 1, 3); }, betaCdf(1, 3)},
      {"wald", [](RandStream* s) { return zrndwald(s, 2, 1.5); }, wald(2, 1.5)},
  };
  // Seeds run on from case to case. Inserting a case shifts the seeds of those after it, and with
  // them their distances, so append new ones.
  uint64_t seed = 4711;
  for (const Case& c : cases) EXPECT_LT(KsDistance(Draw(c.draw, seed++), c.cdf), kKsBound) << c.name;
}

TEST(StreamVariates, DiscreteDistributionsFitTheirPmf) {
  auto binomial = [](int64_t n, double p) {
    return [n, p](int64_t k) {
      if (k < 0 || k > n) return 0.0;
      // Worked in logarithms, because 300! is beyond the range of a double.
      return std::exp(std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0) + k * std::log(p) +
                      (n - k) * std::log1p(-p));
    };
  };
  auto poisson = [](double m) {
    return [m](int64_t k) { return k < 0 ? 0.0 : std::exp(k * std::log(m) - m - std::lgamma(k + 1.0)); };
  };
  EXPECT_GT(ChiSquareP(Draw([](RandStream* s) { return zrndbin(40, s, 0.3); }, 11), binomial(40, 0.3), 0, 40), 0.01);
  // Mean 240 and standard deviation 6.9 put 200 almost six deviations down, so the range can start
  // there.
  EXPECT_GT(ChiSquareP(Draw([](RandStream* s) { return zrndbin(300, s, 0.8); }, 12), binomial(300, 0.8), 200, 300),
            0.01);
  // Above 300 trials and from a mean of 85 the variates are normal values
  // rounded to the nearest integer.
  auto rounded = [](double mean, double sd) {
    return [mean, sd](int64_t k) { return zprbnrm((k + 0.5 - mean) / sd) - zprbnrm((k - 0.5 - mean) / sd); };
  };
  // The variance is 1000 * 0.4 * 0.6 = 240, and the range reaches about 4.5 deviations to both
  // sides of 400.
  EXPECT_GT(ChiSquareP(Draw([](RandStream* s) { return zrndbin(1000, s, 0.4); }, 13),
                       rounded(400, std::sqrt(240.0)), 330, 470),
            0.01);
  EXPECT_GT(ChiSquareP(Draw([](RandStream* s) { return zrndpoi(s, 120); }, 14), rounded(120, std::sqrt(120.0)), 70, 170),
            0.01);
  for (double m : {0.6, 7.5, 20.0})
    EXPECT_GT(ChiSquareP(Draw([m](RandStream* s) { return zrndpoi(s, m); }, 14), poisson(m), 0, (int64_t)(m * 3 + 10)),
              0.01)
        << m;
  // The three probabilities add up to 0.95. Results count from 1, and the remaining 0.05 falls to
  // 4, one past the table.
  const double table[3] = {0.2, 0.5, 0.25};
  EXPECT_GT(ChiSquareP(Draw([&](RandStream* s) { return zrndtbl(3, table, s); }, 15),
                       [](int64_t k) { return k == 1 ? 0.2 : k == 2 ? 0.5 : k == 3 ? 0.25 : k == 4 ? 0.05 : 0.0; },
                       1, 4),
            0.01);
  // Tweedie: the mass at 0 and the mean and variance mu, phi mu^p.
  const double p = 1.5, mu = 2, phi = 1.2;
  const std::vector<double> t = Draw(
      [&](RandStream* s) {
        int32_t st = -1;
        const double v = zrndtw12(s, &st, p, mu, phi);
        EXPECT_EQ(st, 0);
        return v;
      },
      16);
  double zeros = 0, sum = 0, ss = 0;
  for (double v : t) zeros += v == 0, sum += v;
  const double mean = sum / kDraws;
  for (double v : t) ss += (v - mean) * (v - mean);
  // With p between 1 and 2 the variate is a sum of a Poisson number of gamma amounts, and p0 is
  // the chance of none: exp(-sqrt(2) / 0.6), about 0.095.
  const double p0 = std::exp(-std::pow(mu, 2 - p) / (phi * (2 - p)));
  EXPECT_NEAR(zeros / kDraws, p0, 4 * std::sqrt(p0 * (1 - p0) / kDraws));
  EXPECT_NEAR(mean, mu, 4 * std::sqrt(phi * std::pow(mu, p) / kDraws));
  EXPECT_NEAR(ss / (kDraws - 1), phi * std::pow(mu, p), 0.05 * phi * std::pow(mu, p));
}

TEST(StreamVariates, EdgeCases) {
  qortest::runInStep([] {
    // a and b start equal; b replays by hand the uniforms that the variate functions take from a.
    RandStream* a = zrand_alloc_vru(99, 0);
    RandStream* b = zrand_alloc_vru(99, 0);
    ASSERT_NE(a, nullptr);
    // Two normals consume one pair of uniforms: the second is the held value.
    const double n1 = zrndnor(a), n2 = zrndnor(a);
    double u1, u2, r;
    // The polar method rejects pairs outside the unit circle, so this loop must draw again exactly
    // when zrndnor does.
    do {
      u1 = 2 * zrndmt(b) - 1;
      u2 = 2 * zrndmt(b) - 1;
      r = u1 * u1 + u2 * u2;
    } while (!(r < 1));
    const double f = std::sqrt(-2 * std::log(r) / r);
    // Exact equality needs the same operations in the same order on both sides; an algebraically
    // equal form of f can differ in the last bit.
    EXPECT_EQ(n1, u1 * f);
    EXPECT_EQ(n2, u2 * f);
    EXPECT_EQ(zrndmt(a), zrndmt(b));  // both streams at the same place again
    // Buffer mode: five normals, one held; the same as five single calls.
    RandStream* c = zrand_alloc_vru(5, 0);
    RandStream* d = zrand_alloc_vru(5, 0);
    double out[5];
    // With output_buffer set, one call fills buffer_count values and returns 0. Five normals take
    // three pairs, so the sixth stays cached.
    c->output_buffer = out;
    c->buffer_count = 5;
    EXPECT_EQ(zrndnor(c), 0);
    for (double v : out) EXPECT_EQ(v, zrndnor(d));
    EXPECT_EQ(c->normal_cached, 1);
    // While the buffer is set, a count of 0 does not bring back single draws: zrndmt returns 0.
    c->buffer_count = 0;
    EXPECT_EQ(zrndmt(c), 0);
    c->output_buffer = nullptr;
    // Beta(1, 1) is the uniform itself.
    EXPECT_EQ(zrndbet(a, 1, 1), zrndmt(b));
    // From here on a and b are no longer compared, so it does not matter how many uniforms a uses
    // up.
    EXPECT_TRUE(std::isnan(zrndbet(a, 0, 2)));
    EXPECT_TRUE(std::isnan(zrndbet(a, 2, qorMissing())));
    // Binomial results stay within 0 .. n on both paths.
    for (uint64_t n : {300u, 301u})
      for (int i = 0; i < 2000; i++) {
        const double x = zrndbin(n, a, 0.5);
        ASSERT_TRUE(x >= 0 && x <= (double)n && x == std::floor(x));
      }
    const double none[2] = {0, 0};
    EXPECT_EQ(zrndtbl(2, none, a), 3);
    int32_t st = 5;
    // With so small a mean the chance of a non-zero result is about 2e-6, and the fixed seed makes
    // the 0 repeatable.
    EXPECT_EQ(zrndtw12(a, &st, 1.5, 1e-12, 1), 0);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(zrndsp(), 0);
    EXPECT_EQ(zrndIsMT32(), 0);
    // A clone from a pool of its own: an independent stream of the same generator.
    MemPool* pool = xmpoolc(0, 1024, 2);
    RandStream* k1 = zrand_clone_vru(pool, 1, a);
    RandStream* k1b = zrand_clone_vru(nullptr, 1, a);
    RandStream* k2 = zrand_clone_vru(pool, 2, a);
    ASSERT_NE(k1, nullptr);
    ASSERT_NE(k2, nullptr);
    const double x1 = zrndmt(k1), x2 = zrndmt(k2);
    // Parent and clone number fix the sequence: k1 and k1b agree although k1b was made without the
    // pool, while number 2 gives another value.
    EXPECT_EQ(x1, zrndmt(k1b));
    EXPECT_NE(x1, x2);
    EXPECT_EQ(zrand_clone_vru(pool, 1, nullptr), nullptr);
    // k1 and k2 live in the pool and go with it, so this comes after their last use.
    xmpoold(pool);
    zrndfre(a);
    zrndfre(b);
    zrndfre(c);
    zrndfre(d);
    zrndfre(nullptr);
  });
}

std::string Macro(const char* name) {
  char* text = nullptr;
  int64_t length = 0;
  char buffer[64];
  Gcb* g = qorGcb();
  void* anchor = xalanch(g ? static_cast<void*>(g->task) : nullptr);
  if (xjsymgc(anchor, name, (int64_t)std::strlen(name), &text, &length, 0, buffer) != 0 || !text) return "<unset>";
  // Copied before xjsymfr gives the text back; the length comes from the call, not from a
  // terminator.
  std::string s(text, (size_t)length);
  xjsymfr(text);
  return s;
}

TEST(StreamVariates, SeedMacros) {
  qortest::runInStep([] {
    RandStream* s = zrndalo(123456789);
    ASSERT_NE(s, nullptr);
    // The seed is right-aligned in 20 characters, enough for the largest unsigned 64-bit number:
    // here 11 blanks and 9 digits.
    EXPECT_EQ(Macro("SYSRANDOM"), "           123456789");
    EXPECT_EQ(Macro("SYSRANEND"), "           123456789");
    // An unsigned seed above 2^63 prints as itself.
    s->seed = 9223372036854775813ull;
    zrand_macros(0, s);
    EXPECT_EQ(Macro("SYSRANDOM"), " 9223372036854775813");
    // A null stream sets nothing.
    s->seed = 77;
    zrand_macros(0, nullptr);
    EXPECT_EQ(Macro("SYSRANDOM"), " 9223372036854775813");
    zrndfre(s);
    // Seed 0: the stream draws its own seed and both macros show it.
    RandStream* t = zrndalo(0);
    EXPECT_NE(t->seed, 0u);
    // stoull skips the leading blanks of the padded value.
    EXPECT_EQ(std::stoull(Macro("SYSRANDOM")), t->seed);
    zrndfre(t);
  });
}

}  // namespace
