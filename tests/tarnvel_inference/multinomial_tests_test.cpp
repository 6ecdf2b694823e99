// The tests of the fixed effects of multinomial models without random
// effects, end to end through ./qor and read from the JSON document: the
// Wald chi-squares of Type 3 against the reference covariances of the
// cumulative and generalized-logit housing fits, Type 1 against the
// sequential components of the reference information, and, with an
// interaction whose aliased columns the hypotheses must carry, against
// R's polr and multinom with sum-to-zero coding.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "dense_inference.h"
#include "driver/tvl_driver.h"
#include "state/tvl_stages.h"
#include "fit_program.h"
#include "inference/tvl_tests.h"
#include "output/document.h"
#include "qor/runtime/osk_bridge.h"
#include "qor_test.h"
#include "table_cells.h"
#include "state/tvl_state.h"

namespace tarnvel_inference_multinomial_tests_test {

namespace {

using nlohmann::json;
using qor::host::Document;
using qor::host::OutputTable;
using tvlinf::Mat;

std::string text(const OutputTable& t, size_t row, const std::string& column) {
  const int c = t.columnIndex(column);
  if (c < 0 || row >= t.rows.size()) return "";
  std::string s = t.rows[row][(size_t)c].text;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// housing.csv with Sat coded 1 < 2 < 3 in the order Low, Medium, High of
// the reference fits, in a directory of the test's own.
std::string orderedHousing() {
  const std::string dir = tarnvelfit::runDirectory() + "/housing_ordered";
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

// b' V^-1 b over the parameters idx of the reference fit.
double wald(const json& fit, const std::vector<int>& idx) {
  const int n = (int)idx.size();
  Mat V = tvlinf::zeros(n, n);
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) V[i][j] = fit["cov"][idx[i]][idx[j]].get<double>();
  const Mat W = tvlinf::inverse(V);
  double q = 0;
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) q += fit["estimate"][idx[i]].get<double>() * W[i][j] * fit["estimate"][idx[j]].get<double>();
  return q;
}

struct EffectTest {
  const char* effect;
  double numDf;
  double chiSq;
};

void expectTests(const Document& doc, const std::string& table, const std::vector<EffectTest>& want, double denDf,
                 double tol) {
  SCOPED_TRACE(table);
  const OutputTable* t = doc.findTable(table);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), want.size());
  for (size_t e = 0; e < want.size(); e++) {
    SCOPED_TRACE(want[e].effect);
    EXPECT_EQ(text(*t, e, "Effect"), want[e].effect);
    EXPECT_EQ(qortest::cellNumber(*t, e, "NumDF"), want[e].numDf);
    EXPECT_EQ(qortest::cellNumber(*t, e, "DenDF"), denDf);
    const double chi = qortest::cellNumber(*t, e, "ChiSq");
    EXPECT_NEAR(chi, want[e].chiSq, tol * want[e].chiSq);
    EXPECT_NEAR(qortest::cellNumber(*t, e, "FValue"), chi / want[e].numDf, 1e-12 * chi);
  }
}

const json& fixedReference(const std::string& key) {
  static const json ref = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-fit/fixed.json")));
  return ref[key];
}

}  // namespace

