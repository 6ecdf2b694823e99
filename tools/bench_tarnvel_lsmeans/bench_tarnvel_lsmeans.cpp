// Wall times of LSMEANS and LSMESTIMATE in the Tarnvel procedure after the
// Laplace fit of generated binary data: 40 subjects with a random
// intercept, A of 20 and B of 10 levels, model y = A*B (231 design columns).
// Each timed step runs the fit; the statements' time is the step's less that
// of the same step without them (the fastest of two runs each):
//   lsmeans A*B / diff adjust=tukey cl        (200 LS-means, 19,900 differences)
//   lsmestimate A*B <200 rows>                (each LS-mean less the next one)
// The floor: L C L' of the 200 LS-means (one dgemm pair) and the covariance
// of all 19,900 differences by one dsyrk of (D R') with V = R'R.
// Usage: bench-tarnvel-lsmeans [rows]   (default 8000; at 4000 and 6000 rows the
// starting values of the covariance parameter could not be computed)
#include <cblas.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "osk_bench_step.h"

namespace {

using oskbench::Clock;
using oskbench::runStep;
using oskbench::since;
using oskbench::Step;

Step bestOfTwo(const std::string& dir, const std::string& name, const std::string& program) {
  Step a = runStep(dir, name, program), b = runStep(dir, name, program);
  return a.seconds < b.seconds ? a : b;
}

double floorSeconds(int k, int p, int d) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> L((size_t)k * p), C((size_t)p * p), LC((size_t)k * p), V((size_t)k * k);
  for (double& x : L) x = u(rng);
  for (double& x : C) x = u(rng);
  std::vector<double> a((size_t)d * k);
  for (double& x : a) x = u(rng);
  const int block = 2000;
  std::vector<double> c((size_t)block * d);
  const auto t0 = Clock::now();
  cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, k, p, p, 1.0, L.data(), p, C.data(), p, 0.0, LC.data(), p);
  cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, k, k, p, 1.0, LC.data(), p, L.data(), p, 0.0, V.data(), k);
  for (int r0 = 0; r0 < d; r0 += block) {
    const int rows = std::min(block, d - r0);
    if (r0 > 0)
      cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, r0, k, 1.0, &a[(size_t)r0 * k], k, a.data(), k, 0.0,
                  c.data(), d);
    cblas_dsyrk(CblasRowMajor, CblasLower, CblasNoTrans, rows, k, 1.0, &a[(size_t)r0 * k], k, 0.0, &c[(size_t)r0], d);
  }
  return since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 8000;
  const std::string dir = "/tmp/qor_bench_tarnvel_lsmeans_" + std::to_string(getpid());
  if (std::system(("mkdir -p " + dir).c_str()) != 0) return 1;
  {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal(0, 0.5);
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<double> subject(40);
    for (double& x : subject) x = normal(rng);
    std::ofstream f(dir + "/big.csv");
    f << "s,A,B,y\n";
    for (long r = 0; r < rows; r++) {
      const int s = (int)(r % 40), a = (int)(unit(rng) * 20), b = (int)(unit(rng) * 10);
      const double eta = -0.3 + 0.05 * a - 0.04 * b + subject[(size_t)s];
      f << s << "," << a << "," << b << "," << (unit(rng) < 1 / (1 + std::exp(-eta)) ? 1 : 0) << "\n";
    }
  }
  const std::string fit =
      "proc tarnvel data=big method=laplace; class s A B; model y(event='1') = A*B / dist=binary ddfm=none;"
      "random intercept / subject=s;";
  std::string rowsText;
  for (int i = 0; i < 200; i++) {
    rowsText += (i ? ", " : "") + std::string("'r") + std::to_string(i) + "'";
    // LS-mean i less LS-mean i + 1 (the last row: the last LS-mean).
    for (int j = 0; j < i; j++) rowsText += " 0";
    rowsText += i < 199 ? " 1 -1" : " 1";
  }
  std::printf("rows %ld; A*B of 20 x 10 levels, 231 fixed-effect columns, 40 subjects\n", rows);
  const Step none = bestOfTwo(dir, "fit", fit + " run;");
  const Step lsm = bestOfTwo(dir, "lsm", fit + " lsmeans A*B / diff adjust=tukey cl; run;");
  const Step lsme = bestOfTwo(dir, "lsme", fit + " lsmestimate A*B " + rowsText + "; run;");
  std::printf("%-48s %8.3f s  exit %d\n", "fit alone", none.seconds, none.exit);
  std::printf("%-48s %8.3f s  exit %d\n", "lsmeans A*B / diff adjust=tukey cl", lsm.seconds - none.seconds, lsm.exit);
  std::printf("%-48s %8.3f s  exit %d\n", "lsmestimate of 200 rows", lsme.seconds - none.seconds, lsme.exit);
  const double f = floorSeconds(200, 231, 19900);
  std::printf("%-48s %8.3f s\n", "floor: L C L' and dsyrk of 19900 x 200", f);
  std::printf("lsmeans / floor: %.2f\n", (lsm.seconds - none.seconds) / f);
  if (!std::getenv("QOR_BENCH_KEEP")) std::system(("rm -rf " + dir).c_str());
  return 0;
}
