// Times the posterior-summary request on an AR(1) chain of draws (statistics,
// percentiles, equal-tail and HPD intervals; then with autocorrelations, ESS,
// MCSE, Geweke, Heidelberger-Welch and Raftery-Lewis) against one std::sort
// of the same draws, and the partial-sort quantiles at 5 positions against
// std::nth_element.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "core/session.h"
#include "qor/status.h"
#include "qor/posterior/mcmc_summary.h"
#include "qor/posterior/sorting.h"

namespace {

using Clock = std::chrono::steady_clock;

// The chain starts at 0 and keeps its transient, so the first draws spread less than later ones,
// whose variance tends to 1 / (1 - 0.25) = 1.33. The fixed seed gives the same draws for the same
// n, so both tables time the same data.
std::vector<double> Chain(int64_t n) {
  std::mt19937_64 g(20240611);
  std::normal_distribution<double> z;
  std::vector<double> x((size_t)n);
  double v = 0;
  for (double& d : x) d = v = 0.5 * v + z(g);
  return x;
}

// Best of reps runs of body, in milliseconds.
template <class F>
double BestMs(int reps, F body) {
  double best = 1e300;
  for (int r = 0; r < reps; r++) {
    const auto t0 = Clock::now();
    body();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

// Builds a request, runs it only if the build returned 0, and frees it either way; r starts null
// so that zmcmfre gets a defined pointer even when the build sets none. One switch d drives all
// the diagnostic flags, so the two timings differ in nothing else.
int32_t Request(const std::vector<double>& x, bool diagnostics) {
  McmcSummary* r = nullptr;
  std::vector<double> perc = {0.025, 0.25, 0.5, 0.75, 0.975};
  double eqt = 0.05, hpd = 0.05;
  const double nan = qorMissing();
  const int32_t d = diagnostics ? 1 : 0;
  int32_t rc = zmcmssc(&r, x.data(), (int64_t)x.size(), 1, d, d, nan, nan, nan, nan, nan, nan, nan, nan, 0,
                       nullptr, 0, 1, perc.data(), 5, &eqt, 1, 1, 1, &hpd, 1, d, 0, d, d, d, nan, nan, 0);
  if (rc == 0) rc = zmcmsum(r);
  zmcmfre(r);
  return rc;
}

}  // namespace

int main() {
  qor::host::SessionOptions so;
  so.moduleDir = "";
  qor::host::Session session(so);
  session.setLogStream(stderr);
  session.setListingStream(stderr);
  session.runStep("BENCH", [] {
    std::printf("%10s %12s %12s %12s %12s %14s\n", "draws", "sort ms", "summary ms", "x sort",
                "all diag ms", "x sort");
    for (int64_t n : {4000, 1000000}) {
      const std::vector<double> x = Chain(n);
      const int reps = n < 100000 ? 50 : 5;
      // The copy belongs in the timed body: std::sort works in place, and a second repetition
      // would otherwise get sorted input.
      const double sortMs = BestMs(reps, [&] {
        std::vector<double> y = x;
        std::sort(y.begin(), y.end());
      });
      // Return codes are ORed over the repetitions, so a single failed request marks the row.
      int32_t rc = 0;
      const double plain = BestMs(reps, [&] { rc |= Request(x, false); });
      const double all = BestMs(reps, [&] { rc |= Request(x, true); });
      std::printf("%10lld %12.3f %12.3f %12.2f %12.3f %14.2f%s\n", (long long)n, sortMs, plain, plain / sortMs,
                  all, all / sortMs, rc ? "  (a request failed)" : "");
    }
    std::printf("\n%10s %16s %16s\n", "draws", "zqpsort 5 ms", "nth_element ms");
    for (int64_t n : {4000, 1000000}) {
      const std::vector<double> x = Chain(n);
      const int reps = n < 100000 ? 200 : 10;
      const double f[5] = {0.025, 0.25, 0.5, 0.75, 0.975};
      double pos[5], lo[5], hi[5];
      // Zero-based ranks, rounded down: for n = 4000, 0.025 * 3999 = 99.975 gives 99 and 0.5 *
      // 3999 = 1999.5 gives 1999.
      for (int k = 0; k < 5; k++) pos[k] = std::floor(f[k] * (double)(n - 1));
      const double q = BestMs(reps, [&] {
        std::vector<double> y = x;
        zqpsort(n, y.data(), nullptr, 5, pos, lo, hi, nullptr, 0, nullptr);
      });
      double check = 0;
      const double nth = BestMs(reps, [&] {
        std::vector<double> y = x;
        // The ranks rise strictly, and after a selection nothing right of it is smaller, so the
        // next search can start one past it.
        auto first = y.begin();
        for (int k = 0; k < 5; k++) {
          auto at = y.begin() + (int64_t)pos[k];
          std::nth_element(first, at, y.end());
          check += *at;
          first = at + 1;
        }
      });
      std::printf("%10lld %16.3f %16.3f\n", (long long)n, q, nth);
      // Reading check here keeps the selections from being dropped as unused work; lo[2] != lo[2]
      // is true only for NaN.
      if (!std::isfinite(check) || lo[2] != lo[2]) std::printf("(unexpected quantiles)\n");
    }
  });
  return 0;
}
