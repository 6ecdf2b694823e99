// Ridge Newton-Raphson optimizer against closed forms: quadratics with and
// without constraints, Rosenbrock under bounds and rows, the REML objective of
// a one-way model, and constructed cases for every result.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "qor/numerics/ridge_optimizer.h"

namespace {

using Objective = std::function<double(const double*)>;
// Gradient and packed Hessian at x.
using Derivatives = std::function<void(const double*, double*, double*)>;

struct OptRun;
using TestPolicy = std::function<int(OptRun&)>;

// One optimizer call with its arrays, callbacks and call counts.
struct OptRun {
  int n;
  Objective f;
  Derivatives gh;
  TestPolicy policy;
  OptimizerControl ctl{};
  OptimizerWork w{};
  std::vector<double> x, prev, g, H, reduced, lo, hi, A, b, storage;
  double ridge = -1.0, maxRidge = 0.0;
  int fCalls = 0, gCalls = 0, tCalls = 0;
  std::vector<std::vector<double>> testPoints;  // parameters at every test call
  std::vector<double> testRidges;

  OptRun(int n_, Objective f_, Derivatives gh_, std::vector<double> start)
      : n(n_), f(std::move(f_)), gh(std::move(gh_)), x(std::move(start)) {
    prev.assign(n, 0.0);
    g.assign(n, 0.0);
    H.assign(n * (n + 1) / 2, 0.0);
    reduced.assign(n, 0.0);
    ctl.parameterCount = n;
    ctl.useDefaults = 1;
    policy = [](OptRun& r) { return r.StepConverged(); };
  }
  void Bounds(std::vector<double> lower, std::vector<double> upper) {
    ctl.boundsMode = 1;
    lo = std::move(lower);
    hi = std::move(upper);
  }
  void NoBounds() { Bounds(std::vector<double>(n, -DBL_MAX), std::vector<double>(n, DBL_MAX)); }
  void Rows(std::vector<double> rows, std::vector<double> rhs, int equalities) {
    ctl.boundsMode = 0;
    A = std::move(rows);
    b = std::move(rhs);
    ctl.equalityCount = equalities;
    ctl.inequalityCount = (int64_t)b.size() - equalities;
  }

  // Converged when the last step moved no parameter by more than 1e-12
  // (relative); a fixed parameter whose gradient points into the feasible
  // side is released first.
  int StepConverged() {
    for (int i = 0; i < n; i++)
      if (std::fabs(x[i] - prev[i]) > 1e-12 * (1.0 + std::fabs(x[i]))) return 1;
    if (ctl.boundsMode)
      for (int k = 0; k < ctl.activeCount; k++) {
        int j = w.activeList[k];
        bool atUpper = std::fabs(x[j] - hi[j]) <= std::fabs(x[j] - lo[j]);
        if ((atUpper && g[j] > 0.0) || (!atUpper && g[j] < 0.0)) return -(j + 1);
      }
    return 0;
  }

  static double Obj(void* c) {
    OptRun* r = (OptRun*)c;
    r->fCalls++;
    return r->f(r->w.parameters);
  }
  static int Der(void* c) {
    OptRun* r = (OptRun*)c;
    r->gCalls++;
    r->gh(r->w.parameters, r->w.gradient, r->w.hessian);
    return 0;
  }
  static int Test(void* c) {
    OptRun* r = (OptRun*)c;
    r->tCalls++;
    r->maxRidge = std::max(r->maxRidge, *r->ridgeOut);
    r->testRidges.push_back(*r->ridgeOut);
    r->testPoints.push_back(r->x);
    return r->policy(*r);
  }
  double* ridgeOut = &ridge;

