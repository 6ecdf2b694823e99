// The PARMS statement of a model with covariance parameters through ./qor:
// a held starting value reproduces the reference fit, value lists form a
// grid with the last parameter fastest, and PDATA= points are read in both
// layouts, with the data set running short or holding a missing value.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "fit_program.h"
#include "output/document.h"
#include "qor_test.h"

namespace tarnvel_covtest_parms_program_test {

namespace {

using nlohmann::json;

// A data directory with the two data sets of the models and the PDATA= fixtures.
std::string fixtureData() {
  // The process id keeps test processes that run side by side out of each other's files. Within
  // one process the path stays the same, and a later call rewrites the files in it.
  const std::string dir = ::testing::TempDir() + "/parms_data_" + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  // The model data is copied next to the fixtures because a run gets a single data directory, in
  // which both DATA= and PDATA= names are looked up.
  for (const char* name : {"cbpp", "sleepstudy"})
    std::ofstream(dir + "/" + name + ".csv")
        << qortest::readFile(qortest::sharedPath(std::string("data/") + name + ".csv"));
  // For a model with one covariance parameter each row is a whole point, so this makes three
  // points.
  std::ofstream(dir + "/rows3.csv") << "Estimate\n0.3\n0.4347679\n0.5\n";
  // The other layout: one column per parameter and one row per point, here two points of three
  // values.
  std::ofstream(dir + "/columns.csv") << "CovP1,CovP2,CovP3\n500,30,600\n400,20,650\n";
  // With three parameters the first three rows fill one point; 700 starts a second that lacks 2
  // values.
  std::ofstream(dir + "/short.csv") << "Estimate\n600\n30\n650\n700\n";
  std::ofstream(dir + "/tiny.csv") << "Estimate\n600\n";
  std::ofstream(dir + "/none.csv") << "CovP1,CovP2,CovP3\n";
  // Six values make two points, (600, ., 650) and (400, 30, 650); the dot is a missing value.
  std::ofstream(dir + "/gap.csv") << "Estimate\n600\n.\n650\n400\n30\n650\n";
  return dir;
}

// TYPE=VC gives the intercept and the Days slope a variance each and the normal response adds a
// residual variance, so a point needs three values. The text ends in a blank so that a PARMS
// statement can be appended.
const char* kSleepVc =
    "proc tarnvel data=sleepstudy; class Subject; model Reaction = Days; random intercept Days / subject=Subject "
    "type=vc; ";

// Callers assert that t is not null first. The check is an EXPECT because gtest's ASSERT macros
// need a function that returns void.
int column(const qor::host::OutputTable* t, const std::string& name) {
  const int c = t->columnIndex(name);
  EXPECT_GE(c, 0) << name;
  return c;
}

TEST(TarnvelParms, AHeldStartingVarianceReproducesTheReferenceFit) {
  const json ref =
      json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-inference/fits.json")))["cbpp_rspl"];
  // HOLD=1 fixes the only covariance parameter at the given value, so just the fixed effects are
  // left to estimate.
  const qor::host::Document doc = tarnvelfit::runProgram(
      "parms_held", "proc tarnvel data=cbpp; class herd period; model incidence/size = period / dist=binomial "
                    "solution; random intercept / subject=herd; parms (0.4347679) / hold=1; run;");
  const qor::host::OutputTable* search = doc.findTable("ParmSearch");
  ASSERT_NE(search, nullptr);
  EXPECT_EQ(search->rows.size(), 1u);
  const qor::host::OutputTable* cov = doc.findTable("CovParms");
  ASSERT_NE(cov, nullptr);
  // Compared exactly: a held value is not iterated on, so it must come back as the number that was
  // written.
  EXPECT_EQ(cov->rows[0][(size_t)column(cov, "Estimate")].number, 0.4347679);
  const qor::host::OutputTable* pe = doc.findTable("ParameterEstimates");
  ASSERT_NE(pe, nullptr);
  const int est = column(pe, "Estimate");
  // Rows are matched by position, so the table must list the parameters in the reference's order.
  for (size_t i = 0; i < ref["parameters"].size(); i++)
    EXPECT_NEAR(pe->rows[i][(size_t)est].number, ref["parameters"][i]["estimate"].get<double>(), 1e-5) << i;
  const qor::host::OutputTable* fit = doc.findTable("FitStatistics");
  ASSERT_NE(fit, nullptr);
  EXPECT_NEAR(fit->rows[0][(size_t)column(fit, "Value")].number, ref["objective"].get<double>(), 1e-5);
}

TEST(TarnvelParms, ValueListsFormAGridWithTheLastParameterFastest) {
  const qor::host::Document doc =
      tarnvelfit::runProgram("parms_grid", std::string(kSleepVc) + "parms (400 600)(20 30 40)(650); run;");
  const qor::host::OutputTable* t = doc.findTable("ParmSearch");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 6u);
  // Two, three and one values give 2 * 3 * 1 = 6 points. The third list has a single value, so the
  // second is the fastest that visibly moves: row 4 is (600, 30, 650).
  const double want[6][2] = {{400, 20}, {400, 30}, {400, 40}, {600, 20}, {600, 30}, {600, 40}};
  const int c1 = column(t, "CovP1"), c2 = column(t, "CovP2"), c3 = column(t, "CovP3"), obj = column(t, "Objective");
  const qor::host::OutputTable* fit = doc.findTable("FitStatistics");
  ASSERT_NE(fit, nullptr);
  const double optimum = fit->rows[0][(size_t)column(fit, "Value")].number;
  for (size_t i = 0; i < 6; i++) {
    EXPECT_EQ(t->rows[i][(size_t)c1].number, want[i][0]) << i;
    EXPECT_EQ(t->rows[i][(size_t)c2].number, want[i][1]) << i;
    EXPECT_EQ(t->rows[i][(size_t)c3].number, 650.0) << i;
    // Every grid point lies above the restricted likelihood's minimum.
    EXPECT_GT(t->rows[i][(size_t)obj].number, optimum - 1e-6) << i;
  }
  // A list count other than the parameter count ends the step.
  int status = 0;
  std::string log;
  const qor::host::Document bad = tarnvelfit::runProgramIn("parms_count", std::string(kSleepVc) + "parms (400) (650); run;",
                                                           QOR_SHARED_DIR "/data", &status, &log);
  // The status starts at 0, so this holds only if the run itself reports a failure.
  EXPECT_NE(status, 0);
  EXPECT_NE(log.find("needs 3 values; 2 were given"), std::string::npos) << log;
  // A wrong list count stops the step before the search, so even the search table is absent,
  // unlike the PDATA= cases below.
  EXPECT_EQ(bad.findTable("ParmSearch"), nullptr);
  EXPECT_EQ(bad.findTable("CovParms"), nullptr);
}

TEST(TarnvelParms, PdataPointsInBothLayoutsAndTheDataSetRunningShort) {
  const std::string data = fixtureData();
  struct Case {
    const char* what;
    std::string program;
    // The expected ParmSearch rows; a point with a missing value still counts as one.
    size_t rows;
    // Text the log must contain, or null when the log is not checked.
    const char* logged;
    // Whether the step goes on to a fit, seen by its CovParms table.
    bool fitted;
  } cases[] = {
      {"one column, three points",
       "proc tarnvel data=cbpp; class herd period; model incidence/size = period / dist=binomial; random intercept / "
       "subject=herd; parms / pdata=rows3; run;",
       3, nullptr, true},
      {"one row per point", std::string(kSleepVc) + "parms / pdata=columns; run;", 2, nullptr, true},
      {"a point cut short after a complete one", std::string(kSleepVc) + "parms / pdata=short; run;", 1,
       "lacks 2 values", false},
      {"no complete point", std::string(kSleepVc) + "parms / pdata=tiny; run;", 0, "2 values are missing", false},
      {"no row at all", std::string(kSleepVc) + "parms / pdata=none; run;", 0,
       "The PDATA= data set has no row for the current BY group.", false},
      {"a missing value", std::string(kSleepVc) + "parms / pdata=gap; run;", 2, "missing starting value", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string log;
    int status = 0;
    const qor::host::Document doc = tarnvelfit::runProgramIn("parms_pdata", c.program, data, &status, &log);
    const qor::host::OutputTable* t = doc.findTable("ParmSearch");
    // The search table is required in every case, also when it has 0 rows.
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->rows.size(), c.rows);
    if (c.logged) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    // A point cut short ends the step without a fit although the complete point before it is
    // listed; a missing value only costs its own point.
    EXPECT_EQ(doc.findTable("CovParms") != nullptr, c.fitted);
  }
  // The missing value's row has no objective; the next point is evaluated.
  const qor::host::Document doc =
      tarnvelfit::runProgramIn("parms_gap", std::string(kSleepVc) + "parms / pdata=gap; run;", data);
  const qor::host::OutputTable* t = doc.findTable("ParmSearch");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 2u);
  EXPECT_TRUE(t->rows[0][(size_t)column(t, "Objective")].missing());
  EXPECT_FALSE(t->rows[1][(size_t)column(t, "Objective")].missing());
}

}  // namespace

}  // namespace tarnvel_covtest_parms_program_test
