// Exact p-values of Wilks' lambda, the Hotelling-Lawley trace and Roy's
// greatest root against values computed independently (the inverted
// characteristic function of a product of betas, and the joint density of the
// roots integrated over the region), and for more roots than those cover,
// against a Wishart simulation made here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "ktl_program.h"
#include "multivariate/exact/ktl_exact.h"
#include "multivariate/ktl_multivariate.h"
#include "qor/distributions/elementary_functions.h"
#include "qor/distributions/incomplete_gamma_beta.h"
#include "qor/status.h"
#include "qor_test.h"

namespace {

struct ExactCase {
  char stat;
  int p, q, nu;
  double value, pvalue;
  std::string why;
};

std::vector<ExactCase> exactCases() {
  const auto rows = qortest::readCsvRows(QOR_SHARED_DIR "/reference/ktl-multivariate/exact_pvalues.csv");
  std::vector<ExactCase> out;
  if (rows.empty()) return out;
  auto col = [&](const char* name) {
    for (size_t c = 0; c < rows[0].size(); c++)
      if (rows[0][c] == name) return c;
    return (size_t)0;
  };
  for (size_t i = 1; i < rows.size(); i++) {
    const auto& r = rows[i];
    out.push_back({r[col("stat")][0], std::stoi(r[col("p")]), std::stoi(r[col("q")]), std::stoi(r[col("nu")]),
                   std::stod(r[col("value")]), std::stod(r[col("pvalue")]), r[col("why")]});
  }
  return out;
}

// The exact p-value as the MultStat table gets it: the statistic as
// zmulcom forms it (Roy's Theta = theta / (1 - theta)), T = nu + q + 1.
double exactP(char stat, int p, int q, double nu, double value) {
  double F, numdf, dendf;
  const double T = nu + q + 1;
  switch (stat) {
    case 'W': return zmultf('1', q, p, value, T, &F, &numdf, &dendf);
    case 'H': return zmultf('3', q, p, value, T, &F, &numdf, &dendf);
    default: return zmultf('4', q, p, value / (1 - value), T, &F, &numdf, &dendf);
  }
}

TEST(KtlExactMultivariate, PValuesEqualTheReferences) {
  const std::vector<ExactCase> cases = exactCases();
  ASSERT_EQ(cases.size(), 25u);
  for (const ExactCase& c : cases) {
    SCOPED_TRACE(std::string(1, c.stat) + ": " + c.why);
    const double got = exactP(c.stat, c.p, c.q, c.nu, c.value);
    EXPECT_NEAR(got, c.pvalue, 1e-6) << c.stat << " " << c.why << ": " << got;
  }
}

// The closed upper-region expression of P(theta_max <= x) for s roots
// (the sum over j < s of the recurrence T_j, R_j, plus I_x(m + 1, n + 1) for
// odd s and 1 for even s), evaluated here apart from the procedure.
double royClosedForm(double x, int s, double m, double n) {
  const double w = (m - 1 + s) * std::log(x) + std::lgamma(0.5) - std::lgamma(s / 2.0) +
                   std::lgamma(s / 2.0 - 0.5) - zlbeta(s / 2.0 + n + m + 1, s / 2.0 - 0.5) -
                   zlbeta(m + 0.5 + s / 2.0, n + 0.5 + s / 2.0) + (n + 1) * std::log(1 - x);
  const double W = std::trunc(w), f = w - W;
  double T = 0, R = 1, S = 0;
  for (int j = 1; j < s; j++) {
    T = ((m + n) * R - (s + m + 1 - j) * T) / (n + m + 1 + s - j);
    R = R * (s - j) * (s + 2 * m + 1 - j) / (j * (2 * m + 2 * n + 2 * s + 1 - j));
    S += (j % 2 ? -1 : 1) * std::exp(f - (j - 1) * std::log(x)) * T;
  }
  double ix = 0, density = 0;
  EXPECT_EQ(zibeta(&ix, &density, x, m + 1, n + 1), 0);
  return S * std::exp(W) / (m + n) + (s % 2 ? ix : 1.0);
}

// Where the closed form would serve (the upper region, P(theta_max <= x) of
// 0.85 and more) the series continuation is exact, and the closed form is
// not: it is the leading part of the upper tail, whose remainder vanishes
// only far out, for odd s as for even s (where it takes 1 in place of a
// term). That is the 1.4e-4: at s = 2, m = 1, n = 2 and theta 0.8 (P 0.89)
// the closed form gives 0.10752 for the exact 0.107661824. Its switching rule
// starts from the 0.85 quantile of Beta(m + 1/2 + s/2, n + 1/2 + s/2), where
// the expression lies at 0.3 to 0.6 for every s, m, n tried, so it finds no
// threshold and the series serves. The exact values: the joint density of
// the two roots integrated over the region (polynomials for these m and n),
// and for s = 3 the reference cases.
TEST(KtlExactMultivariate, SeriesIsExactInTheUpperRegion) {
  const struct {
    int p, q, nu;
    double theta, exact, closedOffAbove, closedOffBelow;  // the closed form's distance lies between
  } cases[] = {
      {5, 2, 10, 0.8, 0.107661824, 1e-4, 2e-4},
      {5, 2, 10, 0.9, 0.017011297, 1e-6, 2e-6},
      {5, 2, 10, 0.95, 0.002369073412109381, 1e-8, 2e-8},
      {3, 4, 30, 0.5, 0.00621055858206887, 1e-7, 1e-6},
      {3, 3, 20, 0.8, 2.42266093803931e-05, 0, 1e-11},
  };
  for (const auto& c : cases) {
    const int s = std::min(c.p, c.q);
    const double m = (std::abs(c.q - c.p) - 1) / 2.0, n = (c.nu - c.p - 1) / 2.0;
    SCOPED_TRACE("s=" + std::to_string(s) + " m=" + std::to_string(m) + " n=" + std::to_string(n) + " theta=" +
                 std::to_string(c.theta));
    const double series = exactP('R', c.p, c.q, c.nu, c.theta);
    EXPECT_NEAR(series, c.exact, 1e-12 + 1e-10 * c.exact) << series;
    const double off = std::fabs(1 - royClosedForm(c.theta, s, m, n) - c.exact);
    EXPECT_GE(off, c.closedOffAbove);
    EXPECT_LE(off, c.closedOffBelow);
  }
}

// Wilks' lambda, the trace and the largest root of E^-1 H for H ~ W_p(q, I)
// and E ~ W_p(nu, I), drawn `draws` times with a fixed seed.
struct Simulated {
  std::vector<double> wilks, trace, roy;
};

// Lower Cholesky factor of a p x p matrix (row-major), in place.
void cholesky(std::vector<double>& a, int p) {
  for (int j = 0; j < p; j++) {
    double d = a[j * p + j];
    for (int k = 0; k < j; k++) d -= a[j * p + k] * a[j * p + k];
    d = std::sqrt(d);
    a[j * p + j] = d;
    for (int i = j + 1; i < p; i++) {
      double v = a[i * p + j];
      for (int k = 0; k < j; k++) v -= a[i * p + k] * a[j * p + k];
      a[i * p + j] = v / d;
    }
    for (int i = 0; i < j; i++) a[i * p + j] = 0;
  }
}

// The largest eigenvalue of a symmetric matrix by cyclic Jacobi rotations.
double largestEigenvalue(std::vector<double> a, int p) {
  for (int sweep = 0; sweep < 50; sweep++) {
    double off = 0;
    for (int i = 0; i < p; i++)
      for (int j = i + 1; j < p; j++) off += a[i * p + j] * a[i * p + j];
    if (off < 1e-22) break;
    for (int i = 0; i < p; i++)
      for (int j = i + 1; j < p; j++) {
        if (a[i * p + j] == 0) continue;
        const double theta = (a[j * p + j] - a[i * p + i]) / (2 * a[i * p + j]);
        const double t = (theta >= 0 ? 1 : -1) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1), sn = t * c;
        for (int k = 0; k < p; k++) {
          const double x = a[k * p + i], y = a[k * p + j];
          a[k * p + i] = c * x - sn * y;
          a[k * p + j] = sn * x + c * y;
        }
        for (int k = 0; k < p; k++) {
          const double x = a[i * p + k], y = a[j * p + k];
          a[i * p + k] = c * x - sn * y;
          a[j * p + k] = sn * x + c * y;
        }
      }
  }
  double best = a[0];
  for (int i = 1; i < p; i++) best = std::fmax(best, a[i * p + i]);
  return best;
}

