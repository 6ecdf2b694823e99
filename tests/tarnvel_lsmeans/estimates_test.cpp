// CONTRAST, ESTIMATE and LSMESTIMATE after the Laplace fit of cbpp: the
// reference program whole, through ./qor, its tables read back from the
// JSON document and compared with the reference.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "fit_program.h"
#include "fixture_program.h"
#include "output/document.h"
#include "qor/status.h"
#include "qor_test.h"

namespace tarnvel_lsmeans_estimates_test {

namespace {

using nlohmann::json;
using qor::host::Document;
using qor::host::OutputTable;
using tarnvellsm::cell;
using tarnvellsm::text;

// The whole reference is parsed on the first call and stays in the static, so the reference
// returned into it remains valid for every later use. The cbpp key must exist, as a const lookup
// cannot add it.
const json& cbpp() {
  static const json all =
      json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-inference/inference.json")));
  return all["cbpp"];
}


// The reference's tolerances: standard errors and statistics relative,
// p-values 1e-4 relative or 1e-8 absolute.
void rel(double got, double want, double tol, const std::string& what) {
  // The added 1e-12 keeps the tolerance above zero when the wanted value is 0, where a relative
  // bound alone would demand exact equality.
  EXPECT_NEAR(got, want, tol * std::fabs(want) + 1e-12) << what;
}
// A wanted 0.03 allows 3e-6. A wanted 1e-6 would allow only 1e-10 by the relative rule, so the
// floor of 1e-8 applies instead.
void pvalue(double got, double want, const std::string& what) {
  EXPECT_NEAR(got, want, std::max(1e-4 * std::fabs(want), 1e-8)) << what;
}

// The option is inserted directly behind the data set's name, at the first place where the text
// occurs; the rest of the reference program runs unchanged.
std::string program() {
  std::string p = cbpp()["program"].get<std::string>();
  const std::string at = "data=cbpp";
  p.insert(p.find(at) + at.size(), " nothreads");
  return p;
}

// One run supplies all the tables, each found by name and, where two statements write the same
// table, by its index. A failed ASSERT ends the test, so the tables after it are not compared.
TEST(TarnvelEstimates, CbppContrastEstimatesAndLsmestimatesEqualTheReference) {
  const json& c = cbpp();
  const Document d = tarnvelfit::runProgram("cbpp_estimates", program());

  const OutputTable* e = d.findTable("Estimates");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->rows.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    const json& w = c["estimates"][i];
    const std::string at = w["label"].get<std::string>();
    EXPECT_NEAR(cell(e, i, "Estimate"), w["estimate"].get<double>(), 1e-5) << at;
    // The json value converts to the double parameter by itself here; EXPECT_NEAR takes no such
    // parameter type, which is why the direct comparisons call get<double>().
    rel(cell(e, i, "StdErr"), w["stderr"], 1e-4, at + " StdErr");
    rel(cell(e, i, "tValue"), w["t"], 1e-4, at + " t");
    pvalue(cell(e, i, "Probt"), w["p"], at + " p");
    EXPECT_NEAR(cell(e, i, "Lower"), w["lower"].get<double>(), 1e-5) << at;
    EXPECT_NEAR(cell(e, i, "Upper"), w["upper"].get<double>(), 1e-5) << at;
  }
  // EXP on the first row, ILINK on the second; the other's cells missing.
  rel(cell(e, 0, "ExpEstimate"), c["estimates"][0]["exp_estimate"], 1e-4, "ExpEstimate");
  rel(cell(e, 0, "ExpLower"), c["estimates"][0]["exp_lower"], 1e-4, "ExpLower");
  rel(cell(e, 0, "ExpUpper"), c["estimates"][0]["exp_upper"], 1e-4, "ExpUpper");
  // The column must still exist, because cell() records a failure for an absent one. The NaN
  // expected here is thus a missing value in a column that the other row fills.
  EXPECT_TRUE(std::isnan(cell(e, 0, "Mu")));
  EXPECT_TRUE(std::isnan(cell(e, 1, "ExpEstimate")));
  const json& m = c["estimates"][1];
  EXPECT_NEAR(cell(e, 1, "Mu"), m["mu"].get<double>(), 1e-5);
  rel(cell(e, 1, "StdErrMu"), m["stderr_mu"], 1e-4, "StdErrMu");
  EXPECT_NEAR(cell(e, 1, "LowerMu"), m["lower_mu"].get<double>(), 1e-5);
  EXPECT_NEAR(cell(e, 1, "UpperMu"), m["upper_mu"].get<double>(), 1e-5);

