// Procedure and MODEL options that only add to the tables (ORD, RANKS) and
// the degrees of freedom of SOLUTION, CONTRAST and ESTIMATE when the MODEL
// statement asks for no tests, through whole steps on the machines data
// (fixed machines, random workers).
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "output/document.h"
#include "qor_test.h"
#include "step_tables.h"

namespace norva_inf_procedure_options_test {

using namespace inftest;
using qor::host::currentDocument;
using qor::host::OutputTable;

namespace {

const double kPi = 3.14159265358979323846;

double tDensity(double t, double v) {
  return std::exp(std::lgamma((v + 1) / 2) - std::lgamma(v / 2) - 0.5 * std::log(v * kPi) -
                  (v + 1) / 2 * std::log1p(t * t / v));
}

double fDensity(double x, double n, double d) {
  return std::exp(std::lgamma((n + d) / 2) - std::lgamma(n / 2) - std::lgamma(d / 2) + n / 2 * std::log(n / d) +
                  (n / 2 - 1) * std::log(x) - (n + d) / 2 * std::log1p(n * x / d));
}

double rel(double a, double b) { return std::fabs(a - b) / std::fabs(b); }

const OutputTable* table(const char* name) {
  const OutputTable* t = currentDocument().findTable(name);
  EXPECT_NE(t, nullptr) << name;
  return t;
}

}  // namespace

// ORD adds the density ordinate of the test statistic to every inference
// table: the t density at t (solutions, estimates), the F density at F
// (tests), the normal density at Z over the standard error (covariance
// parameters).
TEST(ProcedureOptions, OrdAddsOrdinatesToEveryInferenceTable) {
  int64_t rc = runProgram("machines.csv", "ORD",
                          "CLASS Worker Machine; MODEL score = Machine / SOLUTION; RANDOM Worker; "
                          "ESTIMATE 'A-B' Machine 1 -1 0;");
  ASSERT_EQ(rc, cleanFitCode());
  const OutputTable* tests = table("Tests3");
  const OutputTable* est = table("Estimates");
  const OutputTable* sol = table("SolutionF");
  const OutputTable* cov = table("CovParms");
  ASSERT_TRUE(tests && est && sol && cov);
  EXPECT_LT(rel(cell(tests, 0, "OrdF"),
                fDensity(cell(tests, 0, "FValue"), cell(tests, 0, "NumDF"), cell(tests, 0, "DenDF"))),
            1e-9);
  EXPECT_LT(rel(cell(est, 0, "Ordt"), tDensity(cell(est, 0, "tValue"), cell(est, 0, "DF"))), 1e-9);
  EXPECT_LT(rel(cell(sol, 2, "Ordt"), tDensity(cell(sol, 2, "tValue"), cell(sol, 2, "DF"))), 1e-9);
  for (long r = 0; r < 2; ++r) {
    const double z = cell(cov, r, "ZValue");
    EXPECT_LT(rel(cell(cov, r, "OrdZ"), std::exp(-0.5 * z * z) / std::sqrt(2 * kPi) / cell(cov, r, "StdErr")),
              1e-9);
  }
}

// RANKS: rank X = 1 + (3 - 1) machines; the six worker columns add 5 (their
// sum is the intercept column).
TEST(ProcedureOptions, RanksPrintsTheRanksOfXAndXZ) {
  int64_t rc = runProgram("machines.csv", "RANKS", "CLASS Worker Machine; MODEL score = Machine; RANDOM Worker;");
  ASSERT_EQ(rc, cleanFitCode());
  const OutputTable* ranks = table("Ranks");
  ASSERT_NE(ranks, nullptr);
  ASSERT_EQ(ranks->rows.size(), 2u);
  EXPECT_EQ(cell(ranks, 0, "Value"), 3);
  EXPECT_EQ(cell(ranks, 1, "Value"), 8);
}

// NOTEST takes the tests away, not the containment df of the statements
// that need them: the intercept is contained in Worker, 6 - 1 df, Machine in
// Worker*Machine, (6 - 1)(3 - 1) df.
TEST(ProcedureOptions, NotestKeepsTheDfOfSolutionContrastAndEstimate) {
  const struct {
    const char* model;
    bool statements;  // with CONTRAST and ESTIMATE
  } cases[] = {{"/ SOLUTION", true}, {"/ SOLUTION NOTEST", true}, {"/ SOLUTION NOTEST", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.model) + (k.statements ? " with CONTRAST and ESTIMATE" : ""));
    int64_t rc = runProgram("machines.csv", std::string("CLASS Worker Machine; MODEL score = Machine ") + k.model +
                                                "; RANDOM Worker Worker*Machine;" +
                                                (k.statements ? " CONTRAST 'A-B' Machine 1 -1 0; "
                                                                "ESTIMATE 'A-B' Machine 1 -1 0;"
                                                              : ""));
    ASSERT_EQ(rc, cleanFitCode());
    const OutputTable* sol = table("SolutionF");
    ASSERT_NE(sol, nullptr);
    EXPECT_EQ(cell(sol, 0, "DF"), 5);
    EXPECT_EQ(cell(sol, 2, "DF"), 10);
    EXPECT_LT(rel(cell(sol, 2, "Probt"), 0.0210791399555), 1e-6);  // 2 pt(-2.7331498, 10) in R
    if (!k.statements) continue;
    const OutputTable* con = table("Contrasts");
    const OutputTable* est = table("Estimates");
    ASSERT_TRUE(con && est);
    EXPECT_EQ(cell(con, 0, "DenDF"), 10);
    EXPECT_EQ(cell(est, 0, "DF"), 10);
    // F = t^2 of the same single row, and both p-values are there.
    const double t = cell(est, 0, "tValue");
    EXPECT_LT(rel(cell(con, 0, "FValue"), t * t), 1e-9);
    EXPECT_LT(rel(cell(con, 0, "ProbF"), cell(est, 0, "Probt")), 1e-9);
    EXPECT_LT(rel(cell(est, 0, "Probt"), 0.00439263261238), 1e-6);  // 2 pt(-3.6595114, 10)
  }
}

}  // namespace norva_inf_procedure_options_test
