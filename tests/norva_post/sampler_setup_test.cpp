// The set-up steps of the sampler on objectives a test controls: the
// base-density fit, the bound-search callbacks and the grid data sets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "data/dataset_refs.h"
#include "post_fixture.h"
#include "qor/gcb.h"
#include "qor_test.h"

namespace norva_post_sampler_setup_test {

using posttest::PostFixture;

namespace {

// The log posterior that a test's fake Posterior returns (-2 times it).
double (*logPost)(const double* theta) = nullptr;
double fakePosterior(NrvPostWork* w) { return -2.0 * logPost(w->ctx->theta); }

void useFake(PostFixture& f, double (*lp)(const double*)) {
  logPost = lp;
  f.work.posterior = fakePosterior;
  f.work.identity = 1;
}

struct Areas {
  std::vector<double> point, center, low, high, parms, grad, hess;
  explicit Areas(PostFixture& f, int n)
      : point(n), center(n), low(n), high(n), parms(n), grad(n), hess(n * (n + 1) / 2) {
    f.work.point = point.data();
    f.work.center = center.data();
    f.work.searchLow = low.data();
    f.work.searchHigh = high.data();
    f.work.optParms = parms.data();
    f.work.gradient = grad.data();
    f.work.hessian = hess.data();
  }
};

// phi = -R for the derivative test: smooth, small near the test point.
double smoothLogRatio(const double* x) {
  return -(x[0] * x[0] + 2 * x[1] * x[1] + 0.5 * x[0] * x[1] + 0.3 * x[2] * x[2] + std::sin(x[0]) + x[1] * x[2]);
}

const double igShape = 3.5, igScale = 120.0;
double exactInverseGamma(const double* x) { return 4.0 - (igShape + 1) * std::log(x[0]) - igScale / x[0]; }

// Inverted Wishart in the packed 2 x 2 block (s00, s10, s11).
const double iwNu = 6.0, iwPsi[3] = {3.0, 0.4, 1.5};
double exactInverseWishart(const double* s) {
  const double det = s[0] * s[2] - s[1] * s[1];
  const double tr = (iwPsi[0] * s[2] - 2 * iwPsi[1] * s[1] + iwPsi[2] * s[0]) / det;
  return 1.0 - (iwNu + 3) / 2 * std::log(det) - 0.5 * tr;
}

}  // namespace

// OptRatioD: central differences of phi against the analytic gradient and
// Hessian, with 2p + 2p(p - 1) evaluations, leaving the parameters alone.
TEST(PosteriorBoundSearch, DerivativesByCentralDifferences) {
  PostFixture f(3);
  Areas a(f, 3);
  useFake(f, smoothLogRatio);
  f.scratch(3);
  a.parms = {0.1, -0.2, 0.15};
  const double phi = OptRatio(&f.work);
  EXPECT_NEAR(phi, -smoothLogRatio(a.parms.data()), 1e-15);
  EXPECT_EQ(f.work.evalCount, 1);
  f.work.evalCount = 0;
  OptRatioD(&f.work);
  EXPECT_EQ(f.work.evalCount, 2 * 3 + 2 * 3 * 2);
  EXPECT_EQ(a.parms, (std::vector<double>{0.1, -0.2, 0.15}));
  const double* x = a.parms.data();
  const double g[3] = {2 * x[0] + 0.5 * x[1] + std::cos(x[0]), 4 * x[1] + 0.5 * x[0] + x[2], 0.6 * x[2] + x[1]};
  const double H[6] = {2 - std::sin(x[0]), 0.5, 4, 0, 1, 0.6};
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(a.grad[i], g[i], 1e-6) << i;
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(a.hess[i], H[i], 1e-6) << i;
}

// OptTerm: the criterion g'H^-1 g / |phi| over the free parameters, the
// release of a bound, the all-fixed case and the tiny-objective case.
TEST(PosteriorBoundSearch, ConvergenceTest) {
  PostFixture f(3);
  Areas a(f, 3);
  f.scratch(3);
  std::vector<int32_t> active(3, -1);
  f.ctx->activeBounds = active.data();
  a.grad = {0.3, 0.5, -0.2};
  a.hess = {2, 0.5, 4, 0.1, 1, 3};
  f.work.objective = 2.0;

  // All free: the dense criterion.
  {
    // Solve H z = g with the 3 x 3 matrix by Cramer's rule.
    const double M[3][3] = {{2, 0.5, 0.1}, {0.5, 4, 1}, {0.1, 1, 3}};
    auto det3 = [](const double m[3][3]) {
      return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
             m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    };
    double c = 0, d = det3(M);
    for (int k = 0; k < 3; ++k) {
      double Mk[3][3];
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) Mk[i][j] = j == k ? a.grad[i] : M[i][j];
      c += a.grad[k] * det3(Mk) / d;
    }
    EXPECT_EQ(OptTerm(&f.work), 1);
    EXPECT_NEAR(f.work.criterion, c / 2.0, 1e-14);
    EXPECT_EQ(f.work.iterCount, 1);
  }
  // Parameter 1 at its lower bound, gradient pointing into the space: it
  // stays fixed and leaves the reduced problem (rows 0 and 2).
  {
    f.lower[1] = 0;
    f.theta[1] = 0;
    active[0] = 1;
    EXPECT_EQ(OptTerm(&f.work), 1);
    const double det = 2 * 3 - 0.1 * 0.1;
    const double c = (0.3 * (3 * 0.3 - 0.1 * -0.2) + -0.2 * (-0.1 * 0.3 + 2 * -0.2)) / det;
    EXPECT_NEAR(f.work.criterion, c / 2.0, 1e-14);
  }
  // The same bound with a gradient that pulls outward: released.
  {
    a.grad[1] = -0.5;
    EXPECT_EQ(OptTerm(&f.work), -2);
    EXPECT_TRUE(std::isnan(f.work.criterion));
    a.grad[1] = 0.5;
  }
  // An infinite lower bound decides the upper side whatever theta is.
  {
    f.lower[1] = -DBL_MAX;
    f.upper[1] = 0;
    f.theta[1] = -1e300;
    EXPECT_EQ(OptTerm(&f.work), -2);
    f.lower[1] = 0;
    f.upper[1] = DBL_MAX;
  }
  // Every parameter at a bound and none released: m = 0, converged.
  {
    a.grad = {0.3, 0.5, 0.2};
    f.lower = {0, 0, 0, 0};
    active = {0, 1, 2};
    EXPECT_EQ(OptTerm(&f.work), 0);
    EXPECT_EQ(f.work.criterion, 0.0);
  }
  // |phi| below the variance floor: the largest double, not converged.
  {
    active = {-1, -1, -1};
    f.work.objective = 1e-12;
    EXPECT_EQ(OptTerm(&f.work), 1);
    EXPECT_EQ(f.work.criterion, DBL_MAX);
  }
}

