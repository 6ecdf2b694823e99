// CONTRAST and ESTIMATE of multinomial models without random effects,
// through ./qor and read from the JSON document, against the reference
// housing fits: a cumulative model's rows over its thresholds and columns;
// a generalized logit's rows repeated per category (one joint test, or
// with BYCAT one test and one estimate per category) and its category
// probabilities with their delta-method errors.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "fit_program.h"
#include "output/document.h"
#include "qor_test.h"

namespace tarnvel_lsmeans_multinomial_estimates_test {

namespace {

using nlohmann::json;
using qor::host::Document;
using qor::host::OutputTable;
using Mat = std::vector<std::vector<double>>;

double number(const OutputTable& t, size_t row, const std::string& column) {
  const int c = t.columnIndex(column);
  EXPECT_GE(c, 0) << t.name << " " << column;
  if (c < 0 || row >= t.rows.size()) return std::nan("");
  const qor::host::OutputCell& cell = t.rows[row][(size_t)c];
  return cell.kind == qor::host::OutputCell::Integer ? (double)cell.integer : cell.number;
}

// housing.csv with Sat coded 1 < 2 < 3 in the order Low, Medium, High of
// the reference fits.
std::string orderedHousing() {
  const std::string dir = tarnvelfit::runDirectory() + "/housing_coded";
  mkdir(dir.c_str(), 0700);
  std::istringstream in(qortest::readFile(qortest::sharedPath("data/housing.csv")));
  std::ofstream out(dir + "/housing.csv");
  std::string line;
  std::getline(in, line);
  out << line << "\n";
  const std::vector<std::pair<std::string, std::string>> codes = {
      {"\"Low\",", "1,"}, {"\"Medium\",", "2,"}, {"\"High\",", "3,"}};
  while (std::getline(in, line)) {
    for (const auto& c : codes)
      if (line.rfind(c.first, 0) == 0) line = c.second + line.substr(c.first.size());
    out << line << "\n";
  }
  return dir;
}

const json& fitOf(const std::string& key) {
  static const json ref = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-fit/fixed.json")));
  return ref[key]["fit"];
}

Mat solve(Mat a, Mat b) {
  const size_t n = a.size(), m = b[0].size();
  for (size_t c = 0; c < n; c++) {
    size_t piv = c;
    for (size_t r = c + 1; r < n; r++)
      if (std::fabs(a[r][c]) > std::fabs(a[piv][c])) piv = r;
    std::swap(a[c], a[piv]);
    std::swap(b[c], b[piv]);
    for (size_t r = 0; r < n; r++) {
      if (r == c) continue;
      const double f = a[r][c] / a[c][c];
      for (size_t j = 0; j < n; j++) a[r][j] -= f * a[c][j];
      for (size_t j = 0; j < m; j++) b[r][j] -= f * b[c][j];
    }
  }
  for (size_t r = 0; r < n; r++)
    for (size_t j = 0; j < m; j++) b[r][j] /= a[r][r];
  return b;
}

// L b and L C L' of rows over the reference parameters (sparse rows:
// parameter index and coefficient).
struct Combination {
  std::vector<double> value;
  Mat cov;
};
Combination combine(const json& fit, const std::vector<std::vector<std::pair<int, double>>>& rows) {
  Combination c;
  for (const auto& r : rows) {
    double v = 0;
    for (const auto& e : r) v += e.second * fit["estimate"][e.first].get<double>();
    c.value.push_back(v);
  }
  for (const auto& r : rows) {
    c.cov.emplace_back();
    for (const auto& q : rows) {
      double v = 0;
      for (const auto& a : r)
        for (const auto& b : q) v += a.second * b.second * fit["cov"][a.first][b.first].get<double>();
      c.cov.back().push_back(v);
    }
  }
  return c;
}

double wald(const Combination& c) {
  Mat rhs;
  for (double v : c.value) rhs.push_back({v});
  const Mat x = solve(c.cov, rhs);
  double q = 0;
  for (size_t i = 0; i < c.value.size(); i++) q += c.value[i] * x[i][0];
  return q;
}

void expectRelative(double got, double want, double tol, const std::string& what) {
  EXPECT_NEAR(got, want, tol * std::fabs(want)) << what;
}

}  // namespace

// Parameters of the cumulative reference: the two thresholds, Infl High,
// Infl Low, Type Apartment, Atrium, Terrace, Cont High.
TEST(TarnvelMultinomialEstimates, CumulativeRowsSkipTheThresholds) {
  const json& fit = fitOf("housing_cumlogit");
  int status = -1;
  const Document doc = tarnvelfit::runProgramOn(
      orderedHousing(), "cum_estimates",
      "proc tarnvel data=housing; class Infl Type Cont; freq Freq; model Sat = Infl Type Cont / "
      "dist=multinomial link=cumlogit; estimate 'high-low' Infl 1 -1 0; "
      "contrast 'infl' Infl 1 -1 0, Infl 1 0 -1 / chisq; nloptions gconv=1e-12; run;",
      &status);
  EXPECT_EQ(status, 0);
  const OutputTable* e = doc.findTable("Estimates");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->rows.size(), 1u);
  EXPECT_LT(e->columnIndex("NumVarID"), 0);
  const Combination d = combine(fit, {{{2, 1}, {3, -1}}});
  expectRelative(number(*e, 0, "Estimate"), d.value[0], 1e-5, "Estimate");
  expectRelative(number(*e, 0, "StdErr"), std::sqrt(d.cov[0][0]), 1e-5, "StdErr");
  EXPECT_EQ(number(*e, 0, "DF"), 1681 - 8);
  const OutputTable* c = doc.findTable("Contrasts");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->rows.size(), 1u);
  expectRelative(number(*c, 0, "ChiSq"), wald(combine(fit, {{{2, 1}, {3, -1}}, {{2, 1}}})), 1e-5, "ChiSq");
}

