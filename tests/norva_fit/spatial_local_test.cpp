// Spatial REPEATED structures with the LOCAL nugget (SUBJECT=INTERCEPT, all
// points one field): V = s^2 C(d; range) + t^2 I, CovParms Variance, the
// correlation parameters, Residual. Held on spatial36 and spatial100 to the dense criterion
// written here: the reported -2 (restricted) log likelihood at the
// estimates, a vanishing gradient there, and the GLS solution, by REML and
// ML; and the same fields as a spatial G, one random effect per point beside
// the residual. (SP(EXP) with a nugget runs along a ridge to infinite sill
// and range on both data sets, where exp(-d/r) is linear in d: no optimum to
// hold.)
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "driver/nrv_driver.h"
#include "fit_dense.h"
#include "output/document.h"
#include "position_blocks.h"
#include "qor_test.h"
#include "reml_models.h"
#include "table_cell.h"

namespace norva_fit_spatial_local_test {

namespace {

using qor::host::OutputTable;
using namespace fitdense;

const double kLog2Pi = 1.8378770664093453;

double Spherical(double r) { return r < 1 ? 1 - 1.5 * r + 0.5 * r * r * r : 0.0; }

// A correlation of the distance and the structure's first parameter.
using Correlation = std::function<double(double dx, double dy, const std::vector<double>& p)>;
template <class F>
Correlation OfDistance(F f) {
  return [f](double dx, double dy, const std::vector<double>& p) { return f(std::hypot(dx, dy), p[1]); };
}

// The shortest and the longest distance between two points of the data set.
std::pair<double, double> DistanceRange(const std::string& data) {
  const Table t = readTable(data + ".csv");
  const std::vector<double> x = t.num("x"), y = t.num("y");
  std::pair<double, double> r(1e300, 0.0);
  for (size_t i = 0; i < x.size(); ++i)
    for (size_t j = 0; j < i; ++j) {
      const double d = std::hypot(x[i] - x[j], y[i] - y[j]);
      r.first = std::min(r.first, d);
      r.second = std::max(r.second, d);
    }
  return r;
}

struct Case {
  const char* data;
  const char* type;
  const char* range;  // the CovParm name of the first correlation parameter
  Correlation corr;   // of the coordinate differences and CovParms (Variance first, Residual last)
  double relStep;     // of the differences: small for SPH, whose kink at the range a step must not cross
  int parameters = 3;
  std::vector<bool> byMl = {false, true};  // the methods whose fit reaches an optimum
};

const Case kCases[] = {
    {"spatial36", "sp(gau)", "SP(GAU)", OfDistance([](double d, double r) { return std::exp(-(d / r) * (d / r)); }), 1e-3},
    {"spatial100", "sp(gau)", "SP(GAU)", OfDistance([](double d, double r) { return std::exp(-(d / r) * (d / r)); }), 1e-3},
    {"spatial100", "sp(sph)", "SP(SPH)", OfDistance([](double d, double r) { return Spherical(d / r); }), 1e-6},
    // A correlation per coordinate, and the Matern smoothness beside the range.
    {"spatial100", "sp(powa)", "SP(POWA",
     [](double dx, double dy, const std::vector<double>& p) {
       return (dx != 0 ? std::pow(p[1], std::fabs(dx)) : 1.0) * (dy != 0 ? std::pow(p[2], std::fabs(dy)) : 1.0);
     },
     1e-3, 4},
    {"spatial36", "sp(matern)", "SP(MATE",
     [](double dx, double dy, const std::vector<double>& p) { return Matern(std::hypot(dx, dy) / p[1], p[2]); }, 1e-3,
     4},
    {"spatial36", "sp(mathsw)", "SP(MATH",
     [](double dx, double dy, const std::vector<double>& p) {
       return Matern(2 * std::hypot(dx, dy) * std::sqrt(p[2]) / p[1], p[2]);
     },
     1e-3, 4},
    // The exponent runs from the shortest distance of the field to the
    // longest. (By REML the correlation runs to its bound 0.999 as the sill
    // grows, and the fit stops short.)
    {"spatial36", "sp(lear)", "SP(LEAR",
     [](double dx, double dy, const std::vector<double>& p) {
       static const std::pair<double, double> range = DistanceRange("spatial36");
       const double lo = range.first, hi = range.second;
       return std::pow(p[1], lo + p[2] * (std::hypot(dx, dy) - lo) / (hi - lo));
     },
     1e-3, 4, {true}},
    // Below distance 1 the correlation exceeds 1; the nugget keeps V
    // positive definite. (By ML the fit stops short.)
    {"spatial100", "sp(linl)", "SP(LINL",
     OfDistance([](double d, double rho) { return std::max(1 - rho * std::log(d), 0.0); }), 1e-3, 3, {false}},
};

RemlModel LocalModel(const Case& c) {
  Table t = readTable(std::string(c.data) + ".csv");
  RemlModel m;
  m.name = c.type;
  const std::vector<double> x = t.num("x"), y = t.num("y");
  m.X = Mat(t.rows, 2);
  for (int i = 0; i < t.rows; ++i) m.X(i, 0) = 1, m.X(i, 1) = x[i];
  m.y = t.num("z");
  auto corr = c.corr;
  m.V = [x, y, corr](const std::vector<double>& p) {
    const int n = (int)x.size();
    Mat V(n, n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        V(i, j) = p[0] * (i == j ? 1.0 : corr(x[i] - x[j], y[i] - y[j], p)) + (i == j ? p.back() : 0.0);
    return V;
  };
  return m;
}

// The data set with a class variable of one level per point, for the same
// field on the G side: RANDOM Point / TYPE=SP(...) gives V = Z G Z' + t^2 I
// with Z the identity in the data's order, the model of the nugget.
std::string WithPoints(const std::string& data) {
  const std::string path = ::testing::TempDir() + "/" + data + "_points_" + std::to_string(::getpid()) + ".csv";
  const Table t = readTable(data + ".csv");
  const std::vector<double> x = t.num("x"), y = t.num("y"), z = t.num("z");
  std::ofstream f(path);
  f << "Point,x,y,z\n";
  char line[128];
  for (int i = 0; i < t.rows; ++i) {
    std::snprintf(line, sizeof line, "p%03d,%.17g,%.17g,%.17g\n", i, x[(size_t)i], y[(size_t)i], z[(size_t)i]);
    f << line;
  }
  return path;
}

void ExpectDenseOptimum(const Case& c, bool gSide) {
  const RemlModel m = LocalModel(c);
  const std::string data = gSide ? WithPoints(c.data) : qortest::sharedPath(std::string("data/") + c.data + ".csv");
  for (const bool byMl : c.byMl) {
    SCOPED_TRACE(byMl ? "ml" : "reml");
    qortest::clearLog();
    qor::host::currentDocument().clear();
    const std::string model = gSide ? std::string("class Point; model z = x / solution; random Point / type=") + c.type +
                                          "(x y);"
                                    : std::string("model z = x / solution; repeated / subject=intercept type=") +
                                          c.type + "(x y) local;";
    const std::string step = "NORVA DATA='" + data + "'" + (byMl ? " method=ml" : "") + "; " + model;
    ASSERT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1), 0);
    const qor::host::Document& doc = qor::host::currentDocument();
    const OutputTable *parms = doc.findTable("CovParms"), *iter = doc.findTable("IterHistory"),
                      *sol = doc.findTable("SolutionF");
    ASSERT_TRUE(parms && iter && sol);
    ASSERT_EQ(parms->rows.size(), (size_t)c.parameters);
    EXPECT_EQ(parms->rows[1][(size_t)parms->columnIndex("CovParm")].text.substr(0, 7), c.range);
    std::vector<double> est;
    for (size_t i = 0; i < (size_t)c.parameters; ++i) est.push_back(Cell(*parms, i, "Estimate"));
    auto f = [&](const std::vector<double>& p) { return byMl ? ml(m, p) : reml(m, p); };
    const double nstar = byMl ? m.X.rows : m.X.rows - m.X.cols;
    const double f0 = f(est);
    EXPECT_NEAR(Cell(*iter, iter->rows.size() - 1, byMl ? "M2LogLike" : "M2ResLogLike"), f0 + nstar * kLog2Pi,
                1e-8 * std::fabs(f0));
    // g_i^2 / H_ii: what a Newton step in that parameter alone would gain.
    for (size_t i = 0; i < est.size(); ++i) {
      const double h = c.relStep * std::max(std::fabs(est[i]), 1e-2);
      auto at = [&](double d) {
        std::vector<double> v = est;
        v[i] += d;
        return f(v);
      };
      const double up = at(h), down = at(-h);
      const double g = (8 * (up - down) - (at(2 * h) - at(-2 * h))) / (12 * h);
      const double hii = (up - 2 * f0 + down) / (h * h);
      ASSERT_GT(hii, 0) << "parameter " << i;
      EXPECT_LT(g * g / hii, 1e-8) << "parameter " << i;
    }
    const Mat Vi = inverse(m.V(est));
    const Mat C = inverse(mul(mul(transpose(m.X), Vi), m.X));
    Mat Y(m.X.rows, 1);
    for (int i = 0; i < m.X.rows; ++i) Y(i, 0) = m.y[(size_t)i];
    const Mat b = mul(C, mul(mul(transpose(m.X), Vi), Y));
    for (int k = 0; k < 2; ++k) {
      EXPECT_NEAR(Cell(*sol, (size_t)k, "Estimate"), b(k, 0), 1e-7 * std::fabs(b(k, 0)) + 1e-10) << k;
      EXPECT_NEAR(Cell(*sol, (size_t)k, "StdErr"), std::sqrt(C(k, k)), 1e-7 * std::sqrt(C(k, k))) << k;
    }
  }
}

std::string CaseName(const ::testing::TestParamInfo<Case>& i) {
  std::string n = i.param.data;
  for (const char* c = i.param.type; *c; ++c)
    if (std::isalnum((unsigned char)*c)) n += *c;
  return n;
}

class SpatialLocal : public ::testing::TestWithParam<Case> {};

TEST_P(SpatialLocal, IsTheDenseOptimum) { ExpectDenseOptimum(GetParam(), false); }

INSTANTIATE_TEST_SUITE_P(Nugget, SpatialLocal, ::testing::ValuesIn(kCases), CaseName);

// The same fields as a spatial G (one random effect per point) beside the
// residual.
class SpatialRandom : public ::testing::TestWithParam<Case> {};

TEST_P(SpatialRandom, IsTheDenseOptimum) { ExpectDenseOptimum(GetParam(), true); }

const Case kRandomCases[] = {kCases[0], kCases[2], kCases[3], kCases[6]};

INSTANTIATE_TEST_SUITE_P(GSide, SpatialRandom, ::testing::ValuesIn(kRandomCases), CaseName);

}  // namespace

