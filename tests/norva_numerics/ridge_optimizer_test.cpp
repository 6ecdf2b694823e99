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

#include "optimizer_harness.h"

namespace {

using namespace optharness;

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
    r.Explicit(200);
    ASSERT_EQ(r.Go(), 0) << c.name;
    EXPECT_NEAR(r.x[0], c.x, c.tol) << c.name;
    EXPECT_NEAR(r.x[1], c.y, c.tol) << c.name;
    EXPECT_NEAR(r.w.objective, c.f, c.tol) << c.name;
    EXPECT_EQ(r.ctl.activeCount, c.active) << c.name;
    // From (0, 1) the Hessian is indefinite: the first iteration needs a ridge.
    if (c.start[1] == 1) { EXPECT_GE(r.testRidges[0], 0.3125) << c.name; }
  }
}

// One-way random-effects model y_ij = mu + a_i + e_ij: groups of observations.
std::vector<std::vector<double>> Dyestuff() {
  std::ifstream in(std::string(QOR_SHARED_DIR) + "/data/dyestuff.csv");
  std::map<std::string, std::vector<double>> byBatch;
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    size_t comma = line.find(',');
    byBatch[line.substr(0, comma)].push_back(std::stod(line.substr(comma + 1)));
  }
  std::vector<std::vector<double>> groups;
  for (auto& kv : byBatch) groups.push_back(kv.second);
  return groups;
}

double JsonNumber(const std::string& path, const std::string& key) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  size_t at = text.find("\"" + key + "\"");
  if (at == std::string::npos) return std::nan("");
  return std::stod(text.substr(text.find(':', at) + 1));
}

// -2 log of the restricted likelihood of the balanced one-way model, in closed
// form over theta = (group variance s, residual variance e), lambda = e + n s:
// (N-1) log 2 pi + (a-1) log lambda + a(n-1) log e + log(a n) + SSE/e + SSA/lambda.
struct BalancedOneWay {
  double a, n, sse, ssa;
  explicit BalancedOneWay(const std::vector<std::vector<double>>& groups) {
    a = (double)groups.size();
    n = (double)groups[0].size();
    double total = 0;
    for (auto& gr : groups)
      for (double y : gr) total += y;
    double mean = total / (a * n);
    sse = ssa = 0;
    for (auto& gr : groups) {
      double gm = 0;
      for (double y : gr) gm += y / n;
      for (double y : gr) sse += (y - gm) * (y - gm);
      ssa += n * (gm - mean) * (gm - mean);
    }
  }
  double F(const double* t) const {
    double s = t[0], e = t[1], lam = e + n * s;
    if (!(e > 0) || !(lam > 0)) return DBL_MAX;  // outside the parameter space
    return (a * n - 1) * std::log(2 * M_PI) + (a - 1) * std::log(lam) + a * (n - 1) * std::log(e) +
           std::log(a * n) + sse / e + ssa / lam;
  }
  void D(const double* t, double* g, double* H) const {
    double s = t[0], e = t[1], lam = e + n * s;
    double f1 = (a - 1) / lam - ssa / (lam * lam), f11 = -(a - 1) / (lam * lam) + 2 * ssa / (lam * lam * lam);
    double fe = a * (n - 1) / e - sse / (e * e), fee = -a * (n - 1) / (e * e) + 2 * sse / (e * e * e);
    g[0] = n * f1;
    g[1] = f1 + fe;
    H[0] = n * n * f11;
    H[1] = n * f11;
    H[2] = f11 + fee;
  }
};

