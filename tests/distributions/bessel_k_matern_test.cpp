// Bessel K against the shared reference values, the Matern closed forms at
// nu = 0.5 and 1.5, derivatives against central differences, and the edge paths.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qor/distributions/bessel_k_matern.h"

#ifndef QOR_SHARED_DIR
#define QOR_SHARED_DIR "/work/shared"
#endif

namespace {

const double kPi = 3.14159265358979323846;

MaternRecord Request(double nu, double x, int order = 2, uint8_t asNeeded = 0) {
  MaternRecord r{};
  r.order = order;
  r.nu = nu;
  r.x = x;
  r.asNeeded = asNeeded;
  return r;
}

struct BesselRow {
  double x, nu, scaledK;
};

std::vector<BesselRow> ReadBesselReference() {
  std::vector<BesselRow> rows;
  std::ifstream in(std::string(QOR_SHARED_DIR) + "/reference/distributions/bessel.csv");
  std::string line;
  std::getline(in, line);  // header x,nu,I,K
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string f[4];
    for (auto& s : f) std::getline(ss, s, ',');
    rows.push_back({std::stod(f[0]), std::stod(f[1]), std::stod(f[3])});
  }
  return rows;
}

TEST(BesselK, MatchesTheReferenceTable) {
  const std::vector<BesselRow> rows = ReadBesselReference();
  ASSERT_GE(rows.size(), 50u);
  int checked = 0;
  for (const BesselRow& row : rows) {
    MaternRecord r = Request(row.nu, row.x, 0);
    const int32_t rc = zkbess(&r);
    if (row.nu == 0.0) {
      // Orders below 2^-26.5 are outside the representation's range.
      EXPECT_EQ(rc, 1);
      EXPECT_TRUE(std::isnan(r.value));
      continue;
    }
    ASSERT_EQ(rc, 0) << "x " << row.x << " nu " << row.nu;
    const double expected = row.scaledK * std::exp(-row.x);  // 0 where K underflows
    EXPECT_NEAR(r.value, expected, 5e-14 * expected) << "x " << row.x << " nu " << row.nu;
    checked++;
  }
  EXPECT_GE(checked, 40);
}

TEST(BesselK, HalfOrderClosedFormAndDerivatives) {
  for (double x : {0.05, 0.7, 3.0, 25.0}) {
    MaternRecord r = Request(0.5, x);
    ASSERT_EQ(zkbess(&r), 0);
    const double k = std::sqrt(kPi / (2 * x)) * std::exp(-x);
    EXPECT_NEAR(r.value, k, 1e-13 * k);
    // d/dx sqrt(pi/2) x^-1/2 e^-x = -K (1 + 1/(2x)); second derivative K ((1 + 1/(2x))^2 + 1/(2x^2)).
    const double u = 1 + 0.5 / x;
    EXPECT_NEAR(r.dX, -k * u, 1e-12 * k * u);
    EXPECT_NEAR(r.dXX, k * (u * u + 0.5 / (x * x)), 1e-11 * k * (u * u + 0.5 / (x * x)));
    ASSERT_EQ(r.first, &r.dNu);
    ASSERT_EQ(r.second, &r.dNuNu);
  }
}

// First derivatives from central differences of the value, second derivatives
// from central differences of the first ones.
template <typename F>
void CheckDerivatives(F routine, double nu, double x, double tol) {
  MaternRecord r = Request(nu, x);
  ASSERT_EQ(routine(&r), 0);
  auto at = [&](double n, double xx) {
    MaternRecord q = Request(n, xx);
    EXPECT_EQ(routine(&q), 0);
    return q;
  };
  const double hn = 1e-5 * std::fmax(1.0, nu), hx = 1e-5 * x;
  MaternRecord np = at(nu + hn, x), nm = at(nu - hn, x), xp = at(nu, x + hx), xm = at(nu, x - hx);
  auto near = [&](double got, double want, const char* what) {
    EXPECT_NEAR(got, want, tol * std::fmax(std::fabs(want), std::fabs(r.value)))
        << what << " nu " << nu << " x " << x;
  };
  near(r.dNu, (np.value - nm.value) / (2 * hn), "dnu");
  near(r.dX, (xp.value - xm.value) / (2 * hx), "dx");
  near(r.dNuNu, (np.dNu - nm.dNu) / (2 * hn), "dnunu");
  near(r.dNuX, (xp.dNu - xm.dNu) / (2 * hx), "dnux");
  near(r.dNuX, (np.dX - nm.dX) / (2 * hn), "dxnu");
  near(r.dXX, (xp.dX - xm.dX) / (2 * hx), "dxx");
}

TEST(BesselK, DerivativesMatchCentralDifferences) {
  for (double nu : {0.3, 1.0, 2.5, 7.0})
    for (double x : {0.4, 2.0, 15.0}) CheckDerivatives(zkbess, nu, x, 1e-6);
}

