// METHOD=QUAD(FASTQUAD) end to end through ./qor on two nested RANDOM
// statements (a subject's intercept and its clusters' intercepts): the
// level-by-level sum is the whole grid's integral, so the fit, its standard
// errors and its likelihood are those of the same fit without FASTQUAD.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>

#include "fit_program.h"
#include "output/document.h"

namespace tarnvel_fit_fastquad_fit_test {

namespace {

double cell(const qor::host::OutputTable* t, size_t r, const char* column) {
  const int c = t->columnIndex(column);
  EXPECT_GE(c, 0) << column;
  return c < 0 ? NAN : t->rows[r][(size_t)c].number;
}

// Two data sets: counts with both variances inside their bounds, and the
// same counts without the subject shifts, whose subject variance ends at 0
// (its effects left out at the centre node, its standard error missing).
TEST(TarnvelFastquadFit, TheNestedFitEqualsTheWholeGridsFit) {
  const std::string dir = tarnvelfit::runDirectory();
  // Six subjects, two clusters each, three counts per cluster.
  const int counts[36] = {2, 0, 3, 1, 1, 4, 0, 0, 1, 2, 5, 3, 6, 2, 4, 1, 0, 2,
                          3, 3, 1, 0, 1, 1, 7, 4, 2, 2, 3, 5, 0, 1, 0, 4, 2, 1};
  const int shifts[2][6] = {{0, 0, 4, 0, 3, 1}, {0, 0, 0, 0, 0, 0}};
  for (int set = 0; set < 2; set++) {
    SCOPED_TRACE(set);
    const std::string name = "nested_counts" + std::to_string(set);
    {
      std::ofstream out(dir + "/" + name + ".csv");
      out << "s,c,x,y\n";
      for (int i = 0; i < 36; i++)
        out << i / 6 + 1 << "," << (i / 3) % 2 + 1 << "," << (i % 5 - 2) / 10.0 << "," << counts[i] + shifts[set][i / 6]
            << "\n";
    }
    const std::string program =
        "proc tarnvel data=" + name +
        " nothreads method=quad(qpoints=5%s); class s c; model y = x / dist=poisson solution; random intercept / "
        "subject=s; random intercept / subject=c(s); nloptions gconv=1e-12; run;";
    qor::host::Document docs[2];
    for (int fast = 0; fast < 2; fast++) {
      char text[512];
      std::snprintf(text, sizeof text, program.c_str(), fast ? " fastquad" : "");
      int status = -1;
      docs[fast] = tarnvelfit::runProgramOn(dir, name + (fast ? "_fastquad" : "_wholegrid"), text, &status);
      EXPECT_EQ(status, 0) << fast;
      const qor::host::OutputTable* conv = docs[fast].findTable("ConvergenceStatus");
      ASSERT_NE(conv, nullptr);
      EXPECT_EQ(conv->rows[0][(size_t)conv->columnIndex("Status")].integer, 0);
    }
    const qor::host::OutputTable* cov = docs[0].findTable("CovParms");
    ASSERT_NE(cov, nullptr);
    EXPECT_EQ(cell(cov, 0, "Estimate") > 0, set == 0);
    struct {
      const char* table;
      const char* column;
      size_t rows;
    } checks[] = {{"FitStatistics", "Value", 1}, {"ParameterEstimates", "Estimate", 2},
                  {"ParameterEstimates", "StdErr", 2}, {"CovParms", "Estimate", 2}, {"CovParms", "StdErr", 2}};
    for (const auto& k : checks) {
      const qor::host::OutputTable* whole = docs[0].findTable(k.table);
      const qor::host::OutputTable* fast = docs[1].findTable(k.table);
      ASSERT_NE(whole, nullptr) << k.table;
      ASSERT_NE(fast, nullptr) << k.table;
      for (size_t r = 0; r < k.rows; r++) {
        const double want = cell(whole, r, k.column), got = cell(fast, r, k.column);
        if (std::isnan(want)) {
          EXPECT_TRUE(std::isnan(got)) << k.table << " " << k.column << " " << r;
        } else {
          EXPECT_NEAR(got, want, 1e-6 * std::fabs(want)) << k.table << " " << k.column << " " << r;
        }
      }
    }
  }
}

}  // namespace

}  // namespace tarnvel_fit_fastquad_fit_test