Simulated simulate(int p, int q, int nu, int draws) {
  std::mt19937_64 rng(20261219);
  std::normal_distribution<double> z;
  Simulated out;
  std::vector<double> H(p * p), E(p * p), row(p), M(p * p);
  for (int d = 0; d < draws; d++) {
    std::fill(H.begin(), H.end(), 0.0);
    std::fill(E.begin(), E.end(), 0.0);
    for (int r = 0; r < q + nu; r++) {
      for (int j = 0; j < p; j++) row[j] = z(rng);
      std::vector<double>& S = r < q ? H : E;
      for (int i = 0; i < p; i++)
        for (int j = 0; j <= i; j++) S[i * p + j] += row[i] * row[j];
    }
    for (int i = 0; i < p; i++)
      for (int j = 0; j < i; j++) H[j * p + i] = H[i * p + j], E[j * p + i] = E[i * p + j];
    // M = L^-1 H L^-T with E = L L': its eigenvalues are those of E^-1 H.
    std::vector<double> L = E, T(p * p);
    cholesky(L, p);
    for (int c = 0; c < p; c++)  // T = L^-1 H
      for (int i = 0; i < p; i++) {
        double v = H[i * p + c];
        for (int k = 0; k < i; k++) v -= L[i * p + k] * T[k * p + c];
        T[i * p + c] = v / L[i * p + i];
      }
    for (int r = 0; r < p; r++)  // M = T L^-T, by rows of T
      for (int i = 0; i < p; i++) {
        double v = T[r * p + i];
        for (int k = 0; k < i; k++) v -= L[i * p + k] * M[r * p + k];
        M[r * p + i] = v / L[i * p + i];
      }
    double trace = 0, logDet = 0;
    std::vector<double> I = M;
    for (int i = 0; i < p; i++) trace += M[i * p + i], I[i * p + i] += 1;
    cholesky(I, p);
    for (int i = 0; i < p; i++) logDet += 2 * std::log(I[i * p + i]);
    out.wilks.push_back(std::exp(-logDet));
    out.trace.push_back(trace);
    out.roy.push_back(largestEigenvalue(M, p));
  }
  return out;
}

