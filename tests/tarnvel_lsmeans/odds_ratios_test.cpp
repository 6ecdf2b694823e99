// The MODEL statement's ODDSRATIO option: CLASS level comparisons under the
// DIFF= settings, unit odds ratios of continuous variables (UNITS, AT) and
// those within the levels of a CLASS variable, checked against the
// reference and against the closed form exp(l'b), exp(l'b +- q sqrt(l'Cl))
// over the printed ParameterEstimates and CovB of the same run.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "fit_program.h"
#include "fixture_program.h"
#include "output/document.h"
#include "qor_test.h"

namespace tarnvel_lsmeans_odds_ratios_test {

namespace {

using nlohmann::json;
using qor::host::Document;
using qor::host::OutputTable;
using tarnvellsm::cell;
using tarnvellsm::text;

void rel(double got, double want, double tol, const std::string& what) {
  EXPECT_NEAR(got, want, std::max(tol * std::fabs(want), 1e-10)) << what;
}

// The fit's estimates and packed-free covariance as printed, and the
// quantile of its limits (from a row's half width over its standard error).
struct Printed {
  std::vector<double> b;
  std::vector<std::vector<double>> C;
  double q = 0;
};

Printed printed(const Document& d) {
  Printed p;
  const OutputTable* pe = d.findTable("ParameterEstimates");
  const OutputTable* cb = d.findTable("CovB");
  EXPECT_NE(pe, nullptr);
  EXPECT_NE(cb, nullptr);
  if (!pe || !cb) return p;
  const size_t n = pe->rows.size();
  p.b.resize(n);
  p.C.assign(n, std::vector<double>(n, 0.0));
  for (size_t i = 0; i < n; i++) {
    const double e = cell(pe, i, "Estimate");
    p.b[i] = std::isnan(e) ? 0 : e;
    const double se = cell(pe, i, "StdErr");
    if (p.q == 0 && se > 0) p.q = (cell(pe, i, "Upper") - e) / se;
  }
  for (size_t i = 0; i < n && i < cb->rows.size(); i++)
    for (size_t j = 0; j < n; j++) {
      const double c = cell(cb, i, "Col" + std::to_string(j + 1));
      p.C[i][j] = std::isnan(c) ? 0 : c;
    }
  return p;
}

// The odds ratio and limits of row l.
void closedForm(const Printed& p, const std::vector<double>& l, double* est, double* lo, double* hi) {
  double e = 0, v = 0;
  for (size_t i = 0; i < l.size(); i++) {
    e += l[i] * p.b[i];
    for (size_t j = 0; j < l.size(); j++) v += l[i] * p.C[i][j] * l[j];
  }
  *est = std::exp(e);
  *lo = std::exp(e - p.q * std::sqrt(v));
  *hi = std::exp(e + p.q * std::sqrt(v));
}

void expectRow(const OutputTable* t, size_t row, const Printed& p, const std::vector<double>& l,
               const std::string& what) {
  double e, lo, hi;
  closedForm(p, l, &e, &lo, &hi);
  rel(cell(t, row, "Estimate"), e, 1e-6, what + " Estimate");
  rel(cell(t, row, "Lower"), lo, 1e-6, what + " Lower");
  rel(cell(t, row, "Upper"), hi, 1e-6, what + " Upper");
}

// 60 rows of a three-level a, a covariate x (and z, outside the models), a
// binary y and two BY groups g of 30 rows.
std::string fixture() {
  std::ostringstream csv;
  csv << "g,a,x,z,y\n";
  for (int i = 0; i < 60; i++) {
    const int a = i % 3;
    const double x = 0.1 * (i % 17) - 0.5 + 0.03 * a;
    const double eta = 0.4 * a - 0.3 + (1.0 + 0.5 * a) * x + std::sin(1.7 * i);
    csv << (i < 30 ? 1 : 2) << "," << a + 1 << "," << x << "," << i % 5 << "," << (eta > 0 ? 1 : 0) << "\n";
  }
  return csv.str();
}

TEST(TarnvelOddsRatios, CbppLaplaceOddsRatiosEqualTheReference) {
  const json ref = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-inference/inference.json")));
  const Document d = tarnvelfit::runProgram(
      "cbpp_odds", "proc tarnvel data=cbpp method=laplace nothreads; class herd period; "
                   "model incidence/size = period / dist=binomial ddfm=none oddsratio; "
                   "random intercept / subject=herd; run;");
  const OutputTable* t = d.findTable("OddsRatios");
  ASSERT_NE(t, nullptr);
  const json& w = ref["cbpp"]["oddsratios"];
  ASSERT_EQ(t->rows.size(), w.size());
  for (size_t i = 0; i < w.size(); i++) {
    const std::string at = "row " + std::to_string(i);
    EXPECT_EQ(text(t, i, "period"), w[i]["period"].get<std::string>()) << at;
    EXPECT_EQ(text(t, i, "_period"), w[i]["period2"].get<std::string>()) << at;
    rel(cell(t, i, "Estimate"), w[i]["estimate"].get<double>(), 1e-4, at);
    rel(cell(t, i, "Lower"), w[i]["lower"].get<double>(), 1e-4, at);
    rel(cell(t, i, "Upper"), w[i]["upper"].get<double>(), 1e-4, at);
    EXPECT_EQ(cell(t, i, "Alpha"), 0.05);
  }
}

// mtcars: am on wt and cyl (levels 4, 6, 8; parameters Intercept, wt,
// cyl 4, cyl 6, cyl 8 aliased). The limits use the fit's df (t).
TEST(TarnvelOddsRatios, ClassComparisonsAndUnitOddsRatiosFollowTheClosedForm) {
  const double meanWt = 3.21725;
  struct Case {
    std::string options;
    std::vector<std::pair<std::string, std::string>> levels;  // empty pair: the wt row
    double unit;
    std::vector<std::string> labels;  // with LABEL
    std::string footnote;             // the start of the table's footnote
  };
  const Case cases[] = {
      {"oddsratio", {{"", ""}, {"4", "8"}, {"6", "8"}}, 1, {}, "Odds ratios of continuous variables are for a unit change, at the means"},
      {"oddsratio(diff=first units wt=2)", {{"", ""}, {"6", "4"}, {"8", "4"}}, 2, {}, "Odds ratios of continuous variables are for a change of the UNITS"},
      {"oddsratio(diff=all)", {{"", ""}, {"4", "6"}, {"4", "8"}, {"6", "8"}}, 1, {}, "Odds ratios of continuous variables are for a unit change, at the means"},
      {"oddsratio(diff=none at wt=3)", {{"", ""}}, 1, {}, "Odds ratios of continuous variables are for a unit change, at the AT values"},
      {"oddsratio(diff=all units wt=2 at wt=3 label)",
       {{"", ""}, {"4", "6"}, {"4", "8"}, {"6", "8"}},
       2,
       {"wt, units=2 at wt=3", "cyl 4 versus 6 at wt=3", "cyl 4 versus 8 at wt=3", "cyl 6 versus 8 at wt=3"},
       ""},
  };
  for (const Case& c : cases) {
    const Document d = tarnvelfit::runProgram(
        "mtcars_odds",
        "proc tarnvel data=mtcars; class cyl; model am(event='1') = wt cyl / dist=binary solution cl covb " +
            c.options + "; run;");
    const Printed p = printed(d);
    ASSERT_EQ(p.b.size(), 5u) << c.options;
    const OutputTable* t = d.findTable("OddsRatios");
    ASSERT_NE(t, nullptr) << c.options;
    ASSERT_EQ(t->rows.size(), c.levels.size()) << c.options;
    const qor::host::DynamicVar* foot = t->dynamic("Footnote");
    if (c.footnote.empty()) {
      EXPECT_TRUE(!foot || foot->value.text.empty()) << c.options;
    } else {
      ASSERT_NE(foot, nullptr) << c.options;
      EXPECT_EQ(foot->value.text.rfind(c.footnote, 0), 0u) << foot->value.text;
    }
    const auto column = [](const std::string& level) { return level == "4" ? 2 : level == "6" ? 3 : 4; };
    for (size_t i = 0; i < c.levels.size(); i++) {
      std::vector<double> l(5, 0.0);
      const std::string what = c.options + " row " + std::to_string(i);
      if (c.levels[i].first.empty()) {
        l[1] = c.unit;
        if (t->columnIndex("cyl") >= 0) {
          EXPECT_EQ(text(t, i, "cyl"), "") << what;
        }
        const double x = c.options.find("at wt=3") != std::string::npos ? 3 : meanWt;
        rel(cell(t, i, "wt"), x + c.unit, 1e-9, what + " wt");
        rel(cell(t, i, "_wt"), x, 1e-9, what + " _wt");
      } else {
        l[(size_t)column(c.levels[i].first)] += 1;
        l[(size_t)column(c.levels[i].second)] -= 1;
        EXPECT_EQ(text(t, i, "cyl"), c.levels[i].first) << what;
        EXPECT_EQ(text(t, i, "_cyl"), c.levels[i].second) << what;
      }
      expectRow(t, i, p, l, what);
      EXPECT_EQ(cell(t, i, "DF"), 28) << what;
      if (!c.labels.empty()) {
        EXPECT_EQ(text(t, i, "Label"), c.labels[i]) << what;
      }
    }
  }
}

// A, x and A*x: the comparisons of A at the mean of x (or its AT value),
// and per level of A the unit odds ratio of x; x gets no separate row.
TEST(TarnvelOddsRatios, InteractionWithACovariateGivesOddsRatiosWithinLevels) {
  for (const double at : {std::nan(""), 0.7}) {
    const bool hasAt = !std::isnan(at);
    const tarnvellsm::Run r = tarnvellsm::runOnData(
        "axx_odds",
        std::string("proc tarnvel data=axx; class a; model y(event='1') = a x a*x / dist=binary solution cl covb "
                    "ddfm=none oddsratio") +
            (hasAt ? "(at x=0.7)" : "") + "; run;",
        "axx", fixture());
    const Printed p = printed(r.doc);
    // Intercept, a1..a3, x, a*x 1..3.
    ASSERT_EQ(p.b.size(), 8u);
    const OutputTable* t = r.doc.findTable("OddsRatios");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->rows.size(), 5u);
    // The mean of x.
    double sum = 0;
    for (int i = 0; i < 60; i++) sum += 0.1 * (i % 17) - 0.5 + 0.03 * (i % 3);
    const double x = hasAt ? at : sum / 60;
    for (int k = 0; k < 2; k++) {
      std::vector<double> l(8, 0.0);
      l[(size_t)(1 + k)] = 1, l[3] = -1, l[(size_t)(5 + k)] = x, l[7] = -x;
      EXPECT_EQ(text(t, (size_t)k, "a"), std::to_string(k + 1));
      EXPECT_EQ(text(t, (size_t)k, "_a"), "3");
      rel(cell(t, (size_t)k, "x"), x, 1e-6, "x cell");
      expectRow(t, (size_t)k, p, l, "a comparison " + std::to_string(k));
    }
    for (int k = 0; k < 3; k++) {
      std::vector<double> l(8, 0.0);
      l[4] = 1, l[(size_t)(5 + k)] = 1;
      const size_t row = (size_t)(2 + k);
      EXPECT_EQ(text(t, row, "a"), std::to_string(k + 1));
      EXPECT_EQ(text(t, row, "_a"), std::to_string(k + 1));
      rel(cell(t, row, "x"), x + 1, 1e-6, "x cell");
      rel(cell(t, row, "_x"), x, 1e-6, "_x cell");
      expectRow(t, row, p, l, "x within a=" + std::to_string(k + 1));
    }
  }
}

// An LS-mean of a that is not estimable (the cell a=3, b=2 is empty under
// a*b) leaves the comparisons with it missing; the other one is estimable.
TEST(TarnvelOddsRatios, ComparisonsWithANonEstimableLevelAreMissing) {
  std::ostringstream csv;
  csv << "a,b,y\n";
  for (int i = 0; i < 48; i++) {
    const int a = i % 3 + 1, b = (i / 3) % 2 + 1;
    if (a == 3 && b == 2) continue;
    csv << a << "," << b << "," << ((i * 7) % 5 < 2 ? 1 : 0) << "\n";
  }
  const tarnvellsm::Run r = tarnvellsm::runOnData(
      "ab_odds", "proc tarnvel data=ab; class a b; model y(event='1') = a b a*b / dist=binary oddsratio(diff=all); run;",
      "ab", csv.str());
  const OutputTable* t = r.doc.findTable("OddsRatios");
  ASSERT_NE(t, nullptr);
  // a: (1,2), (1,3), (2,3); b: (1,2), which needs the empty cell too.
  ASSERT_EQ(t->rows.size(), 4u);
  EXPECT_FALSE(std::isnan(cell(t, 0, "Estimate")));
  EXPECT_GT(cell(t, 0, "Upper"), cell(t, 0, "Lower"));
  for (size_t i : {1u, 2u, 3u}) {
    EXPECT_TRUE(std::isnan(cell(t, i, "Estimate"))) << i;
    EXPECT_TRUE(std::isnan(cell(t, i, "Lower"))) << i;
  }
  EXPECT_EQ(text(t, 3, "b"), "1");
  EXPECT_EQ(text(t, 3, "_b"), "2");
}

// A three-category response on a and x: the generalized logit gives every
// odds ratio once per category but the reference (column NumVarID), the
// cumulative logit once; single-parameter rows equal the exponentiated
// ParameterEstimates row and its limits. The generalized logit's labels
// begin with the category: its value, or the level of a character response.
TEST(TarnvelOddsRatios, MultinomialResponsesGiveOddsRatiosPerCategoryOrOnce) {
  std::ostringstream csv;
  csv << "a,x,y,yc\n";
  const char* const levels[] = {"low", "mid", "high"};
  for (int i = 0; i < 90; i++) {
    const double x = 0.1 * (i % 17) - 0.5, u = std::sin(1.3 * i) * 1.5 + 0.5 * (i % 3) + x;
    const int y = u < -0.4 ? 1 : u < 0.6 ? 2 : 3;
    csv << i % 3 + 1 << "," << x << "," << y << "," << levels[y - 1] << "\n";
  }
  struct Case {
    std::string link;
    std::vector<size_t> parameterRows;  // the ParameterEstimates row of each odds ratio
    std::vector<double> categories;     // generalized logit: the category of each
    std::vector<std::string> labels;    // of the first two rows and the last
  };
  const Case cases[] = {
      {"glogit",
       {2, 3, 4, 5, 8, 9},
       {1, 2, 1, 2, 1, 2},
       {"1      : a 1 versus 3", "2      : a 1 versus 3", "2      : x"}},
      {"clogit", {2, 3, 5}, {}, {"a 1 versus 3", "a 2 versus 3", "x"}}};
  for (const Case& c : cases) {
    const tarnvellsm::Run r = tarnvellsm::runOnData(
        "mn_odds", "proc tarnvel data=mn; class a; model y = a x / dist=multinomial link=" + c.link +
                       " solution cl oddsratio(label); run;",
        "mn", csv.str());
    const OutputTable* pe = r.doc.findTable("ParameterEstimates");
    const OutputTable* t = r.doc.findTable("OddsRatios");
    ASSERT_NE(pe, nullptr) << c.link;
    ASSERT_NE(t, nullptr) << c.link;
    ASSERT_EQ(t->rows.size(), c.parameterRows.size()) << c.link;
    for (size_t i = 0; i < t->rows.size(); i++) {
      const size_t k = c.parameterRows[i];
      const std::string what = c.link + " row " + std::to_string(i);
      rel(cell(t, i, "Estimate"), std::exp(cell(pe, k, "Estimate")), 1e-6, what);
      rel(cell(t, i, "Lower"), std::exp(cell(pe, k, "Lower")), 1e-6, what);
      rel(cell(t, i, "Upper"), std::exp(cell(pe, k, "Upper")), 1e-6, what);
      if (!c.categories.empty()) {
        EXPECT_EQ(cell(t, i, "NumVarID"), c.categories[i]) << what;
      }
    }
    EXPECT_EQ(t->columnIndex("NumVarID") >= 0, !c.categories.empty()) << c.link;
    EXPECT_EQ(text(t, 0, "Label"), c.labels[0]) << c.link;
    EXPECT_EQ(text(t, 1, "Label"), c.labels[1]) << c.link;
    EXPECT_EQ(text(t, t->rows.size() - 1, "Label"), c.labels[2]) << c.link;
  }
  // A character response: the level, right-aligned to the widest (the
  // reference category is the last level in sort order, mid).
  const tarnvellsm::Run r = tarnvellsm::runOnData(
      "mn_odds_text",
      "proc tarnvel data=mn; class a; model yc = a x / dist=multinomial link=glogit oddsratio(label); run;",
      "mn", csv.str());
  const OutputTable* t = r.doc.findTable("OddsRatios");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 6u);
  EXPECT_EQ(text(t, 0, "VarID"), "high");
  const int label = t->columnIndex("Label");
  ASSERT_GE(label, 0);
  EXPECT_EQ(t->rows[0][(size_t)label].text.substr(0, 18), "high: a 1 versus 3");
  EXPECT_EQ(t->rows[1][(size_t)label].text.substr(0, 18), " low: a 1 versus 3");
}