// EstIGW recovers shape and scale of an exact inverted-gamma log posterior,
// and degree of freedom and scale of an exact inverted Wishart; too few grid
// points and a held parameter fall back to 1.
TEST(PosteriorBaseFit, RecoversExactDensities) {
  {
    PostFixture f(1);
    Areas a(f, 1);
    useFake(f, exactInverseGamma);
    f.scratch(1);
    double values[2] = {0, 0};
    NrvDensityRec rec{};
    rec.type = nrvDensIG;
    rec.count = rec.dim = 1;
    rec.values = values;
    a.center[0] = igScale / (igShape + 1);
    a.low[0] = a.center[0] / 2;
    a.high[0] = a.center[0] * 2;
    f.work.searchPoints = 20;
    EXPECT_EQ(EstIGW(&f.work, &rec, 0), 0);
    EXPECT_NEAR(values[0], igShape, 1e-8 * igShape);
    EXPECT_NEAR(values[1], igScale, 1e-8 * igScale);
    EXPECT_EQ(f.work.searchParm, 1.0);

    f.work.searchPoints = 2;  // the two ends only: fewer points than columns
    EstIGW(&f.work, &rec, 0);
    EXPECT_EQ(values[0], 1.0);
    EXPECT_EQ(values[1], 1.0);

    f.work.searchPoints = 20;
    f.ctx->holdPresent = 1;
    f.held[0] = 1;
    values[0] = values[1] = 0;
    EstIGW(&f.work, &rec, 0);
    EXPECT_EQ(values[0], 1.0);
    EXPECT_EQ(values[1], 1.0);
    EXPECT_EQ(f.work.searchParm, 3.0);
  }
  {
    PostFixture f(3);
    Areas a(f, 3);
    useFake(f, exactInverseWishart);
    f.scratch(3);
    double values[4] = {0, 0, 0, 0}, work[3];
    NrvDensityRec rec{};
    rec.type = nrvDensIW;
    rec.count = 3;
    rec.dim = 2;
    rec.values = values;
    rec.work = work;
    a.center = {2.0, 0.3, 1.0};
    for (int i = 0; i < 3; ++i) a.low[i] = a.center[i] / 1.5, a.high[i] = a.center[i] * 1.5;
    f.work.searchPoints = 10;
    EstIGW(&f.work, &rec, 0);
    EXPECT_NEAR(values[0], iwNu, 1e-8 * iwNu);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(values[1 + i], iwPsi[i], 1e-8) << i;
  }
}

