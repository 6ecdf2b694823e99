// The derivative tables of fits without random effects, read from the JSON
// document: the Hessian table (HESSIAN) of cumulative, generalized-logit
// and binomial fits against the inverses of the reference covariances, and
// the Gradient column (GRADIENT) of multinomial fits left at their starting
// values against the gradient of -log L computed here from the data: over
// the thresholds, not the increments the optimizer moves, and per category
// of a generalized logit. And the response's ORDER=DATA, which the
// reference programs of the multinomial fits use.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "fit_program.h"
#include "output/document.h"
#include "qor_test.h"

namespace tarnvel_fit_multinomial_tables_test {

namespace {

using nlohmann::json;
using qor::host::Document;
using qor::host::OutputTable;
using Mat = std::vector<std::vector<double>>;

double number(const OutputTable& t, size_t row, const std::string& column) {
  const int c = t.columnIndex(column);
  EXPECT_GE(c, 0) << t.name << " " << column;
  if (c < 0 || row >= t.rows.size()) return std::nan("");
  return t.rows[row][(size_t)c].number;
}

Mat inverse(Mat a) {
  const size_t n = a.size();
  Mat o(n, std::vector<double>(n, 0.0));
  for (size_t i = 0; i < n; i++) o[i][i] = 1;
  for (size_t c = 0; c < n; c++) {
    size_t piv = c;
    for (size_t r = c + 1; r < n; r++)
      if (std::fabs(a[r][c]) > std::fabs(a[piv][c])) piv = r;
    std::swap(a[c], a[piv]);
    std::swap(o[c], o[piv]);
    const double d = a[c][c];
    for (size_t j = 0; j < n; j++) a[c][j] /= d, o[c][j] /= d;
    for (size_t r = 0; r < n; r++) {
      if (r == c) continue;
      const double f = a[r][c];
      for (size_t j = 0; j < n; j++) a[r][j] -= f * a[c][j], o[r][j] -= f * o[c][j];
    }
  }
  return o;
}

Mat matrixOf(const json& j) {
  Mat m;
  for (const auto& row : j) {
    m.emplace_back();
    for (const auto& v : row) m.back().push_back(v.is_null() ? 0.0 : v.get<double>());
  }
  return m;
}

const json& outputReference() {
  static const json ref = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-output/tables.json")));
  return ref;
}

// The mtcars rows: gear (3, 4, 5 as 0, 1, 2), mpg, am.
struct Car {
  int gear;
  double mpg, am;
};
std::vector<Car> cars() {
  std::istringstream in(qortest::readFile(qortest::sharedPath("data/mtcars.csv")));
  std::string line;
  std::getline(in, line);
  std::vector<Car> out;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream row(line);
    for (std::string cell; std::getline(row, cell, ',');) f.push_back(cell);
    out.push_back({std::stoi(f[10]) - 3, std::stod(f[1]), std::stod(f[9])});
  }
  return out;
}

double logistic(double e) { return 1 / (1 + std::exp(-e)); }

}  // namespace

// The Hessian of the optimization at the solution over the parameters as
// ParameterEstimates shows them: the inverse of the covariance (the
// thresholds' form of a cumulative model; a generalized logit X column by
// X column; zero rows and columns for aliased columns of a binomial fit).
TEST(TarnvelDerivativeTables, HessianTableIsTheInverseOfTheReferenceCovariance) {
  struct Case {
    const char* name;
    std::string program;
    Mat want;  // rows and columns in the table's order
  };
  const json& multi = outputReference()["multinomial"];
  const Mat glogit = inverse(matrixOf(multi["glogit"]["covariance"]));
  // The reference holds the categories one after the other.
  const int order[4] = {0, 2, 1, 3};
  Mat interleaved(4, std::vector<double>(4));
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) interleaved[(size_t)i][(size_t)j] = glogit[(size_t)order[i]][(size_t)order[j]];
  const std::string cbpp = outputReference()["cbpp_glm"]["program"].get<std::string>();
  const std::vector<Case> cases = {
      {"cumulative",
       "proc tarnvel data=mtcars hessian; model gear = mpg / dist=multinomial link=cumlogit; "
       "nloptions gconv=1e-12; run;",
       inverse(matrixOf(multi["cumulative"]["covariance"]))},
      {"glogit",
       "proc tarnvel data=iris_mv hessian; model Species = Sepal_Length / dist=multinomial link=glogit; "
       "nloptions gconv=1e-12; run;",
       interleaved},
      {"binomial", cbpp.substr(0, cbpp.find("data=cbpp") + 9) + " hessian" + cbpp.substr(cbpp.find("data=cbpp") + 9),
       matrixOf(outputReference()["cbpp_glm"]["covbi"])},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int status = -1;
    const Document doc = tarnvelfit::runProgram(std::string("hessian_") + c.name, c.program, &status);
    EXPECT_EQ(status, 0);
    const OutputTable* t = doc.findTable("Hessian");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->rows.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); i++) {
      const double scale = std::fabs(c.want[i][i]) > 0 ? std::fabs(c.want[i][i]) : 1;
      for (size_t j = 0; j < c.want.size(); j++)
        EXPECT_NEAR(number(*t, i, "Col" + std::to_string(j + 1)), c.want[i][j], 1e-4 * scale) << i << "," << j;
    }
  }
}