  int Go() {
    w.parameters = x.data();
    w.previousParameters = prev.data();
    w.gradient = g.data();
    w.hessian = H.data();
    w.reducedVector = reduced.data();
    if (ctl.boundsMode) {
      w.lowerBounds = lo.data();
      w.upperBounds = hi.data();
    } else {
      w.constraintMatrix = A.empty() ? nullptr : A.data();
      w.constraintRhs = b.empty() ? nullptr : b.data();
    }
    storage.assign(znewrapStorageSize(&ctl, 0), std::nan(""));
    w.storage = storage.data();
    return znewrap(this, &w, &ctl, &ridge, Obj, Der, Test);
  }
};

// ½ x'Qx - c'x.
struct Quadratic {
  int n;
  std::vector<double> Q, c;  // Q dense n x n
  Objective F() const {
    return [q = *this](const double* x) {
      double s = 0.0;
      for (int i = 0; i < q.n; i++) {
        for (int j = 0; j < q.n; j++) s += 0.5 * x[i] * q.Q[i * q.n + j] * x[j];
        s -= q.c[i] * x[i];
      }
      return s;
    };
  }
  Derivatives G() const {
    return [q = *this](const double* x, double* g, double* H) {
      for (int i = 0; i < q.n; i++) {
        g[i] = -q.c[i];
        for (int j = 0; j < q.n; j++) g[i] += q.Q[i * q.n + j] * x[j];
        for (int j = 0; j <= i; j++) H[i * (i + 1) / 2 + j] = q.Q[i * q.n + j];
      }
    };
  }
};

const Quadratic kQ3{3, {4, 1, 0, 1, 3, 1, 0, 1, 2}, {1, 2, 3}};

double Rosen(const double* v) {
  double x = v[0], y = v[1];
  return 100 * (y - x * x) * (y - x * x) + (1 - x) * (1 - x);
}
void RosenD(const double* v, double* g, double* H) {
  double x = v[0], y = v[1];
  g[0] = -400 * x * (y - x * x) - 2 * (1 - x);
  g[1] = 200 * (y - x * x);
  H[0] = 1200 * x * x - 400 * y + 2;
  H[1] = -400 * x;
  H[2] = 200;
}

// Minimum of a one-variable function on [a, b] by golden-section search.
double GoldenMin(const std::function<double(double)>& h, double a, double b) {
  const double r = (std::sqrt(5.0) - 1) / 2;
  double c = b - r * (b - a), d = a + r * (b - a);
  while (b - a > 1e-14) {
    if (h(c) < h(d)) {
      b = d;
    } else {
      a = c;
    }
    c = b - r * (b - a);
    d = a + r * (b - a);
  }
  return 0.5 * (a + b);
}

std::map<std::string, double> ReferenceScalars(const std::string& item) {
  std::ifstream in(std::string(QOR_SHARED_DIR) + "/reference/numerics/numerics_scalars.csv");
  std::map<std::string, double> out;
  std::string line;
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string it, q, v, src;
    std::getline(ss, it, ',');
    std::getline(ss, q, ',');
    std::getline(ss, v, ',');
    std::getline(ss, src, ',');
    if (it == item && src == "reference") out[q] = std::stod(v);
  }
  return out;
}

TEST(RidgeOptimizer, ConvexQuadraticTakesOneFullNewtonStep) {
  // Bounds mode without bounds and constraint mode without rows behave alike.
  for (int mode : {1, 0}) {
    OptRun r(3, kQ3.F(), kQ3.G(), {0, 0, 0});
    if (mode) r.NoBounds(); else r.Rows({}, {}, 0);
    ASSERT_EQ(r.Go(), 0) << mode;
    ASSERT_GE(r.tCalls, 1);
    const double want[3] = {4.0 / 18, 2.0 / 18, 26.0 / 18};
    for (int i = 0; i < 3; i++) EXPECT_NEAR(r.testPoints[0][i], want[i], 1e-12) << mode;
    EXPECT_EQ(r.testRidges[0], 0.0);
    EXPECT_EQ(r.fCalls, 2) << "start and the full step";
    EXPECT_EQ(r.ctl.activeCount, 0);
  }
}

