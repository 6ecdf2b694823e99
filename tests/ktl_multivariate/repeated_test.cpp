// The REPEATED statement through the qor program against car::Anova,
// anova.mlm, mauchly.test and aov (the orthodont references), and its
// transformations against matrices written out here.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "ktl_program.h"
#include "multivariate_support.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor_test.h"
#include "repeated/ktl_repeated.h"

namespace {

using ktltest::near;
using nlohmann::json;
using qor::host::OutputTable;

using mvtest::num;
using mvtest::tables;
using mvtest::trim;

const json& orthodont() { return mvtest::reference("orthodont_repeated.json"); }

// The value of a factoid row whose label starts with `label`.
double fact(const OutputTable* t, const std::string& label) {
  // A null table, or one without the label, gives NaN instead of a crash. EXPECT_NEAR fails on
  // NaN, so a factoid that was not printed shows up as a failed check in the caller.
  if (!t) return std::nan("");
  // rfind from position 0 matches only at the start of the cell, so a short label finds a longer
  // one, and the first match wins. The number is parsed from the printed text and has just the
  // digits shown there, which is why the callers compare epsilons with a tolerance of 5e-5.
  for (const auto& r : t->rows)
    if (r.size() >= 2 && r[0].text.rfind(label, 0) == 0) return std::stod(r[1].text);
  return std::nan("");
}

// Gives the index of the first row with that Source, or -1 for a null table or an absent source.
// Callers assert on the result before they use it as a row index.
int rowOf(const OutputTable* t, const std::string& source) {
  for (size_t i = 0; t && i < t->rows.size(); i++)
    if (ktltest::text(t, i, "Source") == source) return (int)i;
  return -1;
}

// Compares a transformation matrix row by row, allowing each row to be multiplied by -1, since a
// contrast and its negative test the same hypothesis. The ASSERT lines leave this helper only; the
// calling test goes on after a failure here.
void expectMatrixUpToSign(const OutputTable* t, const json& want, const std::vector<std::string>& cols) {
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    // The sign comes from the first entry whose reference value is not practically zero. For a
    // reference row 0 1 -1 0 and a computed row 0 -1 1 0, column one is passed over, column two
    // gives the product -1, and the whole row is then compared after multiplying by -1.
    double sign = 0;
    for (size_t j = 0; j < cols.size() && sign == 0; j++) {
      const double g = ktltest::value(t, i, cols[j].c_str()), w = num(want[i][j]);
      if (std::fabs(w) > 1e-12) sign = (g * w > 0) ? 1 : -1;
    }
    for (size_t j = 0; j < cols.size(); j++)
      EXPECT_TRUE(near(sign * ktltest::value(t, i, cols[j].c_str()), num(want[i][j]), 1e-9)) << i << "," << j;
  }
}

// Checks the two rows of the sphericity table by position: row 0 is the test on the transformed
// variables as they stand, row 1 the one on orthogonal components. The p-value has a wider
// tolerance than the statistics.
void expectSphericity(const OutputTable* t, const json& sph) {
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 2u);
  const char* keys[2] = {"transformed", "orthogonal"};
  for (size_t k = 0; k < 2; k++) {
    const json& w = sph[keys[k]];
    EXPECT_TRUE(near(ktltest::value(t, k, "DF"), w["df"])) << k;
    EXPECT_TRUE(near(ktltest::value(t, k, "Mauchly"), w["mauchly"])) << k;
    EXPECT_TRUE(near(ktltest::value(t, k, "ChiSq"), w["chisq"])) << k;
    EXPECT_TRUE(near(ktltest::value(t, k, "ProbChiSq"), w["p"], 1e-7)) << k;
  }
}

// The text stops right after the level values, so each test must add a transformation name, the
// slash, its options and the closing statements. The values 8 10 12 14 are what POLYNOMIAL takes
// as the spacing of the levels.
const std::string kOrthodont =
    "proc ktl data=orthodont_wide; class Sex; model d8 d10 d12 d14 = Sex / nouni; repeated age 4 (8 10 12 14) ";

// One run asks for everything the statement prints, and each table is then compared with the
// reference. The tables are picked by name and then by position, so the order in which the
// procedure writes them is part of what is tested.
TEST(KtlRepeated, OrthodontPolynomialAgainstCarAndAov) {
  ktltest::ProgramRun run =
      ktltest::runProgram("rep_orthodont", kOrthodont + "polynomial / printe printm summary mean; run; quit;");
  ASSERT_EQ(run.exitStatus, 0) << run.log;
  const json& ref = orthodont()["polynomial"];
  const json& eff = ref["effects"][0];
  const std::vector<std::string> deps = {"d8", "d10", "d12", "d14"};
  const std::vector<std::string> names = eff["names"].get<std::vector<std::string>>();
  expectMatrixUpToSign(tables(run, "RepeatedTransform").at(0), eff["M"], deps);
  // The error SSCP of the dependents' partial correlations comes first; the
  // transformed one is the effect's.
  const auto errors = tables(run, "ErrorSSCP");
  ASSERT_EQ(errors.size(), 1u);
  // These entries are compared with their signs, unlike the transformation itself. Turning one row
  // of M around would change the sign of the off-diagonal entries in that row and column, so the
  // rows must agree with the reference in their signs relative to each other.
  for (size_t i = 0; i < 3; i++)
    for (size_t j = 0; j < 3; j++)
      EXPECT_TRUE(near(ktltest::value(errors[0], i, names[j].c_str()), eff["E_M"][i][j])) << i << "," << j;
  expectSphericity(tables(run, "Sphericity").at(0), eff["sphericity"]);

  // The multivariate tests of age and age*Sex.
  const auto mult = tables(run, "MultStat");
  ASSERT_EQ(mult.size(), 2u);
  // h = 0 is the intercept hypothesis, shown as age, and h = 1 is Sex, shown as age*Sex. k runs
  // over the four multivariate statistics, which stand in the same order in the table and in the
  // reference.
  for (size_t h = 0; h < 2; h++) {
    const json& rows = eff["tests"][h]["rows"];
    for (size_t k = 0; k < 4; k++) {
      EXPECT_TRUE(near(ktltest::value(mult[h], k, "Value"), rows[k]["value"])) << h << " " << k;
      EXPECT_TRUE(near(ktltest::value(mult[h], k, "FValue"), rows[k]["F"])) << h << " " << k;
      EXPECT_TRUE(near(ktltest::value(mult[h], k, "NumDF"), rows[k]["numdf"])) << h << " " << k;
      EXPECT_TRUE(near(ktltest::value(mult[h], k, "DenDF"), rows[k]["dendf"])) << h << " " << k;
      EXPECT_TRUE(near(ktltest::value(mult[h], k, "ProbF"), rows[k]["p"], 1e-7)) << h << " " << k;
    }
  }

  // The univariate within-subject tests: ModelANOVA tables are the between
  // table, the within table and the three SUMMARY tables, in that order.
  const auto anova = tables(run, "ModelANOVA");
  ASSERT_EQ(anova.size(), 5u);
  const OutputTable* between = anova[0];
  const json& sex = ref["between"]["Sex"];
  // Sex has to be row 0 because the checks below read the effect from row 0 and its error from row
  // 1 without looking at the labels again.
  ASSERT_EQ(rowOf(between, "Sex"), 0);
  EXPECT_TRUE(near(ktltest::value(between, 0, "SS"), sex["ss"]));
  EXPECT_TRUE(near(ktltest::value(between, 0, "DF"), sex["df"]));
  EXPECT_TRUE(near(ktltest::value(between, 0, "FValue"), sex["F"]));
  EXPECT_TRUE(near(ktltest::value(between, 0, "ProbF"), sex["p"], 1e-7));
  EXPECT_TRUE(near(ktltest::value(between, 1, "SS"), sex["error_ss"]));
  EXPECT_TRUE(near(ktltest::value(between, 1, "DF"), sex["error_df"]));

  const OutputTable* within = anova[1];
  const char* sources[2] = {"age", "age*Sex"};
  for (size_t h = 0; h < 2; h++) {
    const json& w = eff["tests"][h];
    const int r = rowOf(within, sources[h]);
    // Stops the test before a row index of -1 could be used.
    ASSERT_GE(r, 0) << sources[h];
    EXPECT_TRUE(near(ktltest::value(within, r, "DF"), w["df"]));
    EXPECT_TRUE(near(ktltest::value(within, r, "SS"), w["ss"]));
    EXPECT_TRUE(near(ktltest::value(within, r, "FValue"), w["F"]));
    EXPECT_TRUE(near(ktltest::value(within, r, "ProbF"), w["p"], 1e-7));
    EXPECT_TRUE(near(ktltest::value(within, r, "ProbFGG"), w["p_gg"], 1e-7));
    // Without UEPSDEF= the observation count (27) differs from nu + 1: HFL.
    EXPECT_TRUE(near(ktltest::value(within, r, "ProbFHF"), w["p_hfl"], 1e-7));
  }
  const int er = rowOf(within, "Error(age)");
  // The two hypothesis rows come first, so the error row is the third. EpsilonChoices reads the
  // error degrees of freedom from row 2 and relies on this order.
  ASSERT_EQ(er, 2);
  EXPECT_TRUE(near(ktltest::value(within, er, "SS"), eff["error_ss"]));
  EXPECT_TRUE(near(ktltest::value(within, er, "DF"), eff["error_df"]));
  // Note 445 belongs to runs that leave UEPSDEF= out; EpsilonChoices checks that it is absent once
  // a choice is given.
  EXPECT_NE(run.log.find(ktltest::catalogText(172, 445)), std::string::npos) << run.log;

  const auto eps = tables(run, "Epsilons");
  ASSERT_EQ(eps.size(), 1u);
  // The tolerance is half a unit in the fourth decimal place, since the epsilon is read back from
  // printed text.
  EXPECT_NEAR(fact(eps[0], "Greenhouse-Geisser"), num(eff["epsilon"]["gg"]), 5e-5);
  EXPECT_NEAR(fact(eps[0], "Huynh-Feldt-Lecoutre"), num(eff["epsilon"]["hfl"]), 5e-5);

  // SUMMARY: per transformed variable the Mean and Sex rows and the error.
  for (size_t v = 0; v < 3; v++) {
    // Index 0 is the between table and index 1 the within table, so the table of transformed
    // variable v is at 2 + v. In it row 0 is Mean, row 1 is Sex and row 2 is the error.
    const OutputTable* t = anova[2 + v];
    for (size_t h = 0; h < 2; h++) {
      const json& w = eff["tests"][h]["summary"][v];
      EXPECT_TRUE(near(ktltest::value(t, h, "SS"), w["ss"])) << v << " " << h;
      EXPECT_TRUE(near(ktltest::value(t, h, "FValue"), w["F"])) << v << " " << h;
      EXPECT_TRUE(near(ktltest::value(t, h, "ProbF"), w["p"], 1e-7)) << v << " " << h;
      EXPECT_TRUE(near(ktltest::value(t, 2, "SS"), w["error_ss"])) << v;
    }
    EXPECT_EQ(ktltest::text(t, 0, "Source"), "Mean");
  }

  // RepeatedMeans.
  const auto means = tables(run, "RepeatedMeans");
  ASSERT_EQ(means.size(), 1u);
  const json& rows = orthodont()["means"][0]["rows"];
  ASSERT_EQ(means[0]->rows.size(), rows.size());
  for (size_t i = 0; i < rows.size(); i++) {
    EXPECT_TRUE(near(ktltest::value(means[0], i, "age"), rows[i]["levels"])) << i;
    EXPECT_TRUE(near(ktltest::value(means[0], i, "N"), rows[i]["n"])) << i;
    EXPECT_TRUE(near(ktltest::value(means[0], i, "Mean"), rows[i]["mean"])) << i;
    EXPECT_TRUE(near(ktltest::value(means[0], i, "SD"), rows[i]["sd"])) << i;
  }
  // The level table: one row for age over the four dependents.
  const auto levels = tables(run, "RepeatedLevelInfo");
  ASSERT_EQ(levels.size(), 1u);
  // For j = 0 to 3 the expected values are 8, 10, 12 and 14: the table shows the values listed in
  // the statement, not the level numbers 1 to 4.
  for (size_t j = 0; j < deps.size(); j++)
    EXPECT_EQ(ktltest::value(levels[0], 0, deps[j].c_str()), 8.0 + 2 * j);
}

