// The likelihood pass without random effects on a 10^5-row binary model
// (R, seed 20261: x1 normal, x2 binary, 1000 subjects of 100 with a subject
// effect in the data): wall times, median of 5, of a derivative-level-3
// pass with one thread and with all threads, of a loader pass alone (the
// floor), and of R's glm.fit of the same model.
//
// The linearized mixed model on the pseudo-data of that model at its
// glm.fit (random intercept per subject) and of grouseticks (location and
// brood intercepts, one block): wall time per evaluation, median of 5, of
// the objective, gradient, Hessian, mixed model equations and random-effect
// solutions under each strategy, against one evaluation of lme4's REML
// deviance function on the same pseudo-data and the floor of one loader
// pass; the threaded random-effect solutions with 1 and all threads. A call
// shorter than 10 ms is timed over repeated calls (and lme4's over 20 or
// 1000), so the figures are per call to the microsecond.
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
#include "linearized_case.h"
#include "bench_median.h"
#include "tvlfit_step.h"

namespace {

using benchtime::median5;
using benchtime::median5PerCall;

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
# The pseudo-data at the fit (u = 0) and lme4's REML deviance function there.
suppressMessages(library(lme4))
eta <- drop(X %*% f$coefficients); mu <- plogis(eta); d <- mu * (1 - mu)
pr <- (y - mu) / d + eta; w <- d
write.csv(data.frame(subject, x1, x2, pr, w), file.path(dir, "pseudo.csv"), row.names = FALSE)
dev <- lmer(pr ~ x1 + x2 + (1 | subject), weights = w, REML = TRUE, devFunOnly = TRUE)
one <- function(fun, theta, calls) median(replicate(5, system.time(for (k in 1:calls) fun(theta))[["elapsed"]] / calls))
g <- read.csv(file.path(dir, "grouseticks.csv"))
g$YEAR <- factor(g$YEAR); g$LOCATION <- factor(g$LOCATION); g$BROOD <- factor(g$BROOD)
fg <- glm(TICKS ~ YEAR + cHEIGHT, family = poisson(), data = g)
g$eta <- predict(fg); g$mu <- exp(g$eta); g$pr <- (g$TICKS - g$mu) / g$mu + g$eta
devg <- lmer(pr ~ YEAR + cHEIGHT + (1 | LOCATION) + (1 | BROOD), weights = mu, data = g, REML = TRUE, devFunOnly = TRUE)
cat(sprintf("%.6g %.6g\n", one(dev, 0.7, 20), one(devg, c(0.5, 0.7), 1000)), file = file.path(dir, "lme4.txt"))
)";

using tvllintest::CaseData;
using tvllintest::Kind;
using tvllintest::LinCase;

// The rows of the generated model's pseudo-data: subject, x1, x2, response, weight.
CaseData pseudoRows(const std::string& path) {
  CaseData d;
  d.p = 3;
  d.blockCols = {1};
  d.zValue.resize(1);
  d.zCol.resize(1);
  const auto rows = qortest::readCsvRows(path);
  for (size_t r = 1; r < rows.size(); r++) {
    const int32_t subject = std::stoi(rows[r][0]) - 1;
    d.X.insert(d.X.end(), {1, std::stod(rows[r][1]), std::stod(rows[r][2])});
    d.y.push_back(std::stod(rows[r][3]));
    d.rScale.push_back(1 / std::sqrt(std::stod(rows[r][4])));
    d.subject.push_back(subject);
    d.zValue[0].push_back(1);
    d.zCol[0].push_back(0);
    d.subjects = std::max(d.subjects, subject + 1);
  }
  return d;
}

