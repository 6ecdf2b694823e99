// Wall times of LSMEANS and SLICE in the Dru procedure on stored Norva fits of
// generated data. Two designs: g with 200 levels (model y = g), and a with
// 500 levels crossed with b with 2 (model y = a b a*b). Each is fitted and
// stored once; the timed steps restore the store and run
//   lsmeans g / diff adjust=tukey nomeans      (19,900 differences)
//   slice a*b / sliceby=a diff                  (500 slices)
// beside a restore with no statement. The floor: the covariance of all
// 19,900 differences D G D' formed by one dsyrk of (D R') with G = R'R,
// k = 201 columns (in row blocks, so that no 3 GB matrix is held at once;
// the flops are those of the one dsyrk).
// Usage: bench-osk-lsmeans [rows]   (default 20000)
#include <cblas.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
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

// The floor: C = A A' for A of n x k, as one dsyrk would form it (lower
// triangle), computed in row blocks of A.
double dsyrkFloor(int n, int k) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> a((size_t)n * k);
  for (double& x : a) x = u(rng);
  const int block = 2000;
  std::vector<double> c((size_t)block * n);
  const auto t0 = Clock::now();
  for (int r0 = 0; r0 < n; r0 += block) {
    const int rows = std::min(block, n - r0);
    // Rows r0.. of C, left of the diagonal block: a dgemm; the diagonal block: a dsyrk.
    if (r0 > 0)
      cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, r0, k, 1.0, &a[(size_t)r0 * k], k, a.data(), k, 0.0,
                  c.data(), n);
    cblas_dsyrk(CblasRowMajor, CblasLower, CblasNoTrans, rows, k, 1.0, &a[(size_t)r0 * k], k, 0.0, &c[(size_t)r0], n);
  }
  return since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 20000;
  const std::string dir = "/tmp/qor_bench_osk_lsmeans_" + std::to_string(getpid());
  if (std::system(("mkdir -p " + dir).c_str()) != 0) return 1;
  {
    std::mt19937_64 rng(17);
    std::normal_distribution<double> normal(0, 1);
    std::ofstream f(dir + "/one.csv"), t(dir + "/two.csv");
    f << "g,y\n";
    t << "a,b,y\n";
    for (long r = 0; r < rows; r++) {
      const int g = (int)(r % 200);
      f << "G" << g << "," << 10 + 0.01 * g + normal(rng) << "\n";
      const int a = (int)(r % 500), b = (int)((r / 500) % 2);
      t << "A" << a << ",B" << b << "," << 10 + 0.01 * a + 0.5 * b + normal(rng) << "\n";
    }
  }
  std::printf("rows %ld; 200 levels of g; 500 x 2 cells of a*b\n", rows);
  const Step fit1 = runStep(dir, "fit1", "proc norva data=one; class g; model y = g; store fits.one; run;");
  const Step fit2 = runStep(dir, "fit2", "proc norva data=two; class a b; model y = a b a*b; store fits.two; run;");
  report("fit and store, y = g", fit1);
  report("fit and store, y = a b a*b", fit2);
  const Step none1 = best(dir, "r1", "proc dru restore=fits.one noinfo; run;");
  const Step tukey = best(dir, "tukey", "proc dru restore=fits.one noinfo; lsmeans g / diff adjust=tukey nomeans; run;");
  const Step none2 = best(dir, "r2", "proc dru restore=fits.two noinfo; run;");
  const Step slice = best(dir, "slice", "proc dru restore=fits.two noinfo; slice a*b / sliceby=a diff; run;");
  report("restore alone (g)", none1);
  report("lsmeans g / diff adjust=tukey nomeans", tukey);
  report("restore alone (a*b)", none2);
  report("slice a*b / sliceby=a diff (500 slices)", slice);
  const double floor = dsyrkFloor(19900, 201);
  std::printf("%-44s %8.3f s\n", "floor: dsyrk of 19900 x 201", floor);
  std::printf("tukey statement / floor: %.2f\n", (tukey.seconds - none1.seconds) / floor);
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
