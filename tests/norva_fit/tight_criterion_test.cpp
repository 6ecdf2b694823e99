// A criterion of 1e-16 gives the tables of the default one: the default fit
// already ends at the optimum (the closing Newton steps), and the tight one
// ends there too, converged, where its criterion is flat to rounding.
#include <cmath>
#include <string>
#include <vector>

#include "driver/nrv_driver.h"
#include "output/document.h"
#include "qor_test.h"
#include "table_cell.h"

namespace {

using qor::host::OutputTable;

// What one run leaves behind, copied out of the document. Both codes start at -1, so a run without
// a ConvergenceStatus table fails the test's check for status 0.
struct Tables {
  int rc = -1, status = -1;
  std::vector<double> covParms, fit, solution;
};

// Runs one step on a data set named without its extension and collects its tables before another
// run clears them.
Tables RunWith(const std::string& data, const std::string& options, const std::string& statements) {
  qortest::clearLog();
  qor::host::currentDocument().clear();
  Tables t;
  t.rc = (int)qortest::session().runStep("NORVA", [] { nrvmain(nullptr); },
                                         "NORVA DATA='" + qortest::sharedPath("data/" + data + ".csv") + "' " +
                                             options + "; " + statements,
                                         1);
  const qor::host::Document& doc = qor::host::currentDocument();
  // A missing table is recorded as a failure and leaves its vector empty, while the remaining
  // tables are still read.
  auto column = [&](const char* table, const char* name, std::vector<double>* out) {
    const OutputTable* tab = doc.findTable(table);
    EXPECT_NE(tab, nullptr) << table;
    if (!tab) return;
    for (size_t r = 0; r < tab->rows.size(); ++r) out->push_back(fitdense::Cell(*tab, r, name));
  };
  column("CovParms", "Estimate", &t.covParms);
  column("FitStatistics", "Value", &t.fit);
  column("SolutionF", "Estimate", &t.solution);
  if (const OutputTable* s = doc.findTable("ConvergenceStatus")) t.status = (int)fitdense::Cell(*s, 0, "Status");
  return t;
}

// A size mismatch ends only this call, so the caller still compares the other tables.
void ExpectSame(const std::vector<double>& a, const std::vector<double>& b, double tol, const char* what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (size_t i = 0; i < a.size(); ++i) {
    // A NaN would fail any nearness check, so missing values are compared apart: missing must meet
    // missing.
    if (std::isnan(a[i]) || std::isnan(b[i])) {
      EXPECT_EQ(std::isnan(a[i]), std::isnan(b[i])) << what << " " << i;
      continue;
    }
    // Relative to b, with a floor for values near 0: at tol 1e-8 a value of 250 may differ by
    // 2.5e-6, and a value of 0 by 1e-14.
    EXPECT_NEAR(a[i], b[i], tol * std::fmax(std::fabs(b[i]), 1e-6)) << what << " " << i;
  }
}

TEST(TightCriterion, GivesTheTablesOfTheDefault) {
  const struct {
    const char* data;
    const char* statements;
  } cases[] = {
      {"sleepstudy_u",
       "class Subject; model Reaction = Days / solution; random intercept Days / subject=Subject type=un;"},
      {"machines_unbalanced", "class Worker Machine; model score = Machine / solution; random Worker Worker*Machine;"},
      {"bodyweight_tc",
       "class Rat Diet Tc; model weight = Time Diet Time*Diet / solution; repeated Tc / subject=Rat type=arh(1);"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    const Tables def = RunWith(c.data, "", c.statements), tight = RunWith(c.data, "convh=1e-16", c.statements);
    EXPECT_EQ(def.rc, 0);
    EXPECT_EQ(tight.rc, 0);
    EXPECT_EQ(def.status, 0);
    EXPECT_EQ(tight.status, 0);
    ExpectSame(def.covParms, tight.covParms, 1e-8, "CovParms");
    // The tolerance can be tighter than for the parameters, because near an optimum the objective
    // changes only with the square of a parameter's error.
    ExpectSame(def.fit, tight.fit, 1e-10, "FitStatistics");
    ExpectSame(def.solution, tight.solution, 1e-8, "SolutionF");
  }
}

}  // namespace
