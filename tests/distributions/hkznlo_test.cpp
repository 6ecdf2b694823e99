// The optimizer extension: bounded convex quadratics against an exhaustive KKT
// enumeration over active sets, singular Hessians, and the failure results.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "qor/gcb.h"
#include "qor/hk_handle.h"
#include "qor/hkznlo.h"
#include "qor_test.h"

namespace {

// f(x) = (z - x)' A (z - x); gradient -2 A (z - x).
struct Quadratic {
  int n;
  // A is row-major, n by n. x is the starting point on entry and the solution afterwards, since
  // the solver works on this storage directly. The tests fill the struct by position, so the order
  // of the members matters.
  std::vector<double> A, z, lower, upper, x;
  int objectiveCalls = 0;
  double Value(const double* t) const {
    double s = 0;
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++) s += (z[i] - t[i]) * A[i * n + j] * (z[j] - t[j]);
    return s;
  }
};

int32_t Objective(HkznloProblem* p) {
  Quadratic* q = static_cast<Quadratic*>(p->userData);
  q->objectiveCalls++;
  // The callback itself stores the value and keeps the call count in the problem record.
  p->objective = p->lastObjective = q->Value(p->x);
  p->functionCalls++;
  return 0;
}

int32_t GradientCb(HkznloProblem* p) {
  Quadratic* q = static_cast<Quadratic*>(p->userData);
  // The value is refreshed together with the gradient, so p->objective belongs to the last point
  // evaluated, whichever callback ran last. Solve relies on this in its exact comparison.
  p->objective = p->lastObjective = q->Value(p->x);
  for (int i = 0; i < q->n; i++) {
    double s = 0;
    for (int j = 0; j < q->n; j++) s += q->A[i * q->n + j] * (q->z[j] - p->x[j]);
    // This form of the gradient needs a symmetric A, which the matrices in these tests are.
    p->gradient[i] = -2 * s;
  }
  p->functionCalls++;
  p->gradientCalls++;
  return 0;
}

// The minimum over the box by trying every free/lower/upper pattern (k <= 4).
double BruteForceMinimum(const Quadratic& q) {
  const int n = q.n;
  int patterns = 1;
  for (int i = 0; i < n; i++) patterns *= 3;
  double best = HUGE_VAL;
  for (int code = 0; code < patterns; code++) {
    std::vector<int> s(n);
    // The base-3 digits of code give each coordinate's state: 0 free, 1 at lower, 2 at upper. With
    // n = 2, code 5 puts the first coordinate at its upper bound and the second at its lower.
    for (int i = 0, c = code; i < n; i++, c /= 3) s[i] = c % 3;
    std::vector<double> x(n);
    std::vector<int> freeIdx;
    for (int i = 0; i < n; i++) {
      if (s[i] == 1) x[i] = q.lower[i];
      else if (s[i] == 2) x[i] = q.upper[i];
      else freeIdx.push_back(i);
    }
    // A coordinate cannot rest on an infinite bound. Free entries are still 0 here, so they never
    // trigger the skip.
    if (std::any_of(x.begin(), x.end(), [](double v) { return std::isinf(v); })) continue;
    // Free part: A_FF (x_F - z_F) = -A_FB (x_B - z_B), solved by Gaussian elimination.
    const int m = (int)freeIdx.size();
    // When every coordinate sits on a bound, m is 0: the elimination loops do nothing and the
    // corner is evaluated directly.
    std::vector<double> M(m * m), r(m);
    for (int a = 0; a < m; a++) {
      double rhs = 0;
      for (int j = 0; j < n; j++)
        if (s[j] != 0) rhs -= q.A[freeIdx[a] * n + j] * (x[j] - q.z[j]);
      r[a] = rhs;
      for (int b = 0; b < m; b++) M[a * m + b] = q.A[freeIdx[a] * n + freeIdx[b]];
    }
    bool singular = false;
    for (int c = 0; c < m && !singular; c++) {
      int piv = c;
      for (int a = c + 1; a < m; a++)
        if (std::fabs(M[a * m + c]) > std::fabs(M[piv * m + c])) piv = a;
      if (std::fabs(M[piv * m + c]) < 1e-12) {
        singular = true;
        break;
      }
      for (int b = 0; b < m; b++) std::swap(M[c * m + b], M[piv * m + b]);
      std::swap(r[c], r[piv]);
      for (int a = c + 1; a < m; a++) {
        const double f = M[a * m + c] / M[c * m + c];
        for (int b = c; b < m; b++) M[a * m + b] -= f * M[c * m + b];
        r[a] -= f * r[c];
      }
    }
    if (singular) continue;
    // Back substitution overwrites r from the end, so the entries after c already hold solved
    // offsets x_F - z_F.
    for (int c = m - 1; c >= 0; c--) {
      double v = r[c];
      for (int b = c + 1; b < m; b++) v -= M[c * m + b] * r[b];
      r[c] = v / M[c * m + c];
    }
    bool feasible = true;
    for (int a = 0; a < m; a++) {
      x[freeIdx[a]] = q.z[freeIdx[a]] + r[a];
      if (x[freeIdx[a]] < q.lower[freeIdx[a]] - 1e-12 || x[freeIdx[a]] > q.upper[freeIdx[a]] + 1e-12)
        feasible = false;
    }
    // Multiplier signs need no check. A feasible candidate can't lie below the minimum, and for a
    // positive definite A the minimizer's own pattern is among those tried, so the smallest value
    // is the answer.
    if (feasible) best = std::min(best, q.Value(x.data()));
  }
  return best;
}

