// A crossed design without SUBJECT= (20,000 rows, random factors of 200 and
// 20 levels crossed, one covariate, unbalanced) fits through the equations
// of its one subject, and its estimates are the optimum of the restricted
// likelihood written out here through the determinant identity of the mixed
// model equations.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "driver/nrv_driver.h"
#include "output/document.h"
#include "qor_test.h"
#include "table_cell.h"

namespace norva_fit_crossed_fit_test {

namespace {

using qor::host::OutputTable;

constexpr int kRows = 20000, kA = 200, kB = 20, kP = 2, kQ = kA + kB, kM = kP + kQ;

struct Crossed {
  std::vector<int> a, b;
  std::vector<double> x, y;
  std::string path;
};

// Levels named with three digits so that their sorted order is their number.
const Crossed& Data() {
  static Crossed d = [] {
    Crossed c;
    std::mt19937_64 rng(424242);
    std::normal_distribution<double> z(0, 1);
    std::uniform_real_distribution<double> u(0, 10);
    std::vector<double> ea(kA), eb(kB);
    for (double& v : ea) v = 1.5 * z(rng);
    for (double& v : eb) v = 0.8 * z(rng);
    c.path = ::testing::TempDir() + "/crossed_200x20_" + std::to_string(::getpid()) + ".csv";
    std::ofstream f(c.path);
    f << "A,B,x,y\n";
    char line[128];
    for (int i = 0; i < kRows; i++) {
      int ia = (int)(rng() % kA), ib = (int)(rng() % kB);
      double x = u(rng), y = 5 + 0.3 * x + ea[(size_t)ia] + eb[(size_t)ib] + 1.2 * z(rng);
      std::snprintf(line, sizeof line, "a%03d,b%03d,%.17g,%.17g\n", ia, ib, x, y);
      f << line;
      c.a.push_back(ia);
      c.b.push_back(ib);
      c.x.push_back(x);
      c.y.push_back(y);
    }
    return c;
  }();
  return d;
}

// -2 restricted log likelihood at (s2a, s2b, s2) without the constant:
// log|V| + log|X'V^-1X| + y'Py = n log s2 + qa log s2a + qb log s2b
// + log|M| - (p + q) log s2 + (y'y - c's)/s2, with M = [X Z]'[X Z] +
// diag(0, s2/s2a, s2/s2b) factored densely and M s = c = [X Z]'y.
double Criterion(double s2a, double s2b, double s2) {
  const Crossed& d = Data();
  static std::vector<double> W, c;
  static double yy = 0;
  if (W.empty()) {
    W.assign((size_t)kM * kM, 0.0);
    c.assign(kM, 0.0);
    for (int i = 0; i < kRows; i++) {
      const int cols[4] = {0, 1, kP + d.a[(size_t)i], kP + kA + d.b[(size_t)i]};
      const double v[4] = {1.0, d.x[(size_t)i], 1.0, 1.0};
      for (int r = 0; r < 4; r++) {
        c[(size_t)cols[r]] += v[r] * d.y[(size_t)i];
        for (int s = 0; s < 4; s++) W[(size_t)cols[r] * kM + cols[s]] += v[r] * v[s];
      }
      yy += d.y[(size_t)i] * d.y[(size_t)i];
    }
  }
  std::vector<double> L = W, s = c;
  for (int j = kP; j < kM; j++) L[(size_t)j * kM + j] += s2 / (j < kP + kA ? s2a : s2b);
  double logDet = 0;
  for (int j = 0; j < kM; j++) {
    double t = L[(size_t)j * kM + j];
    for (int k = 0; k < j; k++) t -= L[(size_t)j * kM + k] * L[(size_t)j * kM + k];
    const double root = std::sqrt(t);
    L[(size_t)j * kM + j] = root;
    logDet += 2 * std::log(root);
    for (int i = j + 1; i < kM; i++) {
      double e = L[(size_t)i * kM + j];
      for (int k = 0; k < j; k++) e -= L[(size_t)i * kM + k] * L[(size_t)j * kM + k];
      L[(size_t)i * kM + j] = e / root;
    }
  }
  for (int i = 0; i < kM; i++) {
    for (int k = 0; k < i; k++) s[(size_t)i] -= L[(size_t)i * kM + k] * s[(size_t)k];
    s[(size_t)i] /= L[(size_t)i * kM + i];
  }
  double cs = 0;  // c'M^-1c = |L^-1 c|^2
  for (int i = 0; i < kM; i++) cs += s[(size_t)i] * s[(size_t)i];
  return kRows * std::log(s2) + kA * std::log(s2a) + kB * std::log(s2b) + logDet - kM * std::log(s2) +
         (yy - cs) / s2;
}

using fitdense::Cell;

struct Fit {
  int64_t rc = -1;
  std::vector<double> parms;
  double m2 = std::nan("");
  int iterations = -1;
};

Fit FitCrossed() {
  qortest::clearLog();
  qor::host::currentDocument().clear();
  Fit f;
  f.rc = qortest::session().runStep(
      "NORVA", [] { nrvmain(nullptr); },
      "NORVA DATA='" + Data().path + "'; class A B; model y = x; random A B;", 1);
  const qor::host::Document& doc = qor::host::currentDocument();
  if (const OutputTable* cov = doc.findTable("CovParms"))
    for (size_t i = 0; i < cov->rows.size(); i++) f.parms.push_back(Cell(*cov, i, "Estimate"));
  if (const OutputTable* fit = doc.findTable("FitStatistics")) f.m2 = Cell(*fit, 0, "Value");
  if (const OutputTable* it = doc.findTable("IterHistory")) f.iterations = (int)it->rows.size() - 1;
  return f;
}

TEST(CrossedFit, EstimatesAreTheRestrictedOptimum) {
  const Fit dense = FitCrossed();
  ASSERT_EQ(dense.rc, 0);
  ASSERT_EQ(dense.parms.size(), 3u);

  // The printed criterion carries (n - p) log(2 pi).
  const double* t = dense.parms.data();
  const double at = Criterion(t[0], t[1], t[2]);
  EXPECT_NEAR(dense.m2, at + (kRows - kP) * std::log(2 * M_PI), 1e-6);
  // The estimates are the optimum: a Newton step of the written criterion
  // from them (central differences) moves each parameter by less than 1e-5
  // of itself, at the default criterion (the smaller factor is flat there:
  // the closing Newton steps take it to its optimum).
  for (int k = 0; k < 3; k++) {
    const double h = 1e-4 * t[k];
    double up[3] = {t[0], t[1], t[2]}, down[3] = {t[0], t[1], t[2]};
    up[k] += h;
    down[k] -= h;
    const double fu = Criterion(up[0], up[1], up[2]), fd = Criterion(down[0], down[1], down[2]);
    const double g = (fu - fd) / (2 * h), H = (fu - 2 * at + fd) / (h * h);
    ASSERT_GT(H, 0) << k;
    EXPECT_LT(std::fabs(g / H), 1e-5 * t[k]) << "parameter " << k;
  }
}

// One group of 100,000 rows fitted through its mixed-model equations forms
// no R block of the group, so the set-up does not count the memory of one
// (80 GB) against the machine: the fit runs.
TEST(CrossedFit, OneLargeGroupByTheEquationsIsNotRefused) {
  const std::string path = ::testing::TempDir() + "/crossed_large_" + std::to_string(::getpid()) + ".csv";
  {
    std::mt19937_64 rng(77);
    std::normal_distribution<double> z(0, 1);
    std::ofstream f(path);
    f << "A,B,y\n";
    char line[64];
    for (int i = 0; i < 100000; i++) {
      const int a = (int)(rng() % 40), b = (int)(rng() % 10);
      std::snprintf(line, sizeof line, "%d,%d,%.6f\n", a, b, 0.1 * a - 0.2 * b + z(rng));
      f << line;
    }
  }
  qortest::clearLog();
  qor::host::currentDocument().clear();
  const int64_t rc = qortest::session().runStep(
      "NORVA", [] { nrvmain(nullptr); }, "NORVA DATA='" + path + "'; class A B; model y = ; random A B;", 1);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(qortest::findMessage(337, 1426), nullptr);
  const OutputTable* cov = qor::host::currentDocument().findTable("CovParms");
  ASSERT_NE(cov, nullptr);
  EXPECT_EQ(cov->rows.size(), 3u);
  std::remove(path.c_str());
}

}  // namespace

}  // namespace norva_fit_crossed_fit_test
