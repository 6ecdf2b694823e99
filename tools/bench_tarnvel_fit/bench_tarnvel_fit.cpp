// Wall times of Tarnvel's maximum likelihood GLMM fits, one thread:
// METHOD=LAPLACE and METHOD=QUAD(QPOINTS=9) on contraception.csv (use with
// EVENT='Y' on age, urban, livch and urban*livch, a random intercept per
// district) and on a generated binary data set of 2000 subjects with 20
// observations each (two continuous covariates and a 4-level CLASS variable,
// written here with a fixed seed). Per case: the whole step through qor (the
// fastest of 3), the fit alone in process, the objective evaluations the fit
// used, one evaluation at the optimum (median of 5) and the floor, those
// evaluations times that time. With Rscript and lme4 on the PATH, glmer's
// fit (nAGQ = 1 and 9) on the same CSV files. Not part of the tests:
//   cmake --build <dir> --target bench_tarnvel_fit qor qor_modules && <dir>/bin/bench_tarnvel_fit
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "state/tvl_stages.h"
#include "laplace/tvl_laplace.h"
#include "qor_test.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"
#include "tarnvel_bench_step.h"
#include "bench_median.h"
#include "tvlfit_step.h"

namespace {

using tvlbench::Clock;
using tvlbench::since;

using benchtime::median5;

// 2000 subjects of 20 rows: y ~ Bernoulli(logistic(-0.4 + 0.6 x1 - 0.5 x2 +
// effect of c + u)), x1 standard normal, x2 uniform, c one of A to D by row,
// u ~ N(0, 0.6^2) per subject.
void writeGenerated(const std::string& path) {
  std::mt19937_64 rng(20261229);
  std::normal_distribution<double> normal(0, 1);
  std::uniform_real_distribution<double> uniform(0, 1);
  const double effect[4] = {0.3, -0.2, 0.1, 0};
  std::ofstream out(path);
  out << "subject,x1,x2,c,y\n";
  for (int i = 1; i <= 2000; i++) {
    const double u = 0.6 * normal(rng);
    for (int j = 0; j < 20; j++) {
      const double x1 = normal(rng), x2 = uniform(rng);
      const int c = (int)(uniform(rng) * 4);
      const double eta = -0.4 + 0.6 * x1 - 0.5 * x2 + effect[c] + u;
      const int y = uniform(rng) < 1 / (1 + std::exp(-eta)) ? 1 : 0;
      out << i << "," << x1 << "," << x2 << "," << (char)('A' + c) << "," << y << "\n";
    }
  }
}

const char* kR = R"(suppressMessages(library(lme4))
cn <- read.csv(file.path(dir, 'contraception.csv'))
cn$y <- as.integer(cn$use == 'Y'); cn$district <- factor(cn$district); cn$urban <- factor(cn$urban); cn$livch <- factor(cn$livch)
big <- read.csv(file.path(dir, 'big.csv')); big$subject <- factor(big$subject); big$c <- factor(big$c)
timed <- function(name, f, d, nAGQ) {
  t <- system.time(glmer(f, d, family = binomial, nAGQ = nAGQ))[['elapsed']]
  cat(name, t, '\n', file = file.path(dir, 'lme4.txt'), append = TRUE)
}
timed('contraception_laplace', y ~ age + urban * livch + (1 | district), cn, 1)
timed('contraception_quad9', y ~ age + urban * livch + (1 | district), cn, 9)
timed('generated_laplace', y ~ x1 + x2 + c + (1 | subject), big, 1)
timed('generated_quad9', y ~ x1 + x2 + c + (1 | subject), big, 9)
)";

struct Case {
  const char* name;
  const char* data;  // in the work directory
  const char* statements;
};

struct FitFigures {
  double fit = -1, one = -1;
  int64_t evaluations = 0;
  int32_t status = -1;
};

