// The distribution's scale of a Laplace or quadrature fit is printed as the
// "Scale" row of CovParms, after the covariance parameters, with its standard
// error from 2 H^-1 of the marginal objective. References: the independent
// Laplace fits of the shared reference (the negative binomial k against
// glmmTMB's 1/theta, the normal residual variance against lmer's ML fit).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "fit_program.h"
#include "output/document.h"
#include "qor_test.h"

namespace tarnvel_fit_laplace_scale_row_test {

namespace {

using nlohmann::json;
using qor::host::Document;
using qor::host::OutputTable;

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

TEST(TarnvelLaplaceScaleRow, ScaleFollowsTheCovarianceParametersWithItsStandardError) {
  const json all = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-fit/laplace.json")));
  const struct {
    const char* key;
    size_t covParms;  // rows before the scale
  } cases[] = {{"grouseticks_negbin_laplace", 1}, {"sleepstudy_laplace", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const json& ref = all[c.key];
    const json& at = ref["at"][0];
    const size_t last = at["point"].size() - 1;
    const Document doc = tarnvelfit::runProgram(c.key, ref["program"].get<std::string>());
    const OutputTable* t = doc.findTable("CovParms");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->rows.size(), c.covParms + 1);
    const int name = t->columnIndex("CovParm"), est = t->columnIndex("Estimate"), se = t->columnIndex("StdErr");
    ASSERT_GE(std::min({name, est, se}), 0);
    const auto& row = t->rows[c.covParms];
    EXPECT_EQ(trimmed(row[(size_t)name].text), "Scale");
    const double want = ref["fit"]["estimate"][last].get<double>(), wantSe = at["stderr"][last].get<double>();
    EXPECT_NEAR(row[(size_t)est].number, want, 1e-4 * want);
    EXPECT_NEAR(row[(size_t)se].number, wantSe, 1e-3 * wantSe);
  }
  // A pseudo-likelihood fit keeps its scale as the "Residual" parameter and
  // prints no "Scale" row.
  const Document pl = tarnvelfit::runProgram(
      "sleepstudy_pl", "proc tarnvel data=sleepstudy; class Subject; model Reaction = Days; "
                       "random intercept / subject=Subject; run;");
  const OutputTable* t = pl.findTable("CovParms");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 2u);
  EXPECT_EQ(trimmed(t->rows[1][(size_t)t->columnIndex("CovParm")].text), "Residual");
}

}  // namespace

}  // namespace tarnvel_fit_laplace_scale_row_test
