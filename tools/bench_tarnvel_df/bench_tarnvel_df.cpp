// Wall times of the Tarnvel df pass over generated Gaussian data: subjects
// s with 20 observations each, x1 .. x11 (normal) and y from a random
// intercept and slope on x1, run with
//   class s; model y = x1 ... x11; random intercept x1 / subject=s type=un;
// in this process. The df stage of the step is timed around the default
// stage (the pass over the data, the rank of [X Z] and the containment df),
// with 1, 4 and 8 threads; the floor is one dsyrk of the dense [X Z] (12
// fixed columns and 2 per subject); and the stage with DDFM=KR against the
// products C P_i C P_j of its combination.
//   Usage: bench_tarnvel_df [subjects] [runs]   (defaults 1000 and 3)
#include <cblas.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "../tarnvel_bench_step.h"
#include "driver/tvl_driver.h"
#include "state/tvl_stages.h"
#include "inference/tvl_df.h"
#include "qor_test.h"
#include "state/tvl_state.h"

namespace {

using tvlbench::Clock;
using tvlbench::since;

const int kPerSubject = 20, kCovariates = 11;

double gDf = -1;
int32_t gDfResult = -1;

int32_t timedDf(TvlProcState* s) {
  const auto t0 = Clock::now();
  gDfResult = tvldf(s);
  const double t = since(t0);
  gDf = gDf < 0 ? t : std::min(gDf, t);
  return gDfResult;
}

// The fastest df stage of runs steps in this process.
double timeDf(const std::string& csv, const std::string& statements, int runs) {
  gDf = -1;
  tvlStages = tvlDefaultStages();
  tvlStages.df = timedDf;
  std::fflush(stdout);
  const int savedOut = dup(1);
  if (std::FILE* quiet = std::freopen("/dev/null", "w", stdout)) (void)quiet;
  for (int k = 0; k < runs; k++) qortest::session().runStep("TARNVEL", [] { tvlmain(nullptr); }, statements, 1);
  std::fflush(stdout);
  dup2(savedOut, 1);
  close(savedOut);
  tvlStages = tvlDefaultStages();
  (void)csv;
  return gDfResult == 0 ? gDf : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const long subjects = argc > 1 ? std::atol(argv[1]) : 1000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const long rows = subjects * kPerSubject;
  const int fixed = 1 + kCovariates, columns = fixed + 2 * (int)subjects;
  const std::string dir = "/tmp/qor_bench_tarnvel_df_" + std::to_string(getpid());
  if (std::system(("mkdir -p " + dir).c_str()) != 0) return 1;
  const std::string csv = dir + "/big.csv";
  std::vector<double> design((size_t)rows * columns, 0.0);  // column-major [X Z]
  {
    std::FILE* f = std::fopen(csv.c_str(), "wb");
    if (!f) return 1;
    std::mt19937_64 rng(23);
    std::normal_distribution<double> normal(0, 1);
    std::string line = "s,y";
    for (int j = 1; j <= kCovariates; j++) line += ",x" + std::to_string(j);
    line += "\n";
    char buf[32];
    double x[kCovariates];
    long r = 0;
    for (long g = 0; g < subjects; g++) {
      const double a = 2 * normal(rng), b = 0.5 * normal(rng);
      for (int i = 0; i < kPerSubject; i++, r++) {
        double y = 10 + a;
        for (int j = 0; j < kCovariates; j++) {
          x[j] = normal(rng);
          y += 0.3 * x[j];
        }
        y += b * x[0] + normal(rng);
        line += std::to_string(g + 1) + ",";
        line.append(buf, std::to_chars(buf, buf + sizeof buf, y).ptr);
        for (int j = 0; j < kCovariates; j++) {
          line.push_back(',');
          line.append(buf, std::to_chars(buf, buf + sizeof buf, x[j]).ptr);
        }
        line.push_back('\n');
        design[(size_t)r] = 1;
        for (int j = 0; j < kCovariates; j++) design[(size_t)(1 + j) * rows + r] = x[j];
        design[(size_t)(fixed + 2 * g) * rows + r] = 1;
        design[(size_t)(fixed + 2 * g + 1) * rows + r] = x[0];
      }
      if (line.size() > (1 << 20)) {
        std::fwrite(line.data(), 1, line.size(), f);
        line.clear();
      }
    }
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
  double dsyrk = -1;
  openblas_set_num_threads(1);
  std::vector<double> c((size_t)columns * columns);
  for (int k = 0; k < runs; k++) {
    auto t0 = Clock::now();
    cblas_dsyrk(CblasColMajor, CblasLower, CblasTrans, columns, (int)rows, 1.0, design.data(), (int)rows, 0.0,
                c.data(), columns);
    const double t = since(t0);
    dsyrk = dsyrk < 0 ? t : std::min(dsyrk, t);
  }
  std::string model = "class s; model y =";
  for (int j = 1; j <= kCovariates; j++) model += " x" + std::to_string(j);
  model += "; random intercept x1 / subject=s type=un;";
  std::printf("subjects %ld, rows %ld, [X Z] %d columns (fastest of %d runs)\n", subjects, rows, columns, runs);
  std::printf("  dsyrk of [X Z], one thread            %.3f s\n", dsyrk);
  for (int threads : {1, 4, 8}) {
    const std::string step = "TARNVEL DATA='" + csv + "' " +
                             (threads == 1 ? std::string("NOTHREADS") : "THREAD(NTHREADS=" + std::to_string(threads) + ")") +
                             "; " + model;
    const double t = timeDf(csv, step, runs);
    if (t < 0) {
      std::fprintf(stderr, "the df stage did not run with %d threads\n", threads);
      for (const auto& e : qortest::logEntries()) std::fprintf(stderr, "%s\n", e.text.c_str());
      return 1;
    }
    std::printf("  df pass, %d thread%s                    %.3f s = %.2f x the dsyrk\n", threads, threads == 1 ? " " : "s",
                t, t / dsyrk);
  }
  // DDFM=KR (UN(1,1), UN(2,1), UN(2,2) and the residual): the df stage with
  // the Kenward-Roger preparation against the same stage without it, and the
  // floor of the m(m+1)/2 products C P_i C P_j of the fixed-effect columns.
  const std::string plain = "TARNVEL DATA='" + csv + "' NOTHREADS; " + model;
  std::string withKr = plain;
  withKr.insert(withKr.find("; random"), " / ddfm=kr");
  const double without = timeDf(csv, plain, runs), kr = timeDf(csv, withKr, runs);
  if (without < 0 || kr < 0) {
    std::fprintf(stderr, "the df stage with DDFM=KR did not run\n");
    return 1;
  }
  const int m = 4;
  std::vector<double> Cm((size_t)fixed * fixed, 0.1), Pm((size_t)m * fixed * fixed, 0.2), T1((size_t)fixed * fixed),
      T2((size_t)fixed * fixed);
  for (int i = 0; i < fixed; i++) Cm[(size_t)i * fixed + i] = 1;
  double floorKr = -1;
  for (int k = 0; k < runs; k++) {
    auto t0 = Clock::now();
    for (int i = 0; i < m; i++)
      for (int j = 0; j <= i; j++) {
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, fixed, fixed, fixed, 1.0, Cm.data(), fixed,
                    Pm.data() + (size_t)i * fixed * fixed, fixed, 0.0, T1.data(), fixed);
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, fixed, fixed, fixed, 1.0, T1.data(), fixed, Cm.data(),
                    fixed, 0.0, T2.data(), fixed);
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, fixed, fixed, fixed, 1.0, T2.data(), fixed,
                    Pm.data() + (size_t)j * fixed * fixed, fixed, 0.0, T1.data(), fixed);
      }
    const double t = since(t0);
    floorKr = floorKr < 0 ? t : std::min(floorKr, t);
  }
  std::printf("  df stage without DDFM=KR              %.3f s\n", without);
  std::printf("  ... with DDFM=KR                      %.3f s: the preparation %.3f s\n", kr, kr - without);
  std::printf("  %d products C P_i C P_j (floor)        %.6f s\n", m * (m + 1) / 2, floorKr);
  if (!std::getenv("BENCH_TARNVEL_KEEP")) std::system(("rm -rf " + dir).c_str());
  else std::printf("kept %s\n", dir.c_str());
  return 0;
}