// Cumulative logit on the ordered housing data: Type 3 (= Type 2 without
// interactions) is the Wald chi-square of each effect's parameters under
// the reference covariance; Type 1 is the sum of squares of the effect's
// components of R b, R the Cholesky root of the reference information over
// thresholds and columns; the df are those of the parameter estimates.
TEST(TarnvelMultinomialTests, CumulativeLogitTypesOneToThreeAgainstTheReferenceFit) {
  const json& fit = fixedReference("housing_cumlogit")["fit"];
  const json& at = fixedReference("housing_cumlogit")["at"][0];
  int status = -1;
  const Document doc = tarnvelfit::runProgramOn(
      orderedHousing(), "housing_cum_tests",
      "proc tarnvel data=housing; class Infl Type Cont; freq Freq; "
      "model Sat = Infl Type Cont / dist=multinomial link=cumlogit htype=1,2,3 chisq; run;",
      &status);
  EXPECT_EQ(status, 0);
  const double df = 1681 - 8;  // frequencies less the thresholds and the estimable columns
  const std::vector<EffectTest> three = {
      {"Infl", 2, wald(fit, {2, 3})}, {"Type", 3, wald(fit, {4, 5, 6})}, {"Cont", 1, wald(fit, {7})}};
  expectTests(doc, "Tests3", three, df, 1e-5);
  expectTests(doc, "Tests2", three, df, 1e-5);
  // Type 1 from the information: I = L L', z = L' b.
  const int n = 8;
  Mat L = tvlinf::zeros(n, n);
  for (int i = 0; i < n; i++)
    for (int j = 0; j <= i; j++) {
      double v = at["hess_neg_loglik"][i][j].get<double>();
      for (int k = 0; k < j; k++) v -= L[i][k] * L[j][k];
      L[i][j] = i == j ? std::sqrt(v) : v / L[j][j];
    }
  std::vector<double> z(n, 0.0);
  for (int j = 0; j < n; j++)
    for (int k = j; k < n; k++) z[j] += L[k][j] * at["point"][k].get<double>();
  expectTests(doc, "Tests1",
              {{"Infl", 2, z[2] * z[2] + z[3] * z[3]},
               {"Type", 3, z[4] * z[4] + z[5] * z[5] + z[6] * z[6]},
               {"Cont", 1, z[7] * z[7]}},
              df, 1e-5);
  const OutputTable* pe = doc.findTable("ParameterEstimates");
  EXPECT_EQ(pe, nullptr);  // not asked for
}

// A generalized logit tests every category's parameters of an effect
// together; the statistic does not depend on the reference category, so
// the shared data (categories in text order) are tested against the
// reference fit with High as reference.
TEST(TarnvelMultinomialTests, GeneralizedLogitTypeThreeAgainstTheReferenceFit) {
  const json& fit = fixedReference("housing_glogit")["fit"];
  int status = -1;
  const Document doc = tarnvelfit::runProgram(
      "housing_glogit_tests",
      "proc tarnvel data=housing; class Infl Type Cont; freq Freq; "
      "model Sat = Infl Type Cont / dist=multinomial link=glogit chisq e3; run;",
      &status);
  EXPECT_EQ(status, 0);
  // The coefficients of Infl (High, Low, Medium; Medium aliased), X column
  // by X column with the category: each row sets one category's High or Low
  // against its Medium.
  const OutputTable* coef = doc.findTable("Coef");
  ASSERT_NE(coef, nullptr);
  ASSERT_EQ(coef->rows.size(), 20u);
  // Categories High, Low (Medium the reference): rows 2, 3 Infl High, 4, 5
  // Infl Low, 6, 7 Infl Medium; each Row's +1 and -1.
  const int on[4][2] = {{2, 6}, {3, 7}, {4, 6}, {5, 7}};
  for (int k = 0; k < 4; k++)
    for (size_t r = 0; r < 20; r++) {
      const double want = (int)r == on[k][0] ? 1 : (int)r == on[k][1] ? -1 : 0;
      EXPECT_NEAR(qortest::cellNumber(*coef, r, "Row" + std::to_string(k + 1)), want, 1e-9) << k << "," << r;
    }
  EXPECT_EQ(text(*coef, 3, "VarID"), "Low");
  expectTests(doc, "Tests3",
              {{"Infl", 4, wald(fit, {2, 3, 4, 5})},
               {"Type", 6, wald(fit, {6, 7, 8, 9, 10, 11})},
               {"Cont", 2, wald(fit, {12, 13})}},
              1681 - 2 * 7, 1e-5);
}