TEST(RidgeOptimizer, RemlOfTheBalancedOneWayModel) {
  auto groups = Dyestuff();
  ASSERT_EQ(groups.size(), 6u);
  BalancedOneWay m(groups);
  double mse = m.sse / (m.a * (m.n - 1)), msa = m.ssa / (m.a - 1);
  EXPECT_NEAR(mse, 2451.25, 1e-9);
  double ref = JsonNumber(std::string(QOR_SHARED_DIR) + "/reference/models/dyestuff.json", "neg2loglik");
  ASSERT_NEAR(ref, 319.654276842257, 1e-9);

  // The line search takes no step whose predicted decrease 0.05 g'H^-1 g is
  // below 1.11e-13 |f|: every point inside that region is where the method
  // stops, whatever the convergence test asks (a tighter test only ends in
  // stalled steps). Here the region reaches about 5e-6 relative in the
  // variances, so how close the fit ends depends on where the last Newton step
  // falls; the objective is then exact to far below 1e-8.
  const double sBest = (msa - mse) / m.n, eBest = mse;
  EXPECT_NEAR(sBest, 1764.05, 1e-9);
  const double var = (m.ssa + m.sse) / (m.a * m.n - 1);
  const double starts[][2] = {{var / 2, var / 2}, {0, var}, {var / 100, var}, {var / 4, 3 * var / 4}, {500, 500}, {1, 1}};
  for (const auto& st : starts) {
    OptRun r(2, [&](const double* t) { return m.F(t); }, [&](const double* t, double* g, double* H) { m.D(t, g, H); },
             {st[0], st[1]});
    r.Bounds({0, 0}, {DBL_MAX, DBL_MAX});
    ASSERT_EQ(r.Go(), 0) << st[0] << " " << st[1];
    // Stopped inside that region, not before it: g'H^-1 g at the end, closed form.
    double g[2], H[3];
    m.D(r.x.data(), g, H);
    const double gHg = (H[2] * g[0] * g[0] - 2 * H[1] * g[0] * g[1] + H[0] * g[1] * g[1]) / (H[0] * H[2] - H[1] * H[1]);
    EXPECT_LE(0.05 * gHg, 1.110223024625157e-13 * std::fabs(m.F(r.x.data()))) << st[0] << " " << st[1];
    EXPECT_NEAR(r.x[0], sBest, 2e-5 * sBest) << st[0] << " " << st[1];
    EXPECT_NEAR(r.x[1], eBest, 1e-5 * eBest) << st[0] << " " << st[1];
    EXPECT_NEAR(r.w.objective, ref, 1e-8 * ref) << st[0] << " " << st[1];
    EXPECT_EQ(r.ctl.activeCount, 0);
  }
}

TEST(RidgeOptimizer, RemlWithEqualGroupMeansFixesTheGroupVarianceAtZero) {
  // Unbalanced groups whose means are all 10: the fixed-effect estimate is 10
  // whatever the weights, so the quadratic term is SSE/e and
  // -2 log L = sum log(e + n_i s) + (N-a) log e + log sum n_i/(e + n_i s) + SSE/e.
  const int sizes[] = {3, 5, 8, 4, 6};
  std::mt19937_64 gen(4242);
  std::normal_distribution<double> z(0.0, 2.0);
  std::vector<double> ns;
  double sse = 0, N = 0;
  for (int sz : sizes) {
    std::vector<double> y(sz);
    double mean = 0;
    for (double& v : y) mean += (v = z(gen)) / sz;
    for (double& v : y) sse += (v - mean) * (v - mean);  // values 10 + v - mean
    ns.push_back(sz);
    N += sz;
  }
  const double a = (double)ns.size();
  auto F = [&](const double* t) {
    double s = t[0], e = t[1], f = (N - a) * std::log(e) + sse / e, W = 0;
    if (!(e > 0)) return DBL_MAX;
    for (double n : ns) {
      double lam = e + n * s;
      if (!(lam > 0)) return DBL_MAX;
      f += std::log(lam);
      W += n / lam;
    }
    return f + std::log(W);
  };
  auto D = [&](const double* t, double* g, double* H) {
    double s = t[0], e = t[1];
    double W = 0, Wp[2] = {0, 0}, Wpq[3] = {0, 0, 0};
    g[0] = 0;
    g[1] = (N - a) / e - sse / (e * e);
    H[0] = H[1] = 0;
    H[2] = -(N - a) / (e * e) + 2 * sse / (e * e * e);
    for (double n : ns) {
      double lam = e + n * s, c[2] = {n, 1.0};
      W += n / lam;
      for (int p = 0; p < 2; p++) {
        g[p] += c[p] / lam;
        Wp[p] -= n * c[p] / (lam * lam);
        for (int q = 0; q <= p; q++) {
          H[p * (p + 1) / 2 + q] -= c[p] * c[q] / (lam * lam);
          Wpq[p * (p + 1) / 2 + q] += 2 * n * c[p] * c[q] / (lam * lam * lam);
        }
      }
    }
    for (int p = 0; p < 2; p++) {
      g[p] += Wp[p] / W;
      for (int q = 0; q <= p; q++) H[p * (p + 1) / 2 + q] += Wpq[p * (p + 1) / 2 + q] / W - Wp[p] * Wp[q] / (W * W);
    }
  };
  OptRun r(2, F, D, {1.0, 1.0});
  r.Bounds({0, 0}, {DBL_MAX, DBL_MAX});
  ASSERT_EQ(r.Go(), 0);
  EXPECT_EQ(r.ctl.activeCount, 1);
  EXPECT_EQ(r.w.activeList[0], 0);
  EXPECT_EQ(r.w.freeFlags[0], 0.0);
  EXPECT_LE(std::fabs(r.x[0]), 1e-12);
  // Within the accuracy the line search allows (see the balanced case).
  const double e = sse / (N - 1), Hee = (N - 1) / (e * e);
  const double best[2] = {0, e};
  EXPECT_LE(Hee * (r.x[1] - e) * (r.x[1] - e), 2 * 20 * 1.110223024625157e-13 * std::fabs(F(best)));
  EXPECT_NEAR(r.x[1], e, 1e-5 * e);
  EXPECT_NEAR(r.w.objective, F(best), 1e-12 * std::fabs(F(best)));
}

}  // namespace