// A model without an intercept is the same model as with one: its odds
// ratios (at the mean of x, which no intercept row of the crossproduct
// gives then) and LS-means equal those of the model with the intercept.
TEST(TarnvelOddsRatios, ModelsWithoutInterceptTakeTheCovariateMeansFromTheData) {
  const char* const models[] = {"a x", "a x a*x"};
  for (const char* model : models) {
    SCOPED_TRACE(model);
    Document runs[2];
    for (int noint = 0; noint < 2; noint++) {
      const tarnvellsm::Run r = tarnvellsm::runOnData(
          noint ? "noint_odds" : "int_odds",
          std::string("proc tarnvel data=axz; class a; model y(event='1') = ") + model + " / dist=binary" +
              (noint ? " noint" : "") + " oddsratio; lsmeans a; run;",
          "axz", fixture());
      runs[noint] = r.doc;
    }
    const OutputTable* want = runs[0].findTable("OddsRatios");
    const OutputTable* got = runs[1].findTable("OddsRatios");
    ASSERT_NE(want, nullptr);
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(got->rows.size(), want->rows.size());
    ASSERT_GE(got->rows.size(), 3u);
    for (size_t i = 0; i < want->rows.size(); i++)
      for (const char* c : {"Estimate", "Lower", "Upper", "x", "_x"})
        rel(cell(got, i, c), cell(want, i, c), 1e-5, std::string(c) + " row " + std::to_string(i));
    const OutputTable* lw = runs[0].findTable("LSMeans");
    const OutputTable* lg = runs[1].findTable("LSMeans");
    ASSERT_NE(lw, nullptr);
    ASSERT_NE(lg, nullptr);
    ASSERT_EQ(lg->rows.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
      rel(cell(lg, i, "Estimate"), cell(lw, i, "Estimate"), 1e-5, "LS-mean " + std::to_string(i));
      rel(cell(lg, i, "StdErr"), cell(lw, i, "StdErr"), 1e-5, "LS-mean error " + std::to_string(i));
    }
  }
}