// gear 5 has no car with 6 cylinders and few others: the information of
// the generalized logit is near singular, yet cyl's hypothesis keeps the
// design's aliasing (cyl 8 of each category leans on 4 and 6), four rows.
TEST(TarnvelMultinomialTests, NearlySeparatedCategoriesKeepTheDesignsAliasing) {
  int status = -1;
  const Document doc = tarnvelfit::runProgram(
      "mtcars_glogit_e3",
      "proc tarnvel data=mtcars; class cyl; model gear = mpg cyl / dist=multinomial link=glogit e3; run;", &status);
  EXPECT_EQ(status, 0);
  std::vector<const OutputTable*> coef;
  for (const auto& t : doc.tables)
    if (t.name == "Coef") coef.push_back(&t);
  ASSERT_EQ(coef.size(), 2u);
  const OutputTable& cyl = *coef[1];
  ASSERT_EQ(cyl.rows.size(), 10u);  // Intercept, mpg, cyl 4, 6, 8, each for gear 3 and 4
  EXPECT_LT(cyl.columnIndex("Row5"), 0);
  for (int k = 0; k < 4; k++)
    for (size_t r = 0; r < 10; r++) {
      const int category = k % 2, level = k / 2;  // Row k: cyl 4 or 6 of gear 3 or 4
      const double want = (int)r == 4 + 2 * level + category ? 1 : (int)r == 8 + category ? -1 : 0;
      EXPECT_NEAR(qortest::cellNumber(cyl, r, "Row" + std::to_string(k + 1)), want, 1e-9) << k << "," << r;
    }
  const OutputTable* t = doc.findTable("Tests3");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(qortest::cellNumber(*t, 1, "NumDF"), 4);
}

// Two BY groups: each group's tests are those of a fit of its rows alone
// (the second group makes its records anew; the first group's went with
// its pool).
TEST(TarnvelMultinomialTests, EachByGroupIsTestedOnItsOwnFit) {
  const std::string dir = orderedHousing();
  std::istringstream in(qortest::readFile(dir + "/housing.csv"));
  std::string header, line;
  std::getline(in, header);
  std::vector<std::string> high, low;
  while (std::getline(in, line)) {
    // Sat, Infl, Type, Cont, Freq: the fourth field.
    size_t at = 0;
    for (int k = 0; k < 3; k++) at = line.find(',', at) + 1;
    (line.compare(at, 7, "\"High\",") == 0 ? high : low).push_back(line);
  }
  auto write = [&](const std::string& name, const std::vector<std::vector<std::string>*>& parts) {
    std::ofstream out(dir + "/" + name + ".csv");
    out << header << "\n";
    for (const auto* part : parts)
      for (const std::string& l : *part) out << l << "\n";
  };
  write("both", {&high, &low});
  write("high", {&high});
  write("low", {&low});
  const std::string model = "class Infl Type; freq Freq; model Sat = Infl Type / dist=multinomial link=glogit chisq; "
                            "estimate 'e' Infl 1 -1 0; output out=o pred(ilink noblup); run;";
  int status = -1;
  const Document by = tarnvelfit::runProgramOn(dir, "by_cont", "proc tarnvel data=both; by Cont; " + model, &status);
  EXPECT_EQ(status, 0);
  std::vector<const OutputTable*> groups;
  for (const auto& t : by.tables)
    if (t.name == "Tests3") groups.push_back(&t);
  ASSERT_EQ(groups.size(), 2u);
  const char* alone[2] = {"high", "low"};
  for (int g = 0; g < 2; g++) {
    SCOPED_TRACE(alone[g]);
    const Document one = tarnvelfit::runProgramOn(dir, std::string("alone_") + alone[g],
                                                  std::string("proc tarnvel data=") + alone[g] + "; " + model);
    const OutputTable* t = one.findTable("Tests3");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->rows.size(), groups[(size_t)g]->rows.size());
    for (size_t e = 0; e < t->rows.size(); e++) {
      EXPECT_NEAR(qortest::cellNumber(*groups[(size_t)g], e, "ChiSq"), qortest::cellNumber(*t, e, "ChiSq"), 1e-8 * qortest::cellNumber(*t, e, "ChiSq"));
      EXPECT_EQ(qortest::cellNumber(*groups[(size_t)g], e, "DenDF"), qortest::cellNumber(*t, e, "DenDF"));
    }
  }
}

