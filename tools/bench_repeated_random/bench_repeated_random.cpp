// Wall times, one thread (and the processor times, which a loaded machine
// disturbs less). Each statement is timed as the difference of two qor runs
// on the same synthetic data, with 40 (REPEATED) or 10 (RANDOM) copies of the
// statement and without it, over that count (the best of `repeats` runs
// each), against a floor computed here:
// - REPEATED, factors a 3, b 4, c 5 on 60 dependents and 200 subjects in two
//   groups: the floor forms M E M' for the seven within-subject effects once;
//   the statement is timed with its tables and under NOPRINT;
// - RANDOM with TEST on A (10 levels), B (20) and A*B (about 230 design
//   columns, 2 observations per cell): the floor is one L G L' per hypothesis
//   (Type I and III of three effects) with a dense G of that order.
// Usage: bench_repeated_random [repeats]   (default 5)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sys/resource.h>
#include <string>
#include <vector>

#include "multivariate/ktl_multivariate.h"
#include "repeated/ktl_repeated.h"

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string dirOf(const std::string& path) {
  const size_t s = path.rfind('/');
  return s == std::string::npos ? "." : path.substr(0, s);
}

double childCpu() {
  struct rusage u;
  getrusage(RUSAGE_CHILDREN, &u);
  return (double)u.ru_utime.tv_sec + 1e-6 * (double)u.ru_utime.tv_usec + (double)u.ru_stime.tv_sec +
         1e-6 * (double)u.ru_stime.tv_usec;
}