// x and z only in x*z (beside a): the covariate means come from the data,
// not from a column of their own. The unit odds ratio of x has z's mean
// (times the unit) in the x*z column, that of z x's mean; the LS-means of a
// carry the product of the two means. Under WEIGHT the means are weighted.
TEST(TarnvelOddsRatios, VariablesOnlyInAnInteractionTakeTheirMeansFromTheData) {
  std::ostringstream csv;
  csv << "a,x,z,w,y\n";
  double sum[2][3] = {{0, 0, 0}, {0, 0, 0}};  // [unweighted, weighted][x, z, total]
  for (int i = 0; i < 40; i++) {
    const int a = i % 3;
    const double x = 0.1 * (i % 11) - 0.3 + 0.02 * a, z = 0.5 + 0.25 * (i % 7), w = 1 + (i % 4);
    const double eta = 0.3 * a - 0.2 + 0.8 * x * z + std::sin(1.3 * i);
    csv << a + 1 << "," << x << "," << z << "," << w << "," << (eta > 0 ? 1 : 0) << "\n";
    const double weight[2] = {1, w};
    for (int k = 0; k < 2; k++) {
      sum[k][0] += weight[k] * x;
      sum[k][1] += weight[k] * z;
      sum[k][2] += weight[k];
    }
  }
  struct Case {
    const char* statements;
    int weighted;
    double unitX;
  };
  const Case cases[] = {{"", 0, 1}, {"weight w;", 1, 1}, {"", 0, 2}};
  for (const Case& c : cases) {
    const std::string units = c.unitX != 1 ? "(units x=2)" : "";
    SCOPED_TRACE(std::string(c.statements) + units);
    const tarnvellsm::Run r = tarnvellsm::runOnData(
        "xz_odds",
        std::string("proc tarnvel data=xz; class a; ") + c.statements +
            " model y(event='1') = a x*z / dist=binary solution cl covb ddfm=none oddsratio" + units +
            "; lsmeans a; run;",
        "xz", csv.str());
    const double mx = sum[c.weighted][0] / sum[c.weighted][2], mz = sum[c.weighted][1] / sum[c.weighted][2];
    const Printed p = printed(r.doc);
    // Intercept, a1..a3, x*z.
    ASSERT_EQ(p.b.size(), 5u) << r.log;
    const OutputTable* t = r.doc.findTable("OddsRatios");
    ASSERT_NE(t, nullptr) << r.log;
    ASSERT_EQ(t->rows.size(), 4u);
    // a 1 and 2 against 3, then x and z.
    for (int k = 0; k < 2; k++) {
      std::vector<double> l(5, 0.0);
      l[(size_t)(1 + k)] = 1, l[3] = -1;
      expectRow(t, (size_t)k, p, l, "a comparison " + std::to_string(k));
    }
    std::vector<double> lx(5, 0.0), lz(5, 0.0);
    lx[4] = c.unitX * mz;
    lz[4] = mx;
    expectRow(t, 2, p, lx, "x");
    rel(cell(t, 2, "x"), mx + c.unitX, 1e-9, "x cell of x");
    rel(cell(t, 2, "_x"), mx, 1e-9, "_x cell of x");
    rel(cell(t, 2, "z"), mz, 1e-9, "z cell of x");
    expectRow(t, 3, p, lz, "z");
    rel(cell(t, 3, "z"), mz + 1, 1e-9, "z cell of z");
    rel(cell(t, 3, "_x"), mx, 1e-9, "_x cell of z");
    const OutputTable* lsm = r.doc.findTable("LSMeans");
    ASSERT_NE(lsm, nullptr);
    ASSERT_EQ(lsm->rows.size(), 3u);
    for (int k = 0; k < 3; k++) {
      std::vector<double> l(5, 0.0);
      l[0] = 1, l[(size_t)(1 + k)] = 1, l[4] = mx * mz;
      double e = 0, v = 0;
      for (size_t i = 0; i < 5; i++) {
        e += l[i] * p.b[i];
        for (size_t j = 0; j < 5; j++) v += l[i] * p.C[i][j] * l[j];
      }
      rel(cell(lsm, (size_t)k, "Estimate"), e, 1e-6, "LS-mean " + std::to_string(k));
      rel(cell(lsm, (size_t)k, "StdErr"), std::sqrt(v), 1e-6, "LS-mean error " + std::to_string(k));
    }
  }
}

