// GCOORD= of a spatial G-side effect, end to end with ./qor: the
// coordinates of each level come from the level's observations by the rule
// (FIRST, LAST or MEAN). spatial36 with a CLASS effect "site" that pairs
// consecutive rows (18 sites of two observations each, at different
// coordinates); random site / type=sp(exp)(x y). References: the REML
// optimum of the dense model V = Z G Z' + sigma^2 I, G = sigma_g^2
// exp(-d / range) over the sites' coordinates by the rule, found in R with
// optim. The likelihood is flat along the variance-range ridge, so the
// criterion is the sharp check (under LAST the fit stops 1e-8 above R's
// optimum, its covariance parameters 2.5e-4 and standard errors 1.1e-4
// away). Taking the first 18 observations' coordinates as the sites' gives
// 103.18598753.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "fit_program.h"
#include "output/document.h"
#include "qor_test.h"

namespace tarnvel_fit_gcoord_data_test {

namespace {

using qor::host::Document;
using qor::host::OutputTable;

double cell(const OutputTable* t, size_t row, const char* column) {
  const int c = t->columnIndex(column);
  EXPECT_GE(c, 0) << column;
  return c < 0 || row >= t->rows.size() ? NAN : t->rows[row][(size_t)c].number;
}

std::string sitesDirectory() {
  const std::string dir = tarnvelfit::runDirectory();
  std::istringstream in(qortest::readFile(qortest::sharedPath("data/spatial36.csv")));
  std::ofstream out(dir + "/sites.csv");
  std::string line;
  for (int row = -1; std::getline(in, line); row++) {
    if (line.empty()) continue;
    out << line << "," << (row < 0 ? std::string("site") : std::to_string(row / 2)) << "\n";
  }
  return dir;
}

TEST(TarnvelGCoord, TheLevelsCoordinatesComeFromTheirObservations) {
  const struct {
    const char* rule;
    double objective;
    double covParms[3];  // Variance, SP(EXP), Residual
    double fixed[3], fixedErrors[3];
  } cases[] = {
      {"mean", 99.5187563383, {3.9595246854, 7.6833821280, 0.4247073104},
       {13.470540413924, 0.160688742239, -0.723936820648}, {2.037028277103, 0.189354608144, 0.306172168646}},
      {"first", 98.8347743731, {5.2792638771, 10.8160254353, 0.4208009216},
       {13.754791960479, 0.160922140135, -0.796970803680}, {2.320315379902, 0.190581403074, 0.306517998395}},
      {"last", 100.1876174303, {3.1989172160, 5.8519543624, 0.4269702815},
       {13.190123334835, 0.157213360741, -0.649079308522}, {1.839437121639, 0.186750927365, 0.297655376363}},
  };
  const std::string dir = sitesDirectory();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    int status = -1;
    const Document doc = tarnvelfit::runProgramOn(
        dir, std::string("gcoord_") + c.rule,
        std::string("proc tarnvel data=sites nothreads; class site; model z = x y / solution; "
                    "random site / type=sp(exp)(x y) gcoord=") +
            c.rule + "; run;",
        &status);
    EXPECT_EQ(status, 0);
    const OutputTable* fs = doc.findTable("FitStatistics");
    ASSERT_NE(fs, nullptr);
    EXPECT_NEAR(cell(fs, 0, "Value"), c.objective, 1e-8 * c.objective);
    const OutputTable* cp = doc.findTable("CovParms");
    ASSERT_NE(cp, nullptr);
    ASSERT_EQ(cp->rows.size(), 3u);
    for (size_t k = 0; k < 3; k++)
      EXPECT_NEAR(cell(cp, k, "Estimate"), c.covParms[k], 5e-4 * c.covParms[k]) << k;
    const OutputTable* pe = doc.findTable("ParameterEstimates");
    ASSERT_NE(pe, nullptr);
    ASSERT_EQ(pe->rows.size(), 3u);
    for (size_t k = 0; k < 3; k++) {
      EXPECT_NEAR(cell(pe, k, "Estimate"), c.fixed[k], 1e-4 * std::fabs(c.fixed[k])) << k;
      EXPECT_NEAR(cell(pe, k, "StdErr"), c.fixedErrors[k], 3e-4 * c.fixedErrors[k]) << k;
    }
  }
}

}  // namespace

}  // namespace tarnvel_fit_gcoord_data_test