// Left at the start (TECHNIQUE=NONE), the gradient is far from 0. With an
// offset the starting thresholds, the cumulative proportions, no longer fit:
// their entries are those of the thresholds, not of the increments.
TEST(TarnvelDerivativeTables, MultinomialGradientColumnIsThatOfMinusLogLikelihood) {
  const std::vector<Car> data = cars();
  {
    SCOPED_TRACE("cumulative");
    int status = -1;
    const Document doc = tarnvelfit::runProgram(
        "gradient_cumulative",
        "proc tarnvel data=mtcars gradient; model gear = mpg / dist=multinomial link=cumlogit offset=am solution; "
        "nloptions technique=none; run;",
        &status);
    const OutputTable* t = doc.findTable("ParameterEstimates");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->rows.size(), 3u);
    const double theta[2] = {number(*t, 0, "Estimate"), number(*t, 1, "Estimate")}, beta = number(*t, 2, "Estimate");
    double g[3] = {0, 0, 0};
    for (const Car& r : data) {
      auto F = [&](int k) { return k < 0 ? 0.0 : k > 1 ? 1.0 : logistic(theta[k] + beta * r.mpg + r.am); };
      auto f = [&](int k) { return k < 0 || k > 1 ? 0.0 : F(k) * (1 - F(k)); };
      const double pi = F(r.gear) - F(r.gear - 1);
      if (r.gear < 2) g[r.gear] -= f(r.gear) / pi;
      if (r.gear > 0) g[r.gear - 1] += f(r.gear - 1) / pi;
      g[2] -= r.mpg * (f(r.gear) - f(r.gear - 1)) / pi;
    }
    ASSERT_GT(std::fabs(g[0]), 0.5);  // the case shows the thresholds' form
    for (size_t k = 0; k < 3; k++) EXPECT_NEAR(number(*t, k, "Gradient"), g[k], 1e-7 * std::fabs(g[k])) << k;
  }
  {
    SCOPED_TRACE("glogit");
    int status = -1;
    const Document doc = tarnvelfit::runProgram(
        "gradient_glogit",
        "proc tarnvel data=mtcars gradient; model gear = mpg / dist=multinomial link=glogit solution; "
        "nloptions technique=none; run;",
        &status);
    const OutputTable* t = doc.findTable("ParameterEstimates");
    ASSERT_NE(t, nullptr);
    // Intercept and mpg, each for gear 3 and 4 against gear 5.
    ASSERT_EQ(t->rows.size(), 4u);
    double b[4];
    for (size_t k = 0; k < 4; k++) b[k] = number(*t, k, "Estimate");
    double g[4] = {0, 0, 0, 0};
    for (const Car& r : data) {
      const double e0 = std::exp(b[0] + b[2] * r.mpg), e1 = std::exp(b[1] + b[3] * r.mpg);
      const double u = 1 + e0 + e1;
      const double res[2] = {(r.gear == 0) - e0 / u, (r.gear == 1) - e1 / u};
      for (int c = 0; c < 2; c++) {
        g[c] -= res[c];
        g[2 + c] -= r.mpg * res[c];
      }
    }
    // The starting intercepts fit the category proportions: their entries are 0.
    ASSERT_GT(std::fabs(g[2]), 10.0);
    for (size_t k = 0; k < 4; k++) EXPECT_NEAR(number(*t, k, "Gradient"), g[k], 1e-7 * std::fabs(g[k]) + 1e-9) << k;
  }
}