// A UNITS or AT variable that is not a continuous variable of the model
// is reported (747, 748) in the first BY group only, the step ends with
// warnings and the odds ratios keep the unit 1 and the mean.
TEST(TarnvelOddsRatios, UnitsAndAtOfVariablesOutsideTheModelAreReportedOnce) {
  const tarnvellsm::Run r = tarnvellsm::runOnData(
      "axz_odds",
      "proc tarnvel data=axz; by g; class a; model y(event='1') = a x / dist=binary "
      "oddsratio(units z=10 at z=3); run;",
      "axz", fixture());
  EXPECT_EQ(tarnvellsm::countInLog(r.log, "The UNITS variable z of the ODDSRATIO"), 1) << r.log;
  EXPECT_EQ(tarnvellsm::countInLog(r.log, "The AT variable z of the ODDSRATIO"), 1) << r.log;
  EXPECT_EQ(tarnvellsm::countInLog(r.log, "The step ended with return code 4"), 1) << r.log;
  for (int g = 0; g < 2; g++) {
    const OutputTable* t = r.doc.findTable("OddsRatios", g);
    ASSERT_NE(t, nullptr) << g;
    ASSERT_EQ(t->rows.size(), 3u);
    EXPECT_EQ(text(t, 0, "a"), "1");
    EXPECT_EQ(text(t, 2, "a"), "");
    EXPECT_NEAR(cell(t, 2, "x") - cell(t, 2, "_x"), 1, 1e-12);
  }
}

}  // namespace

}  // namespace tarnvel_lsmeans_odds_ratios_test