// The x derivatives are formed as (2 nu / x - 1) rho + ... and (2 nu / x)^2 rho + ...,
// so at small x they carry the cancellation of those coefficients.
TEST(Matern, ClosedFormsAtHalfIntegers) {
  for (double x : {1e-3, 0.2, 1.0, 4.0, 30.0}) {
    for (double nu : {0.5, 1.5}) {
      MaternRecord r = Request(nu, x);
      ASSERT_EQ(zkbessMatern(&r), 0);
      const double e = std::exp(-x);
      const double value = nu == 0.5 ? e : (1 + x) * e;
      const double dx = nu == 0.5 ? -e : -x * e;
      const double dxx = nu == 0.5 ? e : (x - 1) * e;
      const double c = std::fmax(1.0, 2 * nu / x);
      EXPECT_NEAR(r.value, value, 1e-13 * value) << nu << " " << x;
      EXPECT_NEAR(r.dX, dx, 1e-12 * c * value) << nu << " " << x;
      EXPECT_NEAR(r.dXX, dxx, 1e-12 * c * c * value) << nu << " " << x;
      EXPECT_EQ(r.x, x);
      EXPECT_EQ(r.nu, nu);
    }
  }
}

TEST(Matern, DerivativesMatchCentralDifferences) {
  for (double nu : {0.25, 0.5, 1.5, 3.7})
    for (double x : {0.3, 1.7, 9.0}) CheckDerivatives(zkbessMatern, nu, x, 1e-6);
}

TEST(Matern, SmallDistanceSeries) {
  // x = 0: the series (value 1) above nu = 2, the integral at x = 1e-12 below it.
  MaternRecord r = Request(2.5, 0.0);
  ASSERT_EQ(zkbessMatern(&r), 0);
  EXPECT_EQ(r.value, 1.0);
  EXPECT_EQ(r.first, nullptr);  // the series leaves the pointers alone
  r = Request(1.2, 0.0, 0);
  ASSERT_EQ(zkbessMatern(&r), 0);
  EXPECT_NEAR(r.value, 1.0, 1e-10);
  EXPECT_EQ(r.x, 0.0);

  // Integer nu is nudged for the series and restored.
  r = Request(3.0, 5e-8);
  ASSERT_EQ(zkbessMatern(&r), 0);
  EXPECT_EQ(r.integerNu, 1);
  EXPECT_EQ(r.nu, 3.0);
  const double a = 1 - 3.000000000003;
  EXPECT_DOUBLE_EQ(r.value, 1 + 25e-16 / (4 * a));
  EXPECT_DOUBLE_EQ(r.dXX, 1 / (2 * a) + 3 * 25e-16 / (8 * a * (a + 1)));

  // nu = 2.5 has the closed form (1 + x + x^2/3) e^-x.
  for (double x : {5e-8, 9e-8}) {
    r = Request(2.5, x);
    ASSERT_EQ(zkbessMatern(&r), 0);
    const double e = std::exp(-x);
    EXPECT_DOUBLE_EQ(r.value, (1 + x + x * x / 3) * e);
    EXPECT_NEAR(r.dX, -(x / 3) * (1 + x) * e, 1e-14 * x);
    EXPECT_NEAR(r.dXX, (-1.0 / 3 - x / 3 + x * x / 3) * e, 1e-14);
  }

  // Both sides of x = 1e-7 give the same value.
  for (double nu : {2.3, 4.0}) {
    MaternRecord below = Request(nu, std::nextafter(1e-7, 0.0), 0);
    MaternRecord above = Request(nu, 1e-7, 0);
    ASSERT_EQ(zkbessMatern(&below), 0);
    ASSERT_EQ(zkbessMatern(&above), 0);
    EXPECT_NEAR(below.value, above.value, 1e-12) << nu;
  }
}

TEST(Matern, LimitsAndRequests) {
  MaternRecord r = Request(1e8, 5e-8, 0);
  EXPECT_EQ(zkbessMatern(&r), 0);
  EXPECT_EQ(r.integerNu, 1);
  r = Request(100000000.5, 1.0);
  r.value = 7;
  r.integerNu = 1;
  EXPECT_EQ(zkbessMatern(&r), 1);
  EXPECT_EQ(r.integerNu, 0);
  EXPECT_EQ(r.value, 7);

  r = Request(1e-9, 1.0);
  r.value = 7;
  EXPECT_EQ(zkbessMatern(&r), 1);
  EXPECT_EQ(r.value, 7);
  r = Request(0.5, 1.0, 3);
  EXPECT_EQ(zkbessMatern(&r), 1);
  EXPECT_EQ(zkbess(&r), 1);
  EXPECT_EQ(r.value, 0.0);

  // Far distance, small nu: exact zeros without integrating.
  r = Request(0.5, 1e6);
  EXPECT_EQ(zkbessMatern(&r), 0);
  EXPECT_EQ(r.value, 0.0);
  EXPECT_EQ(r.dXX, 0.0);

  // As needed: order 1 integrates three components and forms no second derivatives.
  r = Request(1.5, 2.0, 1, 1);
  r.second = &r.dXX;  // stale pointer from an earlier call
  ASSERT_EQ(zkbessMatern(&r), 0);
  EXPECT_EQ(r.first, &r.dNu);
  EXPECT_EQ(r.second, nullptr);
  EXPECT_NEAR(r.dX, -2.0 * std::exp(-2.0), 1e-13);
  r = Request(1.5, 2.0, 0, 1);
  ASSERT_EQ(zkbess(&r), 0);
  EXPECT_EQ(r.first, nullptr);

  // Bessel K below its argument floor: missing outputs.
  r = Request(1.0, 1e-9);
  EXPECT_EQ(zkbess(&r), 1);
  EXPECT_TRUE(std::isnan(r.value));
  EXPECT_TRUE(std::isnan(r.dXX));
}

}  // namespace