  const OutputTable* k = d.findTable("Contrasts");
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(k->rows.size(), 1u);
  const json& kw = c["contrasts"][0];
  // The contrast has two independent rows, hence 2 numerator degrees of freedom, compared exactly.
  EXPECT_EQ(cell(k, 0, "NumDF"), 2);
  rel(cell(k, 0, "ChiSq"), kw["chisq"], 1e-4, "contrast chisq");
  rel(cell(k, 0, "FValue"), kw["F"], 1e-4, "contrast F");
  rel(cell(k, 0, "ProbChiSq"), kw["p"], 1e-4, "contrast p");

  // LSMESTIMATE with DIVISOR=3 1, Bonferroni over its two rows, EXP.
  const OutputTable* l = d.findTable("LSMEstimates", 0);
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->rows.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    const json& w = c["lsmestimates"][i];
    const std::string at = w["label"].get<std::string>();
    EXPECT_NEAR(cell(l, i, "Estimate"), w["estimate"].get<double>(), 1e-5) << at;
    rel(cell(l, i, "StdErr"), w["stderr"], 1e-4, at + " StdErr");
    // Both branches allow 1e-4 of the value at ordinary sizes, such as 6e-5 at p = 0.6; the
    // absolute floor matters only below 1e-4, so only in the first branch.
    if (w["p"].get<double>() < 0.5) pvalue(cell(l, i, "Probt"), w["p"], at + " p");
    else rel(cell(l, i, "Probt"), w["p"], 1e-4, at + " p");
    const double adjp = w["adjp"].get<double>();
    // Bonferroni over two rows doubles p and caps it at 1: a p of 0.7 would give 1.4 and is
    // reported as 1. A capped value is exact, so no tolerance is needed.
    if (adjp < 1) pvalue(cell(l, i, "Adjp"), adjp, at + " Adjp");
    else EXPECT_EQ(cell(l, i, "Adjp"), 1.0) << at;
    for (const char* col : {"lower", "upper", "adjlower", "adjupper"}) {
      std::string name = col;
      // The reference's keys are in lower case and the table's columns in mixed case; this maps
      // one to the other, with adjupper as the remaining case.
      std::string column = name == "lower" ? "Lower" : name == "upper" ? "Upper" : name == "adjlower" ? "AdjLower" : "AdjUpper";
      EXPECT_NEAR(cell(l, i, column), w[col].get<double>(), 1e-5) << at << " " << column;
    }
    rel(cell(l, i, "ExpEstimate"), w["exp_estimate"], 1e-4, at + " ExpEstimate");
    rel(cell(l, i, "ExpLower"), w["exp_lower"], 1e-4, at + " ExpLower");
    rel(cell(l, i, "ExpUpper"), w["exp_upper"], 1e-4, at + " ExpUpper");
  }
  // Index 0 is the joint test of the first LSMESTIMATE and index 1 that of the UPPER statement, in
  // the same order as their LSMEstimates tables.
  const OutputTable* f = d.findTable("LSMFTest", 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(cell(f, 0, "NumDF"), 2);
  rel(cell(f, 0, "FValue"), c["lsmftest"]["F"], 1e-4, "LSMFTest F");
  pvalue(cell(f, 0, "ProbF"), c["lsmftest"]["p"], "LSMFTest p");

  // The UPPER statement: one-sided p-values, the joint F test and the
  // constrained test, whose simulated p-value lies within its accuracy of
  // the exact two-row chi-bar-square value.
  const OutputTable* u = d.findTable("LSMEstimates", 1);
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(u->rows.size(), 2u);
  for (size_t i = 0; i < 2; i++) rel(cell(u, i, "Probt"), c["lsmestimates_upper"][i]["p"], 1e-4, "upper p");
  const OutputTable* g = d.findTable("LSMFTest", 1);
  ASSERT_NE(g, nullptr);
  const json& gw = c["lsmftest_upper"];
  rel(cell(g, 0, "FValue"), gw["F"], 1e-4, "upper F");
  rel(cell(g, 0, "ProbF"), gw["p"], 1e-4, "upper p");
  rel(cell(g, 0, "ChibarSq"), gw["chibarsq"], 1e-4, "chibarsq");
  EXPECT_NEAR(cell(g, 0, "ProbChibarSq"), gw["p_chibarsq"].get<double>(), 0.01);
}

}  // namespace

}  // namespace tarnvel_lsmeans_estimates_test
