// Wall times of TEST and LSMESTIMATE in the Dru procedure on a stored Norva
// fit without random effects: generated data of 20 000 rows, CLASS a with 15
// levels and b with 20, model y = a b a*b (336 columns). The fit is stored
// once; the timed steps restore the store and run
//   test / htype=1,2,3                 (the three hypothesis sets and their tests)
//   test / htype=1,2,3 twice           (the second statement reuses the sets)
//   lsmestimate a*b with 100 rows      (bracket rows over the 300 cells)
// beside a restore with no statement. The floor: one packed Cholesky
// factorization of the 336 x 336 crossproduct X'X.
// Usage: bench-osk-tests [rows]   (default 20000)
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "osk_bench_step.h"

namespace {

using oskbench::best;
using oskbench::Clock;
using oskbench::report;
using oskbench::runStep;
using oskbench::since;
using oskbench::Step;

// The floor: the packed (row-wise lower) Cholesky factor of X'X of the
// design, best of 20 factorizations of a fresh copy.
double choleskyFloor(const std::vector<int>& a, const std::vector<int>& b, int na, int nb) {
  const int p = 1 + na + nb + na * nb;
  std::vector<double> xpx((size_t)p * (p + 1) / 2, 0.0);
  auto at = [&](int i, int j) -> double& { return i >= j ? xpx[(size_t)i * (i + 1) / 2 + j] : xpx[(size_t)j * (j + 1) / 2 + i]; };
  for (size_t r = 0; r < a.size(); r++) {
    const int cols[4] = {0, 1 + a[r], 1 + na + b[r], 1 + na + nb + a[r] * nb + b[r]};
    for (int i = 0; i < 4; i++)
      for (int j = 0; j <= i; j++) at(cols[i], cols[j]) += 1;
  }
  double bestTime = 1e300;
  for (int rep = 0; rep < 20; rep++) {
    std::vector<double> L = xpx;
    const auto t0 = Clock::now();
    for (int k = 0; k < p; k++) {
      double* rk = &L[(size_t)k * (k + 1) / 2];
      for (int i = 0; i <= k; i++) {
        const double* ri = &L[(size_t)i * (i + 1) / 2];
        double s = rk[i];
        for (int j = 0; j < i; j++) s -= ri[j] * rk[j];
        if (i < k) rk[i] = ri[i] == 0 ? 0 : s / ri[i];
        else rk[k] = s > 1e-9 * (xpx[(size_t)k * (k + 3) / 2] + 1) ? std::sqrt(s) : 0;
      }
    }
    const double t = since(t0);
    if (t < bestTime) bestTime = t;
    volatile double keep = L[L.size() - 1];
    (void)keep;
  }
  return bestTime;
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 20000;
  const int na = 15, nb = 20;
  const std::string dir = "/tmp/qor_bench_osk_tests_" + std::to_string(getpid());
  if (std::system(("mkdir -p " + dir).c_str()) != 0) return 1;
  std::vector<int> av, bv;
  {
    std::mt19937_64 rng(29);
    std::normal_distribution<double> normal(0, 1);
    std::uniform_int_distribution<int> ua(0, na - 1), ub(0, nb - 1);
    std::ofstream f(dir + "/ab.csv");
    f << "a,b,y\n";
    for (long r = 0; r < rows; r++) {
      // Every cell first, then cells at random: an unbalanced design with all cells filled.
      const int a = r < na * nb ? (int)(r / nb) : ua(rng), b = r < na * nb ? (int)(r % nb) : ub(rng);
      av.push_back(a);
      bv.push_back(b);
      f << "A" << (a < 10 ? "0" : "") << a << ",B" << (b < 10 ? "0" : "") << b << ","
        << 10 + 0.1 * a - 0.05 * b + 0.01 * ((a * b) % 7) + normal(rng) << "\n";
    }
  }
  std::ostringstream rowsText;
  rowsText << "lsmestimate a*b";
  for (int r = 0; r < 100; r++) {
    const int c = r * 3, d = (r * 3 + 1) % (na * nb);
    rowsText << (r ? "," : "") << " 'r" << r << "' [1, " << 1 + c / nb << " " << 1 + c % nb << "] [-1, " << 1 + d / nb
             << " " << 1 + d % nb << "]";
  }
  rowsText << " / cl;";
  std::printf("rows %ld; a with %d levels, b with %d, model y = a b a*b (%d columns)\n", rows, na, nb,
              1 + na + nb + na * nb);
  report("fit and store", runStep(dir, "fit", "proc norva data=ab; class a b; model y = a b a*b; store fits.ab; run;"));
  const Step none = best(dir, "none", "proc dru restore=fits.ab noinfo; run;");
  const Step test = best(dir, "test", "proc dru restore=fits.ab noinfo; test / htype=1,2,3; run;");
  const Step twice = best(dir, "twice", "proc dru restore=fits.ab noinfo; test / htype=1,2,3; test / htype=1,2,3; run;");
  const Step lsme = best(dir, "lsme", "proc dru restore=fits.ab noinfo; " + rowsText.str() + " run;");
  report("restore alone", none);
  report("test / htype=1,2,3", test);
  report("the same TEST twice", twice);
  report("lsmestimate a*b, 100 rows", lsme);
  const double floor = choleskyFloor(av, bv, na, nb);
  std::printf("%-44s %8.6f s\n", "floor: packed Cholesky of X'X (336)", floor);
  const double first = test.seconds - none.seconds, second = twice.seconds - test.seconds;
  const double est = lsme.seconds - none.seconds;
  std::printf("TEST statement %.3f s = %.0f x floor; second TEST %.4f s = %.1f x floor\n", first, first / floor, second,
              second / floor);
  std::printf("LSMESTIMATE statement %.3f s = %.0f x floor\n", est, est / floor);
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
