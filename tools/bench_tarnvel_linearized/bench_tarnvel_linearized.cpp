// The likelihood pass without random effects on a 10^5-row binary model
// (R, seed 20261: x1 normal, x2 binary, 1000 subjects of 100 with a subject
// effect in the data): wall times, median of 5, of a derivative-level-3
// pass with one thread and with all threads, of a loader pass alone (the
// floor), and of R's glm.fit of the same model.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fit_services_double.h"
#include "fixed/tvl_fixed_likelihood.h"
#include "loader/tvl_loader.h"
#include "state/tvl_dist_table.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"
#include "tvlfit_step.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double median5(F f) {
  std::vector<double> t;
  for (int k = 0; k < 5; k++) {
    const auto t0 = Clock::now();
    f();
    t.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return t[2];
}

const char* kR = R"(set.seed(20261)
n <- 1e5; subject <- rep(1:1000, each = 100)
x1 <- rnorm(n); x2 <- rbinom(n, 1, 0.5); u <- rnorm(1000, sd = 0.5)[subject]
y <- rbinom(n, 1, plogis(-0.3 + 0.8 * x1 - 0.5 * x2 + u))
write.csv(data.frame(subject, x1, x2, y), file.path(dir, "big.csv"), row.names = FALSE)
X <- cbind(1, x1, x2)
f <- glm.fit(X, y, family = binomial())
t <- replicate(5, system.time(glm.fit(X, y, family = binomial()))[["elapsed"]])
cat(sprintf("%.17g %.17g %.17g %.6f\n", f$coefficients[1], f$coefficients[2], f$coefficients[3], median(t)),
    file = file.path(dir, "glm.txt"))
)";

}  // namespace

int main() {
  char dirTemplate[] = "/tmp/bench_tarnvel_linearized_XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  std::ofstream(dir + "/make.R") << "dir <- '" << dir << "'\n" << kR;
  // R's BLAS on one thread: its spinning workers would otherwise time the
  // scheduler.
  if (std::system(("OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 Rscript " + dir + "/make.R").c_str()) != 0) {
    std::fprintf(stderr, "Rscript failed (apt-get install -y r-base-core)\n");
    return 1;
  }
  double beta[3], glm = 0;
  {
    std::ifstream in(dir + "/glm.txt");
    in >> beta[0] >> beta[1] >> beta[2] >> glm;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  const int cpus = std::max(2, CPU_COUNT(&set));
  double sequential = 0, threaded = 0, floor = 0, loglik[2] = {0, 0};
  const int fits = fitStep(dir + "/big.csv", "; model y(event='1') = x1 x2 / dist=binary;", [&](TvlProcState* s) {
    OwnParmBlock own;
    own.install(s, 3);
    std::copy(beta, beta + 3, own.point.begin());
    s->fitDerivLevel = 3;
    TvlThreadBuffers* threads = s->threads;
    TvlThreadBuffers workers;
    std::memset(&workers, 0, sizeof workers);
    workers.count = cpus;
    auto pass = [&](TvlThreadBuffers* t, double* sum) {
      s->threads = t;
      tvldpp(s, 1);
      if (tvlliki(s) != 0) std::fprintf(stderr, "the pass failed\n");
      *sum = s->distTable->summaries[0].logLik;
    };
    sequential = median5([&] { pass(nullptr, &loglik[0]); });
    threaded = median5([&] { pass(&workers, &loglik[1]); });
    // The floor: the loader's records, rows and program runs alone.
    floor = median5([&] {
      tvlLoadPassBegin(s);
      for (int64_t r = 0; r < s->recordsWritten; r++) {
        s->obsIndex = r;
        tvlload(s, 0);
      }
      tvlLoadPassEnd(s);
    });
    tvlLikeSlotsRelease(s);
    s->threads = threads;
    own.remove(s);
  });
  if (fits != 1) {
    std::fprintf(stderr, "the step did not reach the fit:\n%s\n", logText().c_str());
    return 1;
  }
  std::printf("10^5-row binary model, derivative level 3, median of 5 (s)\n");
  std::printf("  likelihood pass, 1 thread      %8.4f   log likelihood %.10f\n", sequential, loglik[0]);
  std::printf("  likelihood pass, %2d threads    %8.4f   log likelihood %.10f\n", cpus, threaded, loglik[1]);
  std::printf("  loader pass alone (floor)      %8.4f\n", floor);
  std::printf("  R glm.fit of the same model    %8.4f   (threaded pass / glm.fit = %.2f)\n", glm,
              glm > 0 ? threaded / glm : 0);
  return 0;
}
