// Smoother random effects fitted end to end: y = sin(x) + noise is followed
// by a P-spline or radial smoother of x and not by the straight line, and the
// P-spline fit's -2 Res Log Likelihood is the dense REML criterion of the
// mixed model whose Z holds the P-spline rows (built here from the knots and
// T of the smoother code) at the fitted variance components.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "state/tvl_stages.h"
#include "fit_program.h"
#include "output/document.h"
#include "qor/services.h"
#include "qor_test.h"
#include "random/tvl_random.h"
#include "smoothers/tvl_smoothers.h"
#include "state/tvl_state.h"

namespace tarnvel_fit_smoother_fit_test {

namespace {

using qor::host::Document;
using qor::host::OutputTable;

constexpr int kN = 100;

// x evenly on [0, 6]; the noise (sd 0.2) from a fixed linear congruential
// stream through Box-Muller, the same on every platform.
struct Fixture {
  std::vector<double> x, y;
  std::string dir;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture f;
    uint64_t state = 20261229;
    auto uniform = [&state] {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return ((state >> 11) + 0.5) / 9007199254740992.0;
    };
    std::ostringstream csv;
    csv.precision(17);
    csv << "x,y\n";
    for (int i = 0; i < kN; i++) {
      const double x = 6.0 * i / (kN - 1);
      const double u1 = uniform(), u2 = uniform();
      const double e = std::sqrt(-2 * std::log(u1)) * std::cos(2 * M_PI * u2);
      f.x.push_back(x);
      f.y.push_back(std::sin(x) + 0.2 * e);
      csv << x << "," << f.y.back() << "\n";
    }
    f.dir = tarnvelfit::runDirectory();
    std::ofstream(f.dir + "/smz.csv") << csv.str();
    return f;
  }();
  return f;
}

double cell(const OutputTable& t, size_t row, const char* column) {
  const int c = t.columnIndex(column);
  EXPECT_GE(c, 0) << column;
  if (c < 0 || row >= t.rows.size()) return NAN;
  const qor::host::OutputCell& x = t.rows[row][(size_t)c];
  return x.kind == qor::host::OutputCell::Integer ? (double)x.integer : x.number;
}

// The named column of a CSV the OUTPUT statement wrote.
std::vector<double> csvColumn(const std::string& path, const std::string& name) {
  std::ifstream in(path);
  std::string line;
  std::vector<double> out;
  if (!std::getline(in, line)) return out;
  line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
  int at = -1, k = 0;
  std::stringstream head(line);
  for (std::string h; std::getline(head, h, ','); k++) {
    h.erase(std::remove(h.begin(), h.end(), '"'), h.end());
    if (h == name) at = k;
  }
  if (at < 0) return out;
  while (std::getline(in, line)) {
    std::stringstream row(line);
    std::string v;
    for (int j = 0; j <= at && std::getline(row, v, ','); j++) {
    }
    out.push_back(std::strtod(v.c_str(), nullptr));
  }
  return out;
}

double rmseToSine(const std::vector<double>& pred) {
  const Fixture& f = fixture();
  if (pred.size() != f.x.size()) return NAN;
  double ss = 0;
  for (size_t i = 0; i < pred.size(); i++) ss += (pred[i] - std::sin(f.x[i])) * (pred[i] - std::sin(f.x[i]));
  return std::sqrt(ss / (double)pred.size());
}

struct Fit {
  Document doc;
  double rmse;
};

Fit fit(const std::string& name, const std::string& random) {
  const Fixture& f = fixture();
  int status = -1;
  Fit out{tarnvelfit::runProgramOn(f.dir, name,
                                   "proc tarnvel data=smz; model y = x; " + random + " output out=" + name +
                                       " pred=p; run;",
                                   &status),
          NAN};
  EXPECT_EQ(status, 0) << name;
  out.rmse = rmseToSine(csvColumn(f.dir + "/" + name + ".csv", "p"));
  return out;
}

// Dense Cholesky of the n x n matrix a (lower triangle in place); log det.
double cholesky(std::vector<double>& a, int n) {
  double logDet = 0;
  for (int j = 0; j < n; j++) {
    double d = a[(size_t)j * n + j];
    for (int k = 0; k < j; k++) d -= a[(size_t)j * n + k] * a[(size_t)j * n + k];
    d = std::sqrt(d);
    a[(size_t)j * n + j] = d;
    logDet += 2 * std::log(d);
    for (int i = j + 1; i < n; i++) {
      double v = a[(size_t)i * n + j];
      for (int k = 0; k < j; k++) v -= a[(size_t)i * n + k] * a[(size_t)j * n + k];
      a[(size_t)i * n + j] = v / d;
    }
  }
  return logDet;
}

// L^-1 b for the factor of cholesky.
void forward(const std::vector<double>& L, int n, double* b) {
  for (int i = 0; i < n; i++) {
    double v = b[i];
    for (int k = 0; k < i; k++) v -= L[(size_t)i * n + k] * b[k];
    b[i] = v / L[(size_t)i * n + i];
  }
}

// -2 REML of y = X b + Z u + e, u ~ N(0, g I), e ~ N(0, r I), X = [1 x]:
// (n - p) log 2 pi + log|V| + log|X'V^-1 X| + y'P y.
double reml(const std::vector<double>& Z, int q, double g, double r) {
  const Fixture& f = fixture();
  const int n = kN, p = 2;
  std::vector<double> V((size_t)n * n, 0.0);
  for (int i = 0; i < n; i++)
    for (int j = 0; j <= i; j++) {
      double v = 0;
      for (int k = 0; k < q; k++) v += Z[(size_t)i * q + k] * Z[(size_t)j * q + k];
      V[(size_t)i * n + j] = V[(size_t)j * n + i] = g * v + (i == j ? r : 0);
    }
  const double logDetV = cholesky(V, n);
  // Whitened columns 1, x, y.
  std::vector<double> one(n, 1.0), x = f.x, y = f.y;
  forward(V, n, one.data());
  forward(V, n, x.data());
  forward(V, n, y.data());
  auto dot = [n](const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0;
    for (int i = 0; i < n; i++) s += a[i] * b[i];
    return s;
  };
  const double a11 = dot(one, one), a12 = dot(one, x), a22 = dot(x, x);
  const double b1 = dot(one, y), b2 = dot(x, y);
  const double det = a11 * a22 - a12 * a12;
  const double fitted = (a22 * b1 * b1 - 2 * a12 * b1 * b2 + a11 * b2 * b2) / det;
  return (n - p) * std::log(2 * M_PI) + logDetV + std::log(det) + dot(y, y) - fitted;
}

// The P-spline rows of the fixture's x: the default statement (degree 3, ten
// interior knots, third differences, SINGULAR) over the range of x.
std::vector<double> psplineRows(int* columns) {
  const Fixture& f = fixture();
  std::vector<double> Z;
  qortest::runInStep([&] {
    TvlProcState s{};
    TvlSmoothInfo info{};
    TvlRandomEffect r{};
    TvlPSpline ps{};
    double lower = 0, upper = 6, knotMin = qorMissing(), knotMax = qorMissing(), scale = 1;
    int32_t valueIndex = 0;
    r.structure = TVL_COV_PSPLINE;
    r.pspline = &ps;
    r.firstOfStatement = r.lastOfStatement = 1;
    ps.degree = 3;
    ps.interiorKnots = 10;
    ps.diffOrder = 3;
    ps.diffType = 2;
    ps.maxCondition = 500;
    ps.basisCount = ps.degree + 1 + ps.interiorKnots;
    ps.columnCount = ps.basisCount - ps.diffOrder;
    ps.knotCount = ps.degree + ps.degree + ps.interiorKnots;
    info.effectCount = 1;
    info.lower = &lower;
    info.upper = &upper;
    info.knotMin = &knotMin;
    info.knotMax = &knotMax;
    info.scale = &scale;
    info.valueIndex = &valueIndex;
    s.smoothers = &info;
    s.randomRecords = &r;
    s.randomRecordCount = 1;
    s.singular = 1.110223024625157e-12;
    s.recordFreq = -1;
    ASSERT_EQ(GetEqualKnots(&s, &r, &r), 0);
    std::vector<double> row((size_t)ps.columnCount);
    info.rowBuffer = row.data();
    *columns = ps.columnCount;
    for (double x : f.x) {
      row[0] = x;
      ASSERT_EQ(tvlrsz(&s, -1, &r, 0), 0);
      Z.insert(Z.end(), row.begin(), row.end());
    }
  });
  return Z;
}

TEST(TarnvelSmootherFit, SmoothersFollowTheSineTheLineDoesNot) {
  const Fit line = fit("smz_line", "");
  EXPECT_GT(line.rmse, 0.3);
  for (const char* type : {"pspline", "rsmooth"}) {
    SCOPED_TRACE(type);
    const Fit smooth = fit(std::string("smz_") + type, std::string("random x / type=") + type + ";");
    EXPECT_LT(smooth.rmse, 0.1);
    const OutputTable* cov = smooth.doc.findTable("CovParms");
    ASSERT_NE(cov, nullptr);
    EXPECT_GT(cell(*cov, 0, "Estimate"), 0.0);
  }
}

// A radial smoother of two variables takes each one's value at its own
// coordinate: y = sin(x1) + cos(x2) + noise on a 12 x 12 grid is followed in
// both directions.
TEST(TarnvelSmootherFit, TwoVariableRadialSmootherUsesBothCoordinates) {
  const std::string dir = tarnvelfit::runDirectory();
  uint64_t state = 7;
  auto uniform = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return ((state >> 11) + 0.5) / 9007199254740992.0;
  };
  std::ostringstream csv;
  csv.precision(17);
  csv << "x1,x2,y\n";
  std::vector<double> truth;
  for (int i = 0; i < 12; i++)
    for (int j = 0; j < 12; j++) {
      const double x1 = 6.0 * i / 11, x2 = 6.0 * j / 11;
      const double e = std::sqrt(-2 * std::log(uniform())) * std::cos(2 * M_PI * uniform());
      truth.push_back(std::sin(x1) + std::cos(x2));
      csv << x1 << "," << x2 << "," << truth.back() + 0.2 * e << "\n";
    }
  std::ofstream(dir + "/smz2.csv") << csv.str();
  for (const bool smooth : {false, true}) {
    SCOPED_TRACE(smooth ? "rsmooth" : "line");
    const std::string name = smooth ? "smz2_rsmooth" : "smz2_line";
    int status = -1;
    tarnvelfit::runProgramOn(dir, name,
                             "proc tarnvel data=smz2; model y = x1 x2; " +
                                 std::string(smooth ? "random x1 x2 / type=rsmooth; " : "") + "output out=" + name +
                                 " pred=p; run;",
                             &status);
    EXPECT_EQ(status, 0);
    const std::vector<double> pred = csvColumn(dir + "/" + name + ".csv", "p");
    ASSERT_EQ(pred.size(), truth.size());
    double ss = 0;
    for (size_t i = 0; i < pred.size(); i++) ss += (pred[i] - truth[i]) * (pred[i] - truth[i]);
    const double rmse = std::sqrt(ss / (double)pred.size());
    if (smooth) EXPECT_LT(rmse, 0.12);
    else EXPECT_GT(rmse, 0.5);
  }
}

TEST(TarnvelSmootherFit, PSplineRemlIsTheDenseCriterionOfItsRows) {
  const Fit smooth = fit("smz_reml", "random x / type=pspline;");
  const OutputTable* cov = smooth.doc.findTable("CovParms");
  const OutputTable* stats = smooth.doc.findTable("FitStatistics");
  ASSERT_NE(cov, nullptr);
  ASSERT_NE(stats, nullptr);
  ASSERT_EQ(cov->rows.size(), 2u);
  int q = 0;
  const std::vector<double> Z = psplineRows(&q);
  ASSERT_EQ(Z.size(), (size_t)kN * q);
  const double g = cell(*cov, 0, "Estimate"), r = cell(*cov, 1, "Estimate");
  const double expected = reml(Z, q, g, r);
  EXPECT_NEAR(cell(*stats, 0, "Value"), expected, 1e-6 * std::fabs(expected));
  // The straight line's criterion (g = 0) lies well above: the rows matter.
  EXPECT_GT(reml(Z, q, 0.0, r) - expected, 10.0);
}

}  // namespace

}  // namespace tarnvel_fit_smoother_fit_test
