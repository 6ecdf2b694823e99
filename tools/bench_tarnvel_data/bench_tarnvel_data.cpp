// Wall times of the Tarnvel data pass over generated data: rows observations
// of x1 .. x40 (normal), a CLASS variable g with 10 levels and a Poisson count
// y, run with
//   class g; model y = x1 ... x40 g / dist=poisson;
// The step runs in this process and stops where the fit starts, so its time
// is the CSV read, the parse, the levelization and the data pass. The step has
// no timer of its own: the levelization and data pass together are the
// difference to a step that reads the data and stops after the parse (the
// fastest of several runs each). Beside them: the host's CSV read and one dsyrk over the rows by the
// 52 columns of the design bordered by the response (the floor).
// The same step run in this process stops where the fit would start and
// times there one starting-value load pass over every record, one sequential
// read of UTDATA and as many fast runs of the model's program as there are
// records (the load pass's floor is the read plus the runs).
//   Usage: bench_tarnvel_data [rows] [runs]   (defaults 1000000 and 3)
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
#include "state/tvl_utility_files.h"
#include "driver/tvl_driver.h"
#include "state/tvl_stages.h"
#include "loader/tvl_loader.h"
#include "qor/services.h"
#include "qor_test.h"
#include "state/tvl_state.h"

namespace {

using tvlbench::Clock;
using tvlbench::since;

const int kContinuous = 40, kLevels = 10;

// The load pass and its floor, the fastest of several runs each, timed where
// the fit would start.
struct LoadTimes {
  int runs = 1;
  int64_t records = 0, filled = 0;
  int32_t loadResult = -1, runStatus = -1, readResult = -1;
  double load = -1, read = -1, programRuns = -1;
};
LoadTimes* gLoad = nullptr;

double fastest(double best, double t) { return best < 0 ? t : std::min(best, t); }

// Where a step stopped at the fit reached it.
Clock::time_point gFitReached;
int32_t stopAtFit(TvlProcState*) {
  gFitReached = Clock::now();
  return 1;  // no fit follows
}

// The fastest of runs in-process steps: to the fit when toFit, else whole.
double timeStepHere(const std::string& csv, const std::string& statements, bool toFit, int runs) {
  double best = -1;
  tvlStages = tvlDefaultStages();
  if (toFit) tvlStages.tarn = stopAtFit;
  std::fflush(stdout);
  const int savedOut = dup(1);
  if (std::FILE* quiet = std::freopen("/dev/null", "w", stdout)) (void)quiet;
  for (int k = 0; k < runs; k++) {
    const auto t0 = Clock::now();
    gFitReached = Clock::time_point();
    qortest::session().runStep("TARNVEL", [] { tvlmain(nullptr); }, "TARNVEL DATA='" + csv + "'; " + statements, 1);
    const auto end = toFit ? gFitReached : Clock::now();
    if (toFit && end == Clock::time_point()) continue;  // never reached the fit
    const double t = std::chrono::duration<double>(end - t0).count();
    best = best < 0 ? t : std::min(best, t);
  }
  std::fflush(stdout);
  dup2(savedOut, 1);
  close(savedOut);
  tvlStages = tvlDefaultStages();
  return best;
}

int32_t timeLoadPass(TvlProcState* s) {
  LoadTimes& L = *gLoad;
  L.records = s->recordsWritten;
  std::vector<TvlStartRow> rows((size_t)std::max<double>((double)s->nObsUsed, s->usedFreqSum) + 8);
  std::vector<double> record((size_t)(s->dataRecordLength / 8) + 1);
  CmpContext* c = static_cast<CmpContext*>(s->compilerContext);
  for (int k = 0; k < L.runs; k++) {
    auto t0 = Clock::now();
    L.loadResult = tvlLoadStart(s, 0.5, rows.data(), (int64_t)rows.size(), &L.filled);
    L.load = fastest(L.load, since(t0));
    t0 = Clock::now();
    L.readResult = 0;
    for (int64_t r = 0; r < L.records && L.readResult == 0; r++)
      L.readResult = tvlutReadData(s, r, record.data(), s->dataRecordLength);
    L.read = fastest(L.read, since(t0));
    t0 = Clock::now();
    int32_t worst = 0;
    for (int64_t r = 0; r < L.records && c; r++) worst = std::max(worst, cmpfrun(c));
    L.programRuns = fastest(L.programRuns, since(t0));
    L.runStatus = c ? worst : -1;
  }
  return 1;  // no fit follows
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string dir = "/tmp/qor_bench_tarnvel_data_" + std::to_string(getpid());
  if (std::system(("mkdir -p " + dir).c_str()) != 0) return 1;
  const std::string csv = dir + "/big.csv";
  const int columns = 1 + kLevels + kContinuous + 1;
  std::vector<double> design((size_t)rows * columns, 0.0);  // column-major
  {
    std::FILE* f = std::fopen(csv.c_str(), "wb");
    if (!f) return 1;
    std::mt19937_64 rng(17);
    std::normal_distribution<double> normal(0, 1);
    std::string line = "g,y";
    for (int j = 1; j <= kContinuous; j++) line += ",x" + std::to_string(j);
    line += "\n";
    char buf[32];
    double x[kContinuous];
    for (long r = 0; r < rows; r++) {
      const int g = (int)(rng() % kLevels);
      double eta = 0.5 + 0.05 * g;
      for (int j = 0; j < kContinuous; j++) {
        x[j] = normal(rng);
        eta += 0.01 * x[j];
      }
      const long y = std::poisson_distribution<long>(std::exp(eta))(rng);
      line += std::to_string(g + 1) + "," + std::to_string(y);
      for (int j = 0; j < kContinuous; j++) {
        line.push_back(',');
        line.append(buf, std::to_chars(buf, buf + sizeof buf, x[j]).ptr);
      }
      line.push_back('\n');
      design[(size_t)r] = 1;
      design[(size_t)(1 + g) * rows + r] = 1;
      for (int j = 0; j < kContinuous; j++) design[(size_t)(1 + kLevels + j) * rows + r] = x[j];
      design[(size_t)(columns - 1) * rows + r] = (double)y;
      if (line.size() > (1 << 20)) {
        std::fwrite(line.data(), 1, line.size(), f);
        line.clear();
      }
    }
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }

  const double csvSeconds = tvlbench::csvRead(csv, runs);
  if (csvSeconds < 0) return 1;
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

  std::string model = "model y =";
  for (int j = 1; j <= kContinuous; j++) model += " x" + std::to_string(j);
  model += " g / dist=poisson;";
  // RANDOM before MODEL: the data are read for the parse, which then stops.
  const double parse = timeStepHere(csv, "class g; random intercept; " + model, false, runs);
  const double step = timeStepHere(csv, "class g; " + model, true, runs);
  if (parse < 0 || step < 0) return 1;
  // The same step in this process, the load pass timed where the fit would start.
  LoadTimes load;
  load.runs = runs;
  gLoad = &load;
  tvlStages = tvlDefaultStages();
  tvlStages.tarn = timeLoadPass;
  // The step's tables go where the listing of the steps above went.
  std::fflush(stdout);
  const int savedOut = dup(1);
  if (std::FILE* quiet = std::freopen("/dev/null", "w", stdout)) (void)quiet;
  qortest::session().runStep("TARNVEL", [] { tvlmain(nullptr); }, "TARNVEL DATA='" + csv + "'; class g; " + model, 1);
  std::fflush(stdout);
  dup2(savedOut, 1);
  close(savedOut);
  tvlStages = tvlDefaultStages();
  gLoad = nullptr;
  std::printf("rows %ld (fastest of %d runs)\n", rows, runs);
  std::printf("  host CSV read                      %.3f s\n", csvSeconds);
  std::printf("  dsyrk, %ld x %d                 %.3f s\n", rows, columns, dsyrk);
  std::printf("  step, read and parse               %.3f s\n", parse);
  std::printf("  step to the fit                    %.3f s\n", step);
  std::printf("  levelization and data pass         %.3f s = %.2f x (CSV read + dsyrk)\n", step - parse,
              (step - parse) / (csvSeconds + dsyrk));
  if (load.load < 0 || load.loadResult != 0 || load.readResult != 0 || load.runStatus < 0 || load.runStatus >= 3) {
    std::fprintf(stderr, "the load pass did not run (load %d, read %d, program %d):\n", load.loadResult,
                 load.readResult, load.runStatus);
    for (const auto& e : qortest::logEntries()) std::fprintf(stderr, "%s\n", e.text.c_str());
    return 1;
  }
  std::printf("  UTDATA read, %lld records          %.3f s\n", (long long)load.records, load.read);
  std::printf("  fast program runs, as many         %.3f s\n", load.programRuns);
  std::printf("  starting-value load pass           %.3f s = %.2f x (UTDATA read + program runs), %lld rows\n",
              load.load, load.load / (load.read + load.programRuns), (long long)load.filled);
  if (!std::getenv("BENCH_TARNVEL_KEEP")) std::system(("rm -rf " + dir).c_str());
  else std::printf("kept %s\n", dir.c_str());
  return 0;
}