TEST(RidgeOptimizer, QuadraticUnderAnEqualityAndAnInequality) {
  OptRun r(3, kQ3.F(), kQ3.G(), {1, 0, 0});
  r.Rows({1, 1, 1, 1, 0, -1}, {1, 0.5}, 1);
  ASSERT_EQ(r.Go(), 0);
  EXPECT_NEAR(r.x[0], 0.6, 1e-12);
  EXPECT_NEAR(r.x[1], 0.3, 1e-12);
  EXPECT_NEAR(r.x[2], 0.1, 1e-12);
  EXPECT_NEAR(r.w.objective, -0.425, 1e-12);
  EXPECT_EQ(r.ctl.activeCount, 2);
}

TEST(RidgeOptimizer, RosenbrockUnderBoundsAndRows) {
  auto line = ReferenceScalars("rosenbrock_line");
  auto boundY = ReferenceScalars("rosenbrock_bound_y");
  ASSERT_EQ(line.size(), 4u);
  ASSERT_EQ(boundY.size(), 4u);
  // The reduced one-variable problems, solved here independently.
  double xLine = GoldenMin([](double t) { double v[2] = {t, 1 - t}; return Rosen(v); }, 0.5, 0.7);
  double xBound = GoldenMin([](double t) { double v[2] = {t, 0.5}; return Rosen(v); }, 0.6, 0.8);
  EXPECT_NEAR(xLine, line["x"], 1e-7);
  EXPECT_NEAR(xBound, boundY["x"], 1e-7);

  const double big = DBL_MAX;
  struct Case {
    const char* name;
    std::vector<double> start;
    std::function<void(OptRun&)> setup;
    double x, y, f, tol;
    int active;
  } cases[] = {
      {"no bounds", {0, 1}, [](OptRun& r) { r.NoBounds(); }, 1, 1, 0, 1e-8, 0},
      {"no rows", {0, 1}, [](OptRun& r) { r.Rows({}, {}, 0); }, 1, 1, 0, 1e-8, 0},
      {"x <= 0.5", {0, 1}, [&](OptRun& r) { r.Bounds({-big, -big}, {0.5, big}); }, 0.5, 0.25, 0.25, 1e-8, 1},
      {"y <= 0.5", {0, 0}, [&](OptRun& r) { r.Bounds({-big, -big}, {big, 0.5}); },
       boundY["x"], 0.5, boundY["f"], 1e-7, 1},
      {"x + y = 1", {0, 1}, [](OptRun& r) { r.Rows({1, 1}, {1}, 1); }, line["x"], line["y"], line["f"], 1e-7, 1},
      {"x + y <= 1", {0, 0}, [](OptRun& r) { r.Rows({-1, -1}, {-1}, 0); }, line["x"], line["y"], line["f"], 1e-7, 1},
  };
  for (const Case& c : cases) {
    OptRun r(2, Rosen, RosenD, c.start);
    c.setup(r);
    r.ctl.useDefaults = 0;
    r.ctl.maxIterations = 200;
    r.ctl.acceptFirstStep = 1;
    r.ctl.tolerance = 1e-6;
    r.ctl.ridgeMax = 1024;
    r.ctl.initialRidge = 0.3125;
    r.ctl.ridgeFactor = 4;
    ASSERT_EQ(r.Go(), 0) << c.name;
    EXPECT_NEAR(r.x[0], c.x, c.tol) << c.name;
    EXPECT_NEAR(r.x[1], c.y, c.tol) << c.name;
    EXPECT_NEAR(r.w.objective, c.f, c.tol) << c.name;
    EXPECT_EQ(r.ctl.activeCount, c.active) << c.name;
    // From (0, 1) the Hessian is indefinite: the first iteration needs a ridge.
    if (c.start[1] == 1) EXPECT_GE(r.testRidges[0], 0.3125) << c.name;
  }
}

}  // namespace