// Parameters of the generalized-logit reference: per design column Sat=Low
// then Sat=Medium (High the reference): Intercept 0, 1; Infl High 2, 3;
// Infl Low 4, 5; Type Apartment 6, 7; Atrium 8, 9; Terrace 10, 11; Cont High 12, 13.
TEST(TarnvelMultinomialEstimates, GeneralizedLogitRowsPerCategory) {
  const json& fit = fitOf("housing_glogit");
  int status = -1;
  const Document doc = tarnvelfit::runProgramOn(
      orderedHousing(), "glogit_estimates",
      "proc tarnvel data=housing; class Infl Type Cont; freq Freq; model Sat = Infl Type Cont / "
      "dist=multinomial link=glogit; estimate 'high-low' Infl 1 -1 0; estimate 'high-low' Infl 1 -1 0 / bycat; "
      "estimate 'cell' intercept 1 Infl 1 0 0 Type 1 0 0 0 Cont 1 0 / ilink; "
      "contrast 'infl' Infl 1 -1 0, Infl 1 0 -1 / chisq; contrast 'infl' Infl 1 -1 0, Infl 1 0 -1 / bycat chisq; "
      "nloptions gconv=1e-12; run;",
      &status);
  EXPECT_EQ(status, 0);
  const OutputTable* e = doc.findTable("Estimates");
  ASSERT_NE(e, nullptr);
  // Without BYCAT the first category (Low) only; with it Low and Medium.
  ASSERT_EQ(e->rows.size(), 4u);
  const double category[3] = {1, 1, 2};
  for (size_t r = 0; r < 3; r++) {
    SCOPED_TRACE(r);
    const int c = (int)category[r] - 1;
    const Combination d = combine(fit, {{{2 + c, 1}, {4 + c, -1}}});
    EXPECT_EQ(number(*e, r, "NumVarID"), category[r]);
    expectRelative(number(*e, r, "Estimate"), d.value[0], 1e-5, "Estimate");
    expectRelative(number(*e, r, "StdErr"), std::sqrt(d.cov[0][0]), 1e-5, "StdErr");
  }
  // The probability of Low in the cell (Infl High, Apartment, Cont High)
  // and its delta-method error over both categories' predictors.
  const Combination eta = combine(fit, {{{0, 1}, {2, 1}, {6, 1}, {12, 1}}, {{1, 1}, {3, 1}, {7, 1}, {13, 1}}});
  const double s = 1 + std::exp(eta.value[0]) + std::exp(eta.value[1]);
  const double p0 = std::exp(eta.value[0]) / s, p1 = std::exp(eta.value[1]) / s;
  const double g[2] = {p0 * (1 - p0), -p0 * p1};
  double v = 0;
  for (int i = 0; i < 2; i++)
    for (int j = 0; j < 2; j++) v += g[i] * eta.cov[(size_t)i][(size_t)j] * g[j];
  expectRelative(number(*e, 3, "Estimate"), eta.value[0], 1e-5, "eta");
  expectRelative(number(*e, 3, "Mu"), p0, 1e-5, "Mu");
  expectRelative(number(*e, 3, "StdErrMu"), std::sqrt(v), 1e-4, "StdErrMu");
  // The joint test over both categories, then one per category.
  const OutputTable* c = doc.findTable("Contrasts");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->rows.size(), 3u);
  expectRelative(number(*c, 0, "ChiSq"), wald(combine(fit, {{{2, 1}, {4, -1}}, {{2, 1}}, {{3, 1}, {5, -1}}, {{3, 1}}})),
                 1e-5, "joint");
  EXPECT_EQ(number(*c, 0, "NumDF"), 4);
  EXPECT_TRUE(std::isnan(number(*c, 0, "NumVarID")));
  for (int k = 0; k < 2; k++) {
    SCOPED_TRACE(k);
    EXPECT_EQ(number(*c, 1 + k, "NumVarID"), k + 1);
    EXPECT_EQ(number(*c, 1 + k, "NumDF"), 2);
    expectRelative(number(*c, 1 + k, "ChiSq"), wald(combine(fit, {{{2 + k, 1}, {4 + k, -1}}, {{2 + k, 1}}})), 1e-5,
                   "by category");
  }
}

}  // namespace tarnvel_lsmeans_multinomial_estimates_test
