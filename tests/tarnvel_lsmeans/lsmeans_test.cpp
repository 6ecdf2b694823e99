// LSMEANS after a Laplace fit of cbpp, end to end through ./qor and read
// back from the JSON document: the LS-means with their mean-scale columns,
// the test of equal LS-means, the Tukey and Dunnett differences with odds
// ratios, and the adjustments whose p-values have closed forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "fit_program.h"
#include "fixture_program.h"
#include "output/document.h"
#include "qor/status.h"
#include "qor_test.h"

namespace tarnvel_lsmeans_lsmeans_test {

namespace {

using nlohmann::json;
using qor::host::Document;
using qor::host::OutputTable;
using tarnvellsm::cell;
using tarnvellsm::countInLog;
using tarnvellsm::text;

const char* kFit =
    "proc tarnvel data=cbpp method=laplace nothreads; class herd period; "
    "model incidence/size = period / dist=binomial ddfm=none; random intercept / subject=herd; ";

const json& cbpp() {
  static const json all =
      json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-inference/inference.json")));
  return all["cbpp"];
}


// The README's tolerances: estimates absolute, the rest relative (p-values
// also absolute, for the tiny ones).
void near(double got, double want, double tol, bool relative, const std::string& what) {
  const double bound = relative ? tol * std::fabs(want) : tol;
  EXPECT_NEAR(got, want, std::max(bound, relative ? 1e-12 : 0.0)) << what;
}
const OutputTable* nthTable(const Document& d, const std::string& name, int n) {
  const OutputTable* t = d.findTable(name, n);
  EXPECT_NE(t, nullptr) << name << " " << n;
  return t;
}

TEST(TarnvelLsmeans, CbppLsmeansDifferencesAndTheirAdjustmentsEqualTheReference) {
  const json& c = cbpp();
  const Document d = tarnvelfit::runProgram(
      "cbpp_lsmeans", std::string(kFit) +
                          "lsmeans period / diff=all adjust=tukey cl ilink oddsratio ftest; "
                          "lsmeans period / diff=control('1') adjust=dunnett; run;");
  const OutputTable* lsm = nthTable(d, "LSMeans", 0);
  ASSERT_NE(lsm, nullptr);
  ASSERT_EQ(lsm->rows.size(), 4u);
  for (size_t i = 0; i < 4; i++) {
    const json& w = c["lsmeans"][i];
    const std::string at = "LSMeans row " + std::to_string(i);
    EXPECT_EQ(text(lsm, i, "period"), w["period"].get<std::string>());
    near(cell(lsm, i, "Estimate"), w["estimate"], 1e-5, false, at + " Estimate");
    near(cell(lsm, i, "StdErr"), w["stderr"], 1e-4, true, at + " StdErr");
    near(cell(lsm, i, "tValue"), w["t"], 1e-4, true, at + " tValue");
    EXPECT_NEAR(cell(lsm, i, "Probt"), w["p"].get<double>(), std::max(1e-4 * w["p"].get<double>(), 1e-8)) << at;
    near(cell(lsm, i, "Lower"), w["lower"], 1e-5, false, at + " Lower");
    near(cell(lsm, i, "Upper"), w["upper"], 1e-5, false, at + " Upper");
    near(cell(lsm, i, "Mu"), w["mu"], 1e-5, false, at + " Mu");
    near(cell(lsm, i, "StdErrMu"), w["stderr_mu"], 1e-4, true, at + " StdErrMu");
    near(cell(lsm, i, "LowerMu"), w["lower_mu"], 1e-5, false, at + " LowerMu");
    near(cell(lsm, i, "UpperMu"), w["upper_mu"], 1e-5, false, at + " UpperMu");
  }
  // The second statement's LS-means carry no limits or mean-scale values.
  const OutputTable* lsm2 = nthTable(d, "LSMeans", 1);
  ASSERT_NE(lsm2, nullptr);
  EXPECT_TRUE(std::isnan(cell(lsm2, 0, "Mu")));
  EXPECT_TRUE(std::isnan(cell(lsm2, 0, "Lower")));

  const OutputTable* f = nthTable(d, "LSMeansFtest", 0);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->rows.size(), 1u);
  EXPECT_EQ(cell(f, 0, "NumDF"), 3);
  near(cell(f, 0, "FValue"), c["lsmeans_ftest"]["F"], 1e-4, true, "FValue");
  near(cell(f, 0, "ProbF"), c["lsmeans_ftest"]["p"], 1e-4, true, "ProbF");

