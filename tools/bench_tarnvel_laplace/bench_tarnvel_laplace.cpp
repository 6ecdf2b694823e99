// The Laplace and quadrature evaluations at the optimum: wall times, median
// of 5, of one objective and one objective-plus-gradient evaluation, and of
// 30 objective-plus-gradient evaluations (a stand-in for a quasi-Newton fit),
// for cbpp, grouseticks, contraception (random intercept, and intercept and
// urban_y UN) and a generated 10^5-row binary model (R, seed 20261, 1000
// subjects of 100); Laplace, and 5 quadrature points where q = 1. Against
// lme4 on the same machine: glmer's fit and one call of its deviance
// function. Not part of the tests:
//   cmake --build <dir> --target bench_tarnvel_laplace qor_modules && <dir>/bin/bench_tarnvel_laplace
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "laplace/tvl_laplace.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"
#include "bench_median.h"
#include "tvlfit_step.h"

namespace {

using benchtime::median5;

// The data sets, the generated one, and lme4's times: per case the glmer fit
// (median of 3, one run for the generated set) and one deviance call.
const char* kR = R"(suppressMessages(library(lme4))
src <- '/work/shared/data'
cbpp <- read.csv(file.path(src, 'cbpp.csv')); cbpp$herd <- factor(cbpp$herd); cbpp$period <- factor(cbpp$period)
gt <- read.csv(file.path(src, 'grouseticks.csv')); gt$YEAR <- factor(gt$YEAR); gt$LOCATION <- factor(gt$LOCATION)
gt$BROOD <- factor(gt$BROOD)
cn <- read.csv(file.path(src, 'contraception.csv')); cn$use01 <- as.integer(cn$use == 'Y')
write.csv(cn, file.path(dir, 'contraception.csv'), row.names = FALSE)
cn$district <- factor(cn$district); cn$livch <- factor(cn$livch); cn$urban <- factor(cn$urban)
set.seed(20261)
n <- 1e5; subject <- rep(1:1000, each = 100)
x1 <- rnorm(n); x2 <- rbinom(n, 1, 0.5); u <- rnorm(1000, sd = 0.5)[subject]
y <- rbinom(n, 1, plogis(-0.3 + 0.8 * x1 - 0.5 * x2 + u))
big <- data.frame(subject = factor(subject), x1, x2, y)
write.csv(data.frame(subject, x1, x2, y), file.path(dir, 'big.csv'), row.names = FALSE)
timed <- function(name, f, d, nAGQ, runs) {
  t <- replicate(runs, system.time(glmer(f, d, family = binomial, nAGQ = nAGQ))[['elapsed']])
  m <- glmer(f, d, family = binomial, nAGQ = nAGQ)
  dev <- glmer(f, d, family = binomial, nAGQ = nAGQ, devFunOnly = TRUE)
  th <- c(getME(m, 'theta'), fixef(m))
  td <- median(replicate(5, system.time(dev(th))[['elapsed']]))
  est <- c(fixef(m), as.data.frame(VarCorr(m))$vcov)
  cat(name, median(t), td, length(est), est, '\n', file = file.path(dir, 'lme4.txt'), append = TRUE)
}
timed('cbpp_laplace', cbind(incidence, size - incidence) ~ period + (1 | herd), cbpp, 1, 3)
timed('cbpp_quad5', cbind(incidence, size - incidence) ~ period + (1 | herd), cbpp, 5, 3)
f <- TICKS ~ YEAR + cHEIGHT + (1 | LOCATION) + (1 | LOCATION:BROOD)
t <- replicate(3, system.time(glmer(f, gt, family = poisson))[['elapsed']])
m <- glmer(f, gt, family = poisson)
dev <- glmer(TICKS ~ YEAR + cHEIGHT + (1 | LOCATION) + (1 | LOCATION:BROOD), gt, family = poisson, devFunOnly = TRUE)
td <- median(replicate(5, system.time(dev(c(getME(m, 'theta'), fixef(m))))[['elapsed']]))
cat('grouseticks_laplace', median(t), td, 0, '\n', file = file.path(dir, 'lme4.txt'), append = TRUE)
timed('contraception_laplace', use01 ~ age + I(age^2) + urban + livch + (1 | district), cn, 1, 3)
timed('contraception_quad5', use01 ~ age + I(age^2) + urban + livch + (1 | district), cn, 5, 3)
timed('contraception_un', use01 ~ age + I(age^2) + urban + livch + (urban_y | district), cn, 1, 3)
timed('big_laplace', y ~ x1 + x2 + (1 | subject), big, 1, 1)
timed('big_quad5', y ~ x1 + x2 + (1 | subject), big, 5, 1)
)";

