// Variates against their exact distributions (Kolmogorov-Smirnov or
// chi-square at n = 100,000 with fixed seeds), and their particular cases.
#include <cfloat>
#include <fstream>
#include <sstream>

#include "random_test_support.h"

using namespace rngtest;

namespace {

class Variates : public RngTest {};

const int kN = 100000;
const double kSeed = 20261216;

// Each sample comes from a generator of its own, so one case does not depend on the cases run
// before it, and adding or reordering cases leaves the other samples unchanged.
std::vector<double> sample(const std::function<double(VariateGen*)>& draw, double seed = kSeed,
                           const char* method = "MTHYBRID") {
  GenPtr g = newGen(method, seed);
  std::vector<double> v(kN);
  for (double& x : v) x = draw(g.get());
  return v;
}

// Reference tables of the gamma and beta distributions check the test's own
// distribution functions first.
std::vector<std::vector<double>> readCsv(const std::string& path) {
  // A file that cannot be opened gives no rows rather than an error, so a caller has to check that
  // it got some.
  std::ifstream in(path);
  std::string line;
  std::vector<std::vector<double>> rows;
  std::getline(in, line);
  while (std::getline(in, line)) {
    // A blank line leaves this row empty and a missing last cell leaves it short, so the callers
    // test the size before they index.
    std::vector<double> row;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, ',')) row.push_back(std::strtod(cell.c_str(), nullptr));
    rows.push_back(row);
  }
  return rows;
}

TEST_F(Variates, TestDistributionFunctionsMatchReferenceTables) {
  auto gamma = readCsv(qortest::sharedPath("reference/distributions/gamma.csv"));
  ASSERT_FALSE(gamma.empty());
  int checked = 0;
  for (const auto& r : gamma) {  // x, shape, cdf
    // The size test stands first because the others index the row. Writing !(r[0] > 0) rather than
    // r[0] <= 0 also drops a row whose x is NaN.
    if (r.size() < 3 || !(r[0] > 0) || r[1] > 200 || r[1] < 0.05 || r[2] < 1e-12) continue;
    EXPECT_NEAR(gammaP(r[1], r[0]), r[2], 1e-9 * std::max(1.0, r[2])) << r[0] << " " << r[1];
    ++checked;
  }
  // Keeps the loop from passing without having compared anything, should the filter drop nearly
  // every row.
  EXPECT_GT(checked, 10);
  auto beta = readCsv(qortest::sharedPath("reference/distributions/beta.csv"));
  checked = 0;
  for (const auto& r : beta) {  // x, a, b, cdf
    if (r.size() < 4 || !(r[0] > 0 && r[0] < 1) || r[1] > 200 || r[2] > 200 || r[3] < 1e-12) continue;
    EXPECT_NEAR(betaI(r[1], r[2], r[0]), r[3], 1e-9) << r[0] << " " << r[1] << " " << r[2];
    ++checked;
  }
  EXPECT_GT(checked, 10);
}

struct ContinuousCase {
  const char* label;
  std::function<double(VariateGen*)> draw;
  std::function<double(double)> cdf;
};

// With x = df / (df + t*t), betaI(df/2, 1/2, x) is the probability of exceeding |t| in either
// direction, and half of it is one tail. For t = 1 and df = 1, x is 0.5, betaI gives 0.5, the tail
// is 0.25 and the result 0.75. At t = 0 the tail is 0.5, which the second branch returns
// unchanged.
double tCdf(double t, double df) {
  double x = df / (df + t * t);
  double tail = 0.5 * betaI(df / 2, 0.5, x);
  return t > 0 ? 1 - tail : tail;
}