struct Loaded {
  HkznloExtension* ext = nullptr;
  HkznloProblem* problem = nullptr;
};

// Runs one complete solve inside a step and leaves the solution in q.x. If init refuses the
// problem, run is skipped and the return value stays 0, so callers testing a refusal must read
// initResult instead.
int32_t Solve(Quadratic& q, int32_t* initResult = nullptr, int technique = HKZNLO_BOUNDED_QUADRATIC) {
  int32_t result = 0;
  EXPECT_EQ(qortest::runInStep([&] {
              void* word = nullptr;
              auto* ext = static_cast<HkznloExtension*>(hkExtensionLoad(Exported_HKHandle, U"hkznlo", 6, 0, &word));
              ASSERT_NE(ext, nullptr);
              EXPECT_EQ(word, (void*)Exported_HKHandle);  // the word keeps the host-kernel handle
              HkznloProblem* p = ext->ops->createProblem(ext);
              ASSERT_NE(p, nullptr);
              p->objectiveCallback = Objective;
              p->gradientCallback = GradientCb;
              p->dimension = q.n;
              // The problem holds pointers into q's vectors, so they must not be resized before
              // destroy.
              p->lower = q.lower.data();
              p->upper = q.upper.data();
              p->x = q.x.data();
              p->userData = &q;
              p->technique = technique;
              p->useGradient = 1;
              p->exactQuadratic = 1;
              p->refinements = 1;
              const int32_t init = p->ops->init(p);
              if (initResult) *initResult = init;
              if (init == 0) {
                p->ops->reset(p);
                result = p->ops->run(p);
                // Exact equality is intended: both sides come from the same function, so they
                // agree if the last callback was made at the final x.
                EXPECT_EQ(p->objective, q.Value(q.x.data()));  // last call at the solution
              }
              // Teardown reverses creation, the problem before the extension that made it, and
              // also runs after a refused init.
              p->ops->destroy(p);
              ext->ops->release(ext);
            }),
            0);
  return result;
}

