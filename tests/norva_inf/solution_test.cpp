// The solutions of the mixed model equations: the fixed effects under the
// per-test df methods, with their covariance printed (estimates and standard
// errors against the references, the CovB diagonal against the squared
// standard errors), and the random effects of the whole equations.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/nrv_driver.h"
#include "inf_json.h"
#include "output/document.h"
#include "qor_test.h"

using inftest::Json;
using inftest::readJson;
using qor::host::currentDocument;
using qor::host::OutputTable;

namespace {

double number(const OutputTable* t, size_t row, const std::string& column) {
  const int c = t->columnIndex(column);
  EXPECT_GE(c, 0) << column;
  return c < 0 || row >= t->rows.size() ? std::nan("") : t->rows[row][(size_t)c].number;
}

}  // namespace

// The models have no CLASS fixed effects, so the rows are the reference's
// coefficients. COVB once multiplied the swept equations by the residual
// variance a second time (dyestuff's SE 959 instead of 19.38).
TEST(SolutionEndToEnd, EstimatesAndStandardErrorsOfTheReferenceModels) {
  struct Case {
    const char* model;
    const char* data;
    const char* procOptions;
    const char* statements;  // %s: the df method
  } cases[] = {
      {"dyestuff", "dyestuff.csv", "", "class Batch; model Yield = / solution covb ddfm=%s; random Batch;"},
      {"rail", "rail.csv", "", "class Rail; model travel = / solution covb ddfm=%s; random Rail;"},
      {"penicillin", "penicillin.csv", "",
       "class plate sample; model diameter = / solution covb ddfm=%s; random plate sample;"},
      {"sleepstudy_un", "sleepstudy.csv", "",
       "class Subject; model Reaction = Days / solution covb ddfm=%s; random intercept Days / subject=Subject "
       "type=un;"},
      // The REML surface is flat along the intercept variance: the default
      // stopping point is 1.4e-4 from the reference's in it.
      {"sleepstudy_vc", "sleepstudy.csv", " convh=1e-12",
       "class Subject; model Reaction = Days / solution covb ddfm=%s; random intercept Days / subject=Subject;"},
  };
  for (const Case& k : cases) {
    const Json ref = readJson(qortest::sharedPath(std::string("reference/models/") + k.model + ".json"));
    const Json& fixed = ref["fixed"];
    for (const char* ddfm : {"kr", "satterthwaite"}) {
      char statements[512];
      std::snprintf(statements, sizeof statements, k.statements, ddfm);
      SCOPED_TRACE(std::string(k.model) + ": " + statements);
      const std::string text = "NORVA DATA='" + qortest::sharedPath(std::string("data/") + k.data) + "'" +
                               k.procOptions + "; " + statements;
      qortest::clearLog();
      currentDocument().clear();
      ASSERT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, text, 1), 0);
      const OutputTable* s = currentDocument().findTable("SolutionF");
      const OutputTable* cov = currentDocument().findTable("CovB");
      ASSERT_TRUE(s && cov);
      ASSERT_EQ(s->rows.size(), fixed.size());
      ASSERT_EQ(cov->rows.size(), fixed.size());
      for (size_t i = 0; i < fixed.size(); ++i) {
        const double se = fixed[i]["se"].number;
        EXPECT_NEAR(number(s, i, "Estimate"), fixed[i]["estimate"].number,
                    1e-6 * std::fabs(fixed[i]["estimate"].number));
        EXPECT_NEAR(number(s, i, "StdErr"), se, 1e-5 * se);
        EXPECT_NEAR(number(cov, i, "Col" + std::to_string(i + 1)), se * se, 2e-5 * se * se);
      }
    }
  }
}

// machines, RANDOM Worker Worker*Machine / SOLUTION: the random-effect
// solutions are the border row of the swept equations of all data and their
// prediction standard errors the root of its diagonal, against the
// package's conditional modes and prediction-error variances. The table once
// read an area nothing filled (every solution 0).
TEST(SolutionEndToEnd, RandomEffectSolutionsOfTheWholeEquations) {
  const Json ref = readJson(qortest::sharedPath("reference/covariance/ranef_machines.json"));
  // Our rows: Worker (6 levels), then Worker*Machine (18, by Worker then Machine).
  auto offset = [](const std::string& term) { return term == "Worker" ? 0 : 6; };
  std::vector<double> values(24, std::nan("")), pev(24, std::nan(""));
  for (size_t t = 0; t < ref["ranef"].size(); ++t) {
    const Json& r = ref["ranef"][t];
    for (size_t i = 0; i < r["values"].size(); ++i) values[(size_t)offset(r["term"].text) + i] = r["values"][i][0].number;
  }
  int seen[2] = {0, 0};
  for (size_t k = 0; k < ref["z_columns"].size(); ++k) {
    const std::string term = ref["z_columns"][k]["term"].text;
    const int which = term == "Worker" ? 0 : 1;
    pev[(size_t)(offset(term) + seen[which]++)] = ref["pev_random_diag"][k].number;
  }
  for (const char* ddfm : {"", " / ddfm=satterthwaite"}) {
    SCOPED_TRACE(ddfm);
    const std::string text = "NORVA DATA='" + qortest::sharedPath("data/machines.csv") +
                             "'; class Worker Machine; model score = Machine" + ddfm +
                             "; random Worker Worker*Machine / solution;";
    qortest::clearLog();
    currentDocument().clear();
    ASSERT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, text, 1), 0);
    const OutputTable* s = currentDocument().findTable("SolutionR");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->rows.size(), 24u);
    for (size_t i = 0; i < 24; ++i) {
      EXPECT_NEAR(number(s, i, "Estimate"), values[i], 1e-6 * std::max(1.0, std::fabs(values[i]))) << i;
      EXPECT_NEAR(number(s, i, "StdErrPred"), std::sqrt(pev[i]), 1e-5 * std::sqrt(pev[i])) << i;
    }
  }
}