  // Tukey: the pairs in the order (1,2), (1,3), ..., (3,4).
  const OutputTable* t = nthTable(d, "Diffs", 0);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 6u);
  EXPECT_NE(t->title().find("Tukey"), std::string::npos) << t->title();
  const char* const est[] = {"estimate", "lower", "upper", "adjlower", "adjupper"};
  const char* const estCol[] = {"Estimate", "Lower", "Upper", "AdjLower", "AdjUpper"};
  const char* const ratio[] = {"oddsratio", "lower_or", "upper_or", "adjlower_or", "adjupper_or"};
  const char* const ratioCol[] = {"OddsRatio", "LowerOR", "UpperOR", "AdjLowerOR", "AdjUpperOR"};
  for (size_t i = 0; i < 6; i++) {
    const json& w = c["diffs_tukey"][i];
    const std::string at = "Diffs row " + std::to_string(i);
    EXPECT_EQ(text(t, i, "period"), w["level"].get<std::string>()) << at;
    EXPECT_EQ(text(t, i, "_period"), w["level2"].get<std::string>()) << at;
    EXPECT_EQ(text(t, i, "Adjustment").substr(0, 5), "Tukey") << at;
    for (int k = 0; k < 5; k++) near(cell(t, i, estCol[k]), w[est[k]], 1e-5, false, at + " " + estCol[k]);
    for (int k = 0; k < 5; k++) near(cell(t, i, ratioCol[k]), w[ratio[k]], 1e-4, true, at + " " + ratioCol[k]);
    near(cell(t, i, "StdErr"), w["stderr"], 1e-4, true, at + " StdErr");
    near(cell(t, i, "Probt"), w["p"], 1e-4, true, at + " Probt");
    near(cell(t, i, "Adjp"), w["adjp"], 1e-4, true, at + " Adjp");
  }
  // Dunnett: each level against level 1.
  const OutputTable* u = nthTable(d, "Diffs", 1);
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(u->rows.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    const json& w = c["diffs_dunnett"][i];
    EXPECT_EQ(text(u, i, "period"), std::to_string(i + 2));
    EXPECT_EQ(text(u, i, "_period"), "1");
    EXPECT_NEAR(cell(u, i, "Adjp"), w["adjp"].get<double>(), 1e-4) << i;
  }
}