TEST_F(Variates, ContinuousVariatesPassKolmogorovSmirnov) {
  const double pi = 3.14159265358979323846;
  // Related laws share one function: CHISQUARE(5) is twice a gamma of shape 2.5, hence gammaP(2.5,
  // x / 2), and F(4,7) maps x to 4x / (4x + 7), a beta of shapes 2 and 3.5. WEIBULL takes the
  // shape before the scale. The two TRIANGLE branches meet at the mode: 0.09 / 0.3 and 1 - 0.49 /
  // 0.7 are both 0.3.
  std::vector<ContinuousCase> cases = {
      {"UNIFORM", [](VariateGen* g) { return g->get_one.UNIFORM(g); }, [](double x) { return x; }},
      {"EXPONENTIAL", [](VariateGen* g) { return g->get_one.EXPONENTIAL(g); },
       [](double x) { return 1 - std::exp(-x); }},
      {"NORMAL", [](VariateGen* g) { return g->get_one.NORMAL(g); }, normalCdf},
      {"LOGNORMAL", [](VariateGen* g) { return g->get_one.LOGNORMAL(g); },
       [](double x) { return normalCdf(std::log(x)); }},
      {"CAUCHY", [](VariateGen* g) { return g->get_one.CAUCHY(g); },
       [pi](double x) { return 0.5 + std::atan(x) / pi; }},
      {"GAMMA(0.5)", [](VariateGen* g) { return g->get_one.GAMMA(g, 0.5); },
       [](double x) { return gammaP(0.5, x); }},
      {"GAMMA(0.3)", [](VariateGen* g) { return g->get_one.GAMMA(g, 0.3); },
       [](double x) { return gammaP(0.3, x); }},
      {"GAMMA(1)", [](VariateGen* g) { return g->get_one.GAMMA(g, 1); }, [](double x) { return gammaP(1, x); }},
      {"GAMMA(3.7)", [](VariateGen* g) { return g->get_one.GAMMA(g, 3.7); },
       [](double x) { return gammaP(3.7, x); }},
      {"GAMMA(40)", [](VariateGen* g) { return g->get_one.GAMMA(g, 40); }, [](double x) { return gammaP(40, x); }},
      {"ERLANG(3)", [](VariateGen* g) { return g->get_one.ERLANG(g, 3); }, [](double x) { return gammaP(3, x); }},
      {"CHISQUARE(5)", [](VariateGen* g) { return g->get_one.CHISQUARE(g, 5); },
       [](double x) { return gammaP(2.5, x / 2); }},
      {"T(5)", [](VariateGen* g) { return g->get_one.T(g, 5); }, [](double x) { return tCdf(x, 5); }},
      {"T(0.5)", [](VariateGen* g) { return g->get_one.T(g, 0.5); }, [](double x) { return tCdf(x, 0.5); }},
      {"F(4,7)", [](VariateGen* g) { return g->get_one.F(g, 4, 7); },
       [](double x) { return betaI(2, 3.5, 4 * x / (4 * x + 7)); }},
      {"F(1,0.8)", [](VariateGen* g) { return g->get_one.F(g, 1, 0.8); },
       [](double x) { return betaI(0.5, 0.4, x / (x + 0.8)); }},
      {"TRIANGLE(0.3)", [](VariateGen* g) { return g->get_one.TRIANGLE(g, 0.3); },
       [](double x) { return x <= 0.3 ? x * x / 0.3 : 1 - (1 - x) * (1 - x) / 0.7; }},
      {"WEIBULL(1.5,2)", [](VariateGen* g) { return g->get_one.WEIBULL(g, 1.5, 2); },
       [](double x) { return 1 - std::exp(-std::pow(x / 2, 1.5)); }},
  };
  // Covers shapes below 1, above 1, on opposite sides of 1 in both orders, and equal to 1, since a
  // beta's density changes its form between these ranges.
  const double betaShapes[][2] = {{0.5, 0.5}, {0.3, 0.8}, {2, 3}, {30, 4.5}, {0.5, 3},
                                  {4, 0.2},   {2, 1},     {1, 1}, {1, 2.5}};
  for (const auto& ab : betaShapes) {
    // Captured by value, because the lambdas run in a later loop, after these locals are gone.
    double a = ab[0], b = ab[1];
    cases.push_back({"BETA", [a, b](VariateGen* g) { return g->get_one.BETA(g, a, b); },
                     [a, b](double x) { return betaI(a, b, x); }});
  }
  for (const auto& c : cases) {
    std::vector<double> v = sample(c.draw);
    double d = ksDistance(v, c.cdf);
    EXPECT_LT(d, ksCritical(v.size())) << c.label;
  }
}

// P(X <= k) of discrete laws, and the exact laws of the two normal approximations.
struct DiscreteCase {
  const char* label;
  std::function<double(VariateGen*)> draw;
  // Probability of exactly k, not the cumulative one.
  std::function<double(long)> pmf;
  // Range of k handed to chiSquare. Where the law has no upper end, hi lies far out in the tail:
  // for GEOMETRIC(0.2) the chance of going beyond 60 is 0.8^60, about 1.5e-6.
  long lo, hi;
};

