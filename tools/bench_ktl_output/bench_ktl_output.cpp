// Wall times of the Ktl OUTPUT statement over generated data: rows
// observations of x1..x20 and two responses, y1 always present and y2
// missing in every tenth row, so that  model y1 y2 = x1 ... x20  is fitted in
// two passes and the OUTPUT data set is written by the first and updated in
// place by the second. Each form runs as its own step:
//   - no OUTPUT (the observation passes of the fit alone),
//   - OUTPUT with P alone,
//   - OUTPUT with all sixteen statistics,
// for the two-pass model and for y1 alone (one pass). The update pass's cost
// is the two-pass OUTPUT cost less the one-pass cost.
// Usage: bench_ktl_output [rows]   (default 1000000)
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

const int kCovariates = 20;
const char* const kStats[] = {"p",    "r",       "lclm",  "uclm", "lcl",   "ucl",      "stdp",   "stdr",
                              "stdi", "student", "cookd", "h",    "press", "rstudent", "dffits", "covratio"};

double runStep(const std::string& dir, const std::string& name, const std::string& body) {
  const std::string program = dir + "/" + name + ".qor";
  std::ofstream(program) << "proc ktl data=big noprint; " << body << " run; quit;\n";
  const std::string cmd = std::string(QOR_BIN_DIR) + "/qor " + program + " --data " + dir + " --out " + dir +
                          " --log " + dir + "/" + name + ".log >/dev/null";
  const auto t0 = Clock::now();
  const int status = std::system(cmd.c_str());
  const double seconds = since(t0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("  (%s exited with %d)\n", name.c_str(), status);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  const std::string dir = "/tmp/qor_bench_ktl_output_" + std::to_string(getpid());
  if (std::system(("mkdir -p " + dir).c_str()) != 0) return 1;
  {
    std::mt19937_64 rng(11);
    std::normal_distribution<double> normal(0, 1);
    std::FILE* f = std::fopen((dir + "/big.csv").c_str(), "wb");
    for (int c = 1; c <= kCovariates; c++) std::fprintf(f, "x%d,", c);
    std::fprintf(f, "y1,y2\n");
    double x[kCovariates];
    for (long r = 0; r < rows; r++) {
      double y1 = 5, y2 = -3;
      for (int c = 0; c < kCovariates; c++) {
        x[c] = normal(rng);
        y1 += 0.1 * (c + 1) * x[c];
        y2 -= 0.05 * (c + 1) * x[c];
        std::fprintf(f, "%.6g,", x[c]);
      }
      y1 += normal(rng);
      y2 += normal(rng);
      if (r % 10 == 9) std::fprintf(f, "%.6g,\n", y1);
      else std::fprintf(f, "%.6g,%.6g\n", y1, y2);
    }
    std::fclose(f);
  }
  std::string covariates;
  for (int c = 1; c <= kCovariates; c++) covariates += " x" + std::to_string(c);
  auto output = [](bool all, int dependents) {
    std::string s = "output out=o";
    for (const char* k : kStats) {
      if (!all && std::string(k) != "p") continue;
      s += std::string(" ") + k + "=";
      for (int d = 1; d <= dependents; d++) s += std::string(" ") + k + std::to_string(d);
    }
    return s + ";";
  };
  std::printf("rows %ld, %d covariates\n", rows, kCovariates);
  double cost[2] = {0, 0};
  for (int dependents : {1, 2}) {
    const std::string model = std::string("model ") + (dependents == 2 ? "y1 y2" : "y1") + " =" + covariates + ";";
    const double base = runStep(dir, "base", model);
    const double p = runStep(dir, "p", model + " " + output(false, dependents));
    const double all = runStep(dir, "all", model + " " + output(true, dependents));
    cost[dependents - 1] = all - base;
    std::printf("%s: step without OUTPUT %.3f s, with P %.3f s (+%.3f), with all sixteen %.3f s (+%.3f)\n",
                dependents == 2 ? "two passes (y1 y2)" : "one pass (y1)", base, p, p - base, all, all - base);
  }
  std::printf("OUTPUT with all sixteen: first pass %.3f s, update pass %.3f s (%.2f of the first)\n", cost[0],
              cost[1] - cost[0], cost[0] > 0 ? (cost[1] - cost[0]) / cost[0] : 0.0);
  if (!std::getenv("BENCH_KTL_KEEP")) std::system(("rm -rf " + dir).c_str());
  else std::printf("kept %s\n", dir.c_str());
  return 0;
}