// The single-step adjustments against their closed forms from the
// unadjusted rows of the same statement (six differences of four means).
// The df of an LS-mean and of a difference are the effect's denominator df
// of the tests of the fixed effects: containment (38) and residual (52) on
// the cbpp Laplace fit, the DDF= value when one is given. (They were missing,
// with normal p-values, once the df pass gave the tests their df.)
TEST(TarnvelLsmeans, LsmeansAndLsmestimateAtTheirAtValues) {
  // distance = Sex + age: an LS-mean at age a is b0 + b(Sex) + a b(age),
  // from the parameter estimates. AT age=10 moves LSMEANS and LSMESTIMATE
  // alike; AT MEANS is the balanced ages' mean, 11, as with no AT.
  std::string log;
  const Document d = tarnvelfit::runProgramIn(
      "lsm_at",
      "proc tarnvel data=orthodont nothreads; class Sex; model distance = Sex age / solution;"
      "lsmeans Sex / at age=10; lsmeans Sex / at means; lsmeans Sex;"
      "lsmestimate Sex 'f' 1 0, 'd' 1 -1 / at age=10; lsmestimate Sex 'f' 1 0 / at means;"
      "lsmestimate Sex 'f' 1 0, 'd' 1 -1 / at distance=10; run;",
      qortest::sharedPath("data"), nullptr, &log);
  const OutputTable* sol = d.findTable("ParameterEstimates");
  ASSERT_NE(sol, nullptr) << log;
  const double b0 = cell(sol, 0, "Estimate"), female = cell(sol, 1, "Estimate"), age = cell(sol, 3, "Estimate");
  ASSERT_EQ(text(sol, 1, "Sex"), "Female");
  const OutputTable* at10 = d.findTable("LSMeans", 0);
  const OutputTable* atMeans = d.findTable("LSMeans", 1);
  const OutputTable* plain = d.findTable("LSMeans", 2);
  ASSERT_NE(at10, nullptr);
  ASSERT_NE(atMeans, nullptr);
  ASSERT_NE(plain, nullptr);
  EXPECT_NEAR(cell(at10, 0, "Estimate"), b0 + female + 10 * age, 1e-9);
  EXPECT_NEAR(cell(at10, 1, "Estimate"), b0 + 10 * age, 1e-9);
  for (size_t i = 0; i < 2; i++) {
    EXPECT_NEAR(cell(atMeans, i, "Estimate"), cell(plain, i, "Estimate"), 1e-12) << i;
    EXPECT_NEAR(cell(atMeans, i, "Estimate"), b0 + (i == 0 ? female : 0) + 11 * age, 1e-9) << i;
  }
  const OutputTable* e10 = d.findTable("LSMEstimates", 0);
  const OutputTable* eMeans = d.findTable("LSMEstimates", 1);
  ASSERT_NE(e10, nullptr);
  ASSERT_NE(eMeans, nullptr);
  EXPECT_NEAR(cell(e10, 0, "Estimate"), b0 + female + 10 * age, 1e-9);
  EXPECT_NEAR(cell(e10, 0, "StdErr"), cell(at10, 0, "StdErr"), 1e-9);
  // A difference does not move with the covariate.
  EXPECT_NEAR(cell(e10, 1, "Estimate"), female, 1e-9);
  EXPECT_NEAR(cell(eMeans, 0, "Estimate"), b0 + female + 11 * age, 1e-9);
  // An AT variable that is not a covariate of the model skips its statement.
  EXPECT_EQ(d.findTable("LSMEstimates", 2), nullptr);
  EXPECT_EQ(countInLog(log, "LSMESTIMATE"), 1) << log;
}

// Unbalanced cells of a and b with a covariate x.
const char* kUnbalanced =
    "y,a,b,x\n"
    "3.3997,a,p,6.229\n"
    "2.9913,a,p,9.425\n"
    "4.1739,a,p,7.399\n"
    "4.2487,a,q,4.656\n"
    "4.9984,a,q,9.434\n"
    "1.2215,a,q,1.132\n"
    "4.4033,a,q,4.691\n"
    "6.0483,a,q,5.739\n"
    "2.7205,a,q,0.131\n"
    "6.9574,a,q,9.163\n"
    "6.0237,b,p,7.657\n"
    "4.0608,b,p,1.388\n"
    "4.5115,b,p,6.175\n"
    "5.5282,b,p,8.714\n"
    "3.4496,b,p,2.095\n"
    "9.7659,b,q,8.724\n"
    "5.8658,b,q,2.893\n"
    "5.4129,c,p,6.778\n"
    "5.2468,c,p,2.048\n"
    "6.3111,c,p,9.666\n"
    "6.2893,c,p,8.937\n"
    "4.5664,c,p,1.660\n"
    "4.3598,c,p,1.457\n"
    "7.2495,c,q,6.031\n"
    "4.1162,c,q,0.034\n"
    "4.9232,c,q,3.100\n"
    "6.9092,c,q,8.185\n";

