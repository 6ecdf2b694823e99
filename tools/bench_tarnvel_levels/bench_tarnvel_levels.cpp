// Wall times of the Tarnvel step over generated data: rows observations of a
// CLASS variable s with 1000 levels (numeric), g with 5 and b with 4
// (character), a with 10 (numeric), and x and y, run with
//   model y = a b a*b x;  random intercept x / subject=s group=g;
// NOFIT stops the step after the data pass, so its time is the CSV read, the
// parse, the levelization and the data pass; the fixed-effects figure includes
// the pass. The step has no timer of its own: each pass is
// timed as the difference between two steps that differ by that pass alone
// (the fastest of several runs each), over a baseline step that reads the data
// and stops after the parse. The R-side pass has nothing to do for this model
// (its only effect is the residual) and is reported as such.
//   Usage: bench_tarnvel_levels [rows] [runs]   (defaults 1000000 and 3)
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "../tarnvel_bench_step.h"

namespace {

using tvlbench::Clock;
using tvlbench::since;

struct Step {
  const char* name;
  const char* statements;
  int expectedCode;  // the step's return code
};

}  // namespace

int main(int argc, char** argv) {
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

  // Each step adds one pass to the one before it.
  const Step steps[] = {
      // RANDOM before MODEL: the data are read for the parse, which then stops.
      {"read and parse", "class s g a b; random intercept x / subject=s group=g; model y = a b a*b x;", 2000},
      {"fixed effects", "class a b; model y = a b a*b x;", 0},
      {"G-side effects", "class a b; model y = a b a*b x; random intercept x;", 0},
      {"subjects", "class s a b; model y = a b a*b x; random intercept x / subject=s;", 0},
      {"groups", "class s g a b; model y = a b a*b x; random intercept x / subject=s group=g;", 0},
  };
  double times[5];
  for (int k = 0; k < 5; k++) {
    times[k] = tvlbench::timeStep(dir, "nofit", steps[k].statements, steps[k].expectedCode, runs);
    if (times[k] < 0) {
      std::fprintf(stderr, "%s failed\n", steps[k].name);
      return 1;
    }
  }
  std::printf("rows %ld (fastest of %d runs)\n", rows, runs);
  std::printf("  host CSV read            %.3f s\n", csvSeconds);
  std::printf("  step, read and parse     %.3f s\n", times[0]);
  for (int k = 1; k < 5; k++) std::printf("  pass: %-17s %.3f s\n", steps[k].name, times[k] - times[k - 1]);
  std::printf("  pass: R-side effects     none (the residual only)\n");
  std::printf("  step                     %.3f s = %.2f x the CSV read\n", times[4], times[4] / csvSeconds);
  if (!std::getenv("BENCH_TARNVEL_KEEP")) std::system(("rm -rf " + dir).c_str());
  else std::printf("kept %s\n", dir.c_str());
  return 0;
}
