// Generalized linear mixed models fitted by maximum likelihood end to end
// through ./qor, read back from the JSON document: cbpp's binomial model
// with a random herd intercept by the Laplace approximation and by adaptive
// quadrature against the reference's -2 log likelihood, information
// criteria and CovB (the fixed-effect block of the inverse Hessian over the
// fixed effects and the variance jointly).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "output/document.h"
#include "output/renderers.h"
#include "fit_program.h"
#include "qor_test.h"

namespace tarnvel_fit_marginal_fit_test {

namespace {

using nlohmann::json;

using tarnvelfit::runProgram;

// The reference's program without worker threads.
std::string withoutThreads(std::string program) {
  const std::string at = "data=cbpp";
  const size_t k = program.find(at);
  if (k != std::string::npos) program.insert(k + at.size(), " nothreads");
  return program;
}

void checkFit(const qor::host::Document& doc, const json& c) {
  const qor::host::OutputTable* status = doc.findTable("ConvergenceStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->rows[0][(size_t)status->columnIndex("Status")].integer, 0);

  // -2 log L, AIC, AICC, BIC, CAIC, HQIC with k = 5, n = 56 for AICC and the
  // 15 herds for the others.
  const qor::host::OutputTable* fit = doc.findTable("FitStatistics");
  ASSERT_NE(fit, nullptr);
  const int value = fit->columnIndex("Value");
  ASSERT_GE(value, 0);
  ASSERT_GE(fit->rows.size(), 6u);
  const json& fs = c["fitstats"];
  const char* keys[] = {"m2ll", "aic", "aicc", "bic", "caic", "hqic"};
  for (size_t i = 0; i < 6; i++) {
    const double want = fs[keys[i]].get<double>();
    EXPECT_NEAR(fit->rows[i][(size_t)value].number, want, 1e-6 * std::fabs(want)) << keys[i];
  }

  // CovB over the estimated columns; the aliased last period's row and
  // column are 0.
  const qor::host::OutputTable* covb = doc.findTable("CovB");
  ASSERT_NE(covb, nullptr);
  const json& want = c["covb"]["rows"];
  ASSERT_EQ(covb->rows.size(), want.size() + 1);
  for (size_t i = 0; i < want.size(); i++)
    for (size_t j = 0; j < want.size(); j++) {
      const int col = covb->columnIndex("Col" + std::to_string(j + 1));
      ASSERT_GE(col, 0);
      const double w = want[i][j].get<double>();
      EXPECT_NEAR(covb->rows[i][(size_t)col].number, w, 1e-3 * std::fabs(w)) << i << "," << j;
    }
  const int last = covb->columnIndex("Col" + std::to_string(want.size() + 1));
  ASSERT_GE(last, 0);
  for (size_t i = 0; i <= want.size(); i++) EXPECT_EQ(covb->rows[i][(size_t)last].number, 0.0) << i;
}

TEST(TarnvelMarginalFit, LaplaceAndQuadratureFitsOfCbppGiveTheReferenceLikelihoodCriteriaAndCovB) {
  const json all = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-inference/fits.json")));
  // The reference's programs; METHOD=QUAD without QPOINTS= chooses 5 points
  // (5 and 7 agree) and fits as QPOINTS=5 does.
  const struct {
    const char* name;
    const char* reference;
    const char* from;  // replaced in the program by to, when set
    const char* to;
  } cases[] = {
      {"cbpp_laplace", "cbpp_laplace", nullptr, nullptr},
      {"cbpp_quad5", "cbpp_quad5", nullptr, nullptr},
      {"cbpp_quad11", "cbpp_quad11", nullptr, nullptr},
      {"cbpp_quad_adaptive", "cbpp_quad5", "method=quad(qpoints=5)", "method=quad"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const json& c = all[k.reference];
    std::string program = c["program"].get<std::string>();
    if (k.from) {
      const size_t at = program.find(k.from);
      ASSERT_NE(at, std::string::npos);
      program.replace(at, std::strlen(k.from), k.to);
    }
    checkFit(runProgram(k.name, withoutThreads(program)), c);
  }
}

// QCHECK: the objective at 5 points (the converged fit's), then at more
// points, each within 1e-4 of it; the fit statistics stay those of 5 points.
TEST(TarnvelMarginalFit, QuadratureCheckListsMorePointsAndKeepsTheFit) {
  const json all = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-inference/fits.json")));
  const json& c = all["cbpp_quad5"];
  std::string program = c["program"].get<std::string>();
  const std::string from = "qpoints=5";
  program.replace(program.find(from), from.size(), "qpoints=5 qcheck");
  const qor::host::Document doc = runProgram("cbpp_qcheck", withoutThreads(program));
  const double m2ll = c["m2ll"].get<double>();
  const qor::host::OutputTable* check = doc.findTable("QuadCheck");
  ASSERT_NE(check, nullptr);
  ASSERT_GE(check->rows.size(), 2u);
  const int points = check->columnIndex("QuadPoints"), objective = check->columnIndex("Objective"),
            conv = check->columnIndex("RelDiffConv");
  ASSERT_GE(points, 0);
  ASSERT_GE(objective, 0);
  ASSERT_GE(conv, 0);
  EXPECT_EQ(check->rows[0][(size_t)points].integer, 5);
  EXPECT_NEAR(check->rows[0][(size_t)objective].number, m2ll, 1e-6 * m2ll);
  for (size_t i = 1; i < check->rows.size(); i++) {
    EXPECT_GT(check->rows[i][(size_t)points].integer, check->rows[i - 1][(size_t)points].integer) << i;
    EXPECT_LT(std::fabs(check->rows[i][(size_t)conv].number), 1e-4) << i;
  }
  const qor::host::OutputTable* fit = doc.findTable("FitStatistics");
  ASSERT_NE(fit, nullptr);
  EXPECT_NEAR(fit->rows[0][(size_t)fit->columnIndex("Value")].number, m2ll, 1e-6 * m2ll);
}

// A run stopped by MAXITER= prints its ConvergenceStatus with a nonzero
// status and logs the numbered warning with the optimizer's reason.
TEST(TarnvelMarginalFit, ARunStoppedAtTheIterationLimitWarns) {
  const std::string program =
      "proc tarnvel data=cbpp nothreads method=laplace; class herd period; model incidence/size = period / "
      "dist=binomial; random intercept / subject=herd; nloptions maxiter=2; run;";
  const qor::host::Document doc = runProgram("cbpp_maxiter", program);
  const qor::host::OutputTable* status = doc.findTable("ConvergenceStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_NE(status->rows[0][(size_t)status->columnIndex("Status")].integer, 0);
  const std::string log =
      qortest::readFile(::testing::TempDir() + "/tarnvel_fit_" + std::to_string(getpid()) + "/cbpp_maxiter.log");
  EXPECT_NE(log.find("WARNING: The fit did not converge: The maximum number of iterations (2) was reached."),
            std::string::npos)
      << log;
  EXPECT_EQ(doc.findTable("FitStatistics"), nullptr);
}

}  // namespace

}  // namespace tarnvel_fit_marginal_fit_test