// Works in logarithms because factorials beyond 170! leave the range of double. For n = 4 and k =
// 2 it gives ln 24 - ln 2 - ln 2 = ln 6.
double logChoose(double n, double k) { return std::lgamma(n + 1) - std::lgamma(k + 1) - std::lgamma(n - k + 1); }
// Needs 0 < p < 1: at either end a zero count times an infinite logarithm gives NaN. log1p(-p)
// keeps ln(1 - p) accurate when p is small, as with 0.01.
std::function<double(long)> binomialPmf(long n, double p) {
  return [n, p](long k) {
    if (k < 0 || k > n) return 0.0;
    return std::exp(logChoose((double)n, (double)k) + k * std::log(p) + (n - k) * std::log1p(-p));
  };
}
std::function<double(long)> poissonPmf(double m) {
  return [m](long k) { return k < 0 ? 0.0 : std::exp(k * std::log(m) - m - std::lgamma(k + 1.0)); };
}

TEST_F(Variates, DiscreteVariatesPassChiSquare) {
  const double probs3[3] = {0.2, 0.5, 0.3};
  // These add up to 0.5. The matching case expects the other 0.5 on 3, one past the last index.
  const double probsShort[2] = {0.2, 0.3};
  // The normal approximations are the method for large counts; their exact
  // law is the rounded normal.
  auto roundedNormal = [](double mean, double sd, double shift) {
    return [=](long k) {
      // Zero takes the whole left tail, so the mass that the normal puts below it is not lost.
      if (k == 0) return normalCdf((1 - shift - mean) / sd);
      // With shift 0.5, k collects the normal's mass from k - 0.5 to k + 0.5. For mean 100, sd 10
      // and k = 100 that is normalCdf(0.05) - normalCdf(-0.05), about 0.040.
      return normalCdf((k + 1 - shift - mean) / sd) - normalCdf((k - shift - mean) / sd);
    };
  };
  // GEOMETRIC counts trials and starts at 1; NEGBINOMIAL counts failures and starts at 0, where
  // its probability is 0.4^3 = 0.064. With probability 0.0005 the draws spread too thinly over
  // single values, so they are grouped: block b holds 100b + 1 to 100b + 100, and block 0 has
  // probability 1 - 0.9995^100, about 0.049. The TABLE lambdas refer to the arrays above, which
  // must outlive this list.
  std::vector<DiscreteCase> cases = {
      {"BERNOULLI(0.3)", [](VariateGen* g) { return g->get_one.BERNOULLI(g, 0.3); },
       [](long k) { return k == 1 ? 0.3 : k == 0 ? 0.7 : 0.0; }, 0, 1},
      {"BINOMIAL(20,0.3)", [](VariateGen* g) { return g->get_one.BINOMIAL(g, 20, 0.3); }, binomialPmf(20, 0.3), 0, 20},
      {"BINOMIAL(10,0.9)", [](VariateGen* g) { return g->get_one.BINOMIAL(g, 10, 0.9); }, binomialPmf(10, 0.9), 0, 10},
      {"BINOMIAL(400,0.01)", [](VariateGen* g) { return g->get_one.BINOMIAL(g, 400, 0.01); },
       binomialPmf(400, 0.01), 0, 30},
      {"BINOMIAL(1000,0.5)", [](VariateGen* g) { return g->get_one.BINOMIAL(g, 1000, 0.5); },
       roundedNormal(500, std::sqrt(250.0), 0.5), 400, 600},
      {"POISSON(2.5)", [](VariateGen* g) { return g->get_one.POISSON(g, 2.5); }, poissonPmf(2.5), 0, 25},
      {"POISSON(3)", [](VariateGen* g) { return g->get_one.POISSON(g, 3); }, poissonPmf(3), 0, 25},
      {"POISSON(8.5)", [](VariateGen* g) { return g->get_one.POISSON(g, 8.5); }, poissonPmf(8.5), 0, 40},
      {"POISSON(30)", [](VariateGen* g) { return g->get_one.POISSON(g, 30); }, poissonPmf(30), 0, 80},
      {"POISSON(60.25)", [](VariateGen* g) { return g->get_one.POISSON(g, 60.25); }, poissonPmf(60.25), 0, 120},
      {"POISSON(100)", [](VariateGen* g) { return g->get_one.POISSON(g, 100); }, roundedNormal(100, 10, 0.5), 0, 170},
      {"GEOMETRIC(0.2)", [](VariateGen* g) { return g->get_one.GEOMETRIC(g, 0.2); },
       [](long k) { return k < 1 ? 0.0 : std::pow(0.8, k - 1) * 0.2; }, 1, 60},
      {"GEOMETRIC(0.0005) in hundreds", [](VariateGen* g) { return std::floor((g->get_one.GEOMETRIC(g, 0.0005) - 1) / 100); },
       [](long b) { return std::pow(0.9995, 100.0 * b) - std::pow(0.9995, 100.0 * (b + 1)); }, 0, 150},
      {"HYPERGEOMETRIC(50,20,10)", [](VariateGen* g) { return g->get_one.HYPERGEOMETRIC(g, 50, 20, 10); },
       [](long k) { return k < 0 || k > 10 ? 0.0 : std::exp(logChoose(20, k) + logChoose(30, 10 - k) - logChoose(50, 10)); },
       0, 10},
      {"NEGBINOMIAL(0.4,3)", [](VariateGen* g) { return g->get_one.NEGBINOMIAL(g, 0.4, 3); },
       [](long k) { return std::exp(logChoose(k + 2.0, k) + 3 * std::log(0.4) + k * std::log(0.6)); }, 0, 60},
      {"TABLE", [&probs3](VariateGen* g) { return g->get_one.TABLE(g, 3, probs3); },
       [](long k) { return k == 1 ? 0.2 : k == 2 ? 0.5 : k == 3 ? 0.3 : 0.0; }, 1, 3},
      {"TABLE short of 1", [&probsShort](VariateGen* g) { return g->get_one.TABLE(g, 2, probsShort); },
       [](long k) { return k == 1 ? 0.2 : k == 2 ? 0.3 : k == 3 ? 0.5 : 0.0; }, 1, 3},
  };
  for (const auto& c : cases) {
    std::vector<double> v = sample(c.draw);
    ChiSquare cs = chiSquare(v, c.pmf, c.lo, c.hi);
    ASSERT_GT(cs.df, 0) << c.label;
    EXPECT_LT(cs.statistic, chiSquareCritical(cs.df)) << c.label << " df " << cs.df;
  }
}

