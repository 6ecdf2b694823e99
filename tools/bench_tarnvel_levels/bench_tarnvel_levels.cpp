// Wall times of the Tarnvel step over generated data: rows observations of a
// CLASS variable s with 1000 levels (numeric), g with 5 and b with 4
// (character), a with 10 (numeric), and x and y, run with
//   model y = a b a*b x;  random intercept x / subject=s group=g;
// The step runs in a process of this program with a stand-in in place of the
// data pass, which ends the group: the step's time, that of the process as a
// run of qor is timed, is the CSV read, the parse, the levelization and the
// model tables. Each pass is timed as the difference between two such steps that
// differ by that pass alone (the fastest of several runs each), over a
// baseline step that reads the data and stops after the parse. The R-side
// pass has nothing to do for this model (its only effect is the residual) and
// is reported as such. The step without random effects runs a longer program
// for each observation (its distribution's log likelihood and derivatives,
// for the fit of the fixed effects alone), so the fixed-effects figure holds
// that program too and the G-side figure can come out below zero. Beside
// them, the whole NOFIT step with its data pass, run by qor.
//   Usage: bench_tarnvel_levels [rows] [runs]   (defaults 1000000 and 3)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "../tarnvel_bench_step.h"
#include "driver/tvl_driver.h"
#include "state/tvl_stages.h"
#include "qor_test.h"

namespace {

using tvlbench::Clock;
using tvlbench::since;

struct Step {
  const char* name;
  const char* statements;
  int expectedCode;  // the step's return code
};

// Each step adds one pass to the one before it.
const Step kSteps[] = {
    // RANDOM before MODEL: the data are read for the parse, which then stops.
    {"read and parse", "class s g a b; random intercept x / subject=s group=g; model y = a b a*b x;", 2000},
    {"fixed effects", "class a b; model y = a b a*b x;", 0},
    {"G-side effects", "class a b; model y = a b a*b x; random intercept x;", 0},
    {"subjects", "class s a b; model y = a b a*b x; random intercept x / subject=s;", 0},
    {"groups", "class s g a b; model y = a b a*b x; random intercept x / subject=s group=g;", 0},
};

// Whether the step reached the data pass.
bool gDataPassReached = false;
int32_t dataPassStandIn(TvlProcState*) {
  gDataPassReached = true;
  return 1;  // the group goes no further
}

// One step in this process: whether it reached the data pass when toDataPass,
// else whether it ended with the return code.
bool runOneStep(const std::string& csv, const std::string& statements, bool toDataPass, int code) {
  tvlStages = tvlDefaultStages();
  tvlStages.data = dataPassStandIn;
  const int quiet = open("/dev/null", O_WRONLY);
  if (quiet >= 0) dup2(quiet, 1);
  gDataPassReached = false;
  const int64_t rc = qortest::session().runStep("TARNVEL", [] { tvlmain(nullptr); },
                                                "TARNVEL DATA='" + csv + "' NOFIT; " + statements, 1);
  return toDataPass ? gDataPassReached : rc == code;
}

// The fastest of runs such steps, each in a process of its own (the step's
// memory as new to it as to a qor run), timed as a run of qor is: the
// process's start, the step and its end; -1 when one failed.
double timeStepHere(const char* self, const std::string& csv, int step, int runs) {
  double best = -1;
  for (int k = 0; k < runs; k++) {
    std::fflush(stdout);
    const auto t0 = Clock::now();
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
      execl(self, "bench_tarnvel_levels", "--step", csv.c_str(), std::to_string(step).c_str(), (char*)nullptr);
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    const double t = since(t0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    best = best < 0 ? t : std::min(best, t);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // A child's run of one step: exit status 0 when it ran as it should.
  if (argc == 4 && std::strcmp(argv[1], "--step") == 0) {
    const int k = std::atoi(argv[3]);
    if (k < 0 || k >= 5) return 1;
    return runOneStep(argv[2], kSteps[k].statements, k > 0, kSteps[k].expectedCode) ? 0 : 1;
  }
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const std::string dir = "/tmp/qor_bench_tarnvel_" + std::to_string(getpid());
  if (std::system(("mkdir -p " + dir).c_str()) != 0) return 1;
  const std::string csv = dir + "/big.csv";
  {
    std::FILE* f = std::fopen(csv.c_str(), "wb");
    if (!f) return 1;
    std::mt19937_64 rng(11);
    std::normal_distribution<double> normal(0, 1);
    std::string line = "s,g,a,b,x,y\n";
    char buf[32];
    for (long r = 0; r < rows; r++) {
      const int s = (int)(rng() % 1000), g = (int)(rng() % 5), a = (int)(rng() % 10), b = (int)(rng() % 4);
      const double x = normal(rng), y = 1 + 0.3 * a - 0.2 * b + 0.5 * x + 0.01 * s + normal(rng);
      line += std::to_string(s + 1) + ",G" + std::to_string(g + 1) + "," + std::to_string(a + 1) + ",B" +
              std::to_string(b + 1) + ",";
      line.append(buf, std::to_chars(buf, buf + sizeof buf, x).ptr);
      line.push_back(',');
      line.append(buf, std::to_chars(buf, buf + sizeof buf, y).ptr);
      line.push_back('\n');
      if (line.size() > (1 << 20)) {
        std::fwrite(line.data(), 1, line.size(), f);
        line.clear();
      }
    }
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }

  // The host's CSV read, in this process.
  const double csvSeconds = tvlbench::csvRead(csv, runs);
  if (csvSeconds < 0) return 1;

  double times[5];
  for (int k = 0; k < 5; k++) {
    times[k] = timeStepHere("/proc/self/exe", csv, k, runs);
    if (times[k] < 0) {
      std::fprintf(stderr, "the step of %s failed\n", kSteps[k].name);
      return 1;
    }
  }
  // The whole step with its data pass, as a user runs it.
  const double whole = tvlbench::timeStep(dir, "nofit", kSteps[4].statements, kSteps[4].expectedCode, runs);
  if (whole < 0) return 1;
  std::printf("rows %ld (fastest of %d runs)\n", rows, runs);
  std::printf("  host CSV read            %.3f s\n", csvSeconds);
  std::printf("  step, read and parse     %.3f s\n", times[0]);
  for (int k = 1; k < 5; k++) std::printf("  pass: %-17s %.3f s\n", kSteps[k].name, times[k] - times[k - 1]);
  std::printf("  pass: R-side effects     none (the residual only)\n");
  std::printf("  step to the data pass    %.3f s = %.2f x the CSV read\n", times[4], times[4] / csvSeconds);
  std::printf("  whole step (qor, NOFIT)  %.3f s = %.2f x the CSV read\n", whole, whole / csvSeconds);
  if (!std::getenv("BENCH_TARNVEL_KEEP")) std::system(("rm -rf " + dir).c_str());
  else std::printf("kept %s\n", dir.c_str());
  return 0;
}
