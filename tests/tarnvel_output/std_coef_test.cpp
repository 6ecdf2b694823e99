// StandardizedCoefficients (STDCOEF): the estimates for the design columns
// centered at their means and divided by the roots of their corrected sums
// of squares, against those sums from the data and the untransformed
// estimates and covariance of the same run; with random effects the
// ParameterEstimates stay in the columns' own units.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "output/document.h"
#include "program_run.h"
#include "qor_test.h"

namespace tarnvel_output_std_coef_test {

namespace {

using qor::host::Document;
using qor::host::OutputTable;

double cell(const OutputTable* t, size_t row, const std::string& column) {
  if (!t || row >= t->rows.size()) return NAN;
  for (size_t c = 0; c < t->columns.size(); c++)
    if (t->columns[c].name == column) return t->rows[row][c].number;
  return NAN;
}

// Mean and root of the corrected sum of squares of a CSV column.
struct Moments {
  double mean = 0, root = 0;
  size_t n = 0;
};
Moments moments(const std::string& file, const std::string& column) {
  const auto rows = qortest::readCsvRows(qortest::sharedPath("data/" + file));
  size_t c = 0;
  while (c < rows[0].size() && rows[0][c] != column) c++;
  double sum = 0, sq = 0;
  Moments m;
  for (size_t i = 1; i < rows.size(); i++) {
    if (c >= rows[i].size() || rows[i][c].empty()) continue;
    const double x = std::stod(rows[i][c]);
    sum += x;
    sq += x * x;
    m.n++;
  }
  m.mean = sum / (double)m.n;
  m.root = std::sqrt(sq - sum * sum / (double)m.n);
  return m;
}

void rel(double got, double want, const std::string& what) {
  EXPECT_NEAR(got, want, 1e-7 * std::fabs(want) + 1e-9) << what;
}

TEST(TarnvelStdCoef, StandardizedEstimatesAreTheCenteredAndScaledColumnsOnes) {
  const Document d = tvlout::runProgram(
      "std_coef",
      "proc tarnvel data=mtcars; model mpg = wt hp / solution covb stdcoef; run;"
      "proc tarnvel data=sleepstudy; class Subject; model Reaction = Days / solution covb stdcoef;"
      "random intercept / subject=Subject; run;"
      "proc tarnvel data=sleepstudy; class Subject; model Reaction = Days / solution;"
      "random intercept / subject=Subject; run;");
  struct Case {
    std::string file;
    std::vector<std::string> columns;  // after the intercept
    int nth;
  };
  const Case cases[] = {{"mtcars.csv", {"wt", "hp"}, 0}, {"sleepstudy.csv", {"Days"}, 1}};
  for (const Case& k : cases) {
    const OutputTable* pe = d.findTable("ParameterEstimates", k.nth);
    const OutputTable* sc = d.findTable("StandardizedCoefficients", k.nth);
    const OutputTable* cb = d.findTable("CovB", k.nth);
    ASSERT_NE(pe, nullptr) << k.file;
    ASSERT_NE(sc, nullptr) << k.file;
    ASSERT_NE(cb, nullptr) << k.file;
    ASSERT_EQ(sc->rows.size(), k.columns.size() + 1) << k.file;  // no Scale row
    // Intercept: b0 + sum b_j m_j with the variance of that combination.
    double e0 = cell(pe, 0, "Estimate"), v0 = cell(cb, 0, "Col1");
    std::vector<Moments> m;
    for (size_t j = 0; j < k.columns.size(); j++) m.push_back(moments(k.file, k.columns[j]));
    for (size_t j = 0; j < m.size(); j++) {
      e0 += cell(pe, j + 1, "Estimate") * m[j].mean;
      v0 += 2 * m[j].mean * cell(cb, j + 1, "Col1");
      for (size_t l = 0; l < m.size(); l++) v0 += m[j].mean * m[l].mean * cell(cb, j + 1, "Col" + std::to_string(l + 2));
    }
    rel(cell(sc, 0, "Estimate"), e0, k.file + " intercept");
    rel(cell(sc, 0, "StdErr"), std::sqrt(v0), k.file + " intercept StdErr");
    for (size_t j = 0; j < m.size(); j++) {
      const std::string at = k.file + " " + k.columns[j];
      rel(cell(sc, j + 1, "Estimate"), cell(pe, j + 1, "Estimate") * m[j].root, at);
      rel(cell(sc, j + 1, "StdErr"), cell(pe, j + 1, "StdErr") * m[j].root, at + " StdErr");
      rel(cell(sc, j + 1, "tValue"), cell(pe, j + 1, "tValue"), at + " t");
    }
  }
  // The ordinary-least-squares intercept of centered columns is the mean response.
  rel(cell(d.findTable("StandardizedCoefficients", 0), 0, "Estimate"), moments("mtcars.csv", "mpg").mean, "mean mpg");
  // STDCOEF leaves the mixed model's ParameterEstimates in the columns' units.
  const OutputTable* with = d.findTable("ParameterEstimates", 1);
  const OutputTable* without = d.findTable("ParameterEstimates", 2);
  ASSERT_NE(without, nullptr);
  for (size_t i = 0; i < 2; i++)
    for (const char* c : {"Estimate", "StdErr"}) rel(cell(with, i, c), cell(without, i, c), std::string("mixed ") + c);
}

}  // namespace

}  // namespace tarnvel_output_std_coef_test