// The response's ORDER= orders its categories: the reference program with
// Sat(order=data) (Low < Medium < High) gives the reference fit, with
// DESCENDING its mirror (the same -2 log L, thresholds reversed and every
// sign changed); without ORDER= the categories are in text order.
TEST(TarnvelMultinomialResponse, OrderAndDescendingOrderTheCategories) {
  static const json fixed = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-fit/fixed.json")));
  const json& ref = fixed["housing_cumlogit"];
  const std::string program = ref["program"].get<std::string>();
  const double m2ll = ref["fit"]["m2loglik"].get<double>();
  auto est = [&](int k) { return ref["fit"]["estimate"][k].get<double>(); };
  struct Case {
    const char* name;
    const char* option;  // replaces "(order=data)"
    std::vector<std::string> levels;
    std::vector<double> estimates;  // thresholds, Infl High, Infl Low; empty: another fit
  };
  const std::vector<Case> cases = {
      {"data", "(order=data)", {"Low", "Medium", "High"}, {est(0), est(1), est(2), est(3)}},
      {"descending", "(order=data descending)", {"High", "Medium", "Low"}, {-est(1), -est(0), -est(2), -est(3)}},
      {"default", "", {"High", "Low", "Medium"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = program;
    text.replace(text.find("(order=data)"), 12, c.option);
    text.insert(text.find("/ dist") + 1, " solution");
    int status = -1;
    const Document doc = tarnvelfit::runProgram(std::string("order_") + c.name, text, &status);
    EXPECT_EQ(status, 0);
    const OutputTable* profile = doc.findTable("ResponseProfile");
    ASSERT_NE(profile, nullptr);
    ASSERT_EQ(profile->rows.size(), 3u);
    for (size_t k = 0; k < 3; k++) {
      std::string v = profile->rows[k][(size_t)profile->columnIndex("Sat")].text;
      while (!v.empty() && v.back() == ' ') v.pop_back();
      EXPECT_EQ(v, c.levels[k]) << k;
    }
    const OutputTable* fit = doc.findTable("FitStatistics");
    ASSERT_NE(fit, nullptr);
    const double got = fit->rows[0][(size_t)fit->columnIndex("Value")].number;
    if (c.estimates.empty()) {
      EXPECT_GT(std::fabs(got - m2ll), 1.0);
      continue;
    }
    EXPECT_NEAR(got, m2ll, 1e-6 * m2ll);
    const OutputTable* pe = doc.findTable("ParameterEstimates");
    ASSERT_NE(pe, nullptr);
    for (size_t k = 0; k < 4; k++) EXPECT_NEAR(number(*pe, k, "Estimate"), c.estimates[k], 1e-5) << k;
  }
}

// A multinomial model with random effects fits by composite likelihood
// on housing (three categories, both links): the fit converges, its
// objective is the composite one, the subjects' variance is positive and
// both effects are tested.
TEST(TarnvelMultinomialResponse, ModelsWithRandomEffectsFitByCompositeLikelihood) {
  const char* cumulative = "class Infl Type Cont; model Sat(order=data) = Infl Cont / dist=multinomial link=cumlogit; "
                           "random intercept / subject=Type;";
  const char* logit = "class Infl Type Cont Sat; model Sat = Infl Cont / dist=multinomial link=glogit; "
                      "random intercept / subject=Type group=Sat;";
  for (const char* model : {logit, cumulative}) {
    SCOPED_TRACE(model);
    int status = -1;
    std::string log;
    const Document doc = tarnvelfit::runProgramIn(
        "multinomial_random", std::string("proc tarnvel data=housing method=composite; ") + model + " freq Freq; run;",
        qortest::sharedPath("data"), &status, &log);
    EXPECT_EQ(status, 0) << log;
    const OutputTable* convergence = doc.findTable("ConvergenceStatus");
    ASSERT_NE(convergence, nullptr);
    EXPECT_EQ(number(*convergence, 0, "Status"), 0);
    const OutputTable* fit = doc.findTable("FitStatistics");
    ASSERT_NE(fit, nullptr);
    EXPECT_EQ(fit->rows[0][0].text, "-2 Log Composite Likelihood");
    const OutputTable* cov = doc.findTable("CovParms");
    ASSERT_NE(cov, nullptr);
    EXPECT_GT(number(*cov, 0, "Estimate"), 0.01);
    const OutputTable* tests = doc.findTable("Tests3");
    ASSERT_NE(tests, nullptr);
    EXPECT_EQ(tests->rows.size(), 2u);
  }
}

}  // namespace tarnvel_fit_multinomial_tables_test
