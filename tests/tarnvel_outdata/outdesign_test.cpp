// The OUTDESIGN= data set, end to end through ./qor: the subject number and
// the X and Z design rows of every observation, their names.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "outdata_run.h"
#include "output/document.h"
#include "output/renderers.h"
#include "qor_test.h"

namespace tarnvel_outdata_outdesign_test {

using tvloutdata::Csv;
using tvloutdata::readCsv;
using tvloutdata::runProgram;

// The ColumnNames tables of a run's JSON document: per table its Effect and
// Name columns, row by row.
std::vector<std::vector<std::pair<std::string, std::string>>> columnNames(const std::string& json) {
  qor::host::Document doc;
  std::string error;
  EXPECT_TRUE(qor::host::parseJsonDocument(qortest::readFile(json), &doc, &error)) << error;
  std::vector<std::vector<std::pair<std::string, std::string>>> out;
  auto trimmed = [](std::string x) {
    while (!x.empty() && x.back() == ' ') x.pop_back();
    return x;
  };
  for (int n = 0; const qor::host::OutputTable* t = doc.findTable("ColumnNames", n); n++) {
    const int e = t->columnIndex("Effect"), m = t->columnIndex("Name");
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& row : t->rows)
      rows.push_back({e >= 0 ? trimmed(row[(size_t)e].text) : "", m >= 0 ? trimmed(row[(size_t)m].text) : ""});
    out.push_back(rows);
  }
  return out;
}

// The Laplace fit: the herd's index, the intercept and the four period
// indicators (the aliased one included) and the herd intercept.
TEST(TarnvelOutdesign, LaplaceFitRowsMatchTheReference) {
  const std::string json = ::testing::TempDir() + "/tvloutdata_od_" + std::to_string(getpid()) + ".json";
  const auto run = runProgram("od",
                              "proc tarnvel data=cbpp method=laplace outdesign(names)=dsn; class herd period; model "
                              "incidence/size = period / dist=binomial link=logit ddfm=none; random intercept / "
                              "subject=herd; run;",
                              "", "--json " + json);
  SKIP_WHILE_STAND_IN(run);
  // NAMES: one table of the X columns, one of the Z columns.
  const auto tables = columnNames(json);
  ASSERT_EQ(tables.size(), 2u) << run.log;
  using Row = std::pair<std::string, std::string>;
  EXPECT_EQ(tables[0], (std::vector<Row>{{"Intercept", "_X1"}, {"period", "_X2"}, {"period", "_X3"},
                                         {"period", "_X4"}, {"period", "_X5"}}));
  EXPECT_EQ(tables[1], (std::vector<Row>{{"Intercept", "_Z1"}}));
  const Csv got = readCsv(run.dir + "/dsn.csv");
  const Csv want = readCsv(qortest::sharedPath("reference/tarnvel-output/design_cbpp_laplace.csv"));
  EXPECT_EQ(got.header, (std::vector<std::string>{"herd", "incidence", "size", "period", "_SubjectID_", "_X1", "_X2",
                                                  "_X3", "_X4", "_X5", "_Z1"}))
      << run.log;
  ASSERT_EQ(got.rows.size(), want.rows.size());
  for (size_t r = 0; r < want.rows.size(); r++)
    for (const char* name : {"herd", "period", "_SubjectID_", "_X1", "_X2", "_X3", "_X4", "_X5", "_Z1"})
      EXPECT_EQ(got.number(r, name), want.number(r, name)) << name << " row " << r;
}

// A NOFIT run writes the same rows from the subjects' records (no fit, no
// estimates to run the program at); so does a linearized fit's Z (1, Days).
TEST(TarnvelOutdesign, NofitRunAndLinearizedFit) {
  const auto run = runProgram("nofit",
                              "proc tarnvel data=cbpp nofit outdesign=dn; class herd period; model incidence/size = "
                              "period / dist=binomial; random intercept / subject=herd; run;");
  const Csv got = readCsv(run.dir + "/dn.csv");
  const Csv want = readCsv(qortest::sharedPath("reference/tarnvel-output/design_cbpp_laplace.csv"));
  ASSERT_EQ(got.rows.size(), want.rows.size()) << run.log;
  for (size_t r = 0; r < want.rows.size(); r++)
    for (const char* name : {"_SubjectID_", "_X1", "_X2", "_X3", "_X4", "_X5", "_Z1"})
      EXPECT_EQ(got.number(r, name), want.number(r, name)) << name << " row " << r;
  const auto sleep = runProgram("sleep",
                                "proc tarnvel data=sleepstudy outdesign=ds; class Subject; model Reaction = Days; "
                                "random intercept Days / subject=Subject type=un; run;");
  SKIP_WHILE_STAND_IN(sleep);
  const Csv z = readCsv(sleep.dir + "/ds.csv");
  ASSERT_EQ(z.rows.size(), 180u) << sleep.log;
  for (size_t r = 0; r < z.rows.size(); r++) {
    EXPECT_EQ(z.number(r, "_Z1"), 1) << r;
    EXPECT_EQ(z.number(r, "_Z2"), z.number(r, "Days")) << r;
    EXPECT_EQ(z.number(r, "_SubjectID_"), (double)(r / 10 + 1)) << r;
  }
}

