// Satterthwaite and Kenward-Roger after a fit that does not iterate: PARMS
// at the REML estimates with NOITER must give the tables of the iterated
// fit (the information matrix and the derivative terms are formed at the
// given values), over the whole equations (machines) and subject by subject
// (sleepstudy).
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "output/document.h"
#include "qor_test.h"
#include "step_tables.h"

namespace {

using inftest::cell;
using inftest::runProgram;
using qor::host::currentDocument;
using qor::host::OutputTable;

struct Tables {
  std::vector<double> parms, asyCov, denDf, fValue;
};

Tables Read() {
  Tables t;
  const OutputTable* cp = currentDocument().findTable("CovParms");
  const OutputTable* asy = currentDocument().findTable("AsyCov");
  const OutputTable* t3 = currentDocument().findTable("Tests3");
  EXPECT_NE(cp, nullptr);
  EXPECT_NE(asy, nullptr);
  EXPECT_NE(t3, nullptr);
  if (!cp || !asy || !t3) return t;
  for (size_t r = 0; r < cp->rows.size(); ++r) t.parms.push_back(cell(cp, (long)r, "Estimate"));
  for (size_t r = 0; r < asy->rows.size(); ++r)
    for (size_t k = 0; k < cp->rows.size(); ++k) t.asyCov.push_back(cell(asy, (long)r, "CovP" + std::to_string(k + 1)));
  for (size_t r = 0; r < t3->rows.size(); ++r) {
    t.denDf.push_back(cell(t3, (long)r, "DenDF"));
    t.fValue.push_back(cell(t3, (long)r, "FValue"));
  }
  return t;
}

void ExpectNear(const std::vector<double>& got, const std::vector<double>& want, double tol, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  double scale = 0;
  for (double w : want) scale = std::fmax(scale, std::fabs(w));
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], tol * scale) << what << " " << i;
}

TEST(NoIterDf, GivenEstimatesGiveTheTablesOfTheIteratedFit) {
  struct Case {
    const char* data;
    const char* statements;
  } const cases[] = {
      {"machines.csv", "class Worker Machine; model score = Machine / ddfm=DDFM; random Worker Worker*Machine;"},
      {"sleepstudy.csv",
       "class Subject; model Reaction = Days / ddfm=DDFM; random intercept Days / subject=Subject type=un;"},
  };
  for (const Case& c : cases) {
    for (const char* ddfm : {"satterthwaite", "kr"}) {
      SCOPED_TRACE(std::string(c.data) + " " + ddfm);
      std::string statements = c.statements;
      statements.replace(statements.find("DDFM"), 4, ddfm);
      ASSERT_EQ(runProgram(c.data, "asycov", statements), 0);
      const Tables iterated = Read();
      ASSERT_FALSE(iterated.parms.empty());
      std::string parms = "parms";
      for (double v : iterated.parms) {
        char b[40];
        std::snprintf(b, sizeof b, " (%.17g)", v);
        parms += b;
      }
      ASSERT_EQ(runProgram(c.data, "asycov", statements + parms + " / noiter;"), 0);
      const Tables given = Read();
      ExpectNear(given.parms, iterated.parms, 1e-9, "CovParms");
      ExpectNear(given.asyCov, iterated.asyCov, 1e-6, "AsyCov");
      ExpectNear(given.denDf, iterated.denDf, 1e-6, "DenDF");
      ExpectNear(given.fValue, iterated.fValue, 1e-6, "FValue");
      for (double df : given.denDf) EXPECT_GT(df, 1.5);
    }
  }
}

// MIVQUE0 and the moments under the df methods that need no derivative
// terms (estimates_df_test holds the others to the dense computation).
TEST(NoIterDf, EstimatesThatDoNotIterateKeepTheirOtherDfMethods) {
  EXPECT_EQ(runProgram("machines.csv", "method=mivque0",
                       "class Worker Machine; model score = Machine; random Worker Worker*Machine;"),
            0);
  EXPECT_NE(currentDocument().findTable("Tests3"), nullptr);
}

}  // namespace
