// A model form whose fit is not checked end to end ends its BY group with
// "stage not available" and 1012, after the data tables and before any table
// of estimates.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "driver/nrv_driver.h"
#include "output/document.h"
#include "qor_test.h"

namespace {

struct Form {
  const char* name;
  const char* statements;
  const char* data = "dyestuff";
};

TEST(FitForms, UncheckedFormsPrintNoEstimates) {
  const std::string g = ::testing::TempDir() + "/fit_forms_g_" + std::to_string(::getpid()) + ".csv";
  {
    std::ofstream f(g);
    f << "Row,Col1,Col2,Col3,Col4,Col5,Col6\n";
    for (int r = 0; r < 6; ++r) {
      f << r + 1;
      for (int c = 0; c < 6; ++c) f << "," << (c == r ? 1600 : 0);
      f << "\n";
    }
  }
  const std::string gdata = "class Batch; model Yield = ; random Batch / gdata='" + g + "';";
  const Form forms[] = {
      {"G from a GDATA= data set", gdata.c_str()},
  };
  for (const Form& f : forms) {
    qortest::clearLog();
    qor::host::currentDocument().clear();
    const std::string step =
        "NORVA DATA='" + qortest::sharedPath(std::string("data/") + f.data + ".csv") + "'; " + f.statements;
    int64_t rc = qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1);
    EXPECT_EQ(rc, 1012) << f.name;
    const qor::host::LogEntry* m = qortest::findMessage(1, 200);
    ASSERT_NE(m, nullptr) << f.name;
    EXPECT_EQ(m->args, (std::vector<std::string>{"iteration"})) << f.name;
    const qor::host::Document& doc = qor::host::currentDocument();
    EXPECT_NE(doc.findTable("NObs"), nullptr) << f.name;
    for (const char* t : {"IterHistory", "ConvergenceStatus", "CovParms", "FitStatistics", "SolutionF", "Tests3"})
      EXPECT_EQ(doc.findTable(t), nullptr) << f.name << ": " << t;
  }
  std::remove(g.c_str());
}

// A direct product in RANDOM takes its two factors from one effect that
// crosses two CLASS variables in every pair of their levels; two effects
// (whose columns are not the pairs) or a crossing with a missing pair end
// the step with 1471 before any table of the fit.
TEST(FitForms, RandomDirectProductNeedsACompleteCrossing) {
  const struct {
    const char* statements;
    const char* effect;
  } cases[] = {
      {"class Subject Sex; model distance = age; random Sex age / subject=Subject type=un@cs;", "Sex"},
      {"class Subject Sex Ages; model distance = age; random Sex*Ages / subject=Subject type=un@ar(1);", "Sex*Ages"},
  };
  const std::string path = ::testing::TempDir() + "/fit_forms_ages_" + std::to_string(::getpid()) + ".csv";
  {
    // Orthodont with the age as a class variable, the girls without age 14:
    // Sex*Ages lacks the pair (Female, 14).
    const auto rows = qortest::readCsvRows(qortest::sharedPath("data/orthodont.csv"));
    std::ofstream f(path);
    f << "distance,age,Subject,Sex,Ages\n";
    for (size_t i = 1; i < rows.size(); ++i) {
      if (rows[i][3] == "Female" && rows[i][1] == "14") continue;
      f << rows[i][0] << "," << rows[i][1] << "," << rows[i][2] << "," << rows[i][3] << "," << rows[i][1] << "\n";
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statements);
    qortest::clearLog();
    qor::host::currentDocument().clear();
    const std::string step = "NORVA DATA='" + path + "'; " + c.statements;
    EXPECT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1), 1012);
    const qor::host::LogEntry* m = qortest::findMessage(337, 1471);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->args, (std::vector<std::string>{c.effect}));
    EXPECT_EQ(qor::host::currentDocument().findTable("CovParms"), nullptr);
  }
  std::remove(path.c_str());
}

}  // namespace