// Each UEPSDEF= choice gives its epsilon and the p-values of its clamped value.
TEST(KtlRepeated, EpsilonChoices) {
  const json& eff = orthodont()["polynomial"]["effects"][0];
  // option is the text after UEPSDEF= and also part of the run name, key picks the entries of the
  // reference, and label is the start of the row label in the Epsilons table.
  struct Case {
    const char* option;
    const char* key;
    const char* label;
  } cases[] = {{"hf", "hf", "Huynh-Feldt Epsilon"}, {"hfl", "hfl", "Huynh-Feldt-Lecoutre"}, {"cm", "cm", "Chi-Muller"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    ktltest::ProgramRun run = ktltest::runProgram(std::string("rep_eps_") + c.option,
                                                  kOrthodont + "polynomial / uepsdef=" + c.option + "; run; quit;");
    ASSERT_EQ(run.exitStatus, 0) << run.log;
    const auto eps = tables(run, "Epsilons");
    ASSERT_EQ(eps.size(), 1u);
    // The table reports the epsilon as estimated, before any clamping, so it is compared with the
    // plain key and not with the "_used" entry.
    const double want = num(eff["epsilon"][c.key]);
    EXPECT_NEAR(fact(eps[0], c.label), want, 5e-5);
    // The p-value with the clamped epsilon, recomputed from the F of the row.
    const OutputTable* within = tables(run, "ModelANOVA").at(1);
    // The clamped epsilon, the one that multiplies the degrees of freedom. It differs from the
    // reported value when the estimate falls outside the permitted range, for example above 1.
    const double used = num(eff["epsilon"][std::string(c.key) + "_used"]);
    const double F = ktltest::value(within, 0, "FValue");
    const double df = ktltest::value(within, 0, "DF"), dfe = ktltest::value(within, 2, "DF");
    // For CM the p-value is checked just by the recomputation below; the other two are also
    // compared with a p-value from the reference.
    if (std::string(c.key) != "cm") {
      const std::string key = std::string("p_") + c.key;
      EXPECT_TRUE(near(ktltest::value(within, 0, "ProbFHF"), eff["tests"][0][key], 1e-7));
    }
    EXPECT_TRUE(near(F, eff["tests"][0]["F"]));
    // The adjustment leaves F alone and multiplies both degrees of freedom by the same epsilon.
    // With 3 and 75 degrees of freedom and an epsilon of 0.9, the p-value is that of F on 2.7 and
    // 67.5.
    EXPECT_TRUE(near(ktltest::value(within, 0, "ProbFHF"), zprbf(F, df * used, dfe * used), 1e-7));
    EXPECT_EQ(run.log.find(ktltest::catalogText(172, 445)), std::string::npos);
  }
}

// PROFILE takes differences of neighbouring levels, and its rows are not orthonormal: (1 -1 0 0)
// times (0 1 -1 0) is -1. The two sphericity rows are therefore separate results here, while for
// the orthonormal POLYNOMIAL rows they coincide. The Greenhouse-Geisser epsilon is checked as
// well, since it must not depend on the scaling of the rows.
TEST(KtlRepeated, ProfileHasItsOwnTransformAndSphericity) {
  ktltest::ProgramRun run =
      ktltest::runProgram("rep_profile", kOrthodont + "profile / printe printm; run; quit;");
  ASSERT_EQ(run.exitStatus, 0) << run.log;
  const json& eff = orthodont()["profile"]["effects"][0];
  const std::vector<std::string> deps = {"d8", "d10", "d12", "d14"};
  expectMatrixUpToSign(tables(run, "RepeatedTransform").at(0), eff["M"], deps);
  const auto errors = tables(run, "ErrorSSCP");
  ASSERT_EQ(errors.size(), 1u);
  const std::vector<std::string> names = eff["names"].get<std::vector<std::string>>();
  for (size_t i = 0; i < 3; i++)
    for (size_t j = 0; j < 3; j++)
      EXPECT_TRUE(near(ktltest::value(errors[0], i, names[j].c_str()), eff["E_M"][i][j])) << i << "," << j;
  expectSphericity(tables(run, "Sphericity").at(0), eff["sphericity"]);
  const auto eps = tables(run, "Epsilons");
  ASSERT_EQ(eps.size(), 1u);
  EXPECT_NEAR(fact(eps[0], "Greenhouse-Geisser"), num(eff["epsilon"]["gg"]), 5e-5);
}

// NOM, NOU and both: the level table, PRINTE/PRINTM, the between tests,
// SUMMARY and MEAN remain.
TEST(KtlRepeated, NoMultivariateNoUnivariate) {
  // multivariate and univariate say which family of tests should still be printed under the
  // options. MultStat stands for the first and Epsilons for the second.
  struct Case {
    const char* options;
    bool multivariate, univariate;
  } cases[] = {{"nom", false, true}, {"nou", true, false}, {"nom nou", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    ktltest::ProgramRun run = ktltest::runProgram(
        "rep_nomu", kOrthodont + "polynomial / printe printm summary mean " + c.options + "; run; quit;");
    ASSERT_EQ(run.exitStatus, 0) << run.log;
    EXPECT_EQ(!tables(run, "MultStat").empty(), c.multivariate);
    EXPECT_EQ(!tables(run, "Epsilons").empty(), c.univariate);
    EXPECT_EQ(tables(run, "RepeatedLevelInfo").size(), 1u);
    EXPECT_EQ(tables(run, "RepeatedTransform").size(), 1u);
    EXPECT_EQ(tables(run, "Sphericity").size(), 1u);
    EXPECT_EQ(tables(run, "RepeatedMeans").size(), 1u);
    // Between table, within table (unless NOU) and three SUMMARY tables.
    EXPECT_EQ(tables(run, "ModelANOVA").size(), c.univariate ? 5u : 4u);
  }
}

// The factor matrices of each transformation, the products of two factors,
// the order of within-subject effects and the transformed names.
TEST(KtlRepeated, FactorTransformations) {
  struct Case {
    // reference counts levels from 1, and 0 means that none was given. CONTRAST then compares with
    // the last level, as the -1 entries in the last column of its first case show.
    int32_t code, levels, reference;
    std::vector<double> values;
    // The expected matrix row by row, with as many columns as levels. The reference level gets no
    // row: CONTRAST on 4 levels with reference 2 gives (1 -1 0 0), (0 -1 1 0) and (0 -1 0 1).
    // IDENTITY is the exception with a full set of rows, 2 by 2 in its case.
    std::vector<double> T;
  } cases[] = {
      {KTL_REP_PROFILE, 4, 0, {}, {1, -1, 0, 0, 0, 1, -1, 0, 0, 0, 1, -1}},
      {KTL_REP_CONTRAST, 4, 0, {}, {1, 0, 0, -1, 0, 1, 0, -1, 0, 0, 1, -1}},
      {KTL_REP_CONTRAST, 4, 1, {}, {-1, 1, 0, 0, -1, 0, 1, 0, -1, 0, 0, 1}},
      {KTL_REP_CONTRAST, 4, 2, {}, {1, -1, 0, 0, 0, -1, 1, 0, 0, -1, 0, 1}},
      {KTL_REP_HELMERT, 4, 0, {}, {1, -1. / 3, -1. / 3, -1. / 3, 0, 1, -.5, -.5, 0, 0, 1, -1}},
      {KTL_REP_MEAN, 3, 0, {}, {1, -.5, -.5, -.5, 1, -.5}},
      {KTL_REP_MEAN, 4, 2, {}, {1, -1. / 3, -1. / 3, -1. / 3, -1. / 3, -1. / 3, 1, -1. / 3, -1. / 3, -1. / 3, -1. / 3, 1}},
      {KTL_REP_IDENTITY, 2, 0, {}, {1, 0, 0, 1}},
      {KTL_REP_POLYNOMIAL, 2, 0, {1, 2}, {-1 / std::sqrt(2.0), 1 / std::sqrt(2.0)}},
  };
  for (const Case& c : cases) {
    RepeatedFactor f;
    f.code = c.code;
    f.levels = c.levels;
    f.reference = c.reference;
    f.values = c.values;
    // Without explicit values the levels are numbered 1, 2, and so on, so that there is one value
    // for each level before the matrix is built.
    if (f.values.empty())
      for (int32_t k = 1; k <= c.levels; k++) f.values.push_back(k);
    ASSERT_TRUE(ktlRepFactorMatrix(&f));
    // The sizes must agree before the loop below indexes both vectors with the same i.
    ASSERT_EQ(f.T.size(), c.T.size()) << c.code;
    for (size_t i = 0; i < c.T.size(); i++) EXPECT_NEAR(f.T[i], c.T[i], 1e-15) << c.code << " " << i;
  }
  // POLYNOMIAL on the values 1 2 4 8: orthonormal rows orthogonal to the
  // constant, the first a multiple of the centred values.
  RepeatedFactor poly;
  poly.code = KTL_REP_POLYNOMIAL;
  poly.levels = 4;
  poly.reference = 0;
  poly.values = {1, 2, 4, 8};
  ASSERT_TRUE(ktlRepFactorMatrix(&poly));
  for (int i = 0; i < 3; i++) {
    double sum = 0;
    for (int j = 0; j < 4; j++) sum += poly.T[(size_t)i * 4 + j];
    EXPECT_NEAR(sum, 0, 1e-14);
    // Multiplies the matrix by its own transpose; the result must be the identity, with unit
    // length on the diagonal and zero between different rows.
    for (int k = 0; k < 3; k++) {
      double d = 0;
      for (int j = 0; j < 4; j++) d += poly.T[(size_t)i * 4 + j] * poly.T[(size_t)k * 4 + j];
      EXPECT_NEAR(d, i == k ? 1 : 0, 1e-14);
    }
  }
  // The mean of 1, 2, 4 and 8 is 15 / 4 = 3.75, and the deviations are -2.75, -1.75, 0.25 and
  // 4.25. Their squares add up to 28.75, so the norm is about 5.362 and the first entry of the
  // linear row is about 0.513 in size.
  const double xbar = 3.75, norm = std::sqrt(2.75 * 2.75 + 1.75 * 1.75 + 0.25 * 0.25 + 4.25 * 4.25);
  // Absolute values are compared because the direction of the row is free.
  for (int j = 0; j < 4; j++) EXPECT_NEAR(std::fabs(poly.T[(size_t)j]), std::fabs(poly.values[(size_t)j] - xbar) / norm, 1e-14);
  // Two levels only 0.00005 apart are refused as not distinct enough for a polynomial. The
  // function reports this by returning false; FactorMessages shows the same values ending a whole
  // run with message 80.
  RepeatedFactor close = poly;
  close.values = {1, 1.00005, 3, 4};
  EXPECT_FALSE(ktlRepFactorMatrix(&close));

  // A (2 levels) and B (3 levels), both CONTRAST.
  std::vector<RepeatedFactor> F(2);
  F[0].name = "A";
  F[1].name = "B";
  F[0].levels = 2;
  F[1].levels = 3;
  // With the last level as reference, A gets the single row (1 -1) and B the rows (1 0 -1) and (0
  // 1 -1). The effect matrices expected below are built from these three rows.
  for (RepeatedFactor& f : F) {
    f.code = KTL_REP_CONTRAST;
    f.reference = 0;
    for (int32_t k = 1; k <= f.levels; k++) f.values.push_back(k);
    ASSERT_TRUE(ktlRepFactorMatrix(&f));
  }
  const std::vector<uint32_t> order = ktlRepEffectOrder(F);
  // An effect is a bit mask over the factors, with bit 0 for the first one: 1 is A, 2 is B and 3
  // is A*B.
  ASSERT_EQ(order, (std::vector<uint32_t>{1, 2, 3}));
  // Each effect matrix is a Kronecker product in which the first factor varies slowest and a
  // factor outside the effect contributes a row of ones. A is (1 -1) with (1 1 1), giving 1 1 1 -1
  // -1 -1. The first row of A*B is (1 -1) with (1 0 -1), giving 1 0 -1 -1 0 1. This order of
  // columns must match the order of the dependents in MODEL.
  const std::vector<std::vector<double>> want = {
      {1, 1, 1, -1, -1, -1}, {1, 0, -1, 1, 0, -1, 0, 1, -1, 0, 1, -1}, {1, 0, -1, -1, 0, 1, 0, 1, -1, 0, -1, 1}};
  const std::vector<std::vector<std::string>> names = {{"A_1"}, {"B_1", "B_2"}, {"A_1*B_1", "A_1*B_2"}};
  for (size_t e = 0; e < 3; e++) {
    int32_t p = 0;
    EXPECT_EQ(ktlRepEffectMatrix(F, order[e], &p), want[e]) << e;
    EXPECT_EQ(ktlrnam(&F, order[e], 32), names[e]) << e;
  }
  EXPECT_EQ(ktlRepEffectLabel(F, 3, 32), "A*B");
  // Three factors in size, then mask order; an IDENTITY factor keeps only the
  // effects that hold it.
  std::vector<RepeatedFactor> three(3, F[0]);
  // Mask 4 comes before mask 3 because it holds a single factor, while 3 holds two. The pairs are
  // 3, 5 and 6, and the effect of all three factors, 7, is last.
  EXPECT_EQ(ktlRepEffectOrder(three), (std::vector<uint32_t>{1, 2, 4, 3, 5, 6, 7}));
  three[0].code = KTL_REP_IDENTITY;
  // Factor 0 is now the IDENTITY one, so the masks without bit 0, which are 2, 4 and 6, drop out
  // and the rest keep their order.
  EXPECT_EQ(ktlRepEffectOrder(three), (std::vector<uint32_t>{1, 3, 5, 7}));
  // CONTRAST(2) on 4 levels is named by the levels its rows stand for.
  std::vector<RepeatedFactor> one(1);
  one[0].name = "t";
  one[0].code = KTL_REP_CONTRAST;
  one[0].levels = 4;
  one[0].reference = 2;
  one[0].values = {1, 2, 3, 4};
  ASSERT_TRUE(ktlRepFactorMatrix(&one[0]));
  EXPECT_EQ(ktlrnam(&one, 1, 32), (std::vector<std::string>{"t_1", "t_3", "t_4"}));
  // Long names are cut under a common cap to the width.
  std::vector<RepeatedFactor> longer = F;
  longer[0].name = "averyveryverylongfactorname";
  longer[1].name = "anotherquitelongname";
  // Uncut, the label would take 27 + 1 + 20 = 48 characters. The width also has to cover the "*"
  // and, in the variable names below, the level suffixes.
  EXPECT_LE(ktlRepEffectLabel(longer, 3, 20).size(), 20u);
  for (const std::string& n : ktlrnam(&longer, 3, 20)) EXPECT_LE(n.size(), 20u) << n;
}

// Calls the small helpers directly with hand-computed results, without running a program, so that
// limits such as a singular matrix or a zero denominator can be reached exactly.
TEST(KtlRepeated, OrdinalsDigitsAndAveragedSums) {
  const std::pair<int32_t, int32_t> ordinals[] = {{1, 200},   {2, 201},   {3, 202},   {4, 203},  {11, 203},
                                                  {12, 203},  {13, 203},  {21, 200},  {22, 201}, {111, 203},
                                                  {112, 203}, {113, 203}, {101, 200}, {123, 202}};
  // The last digit decides: 1, 2 and 3 give messages 200, 201 and 202, and other digits give 203.
  // Numbers ending in 11, 12 or 13 are the exception and give 203 too, so 21 gives 200 but 111
  // gives 203.
  for (const auto& o : ordinals) EXPECT_EQ(ktlOrdinalMessage(o.first), o.second) << o.first;
  // Counts the characters needed to print an integer: 0 still takes one, and a minus sign counts,
  // so -10 takes three.
  EXPECT_EQ(ktlidig(0), 1);
  EXPECT_EQ(ktlidig(9), 1);
  EXPECT_EQ(ktlidig(10), 2);
  EXPECT_EQ(ktlidig(-10), 3);
  // A single legend is passed through unchanged. With several, each one gets a leading ";", the
  // first included.
  EXPECT_EQ(ktlRepJoinLegends({"a"}), "a");
  EXPECT_EQ(ktlRepJoinLegends({"a", "b", "c"}), ";a;b;c");
  // 1'A1/n with the round-off bound: [[1, 2], [2, 3]] gives 8 / 2.
  const double A[] = {1, 2, 3};
  // The array is a packed triangle with diagonal 1 and 3 and the off-diagonal 2 stored once. That
  // element counts twice in the full sum: 1 + 2 * 2 + 3 = 8, and 8 / 2 = 4.
  EXPECT_EQ(SymAvg(A, 2), 4.0);
  const double tiny[] = {-1e-20};
  // A sum this close to zero is taken as round-off and returned as exactly 0, so no tiny negative
  // sum of squares gets through.
  EXPECT_EQ(SymAvg(tiny, 1), 0.0);
  // A matrix proportional to the identity is spherical.
  const double I[] = {2, 0, 2, 0, 0, 2};
  const KtlSphericityRow s = ktlRepSphericity(I, 3, 20);
  // The test has p(p + 1)/2 - 1 degrees of freedom, which for p = 3 is 6 - 1 = 5.
  EXPECT_EQ(s.df, 5);
  EXPECT_NEAR(s.mauchly, 1, 1e-15);
  EXPECT_NEAR(s.chisq, 0, 1e-13);
  // The epsilon is the squared trace over p times the sum of squared elements: 36 / (3 * 12) = 1,
  // its largest possible value, reached when the matrix is spherical.
  EXPECT_NEAR(ktlRepGGEpsilon(I, 3), 1, 1e-15);
  // A singular matrix: Mauchly 0, chi-square missing.
  const double S[] = {1, 1, 1};
  // The determinant is 1 * 1 - 1 * 1 = 0. The chi-square needs the logarithm of Mauchly's
  // statistic, which has no finite value at 0, so it has to come back as missing.
  const KtlSphericityRow z = ktlRepSphericity(S, 2, 20);
  EXPECT_EQ(z.mauchly, 0);
  EXPECT_TRUE(std::isnan(z.chisq));
  // The Huynh-Feldt-type epsilon: nu = p eps gives 0, the clamp of CM is 1/p.
  double used = -1;
  // The first argument takes the UEPSDEF= codes: 0 for HF, 1 for HFL and 2 for CM. Here p = 2, eps
  // = 0.5 and nu = 1, so p times eps equals nu and the denominator of the estimate is zero; 0 is
  // returned instead of a division.
  EXPECT_EQ(ktlRepHFEpsilon(0, 0.5, 10, 2, 1, &used), 0);
  EXPECT_EQ(used, 0);
  EXPECT_EQ(ktlRepHFEpsilon(2, 0.5, 10, 2, 1, &used), 0);
  // CM has a lower bound of 1/p = 1/2 on the epsilon it uses, while HF above keeps 0. The returned
  // estimate is 0 in both cases.
  EXPECT_EQ(used, 0.5);
  // CM below three error degrees of freedom: no Chi-Muller factor.
  double hfl = 0;
  EXPECT_EQ(ktlRepHFEpsilon(2, 0.6, 3, 2, 2, &used), ktlRepHFEpsilon(1, 0.6, 3, 2, 2, &hfl));
  // Above 1 the value stands; the p-values take 1.
  EXPECT_GT(ktlRepHFEpsilon(0, 0.9, 30, 3, 20, &used), 1);
  // With n = 30, p = 3, nu = 20 and eps = 0.9 the Huynh-Feldt formula gives (81 - 2) / (3 * 17.3),
  // about 1.52. That is what the table should show, while the degrees of freedom must never be
  // increased.
  EXPECT_EQ(used, 1);
}

// Messages of the statement's edge cases, each ending the analysis.
TEST(KtlRepeated, FactorMessages) {
  struct Case {
    const char* model;
    // Four dependents limit the level counts. "a 3, b 2" asks for 3 * 2 = 6 variables, and "a 3,
    // b" would leave b with 4 / 3 levels. "a 4, b 1" has the right product but a factor with one
    // level, which has nothing to compare, and "a, b 2, c" leaves two counts open where one
    // equation can settle just one.
    const char* repeated;
    int message;
    // Says whether the level table was already printed when the analysis stopped. This holds for
    // the close polynomial values, which are refused when the factor matrix is built; the other
    // cases end before that table.
    bool levelTable;
  } cases[] = {
      {"d8", "age 4", 72, false},
      {"d8 d10 d12 d14", "a, b 2, c", 73, false},
      {"d8 d10 d12 d14", "a 3, b", 73, false},
      {"d8 d10 d12 d14", "a 3, b 2", 75, false},
      {"d8 d10 d12 d14", "a 4, b 1", 76, false},
      {"d8 d10 d12 d14", "age 4 (8 10 12)", 77, false},
      {"d8 d10 d12 d14", "age 4 (1 1.00005 3 4) polynomial", 80, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repeated);
    ktltest::ProgramRun run = ktltest::runProgram(
        "rep_messages", std::string("proc ktl data=orthodont_wide; class Sex; model ") + c.model +
                            " = Sex / nouni; repeated " + c.repeated + "; run; quit;");
    std::string want = ktltest::catalogText(172, c.message);
    // Keeps the message up to its first placeholder, because the log holds the filled-in text. A
    // message without "%" stays whole, since substr then gets npos as its length.
    want = want.substr(0, want.find('%'));
    EXPECT_NE(run.log.find(want), std::string::npos) << run.log;
    EXPECT_TRUE(tables(run, "MultStat").empty());
    EXPECT_EQ(tables(run, "RepeatedLevelInfo").size(), c.levelTable ? 1u : 0u);
  }
  // Notes: a missing level count is found; a reference above the levels is the last.
  ktltest::ProgramRun run = ktltest::runProgram(
      "rep_notes", kOrthodont.substr(0, kOrthodont.find("repeated")) + "repeated a 2, b contrast(5); run; quit;");
  ASSERT_EQ(run.exitStatus, 0) << run.log;
  // The statement gives a level count for a alone; the four dependents divided by the 2 levels of
  // a leave 2 for b.
  EXPECT_NE(run.log.find("The repeated factor b is given 2 levels."), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("reference level of the repeated factor b"), std::string::npos) << run.log;
  EXPECT_EQ(tables(run, "MultStat").size(), 6u);  // a, b, a*b for the intercept and Sex
}


const json& obk() { return mvtest::reference("obk_repeated.json"); }

// The 15 dependents are 3 phases times 5 hours. hour, named last, varies fastest, so the five
// hours of a phase must stand next to each other in MODEL. Unlike kOrthodont this text already
// holds the slash, and tests add options directly.
const std::string kObk =
    "proc ktl data=obrienkaiser; class treatment gender; model pre_1 pre_2 pre_3 pre_4 pre_5 post_1 post_2 post_3 "
    "post_4 post_5 fup_1 fup_2 fup_3 fup_4 fup_5 = treatment gender treatment*gender / nouni; repeated phase 3 "
    "contrast(1), hour 5 polynomial / ";

// Two within factors: phase (CONTRAST(1)), hour and phase*hour, each with the
// intercept and the three between-subject sources.
TEST(KtlRepeated, TwoWithinFactorsOnObrienKaiser) {
  ktltest::ProgramRun run = ktltest::runProgram("rep_obk", kObk + "printe summary mean; run; quit;");
  ASSERT_EQ(run.exitStatus, 0) << run.log;
  // Note 445 once in the step, for three within-subject effects.
  const std::string note = ktltest::catalogText(172, 445);
  const size_t first = run.log.find(note);
  EXPECT_NE(first, std::string::npos) << run.log;
  EXPECT_EQ(run.log.find(note, first + 1), std::string::npos) << run.log;
  const json& ref = obk()["repeated"];
  const auto sph = tables(run, "Sphericity");
  const auto mult = tables(run, "MultStat");
  const auto eps = tables(run, "Epsilons");
  const auto anova = tables(run, "ModelANOVA");
  ASSERT_EQ(sph.size(), 3u);
  // Three within-subject effects times four hypotheses: the intercept, treatment, gender and
  // treatment*gender.
  ASSERT_EQ(mult.size(), 12u);
  ASSERT_EQ(eps.size(), 3u);
  // The between table, three within tables, then the SUMMARY tables.
  ASSERT_EQ(anova.size(), 4u + 2 + 4 + 8);
  // e = 0, 1 and 2 are phase, hour and phase*hour, with 2, 4 and 2 * 4 = 8 transformed variables.
  // These are the numbers of SUMMARY tables that each effect adds.
  for (size_t e = 0; e < 3; e++) {
    const json& eff = ref["effects"][e];
    SCOPED_TRACE(eff["effect"].get<std::string>());
    expectSphericity(sph[e], eff["sphericity"]);
    EXPECT_NEAR(fact(eps[e], "Greenhouse-Geisser"), num(eff["epsilon"]["gg"]), 5e-5);
    EXPECT_NEAR(fact(eps[e], "Huynh-Feldt-Lecoutre"), num(eff["epsilon"]["hfl"]), 5e-5);
    const OutputTable* within = anova[1 + e];
    for (size_t h = 0; h < 4; h++) {
      const json& w = eff["tests"][h];
      const int r = rowOf(within, w["source"].get<std::string>());
      ASSERT_GE(r, 0) << w["source"];
      EXPECT_TRUE(near(ktltest::value(within, r, "SS"), w["ss"])) << w["source"];
      EXPECT_TRUE(near(ktltest::value(within, r, "DF"), w["df"])) << w["source"];
      EXPECT_TRUE(near(ktltest::value(within, r, "FValue"), w["F"])) << w["source"];
      EXPECT_TRUE(near(ktltest::value(within, r, "ProbF"), w["p"], 1e-7)) << w["source"];
      EXPECT_TRUE(near(ktltest::value(within, r, "ProbFGG"), w["p_gg"], 1e-7)) << w["source"];
      EXPECT_TRUE(near(ktltest::value(within, r, "ProbFHF"), w["p_hfl"], 1e-7)) << w["source"];
      // The four hypotheses of one effect stand together, so hour with gender, e = 1 and h = 2, is
      // table 4 * 1 + 2 = 6.
      const OutputTable* m = mult[4 * e + h];
      for (size_t k = 0; k < 4; k++) {
        EXPECT_TRUE(near(ktltest::value(m, k, "Value"), w["rows"][k]["value"])) << w["source"] << " " << k;
        EXPECT_TRUE(near(ktltest::value(m, k, "FValue"), w["rows"][k]["F"])) << w["source"] << " " << k;
        EXPECT_TRUE(near(ktltest::value(m, k, "DenDF"), w["rows"][k]["dendf"])) << w["source"] << " " << k;
        EXPECT_TRUE(near(ktltest::value(m, k, "ProbF"), w["rows"][k]["p"], 1e-7)) << w["source"] << " " << k;
      }
      // SUMMARY: the first transformed variable of the effect.
      const size_t first = e == 0 ? 0 : e == 1 ? 2 : 6;
      // Four tables come before the SUMMARY ones: the between table and three within tables. The
      // first variable of hour follows the 2 of phase, and that of phase*hour follows 2 + 4 = 6,
      // so it is anova[10].
      const OutputTable* s = anova[4 + first];
      const json& sw = w["summary"][0];
      EXPECT_TRUE(near(ktltest::value(s, h, "SS"), sw["ss"])) << w["source"];
      EXPECT_TRUE(near(ktltest::value(s, h, "ProbF"), sw["p"], 1e-7)) << w["source"];
      // Row 4 is the error, after the four hypothesis rows.
      EXPECT_TRUE(near(ktltest::value(s, 4, "SS"), sw["error_ss"])) << w["source"];
    }
  }
  const OutputTable* between = anova[0];
  for (const char* b : {"treatment", "gender", "treatment*gender"}) {
    const json& w = ref["between"][b];
    const int r = rowOf(between, b);
    ASSERT_GE(r, 0) << b;
    EXPECT_TRUE(near(ktltest::value(between, r, "SS"), w["ss"])) << b;
    EXPECT_TRUE(near(ktltest::value(between, r, "FValue"), w["F"])) << b;
    EXPECT_TRUE(near(ktltest::value(between, r, "ProbF"), w["p"], 1e-7)) << b;
  }
  // The between-subject sources share one error, so the error sum of squares stored with gender
  // serves for the whole table. Its row follows the three sources.
  EXPECT_TRUE(near(ktltest::value(between, 3, "SS"), ref["between"]["gender"]["error_ss"]));
  const auto means = tables(run, "RepeatedMeans");
  ASSERT_EQ(means.size(), 3u);
  // The means tables come in the order of the effects. The second column name is needed for the
  // table of both factors alone, hence the null entries, which are never read.
  const char* factorCols[3][2] = {{"phase", nullptr}, {"hour", nullptr}, {"phase", "hour"}};
  for (size_t t = 0; t < 3; t++) {
    const json& rows = obk()["means"][t]["rows"];
    ASSERT_EQ(means[t]->rows.size(), rows.size()) << t;
    for (size_t i = 0; i < rows.size(); i++) {
      // For one factor the reference holds the level as a single number, for two factors as a pair
      // with phase first.
      if (t < 2) {
        EXPECT_TRUE(near(ktltest::value(means[t], i, factorCols[t][0]), rows[i]["levels"])) << t << " " << i;
      } else {
        EXPECT_TRUE(near(ktltest::value(means[t], i, "phase"), rows[i]["levels"][0])) << i;
        EXPECT_TRUE(near(ktltest::value(means[t], i, "hour"), rows[i]["levels"][1])) << i;
      }
      EXPECT_TRUE(near(ktltest::value(means[t], i, "N"), rows[i]["n"])) << t << " " << i;
      EXPECT_TRUE(near(ktltest::value(means[t], i, "Mean"), rows[i]["mean"])) << t << " " << i;
      EXPECT_TRUE(near(ktltest::value(means[t], i, "SD"), rows[i]["sd"])) << t << " " << i;
    }
  }
  // The level table: one row per factor.
  const auto levels = tables(run, "RepeatedLevelInfo");
  ASSERT_EQ(levels.size(), 1u);
  // post_1 is the dependent at index 5 = 1 * 5 + 0, which is phase 2 at hour 1. post_4, at index 8
  // = 1 * 5 + 3, is phase 2 at hour 4.
  EXPECT_EQ(ktltest::value(levels[0], 0, "post_1"), 2.0);
  EXPECT_EQ(ktltest::value(levels[0], 1, "post_4"), 4.0);
}

// UEPSDEF=HF counts the 16 subjects.
TEST(KtlRepeated, HuynhFeldtCountsTheObservations) {
  ktltest::ProgramRun run = ktltest::runProgram("rep_obk_hf", kObk + "uepsdef=hf nom; run; quit;");
  ASSERT_EQ(run.exitStatus, 0) << run.log;
  const json& ref = obk()["repeated"];
  const auto anova = tables(run, "ModelANOVA");
  const auto eps = tables(run, "Epsilons");
  // NOM removes the multivariate tests and no SUMMARY is asked for, which leaves the between table
  // and one within table for each of the three effects.
  ASSERT_EQ(anova.size(), 4u);
  ASSERT_EQ(eps.size(), 3u);
  for (size_t e = 0; e < 3; e++) {
    const json& eff = ref["effects"][e];
    EXPECT_NEAR(fact(eps[e], "Huynh-Feldt Epsilon"), num(eff["epsilon"]["hf"]), 5e-5) << e;
    for (size_t h = 0; h < 4; h++)
      EXPECT_TRUE(near(ktltest::value(anova[1 + e], h, "ProbFHF"), eff["tests"][h]["p_hf"], 1e-7)) << e << " " << h;
  }
}


// Every numeric cell of two tables, by position.
void expectSameNumbers(const OutputTable* a, const OutputTable* b, const std::string& what) {
  ASSERT_NE(a, nullptr) << what;
  ASSERT_NE(b, nullptr) << what;
  ASSERT_EQ(a->rows.size(), b->rows.size()) << what;
  for (size_t i = 0; i < a->rows.size(); i++) {
    ASSERT_EQ(a->rows[i].size(), b->rows[i].size()) << what;
    for (size_t j = 0; j < a->rows[i].size(); j++) {
      const double x = ktltest::number(a->rows[i][j]), y = ktltest::number(b->rows[i][j]);
      // NaN does not equal itself, so cells without a number need their own branch: they agree
      // when both sides are NaN, and a number against a NaN fails.
      if (std::isnan(x) || std::isnan(y)) {
        EXPECT_EQ(std::isnan(x), std::isnan(y)) << what << " " << i << "," << j;
      } else {
        EXPECT_TRUE(near(x, y, 1e-12)) << what << " " << i << "," << j << ": " << x << " vs " << y;
      }
    }
  }
}

// CANONICAL: the canonical analysis of each within-subject hypothesis is the
// one MANOVA gives with the same rows as M=.
TEST(KtlRepeated, CanonicalEqualsManovaWithTheSameRows) {
  // The first RUN closes a run group but not the step, so the MANOVA statement after it works on
  // the model already given. Both analyses therefore start from the same fit, and any difference
  // must come from the statement.
  ktltest::ProgramRun run = ktltest::runProgram(
      "rep_canonical", kOrthodont + "profile / canonical nou; run; manova h=intercept Sex m=(1 -1 0 0, 0 1 -1 0, 0 0 1 -1) "
                                    "/ canonical; run; quit;");
  ASSERT_EQ(run.exitStatus, 0) << run.log;
  for (const char* name : {"CanAnalysis", "CanStructure", "CanCoef", "MultStat"}) {
    const auto t = tables(run, name);
    ASSERT_EQ(t.size(), 4u) << name;  // the intercept and Sex, from each statement
    // Tables 0 and 1 are the intercept and Sex from REPEATED, 2 and 3 the same hypotheses from
    // MANOVA, so matching tables are two apart.
    expectSameNumbers(t[0], t[2], name);
    expectSameNumbers(t[1], t[3], name);
  }
}

// MANOVA, REPEATED and RANDOM in one run group give the tables each gives alone.
TEST(KtlRepeated, StatementsTogetherAsAlone) {
  const std::string model = "proc ktl data=orthodont_wide; class Sex; model d8 d10 d12 d14 = Sex / nouni; ";
  const std::string manova = "manova h=_all_ / summary; ";
  const std::string repeated = "repeated age 4 (8 10 12 14) polynomial / summary mean; ";
  const std::string random = "random Sex / test; ";
  const std::string lsmeans = "lsmeans Sex / pdiff; ";
  ktltest::ProgramRun all =
      ktltest::runProgram("rep_all", model + manova + repeated + random + lsmeans + "run; quit;");
  ASSERT_EQ(all.exitStatus, 0) << all.log;
  // Each statement with the names of the tables to compare. The entries must stay in the order of
  // the statements in the combined program, because the tables of a name are matched by counting.
  const std::vector<std::pair<std::string, std::vector<std::string>>> alone = {
      {manova, {"MultStat", "ModelANOVA"}},
      {repeated, {"MultStat", "ModelANOVA", "Epsilons", "RepeatedMeans"}},
      {random, {"ExpectedMeanSquares", "RandomModelANOVA"}},
      {lsmeans, {"LSMeans", "Diff"}}};
  // For each table name, how many tables of the combined run are already matched. MultStat and
  // ModelANOVA come from both MANOVA and REPEATED, so the tables of REPEATED start after those
  // counted for MANOVA.
  std::map<std::string, size_t> seen;
  for (const auto& a : alone) {
    ktltest::ProgramRun one = ktltest::runProgram("rep_one", model + a.first + "run; quit;");
    ASSERT_EQ(one.exitStatus, 0) << one.log;
    for (const std::string& name : a.second) {
      const auto mine = tables(one, name), together = tables(all, name);
      // At least, not exactly: statements later in the program may add more tables of the same
      // name.
      ASSERT_GE(together.size(), seen[name] + mine.size()) << name;
      for (size_t k = 0; k < mine.size(); k++) expectSameNumbers(mine[k], together[seen[name] + k], a.first + name);
      seen[name] += mine.size();
    }
  }
}


// Every option of the REPEATED and RANDOM statements reaches its accessor
// (the debug line of each statement shows what the accessors read).
TEST(KtlRepeated, OptionTextsToAccessors) {
  struct Case {
    const char* options;
    // The space after the number keeps a value such as 1 from matching the start of a longer one.
    // "short" is here to show the state without a choice, where uepsdef reads -1.
    const char* want;
  } cases[] = {
      {"summary", "summary=1 "},       {"printh", "printh=1 "},       {"printe", "printe=1 "},
      {"printm", "printm=1 "},         {"printrv", "printrv=1 "},     {"nom", "nom=1 "},
      {"nomulti", "nom=1 "},           {"nomult", "nom=1 "},          {"uonly", "nom=1 "},
      {"nou", "nou=1 "},
      {"nouni", "nou=1 "},             {"monly", "nou=1 "},           {"canonical", "canonical=1 "},
      {"canon", "canonical=1 "},       {"can", "canonical=1 "},       {"mean", "mean=1 "},
      {"mstat=exact", "exact=1 "},     {"mstat=fapprox", "exact=0 "}, {"mstat=f", "exact=0 "},
      {"mstat=approx", "exact=0 "},    {"htype=2", "htype=2 "},
      {"etype=4", "etype=4 "},         {"uepsdef=hf", "uepsdef=0"},   {"uepsdef=huynhfeldt", "uepsdef=0"},
      {"uepsdef=hfl", "uepsdef=1"},    {"uepsdef=l", "uepsdef=1"},    {"uepsdef=lecoutre", "uepsdef=1"},
      {"uepsdef=cm", "uepsdef=2"},     {"uepsdef=chimuller", "uepsdef=2"}, {"short", "uepsdef=-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    // age has no level count, so its levels come from the four dependents. SS2 and SS3 stand on
    // the MODEL statement for the whole list of cases, including htype=2.
    ktltest::ProgramRun run = ktltest::runProgram(
        "rep_options", std::string("proc ktl data=orthodont_wide debug; class Sex; model d8 d10 d12 d14 = Sex / nouni "
                                   "ss2 ss3; repeated age / ") +
                           c.options + "; run; quit;");
    ASSERT_EQ(run.exitStatus, 0) << run.log;
    const size_t at = run.log.find("repeated: ");
    ASSERT_NE(at, std::string::npos) << run.log;
    // Cuts out the one debug line, so that text elsewhere in the log cannot satisfy the check. The
    // added space lets an item at the very end of the line match a wanted text that ends in a
    // space.
    const std::string line = run.log.substr(at, run.log.find('\n', at) - at) + " ";
    EXPECT_NE(line.find(c.want), std::string::npos) << line;
  }
  // The expected texts list all three flags, so an option that also switched on another one would
  // fail.
  const std::pair<const char*, const char*> random[] = {
      {"q", "q=1 test=0 contest=0"}, {"test", "q=0 test=1 contest=0"}, {"contest", "q=0 test=0 contest=1"},
      {"q test contest", "q=1 test=1 contest=1"}};
  for (const auto& c : random) {
    ktltest::ProgramRun run = ktltest::runProgram(
        "random_options", std::string("proc ktl data=machines debug; class Worker Machine; model score = Machine "
                                      "Worker; random Worker / ") +
                              c.first + "; run; quit;");
    ASSERT_EQ(run.exitStatus, 0) << run.log;
    EXPECT_NE(run.log.find(std::string("random: ") + c.second), std::string::npos) << c.first << run.log;
  }
}


// A TEST statement and a CONTRAST statement with E=: the between-subject and
// each within-subject table test against the error effect's sums of squares.
TEST(KtlRepeated, TestAndContrastWithOtherErrors) {
  ktltest::ProgramRun run = ktltest::runProgram(
      "rep_obk_tests",
      "proc ktl data=obrienkaiser; class treatment gender; model pre_1 pre_2 pre_3 pre_4 pre_5 post_1 post_2 post_3 "
      "post_4 post_5 fup_1 fup_2 fup_3 fup_4 fup_5 = treatment gender treatment*gender / nouni; test h=treatment "
      "e=treatment*gender; contrast 'trt' treatment 1 -1 0, treatment 1 0 -1 / e=treatment*gender; repeated phase 3 "
      "contrast(1), hour 5 polynomial / nom summary; run; quit;");
  ASSERT_EQ(run.exitStatus, 0) << run.log;
  const json& ref = obk()["repeated"];
  const auto tests = tables(run, "AltErrTests"), contrasts = tables(run, "AltErrContrasts");
  // Between, three within-subject tables, then one per transformed variable.
  ASSERT_EQ(tests.size(), 4u + 14);
  // 14 is the number of transformed variables, 2 + 4 + 8 for phase, hour and phase*hour. Index 0
  // is the between-subject test, 1 to 3 are the within-subject ones, and the single variables
  // begin at 4.
  ASSERT_EQ(contrasts.size(), 4u + 14);
  // SUMMARY: the first variable's treatment over its treatment*gender.
  const OutputTable* first = tables(run, "ModelANOVA").at(4);
  // Rows 1 and 3 of the SUMMARY table are treatment and treatment*gender, row 0 being Mean. Both
  // have 2 degrees of freedom: 3 - 1 for treatment and (3 - 1)(2 - 1) for the interaction.
  const double F = (ktltest::value(first, 1, "SS") / 2) / (ktltest::value(first, 3, "SS") / 2);
  EXPECT_TRUE(near(ktltest::value(tests[4], 0, "FValue"), F));
  EXPECT_TRUE(near(ktltest::value(contrasts[4], 0, "FValue"), F));
  const json& b = ref["between"];
  const double between = (num(b["treatment"]["ss"]) / 2) / (num(b["treatment*gender"]["ss"]) / 2);
  EXPECT_TRUE(near(ktltest::value(tests[0], 0, "FValue"), between));
  for (size_t e = 0; e < 3; e++) {
    const json& t = ref["effects"][e]["tests"];
    // The denominator is the mean square of treatment*gender within the same effect, not the usual
    // error. Each sum of squares is divided by its own degrees of freedom, which grow with the
    // number of transformed variables.
    const double F = (num(t[1]["ss"]) / num(t[1]["df"])) / (num(t[3]["ss"]) / num(t[3]["df"]));
    EXPECT_TRUE(near(ktltest::value(tests[1 + e], 0, "FValue"), F)) << e;
    EXPECT_TRUE(near(ktltest::value(tests[1 + e], 0, "DF"), t[1]["df"])) << e;
    EXPECT_EQ(ktltest::text(tests[1 + e], 0, "Source"), t[1]["source"].get<std::string>());
  }
  // The contrast spans treatment: the same tests.
  for (size_t k = 0; k < tests.size(); k++)
    for (const char* col : {"DF", "SS", "FValue", "ProbF"})
      EXPECT_TRUE(near(ktltest::value(contrasts[k], 0, col), ktltest::value(tests[k], 0, col))) << k << " " << col;
}


// The rows of orthodont_wide (without its header), each with a group number.
std::string orthodontRows(int from, int to, bool withGroup) {
  // The result begins with the header line of the file, with a grp column in front if asked for.
  // from and to count data rows from 0, and to is not included.
  std::ifstream f(QOR_SHARED_DIR "/data/orthodont_wide.csv");
  std::string line, out;
  std::getline(f, line);
  out = (withGroup ? "grp," : "") + line + "\n";
  // The group depends on the position in the whole file, not on from: rows 0 to 13 are group 1 and
  // the later ones group 2. ByGroupsAsAlone cuts its two separate data sets at the same row 14.
  for (int i = 0; std::getline(f, line); i++)
    if (i >= from && i < to) out += (withGroup ? std::to_string(i < 14 ? 1 : 2) + "," : "") + line + "\n";
  return out;
}

// BY groups: each group's tables are those of its rows alone; an
// intercept-only model has no between-subject table.
TEST(KtlRepeated, ByGroupsAsAlone) {
  // The programs below read all three data sets through the one directory returned here, so the
  // files must end up in the same place.
  const std::string dir = ktltest::writeData("rep_by", orthodontRows(0, 27, true));
  ktltest::writeData("rep_g1", orthodontRows(0, 14, false));
  ktltest::writeData("rep_g2", orthodontRows(14, 27, false));
  const std::string statements = "model d8 d10 d12 d14 = / nouni; repeated age 4 (8 10 12 14) polynomial / printe mean; run; quit;";
  ktltest::ProgramRun by = ktltest::runProgram("rep_by", "proc ktl data=rep_by; by grp; " + statements, dir);
  ASSERT_EQ(by.exitStatus, 0) << by.log;
  for (int g = 0; g < 2; g++) {
    ktltest::ProgramRun one = ktltest::runProgram(
        "rep_g", "proc ktl data=rep_g" + std::to_string(g + 1) + "; " + statements, dir);
    ASSERT_EQ(one.exitStatus, 0) << one.log;
    for (const char* name : {"MultStat", "ModelANOVA", "Sphericity", "RepeatedMeans", "ErrorSSCP"}) {
      const auto a = tables(one, name), b = tables(by, name);
      // The BY run writes the complete set of tables for group 1 and then for group 2, so group g
      // starts at g * a.size().
      ASSERT_EQ(b.size(), 2 * a.size()) << name;
      for (size_t k = 0; k < a.size(); k++) expectSameNumbers(a[k], b[g * a.size() + k], name);
    }
    EXPECT_TRUE(tables(one, "BetweenSubjects").empty());
    // The within table only: no between-subject ModelANOVA.
    EXPECT_EQ(tables(one, "ModelANOVA").size(), 1u);
  }
}

// A two-level factor: p = 1, no adjusted p-values, no Epsilons, no
// sphericity; fewer error degrees of freedom than variables: note 82 and
// message 86 in place of the tests that need them.
TEST(KtlRepeated, OneVariableAndTooFewErrorDf) {
  ktltest::ProgramRun run = ktltest::runProgram(
      "rep_p1", "proc ktl data=orthodont_wide; class Sex; model d8 d14 = Sex / nouni; repeated t 2 / printe; run; quit;");
  ASSERT_EQ(run.exitStatus, 0) << run.log;
  const auto anova = tables(run, "ModelANOVA");
  // The between and the within table; without SUMMARY there are no tables for single variables.
  ASSERT_EQ(anova.size(), 2u);
  EXPECT_TRUE(std::isnan(ktltest::value(anova[1], 0, "ProbFGG")));
  EXPECT_TRUE(tables(run, "Epsilons").empty());
  EXPECT_TRUE(tables(run, "Sphericity").empty());
  EXPECT_EQ(tables(run, "ErrorSSCP").size(), 1u);
  // With one transformed variable the univariate and the exact multivariate
  // F of each hypothesis agree.
  const auto mult = tables(run, "MultStat");
  ASSERT_EQ(mult.size(), 2u);
  for (size_t h = 0; h < 2; h++)
    EXPECT_TRUE(near(ktltest::value(anova[1], h, "FValue"), ktltest::value(mult[h], 0, "FValue"))) << h;

  // Three rows and an intercept leave 3 - 1 = 2 error degrees of freedom, fewer than the 3
  // transformed variables of a four-level factor. The transformed error matrix is then singular.
  const std::string dir = ktltest::writeData("rep_few", orthodontRows(0, 3, false));
  ktltest::ProgramRun few = ktltest::runProgram(
      "rep_few", "proc ktl data=rep_few; model d8 d10 d12 d14 = / nouni; repeated age 4 / printe; run; quit;", dir);
  // Message 86 is a warning: the step ends with return code 4.
  EXPECT_EQ(few.exitStatus, 1) << few.log;
  EXPECT_TRUE(tables(few, "Sphericity").empty());
  EXPECT_TRUE(tables(few, "MultStat").empty());
  bool noted = false;
  // Note 82 is looked for among the notes of the output document, while message 86 is expected in
  // the log.
  for (const auto& n : few.doc.notes) noted = noted || n.text.find(ktltest::catalogText(172, 82)) != std::string::npos;
  EXPECT_TRUE(noted);
  std::string m86 = ktltest::catalogText(172, 86);
  m86 = m86.substr(0, m86.find('%'));
  EXPECT_NE(few.log.find(m86), std::string::npos) << few.log;
}


// Searches for part of a label, because one label can hold the legends of several factors joined
// together.
bool groupLabelHas(const ktltest::ProgramRun& run, const std::string& part) {
  for (const auto& g : run.doc.groups)
    if (g.label.find(part) != std::string::npos) return true;
  return false;
}

// The legends name each factor's transformation in the labels of the
// hypothesis and error groups; an IDENTITY factor keeps only the effects
// that hold it and switches the univariate tests off.
TEST(KtlRepeated, LegendsAndIdentity) {
  ktltest::ProgramRun run = ktltest::runProgram(
      "rep_legends", kObk + "printe; run; quit;");
  ASSERT_EQ(run.exitStatus, 0) << run.log;
  // kObk uses contrast(1) for phase, hence the 1st level in the text. The variables are named by
  // level, phase_2 and phase_3, so N is a level number and not a row number.
  EXPECT_TRUE(groupLabelHas(run, "phase_N represents the contrast between the nth level of phase and the 1st level"));
  EXPECT_TRUE(groupLabelHas(run, "hour_N represents the nth degree polynomial contrast for hour"));
  // Two legends are joined with a leading ";".
  EXPECT_TRUE(groupLabelHas(run, ";phase_N represents"));

  ktltest::ProgramRun id = ktltest::runProgram(
      "rep_identity",
      "proc ktl data=obrienkaiser; class treatment gender; model pre_1 pre_2 pre_3 pre_4 pre_5 post_1 post_2 post_3 "
      "post_4 post_5 fup_1 fup_2 fup_3 fup_4 fup_5 = treatment / nouni; repeated phase 3 identity, hour 5 profile / "
      "printm; run; quit;");
  ASSERT_EQ(id.exitStatus, 0) << id.log;
  const auto m = tables(id, "RepeatedTransform");
  ASSERT_EQ(m.size(), 2u);                 // phase and phase*hour
  EXPECT_EQ(m[0]->rows.size(), 3u);        // the three phases themselves
  // The 3 phases kept by IDENTITY times the 4 neighbouring differences of the 5 hours.
  EXPECT_EQ(m[1]->rows.size(), 12u);
  EXPECT_TRUE(tables(id, "Epsilons").empty());
  EXPECT_EQ(tables(id, "ModelANOVA").size(), 1u);  // the between-subject table only
  EXPECT_TRUE(groupLabelHas(id, "phase_N represents the nth level of phase"));
}

// CANONICAL with two observations: message 198, no canonical analysis.
TEST(KtlRepeated, CanonicalNeedsObservations) {
  const std::string dir = ktltest::writeData("rep_two", orthodontRows(0, 2, false));
  ktltest::ProgramRun run = ktltest::runProgram(
      "rep_two", "proc ktl data=rep_two; model d8 d10 = / nouni; repeated t 2 / canonical; run; quit;", dir);
  std::string m = ktltest::catalogText(172, 198);
  EXPECT_NE(run.log.find(m), std::string::npos) << run.log;
  EXPECT_TRUE(tables(run, "CanAnalysis").empty());
}


// PRINTH, PRINTRV and MSTAT=EXACT pass to the multivariate tests: with one
// root the exact p-value is the F test's.
TEST(KtlRepeated, PrintOptionsReachTheMultivariateTests) {
  ktltest::ProgramRun run = ktltest::runProgram(
      "rep_printh", kOrthodont + "polynomial / printh printrv mstat=exact; run; quit;");
  ASSERT_EQ(run.exitStatus, 0) << run.log;
  const json& eff = orthodont()["polynomial"]["effects"][0];
  // One table for each hypothesis, age and age*Sex; the same holds for CharStruct below.
  EXPECT_EQ(tables(run, "HypothesisSSCP").size(), 2u);
  const auto roots = tables(run, "CharStruct");
  ASSERT_EQ(roots.size(), 2u);
  const json& theta = eff["tests"][0]["theta"];
  const double t0 = num(theta[0]);
  // The reference gives theta, the root of H relative to H + E, while the table shows the root of
  // H relative to E. A theta of 0.8 becomes 0.8 / 0.2 = 4.
  EXPECT_TRUE(near(ktltest::value(roots[0], 0, "CharRoot"), t0 / (1 - t0)));
  const auto mult = tables(run, "MultStat");
  ASSERT_EQ(mult.size(), 2u);
  for (size_t k = 0; k < 4; k++)
    EXPECT_TRUE(near(ktltest::value(mult[0], k, "PValue"), eff["tests"][0]["rows"][k]["p"], 1e-7)) << k;
}

}  // namespace