// Every entry under every strategy at one point.
void linearizedTimes(const char* title, Kind kind, const CaseData& data, const tvllintest::Vec& point, double lme4,
                     int cpus) {
  std::printf("%s, REML at %s, median of 5 (s per evaluation)\n", title, point.size() == 1 ? "0.5" : "(0.3, 0.5)");
  std::printf("  strategy   tvllik      tvllikd     tvllikh     tvlmmeq     tvlblup     (objective)\n");
  double floor = 0, blup[2] = {0, 0};
  for (int32_t strategy : {TVL_STRATEGY_Q, TVL_STRATEGY_W, TVL_STRATEGY_QW}) {
    qortest::runInStep([&] {
      LinCase f(kind, data, point, false, true);
      f.s.likeStrategy = strategy;
      f.s.ebeCovWanted = 1;
      if (tvllik(&f.s) != 0) std::fprintf(stderr, "the objective failed\n");
      const double objective = f.terms.logDetV + f.terms.quadForm + f.terms.logDetXVX;
      const double lik = median5PerCall([&] { tvllik(&f.s); });
      const double likd = median5PerCall([&] { tvllikd(&f.s); });
      const double likh = median5PerCall([&] { tvllikh(&f.s); });
      tvllik(&f.s);
      const std::vector<double> b(f.s.fixedXpx + f.s.fixedXpxLength, f.s.fixedXpx + f.s.fixedXpxLength + f.s.xColumns);
      const double solutions = median5PerCall([&] { tvlblup(&f.s, b.data(), 1); });
      const double mme = median5PerCall([&] { tvlmmeq(&f.s); });
      std::printf("  %d          %10.6f  %10.6f  %10.6f  %10.6f  %10.6f  (%.10f)\n", strategy, lik, likd, likh, mme, solutions,
                  objective);
      if (strategy == TVL_STRATEGY_W) {
        tvllik(&f.s);
        TvlThreadBuffers workers;
        std::memset(&workers, 0, sizeof workers);
        for (int k = 0; k < 2; k++) {
          workers.count = k ? cpus : 1;
          f.s.threads = &workers;
          blup[k] = median5PerCall([&] { tvlblup(&f.s, b.data(), 1); });
        }
        f.s.threads = nullptr;
      }
      if (strategy == TVL_STRATEGY_Q)
        floor = median5PerCall([&] {
          for (int64_t i = 0; i < f.s.subjectCount; i++) tvlCovLoaders.load(&f.s, i);
        });
    });
  }
  std::printf("  loader pass alone (floor)  %10.6f\n", floor);
  std::printf("  lme4 REML deviance, one evaluation  %10.6f\n", lme4);
  std::printf("  threaded tvlblup (strategy 1): 1 thread %10.6f, %d threads %10.6f\n", blup[0], cpus, blup[1]);
}

}  // namespace

int main() {
  char dirTemplate[] = "/tmp/bench_tarnvel_linearized_XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  std::ofstream(dir + "/make.R") << "dir <- '" << dir << "'\n" << kR;
  std::ofstream(dir + "/grouseticks.csv") << qortest::readFile(qortest::sharedPath("data/grouseticks.csv"));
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
  double lme4[2] = {0, 0};
  {
    std::ifstream in(dir + "/lme4.txt");
    in >> lme4[0] >> lme4[1];
  }
  linearizedTimes("10^5-row binary pseudo-data, 1000 subjects", Kind::Cbpp, pseudoRows(dir + "/pseudo.csv"), {0.5},
                  lme4[0], cpus);
  const auto ref = tvllintest::linearizedReference()["grouseticks_pl"];
  linearizedTimes("grouseticks pseudo-data, one block", Kind::Grouse, tvllintest::caseData(Kind::Grouse, ref),
                  {0.3, 0.5}, lme4[1], cpus);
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
    // The loading mode of the pass: one observation per load, by record.
    floor = median5([&] {
      const int16_t savedMode = s->obsLoadMode, savedSeq = s->seqFileLoad;
      s->obsLoadMode = 1;
      s->seqFileLoad = 0;
      tvlLoadPassBegin(s);
      for (int64_t r = 0; r < s->recordsWritten; r++) {
        s->obsIndex = r;
        tvlObsLoad(s, 0);
      }
      tvlLoadPassEnd(s);
      s->obsLoadMode = savedMode;
      s->seqFileLoad = savedSeq;
    });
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