namespace {

// The refinement after each accepted step, on the objective of one variance
// v > 0 with n observations and residual sum of squares S: n log v + S/v,
// lowest at S/n. From 30 times below, Newton steps raise v by at most half
// an iteration; a refinement that moves to S/n ends the fit at once. A
// refinement is called after accepted steps only, what it leaves is kept,
// and one that declines changes nothing.
TEST(RidgeOptimizer, RefinementAfterAnAcceptedStepIsKept) {
  const double n = 50, S = 600;  // optimum v = 12
  const Objective f = [=](const double* x) { return n * std::log(x[0]) + S / x[0]; };
  const Derivatives gh = [=](const double* x, double* g, double* H) {
    g[0] = n / x[0] - S / (x[0] * x[0]);
    H[0] = -n / (x[0] * x[0]) + 2 * S / (x[0] * x[0] * x[0]);
  };
  struct Counted {
    int calls = 0, moves = 0;
    bool move = true;
    double objectiveBefore = 0;
  };
  static Counted counted;
  const auto refine = [](void* c, OptimizerWork* w) -> int {
    OptRun* r = (OptRun*)c;
    counted.calls++;
    // Called at the accepted point, whose objective the optimizer holds.
    EXPECT_DOUBLE_EQ(w->objective, r->f(w->parameters));
    counted.objectiveBefore = w->objective;
    if (!counted.move) return 0;
    counted.moves++;
    w->parameters[0] = 600.0 / 50.0;
    w->objective = OptRun::Obj(c);
    return 1;
  };
  const double start = 12.0 / 30.0;
  int plainIterations = 0;
  for (int mode = 0; mode < 3; mode++) {
    SCOPED_TRACE(mode);
    counted = Counted{};
    counted.move = mode == 1;
    OptRun r(1, f, gh, {start});
    r.Bounds({1e-10}, {DBL_MAX});
    if (mode > 0) r.w.refineStep = refine;
    ASSERT_EQ(r.Go(), 0);
    EXPECT_NEAR(r.x[0], 12.0, 1e-6);
    const int iterations = r.tCalls;
    if (mode == 0) {
      plainIterations = iterations;
      EXPECT_GT(plainIterations, 6);  // the creep the refinement removes
    } else if (mode == 1) {
      // Once, after the first step; the next step is negligible (none is
      // accepted), and the test ends the fit.
      EXPECT_EQ(counted.moves, 1);
      EXPECT_EQ(counted.calls, 1);
      EXPECT_LE(iterations, 2);
    } else {
      // Every accepted step: all iterations but the last, whose step is
      // negligible.
      EXPECT_EQ(iterations, plainIterations);
      EXPECT_EQ(counted.calls, plainIterations - 1);
    }
  }
}

}  // namespace
