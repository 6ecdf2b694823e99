// The quasi-likelihood terms: the closed forms against their integrals, the
// boundary expansion, the variance-form recognition and the numerical form.
#include <gtest/gtest.h>

#include <cmath>

#include "pl/tvl_quasi.h"

namespace tarnvel_fit_quasi_test {

namespace {

double variance(int32_t form, double t) {
  switch (form) {
    case 1: return 1.0;
    case 2: return t;
    case 3: return t * t;
    case 4: return t * t * t;
    case 5: return t * (1 - t);
    default: return t * t * (1 - t) * (1 - t);
  }
}

// The integral of (y - t)/V(t) from mu to y by the trapezoid rule.
double trapezoid(double (*V)(double, double), double p, double y, double mu) {
  const int n = 200000;
  const double h = (y - mu) / n;
  double sum = 0;
  for (int i = 0; i <= n; i++) {
    const double t = mu + i * h;
    const double f = (y - t) / V(p, t);
    sum += (i == 0 || i == n) ? f / 2 : f;
  }
  return sum * h;
}

TEST(TarnvelQuasiLikelihood, ClosedFormsDifferFromTheIntegralByTheirValueAtY) {
  // q(mu) - q(y) is the integral of (y - t)/V(t) from mu to y for every form.
  const double eps = 1e-10;
  struct Case {
    int32_t form;
    double y, mu;
  } cases[] = {{1, 2.5, -1.0}, {2, 3.0, 1.2}, {2, 0.5, 2.0}, {3, 2.0, 0.7}, {4, 1.5, 2.5},
               {5, 0.3, 0.6}, {5, 0.9, 0.2}, {6, 0.4, 0.7}};
  for (const Case& c : cases) {
    double slope = 0;
    const double q = tvlQlTerm(c.form, c.y, c.mu, eps, &slope);
    const double qy = tvlQlTerm(c.form, c.y, c.y, eps, nullptr);
    const double want = trapezoid([](double f, double t) { return variance((int32_t)f, t); }, c.form, c.y, c.mu);
    EXPECT_NEAR(q - qy, want, 1e-8) << "form " << c.form << " y " << c.y << " mu " << c.mu;
    EXPECT_DOUBLE_EQ(slope, -(c.y - c.mu) / variance(c.form, c.mu)) << "form " << c.form;
  }
}

TEST(TarnvelQuasiLikelihood, NearTheBoundaryTheTermIsLinear) {
  const double eps = 1e-6;
  // V = mu with y = 0 and mu = eps/2: the expansion at eps.
  double slope = 0;
  const double q = tvlQlTerm(2, 0.0, eps / 2, eps, &slope);
  EXPECT_DOUBLE_EQ(slope, 1.0);
  EXPECT_DOUBLE_EQ(q, eps + (eps / 2 - eps) * 1.0);
  // mu(1 - mu) near 1: the expansion at 1 - eps.
  const double y = 0.5, at = 1 - eps;
  const double q5 = tvlQlTerm(5, y, 1 - eps / 4, eps, &slope);
  const double inner = (y - 1) * std::log(1 - at) - y * std::log(at);
  EXPECT_DOUBLE_EQ(slope, -(y - at) / (at * (1 - at)));
  EXPECT_DOUBLE_EQ(q5, inner + (1 - eps / 4 - at) * slope);
  // The constant variance has no boundary.
  EXPECT_DOUBLE_EQ(tvlQlTerm(1, 1.0, -3.0, eps, nullptr), 8.0);
}

TEST(TarnvelQuasiLikelihood, VarianceFormsAreRecognizedAtTheTolerance) {
  const double mu = 0.3;
  EXPECT_EQ(tvlQlCase(1.0, 5.0), 1);
  EXPECT_EQ(tvlQlCase(mu, mu), 2);
  EXPECT_EQ(tvlQlCase(mu * mu, mu), 3);
  EXPECT_EQ(tvlQlCase(mu * mu * mu + 1e-9, mu), 4);
  EXPECT_EQ(tvlQlCase(mu * (1 - mu), mu), 5);
  EXPECT_EQ(tvlQlCase(mu * mu * (1 - mu) * (1 - mu), mu), 6);
  EXPECT_EQ(tvlQlCase(mu * mu * mu + 2e-8, mu), TVL_QL_NUMERIC);
  EXPECT_EQ(tvlQlCase(2 * mu, mu), TVL_QL_NUMERIC);
}

TEST(TarnvelQuasiLikelihood, NumericalFormIntegratesFromTheMeanToTheResponse) {
  // V(t) = 1 + t^2: no closed form among the six.
  auto V = [](void*, double t) { return 1 + t * t; };
  for (auto [y, mu] : {std::pair<double, double>{2.0, 0.5}, {0.5, 2.0}, {1.0, 1.0}}) {
    double term = -1;
    ASSERT_EQ(tvlQlIntegral(V, nullptr, y, mu, &term), 0);
    const double want = trapezoid([](double, double t) { return 1 + t * t; }, 0, y, mu);
    EXPECT_NEAR(term, want, 1e-9) << y << " " << mu;
    EXPECT_GE(term, 0.0);
  }
}

}  // namespace

}  // namespace tarnvel_fit_quasi_test