// One row of the report. The name is also the key under which the R script writes its times, so
// the two spellings must match for the lme4 columns to be filled.
struct Case {
  const char* name;
  // A leading '*' selects the work directory and is stripped before the path is built; without it
  // the file is read from the shared data.
  const char* data;  // in the work directory, or the shared data
  // Starts with the METHOD= option. Text without the word "class" gets one of the two shared
  // models appended in the loop of main.
  const char* statements;
  // Fixed effects first, then covariance parameters. Its length must equal the engine's parameter
  // count, or the case is not evaluated.
  std::vector<double> point;
};

}  // namespace

// Runs the R script first, because it writes two of the data sets as well as lme4's times, then
// evaluates each case at a fixed point inside a step. No optimizer runs on the engine's side, so
// its times are those of evaluations alone.
int main() {
  char dirTemplate[] = "/tmp/bench_tarnvel_laplace_XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  // The temporary stream is destroyed at the end of this statement, so the script is flushed and
  // closed before Rscript opens it. The dir line goes in front because the script builds its
  // output paths from dir.
  std::ofstream(dir + "/make.R") << "dir <- '" << dir << "'\n" << kR;
  if (std::system(("OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 Rscript " + dir + "/make.R").c_str()) != 0) {
    std::fprintf(stderr, "Rscript failed (apt-get install -y r-base-core r-cran-lme4)\n");
    return 1;
  }
  // Per case, the seconds of glmer's fit and of one deviance call.
  std::map<std::string, std::pair<double, double>> lme4;
  std::map<std::string, std::vector<double>> estimates;
  {
    std::ifstream in(dir + "/lme4.txt");
    std::string name;
    double fit, dev;
    int count;
    // A record is a name, two times, a count and that many estimates. The count lets the reader
    // consume exactly the numbers that follow; otherwise the next name would be read from a
    // leftover number. The grouseticks record has count 0 and gives an empty vector.
    while (in >> name >> fit >> dev >> count) {
      lme4[name] = {fit, dev};
      std::vector<double> e((size_t)count);
      for (auto& v : e) in >> v;
      estimates[name] = e;
    }
  }
  const std::string shared = "/work/shared/data/";
  const char* cbpp = "class herd period; model incidence/size = period / dist=binomial link=logit; "
                     "random intercept / subject=herd;";
  const char* contraception = "class urban livch district; model use01(event='1') = age age*age urban livch / "
                              "dist=binary link=logit; random intercept / subject=district;";
  // The engine's points (the last CLASS level aliased): the reference optima,
  // the generated model's from glmer (its columns are the same).
  const std::vector<double> cbppPoint = {-2.97884602771314, 1.5803138853453, 0.587981150412774, 0.451641801283013,
                                         0.412499768116895};
  // Six values: the intercept, two YEAR effects, the cHEIGHT slope and one variance for each of
  // the two RANDOM statements.
  const std::vector<double> gtPoint = {-0.511062629896861, 0.977927411958554, 2.14350599256213, -0.0235460684395624,
                                       0.329639829139819, 0.592365181164064};
  // Ten values: seven fixed effects (intercept, age, age*age, one for urban, three for livch),
  // then UN(1,1), UN(2,1) and UN(2,2).
  const std::vector<double> ctUnPoint = {0.639026935460837,   0.00306853487955215, -0.0044925609740086,
                                         -0.774025295093064,  -0.930107247691344,  -0.0972613908840908,
                                         -0.0156781571671339, 0.384915654472561,   -0.361898664902722,
                                         0.541210643224206};
  // The random-intercept model near its optimum: the UN model's fixed
  // effects and intercept variance.
  const std::vector<double> ctPoint(ctUnPoint.begin(), ctUnPoint.begin() + 8);
  // Three fixed effects and the subject variance, as the script writes fixef before the variances.
  // Both generated cases use this Laplace optimum, so the quadrature case is also evaluated there.
  // Without such a record the vector is empty and the parameter count check rejects the case.
  std::vector<double> bigPoint = estimates["big_laplace"];
  std::vector<Case> cases = {
      {"cbpp_laplace", "cbpp.csv", "method=laplace;", cbppPoint},
      {"cbpp_quad5", "cbpp.csv", "method=quad(qpoints=5);", cbppPoint},
      {"grouseticks_laplace", "grouseticks.csv",
       "method=laplace; class YEAR LOCATION BROOD; model TICKS = YEAR cHEIGHT / dist=poisson link=log; "
       "random intercept / subject=LOCATION; random intercept / subject=BROOD(LOCATION);",
       gtPoint},
      {"contraception_laplace", "*contraception.csv", "method=laplace;", ctPoint},
      {"contraception_quad5", "*contraception.csv", "method=quad(qpoints=5);", ctPoint},
      {"contraception_un", "*contraception.csv",
       "method=laplace; class urban livch district; model use01(event='1') = age age*age urban livch / "
       "dist=binary link=logit; random intercept urban_y / subject=district type=un;",
       ctUnPoint},
      {"big_laplace", "*big.csv", "method=laplace; class subject; model y(event='1') = x1 x2 / dist=binary; "
                                  "random intercept / subject=subject;", bigPoint},
      {"big_quad5", "*big.csv", "method=quad(qpoints=5); class subject; model y(event='1') = x1 x2 / dist=binary; "
                                "random intercept / subject=subject;", bigPoint},
  };
  std::printf("%-22s %10s %10s %10s %12s %10s %10s %8s\n", "case (s, median of 5)", "objective", "obj+grad",
              "30 x o+g", "objective", "glmer", "deviance", "30/glmer");
  for (auto& c : cases) {
    std::string statements = c.statements;
    // The cbpp and random-intercept contraception cases differ between Laplace and quadrature only
    // in the METHOD= option, so their model text is kept once and chosen here by data name.
    if (statements.find("class") == std::string::npos)
      statements += std::string(" ") + (std::string(c.data).find("cbpp") != std::string::npos ? cbpp : contraception);
    // For "*big.csv", c.data + 1 skips the star and gives big.csv in the work directory.
    const std::string data = c.data[0] == '*' ? dir + "/" + (c.data + 1) : shared + c.data;
    double one = 0, both = 0, thirty = 0, objective = 0;
    // The lambda works on the state the step has built up to its fit. The timings are captured by
    // reference because they are printed after the step has ended.
    const int fits = fitStep(data, " " + statements, [&](TvlProcState* s) {
      OwnParmBlock own;
      own.install(s, (int32_t)c.point.size());
      // The parameter block is installed before the set-up. The || order matters: lapWork is read
      // only once the set-up has returned 0. Comparing the counts catches a model whose columns do
      // not match the stored point, such as 5 values for cbpp.
      if (tvlLapSetup(s) != 0 || s->lapWork->parmCount != (int32_t)c.point.size()) {
        std::fprintf(stderr, "%s: the set-up failed\n", c.name);
        return;
      }
      std::copy(c.point.begin(), c.point.end(), s->parmBlock->point);
      s->standaloneEval = 1;
      // Level 1 asks for the objective alone; level 2 below adds the gradient.
      s->fitDerivLevel = 1;
      one = median5([&] { tvllp(s); });
      // Read right after the level 1 evaluations, so the printed objective belongs to the given
      // point.
      objective = s->parmBlock->objective;
      s->fitDerivLevel = 2;
      both = median5([&] { tvllp(s); });
      // Each of the five samples is a batch of 30 calls at the same point, and the median is the
      // time of a whole batch, not of one call.
      thirty = median5([&] {
        for (int k = 0; k < 30; k++) tvllp(s);
      });
      // Undone in reverse order of the set-up: the Laplace work first, then the parameter block.
      tvlLapReset(s);
      own.remove(s);
    });
    // A case that fails here is reported with the step's log and skipped, so the remaining cases
    // still run.
    if (fits != 1) {
      std::fprintf(stderr, "%s: the step did not reach the fit:\n%s\n", c.name, logText().c_str());
      continue;
    }
    // A name absent from the map yields a pair of zeros, which the test on r.first below turns
    // into a ratio of 0 instead of a division by zero. Otherwise the last column is the batch over
    // glmer's fit: 0.6 s against 1.2 s prints 0.50.
    const auto r = lme4[c.name];
    std::printf("%-22s %10.4f %10.4f %10.4f %12.4f %10.4f %10.4f %8.2f\n", c.name, one, both, thirty, objective,
                r.first, r.second, r.first > 0 ? thirty / r.first : 0);
  }
  return 0;
}