TEST(Hkznlo, BoundedQuadraticsMatchTheKktEnumeration) {
  // The seed is fixed, but the standard leaves the algorithm of normal_distribution open, so the
  // instances can differ between standard libraries.
  std::mt19937 rng(7);
  std::normal_distribution<double> N(0.0, 1.0);
  for (int trial = 0; trial < 60; trial++) {
    const int n = 1 + trial % 4;
    Quadratic q;
    q.n = n;
    // A = B'B + 0.1 I, positive definite.
    std::vector<double> B(n * n);
    for (double& b : B) b = N(rng);
    q.A.assign(n * n, 0.0);
    for (int i = 0; i < n; i++)
      for (int j = 0; j < n; j++) {
        for (int k = 0; k < n; k++) q.A[i * n + j] += B[k * n + i] * B[k * n + j];
        if (i == j) q.A[i * n + j] += 0.1;
      }
    for (int i = 0; i < n; i++) {
      q.z.push_back(2 * N(rng));
      q.lower.push_back(trial % 3 == 0 ? -HUGE_VAL : -0.5 + 0.3 * N(rng) - 0.5);
      q.upper.push_back(trial % 5 == 0 ? HUGE_VAL : q.lower.back() + 1.0 + std::fabs(N(rng)));
      // Besides the doubly unbounded case, this repairs trials such as 3, where the upper bound
      // was computed from a lower bound of minus infinity and became minus infinity itself.
      if (std::isinf(q.lower.back()) && std::isinf(q.upper.back())) q.upper.back() = 1.0;
      // The start may lie outside the box: a lower bound of -1.3 and a draw of 0.2 give an upper
      // bound of -0.1.
      q.x.push_back(0.1);
    }
    const int32_t rc = Solve(q);
    ASSERT_GE(rc, 1) << trial;
    ASSERT_LE(rc, 10) << trial;
    const double best = BruteForceMinimum(q);
    EXPECT_NEAR(q.Value(q.x.data()), best, 1e-10 * (1 + best)) << trial;
    for (int i = 0; i < n; i++) {
      // No tolerance here: the solution must respect the bounds exactly.
      EXPECT_GE(q.x[i], q.lower[i]);
      EXPECT_LE(q.x[i], q.upper[i]);
    }
  }
}

TEST(Hkznlo, OrthantProjectionWithASingularMetric) {
  // The second coordinate has a zeroed row and column: it does not matter.
  Quadratic q{2, {2.0, 0.0, 0.0, 0.0}, {-1.5, -3.0}, {0.0, 0.0}, {HUGE_VAL, HUGE_VAL}, {0.1, 0.1}};
  EXPECT_GE(Solve(q), 1);
  // On x >= 0 the term 2 (-1.5 - x)^2 only grows, so the minimum sits on the bound with value 4.5.
  // x[1] has no effect on the value and is left unchecked.
  EXPECT_NEAR(q.x[0], 0.0, 1e-14);
  EXPECT_NEAR(q.Value(q.x.data()), 2.0 * 1.5 * 1.5, 1e-12);
}

TEST(Hkznlo, FailureResults) {
  // Not convex: the descent has no bound.
  Quadratic q{2, {1.0, 0.0, 0.0, -1.0}, {0.5, 0.5}, {-HUGE_VAL, -HUGE_VAL}, {HUGE_VAL, HUGE_VAL}, {0, 0}};
  // Along the second axis the value is -(0.5 - x)^2, which falls without limit. Starting at 0
  // matters, because the gradient vanishes at 0.5.
  EXPECT_EQ(Solve(q), HKZNLO_UNBOUNDED);

  // Crossed bounds and an unknown technique are refused at init.
  Quadratic bad{1, {1.0}, {0.0}, {1.0}, {0.0}, {0.5}};
  int32_t init = 0;
  Solve(bad, &init);
  EXPECT_EQ(init, HKZNLO_NOT_READY);
  Quadratic ok{1, {1.0}, {0.0}, {0.0}, {1.0}, {0.5}};
  Solve(ok, &init, 3);
  EXPECT_EQ(init, HKZNLO_BAD_TECHNIQUE);

  // A start that is already optimal.
  Quadratic start{1, {1.0}, {-1.0}, {0.0}, {1.0}, {0.0}};
  // At x = 0 the gradient is -2 (-1 - 0) = 2, so descent points below the lower bound and no step
  // is possible.
  EXPECT_EQ(Solve(start), HKZNLO_START_OPTIMAL);
}

}  // namespace