TEST(TarnvelLsmeans, ObservedMarginsByLevelCovAndCorrOfLsmeansAndLsmestimate) {
  // y = a + b + x. BYLEVEL: each level's LS-mean is the mean of the fitted
  // values of its observations, which (a in the model) is the mean of their
  // y. OBSMARGINS: b weighed by its overall margins, x at its mean. The
  // LSMESTIMATE rows give the same as the LS-means they pick, and COV and
  // CORR the covariance and correlation of the rows.
  const auto r = tarnvellsm::runOnData(
      "lsm_margins",
      "proc tarnvel data=ub; class a b; model y = a b x / solution;"
      "lsmeans a / om; lsmeans a / bylevel;"
      "lsmestimate a 'a' 1 0 0, 'b-c' 0 1 -1 / om cov corr; lsmestimate a 'a' 1 0 0, 'b-c' 0 1 -1 / bylevel;"
      "run;",
      "ub", kUnbalanced);
  const OutputTable* om = r.doc.findTable("LSMeans", 0);
  const OutputTable* byLevel = r.doc.findTable("LSMeans", 1);
  const OutputTable* eOm = r.doc.findTable("LSMEstimates", 0);
  const OutputTable* eByLevel = r.doc.findTable("LSMEstimates", 1);
  const OutputTable* sol = r.doc.findTable("ParameterEstimates");
  ASSERT_NE(om, nullptr) << r.log;
  ASSERT_NE(byLevel, nullptr);
  ASSERT_NE(eOm, nullptr);
  ASSERT_NE(eByLevel, nullptr);
  ASSERT_NE(sol, nullptr);
  // The data's own sums.
  std::vector<double> ySum(3, 0), n(3, 0);
  double xSum = 0, total = 0, p = 0;
  std::istringstream in(kUnbalanced);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream cells(line);
    for (std::string c; std::getline(cells, c, ',');) f.push_back(c);
    const int a = f[1][0] - 'a';
    ySum[(size_t)a] += std::stod(f[0]);
    n[(size_t)a] += 1;
    xSum += std::stod(f[3]);
    total += 1;
    if (f[2] == "p") p += 1;
  }
  for (size_t i = 0; i < 3; i++) EXPECT_NEAR(cell(byLevel, i, "Estimate"), ySum[i] / n[i], 1e-9) << i;
  const double b0 = cell(sol, 0, "Estimate"), bp = cell(sol, 4, "Estimate"), bx = cell(sol, 6, "Estimate");
  ASSERT_EQ(text(sol, 4, "b"), "p");
  for (size_t i = 0; i < 3; i++)
    EXPECT_NEAR(cell(om, i, "Estimate"), b0 + cell(sol, i + 1, "Estimate") + bp * p / total + bx * xSum / total, 1e-9)
        << i;
  EXPECT_NEAR(cell(eOm, 0, "Estimate"), cell(om, 0, "Estimate"), 1e-9);
  EXPECT_NEAR(cell(eOm, 1, "Estimate"), cell(om, 1, "Estimate") - cell(om, 2, "Estimate"), 1e-9);
  EXPECT_NEAR(cell(eByLevel, 0, "Estimate"), ySum[0] / n[0], 1e-9);
  EXPECT_NEAR(cell(eByLevel, 1, "Estimate"), ySum[1] / n[1] - ySum[2] / n[2], 1e-9);
  EXPECT_EQ(text(eOm, 0, "Margins"), "WORK.UB");
  EXPECT_EQ(text(eByLevel, 0, "ByLevel"), "Yes");
  for (size_t i = 0; i < 2; i++) {
    const double se = cell(eOm, i, "StdErr");
    EXPECT_NEAR(cell(eOm, i, i == 0 ? "Cov1" : "Cov2"), se * se, 1e-12) << i;
    EXPECT_NEAR(cell(eOm, i, i == 0 ? "Corr1" : "Corr2"), 1.0, 1e-12) << i;
  }
  EXPECT_NEAR(cell(eOm, 0, "Cov2"), cell(eOm, 1, "Cov1"), 1e-15);
  EXPECT_NEAR(cell(eOm, 0, "Corr2"), cell(eOm, 0, "Cov2") / (cell(eOm, 0, "StdErr") * cell(eOm, 1, "StdErr")), 1e-12);
  // The statement without COV carries the columns, missing.
  EXPECT_TRUE(std::isnan(cell(eByLevel, 0, "Cov1")));
}