// The fit of the step in process: the starting fit, then the timed fit, the
// evaluations it used and one evaluation at its optimum.
FitFigures fitInProcess(const std::string& data, const std::string& statements) {
  FitFigures f;
  const TvlStages stages = tvlDefaultStages();
  fitStep(data, statements, [&](TvlProcState* s) {
    // The starting fit says -2 when the fit with random effects follows.
    if (stages.tarn(s) != -2) return;
    const auto t0 = Clock::now();
    f.status = stages.nrv(s);
    f.fit = since(t0);
    TvlLapWork* w = s->lapWork;
    if (!w || !s->parmBlock) return;
    f.evaluations = w->evalCount;
    s->standaloneEval = 1;
    s->fitDerivLevel = 1;
    f.one = median5([&] { tvllp(s); });
    s->standaloneEval = 0;
  });
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qortest::session().setListingStream(nullptr);
  char dirTemplate[] = "/tmp/bench_tarnvel_fit_XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  {
    std::ifstream in(qortest::sharedPath("data/contraception.csv"));
    std::ofstream(dir + "/contraception.csv") << in.rdbuf();
  }
  writeGenerated(dir + "/big.csv");
  std::map<std::string, double> glmer;
  if (std::system("command -v Rscript >/dev/null 2>&1") == 0) {
    std::ofstream(dir + "/glmer.R") << "dir <- '" << dir << "'\n" << kR;
    if (std::system(("OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 Rscript " + dir + "/glmer.R").c_str()) == 0) {
      std::ifstream in(dir + "/lme4.txt");
      std::string name;
      double t;
      while (in >> name >> t) glmer[name] = t;
    } else {
      std::fprintf(stderr, "glmer was not timed (lme4 missing?)\n");
    }
  }
  const char* contraception = "class district urban livch; model use(event='Y') = age urban livch urban*livch / "
                              "dist=binary; random intercept / subject=district;";
  const char* generated = "class subject c; model y(event='1') = x1 x2 c / dist=binary; "
                          "random intercept / subject=subject;";
  const struct {
    const char* name;
    const char* data;
    const char* method;
    const char* statements;
  } cases[] = {
      {"contraception_laplace", "contraception", "method=laplace", contraception},
      {"contraception_quad9", "contraception", "method=quad(qpoints=9)", contraception},
      {"generated_laplace", "big", "method=laplace", generated},
      {"generated_quad9", "big", "method=quad(qpoints=9)", generated},
  };
  std::printf("%-22s %9s %9s %6s %11s %9s %9s %9s\n", "case (s)", "step", "fit", "evals", "one eval", "floor",
              "glmer", "step/glmer");
  for (const auto& c : cases) {
    // The whole step through qor: its own data set name, one thread.
    const std::string program = dir + "/" + c.name + ".qor", log = dir + "/" + c.name + ".log";
    std::ofstream(program) << "proc tarnvel data=" << c.data << " nothreads " << c.method << "; " << c.statements
                           << " run;\n";
    const std::string cmd = "OPENBLAS_NUM_THREADS=1 " + std::string(QOR_BIN_DIR) + "/qor " + program + " --data " +
                            dir + " --log " + log + " --listing /dev/null >/dev/null 2>&1";
    double step = -1;
    for (int k = 0; k < 3; k++) {
      const auto t0 = Clock::now();
      if (std::system(cmd.c_str()) == -1) break;
      const double t = since(t0);
      step = step < 0 ? t : std::min(step, t);
    }
    const FitFigures f = fitInProcess(dir + "/" + c.data + ".csv", std::string(c.method) + " nothreads; " + c.statements);
    if (f.status != 0) std::fprintf(stderr, "%s: the fit returned %d\n%s\n", c.name, f.status, logText().c_str());
    const double g = glmer.count(c.name) ? glmer[c.name] : -1;
    std::printf("%-22s %9.3f %9.3f %6lld %11.6f %9.3f %9.3f %9.2f\n", c.name, step, f.fit, (long long)f.evaluations,
                f.one, f.evaluations * f.one, g, g > 0 ? step / g : 0.0);
  }
  return 0;
}
