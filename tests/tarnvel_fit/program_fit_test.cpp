// Fits through ./qor with the optimization bridge, read back from the JSON
// document: cbpp's binomial model without random effects against the
// reference's -2 log likelihood and information criteria.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "output/document.h"
#include "output/renderers.h"
#include "fit_program.h"
#include "qor_test.h"

namespace tarnvel_fit_program_fit_test {

namespace {

using nlohmann::json;

using tarnvelfit::runProgram;

// With the step's worker threads.
TEST(TarnvelProgramFit, BinomialModelWithoutRandomEffectsGivesTheReferenceFitStatistics) {
  const json all = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-inference/fits.json")));
  const json& c = all["cbpp_glm"];
  // The reference's program without EMPIRICAL=, whose sandwich is not built.
  int exitStatus = 0;
  const qor::host::Document doc = runProgram(
      "cbpp_glm", "proc tarnvel data=cbpp thread(nthreads=4); class period; model incidence/size = period / dist=binomial solution covb; run;",
      &exitStatus);
  const qor::host::OutputTable* status = doc.findTable("ConvergenceStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->rows[0][(size_t)status->columnIndex("Status")].integer, 0);
  const qor::host::OutputTable* t = doc.findTable("FitStatistics");
  ASSERT_NE(t, nullptr);
  const int value = t->columnIndex("Value");
  ASSERT_GE(value, 0);
  const char* keys[] = {"m2ll", "aic", "aicc", "bic", "caic", "hqic"};
  ASSERT_GE(t->rows.size(), 6u);
  for (size_t r = 0; r < 6; r++) {
    const double want = c["fitstats"][keys[r]].get<double>();
    EXPECT_NEAR(t->rows[r][(size_t)value].number, want, 1e-6 * std::fabs(want)) << keys[r];
  }
}

// An aliased CLASS column (spray F): the fit reaches the closed-form optimum,
// -2 log likelihood over the six group means, and four workers give the
// one-thread tables to the bit. The start once swept the aliased column's
// rounding residue and the fit ended near an intercept of -51 (covariance
// failed); with workers the sums' order changed from run to run and so did
// the outcome.
TEST(TarnvelProgramFit, PoissonFitWithAnAliasedColumnIsTheSameWithAndWithoutThreads) {
  std::string tables[2];
  for (int threaded = 0; threaded < 2; threaded++) {
    int exitStatus = -1;
    const qor::host::Document doc =
        runProgram(threaded ? "sprays_threads" : "sprays_one",
                   std::string("proc tarnvel data=insectsprays ") + (threaded ? "thread(nthreads=4)" : "nothreads") +
                       "; class spray; model count = spray / dist=poisson; run;",
                   &exitStatus);
    // The step still ends at a stage this release does not build (the
    // degrees of freedom): the tables before it are complete.
    const qor::host::OutputTable* status = doc.findTable("ConvergenceStatus");
    ASSERT_NE(status, nullptr) << threaded;
    EXPECT_EQ(status->rows[0][(size_t)status->columnIndex("Status")].integer, 0) << threaded;
    const qor::host::OutputTable* t = doc.findTable("FitStatistics");
    ASSERT_NE(t, nullptr) << threaded;
    const int value = t->columnIndex("Value");
    ASSERT_GE(value, 0);
    // sum over y of -2 (y log m - m - log y!) with m each spray's mean count.
    EXPECT_NEAR(t->rows[0][(size_t)value].number, 364.5892080311703, 1e-9) << threaded;
    char bits[32];
    for (const auto& row : t->rows) {
      std::snprintf(bits, sizeof bits, "%a;", row[(size_t)value].number);
      tables[threaded] += bits;
    }
  }
  EXPECT_EQ(tables[1], tables[0]);
}

// EMPIRICAL= CLASSICAL, DF, ROOT and FIRORES: the observation-wise sandwich
// against R's HC0 to HC3 (the fit converged tightly through NLOPTIONS, as
// the reference's).
TEST(TarnvelProgramFit, EmpiricalCovarianceOfTheBinomialModelIsTheReferenceSandwich) {
  const json all = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-inference/fits.json")));
  const json& empirical = all["cbpp_glm"]["empirical"];
  for (const char* kind : {"classical", "df", "root", "firores"}) {
    int exitStatus = 0;
    const qor::host::Document doc =
        runProgram(std::string("cbpp_emp_") + kind,
                   std::string("proc tarnvel data=cbpp nothreads empirical=") + kind +
                       "; class period; model incidence/size = period / dist=binomial covb; nloptions gconv=1e-12; run;",
                   &exitStatus);
    const qor::host::OutputTable* t = doc.findTable("CovB");
    ASSERT_NE(t, nullptr) << kind;
    EXPECT_NE(t->label.find("Empirical"), std::string::npos) << kind << ": " << t->label;
    const json& want = empirical[kind]["rows"];
    ASSERT_EQ(t->rows.size(), want.size() + 1) << kind;  // and the aliased period 4
    for (size_t i = 0; i < want.size(); i++)
      for (size_t j = 0; j < want.size(); j++) {
        const int c = t->columnIndex("Col" + std::to_string(j + 1));
        const double w = want[i][j].get<double>();
        EXPECT_NEAR(t->rows[i][(size_t)c].number, w, 1e-5 * std::fabs(w)) << kind << " " << i << "," << j;
      }
    const int last = t->columnIndex("Col" + std::to_string(want.size() + 1));
    EXPECT_EQ(t->rows[0][(size_t)last].number, 0.0) << kind;
  }
}

}  // namespace

}  // namespace tarnvel_fit_program_fit_test