namespace {

double gridLogPost(const double* x) { return -(x[0] - 1) * (x[0] - 1) - 0.01 * x[1]; }

struct GridRun {
  int64_t rc = -1;
  std::vector<std::vector<std::string>> rows;
};

// Two ig base records (shape 2, scale 3 and shape 1.5, scale 4); theta_0
// below 1.5 is outside its bounds.
GridRun runGrid(int which, int32_t d, std::vector<int32_t> ends, std::vector<double> values) {
  PostFixture f(2);
  Areas a(f, 2);
  useFake(f, gridLogPost);
  f.scratch(2);
  f.lower[0] = 1.5;
  double v1[2] = {2, 3}, v2[2] = {1.5, 4};
  NrvDensityRec recs[2] = {};
  recs[0].type = recs[1].type = nrvDensIG;
  recs[0].count = recs[1].count = recs[0].dim = recs[1].dim = 1;
  recs[1].first = 1;
  recs[0].values = v1;
  recs[1].values = v2;
  f.work.baseDens = recs;
  f.work.baseCount = 2;
  GridRun r;
  const std::string path = ::testing::TempDir() + "/post" + std::to_string(getpid()) + "_grid_" + std::to_string(which) + ".csv";
  r.rc = posttest::inStep([&](QorDataSet*) {
    f.ctx->stepPool = qorGcb()->sessionPool;
    CalcDenBase(f.ctx.get(), &f.work, nullptr);
    qor::host::DataSetError e;
    QorDataSet* out = qor::host::openOutputDataSet("'" + path + "'", "", &e);
    GridIt(&f.work, which, d, ends.data(), values.data(), out, 0);
  });
  if (r.rc == 0) r.rows = qortest::readCsvRows(path);
  for (auto& row : r.rows)
    for (auto& cell : row)
      if (!cell.empty() && cell.back() == '\r') cell.pop_back();
  return r;
}

double igLog(double a, double b, double x) { return a * std::log(b) - std::lgamma(a) - (a + 1) * std::log(x) - b / x; }

}  // namespace

// A 2 x 3 grid writes 6 rows in odometer order; a point outside the bounds
// keeps LogG and has LogF and LogRatio missing; OUTGT= with the identity
// transformation gives the same values.
TEST(PosteriorGrid, OdometerOrderAndMissingOutsideBounds) {
  for (int which : {0, 1}) {
    GridRun r = runGrid(which, 2, {2, 5}, {1, 2, 10, 20, 30});
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(r.rows.size(), 7u);
    const char* p = which == 0 ? "CovP" : "TCovP";
    EXPECT_EQ(r.rows[0], (std::vector<std::string>{std::string(p) + "1", std::string(p) + "2", "LogF", "LogG", "LogRatio"}));
    const double want[6][2] = {{1, 10}, {1, 20}, {1, 30}, {2, 10}, {2, 20}, {2, 30}};
    for (int i = 0; i < 6; ++i) {
      const auto& row = r.rows[i + 1];
      const double x[2] = {std::stod(row[0]), std::stod(row[1])};
      EXPECT_EQ(x[0], want[i][0]);
      EXPECT_EQ(x[1], want[i][1]);
      const double logG = igLog(2, 3, x[0]) + igLog(1.5, 4, x[1]);
      EXPECT_NEAR(std::stod(row[3]), logG, 1e-12 * std::fabs(logG));
      if (x[0] < 1.5) {
        EXPECT_TRUE(row[2] == "" || row[2] == ".") << row[2];
        EXPECT_TRUE(row[4] == "" || row[4] == ".") << row[4];
      } else {
        EXPECT_NEAR(std::stod(row[2]), gridLogPost(x), 1e-12);
        EXPECT_NEAR(std::stod(row[4]), gridLogPost(x) - logG, 1e-12);
      }
    }
  }
}

TEST(PosteriorGrid, Refusals) {
  GridRun r = runGrid(0, 1, {2}, {1, 2});
  EXPECT_EQ(r.rc, 1012);
  const qor::host::LogEntry* e = qortest::findMessage(337, 525);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->args, (std::vector<std::string>{"2", "1"}));
  r = runGrid(0, 2, {2, 2}, {1, 2});
  EXPECT_EQ(r.rc, 1012);
  e = qortest::findMessage(337, 524);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->args, (std::vector<std::string>{"2"}));
}

}  // namespace norva_post_sampler_setup_test