// The method name goes through sample() to newGen with one seed for the whole list. The
// distribution function of a uniform on 0 to 1 is x itself.
TEST_F(Variates, EveryGeneratorsDefaultUniformPassesKolmogorovSmirnov) {
  for (const char* name : {"LCG31", "MT1998", "MTHYBRID", "MT32", "MT64", "MH3", "XOR64", "XOR128", "XOR1024",
                           "XOR4096", "XORGENS", "FRY2X32", "FRY2X64", "FRY4X64", "PCG32I", "PCG64I"}) {
    std::vector<double> v = sample([](VariateGen* g) { return g->get_one.UNIFORM(g); }, 4242, name);
    EXPECT_LT(ksDistance(v, [](double x) { return x; }), ksCritical(v.size())) << name;
  }
}

// A uniform routine that always returns 1.
double alwaysOne(void*) { return 1.0; }

TEST_F(Variates, InvalidParametersGiveTheMissingValue) {
  GenPtr g = newGen("MT32", 11);
  VariateOneTable& v = g->get_one;
  // The position in this list is the number shown on failure, counted from 0: case 3 is BETA(0,
  // 0.5). Of the HYPERGEOMETRIC entries, (10, 11, 2) marks more items than the population holds
  // and (10, 2, 11) draws more.
  const double values[] = {
      v.CHISQUARE(g.get(), 0),      v.T(g.get(), 0.05),          v.BETA(g.get(), -1, 2),
      v.BETA(g.get(), 0, 0.5),      v.BERNOULLI(g.get(), 1.5),   v.BERNOULLI(g.get(), -0.1),
      v.TRIANGLE(g.get(), 1.1),     v.WEIBULL(g.get(), 0, 1),    v.WEIBULL(g.get(), 1, -1),
      v.NEGBINOMIAL(g.get(), 0, 2), v.NEGBINOMIAL(g.get(), 0.5, 0), v.HYPERGEOMETRIC(g.get(), 0, 0, 0),
      v.HYPERGEOMETRIC(g.get(), 10, 11, 2), v.HYPERGEOMETRIC(g.get(), 10, 2, 11), v.F(g.get(), 0, 1),
      v.F(g.get(), 1, -2),          v.GAMMA(g.get(), std::nan("")), v.POISSON(g.get(), std::nan("")),
      v.GEOMETRIC(g.get(), std::nan("")),
  };
  // Comparing bits works for a NaN too, which is unequal even to itself, and demands exactly the
  // missing value.
  for (size_t i = 0; i < sizeof values / sizeof values[0]; ++i)
    EXPECT_EQ(qorDoubleBits(values[i]), qorDoubleBits(qorMissing())) << "case " << i;
  // Values on the valid side of the limits: T accepts 0.1 though it refuses 0.05, and a success
  // probability of 1 gives one trial for GEOMETRIC and no failures for NEGBINOMIAL.
  EXPECT_FALSE(qorIsMissing(v.T(g.get(), 0.1)));
  EXPECT_EQ(v.GEOMETRIC(g.get(), 1), 1.0);
  EXPECT_EQ(v.NEGBINOMIAL(g.get(), 1, 2), 0.0);
}

