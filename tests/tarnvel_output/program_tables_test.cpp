// The descriptive and fit-statistics tables as a program run prints them,
// read back from the JSON document: the covariance-parameter row of
// Dimensions follows the scale parameter of a model without random effects;
// distribution groups read from the data get their own columns.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "output/document.h"
#include "output/renderers.h"
#include "program_run.h"
#include "qor_test.h"

namespace {

qor::host::Document run(const std::string& name, const std::string& program) {
  return tvlout::runProgram(name, program);
}

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

TEST(TvlProgramTables, DimensionsCountTheScaleOfAModelWithoutRandomEffects) {
  struct Case {
    const char* name;
    const char* program;
    int scaleRows;
  } cases[] = {
      {"binomial", "proc tarnvel data=cbpp; class herd period; model incidence/size = herd period / dist=binomial; run;",
       0},
      {"gamma", "proc tarnvel data=mtcars; model mpg = wt / dist=gamma; run;", 1},
  };
  for (const Case& c : cases) {
    const qor::host::Document doc = run(c.name, c.program);
    const qor::host::OutputTable* t = doc.findTable("Dimensions");
    ASSERT_NE(t, nullptr) << c.name;
    ASSERT_EQ(t->rows.size(), 4u + c.scaleRows) << c.name;
    const int descr = t->columnIndex("Descr"), value = t->columnIndex("Value");
    ASSERT_GE(descr, 0);
    EXPECT_EQ(trimmed(t->rows[0][(size_t)descr].text), c.scaleRows ? "Covariance Parameters" : "Columns in X") << c.name;
    if (c.scaleRows) { EXPECT_EQ(t->rows[0][(size_t)value].integer, 1) << c.name; }
  }
}

// A distribution read from the data: one FitStatistics column per group,
// named by its distribution and labelled by its text, then the overall
// column whose -2 log L is the groups' sum.
TEST(TvlProgramTables, FitStatisticsOfDistributionGroups) {
  const std::string dir = tvlout::programDir() + "/groups";
  mkdir(dir.c_str(), 0700);
  std::ofstream csv(dir + "/mixed.csv");
  csv << "x,y,d\n";
  const double y[12] = {1.2, 3, 0.7, 5, 2.1, 2, 1.9, 7, 3.3, 4, 2.8, 9};
  for (int i = 0; i < 12; i++) csv << i << "," << y[i] << "," << (i % 2 ? "POISSON" : "NORMAL") << "\n";
  csv.close();
  const qor::host::Document doc = tvlout::runProgram(
      "groups", "proc tarnvel data=mixed; class d; model y = x / dist=byobs(d); run;", dir);
  const qor::host::OutputTable* t = doc.findTable("FitStatistics");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->columns.size(), 4u);
  const std::pair<const char*, const char*> columns[] = {{"GAUSS", "Normal"}, {"POISSON", "Poisson"}, {"Overall", "Overall"}};
  for (size_t k = 0; k < 3; k++) {
    EXPECT_EQ(t->columns[k + 1].name, columns[k].first);
    EXPECT_EQ(t->columns[k + 1].label, columns[k].second);
    EXPECT_EQ(t->columns[k + 1].templateColumn, "Value");
  }
  const qor::host::DynamicVar* header = t->dynamic("prtheader");
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->value.integer, 1);
  ASSERT_EQ(t->rows.size(), 6u);  // -2 log L and the criteria; no Pearson rows without a variance function
  const std::vector<qor::host::OutputCell>& first = t->rows[0];
  EXPECT_NEAR(first[3].number, first[1].number + first[2].number, 1e-9 * std::fabs(first[3].number));
}

// OptInfo of a run: a held parameter counts as fixed, the PARMS lower
// bounds are the user's and not counted again, the held parameter's upper
// bound is an other one; the quadrature method adds its points.
TEST(TvlProgramTables, OptInfoCountsTheBoundsOfTheRun) {
  struct Case {
    const char* name;
    const char* program;
    std::vector<std::pair<std::string, std::string>> rows;  // after the technique
  } cases[] = {
      {"optinfo_bounds",
       "proc tarnvel data=sleepstudy; class Subject; model Reaction = Days; random intercept Days / subject=Subject "
       "type=un; parms (600) (10) (30) (650) / hold=2 lowerb=0,-1000,0; run;",
       {{"Parameters in Optimization", "3"},
        {"Fixed Parameters", "1"},
        {"Lower Boundaries", "3"},
        {"Other Lower Boundaries", "0"},
        {"Other Upper Boundaries", "1"},
        {"Fixed Effects", "Profiled"},
        {"Residual Variance", "Profiled"},
        {"Starting From", "Data"}}},
      {"optinfo_quad",
       "proc tarnvel data=cbpp method=quad(qpoints=5); class herd period; model incidence/size = period / "
       "dist=binomial; random intercept / subject=herd; run;",
       {{"Parameters in Optimization", "5"},
        {"Other Lower Boundaries", "1"},
        {"Other Upper Boundaries", "0"},
        {"Fixed Effects", "Not Profiled"},
        {"Starting From", "Fit of the Fixed Effects"},
        {"Quadrature Points", "5"}}},
      // The adaptive choice of the points is made before the table prints.
      {"optinfo_adaptive",
       "proc tarnvel data=cbpp method=quad; class herd period; model incidence/size = period / "
       "dist=binomial; random intercept / subject=herd; run;",
       {{"Parameters in Optimization", "5"},
        {"Other Lower Boundaries", "1"},
        {"Other Upper Boundaries", "0"},
        {"Fixed Effects", "Not Profiled"},
        {"Starting From", "Fit of the Fixed Effects"},
        {"Quadrature Points", "5"}}},
      // A model without random effects prints the table before its own run.
      {"optinfo_glm",
       "proc tarnvel data=cbpp; class period; model incidence/size = period / dist=binomial; run;",
       {{"Parameters in Optimization", "4"},
        {"Other Lower Boundaries", "0"},
        {"Other Upper Boundaries", "0"},
        {"Fixed Effects", "Not Profiled"}}},
  };
  for (const Case& c : cases) {
    const qor::host::Document doc = run(c.name, c.program);
    const qor::host::OutputTable* t = doc.findTable("OptInfo");
    ASSERT_NE(t, nullptr) << c.name;
    ASSERT_EQ(t->rows.size(), c.rows.size() + 1) << c.name;
    const int descr = t->columnIndex("Descr"), value = t->columnIndex("Value");
    ASSERT_GE(descr, 0);
    ASSERT_GE(value, 0);
    EXPECT_EQ(trimmed(t->rows[0][(size_t)descr].text), "Optimization Technique") << c.name;
    for (size_t r = 0; r < c.rows.size(); r++) {
      EXPECT_EQ(trimmed(t->rows[r + 1][(size_t)descr].text), c.rows[r].first) << c.name << " " << r;
      EXPECT_EQ(trimmed(t->rows[r + 1][(size_t)value].text), c.rows[r].second) << c.name << " " << r;
    }
  }
}
