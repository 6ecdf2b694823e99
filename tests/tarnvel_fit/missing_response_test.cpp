// A missing value of a CLASS response (a blank text, a missing number) is no
// category: the observation is read but not used, and the fit equals the fit
// of the data without it. Its OUTPUT rows still get the predictions of its
// own design row.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "fit_program.h"
#include "output/document.h"
#include "qor_test.h"

namespace tarnvel_fit_missing_response_test {

namespace {

using qor::host::Document;
using qor::host::OutputTable;

// Rows 3 and 12 have no k, rows 8 and 14 no c.
const char* kRows[] = {"A,1.0,1", "B,1.5,1", "A,2.0,",  "C,2.5,1", "A,3.0,0", "B,3.5,0",
                       "C,1.2,1", ",2.2,1",  "B,2.8,0", "C,3.8,1", "A,1.8,0", "B,2.1,",
                       "C,3.1,0", ",1.4,0",  "A,2.6,1", "B,3.3,0", "C,1.9,1"};

// The whole fixture, and the one without the rows whose column (1: c, 3: k)
// is empty.
std::string fixtureDirectory() {
  const std::string dir = tarnvelfit::runDirectory();
  std::ofstream all(dir + "/mresp.csv"), noC(dir + "/mresp_c.csv"), noK(dir + "/mresp_k.csv");
  all << "c,x,k\n";
  noC << "c,x,k\n";
  noK << "c,x,k\n";
  for (const char* r : kRows) {
    const std::string row = r;
    all << row << "\n";
    if (row[0] != ',') noC << row << "\n";
    if (row.back() != ',') noK << row << "\n";
  }
  return dir;
}

double cell(const OutputTable* t, size_t row, const char* column) {
  const int c = t ? t->columnIndex(column) : -1;
  if (c < 0 || row >= t->rows.size()) return NAN;
  const qor::host::OutputCell& x = t->rows[row][(size_t)c];
  return x.kind == qor::host::OutputCell::Integer ? (double)x.integer : x.number;
}

TEST(TarnvelMissingResponse, MissingResponsesFormNoCategoryAndAreNotUsed) {
  const std::string dir = fixtureDirectory();
  const struct {
    const char* name;
    const char* without;  // the data set without the missing responses
    const char* model;
    size_t levels;
  } cases[] = {
      {"glogit_blank", "mresp_c", "model c = x / dist=multinomial link=glogit", 3},
      {"cumulative_blank", "mresp_c", "class c; model c = x / dist=multinomial link=cumlogit", 3},
      {"cumulative_missing", "mresp_k", "class k; model k = x / dist=multinomial link=cumlogit", 2},
      {"binary_missing", "mresp_k", "class k; model k = x / dist=binary", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Document all =
        tarnvelfit::runProgramIn(c.name, std::string("proc tarnvel data=mresp; ") + c.model + " solution; run;", dir);
    const Document less = tarnvelfit::runProgramIn(
        std::string(c.name) + "_less", std::string("proc tarnvel data=") + c.without + "; " + c.model + " solution; run;",
        dir);
    const OutputTable* nobs = all.findTable("NObs");
    ASSERT_NE(nobs, nullptr);
    EXPECT_EQ(cell(nobs, 0, "N"), 17);
    EXPECT_EQ(cell(nobs, 1, "N"), 15);
    const OutputTable* profile = all.findTable("ResponseProfile");
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(profile->rows.size(), c.levels);
    const OutputTable *a = all.findTable("ParameterEstimates"), *b = less.findTable("ParameterEstimates");
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->rows.size(), b->rows.size());
    for (size_t r = 0; r < a->rows.size(); r++) {
      EXPECT_EQ(cell(a, r, "Estimate"), cell(b, r, "Estimate")) << r;
      EXPECT_EQ(cell(a, r, "StdErr"), cell(b, r, "StdErr")) << r;
    }
    EXPECT_EQ(cell(all.findTable("FitStatistics"), 0, "Value"), cell(less.findTable("FitStatistics"), 0, "Value"));
  }
}

// The rows of a blank response: one per category, probabilities summing to 1.
TEST(TarnvelMissingResponse, OutputRowsOfAMissingResponseArePredicted) {
  const std::string dir = fixtureDirectory();
  tarnvelfit::runProgramIn("blank_output",
                           "proc tarnvel data=mresp; model c = x / dist=multinomial link=glogit; "
                           "output out=blankout pred(ilink)=p; run;",
                           dir);
  const std::vector<std::vector<std::string>> rows = qortest::readCsvRows(dir + "/blankout.csv");
  ASSERT_EQ(rows.size(), 1 + 17 * 3u);
  double sum = 0;
  int blank = 0;
  for (size_t r = 1; r < rows.size(); r++) {
    if (!rows[r][0].empty()) continue;
    blank++;
    ASSERT_NE(rows[r][4], ".") << r;
    sum += std::stod(rows[r][4]);
  }
  EXPECT_EQ(blank, 6);
  EXPECT_NEAR(sum, 2.0, 1e-12);
}

}  // namespace

}  // namespace tarnvel_fit_missing_response_test