TEST(TarnvelLsmeans, AnomWeightDesignCentresOnThePlainMeanOfTheLsmeans) {
  // ANOM differences are l_j less a weighted average of the LS-means: by
  // default weighted by their inverse variances (unequal on unbalanced
  // cells), under ANOMWEIGHT=DESIGN alike.
  const auto r = tarnvellsm::runOnData("lsm_anomweight",
                                       "proc tarnvel data=ub; class a b; model y = a b x;"
                                       "lsmeans a / diff=anom; lsmeans a / diff=anom anomweight=design; run;",
                                       "ub", kUnbalanced);
  const OutputTable* lsm = r.doc.findTable("LSMeans", 0);
  const OutputTable* weighted = r.doc.findTable("Diffs", 0);
  const OutputTable* design = r.doc.findTable("Diffs", 1);
  ASSERT_NE(lsm, nullptr) << r.log;
  ASSERT_NE(weighted, nullptr);
  ASSERT_NE(design, nullptr);
  double mean = 0;
  for (size_t i = 0; i < 3; i++) mean += cell(lsm, i, "Estimate") / 3;
  for (size_t i = 0; i < 3; i++) EXPECT_NEAR(cell(design, i, "Estimate"), cell(lsm, i, "Estimate") - mean, 1e-9) << i;
  EXPECT_GT(std::fabs(cell(weighted, 0, "Estimate") - cell(design, 0, "Estimate")), 0.01);
}

TEST(TarnvelLsmeans, LsmeansTakeTheDenominatorDfOfTheirEffect) {
  const struct {
    const char* option;
    double df;
  } cases[] = {{"", 38}, {" ddfm=residual", 52}, {" ddf=17", 17}};
  for (const auto& c : cases) {
    const Document doc = tarnvelfit::runProgram(
        "lsm_df", std::string("proc tarnvel data=cbpp method=laplace nothreads; class herd period; "
                              "model incidence/size = period / dist=binomial") +
                      c.option + "; random intercept / subject=herd; lsmeans period / diff; run;");
    const OutputTable* t3 = doc.findTable("Tests3");
    const OutputTable* lsm = doc.findTable("LSMeans");
    const OutputTable* diffs = doc.findTable("Diffs");
    ASSERT_TRUE(t3 && lsm && diffs) << c.option;
    EXPECT_EQ(cell(t3, 0, "DenDF"), c.df) << c.option;
    for (size_t i = 0; i < lsm->rows.size(); i++) EXPECT_EQ(cell(lsm, i, "DF"), c.df) << c.option << " " << i;
    for (size_t i = 0; i < diffs->rows.size(); i++) EXPECT_EQ(cell(diffs, i, "DF"), c.df) << c.option << " " << i;
  }
}

TEST(TarnvelLsmeans, SingleStepAdjustmentsFollowFromTheUnadjustedPValues) {
  const Document d = tarnvelfit::runProgram(
      "cbpp_adjust", std::string(kFit) +
                         "lsmeans period / adjust=bon; lsmeans period / adjust=sidak; "
                         "lsmeans period / adjust=scheffe; lsmeans period / diff=controll('2') adjust=bon cl; run;");
  for (int s = 0; s < 3; s++) {
    const OutputTable* t = nthTable(d, "Diffs", s);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->rows.size(), 6u);
    for (size_t i = 0; i < 6; i++) {
      const double p = cell(t, i, "Probt"), z = cell(t, i, "tValue");
      double want = 0;
      if (s == 0) want = std::min(1.0, 6 * p);
      if (s == 1) want = 1 - std::pow(1 - p, 6);
      // Scheffe over the three-dimensional contrast space: chi-square(3) tail of z^2.
      if (s == 2) want = std::erfc(std::sqrt(z * z / 2)) + std::sqrt(2 * z * z / M_PI) * std::exp(-z * z / 2);
      EXPECT_NEAR(cell(t, i, "Adjp"), want, 1e-6 + 1e-6 * want) << s << " " << i;
    }
  }
  // CONTROLL with control 2: rows (2,1), (2,3), (2,4), control minus level,
  // upper tail, the adjusted upper limit open.
  const OutputTable* t = nthTable(d, "Diffs", 3);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 3u);
  const char* const other[] = {"1", "3", "4"};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(text(t, i, "period"), "2");
    EXPECT_EQ(text(t, i, "_period"), other[i]);
    EXPECT_EQ(text(t, i, "Tails"), "Upper");
    const double z = cell(t, i, "tValue");
    EXPECT_NEAR(cell(t, i, "Probt"), 0.5 * std::erfc(z / std::sqrt(2.0)), 1e-9);
    EXPECT_NEAR(cell(t, i, "Adjp"), std::min(1.0, 3 * cell(t, i, "Probt")), 1e-9);
    EXPECT_EQ(qorMissingLetter(cell(t, i, "AdjUpper")), 'I');
    EXPECT_EQ(qorMissingLetter(cell(t, i, "Upper")), 'I');
  }
  // The all-pairs tables of the same call show the Tails column as "Both".
  EXPECT_EQ(text(nthTable(d, "Diffs", 0), 0, "Tails"), "Both");
}

