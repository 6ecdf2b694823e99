// Wall times, one thread: the numerical core of the tests of one hypothesis
// (E + H, the reduction to L^-1 H L^-T, its roots and vectors, the back
// transformation and the four statistics with their F approximations) for
// p = 50 variables, q = 9 and nu = 500, against one zeigen2 of order 50 on the
// same packed matrix; then per statistic and s = 2 to 10 the time of the exact
// p-value against the F approximation (a missing exact p-value is marked).
// Usage: bench_manova [repeats]   (default 200)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "multivariate/ktl_multivariate.h"
#include "qor/linalg/eigen.h"

extern "C" void openblas_set_num_threads(int);

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// X'X of rows x p standard normal draws, packed lower by rows.
std::vector<double> wishart(std::mt19937_64& rng, int rows, int p) {
  std::normal_distribution<double> z;
  std::vector<double> X((size_t)rows * p), S((size_t)p * (p + 1) / 2, 0.0);
  for (double& x : X) x = z(rng);
  for (int i = 0; i < p; i++)
    for (int j = 0; j <= i; j++) {
      double s = 0;
      for (int r = 0; r < rows; r++) s += X[(size_t)r * p + i] * X[(size_t)r * p + j];
      S[(size_t)i * (i + 1) / 2 + j] = s;
    }
  return S;
}

}  // namespace

int main(int argc, char** argv) {
  openblas_set_num_threads(1);
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int p = 50, q = 9;
  const double nu = 500;
  std::mt19937_64 rng(20261218);
  const std::vector<double> E = wishart(rng, (int)nu, p), H = wishart(rng, q, p);
  const size_t len = E.size();
  std::vector<double> h(len), t(len), a(len), V((size_t)p * p), theta(p), w(p), work((size_t)9 * p);

  // The floor: one symmetric eigen decomposition with vectors.
  double floorTime = 1e300, testTime = 1e300;
  for (int rep = 0; rep < repeats; rep++) {
    std::memcpy(a.data(), E.data(), len * sizeof(double));
    const auto t0 = Clock::now();
    zeigen2(p, a.data(), w.data(), p, V.data(), work.data());
    floorTime = std::min(floorTime, since(t0));
  }
  MultStatResult result;
  for (int rep = 0; rep < repeats; rep++) {
    std::memcpy(h.data(), H.data(), len * sizeof(double));
    const auto t0 = Clock::now();
    for (size_t k = 0; k < len; k++) t[k] = E[k] + h[k];
    const int r = zcanht(p, h.data(), t.data(), theta.data(), p, V.data(), 1e-8, work.data());
    for (int i = 0; i < p; i++) {
      const double d = 1 - theta[i];
      const double scale = d > 1e-12 ? std::sqrt(1 / d) : 0;
      for (int j = 0; j < p; j++) V[(size_t)i * p + j] *= scale;
    }
    int32_t error = 0;
    zmulcom(theta.data(), p, q, r < 0 ? 0 : r, &error, 0, nu, &result);
    testTime = std::min(testTime, since(t0));
  }
  std::printf("tests of one hypothesis, p = %d, q = %d: %.1f us; zeigen2 of order %d: %.1f us; ratio %.2f\n", p, q,
              1e6 * testTime, p, 1e6 * floorTime, testTime / floorTime);
  std::printf("Wilks %.6g F %.6g p %.3g\n", result.approx[0].value, result.approx[0].F, result.approx[0].probF);

  // Exact p-values against the F approximations, s = 2 to 10 (p = q = s).
  const char approx[4] = {'W', 'P', 'H', 'R'}, exact[4] = {'1', '2', '3', '4'};
  const char* names[4] = {"Wilks", "Pillai", "Hotelling-Lawley", "Roy"};
  for (int k = 0; k < 4; k++)
    for (int s = 2; s <= 10; s++) {
      const double T = 40 + s + 1, stat = k == 0 ? 0.5 : k == 1 ? 0.5 : 0.8;
      double F, n1, n2, pa = 0, pe = 0;
      auto t0 = Clock::now();
      for (int rep = 0; rep < repeats; rep++) pa += zmultf(approx[k], s, s, stat, T, &F, &n1, &n2);
      const double ta = since(t0) / repeats;
      t0 = Clock::now();
      for (int rep = 0; rep < repeats; rep++) pe = zmultf(exact[k], s, s, stat, T, &F, &n1, &n2);
      const double te = since(t0) / repeats;
      std::printf("%-17s s = %2d: F approximation %.2f us, exact %.2f us%s\n", names[k], s, 1e6 * ta, 1e6 * te,
                  std::isnan(pe) ? " (missing: not built)" : "");
      (void)pa;
    }
  return 0;
}
