// The odds-ratio table (code 38, which no step asks for) after the fit of the
// binomial cbpp model without random effects, read from the document: exp of
// R's estimates and of their t(38) limits, with the last level named in the
// reference column; and the models that give no rows or one.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "driver/tvl_driver.h"
#include "state/tvl_stages.h"
#include "output/document.h"
#include "output/output_state.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor_test.h"
#include "state/tvl_state.h"
#include "tvlfit_step.h"

namespace tarnvel_fit_odds_ratios_test {

namespace {

using json = nlohmann::json;

int32_t (*gTest)(TvlProcState*) = nullptr;
std::function<void(TvlProcState*)> gAdjust;
int32_t withOddsRatios(TvlProcState* s) {
  if (gAdjust) gAdjust(s);
  tvloutm(s, 38);
  return gTest ? gTest(s) : 0;
}

// The document of the fit of "TARNVEL DATA=path rest" with the odds ratios
// printed where the tests of the fixed effects run (after adjust, when
// given, has changed the fit's results).
const qor::host::OutputTable* oddsRatiosOf(const std::string& path, const std::string& rest,
                                           std::function<void(TvlProcState*)> adjust = nullptr) {
  gAdjust = std::move(adjust);
  qor::host::resetOutput();
  qortest::session().setListingStream(nullptr);
  fitStep(path, rest, [](TvlProcState* s) {
    gTest = tvlDefaultStages().test;
    TvlStages saved = tvlStages;
    tvlStages = tvlDefaultStages();
    tvlStages.test = withOddsRatios;
    tvltarn(s);
    tvlStages = saved;
  });
  return qor::host::currentDocument().findTable("OddsRatios");
}

// The same on a shared data set.
const qor::host::OutputTable* oddsRatios(const std::string& data, const std::string& rest,
                                         std::function<void(TvlProcState*)> adjust = nullptr) {
  return oddsRatiosOf(qortest::sharedPath("data/" + data), rest, std::move(adjust));
}

double number(const qor::host::OutputTable& t, size_t row, const std::string& column) {
  const int c = t.columnIndex(column);
  EXPECT_GE(c, 0) << column;
  return c < 0 ? NAN : t.rows[row][(size_t)c].number;
}

std::string text(const qor::host::OutputTable& t, size_t row, const std::string& column) {
  const int c = t.columnIndex(column);
  if (c < 0) return "<no " + column + ">";
  std::string s = t.rows[row][(size_t)c].text;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

TEST(TvlOddsRatios, ExponentiatedEstimatesAndLimitsAgainstTheReferenceLevel) {
  const json ref = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-output/tables.json")))["cbpp_glm"];
  const auto* t =
      oddsRatios("cbpp.csv", "; class herd period; model incidence/size = herd period / dist=binomial link=logit;");
  ASSERT_NE(t, nullptr);
  // The estimable herd 1 to 14 and period 1 to 3: no intercept, no aliased rows.
  ASSERT_EQ(t->rows.size(), 17u);
  double q = 0;
  ASSERT_EQ(zqt(&q, 0.975, 38), 0);
  size_t row = 0;
  for (const auto& w : ref["parameter_estimates"]) {
    if (w["stderr"].is_null() || w["effect"] == "Intercept") continue;
    const std::string what = w["effect"].get<std::string>() + " " + w["level"].get<std::string>();
    const double b = w["estimate"].get<double>(), se = w["stderr"].get<double>();
    EXPECT_EQ(text(*t, row, "Effect"), w["effect"].get<std::string>()) << what;
    EXPECT_EQ(text(*t, row, "_" + w["effect"].get<std::string>()), w["effect"] == "herd" ? "15" : "4") << what;
    EXPECT_NEAR(number(*t, row, "Estimate"), std::exp(b), 1e-5 * std::exp(b)) << what;
    EXPECT_NEAR(number(*t, row, "Lower"), std::exp(b - q * se), 1e-5 * std::exp(b - q * se)) << what;
    EXPECT_NEAR(number(*t, row, "Upper"), std::exp(b + q * se), 1e-5 * std::exp(b + q * se)) << what;
    EXPECT_EQ(number(*t, row, "DF"), 38) << what;
    EXPECT_EQ(number(*t, row, "Alpha"), 0.05) << what;
    row++;
  }
}

TEST(TvlOddsRatios, InterceptOnlyPrintsNothingAndNointWithOneCovariateOneRow) {
  EXPECT_EQ(oddsRatios("cbpp.csv", "; model incidence/size = / dist=binomial;"), nullptr);
  const auto* t = oddsRatios("cbpp.csv", "; model incidence/size = size / dist=binomial noint;");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 1u);
  EXPECT_EQ(text(*t, 0, "Effect"), "size");
}

// Log odds ratios beyond the range of exp give missing ratios (a binary
// model; 0 would be the generalized logit's for -710), and a cumulative
// model has no rows for its thresholds.
TEST(TvlOddsRatios, EstimatesBeyondTheRangeOfExpAndACumulativeModel) {
  const auto* t = oddsRatios("cbpp.csv", "; class period; model incidence/size = period / dist=binomial;",
                             [](TvlProcState* s) {
                               s->fixedSolution[1] = 710;
                               s->fixedSolution[2] = -710;
                             });
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 3u);
  EXPECT_TRUE(std::isnan(number(*t, 0, "Estimate")));
  EXPECT_TRUE(std::isnan(number(*t, 1, "Estimate")));
  EXPECT_GT(number(*t, 2, "Estimate"), 0);
  const json ref = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-output/tables.json")));
  const double slope = ref["multinomial"]["cumulative"]["slope"].get<double>();
  t = oddsRatios("mtcars.csv", "; model gear = mpg / dist=multinomial link=cumlogit;");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 1u);
  EXPECT_EQ(text(*t, 0, "Effect"), "mpg");
  EXPECT_NEAR(number(*t, 0, "Estimate"), std::exp(slope), 1e-5 * std::exp(slope));
}

// A generalized logit (iris species coded 1 to 3): one row per category
// but the reference; a log odds ratio below the range of exp is 0.
TEST(TvlOddsRatios, GeneralizedLogitRowsPerCategory) {
  const json ref = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-output/tables.json")));
  const json& coefficients = ref["multinomial"]["glogit"]["coefficients"];
  const auto rows = qortest::readCsvRows(qortest::sharedPath("data/iris_mv.csv"));
  std::string text = "Sepal_Length,Species\n";
  for (size_t r = 1; r < rows.size(); r++)
    text += rows[r][0] + "," + (rows[r][4] == "setosa" ? "1" : rows[r][4] == "versicolor" ? "2" : "3") + "\n";
  const std::string path = writeData("iris_coded.csv", text);
  const char* model = "; model Species = Sepal_Length / dist=multinomial link=glogit; nloptions gconv=1e-12;";
  const auto* t = oddsRatiosOf(path, model);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 2u);
  for (size_t c = 0; c < 2; c++) {
    EXPECT_EQ(number(*t, c, "NumVarID"), (double)(c + 1));
    const double w = std::exp(coefficients[c][1].get<double>());
    EXPECT_NEAR(number(*t, c, "Estimate"), w, 1e-5 * w) << c;
  }
  t = oddsRatiosOf(path, model, [](TvlProcState* s) { s->fixedSolution[1] = -710; });
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(number(*t, 0, "Estimate"), 0);
}

}  // namespace tarnvel_fit_odds_ratios_test
