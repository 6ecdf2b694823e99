// A linearized mixed fit repeats a row by its frequency when it loads a
// subject, so a subject's load can hold more rows than the subject has
// observations: every pass must size its arrays for the frequency sum. The
// fit with FREQ equals the fit of the data with each row written out as
// often as its frequency says (the arrays were sized by the observations,
// and the Hessian pass of the starting values wrote past them).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "fit_program.h"
#include "output/document.h"
#include "table_cells.h"
#include "qor_test.h"

namespace tarnvel_fit_frequency_rows_test {

namespace {

using qor::host::Document;

// Six subjects of four rows, frequencies 1 to 3: the largest subject's load
// holds 10 rows.
std::string fixtureDirectory() {
  const std::string dir = tarnvelfit::runDirectory();
  std::ostringstream freq, expanded;
  freq << "s,x,y,fr\n";
  expanded << "s,x,y\n";
  for (int s = 0; s < 6; s++)
    for (int i = 0; i < 4; i++) {
      const double x = i - 1.5 + 0.1 * s;
      const double y = 1 + 0.5 * x + 0.4 * std::sin(3.0 * s + 1) + 0.3 * std::cos(7.0 * s + 2.0 * i);
      const int fr = 1 + (s + i) % 3;
      freq << s << "," << x << "," << y << "," << fr << "\n";
      for (int k = 0; k < fr; k++) expanded << s << "," << x << "," << y << "\n";
    }
  std::ofstream(dir + "/freqrows.csv") << freq.str();
  std::ofstream(dir + "/expandedrows.csv") << expanded.str();
  return dir;
}

// Restricted and maximum pseudo-likelihood alike (the maximum one's
// objective constant and profiled scale counted the rows without their
// frequencies).
TEST(TarnvelFrequencyRows, AFrequencyFitEqualsTheFitOfTheRowsWrittenOut) {
  const std::string dir = fixtureDirectory();
  const char* model = "class s; model y = x / solution; random intercept x / subject=s; run;";
  for (const char* method : {"", " method=mspl"}) {
    SCOPED_TRACE(method);
    int rcFreq = -1, rcRows = -1;
    const Document withFreq = tarnvelfit::runProgramOn(
        dir, "freq", std::string("proc tarnvel data=freqrows") + method + "; freq fr; " + model, &rcFreq);
    const Document written = tarnvelfit::runProgramOn(
        dir, "rows", std::string("proc tarnvel data=expandedrows") + method + "; " + model, &rcRows);
    ASSERT_EQ(rcFreq, 0);
    ASSERT_EQ(rcRows, 0);
    const double f = qortest::cellNumber(withFreq, "FitStatistics", 0, "Value"),
                 r = qortest::cellNumber(written, "FitStatistics", 0, "Value");
    EXPECT_NEAR(f, r, 1e-7 * std::fabs(r));
    for (size_t row = 0; row < 2; row++) {
      for (const char* column : {"Estimate", "StdErr"}) {
        const double a = qortest::cellNumber(withFreq, "ParameterEstimates", row, column);
        const double b = qortest::cellNumber(written, "ParameterEstimates", row, column);
        EXPECT_NEAR(a, b, 1e-6 * std::fabs(b)) << row << " " << column;
      }
    }
    for (size_t row = 0; row < 3; row++) {
      const double a = qortest::cellNumber(withFreq, "CovParms", row, "Estimate"),
                   b = qortest::cellNumber(written, "CovParms", row, "Estimate");
      EXPECT_NEAR(a, b, 1e-6 * std::fabs(b) + 1e-9) << row;
    }
  }
}

}  // namespace

}  // namespace tarnvel_fit_frequency_rows_test