// For more roots than the references cover the continuation is held against
// the simulation: at each statistic's simulated 20th and 70th percentiles
// of significance the exact p-value is the fraction of draws beyond it.
TEST(KtlExactMultivariate, MoreRootsAgreeWithAWishartSimulation) {
  const struct {
    int p, q, nu;
  } cases[] = {{4, 4, 20}, {5, 6, 25}};
  const int draws = 50000;  // the deciding fraction to within 0.002 (one standard error)
  for (const auto& c : cases) {
    SCOPED_TRACE("s = " + std::to_string(std::min(c.p, c.q)));
    Simulated sim = simulate(c.p, c.q, c.nu, draws);
    std::sort(sim.wilks.begin(), sim.wilks.end());
    std::sort(sim.trace.begin(), sim.trace.end());
    std::sort(sim.roy.begin(), sim.roy.end());
    for (double tail : {0.2, 0.7}) {
      const size_t lowIndex = (size_t)(tail * draws), highIndex = (size_t)((1 - tail) * draws);
      // Wilks: P(Lambda <= v); the trace and Roy: P(statistic >= v).
      const double w = sim.wilks[lowIndex], u = sim.trace[highIndex], r = sim.roy[highIndex];
      EXPECT_NEAR(exactP('W', c.p, c.q, c.nu, w), tail, 0.01) << "Wilks at " << w;
      EXPECT_NEAR(exactP('H', c.p, c.q, c.nu, u), tail, 0.01) << "trace at " << u;
      EXPECT_NEAR(exactP('R', c.p, c.q, c.nu, r / (1 + r)), tail, 0.01) << "Roy at " << r;
    }
  }
}

// The ends of the distributions: a statistic at the origin, tails below the
// continuation's resolution, and more than 30 roots, which have no exact
// p-value: missing, and noted once for the table.
TEST(KtlExactMultivariate, EndsOfTheDistributionsAndFailures) {
  const struct {
    char stat;
    int p, q, nu;
    double value, want;  // NaN: missing
  } cases[] = {
      {'H', 3, 3, 20, 0.0, 1.0},          // U = 0: probability 0 below it
      {'W', 3, 3, 20, 1e-12, 0.0},        // the continuation reaches its cap: p 0
      {'H', 3, 3, 20, 1e6, 0.0},
      {'R', 3, 3, 20, 1 - 1e-9, 1e-6},    // the cap 0.999999 gives 1e-6, not 0
      {'W', 31, 31, 40, 0.5, NAN},        // s above 30
      {'H', 31, 31, 40, 1.0, NAN},
      {'R', 31, 32, 40, 0.5, NAN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.stat) + " s=" + std::to_string(std::min(c.p, c.q)) + " at " +
                 std::to_string(c.value));
    const double got = exactP(c.stat, c.p, c.q, c.nu, c.value);
    if (std::isnan(c.want)) {
      EXPECT_TRUE(qorIsMissing(got)) << got;
    } else {
      EXPECT_NEAR(got, c.want, 1e-9) << got;
    }
  }
  // zmulcom with 31 roots: the exact p-values are missing and 193/20 is logged once.
  std::vector<double> theta(31);
  for (int i = 0; i < 31; i++) theta[i] = 0.9 - 0.02 * i;
  MultStatResult res;
  int32_t error = 1;
  qortest::clearLog();
  qortest::runInStep([&] { ASSERT_TRUE(zmulcom(theta.data(), 31, 31, 0, &error, 1, 60, &res)); });
  for (int k = 0; k < 4; k++) {
    if (k != 1) { EXPECT_TRUE(qorIsMissing(res.exact[k].p)) << k; }
  }
  int notes = 0;
  for (const auto& e : qortest::logEntries()) notes += e.catalog == 193 && e.number == 20;
  EXPECT_EQ(notes, 1);
}

}  // namespace
