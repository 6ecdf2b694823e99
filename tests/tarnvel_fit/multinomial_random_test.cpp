// A cumulative logit model with a random intercept fitted end to end
// through ./qor (housing, FREQ Freq, a random intercept per Type): the
// Laplace fit against the Laplace fit of the ordinal package's clmm on the
// same data, and quadrature with one point against the Laplace fit.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fit_program.h"
#include "output/document.h"
#include "qor_test.h"
#include "table_cells.h"

namespace tarnvel_fit_multinomial_random_test {

namespace {

using qor::host::Document;

// clmm(Sat ~ Infl + Cont + (1 | Type), weights = Freq, link = "logit",
// nAGQ = 1), ordinal 2022.11-16, Sat ordered Low < Medium < High, the
// slopes' sign turned to the predictors t_k + x'b; the variance's standard
// error from that of log sd, 2 var se(log sd).
const double kThresholds[] = {-0.559830181709, 0.624620728853};
const double kSlopes[] = {-0.722306815954, 0.567340170727, -0.354153387006};  // Infl High, Infl Low, Cont High
const double kStdErrs[] = {0.21269122783, 0.21277940433, 0.12416917517, 0.10459731517, 0.09548306607};
const double kVariance = 0.142865893732, kVarianceStdErr = 2 * 0.142865893732 * 0.38253332894;
const double kMinus2LogL = 3494.3263175985;
// Its conditional modes, sign turned (Apartment, Atrium, Terrace, Tower).
const double kModes[] = {0.06482365332, -0.12691108179, 0.53611798605, -0.47364387070};

Document fit(const std::string& method, int* status) {
  return tarnvelfit::runProgramIn(
      "multinomial_random_" + method.substr(0, 4),
      "proc tarnvel data=housing method=" + method +
          "; class Infl Type Cont Sat; model Sat(order=data) = Infl Cont / dist=multinomial link=cumlogit solution; "
          "random intercept / subject=Type solution; freq Freq; run;",
      qortest::sharedPath("data"), status);
}

TEST(TarnvelMultinomialRandom, CumulativeLogitLaplaceFitIsTheClmmFit) {
  int status = -1;
  const Document doc = fit("laplace", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(qortest::cellNumber(doc, "ConvergenceStatus", 0, "Status"), 0);
  EXPECT_NEAR(qortest::cellNumber(doc, "FitStatistics", 0, "Value"), kMinus2LogL, 1e-7 * kMinus2LogL);
  // Six parameters: the thresholds, the slopes and the variance; BIC over the 4 subjects.
  EXPECT_NEAR(qortest::cellNumber(doc, "FitStatistics", 1, "Value"), kMinus2LogL + 12, 1e-7 * kMinus2LogL);
  EXPECT_NEAR(qortest::cellNumber(doc, "FitStatistics", 3, "Value"), kMinus2LogL + 6 * std::log(4.0), 1e-7 * kMinus2LogL);
  // Rows: the two thresholds, Infl High, Low, Medium (aliased), Cont High, Low (aliased).
  const size_t rows[] = {0, 1, 2, 3, 5};
  const double estimates[] = {kThresholds[0], kThresholds[1], kSlopes[0], kSlopes[1], kSlopes[2]};
  for (size_t k = 0; k < 5; k++) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(qortest::cellNumber(doc, "ParameterEstimates", rows[k], "Estimate"), estimates[k], 1e-4);
    EXPECT_NEAR(qortest::cellNumber(doc, "ParameterEstimates", rows[k], "StdErr"), kStdErrs[k], 1e-3 * kStdErrs[k]);
  }
  // Containment df, as other Laplace fits take them: the thresholds are in
  // the random intercept (4 Types less 1), the slopes get the residual df
  // 1681 - (5 + 4 - 1).
  for (size_t k = 0; k < 5; k++) EXPECT_EQ(qortest::cellNumber(doc, "ParameterEstimates", rows[k], "DF"), k < 2 ? 3 : 1673) << k;
  for (size_t aliased : {4, 6}) {
    EXPECT_EQ(qortest::cellNumber(doc, "ParameterEstimates", aliased, "Estimate"), 0);
    EXPECT_TRUE(std::isnan(qortest::cellNumber(doc, "ParameterEstimates", aliased, "StdErr")));
  }
  EXPECT_NEAR(qortest::cellNumber(doc, "CovParms", 0, "Estimate"), kVariance, 1e-4 * kVariance);
  EXPECT_NEAR(qortest::cellNumber(doc, "CovParms", 0, "StdErr"), kVarianceStdErr, 1e-3 * kVarianceStdErr);
  for (size_t i = 0; i < 4; i++) EXPECT_NEAR(qortest::cellNumber(doc, "SolutionR", i, "Estimate"), kModes[i], 1e-4) << i;
  // One quadrature point is the Laplace approximation.
  const Document quad = fit("quad(qpoints=1)", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NEAR(qortest::cellNumber(quad, "FitStatistics", 0, "Value"),
              qortest::cellNumber(doc, "FitStatistics", 0, "Value"), 1e-9 * kMinus2LogL);
  for (size_t k = 0; k < 5; k++)
    EXPECT_NEAR(qortest::cellNumber(quad, "ParameterEstimates", rows[k], "Estimate"),
                qortest::cellNumber(doc, "ParameterEstimates", rows[k], "Estimate"), 1e-5);
}

// A generalized logit with a random intercept per category (GROUP= the
// response): the reference category's variance, which no observation
// informs, is held at its start (the covariance of the estimates could not
// be computed). The fit converges to the same -2 log L from another start
// with another held value for it, and the held parameter is not counted.
TEST(TarnvelMultinomialRandom, GeneralizedLogitHoldsTheReferenceCategorysVariance) {
  const std::string program =
      "proc tarnvel data=housing method=laplace; class Infl Type Cont Sat; "
      "model Sat = Infl Cont / dist=multinomial link=glogit solution; random intercept / subject=Type group=Sat; "
      "freq Freq; ";
  int status = -1;
  const Document doc = tarnvelfit::runProgramIn("multinomial_random_glogit", program + "run;", qortest::sharedPath("data"), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(qortest::cellNumber(doc, "ConvergenceStatus", 0, "Status"), 0);
  const double marginal = qortest::cellNumber(doc, "FitStatistics", 0, "Value");
  EXPECT_LT(qortest::cellNumber(doc, "CondFitStatistics", 0, "Value"), marginal);
  // Eight fixed effects and two variances.
  EXPECT_NEAR(qortest::cellNumber(doc, "FitStatistics", 1, "Value"), marginal + 20, 1e-9 * marginal);
  EXPECT_EQ(qortest::cellNumber(doc, "CovParms", 2, "Estimate"), 1);
  EXPECT_TRUE(std::isnan(qortest::cellNumber(doc, "CovParms", 2, "StdErr")));
  for (size_t k = 0; k < 2; k++) EXPECT_GT(qortest::cellNumber(doc, "CovParms", k, "StdErr"), 0);
  const Document other = tarnvelfit::runProgramIn("multinomial_random_glogit_parms",
                                                  program + "parms (0.3) (0.01) (5) / hold=3; run;",
                                                  qortest::sharedPath("data"), &status);
  EXPECT_EQ(status, 0);
  EXPECT_NEAR(qortest::cellNumber(other, "FitStatistics", 0, "Value"), marginal, 1e-6);
  for (size_t k = 0; k < 2; k++)
    EXPECT_NEAR(qortest::cellNumber(other, "CovParms", k, "Estimate"), qortest::cellNumber(doc, "CovParms", k, "Estimate"),
                1e-4);
  EXPECT_EQ(qortest::cellNumber(other, "CovParms", 2, "Estimate"), 5);
}

// COVTEST ZEROG refits without the random effects: the fit of the fixed
// effects alone (its thresholds' increments from the point's thresholds;
// it wrote the fixed fit's point past a block sized for the non-multinomial
// layout and corrupted the heap).
TEST(TarnvelMultinomialRandom, CovtestZeroGRefitsTheModelWithoutRandomEffects) {
  int status = -1;
  const std::string model =
      "class Infl Type Cont Sat; model Sat(order=data) = Infl Cont / dist=multinomial link=cumlogit; freq Freq; ";
  const Document doc = tarnvelfit::runProgramIn(
      "multinomial_random_covtest",
      "proc tarnvel data=housing method=laplace; " + model + "random intercept / subject=Type; covtest zerog; run;",
      qortest::sharedPath("data"), &status);
  EXPECT_EQ(status, 0);
  const Document fixed = tarnvelfit::runProgramIn("multinomial_random_fixed", "proc tarnvel data=housing; " + model + "run;",
                                                  qortest::sharedPath("data"), &status);
  EXPECT_EQ(status, 0);
  const double restricted = qortest::cellNumber(fixed, "FitStatistics", 0, "Value");
  ASSERT_NE(doc.findTable("Covtests"), nullptr);
  const qor::host::OutputTable& t = *doc.findTable("Covtests");
  EXPECT_NEAR(t.rows[0][(size_t)t.columnIndex("ChiSq")].number,
              restricted - qortest::cellNumber(doc, "FitStatistics", 0, "Value"), 1e-6);
}

// PARMS starts the point's fixed effects in the multinomial layout (no
// point of the grid could be evaluated): the variance held at 0.2, the fit
// lies between the free fit and the fit without random effects.
TEST(TarnvelMultinomialRandom, ParmsHoldsTheVariance) {
  int status = -1;
  const Document doc = tarnvelfit::runProgramIn(
      "multinomial_random_parms",
      "proc tarnvel data=housing method=laplace; class Infl Type Cont Sat; "
      "model Sat(order=data) = Infl Cont / dist=multinomial link=cumlogit; random intercept / subject=Type; "
      "freq Freq; parms (0.2) / hold=1; run;",
      qortest::sharedPath("data"), &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(qortest::cellNumber(doc, "ConvergenceStatus", 0, "Status"), 0);
  EXPECT_EQ(qortest::cellNumber(doc, "CovParms", 0, "Estimate"), 0.2);
  const double m2ll = qortest::cellNumber(doc, "FitStatistics", 0, "Value");
  EXPECT_GT(m2ll, kMinus2LogL + 1e-3);
  EXPECT_LT(m2ll, 3535.05938);
}

// BY groups fit each group on its own: housing by Cont (its rows in their
// order within each group) against clmm's fits of the two subsets.
TEST(TarnvelMultinomialRandom, EachByGroupIsItsOwnFit) {
  std::istringstream in(qortest::readFile(qortest::sharedPath("data/housing.csv")));
  std::string header, line;
  std::getline(in, header);
  std::vector<std::string> high, low;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // The fourth field, Cont.
    size_t at = 0;
    for (int k = 0; k < 3; k++) at = line.find(',', at) + 1;
    (line.compare(at, 6, "\"High\"") == 0 ? high : low).push_back(line);
  }
  const std::string dir = tarnvelfit::runDirectory() + "/by_cont";
  std::filesystem::create_directories(dir);
  {
    std::ofstream out(dir + "/housing.csv");
    out << header << "\n";
    for (const auto* rows : {&high, &low})
      for (const std::string& r : *rows) out << r << "\n";
  }
  int status = -1;
  const Document doc = tarnvelfit::runProgramIn(
      "multinomial_random_by",
      "proc tarnvel data=housing method=laplace; class Infl Type Sat; "
      "model Sat(order=data) = Infl / dist=multinomial link=cumlogit; random intercept / subject=Type; "
      "freq Freq; by Cont; run;",
      dir, &status);
  EXPECT_EQ(status, 0);
  const qor::host::OutputTable* first = doc.findTable("FitStatistics", 0);
  const qor::host::OutputTable* second = doc.findTable("FitStatistics", 1);
  ASSERT_TRUE(first && second);
  EXPECT_NEAR(qortest::cellNumber(*first, 0, "Value"), 1991.84345593, 1e-7 * 1991.8);
  EXPECT_NEAR(qortest::cellNumber(*second, 0, "Value"), 1497.8188683589, 1e-7 * 1497.8);
}

}  // namespace

}  // namespace tarnvel_fit_multinomial_random_test