// With an interaction the Type 3 hypotheses of the main effects lean on
// the aliased columns of the expanded design; in a complete layout they
// are the Wald tests of sum-to-zero coded fits (polr, multinom; R 4.2).
TEST(TarnvelMultinomialTests, TypeThreeWithAnInteractionEqualsSumToZeroWaldTests) {
  struct Case {
    const char* link;
    bool ordered;
    std::vector<EffectTest> want;
    double denDf;
  };
  const std::vector<Case> cases = {
      {"cumlogit", true,
       {{"Infl", 2, 75.2214284598}, {"Type", 3, 43.5474319397}, {"Infl*Type", 6, 22.4591457217},
        {"Cont", 1, 15.0263887997}},
       1681 - 14},
      {"glogit", false,
       {{"Infl", 4, 72.4697212305}, {"Type", 6, 46.8015887694}, {"Infl*Type", 12, 22.302680025},
        {"Cont", 2, 16.6181308661}},
       1681 - 2 * 13},
  };
  const std::string ordered = orderedHousing();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    int status = -1;
    const std::string program = std::string("proc tarnvel data=housing; class Infl Type Cont; freq Freq; "
                                            "model Sat = Infl Type Infl*Type Cont / dist=multinomial link=") +
                                c.link + " chisq; nloptions gconv=1e-12; run;";
    const Document doc = c.ordered ? tarnvelfit::runProgramOn(ordered, std::string("interaction_") + c.link, program, &status)
                                   : tarnvelfit::runProgram(std::string("interaction_") + c.link, program, &status);
    EXPECT_EQ(status, 0);
    expectTests(doc, "Tests3", c.want, c.denDf, 1e-5);
  }
}

namespace {

// What the tests hand to the post-fit service, recorded.
struct Registration {
  int32_t kind;
  int64_t count;
  std::vector<double> values;
  std::string status;
};
std::vector<Registration> gRegistered;
int64_t gColumns = 0;

int32_t recordBlock(OskContext*, void* block) {
  const OskParmBlock* b = static_cast<const OskParmBlock*>(block);
  const double* v = static_cast<const double*>(b->data);
  gRegistered.push_back({b->kind, b->count, std::vector<double>(v, v + b->count), ""});
  return 0;
}
int32_t recordStatus(OskContext*, int32_t kind, void* data, int32_t) {
  gRegistered.push_back({kind, gColumns, {}, std::string(static_cast<const char*>(data), (size_t)gColumns)});
  return 0;
}

OskOps gOps{};
OskContext gBridge{};

int32_t recordingTest(TvlProcState* s) {
  gOps.oskDoParmBlock = recordBlock;
  gOps.zoskreg = recordStatus;
  gBridge.ops = &gOps;
  OskContext* saved = s->oskContext;
  const int16_t unused = s->serviceUnused;
  s->oskContext = &gBridge;
  s->serviceUnused = 0;
  gColumns = s->designColumns;
  const int32_t rc = tvltest(s);
  s->oskContext = saved;
  s->serviceUnused = unused;
  return rc;
}

}  // namespace

// The cumulative fit registers its information over thresholds and slope
// as a Hessian before the sweep status of those columns: the inverse of the
// reference covariance of gear on mpg.
TEST(TarnvelMultinomialTests, CumulativeFitRegistersItsHessianThenTheSweepStatus) {
  const json cov =
      json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-output/tables.json")))["multinomial"]
                                                                                                   ["cumulative"]
                                                                                                   ["covariance"];
  gRegistered.clear();
  qortest::clearLog();
  qortest::session().setListingStream(nullptr);
  tvlStages = tvlDefaultStages();
  tvlStages.test = recordingTest;
  const int64_t rc = qortest::session().runStep(
      "TARNVEL", [] { tvlmain(nullptr); },
      "TARNVEL DATA='" + qortest::sharedPath("data/mtcars.csv") +
          "'; model gear = mpg / dist=multinomial link=cumlogit; nloptions gconv=1e-12;",
      1);
  tvlStages = tvlDefaultStages();
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(gRegistered.size(), 2u);
  EXPECT_EQ(gRegistered[0].kind, OSK_HESSIAN);
  ASSERT_EQ(gRegistered[0].count, 6);
  Mat C = tvlinf::zeros(3, 3);
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) C[i][j] = cov[i][j].get<double>();
  const Mat I = tvlinf::inverse(C);
  for (int i = 0, k = 0; i < 3; i++)
    for (int j = 0; j <= i; j++, k++) EXPECT_NEAR(gRegistered[0].values[(size_t)k], I[i][j], 1e-4 * std::fabs(I[i][i]));
  EXPECT_EQ(gRegistered[1].kind, OSK_SWEEP_PIVOTS);
  EXPECT_EQ(gRegistered[1].status, "111");
}

}  // namespace tarnvel_inference_multinomial_tests_test