TEST_F(Variates, SpecialFormsFollowTheirUniforms) {
  // The two generators have to stay in step, so a variate tested here must use up exactly one
  // uniform; one more or less would spoil the comparisons after it as well.
  GenPtr g = newGen("MT64", 5);
  GenPtr u = newGen("MT64", 5);  // the same uniforms, drawn directly
  for (int i = 0; i < 20; ++i) {
    EXPECT_DOUBLE_EQ(g->get_one.GAMMA(g.get(), 1), -std::log(u->get_one.UNIFORM(u.get())));
    EXPECT_DOUBLE_EQ(g->get_one.BETA(g.get(), 1, 1), u->get_one.UNIFORM(u.get()));
    EXPECT_DOUBLE_EQ(g->get_one.BETA(g.get(), 2, 1), std::sqrt(u->get_one.UNIFORM(u.get())));
    EXPECT_DOUBLE_EQ(g->get_one.BETA(g.get(), 1, 4), 1 - std::pow(u->get_one.UNIFORM(u.get()), 0.25));
    EXPECT_DOUBLE_EQ(g->get_one.EXPONENTIAL(g.get()), -std::log(u->get_one.UNIFORM(u.get())));
    // Held in a variable because the expected value needs it twice, and a second call would give
    // the next uniform.
    double c = u->get_one.UNIFORM(u.get());
    // Inverse of the triangle's distribution function with mode h. The second branch is 1 -
    // sqrt((1 - h)(1 - c)) multiplied out for h = 0.5, so it does not hold for another mode. Both
    // branches give 0.5 at c = 0.5.
    EXPECT_DOUBLE_EQ(g->get_one.TRIANGLE(g.get(), 0.5),
                     c <= 0.5 ? std::sqrt(0.5 * c) : 1 - std::sqrt(1 - 0.5 - c * 0.5));
  }
}

TEST_F(Variates, FOfABetaDrawOfOneIsTheLargestDouble) {
  GenPtr g = newGen("MT32", 3);
  g->stream.uniform = alwaysOne;  // BETA(2, 1) = U^(1/2) = 1 exactly
  // Confirms the premise first: F(4, 2) rests on a beta of shapes 4/2 and 2/2, and a draw of 1
  // would make the ratio b / (1 - b) divide by zero.
  EXPECT_EQ(g->get_one.BETA(g.get(), 2, 1), 1.0);
  EXPECT_EQ(g->get_one.F(g.get(), 4, 2), DBL_MAX);
}

