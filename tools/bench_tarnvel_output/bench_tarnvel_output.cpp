// Wall times of the Tarnvel output data sets of a Laplace fit through qor,
// on a generated binary GLMM (10^6 rows and 10^4 subjects by default: y ~
// Bernoulli(logistic(-0.3 + 0.8 x1 - 0.5 x2 + u)), x2 binary, u ~ N(0, 0.5^2)
// per subject, fixed seed): the step with the fit alone, with OUTPUT of
// PRED(NOBLUP) (one pass over the data, the floor), with OUTPUT / ALLSTATS
// plus SUBGRADIENT= and OUTDESIGN=, and with box plots of the residuals by
// the subject effect (one box per subject). The fastest of the runs each;
// the output costs are the differences to the fit alone. On this machine
// (10^6 rows, one run): the fit 226.0 s, PRED(NOBLUP) -1.2 s (within the
// fit's noise), ALLSTATS with SUBGRADIENT= and OUTDESIGN= +13.5 s (+6.0%),
// the 10^4 box plots +4.5 s (+2.0%). Not part of the
// tests (the data sets are written as CSV files into the work directory):
//   cmake --build <dir> --target bench_tarnvel_output qor qor_modules && <dir>/bin/bench_tarnvel_output [rows] [subjects] [runs]
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void writeData(const std::string& path, int64_t rows, int64_t subjects) {
  std::mt19937_64 rng(20261229);
  std::normal_distribution<double> normal(0, 1);
  std::uniform_real_distribution<double> uniform(0, 1);
  std::ofstream out(path);
  out << "subject,x1,x2,y\n";
  const int64_t per = std::max<int64_t>(1, rows / subjects);
  for (int64_t i = 1; i <= subjects; i++) {
    const double u = 0.5 * normal(rng);
    for (int64_t j = 0; j < per; j++) {
      const double x1 = normal(rng);
      const int x2 = uniform(rng) < 0.5 ? 1 : 0;
      const double eta = -0.3 + 0.8 * x1 - 0.5 * x2 + u;
      out << i << "," << x1 << "," << x2 << "," << (uniform(rng) < 1 / (1 + std::exp(-eta)) ? 1 : 0) << "\n";
    }
  }
}

// The fastest wall time of the step; -1 when it ends with an error.
double timeStep(const std::string& dir, const std::string& name, const std::string& step, const std::string& extra,
                int runs) {
  const std::string program = dir + "/" + name + ".qor", log = dir + "/" + name + ".log";
  std::ofstream(program) << step << "\n";
  const std::string cmd = "OPENBLAS_NUM_THREADS=1 " + std::string(QOR_BIN_DIR) + "/qor " + program + " --data " + dir +
                          " --out " + dir + " --log " + log + " --listing " + dir + "/" + name + ".lst " + extra + " >/dev/null 2>&1";
  double best = -1;
  for (int k = 0; k < runs; k++) {
    const auto t0 = Clock::now();
    const int status = std::system(cmd.c_str());
    const double t = since(t0);
    // Exit status 1: the warnings of a large model (too many levels to print).
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) {
      std::fprintf(stderr, "%s ended with an error (see %s)\n", name.c_str(), log.c_str());
      return -1;
    }
    best = best < 0 ? t : std::min(best, t);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const int64_t subjects = argc > 2 ? std::atoll(argv[2]) : 10000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 1;
  char dirTemplate[] = "/tmp/bench_tarnvel_output_XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  writeData(dir + "/big.csv", rows, subjects);
  const std::string model = "class subject; model y(event='1') = x1 x2 / dist=binary; "
                            "random intercept / subject=subject;";
  auto step = [&](const std::string& options, const std::string& output) {
    return "proc tarnvel data=big method=laplace" + options + "; " + model + " " + output + " run;";
  };
  std::printf("%lld rows, %lld subjects (Laplace), fastest of %d\n", (long long)rows, (long long)subjects, runs);
  const double fit = timeStep(dir, "fit", step("", ""), "", runs);
  const double pred = timeStep(dir, "pred", step("", "output out=o pred(noblup);"), "", runs);
  const double all = timeStep(dir, "all", step(" subgradient=sg outdesign=od", "output out=o / allstats;"), "", runs);
  const double box = timeStep(dir, "box", step(" plots=boxplot(subject)", ""), "--html " + dir + "/box.html", runs);
  if (fit <= 0 || pred <= 0 || all <= 0 || box <= 0) return 1;
  // The output costs as differences to the fit alone; the one-pass floor can
  // be within the fit's own run-to-run noise.
  auto row = [&](const char* what, double t) {
    std::printf("  %-48s %8.3f s  (%+.3f s, %+.1f%% of the fit)\n", what, t, t - fit, 100 * (t - fit) / fit);
  };
  std::printf("  %-48s %8.3f s\n", "the fit alone", fit);
  row("OUTPUT PRED(NOBLUP) (the floor: one pass)", pred);
  row("OUTPUT ALLSTATS, SUBGRADIENT=, OUTDESIGN=", all);
  row("box plots by subject (one box each, HTML report)", box);
  return 0;
}
