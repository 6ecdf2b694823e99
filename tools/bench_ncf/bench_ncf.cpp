// Cost of the noncentrality solver against single tails: n zncf calls (the
// effect-size limits call it twice per effect) and n tails calls of the
// noncentral F on the same kind of arguments.
// Usage: bench_ncf [n]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qor/distributions/noncentral_f.h"

namespace {

struct Case {
  double x, df1, df2, target, lambda;
};

// F values, df and targets spread the way effect tables spread them.
std::vector<Case> MakeCases(int n) {
  std::vector<Case> cases(n);
  unsigned s = 12345u;
  auto next = [&s]() {
    s = s * 1103515245u + 12345u;
    return ((s >> 8) & 0xffff) / 65536.0;
  };
  for (int i = 0; i < n; ++i) {
    Case& c = cases[i];
    c.df1 = 1.0 + (int)(next() * 10.0);
    c.df2 = 10.0 + (int)(next() * 200.0);
    c.x = 1.5 + next() * 40.0;
    c.target = (i & 1) ? 0.025 : 0.975;
    c.lambda = next() * c.x * c.df1 * 1.5;
  }
  return cases;
}

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  std::vector<Case> cases = MakeCases(n);
  int failed = 0;
  double checksum = 0.0;

  auto t0 = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    NcfRequest r;
    std::memset(&r, 0, sizeof r);
    r.x = c.x;
    r.df1 = c.df1;
    r.df2 = c.df2;
    r.lower_target = c.target;
    r.skip_moments = 1;
    int32_t rc = zncf(&r);
    if (rc == 1) ++failed;
    if (rc == 0) checksum += r.noncentrality;
  }
  const double solver = Seconds(t0);

  t0 = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    NcfRequest r;
    std::memset(&r, 0, sizeof r);
    r.flags = NCF_TAILS;
    r.x = c.x;
    r.df1 = c.df1;
    r.df2 = c.df2;
    r.noncentrality = c.lambda;
    r.skip_moments = 1;
    if (zlogfnc(&r) != 0) ++failed;
    checksum += r.log_cdf;
  }
  const double tails = Seconds(t0);

  std::printf("%d zncf calls: %.3f s (%.1f us each)\n", n, solver, 1e6 * solver / n);
  std::printf("%d tails calls: %.3f s (%.1f us each)\n", n, tails, 1e6 * tails / n);
  std::printf("solver / tail: %.1f; failures %d; checksum %.6g\n", solver / tails, failed, checksum);
  return failed == 0 ? 0 : 1;
}
