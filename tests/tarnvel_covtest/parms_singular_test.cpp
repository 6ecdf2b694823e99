// PARMS holding a RANDOM statement's variance at 0 under the Laplace and
// quadrature methods, end to end through ./qor: G is singular, the held
// effects are left out of every point (the quadrature grid spans the others
// only), and the fit is the fit of the model without the statement (the
// references' and the same program's without it); and the same in a COVTEST
// refit.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "fit_program.h"
#include "output/document.h"
#include "qor_test.h"

namespace tarnvel_covtest_parms_singular_test {

namespace {

using qor::host::Document;
using qor::host::OutputTable;

double cell(const Document& doc, const char* table, size_t row, const char* column) {
  const OutputTable* t = doc.findTable(table);
  EXPECT_NE(t, nullptr) << table;
  if (!t || row >= t->rows.size() || t->columnIndex(column) < 0) return std::nan("");
  const qor::host::OutputCell& c = t->rows[row][(size_t)t->columnIndex(column)];
  return c.kind == qor::host::OutputCell::Integer ? (double)c.integer : c.number;
}

TEST(TarnvelParmsSingularG, AVarianceHeldAtZeroLeavesItsEffectsOut) {
  const nlohmann::json ref =
      nlohmann::json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-inference/fits.json")));
  const std::string head = "; class herd period; model incidence/size = period / dist=binomial solution; "
                           "random intercept / subject=herd; ";
  const std::string held = "random period / subject=herd solution; parms (0.4) (0) / hold=2; run;";
  // Both against their reference fits of the plain model.
  const struct {
    const char* method;
    const char* key;
  } cases[] = {{"laplace", "cbpp_laplace"}, {"quad(qpoints=5)", "cbpp_quad5"}};
  for (const auto& c : cases) {
    const char* method = c.method;
    SCOPED_TRACE(method);
    int status = -1;
    const Document doc =
        tarnvelfit::runProgram("parms_singular", std::string("proc tarnvel data=cbpp method=") + method + head + held,
                               &status);
    EXPECT_EQ(status, 0);
    const Document plain =
        tarnvelfit::runProgram("parms_plain", std::string("proc tarnvel data=cbpp method=") + method + head + "run;");
    const double m2ll = cell(doc, "FitStatistics", 0, "Value");
    EXPECT_NEAR(m2ll, cell(plain, "FitStatistics", 0, "Value"), 1e-6 * m2ll);
    const double want = ref[c.key]["m2ll"].get<double>();
    EXPECT_NEAR(m2ll, want, 1e-7 * want);
    // The herd variance and the fixed effects are those of the plain model;
    // the held variance has no standard error.
    const double sigma = cell(plain, "CovParms", 0, "Estimate");
    EXPECT_NEAR(cell(doc, "CovParms", 0, "Estimate"), sigma, 1e-3 * sigma);
    EXPECT_EQ(cell(doc, "CovParms", 1, "Estimate"), 0.0);
    EXPECT_TRUE(std::isnan(cell(doc, "CovParms", 1, "StdErr")));
    for (size_t j = 0; j < 4; j++)
      EXPECT_NEAR(cell(doc, "ParameterEstimates", j, "Estimate"), cell(plain, "ParameterEstimates", j, "Estimate"), 1e-3)
          << j;
    // The left-out effects are 0 in every herd.
    const OutputTable* sol = doc.findTable("SolutionR");
    ASSERT_NE(sol, nullptr);
    ASSERT_EQ(sol->rows.size(), 15u * 4u);
    for (size_t r = 0; r < sol->rows.size(); r++) EXPECT_EQ(cell(doc, "SolutionR", r, "Estimate"), 0.0) << r;
  }
}

// COVTEST holding the second statement's variance at 0 under Laplace refits
// the model without it (its -2 log likelihood is the reference's), and the
// fit's tables stay those of the run without COVTEST.
TEST(TarnvelParmsSingularG, CovtestOfOneOfTwoStatementsUnderLaplace) {
  const nlohmann::json ref =
      nlohmann::json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-inference/fits.json")));
  const std::string model = "proc tarnvel data=cbpp method=laplace; class herd period; model incidence/size = period "
                            "/ dist=binomial solution; random intercept / subject=herd; random period / subject=herd "
                            "solution; ";
  int status = -1;
  const Document doc = tarnvelfit::runProgram("covtest_two", model + "covtest 'no period' general 0 1; run;", &status);
  EXPECT_EQ(status, 0);
  const Document plain = tarnvelfit::runProgram("covtest_two_plain", model + "run;");
  const double want = ref["cbpp_laplace"]["m2ll"].get<double>();
  EXPECT_NEAR(cell(doc, "Covtests", 0, "Objective"), want, 1e-7 * want);
  EXPECT_EQ(cell(doc, "Covtests", 0, "DF"), 1.0);
  for (const char* table : {"ParameterEstimates", "SolutionR", "CovParms"}) {
    const OutputTable* a = doc.findTable(table);
    const OutputTable* b = plain.findTable(table);
    ASSERT_TRUE(a && b) << table;
    ASSERT_EQ(a->rows.size(), b->rows.size()) << table;
    for (size_t r = 0; r < a->rows.size(); r++)
      EXPECT_EQ(cell(doc, table, r, "Estimate"), cell(plain, table, r, "Estimate")) << table << " " << r;
  }
}

}  // namespace

}  // namespace tarnvel_covtest_parms_singular_test