// Without random effects: no subject and no Z variables; the X= prefix names
// the columns, NOMISS drops the observation the fit did not use, and an
// input variable holding a default name makes the design variable take
// another, with a note.
TEST(TarnvelOutdesign, NamesAndRowsWithoutRandomEffects) {
  const std::string data =
      tvloutdata::fixtureDir("d", "g,x,_X1,y\n1,1,0,2.1\n2,2,0,3.9\n1,3,0,6.2\n2,4,0,7.8\n1,5,0,10.1\n2,2,0,\n");
  struct Case {
    const char* options;
    std::vector<std::string> design;
    size_t rows;
  };
  const Case cases[] = {
      {"outdesign(x=col)=od", {"col1", "col2", "col3", "col4"}, 6},
      {"outdesign(nomiss z)=od", {}, 5},
      {"outdesign=od", {"_X12", "_X2", "_X3", "_X4"}, 6},
  };
  int k = 0;
  for (const Case& c : cases) {
    const auto run = runProgram("names" + std::to_string(k++),
                                std::string("proc tarnvel data=d ") + c.options + "; class g; model y = g x; run;", data);
    SKIP_WHILE_STAND_IN(run);
    const Csv got = readCsv(run.dir + "/od.csv");
    std::vector<std::string> header = {"g", "x", "_X1", "y"};
    header.insert(header.end(), c.design.begin(), c.design.end());
    EXPECT_EQ(got.header, header) << c.options << "\n" << run.log;
    ASSERT_EQ(got.rows.size(), c.rows) << c.options;
    if (c.design.empty()) continue;
    // Observation 2: intercept, g=2 (the second level), x = 2; observation 6,
    // not used, has the same design row.
    const std::vector<double> row2 = {1, 0, 1, 2};
    for (size_t j = 0; j < 4; j++) {
      EXPECT_EQ(got.number(1, c.design[j]), row2[j]) << c.options << " " << c.design[j];
      EXPECT_EQ(got.number(5, c.design[j]), row2[j]) << c.options << " " << c.design[j];
    }
  }
  // NOVAR copies no input variable, so the default names are free.
  const auto novar = runProgram("novar", "proc tarnvel data=d outdesign(novar)=od; class g; model y = g x; run;", data);
  const Csv bare = readCsv(novar.dir + "/od.csv");
  EXPECT_EQ(bare.header, (std::vector<std::string>{"_X1", "_X2", "_X3", "_X4"})) << novar.log;
  EXPECT_EQ(bare.rows.size(), 6u);
  EXPECT_EQ(novar.log.find("is already in use"), std::string::npos);
  // The note names the stored name, and so does the ColumnNames table.
  const std::string json = ::testing::TempDir() + "/tvloutdata_renamed_" + std::to_string(getpid()) + ".json";
  const auto renamed = runProgram("renamed", "proc tarnvel data=d outdesign(names)=od; class g; model y = g x; run;",
                                  data, "--json " + json);
  EXPECT_NE(renamed.log.find("_X1 of the output data set is named _X12"), std::string::npos) << renamed.log;
  const auto tables = columnNames(json);
  ASSERT_EQ(tables.size(), 1u) << renamed.log;
  ASSERT_EQ(tables[0].size(), 4u);
  EXPECT_EQ(tables[0][0].second, "_X12");
  EXPECT_EQ(tables[0][3], (std::pair<std::string, std::string>{"x", "_X4"}));
}

// BY groups: a later group with more X columns (a third level of g) gets the
// warning and its rows keep the first group's four columns; the step ends
// with the warnings' return code.
TEST(TarnvelOutdesign, LaterByGroupWithMoreColumns) {
  const std::string data = tvloutdata::fixtureDir(
      "d", "b,g,x,y\n1,1,1,2.1\n1,2,2,3.9\n1,1,3,6.2\n1,2,4,7.8\n2,1,1,2.0\n2,2,2,4.1\n2,3,3,6.0\n2,1,4,8.2\n"
           "2,3,5,9.9\n");
  const auto run = runProgram("by", "proc tarnvel data=d outdesign=od; by b; class g; model y = g x; run;", data);
  const Csv got = readCsv(run.dir + "/od.csv");
  EXPECT_EQ(got.header, (std::vector<std::string>{"b", "g", "x", "y", "_X1", "_X2", "_X3", "_X4"})) << run.log;
  ASSERT_EQ(got.rows.size(), 9u);
  EXPECT_NE(run.log.find("X design columns of this BY group outnumber those of the first"), std::string::npos)
      << run.log;
  EXPECT_NE(run.log.find("return code 4"), std::string::npos) << run.log;
  // Row 7 (b 2, g 3, x 3): the intercept and g's three indicators, the
  // first four of the group's five columns (x is the fifth).
  const double row7[4] = {1, 0, 0, 1};
  for (int j = 0; j < 4; j++) EXPECT_EQ(got.number(6, "_X" + std::to_string(j + 1)), row7[j]) << j;
  EXPECT_EQ(got.number(3, "_X4"), 4);  // x of the first group's row 4
}

}  // namespace tarnvel_outdata_outdesign_test