// SMM at infinite df is Sidak's adjustment; STEPDOWN of Bonferroni's is
// Holm's; SIMULATE with SEED= gives the same p-values in a second run, lies
// within its accuracy of Tukey's, and a second SIMULATE statement continues
// the random stream (other draws, the same accuracy).
TEST(TarnvelLsmeans, SmmStepdownAndSimulatedAdjustments) {
  const std::string program = std::string(kFit) +
                              "lsmeans period / adjust=smm; lsmeans period / adjust=bon stepdown;"
                              "lsmeans period / adjust=tukey; lsmeans period / adjust=simulate(seed=4711);"
                              "lsmeans period / adjust=simulate; run;";
  const Document d = tarnvelfit::runProgram("cbpp_simulate", program);
  const OutputTable* smm = nthTable(d, "Diffs", 0);
  const OutputTable* holm = nthTable(d, "Diffs", 1);
  const OutputTable* tukey = nthTable(d, "Diffs", 2);
  const OutputTable* sim = nthTable(d, "Diffs", 3);
  const OutputTable* sim2 = nthTable(d, "Diffs", 4);
  ASSERT_TRUE(smm && holm && tukey && sim && sim2);
  std::vector<std::pair<double, size_t>> sorted;
  for (size_t i = 0; i < 6; i++) {
    const double p = cell(smm, i, "Probt");
    EXPECT_NEAR(cell(smm, i, "Adjp"), 1 - std::pow(1 - p, 6), 1e-6) << i;
    sorted.push_back({cell(holm, i, "Probt"), i});
  }
  EXPECT_EQ(text(holm, 0, "Adjustment").substr(0, 8), "Stepdown");
  std::sort(sorted.begin(), sorted.end());
  double running = 0;
  for (size_t j = 0; j < 6; j++) {
    running = std::max(running, std::min(1.0, (6.0 - (double)j) * sorted[j].first));
    EXPECT_NEAR(cell(holm, sorted[j].second, "Adjp"), running, 1e-9) << j;
  }
  bool differs = false;
  for (size_t i = 0; i < 6; i++) {
    // The sample size is planned for the accuracy ACC=0.005 of p-values
    // near alpha; far from it (p about 0.6) the error is some times larger.
    const double t = cell(tukey, i, "Adjp"), bound = t < 0.1 ? 0.005 : 0.04;
    EXPECT_NEAR(cell(sim, i, "Adjp"), t, bound) << i;
    EXPECT_NEAR(cell(sim2, i, "Adjp"), t, bound) << i;
    differs = differs || cell(sim, i, "Adjp") != cell(sim2, i, "Adjp");
  }
  EXPECT_TRUE(differs) << "the second statement drew the first one's samples again";
  const Document again = tarnvelfit::runProgram("cbpp_simulate_again", program);
  for (int s = 3; s < 5; s++)
    for (size_t i = 0; i < 6; i++)
      EXPECT_EQ(cell(nthTable(again, "Diffs", s), i, "Adjp"), cell(nthTable(d, "Diffs", s), i, "Adjp")) << s << i;
}

}  // namespace

}  // namespace tarnvel_lsmeans_lsmeans_test
