// Wall times of COVTEST on cbpp's binomial model with a random herd intercept
// fitted by Laplace: the step alone (the start-up, the data pass and one
// full fit), then with COVTEST ZEROG (one refit without random effects), with
// CL(TYPE=PLR) (the profile-likelihood limits: a refit of the fixed effects
// at every trial variance) and with both. The fastest of several runs each;
// the COVTEST cost is the difference to the step alone, also as a multiple of
// the fit's own share (the step alone minus a step stopped by an error
// before its fit).
//   Usage: bench_tarnvel_covtest [runs]   (default 10)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

double runSeconds(const std::string& program, int runs) {
  const std::string dir = "/tmp/bench_tarnvel_covtest_" + std::to_string(getpid());
  std::system(("mkdir -p " + dir).c_str());
  std::ofstream(dir + "/p.qor") << program << "\n";
  const std::string cmd = "OPENBLAS_NUM_THREADS=1 " QOR_BIN_DIR "/qor " + dir + "/p.qor --data " QOR_SHARED_DIR
                          "/data --out " + dir + " >/dev/null 2>&1";
  double best = 1e300;
  for (int i = 0; i < runs; i++) {
    const Clock::time_point t0 = Clock::now();
    const int status = std::system(cmd.c_str());
    const double t = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!WIFEXITED(status)) return -1;
    best = std::min(best, t);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::string model =
      "proc tarnvel data=cbpp method=laplace; class herd period; model incidence/size = period / dist=binomial; "
      "random intercept / subject=herd; ";
  // An unknown distribution stops the step after the parse, before any fit.
  const double none = runSeconds("proc tarnvel data=cbpp; class herd period; model incidence/size = period / "
                                 "dist=nosuch; run;", runs);
  const double fit = runSeconds(model + "run;", runs);
  const double zerog = runSeconds(model + "covtest zerog; run;", runs);
  const double plr = runSeconds(model + "covtest / cl(type=plr); run;", runs);
  const double both = runSeconds(model + "covtest zerog; covtest / cl(type=plr); run;", runs);
  const double share = fit - none;
  std::printf("fastest of %d runs, seconds\n", runs);
  std::printf("  step stopped before the fit   %.4f\n", none);
  std::printf("  step with one full fit         %.4f  (fit share %.4f)\n", fit, share);
  std::printf("  + COVTEST ZEROG                %.4f  (+%.4f, %.2f x the fit)\n", zerog, zerog - fit,
              share > 0 ? (zerog - fit) / share : 0.0);
  std::printf("  + CL(TYPE=PLR)                 %.4f  (+%.4f, %.2f x the fit)\n", plr, plr - fit,
              share > 0 ? (plr - fit) / share : 0.0);
  std::printf("  + both                         %.4f  (+%.4f, %.2f x the fit)\n", both, both - fit,
              share > 0 ? (both - fit) / share : 0.0);
  return 0;
}