TEST_F(Variates, NormalPairsAndRewinding) {
  GenPtr g = newGen("MTHYBRID", 17);
  double a = g->get_one.NORMAL(g.get());
  EXPECT_TRUE(g->stream.normal_cached);
  double spare = g->stream.normal_spare;
  EXPECT_EQ(g->get_one.NORMAL(g.get()), spare);
  EXPECT_FALSE(g->stream.normal_cached);
  // Rewinding restarts the pairs and discards a waiting deviate.
  zrand_rewind(&g->stream);
  EXPECT_EQ(g->get_one.NORMAL(g.get()), a);
  // This time a spare is waiting, left by the call above. Had it survived, NORMAL would return it
  // and not a.
  zrand_rewind(&g->stream);
  EXPECT_FALSE(g->stream.normal_cached);
  EXPECT_EQ(g->get_one.NORMAL(g.get()), a);
  // The polar pair from its two uniforms.
  GenPtr u = newGen("MTHYBRID", 17);
  double p, q, s;
  // Rejects points outside the unit circle. The order counts: the first uniform of the accepted
  // pair becomes p and leads to the value returned, the second becomes q and leads to the spare.
  do {
    p = 2 * u->get_one.UNIFORM(u.get()) - 1;
    q = 2 * u->get_one.UNIFORM(u.get()) - 1;
    s = p * p + q * q;
  } while (s >= 1);
  EXPECT_DOUBLE_EQ(a, p * std::sqrt(-2 * std::log(s) / s));
  EXPECT_DOUBLE_EQ(spare, q * std::sqrt(-2 * std::log(s) / s));
  // Caches are invalidated, BETA's kept.
  g->get_one.POISSON(g.get(), 3);
  g->get_one.GAMMA(g.get(), 2.5);
  g->get_one.BETA(g.get(), 2, 3);
  g->get_one.BINOMIAL(g.get(), 10, 0.2);
  zrand_rewind(&g->stream);
  // A negative lambda, shape, p or n matches no valid request, so the next draw cannot reuse
  // constants kept from before. The beta cache still holds the 2 of BETA(2, 3).
  EXPECT_EQ(g->stream.poisson_cache.lambda, -M_PI);
  EXPECT_EQ(g->stream.gamma_cache.shape, -M_PI);
  EXPECT_EQ(g->stream.binomial_cache.p, -M_PI);
  EXPECT_EQ(g->stream.binomial_cache.n, -9007199254740992ll);
  EXPECT_EQ(g->stream.beta_cache.a, 2.0);
}