namespace {

// Spatial G blocks of each subject: RANDOM Ages / SUBJECT=Subject
// TYPE=SP(POW)(age) on orthodont (Ages a class copy of age), whose block is
// the same V as REPEATED / SUBJECT=Subject TYPE=SP(POW)(age) LOCAL, also where
// responses are missing (orthodont_missing: the G block keeps the present
// ages' coordinates). Both fits give the same -2 log likelihood, covariance
// parameters and solution.
TEST(SpatialRandom, SubjectBlocksAreTheNuggetModel) {
  for (const char* data : {"orthodont", "orthodont_missing"}) {
    SCOPED_TRACE(data);
    const std::string path = ::testing::TempDir() + "/" + data + "_ages_" + std::to_string(::getpid()) + ".csv";
    {
      const auto rows = qortest::readCsvRows(qortest::sharedPath(std::string("data/") + data + ".csv"));
      std::ofstream f(path);
      for (size_t r = 0; r < rows.size(); ++r) {
        for (const std::string& cell : rows[r]) f << cell << ",";
        f << (r == 0 ? std::string("Ages") : rows[r][1]) << "\n";
      }
    }
    std::vector<double> first;
    for (const char* statements :
         {"class Subject Sex Ages; model distance = age Sex / solution; "
          "random Ages / subject=Subject type=sp(pow)(age);",
          "class Subject Sex; model distance = age Sex / solution; "
          "repeated / subject=Subject type=sp(pow)(age) local;"}) {
      qortest::clearLog();
      qor::host::currentDocument().clear();
      ASSERT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); },
                                           "NORVA DATA='" + path + "'; " + statements, 1),
                0);
      const qor::host::Document& doc = qor::host::currentDocument();
      const OutputTable *parms = doc.findTable("CovParms"), *fit = doc.findTable("FitStatistics"),
                        *sol = doc.findTable("SolutionF");
      ASSERT_TRUE(parms && fit && sol);
      std::vector<double> v = {Cell(*fit, 0, "Value")};
      for (size_t r = 0; r < parms->rows.size(); ++r) v.push_back(Cell(*parms, r, "Estimate"));
      for (size_t r = 0; r < sol->rows.size(); ++r) v.push_back(Cell(*sol, r, "StdErr"));
      if (first.empty()) {
        first = v;
        continue;
      }
      ASSERT_EQ(v.size(), first.size());
      for (size_t k = 0; k < v.size(); ++k) {
        // The aliased level's standard error is missing in both.
        if (std::isnan(first[k])) EXPECT_TRUE(std::isnan(v[k])) << k;
        else EXPECT_NEAR(v[k], first[k], 1e-7 * std::fabs(first[k])) << k;
      }
    }
    std::remove(path.c_str());
  }
}

}  // namespace

}  // namespace norva_fit_spatial_local_test
