// The tests of the fixed effects end to end through ./qor, read back from
// the JSON document: Type 1 to 3 against the Ktl procedure's sums of squares
// on an unbalanced two-way layout, the denominator df of the containment,
// residual, none and between-within methods against references and closed
// forms, and the forms of the Tests and Coef tables.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fit_program.h"
#include "output/document.h"
#include "qor/status.h"
#include "qor_test.h"
#include "table_cells.h"

namespace tarnvel_inference_tests_tables_test {

namespace {

using nlohmann::json;
using qor::host::Document;
using qor::host::OutputTable;
using tarnvelfit::runProgram;

std::string text(const OutputTable& t, size_t row, const std::string& column) {
  const int c = t.columnIndex(column);
  if (c < 0 || row >= t.rows.size()) return "";
  std::string s = t.rows[row][(size_t)c].text;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::vector<const OutputTable*> tablesNamed(const Document& doc, const std::string& name) {
  std::vector<const OutputTable*> out;
  for (const auto& t : doc.tables)
    if (t.name == name) out.push_back(&t);
  return out;
}

void expectRelative(double got, double want, double tol, const std::string& what) {
  EXPECT_NEAR(got, want, tol * std::fabs(want)) << what;
}

// Type 1 to 3 of a model without random effects are the Ktl procedure's
// sequential, Type II and Type III tests of the same model, whose sums of
// squares come from its own sweep of X'X.
TEST(TarnvelTests, TypesOneToThreeOfAnUnbalancedLayoutEqualTheKtlSumsOfSquares) {
  int status = -1;
  const Document tv = runProgram("warp_tarnvel",
                                 "proc tarnvel data=warpbreaks_unbalanced; class wool tension; "
                                 "model breaks = wool tension wool*tension / dist=normal htype=1,2,3; run;",
                                 &status);
  EXPECT_EQ(status, 0);
  const Document kt = runProgram("warp_ktl",
                                 "proc ktl data=warpbreaks_unbalanced; class wool tension; "
                                 "model breaks = wool tension wool*tension / ss1 ss2 ss3; run;");
  const std::vector<const OutputTable*> anova = tablesNamed(kt, "ModelANOVA");
  ASSERT_EQ(anova.size(), 3u);
  for (int h = 1; h <= 3; h++) {
    SCOPED_TRACE(h);
    const OutputTable* t = tv.findTable("Tests" + std::to_string(h));
    ASSERT_NE(t, nullptr);
    const OutputTable& k = *anova[(size_t)h - 1];
    ASSERT_EQ(t->rows.size(), 3u);  // no intercept row without INTERCEPT
    ASSERT_EQ(k.rows.size(), 3u);
    for (size_t e = 0; e < 3; e++) {
      EXPECT_EQ(text(*t, e, "Effect"), text(k, e, "Source"));
      EXPECT_EQ(qortest::cellNumber(*t, e, "NumDF"), qortest::cellNumber(k, e, "DF"));
      EXPECT_EQ(qortest::cellNumber(*t, e, "DenDF"), 41);
      expectRelative(qortest::cellNumber(*t, e, "FValue"), qortest::cellNumber(k, e, "FValue"), 1e-9, "F");
      expectRelative(qortest::cellNumber(*t, e, "ProbF"), qortest::cellNumber(k, e, "ProbF"), 1e-9, "p");
    }
    // Without CHISQ the chi-square columns are not there.
    EXPECT_LT(t->columnIndex("ChiSq"), 0);
    EXPECT_LT(t->columnIndex("ProbChiSq"), 0);
  }
}

// cbpp's random herd intercept by Laplace: containment gives period the
// residual df left after the herds' ranks (38), DDFM=RESIDUAL the df of X
// alone (52), DDFM=NONE infinite df and the chi-square test.
TEST(TarnvelTests, CbppLaplaceTestsUnderContainmentResidualAndNone) {
  const json ref = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-inference/inference.json")))["cbpp"];
  struct Case {
    const char* option;
    const char* key;
  } cases[] = {{"", "tests3_containment"}, {"ddfm=residual", "tests3_residual"}, {"ddfm=none chisq", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    int status = -1;
    const Document doc = runProgram("cbpp_tests", std::string("proc tarnvel data=cbpp method=laplace; class herd period; "
                                                              "model incidence/size = period / dist=binomial ") +
                                                      c.option + "; random intercept / subject=herd; run;",
                                    &status);
    EXPECT_EQ(status, 0);
    const OutputTable* t = doc.findTable("Tests3");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->rows.size(), 1u);
    EXPECT_EQ(text(*t, 0, "Effect"), "period");
    EXPECT_EQ(qortest::cellNumber(*t, 0, "NumDF"), 3);
    if (c.key) {
      const json& w = ref[c.key];
      EXPECT_EQ(qortest::cellNumber(*t, 0, "DenDF"), w["dendf"].get<double>());
      expectRelative(qortest::cellNumber(*t, 0, "FValue"), w["F"].get<double>(), 1e-4, "F");
      expectRelative(qortest::cellNumber(*t, 0, "ProbF"), w["p"].get<double>(), 1e-3, "p");
    } else {
      const json& w = ref["tests3"][0];
      // The host's plus infinity, .I; p-values are those of the chi-square then.
      EXPECT_EQ(qorMissingLetter(qortest::cellNumber(*t, 0, "DenDF")), 'I');
      expectRelative(qortest::cellNumber(*t, 0, "ProbF"), w["p"].get<double>(), 1e-3, "p");
      expectRelative(qortest::cellNumber(*t, 0, "ChiSq"), w["chisq"].get<double>(), 1e-4, "chisq");
      expectRelative(qortest::cellNumber(*t, 0, "ProbChiSq"), w["p"].get<double>(), 1e-3, "p");
      expectRelative(qortest::cellNumber(*t, 0, "FValue"), w["F"].get<double>(), 1e-4, "F");
    }
  }
}

// Containment and between-within against their closed forms. machines
// without seven rows keeps all 18 Worker x Machine cells: the cells add
// 18 - 6 - 2 = 10 ranks beyond X and the workers, so Machine, contained in
// Worker*Machine, has 10 df; the intercept, contained in Worker, 6 - 1 = 5.
// sleepstudy by subject: Days varies within the 18 subjects, so it takes
// the within df 180 - 2 - (18 - 1) = 161.
TEST(TarnvelTests, ContainmentAndBetweenWithinDf) {
  const Document m = runProgram("machines_contain", "proc tarnvel data=machines_unbalanced; class Worker Machine; "
                                                    "model score = Machine / solution; "
                                                    "random Worker Worker*Machine; run;");
  const OutputTable* t = m.findTable("Tests3");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(qortest::cellNumber(*t, 0, "DenDF"), 10);
  const OutputTable* pe = m.findTable("ParameterEstimates");
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(qortest::cellNumber(*pe, 0, "DF"), 5);
  EXPECT_EQ(qortest::cellNumber(*pe, 1, "DF"), 10);

  const Document s = runProgram("sleep_bw", "proc tarnvel data=sleepstudy; class Subject; "
                                            "model Reaction = Days / ddfm=betwithin intercept; "
                                            "random intercept / subject=Subject; run;");
  t = s.findTable("Tests3");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 2u);  // INTERCEPT adds its row
  EXPECT_EQ(text(*t, 0, "Effect"), "Intercept");
  EXPECT_EQ(qortest::cellNumber(*t, 0, "DenDF"), 17);  // between: 18 subjects less the intercept
  EXPECT_EQ(text(*t, 1, "Effect"), "Days");
  EXPECT_EQ(qortest::cellNumber(*t, 1, "DenDF"), 161);
}

// cbpp without random effects: the reference GLM's Type 3 F and chi-square
// tests with the residual df 56 - 18 = 38.
TEST(TarnvelTests, CbppGlmTypeThreeEqualsTheReference) {
  const json ref = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-output/tables.json")))["cbpp_glm"];
  const Document doc = runProgram("cbpp_glm", "proc tarnvel data=cbpp; class herd period; model incidence/size = herd "
                                              "period / dist=binomial link=logit htype=3 chisq; run;");
  const OutputTable* t = doc.findTable("Tests3");
  ASSERT_NE(t, nullptr);
  const json& want = ref["tests3"];
  ASSERT_EQ(t->rows.size(), want.size());
  for (size_t e = 0; e < want.size(); e++) {
    SCOPED_TRACE(e);
    EXPECT_EQ(text(*t, e, "Effect"), want[e]["effect"].get<std::string>());
    EXPECT_EQ(qortest::cellNumber(*t, e, "NumDF"), want[e]["numdf"].get<double>());
    EXPECT_EQ(qortest::cellNumber(*t, e, "DenDF"), want[e]["dendf"].get<double>());
    expectRelative(qortest::cellNumber(*t, e, "ChiSq"), want[e]["chisq"].get<double>(), 1e-5, "chisq");
    expectRelative(qortest::cellNumber(*t, e, "FValue"), want[e]["f"].get<double>(), 1e-5, "F");
    expectRelative(qortest::cellNumber(*t, e, "ProbF"), want[e]["probf"].get<double>(), 1e-4, "p");
    expectRelative(qortest::cellNumber(*t, e, "ProbChiSq"), want[e]["probchisq"].get<double>(), 1e-4, "p");
  }
}

// Satterthwaite (observed information) and Kenward-Roger and its second
// variant (expected, with EXPHESSIAN) on machines without seven rows
// against lmerTest and pbkrtest.
// The F of both is the fit's, whose variances agree to about 1e-6: F to 1e-5.
TEST(TarnvelTests, SatterthwaiteAndKenwardRogerOfUnbalancedMachines) {
  const json all = json::parse(qortest::readFile(qortest::sharedPath("reference/inference/kr_unbalanced.json")));
  const json& ref = all["models"][0];
  ASSERT_EQ(ref["model"].get<std::string>(), "machines_u");
  struct Case {
    const char* options;
    const char* key;
    double dfTol;
  } cases[] = {{"ddfm=satterth", "type3_satterthwaite", 5e-5},
               {"ddfm=kr", "type3_kr", 1e-6},
               // Variance components are linear in V: the second variant has no further term.
               {"ddfm=kr2", "type3_kr", 1e-6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    int status = -1;
    const bool kr = std::string(c.key) == "type3_kr";  // pbkrtest's expected information
    const Document doc = runProgram("machines_df", std::string("proc tarnvel data=machines_unbalanced") +
                                                       (kr ? " exphessian" : "") +
                                                       "; class Worker Machine; model score = Machine / solution covb " +
                                                       c.options + "; random Worker Worker*Machine; run;",
                                    &status);
    EXPECT_EQ(status, 0);
    const OutputTable* t = doc.findTable("Tests3");
    ASSERT_NE(t, nullptr);
    const json& w = ref[c.key][0];
    EXPECT_EQ(qortest::cellNumber(*t, 0, "NumDF"), 2);
    expectRelative(qortest::cellNumber(*t, 0, "DenDF"), w["dendf"].get<double>(), c.dfTol, "DenDF");
    expectRelative(qortest::cellNumber(*t, 0, "FValue"), w["F"].get<double>(), 1e-5, "F");
    expectRelative(qortest::cellNumber(*t, 0, "ProbF"), w["p"].get<double>(), 1e-4, "p");
    // Each ParameterEstimates row has its own df: machine A's row, A - C,
    // is the reference's row (0, 0, 1), C - A.
    const OutputTable* pe = doc.findTable("ParameterEstimates");
    ASSERT_NE(pe, nullptr);
    const json& row = ref["rows"][1];
    ASSERT_EQ(row["L"], json::parse("[0, 0, 1]"));
    expectRelative(qortest::cellNumber(*pe, 1, "DF"), row[kr ? "kenward_roger" : "satterthwaite"][0]["df"].get<double>(), c.dfTol,
                   "row df");
    // CovB is the adjusted covariance under Kenward-Roger. Its columns are
    // Intercept (machine C), A - C, B - C; the reference's (Intercept)
    // (machine A), B - A, C - A: Var(A - C) = Var(C - A) and Var(C) =
    // Var(A) + Var(C - A) + 2 Cov(A, C - A).
    if (kr) {
      const OutputTable* covb = doc.findTable("CovB");
      ASSERT_NE(covb, nullptr);
      const json& v = ref["vcov_adjusted"];
      const double varC = v[0][0].get<double>() + v[2][2].get<double>() + 2 * v[0][2].get<double>();
      expectRelative(qortest::cellNumber(*covb, 0, "Col1"), varC, 1e-5, "Var(C)");
      expectRelative(qortest::cellNumber(*covb, 1, "Col2"), v[2][2].get<double>(), 1e-5, "Var(A - C)");
    }
  }
}

// The same on sleepstudy without the rows of days 0 and 5 (the reference's
// rows seq(1, 180, by = 5)) with an unstructured G per subject.
TEST(TarnvelTests, SatterthwaiteAndKenwardRogerOfAnUnstructuredG) {
  const json all = json::parse(qortest::readFile(qortest::sharedPath("reference/inference/kr_unbalanced.json")));
  const json& ref = all["models"][1];
  ASSERT_EQ(ref["model"].get<std::string>(), "sleepstudy_un_u");
  for (const char* key : {"type3_satterthwaite", "type3_kr"}) {
    SCOPED_TRACE(key);
    const bool kr = std::string(key) == "type3_kr";
    int status = -1;
    const Document doc =
        runProgram("sleep_un_df", std::string("proc tarnvel data=sleepstudy(where=(Days ne 0 and Days ne 5))") +
                                      (kr ? " exphessian" : "") + "; class Subject; model Reaction = Days / ddfm=" +
                                      (kr ? "kr" : "satterth") +
                                      "; random intercept Days / subject=Subject type=un; run;",
                   &status);
    EXPECT_EQ(status, 0);
    const OutputTable* t = doc.findTable("Tests3");
    ASSERT_NE(t, nullptr);
    const json& w = ref[key][0];
    expectRelative(qortest::cellNumber(*t, 0, "DenDF"), w["dendf"].get<double>(), 1e-6, "DenDF");
    expectRelative(qortest::cellNumber(*t, 0, "FValue"), w["F"].get<double>(), 1e-6, "F");
    expectRelative(qortest::cellNumber(*t, 0, "ProbF"), w["p"].get<double>(), 1e-5, "p");
  }
}

// Kenward-Roger of a maximum-likelihood pseudo-likelihood fit (it ended
// with the stage missing): both variants give the df and F, the same ones
// since V = s2 Z Z' + W^-1 has no second derivatives, and never the stored
// placeholder 0.
TEST(TarnvelTests, KenwardRogerOfAMaximumLikelihoodFitGivesBothVariantsAlike) {
  double df[2], f[2];
  int k = 0;
  for (const char* ddfm : {"kr", "kr2"}) {
    SCOPED_TRACE(ddfm);
    int status = -1;
    const Document doc = runProgram("cbpp_approx", std::string("proc tarnvel data=cbpp method=mspl; class herd period; model "
                                                               "incidence/size = period / dist=binomial solution ddfm=") +
                                                       ddfm + "; random intercept / subject=herd; run;",
                                    &status);
    EXPECT_EQ(status, 0);
    const OutputTable* t = doc.findTable("Tests3");
    ASSERT_NE(t, nullptr);
    df[k] = qortest::cellNumber(*t, 0, "DenDF");
    f[k] = qortest::cellNumber(*t, 0, "FValue");
    EXPECT_GT(df[k], 1);
    EXPECT_FALSE(std::isnan(qortest::cellNumber(*t, 0, "ProbF")));
    const OutputTable* pe = doc.findTable("ParameterEstimates");
    ASSERT_NE(pe, nullptr);
    for (size_t j = 0; j < pe->rows.size(); j++) EXPECT_NE(qortest::cellNumber(*pe, j, "DF"), 0.0) << j;
    k++;
  }
  EXPECT_NEAR(df[1], df[0], 1e-10 * df[0]);
  EXPECT_NEAR(f[1], f[0], 1e-10 * f[0]);
}

// The df pass of a model with random effects sums in file order: the same
// bits with 1, 2 and 8 threads. A row of weight 0 adds nothing to [X Z]'[X Z]
// (it was a division by zero): the tests stay finite and equal those of the
// data without the row.
TEST(TarnvelTests, DfPassIsTheSameWithAnyThreadsAndZeroWeightsAddNothing) {
  const std::string model = "class Worker Machine; model score = Machine; random Worker Worker*Machine; run;";
  const Document one = runProgram("threads1", "proc tarnvel data=machines_unbalanced nothreads; " + model);
  const OutputTable* base = one.findTable("Tests3");
  ASSERT_NE(base, nullptr);
  for (int n : {2, 8}) {
    const Document doc = runProgram("threads" + std::to_string(n), "proc tarnvel data=machines_unbalanced thread(nthreads=" +
                                                                        std::to_string(n) + "); " + model);
    const OutputTable* t = doc.findTable("Tests3");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(qortest::cellNumber(*t, 0, "DenDF"), qortest::cellNumber(*base, 0, "DenDF")) << n;
    EXPECT_EQ(qortest::cellNumber(*t, 0, "FValue"), qortest::cellNumber(*base, 0, "FValue")) << n;
  }
  const Document weighted = runProgram("weight0", "proc tarnvel data=machines_unbalanced; w = (score > 50); weight w; " + model);
  const Document subset = runProgram("subset", "proc tarnvel data=machines_unbalanced(where=(score > 50)); " + model);
  const OutputTable *a = weighted.findTable("Tests3"), *b = subset.findTable("Tests3");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(qortest::cellNumber(*a, 0, "DenDF"), qortest::cellNumber(*b, 0, "DenDF"));
  expectRelative(qortest::cellNumber(*a, 0, "FValue"), qortest::cellNumber(*b, 0, "FValue"), 1e-9, "F");
}

// DDF= gives the MODEL statement's effects their df in order (the
// intercept is not one of them), with and without random effects.
TEST(TarnvelTests, DdfValuesGoToTheModelEffectsInOrder) {
  const Document warp = runProgram("warp_ddf", "proc tarnvel data=warpbreaks_unbalanced; class wool tension; "
                                               "model breaks = wool tension / dist=normal ddf=5,7; run;");
  const OutputTable* t = warp.findTable("Tests3");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 2u);
  EXPECT_EQ(qortest::cellNumber(*t, 0, "DenDF"), 5);
  EXPECT_EQ(qortest::cellNumber(*t, 1, "DenDF"), 7);
  const Document machines = runProgram("machines_ddf", "proc tarnvel data=machines_unbalanced; class Worker Machine; "
                                                       "model score = Machine / ddf=3 solution; "
                                                       "random Worker Worker*Machine; run;");
  t = machines.findTable("Tests3");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(qortest::cellNumber(*t, 0, "DenDF"), 3);
  const OutputTable* pe = machines.findTable("ParameterEstimates");
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(qortest::cellNumber(*pe, 0, "DF"), 5);  // the intercept keeps its containment df
  EXPECT_EQ(qortest::cellNumber(*pe, 1, "DF"), 3);
}

// Between-within of CLASS effects that vary within subjects: a subject's
// reference row takes on every level it shows, so an effect's candidate
// counts the levels of each subject. The oats split plot by whole plot
// (Block*Variety, 18 plots of 4 rows): Variety between, 18 - 1 - 2 = 15;
// nitro and Variety*nitro within, 72 - 12 - 15 = 45. sleepstudy with Days
// as a CLASS variable: 180 - 10 - 17 = 153 (a count of 0 before the fix).
TEST(TarnvelTests, BetweenWithinDfOfClassEffects) {
  const Document oats = runProgram("oats_bw", "proc tarnvel data=oats; class Block Variety nitro; model yield = Variety "
                                              "nitro Variety*nitro / ddfm=bw; random intercept / subject=Block*Variety; run;");
  const OutputTable* t = oats.findTable("Tests3");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 3u);
  const double want[] = {15, 45, 45};
  for (size_t e = 0; e < 3; e++) EXPECT_EQ(qortest::cellNumber(*t, e, "DenDF"), want[e]) << e;
  const Document days = runProgram("days_bw", "proc tarnvel data=sleepstudy; class Subject Days; model Reaction = Days / "
                                              "ddfm=bw; random intercept / subject=Subject; run;");
  t = days.findTable("Tests3");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(qortest::cellNumber(*t, 0, "NumDF"), 9);
  EXPECT_EQ(qortest::cellNumber(*t, 0, "DenDF"), 153);
}

// Coef tables: one per effect, the intercept's only with INTERCEPT, each
// before the tests of its type, numbered on through the BY group and again
// from 1 in the next; Type 3 of tension in a balanced-by-design layout.
TEST(TarnvelTests, CoefTablesAreNumberedWithinEachByGroup) {
  const Document doc = runProgram("coef", "proc tarnvel data=warpbreaks_unbalanced; by wool; class tension; "
                                          "model breaks = tension / dist=normal e3 htype=1 intercept; run;");
  const std::vector<const OutputTable*> coef = tablesNamed(doc, "Coef");
  ASSERT_EQ(coef.size(), 4u);  // Intercept and tension in each of the two groups
  const int expected[] = {1, 2, 1, 2};
  for (size_t i = 0; i < coef.size(); i++) {
    SCOPED_TRACE(i);
    ASSERT_EQ(coef[i]->rows.size(), 4u);  // Intercept, tension H, L, M
    EXPECT_EQ(qortest::cellNumber(*coef[i], 0, "LMatrix"), expected[i]);
  }
  // tension's hypothesis: H - M and L - M.
  const OutputTable& tension = *coef[1];
  EXPECT_LT(tension.columnIndex("Row3"), 0);
  const double rows[4][2] = {{0, 0}, {1, 0}, {0, 1}, {-1, -1}};
  for (size_t j = 0; j < 4; j++) {
    EXPECT_NEAR(qortest::cellNumber(tension, j, "Row1"), rows[j][0], 1e-12) << j;
    EXPECT_NEAR(qortest::cellNumber(tension, j, "Row2"), rows[j][1], 1e-12) << j;
  }
  // The Type 1 tests with the intercept's row, in each group.
  const std::vector<const OutputTable*> tests = tablesNamed(doc, "Tests1");
  ASSERT_EQ(tests.size(), 2u);
  EXPECT_EQ(text(*tests[0], 0, "Effect"), "Intercept");
  EXPECT_EQ(tablesNamed(doc, "Tests3").size(), 0u);
}

// Without CHISQ and INTERCEPT: no chi-square columns, no Intercept row and
// no intercept Coef table; the Coef tables of E3 and two CONTRAST
// statements are numbered on through the BY group and from 1 in the next.
TEST(TarnvelTests, CoefNumbersRunOverTheTestsAndTheContrasts) {
  const Document doc = runProgram("coef_contrasts", "proc tarnvel data=warpbreaks_unbalanced; by wool; class tension; "
                                                    "model breaks = tension / e3 htype=3; "
                                                    "contrast 'a' tension 1 -1 0 / e; contrast 'b' tension 1 0 -1 / e; run;");
  const std::vector<const OutputTable*> tests = tablesNamed(doc, "Tests3");
  ASSERT_EQ(tests.size(), 2u);
  for (const char* absent : {"ChiSq", "ProbChiSq"}) EXPECT_LT(tests[0]->columnIndex(absent), 0) << absent;
  ASSERT_EQ(tests[0]->rows.size(), 1u);
  EXPECT_EQ(text(*tests[0], 0, "Effect"), "tension");
  const std::vector<const OutputTable*> coef = tablesNamed(doc, "Coef");
  ASSERT_EQ(coef.size(), 6u);
  for (size_t i = 0; i < coef.size(); i++) {
    EXPECT_EQ(qortest::cellNumber(*coef[i], 0, "LMatrix"), (double)(i % 3 + 1)) << i;
    EXPECT_EQ(coef[i]->title().find("Intercept"), std::string::npos) << coef[i]->title();
  }
  EXPECT_GE(coef[1]->columnIndex("Row1"), 0);
  EXPECT_LT(coef[1]->columnIndex("Row2"), 0);
}

// A generalized logit's ESTIMATE: without BYCAT its Coef table shows the
// first category's row, with BYCAT one row column per category.
TEST(TarnvelTests, GeneralizedLogitEstimateCoefWithAndWithoutByCategory) {
  const Document doc = runProgram("coef_glogit", "proc tarnvel data=housing; class Infl; freq Freq; "
                                                 "model Sat = Infl / dist=multinomial link=glogit; "
                                                 "estimate 'hl' Infl 1 -1 0 / e; estimate 'hl' Infl 1 -1 0 / bycat e; run;");
  const std::vector<const OutputTable*> coef = tablesNamed(doc, "Coef");
  ASSERT_EQ(coef.size(), 2u);
  // Rows: Intercept, Infl High, Low, Medium, each for the two non-reference categories.
  const double first[8] = {0, 0, 1, 0, -1, 0, 0, 0};
  for (size_t k = 0; k < 2; k++) {
    SCOPED_TRACE(k);
    ASSERT_EQ(coef[k]->rows.size(), 8u);
    EXPECT_EQ(coef[k]->columnIndex("Row2") >= 0, k == 1);
    for (size_t j = 0; j < 8; j++) {
      EXPECT_EQ(qortest::cellNumber(*coef[k], j, "Row1"), first[j]) << j;
      if (k == 1) { EXPECT_EQ(qortest::cellNumber(*coef[1], j, "Row2"), j % 2 ? first[j - 1] : 0) << j; }
    }
  }
}

// A CONTRAST with a random part: after the fixed rows one row per random
// effect of every subject in the order of SolutionR, with its subject.
TEST(TarnvelTests, ContrastCoefWithARandomPartFollowsTheSolutions) {
  const Document doc = runProgram("coef_random", "proc tarnvel data=sleepstudy; class Subject; model Reaction = Days; "
                                                 "random intercept Days / subject=Subject type=un solution; "
                                                 "contrast 'r' intercept 1 | intercept 1 / subject 0 1 e; run;");
  const OutputTable* coef = doc.findTable("Coef");
  const OutputTable* solution = doc.findTable("SolutionR");
  ASSERT_NE(coef, nullptr);
  ASSERT_NE(solution, nullptr);
  ASSERT_EQ(solution->rows.size(), 36u);
  ASSERT_EQ(coef->rows.size(), 2u + 36u);
  EXPECT_EQ(qortest::cellNumber(*coef, 0, "Row1"), 1);  // the fixed intercept
  for (size_t i = 0; i < 36; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(text(*coef, 2 + i, "Effect"), text(*solution, i, "Effect"));
    EXPECT_EQ(text(*coef, 2 + i, "Subject"), text(*solution, i, "Subject"));
    EXPECT_EQ(qortest::cellNumber(*coef, 2 + i, "Row1"), i == 2 ? 1 : 0);  // the second subject's intercept
  }
}

}  // namespace

}  // namespace tarnvel_inference_tests_tables_test