TEST_F(Variates, BufferFillsMatchOneVariateDraws) {
  const double probs[2] = {0.4, 0.6};
  struct Pair {
    std::function<int32_t(VariateGen*)> fill;
    std::function<double(VariateGen*)> one;
  };
  std::vector<Pair> pairs = {
      {[](VariateGen* g) { return g->fill.BERNOULLI(g, 0.4); }, [](VariateGen* g) { return g->get_one.BERNOULLI(g, 0.4); }},
      {[](VariateGen* g) { return g->fill.BETA(g, 0.5, 3); }, [](VariateGen* g) { return g->get_one.BETA(g, 0.5, 3); }},
      {[](VariateGen* g) { return g->fill.BINOMIAL(g, 30, 0.2); }, [](VariateGen* g) { return g->get_one.BINOMIAL(g, 30, 0.2); }},
      {[](VariateGen* g) { return g->fill.CAUCHY(g); }, [](VariateGen* g) { return g->get_one.CAUCHY(g); }},
      {[](VariateGen* g) { return g->fill.CHISQUARE(g, 3); }, [](VariateGen* g) { return g->get_one.CHISQUARE(g, 3); }},
      {[](VariateGen* g) { return g->fill.ERLANG(g, 2); }, [](VariateGen* g) { return g->get_one.ERLANG(g, 2); }},
      {[](VariateGen* g) { return g->fill.EXPONENTIAL(g); }, [](VariateGen* g) { return g->get_one.EXPONENTIAL(g); }},
      {[](VariateGen* g) { return g->fill.F(g, 3, 5); }, [](VariateGen* g) { return g->get_one.F(g, 3, 5); }},
      {[](VariateGen* g) { return g->fill.GAMMA(g, 0.7); }, [](VariateGen* g) { return g->get_one.GAMMA(g, 0.7); }},
      {[](VariateGen* g) { return g->fill.GEOMETRIC(g, 0.3); }, [](VariateGen* g) { return g->get_one.GEOMETRIC(g, 0.3); }},
      {[](VariateGen* g) { return g->fill.HYPERGEOMETRIC(g, 20, 5, 4); },
       [](VariateGen* g) { return g->get_one.HYPERGEOMETRIC(g, 20, 5, 4); }},
      {[](VariateGen* g) { return g->fill.LOGNORMAL(g); }, [](VariateGen* g) { return g->get_one.LOGNORMAL(g); }},
      {[](VariateGen* g) { return g->fill.NEGBINOMIAL(g, 0.5, 2); }, [](VariateGen* g) { return g->get_one.NEGBINOMIAL(g, 0.5, 2); }},
      {[](VariateGen* g) { return g->fill.NORMAL(g); }, [](VariateGen* g) { return g->get_one.NORMAL(g); }},
      {[](VariateGen* g) { return g->fill.POISSON(g, 8.5); }, [](VariateGen* g) { return g->get_one.POISSON(g, 8.5); }},
      {[&probs](VariateGen* g) { return g->fill.TABLE(g, 2, probs); }, [&probs](VariateGen* g) { return g->get_one.TABLE(g, 2, probs); }},
      {[](VariateGen* g) { return g->fill.T(g, 4); }, [](VariateGen* g) { return g->get_one.T(g, 4); }},
      {[](VariateGen* g) { return g->fill.TRIANGLE(g, 0.2); }, [](VariateGen* g) { return g->get_one.TRIANGLE(g, 0.2); }},
      {[](VariateGen* g) { return g->fill.UNIFORM(g); }, [](VariateGen* g) { return g->get_one.UNIFORM(g); }},
      {[](VariateGen* g) { return g->fill.WEIBULL(g, 2, 3); }, [](VariateGen* g) { return g->get_one.WEIBULL(g, 2, 3); }},
  };
  ASSERT_EQ(pairs.size(), 20u);
  GenPtr g = newGen("PCG64I", 8);
  double buffer[6];
  for (size_t i = 0; i < pairs.size(); ++i) {
    // A usable buffer with a count of zero is refused with 1, and so, next, is a null buffer with
    // a count of five.
    g->stream.buffer = buffer;
    g->stream.buffer_count = 0;
    EXPECT_EQ(pairs[i].fill(g.get()), 1) << i;
    g->stream.buffer = nullptr;
    g->stream.buffer_count = 5;
    EXPECT_EQ(pairs[i].fill(g.get()), 1) << i;
    g->stream.buffer = buffer;
    // Guard element: the count is still 5 from the step above, so a fill that wrote a sixth value
    // would overwrite this.
    buffer[5] = -7;
    // The fill and the single draws both begin from a rewound stream. Rewinding also drops a
    // normal deviate left waiting: five NORMAL draws use three pairs and leave one over.
    zrand_rewind(&g->stream);
    EXPECT_EQ(pairs[i].fill(g.get()), 0) << i;
    EXPECT_EQ(buffer[5], -7) << i;
    zrand_rewind(&g->stream);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(buffer[k], pairs[i].one(g.get())) << i << " " << k;
  }
}

TEST_F(Variates, GeneratorSetUpResetAndStateCopies) {
  EXPECT_EQ(zmrsrnd(nullptr), 1);
  EXPECT_EQ(zmrsetp(), 0);
  GenPtr a = newGen("MT32", 99);
  EXPECT_EQ(a->stream.ready, 1);
  // The pointer leads into the generator itself, so a plain copy of the struct would still point
  // at the source.
  EXPECT_EQ(a->stream.method, &a->stream.embedded_method);
  std::vector<double> first;
  for (int i = 0; i < 10; ++i) first.push_back(a->get_one.UNIFORM(a.get()));
  // A copy of the state continues the sequence where it stands.
  GenPtr b = newGen("MT32", 1);
  zmrsCloneState32(a.get(), b.get());
  EXPECT_EQ(b->stream.seed, 99u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(b->get_one.UNIFORM(b.get()), a->get_one.UNIFORM(a.get()));
  // Reset with the seed restarts it.
  EXPECT_EQ(zmrsReset32(99, a.get()), 0u);
  EXPECT_EQ(a->stream.requested_seed, 99.0);
  // By now a has drawn 20 values, yet after the reset it returns to the ten recorded first.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(a->get_one.UNIFORM(a.get()), first[i]);
  EXPECT_EQ(zmrsReset32(1, nullptr), RNG_ST_NULL);
}

}  // namespace