// The best wall time of `repeats` runs; *cpu receives the best processor time
// (user and system), which a loaded machine disturbs less.
double bestRun(const std::string& qor, const std::string& program, const std::string& dir, int repeats, double* cpu) {
  const std::string file = dir + "/bench.qor";
  std::ofstream(file) << program << "\n";
  const std::string cmd = "OPENBLAS_NUM_THREADS=1 QOR_THREADS=1 '" + qor + "' '" + file + "' --data '" + dir + "' > /dev/null 2>&1";
  double best = 1e300;
  *cpu = 1e300;
  for (int r = 0; r < repeats; r++) {
    const auto t0 = Clock::now();
    const double c0 = childCpu();
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "qor failed: %s\n", program.c_str());
      std::exit(1);
    }
    best = std::min(best, since(t0));
    *cpu = std::min(*cpu, childCpu() - c0);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string qor = dirOf(argv[0]) + "/qor";
  const std::string dir = "/tmp/bench_repeated_random";
  std::system(("mkdir -p '" + dir + "'").c_str());
  std::mt19937_64 rng(20261219);
  std::normal_distribution<double> z;

  // REPEATED data: 200 subjects, 60 measures with a subject effect.
  const int nd = 60, subjects = 200;
  {
    std::ofstream f(dir + "/rep.csv");
    f << "g";
    for (int d = 0; d < nd; d++) f << ",y" << d + 1;
    f << "\n";
    for (int s = 0; s < subjects; s++) {
      const double u = z(rng);
      f << (s % 2 ? "b" : "a");
      for (int d = 0; d < nd; d++) f << "," << 10 + 0.05 * d + u + z(rng);
      f << "\n";
    }
  }
  const std::string model = "proc ktl data=rep; class g; model y1-y60 = g / nouni; ";
  double baseCpu, repCpu, quietBaseCpu, quietCpu, rbaseCpu, ranCpu;
  const double base = bestRun(qor, model + "run; quit;", dir, repeats, &baseCpu);
  // Forty statements in one run group: the per-statement time stands out of
  // the process start and the data pass.
  const int statements = 40;
  std::string many;
  for (int k = 0; k < statements; k++) many += "repeated a 3, b 4, c 5 polynomial; ";
  const double rep = (bestRun(qor, model + many + "run; quit;", dir, repeats, &repCpu) - base) / statements + base;
  repCpu = (repCpu - baseCpu) / statements;
  // The same under NOPRINT: the computation without the output tables.
  const std::string quiet = "proc ktl data=rep noprint; class g; model y1-y60 = g / nouni; ";
  const double quietBase = bestRun(qor, quiet + "run; quit;", dir, repeats, &quietBaseCpu);
  const double repQuiet = (bestRun(qor, quiet + many + "run; quit;", dir, repeats, &quietCpu) - quietBase) / statements;
  quietCpu = (quietCpu - quietBaseCpu) / statements;

  // The floor: M E M' of the seven effects.
  std::vector<RepeatedFactor> F(3);
  const int levels[3] = {3, 4, 5};
  for (int i = 0; i < 3; i++) {
    F[(size_t)i].name = std::string(1, (char)('a' + i));
    F[(size_t)i].code = KTL_REP_POLYNOMIAL;
    F[(size_t)i].levels = levels[i];
    F[(size_t)i].reference = 0;
    for (int k = 1; k <= levels[i]; k++) F[(size_t)i].values.push_back(k);
    ktlRepFactorMatrix(&F[(size_t)i]);
  }
  std::vector<double> E((size_t)nd * (nd + 1) / 2);
  for (double& e : E) e = z(rng);
  for (int i = 0; i < nd; i++) E[(size_t)i * (i + 3) / 2] += nd;
  double floorRep = 1e300;
  for (int r = 0; r < 20; r++) {
    const auto t0 = Clock::now();
    for (uint32_t mask : ktlRepEffectOrder(F)) {
      int32_t p = 0;
      const std::vector<double> M = ktlRepEffectMatrix(F, mask, &p);
      std::vector<double> R((size_t)p * (p + 1) / 2), W((size_t)nd);
      ktlrmqf(E.data(), M.data(), nd, p, R.data(), W.data());
    }
    floorRep = std::min(floorRep, since(t0));
  }

  // RANDOM data: A 10 x B 20, 2 observations per cell.
  {
    std::ofstream f(dir + "/ran.csv");
    f << "A,B,y\n";
    std::vector<double> a(10), b(20);
    for (double& x : a) x = z(rng);
    for (double& x : b) x = z(rng);
    for (int i = 0; i < 10; i++)
      for (int j = 0; j < 20; j++)
        for (int k = 0; k < 2; k++) f << i + 1 << "," << j + 1 << "," << 5 + a[(size_t)i] + b[(size_t)j] + z(rng) << "\n";
  }
  const std::string rmodel = "proc ktl data=ran; class A B; model y = A B A*B; ";
  const double rbase = bestRun(qor, rmodel + "run; quit;", dir, repeats, &rbaseCpu);
  const int randomStatements = 10;
  std::string manyRandom;
  for (int k = 0; k < randomStatements; k++) manyRandom += "random B A*B / test; ";
  const double ran =
      (bestRun(qor, rmodel + manyRandom + "run; quit;", dir, repeats, &ranCpu) - rbase) / randomStatements + rbase;
  ranCpu = (ranCpu - rbaseCpu) / randomStatements;
  // The floor: L G L' for rows of 9, 19 and 171 over 231 columns, twice (two types).
  const int p = 231, rows[3] = {9, 19, 171};
  std::vector<double> G((size_t)p * p);
  for (double& g : G) g = z(rng);
  double floorRan = 1e300;
  for (int r = 0; r < 5; r++) {
    const auto t0 = Clock::now();
    double sink = 0;
    for (int type = 0; type < 2; type++)
      for (int h = 0; h < 3; h++) {
        const int R = rows[h];
        std::vector<double> L((size_t)R * p), LG((size_t)R * p, 0.0);
        for (double& l : L) l = 1;
        for (int i = 0; i < R; i++)
          for (int k = 0; k < p; k++) {
            const double l = L[(size_t)i * p + k];
            for (int j = 0; j < p; j++) LG[(size_t)i * p + j] += l * G[(size_t)k * p + j];
          }
        for (int i = 0; i < R; i++)
          for (int j = i; j < R; j++) {
            double s = 0;
            for (int k = 0; k < p; k++) s += LG[(size_t)i * p + k] * L[(size_t)j * p + k];
            sink += s;
          }
      }
    floorRan = std::min(floorRan, since(t0));
    if (sink == 42) std::printf(" ");
  }
  std::printf("REPEATED 3 x 4 x 5 on 60 dependents, 200 subjects: statement %.4f s (run %.4f s, model alone %.4f s); "
              "floor M E M' %.6f s; ratio %.1f (processor time %.4f s, ratio %.1f)\n",
              rep - base, rep, base, floorRep, (rep - base) / floorRep, repCpu, repCpu / floorRep);
  std::printf("REPEATED under NOPRINT: statement %.4f s; ratio %.1f (processor time %.4f s, ratio %.1f)\n", repQuiet,
              repQuiet / floorRep, quietCpu, quietCpu / floorRep);
  std::printf("RANDOM / TEST on 231 design columns: statement %.4f s (run %.4f s, model alone %.4f s); floor L G L' "
              "%.6f s; ratio %.1f (processor time %.4f s, ratio %.1f)\n",
              ran - rbase, ran, rbase, floorRan, (ran - rbase) / floorRan, ranCpu, ranCpu / floorRan);
  return 0;
}
