// CONTRAST, ESTIMATE and TEST through the qor program, and the Type IV
// hypotheses of a design with an empty cell: the tables read back from the
// JSON document against R's fits of the reference cases, against the closed
// forms of small cases, and against the same hypothesis written by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "ktl_program.h"
#include "qor_test.h"

namespace {

using ktltest::find;
using ktltest::near;
using ktltest::value;
using qor::host::OutputTable;
using Tables = std::vector<const OutputTable*>;

// The row of a table whose column `key` reads `label`; -1 when there is none.
int rowOf(const OutputTable* t, const char* key, const std::string& label) {
  for (size_t r = 0; t && r < t->rows.size(); r++)
    if (ktltest::text(t, r, key) == label) return (int)r;
  return -1;
}

// The rows of a Type-like table (Source, DF, SS, MS, FValue, ProbF) against
// reference rows matched by source.
void expectSourceRows(const OutputTable* t, const nlohmann::json& want) {
  ASSERT_NE(t, nullptr);
  for (const auto& w : want) {
    const std::string source = w["source"];
    SCOPED_TRACE(source);
    const int r = rowOf(t, "Source", source);
    ASSERT_GE(r, 0);
    EXPECT_EQ(value(t, r, "DF"), w["df"].get<double>());
    for (const char* c : {"SS", "MS"}) EXPECT_TRUE(near(value(t, r, c), w[c == std::string("SS") ? "ss" : "ms"])) << c;
    EXPECT_TRUE(near(value(t, r, "FValue"), w["F"])) << value(t, r, "FValue");
    EXPECT_NEAR(value(t, r, "ProbF"), w["p"].get<double>(), 1e-9);
  }
}

void expectEstimates(const OutputTable* t, const nlohmann::json& want, bool limits) {
  ASSERT_NE(t, nullptr);
  for (const auto& w : want) {
    const std::string name = w["parameter"];
    SCOPED_TRACE(name);
    const int r = rowOf(t, "Parameter", name);
    ASSERT_GE(r, 0);
    EXPECT_TRUE(near(value(t, r, "Estimate"), w["estimate"]));
    EXPECT_TRUE(near(value(t, r, "StdErr"), w["stderr"]));
    EXPECT_TRUE(near(value(t, r, "tValue"), w["t"]));
    EXPECT_NEAR(value(t, r, "Probt"), w["p"].get<double>(), 1e-9);
    if (!limits) continue;
    EXPECT_TRUE(near(value(t, r, "LowerCL"), w["lower"])) << value(t, r, "LowerCL");
    EXPECT_TRUE(near(value(t, r, "UpperCL"), w["upper"])) << value(t, r, "UpperCL");
  }
}

const char kPlantGrowth[] =
    "proc ktl data=plantgrowth; class group; model weight = group / ss1 ss3 clparm;\n"
    "contrast 'ctrl vs trt' group 2 -1 -1; contrast 'trt1 vs trt2' group 0 1 -1;\n"
    "contrast 'both' group 2 -1 -1, group 0 1 -1;\n"
    "estimate 'trt2 - ctrl' group -1 0 1; estimate 'mean trt' intercept 1 group 0 0.5 0.5; run; quit;";

TEST(KtlContrasts, OneWayContrastsAndEstimatesWithLimitsEqualTheReference) {
  ktltest::ProgramRun run = ktltest::runProgram("plantgrowth", kPlantGrowth);
  EXPECT_EQ(run.exitStatus, 0) << run.log;
  const Tables tables = ktltest::tablesIn(run.doc, "");
  const auto& ref = ktltest::fits()["plantgrowth"];
  expectSourceRows(find(tables, "Contrasts"), ref["contrasts"]);
  expectEstimates(find(tables, "Estimates"), ref["estimates"], true);
  const OutputTable* contrasts = find(tables, "Contrasts");
  ASSERT_NE(contrasts, nullptr);
  EXPECT_EQ(contrasts->rows.size(), 3u);
}

TEST(KtlContrasts, CoefficientsFilledOverTheInteractionEqualTheReference) {
  ktltest::ProgramRun run = ktltest::runProgram(
      "twoway",
      "proc ktl data=warpbreaks; class wool tension; model breaks = wool tension wool*tension / ss3;\n"
      "contrast 'A vs B' wool 1 -1; contrast 'H vs L' tension 1 -1 0; estimate 'L - H' tension -1 1 0; run;");
  EXPECT_EQ(run.exitStatus, 0) << run.log;
  const Tables tables = ktltest::tablesIn(run.doc, "");
  const auto& ref = ktltest::fits()["warpbreaks_twoway"];
  expectSourceRows(find(tables, "Contrasts"), ref["contrasts"]);
  expectEstimates(find(tables, "Estimates"), ref["estimates"], false);
  const OutputTable* estimates = find(tables, "Estimates");
  ASSERT_NE(estimates, nullptr);
  EXPECT_EQ(estimates->columnIndex("LowerCL"), -1);  // no CLPARM, no limits
}

// The coefficients of the E option: each listed effect's values, and the
// shares the hierarchy gives the effects containing it (the level's value
// over the number of cells with that level).
TEST(KtlContrasts, TheHierarchyFillsTheContainingEffects) {
  struct Case {
    const char* data;
    const char* statement;
    // Intercept, wool A B, tension H L M, then the wool*tension cells.
    std::vector<double> want;
  } cases[] = {
      {"warpbreaks", "contrast 'c' wool 1 -1 / e;", {0, 1, -1, 0, 0, 0, 1. / 3, 1. / 3, 1. / 3, -1. / 3, -1. / 3, -1. / 3}},
      {"warpbreaks", "contrast 'c' wool 1 -1 tension 1 -1 0 / e;",
       {0, 1, -1, 1, -1, 0, 5. / 6, -1. / 6, 1. / 3, 1. / 6, -5. / 6, -1. / 3}},
      {"warpbreaks", "contrast 'c' wool 1 -1 wool*tension 1 0 0 0 0 -1 / e;", {0, 1, -1, 0, 0, 0, 1, 0, 0, 0, 0, -1}},
      {"warpbreaks", "contrast 'c' intercept 1 / e;", {1, .5, .5, 1. / 3, 1. / 3, 1. / 3, 1. / 6, 1. / 6, 1. / 6, 1. / 6, 1. / 6, 1. / 6}},
      {"warpbreaks", "estimate 'c' intercept 3 tension 1 1 1 / divisor=3 e;",
       {1, .5, .5, 1. / 3, 1. / 3, 1. / 3, 1. / 6, 1. / 6, 1. / 6, 1. / 6, 1. / 6, 1. / 6}},
      // The empty cell (B, H): B's share goes to its two cells.
      {"warpbreaks_emptycell", "contrast 'c' wool 1 -1 / e;", {0, 1, -1, 0, 0, 0, 1. / 3, 1. / 3, 1. / 3, -.5, -.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    ktltest::ProgramRun run = ktltest::runProgram(
        "coef", std::string("proc ktl data=") + c.data +
                    "; class wool tension; model breaks = wool tension wool*tension / ss3;\n" + c.statement + " run;");
    const OutputTable* t = run.doc.findTable("ContrastCoef");
    ASSERT_NE(t, nullptr) << run.log;
    ASSERT_EQ(t->rows.size(), c.want.size());
    for (size_t r = 0; r < c.want.size(); r++) EXPECT_NEAR(value(t, r, "Row1"), c.want[r], 1e-12) << r;
    EXPECT_EQ(ktltest::text(t, 6, "Effect"), "wool*tension A H");
    EXPECT_EQ(ktltest::text(t, 6, "Control"), "1");
    EXPECT_EQ(ktltest::text(t, 0, "Control"), "");
  }
}

TEST(KtlContrasts, EstimabilityDivisorAndDependentRows) {
  ktltest::ProgramRun run = ktltest::runProgram(
      "estimability",
      "proc ktl data=warpbreaks; class wool tension; model breaks = wool tension wool*tension / ss3;\n"
      "contrast 'dependent' tension 1 -1 0, tension 2 -2 0, tension 0 1 -1;\n"
      "estimate 'grand mean' intercept 3 tension 1 1 1 / divisor=3;\n"
      "estimate 'no intercept' tension 1 1 1;\n"
      "estimate 'near, default' intercept 1 wool 0.5 0.50001 / singular=0;\n"
      "estimate 'near, tight' intercept 1 wool 0.5 0.50001 / singular=1e-6;\n"
      "run;");
  EXPECT_EQ(run.exitStatus, 1) << run.log;
  // Not estimable: a named warning each, and no row.
  EXPECT_NE(run.log.find("ESTIMATE statement no intercept cannot be built"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("ESTIMATE statement near, tight cannot be built"), std::string::npos) << run.log;
  EXPECT_EQ(run.log.find("near, default cannot"), std::string::npos) << run.log;
  const Tables tables = ktltest::tablesIn(run.doc, "");
  const OutputTable* c = find(tables, "Contrasts");
  ASSERT_NE(c, nullptr);
  // Three rows, two independent: the tension hypothesis.
  const auto& tension = ktltest::fits()["warpbreaks_twoway"]["type3"][1];
  EXPECT_EQ(value(c, 0, "DF"), 2);
  EXPECT_TRUE(near(value(c, 0, "SS"), tension["ss"]));
  const OutputTable* e = find(tables, "Estimates");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->rows.size(), 2u);
  // The grand mean of a balanced design is the dependent's mean.
  EXPECT_TRUE(near(value(e, rowOf(e, "Parameter", "grand mean"), "Estimate"),
                   ktltest::fits()["warpbreaks_twoway"]["fitstats"]["depmean"]));
  EXPECT_GE(rowOf(e, "Parameter", "near, default"), 0);
}

// Without an intercept in the model, the values given for it are left out.
TEST(KtlContrasts, InterceptValuesOfANoInterceptModelAreIgnored) {
  ktltest::ProgramRun run = ktltest::runProgram(
      "noint",
      "proc ktl data=plantgrowth; class group; model weight = group / noint ss3;\n"
      "contrast 'both' intercept 1 group 2 -1 -1, group 0 1 -1; estimate 'ctrl' intercept 5 group 1 0 0; run;");
  EXPECT_EQ(run.exitStatus, 0) << run.log;
  const auto& ref = ktltest::fits()["plantgrowth"];
  expectSourceRows(run.doc.findTable("Contrasts"), nlohmann::json::array({ref["contrasts"][2]}));
  const OutputTable* e = run.doc.findTable("Estimates");
  ASSERT_NE(e, nullptr);
  // The control group's mean, from the grand mean of the three equal groups
  // and the treatments' mean.
  const double grand = ref["fitstats"]["depmean"], meanTrt = ref["estimates"][1]["estimate"];
  EXPECT_NEAR(value(e, 0, "Estimate"), 3 * grand - 2 * meanTrt, 1e-12);
}

TEST(KtlTests, OtherErrorTermsShareTablesByTheirTerms) {
  ktltest::ProgramRun run = ktltest::runProgram(
      "oats_test",
      "proc ktl data=oats; class Block Variety nitro; model yield = Block Variety Block*Variety nitro Variety*nitro / "
      "ss1 ss3;\n test h=Variety e=Block*Variety; test h=nitro e=Block*Variety; test h=Variety e=Block;\n"
      "test h=Block*nitro e=Block;\n"
      "contrast 'Variety 1 vs 2' Variety 1 -1 0 / e=Block*Variety; contrast 'plain' Variety 1 -1 0; run; quit;");
  // The TEST of an effect the model does not have is dropped with a warning.
  EXPECT_EQ(run.exitStatus, 1) << run.log;
  EXPECT_NE(run.log.find("TEST statement names an effect that is not in the model"), std::string::npos) << run.log;
  const Tables tables = ktltest::tablesIn(run.doc, "");
  const auto& ref = ktltest::fits()["oats_test"];
  const OutputTable* first = find(tables, "AltErrTests");
  const OutputTable* second = find(tables, "AltErrTests", 1);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(find(tables, "AltErrTests", 2), nullptr);
  EXPECT_EQ(first->rows.size(), 2u);  // Variety and nitro against Block*Variety
  EXPECT_EQ(ktltest::text(first, 0, "Error"), "Block*Variety");
  EXPECT_EQ(value(first, 0, "HypothesisType"), 3);
  expectSourceRows(first, nlohmann::json::array({ref["alterr"]}));
  EXPECT_EQ(second->rows.size(), 1u);
  EXPECT_EQ(ktltest::text(second, 0, "Error"), "Block");
  // Variety against the Block mean square of the Type III table.
  const auto& type3 = ref["type3"];
  EXPECT_TRUE(near(value(second, 0, "FValue"),
                   type3[1]["ms"].get<double>() / type3[0]["ms"].get<double>()));
  // The contrast with E= goes to its own table, the other to Contrasts.
  const OutputTable* alt = find(tables, "AltErrContrasts");
  const OutputTable* plain = find(tables, "Contrasts");
  ASSERT_NE(alt, nullptr);
  ASSERT_NE(plain, nullptr);
  ASSERT_EQ(alt->rows.size(), 1u);
  ASSERT_EQ(plain->rows.size(), 1u);
  EXPECT_EQ(ktltest::text(alt, 0, "Error"), "Block*Variety");
  EXPECT_TRUE(near(value(alt, 0, "FValue"), value(plain, 0, "MS") / type3[2]["ms"].get<double>()));
}

// The ANOVA procedure tests against another effect with its own sums of squares.
TEST(KtlTests, TheAnovaProcedureTestsAgainstAnotherEffect) {
  ktltest::ProgramRun run = ktltest::runProgram(
      "anova_test",
      "proc anova data=oats; class Block Variety nitro; model yield = Block Variety Block*Variety nitro Variety*nitro;"
      " test h=Variety e=Block*Variety; run; quit;");
  EXPECT_EQ(run.exitStatus, 0) << run.log;
  const OutputTable* t = run.doc.findTable("AltErrTests");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(value(t, 0, "ErrorType"), 6);
  expectSourceRows(t, nlohmann::json::array({ktltest::fits()["oats_test"]["alterr"]}));
}

// One empty cell (B, H): the Type IV hypotheses of wool and tension balance
// each level over the cells present, are not unique (the Other column and
// its note), and their sums of squares are those of the same balanced rows
// written as a CONTRAST.
TEST(KtlTypeFour, EmptyCellHypothesesAreTheBalancedRows) {
  ktltest::ProgramRun run = ktltest::runProgram(
      "emptycell",
      "proc ktl data=warpbreaks_emptycell; class wool tension; model breaks = wool tension wool*tension / ss3 ss4;\n"
      "contrast 'wool' wool 1 -1 wool*tension 0 0.5 0.5 -0.5 -0.5;\n"
      "contrast 'tension' tension 1 0 -1 wool*tension 1 0 -1 0 0, tension 0 1 -1 wool*tension 0 .5 -.5 .5 -.5;\n"
      "run;");
  EXPECT_EQ(run.exitStatus, 0) << run.log;
  const Tables tables = ktltest::tablesIn(run.doc, "");
  const OutputTable* t4 = find(tables, "ModelANOVA", 1);
  const OutputTable* c = find(tables, "Contrasts");
  ASSERT_NE(t4, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(value(t4, 0, "HypothesisType"), 4);
  const double other[] = {1, 1, 0};
  for (size_t r = 0; r < 3; r++) EXPECT_EQ(value(t4, r, "Other"), other[r]) << r;
  for (size_t r = 0; r < 2; r++) {
    EXPECT_EQ(value(t4, r, "DF"), value(c, r, "DF")) << r;
    EXPECT_TRUE(near(value(t4, r, "SS"), value(c, r, "SS"))) << r;
  }
  bool noted = false;
  for (const auto& n : run.doc.notes) noted = noted || n.text.find("Type IV hypothesis is not unique") != std::string::npos;
  EXPECT_TRUE(noted);
  // A balanced design has no Other column.
  ktltest::ProgramRun full = ktltest::runProgram(
      "full", "proc ktl data=warpbreaks; class wool tension; model breaks = wool|tension / ss4; run;");
  const OutputTable* f4 = full.doc.findTable("ModelANOVA");
  ASSERT_NE(f4, nullptr);
  EXPECT_EQ(f4->columnIndex("Other"), -1);
}

// The coefficients of the free parameters in a coefficient text:
// "L1-0.5*L4+L8" gives {1: 1, 4: -0.5, 8: 1}.
std::map<int, double> parseCoefficients(const std::string& text) {
  std::map<int, double> out;
  size_t i = 0;
  while (i < text.size()) {
    double sign = 1;
    if (text[i] == '+' || text[i] == '-') sign = text[i++] == '-' ? -1 : 1;
    size_t end = text.find_first_of("+-", i + 1);
    // A number in exponent form carries its own sign.
    while (end != std::string::npos && (text[end - 1] == 'E' || text[end - 1] == 'e')) end = text.find_first_of("+-", end + 1);
    const std::string t = text.substr(i, end == std::string::npos ? std::string::npos : end - i);
    const size_t star = t.find('*'), l = t.find('L');
    const double c = star == std::string::npos ? 1 : std::stod(t.substr(0, star));
    if (l != std::string::npos) out[std::stoi(t.substr(l + 1))] += sign * c;
    i = end == std::string::npos ? text.size() : end;
  }
  return out;
}

TEST(KtlEstimableFunctions, CoefficientTextsOfTheGeneralForm) {
  ktltest::ProgramRun run = ktltest::runProgram(
      "general", "proc ktl data=warpbreaks_emptycell; class wool tension; model breaks = wool|tension / e ss1; run;");
  EXPECT_EQ(run.exitStatus, 0) << run.log;
  const OutputTable* g = run.doc.findTable("GEstFunc");
  ASSERT_NE(g, nullptr);
  // Intercept, wool A B, tension H L M, the cells A H, A L, A M, B L, B M.
  const char* want[] = {"L1", "L2", "L1-L2", "L4", "L5", "L1-L4-L5", "L4", "L8", "L2-L4-L8", "L5-L8", "L1-L2-L5+L8"};
  ASSERT_EQ(g->rows.size(), 11u);
  for (size_t r = 0; r < 11; r++) EXPECT_EQ(ktltest::text(g, r, "Coefficients"), want[r]) << r;
  EXPECT_EQ(ktltest::text(g, 1, "Effect"), "wool         A");
  EXPECT_EQ(ktltest::text(g, 1, "Control"), "1");
  EXPECT_EQ(parseCoefficients("-0.5*L4+L5"), (std::map<int, double>{{4, -0.5}, {5, 1}}));
}

// ALIASING prints the same rows as sums of the parameters ("A - 2*B"), and
// without an intercept the first effect of the forms is the first effect.
TEST(KtlEstimableFunctions, AliasingTextsAndTheFirstEffectShown) {
  ktltest::ProgramRun run = ktltest::runProgram(
      "aliasing", "proc ktl data=warpbreaks_emptycell; class wool tension; model breaks = wool|tension / e e4 aliasing; run;");
  EXPECT_EQ(run.exitStatus, 0) << run.log;
  const OutputTable* g = run.doc.findTable("GAliasing");
  const OutputTable* a = run.doc.findTable("Aliasing");
  ASSERT_TRUE(g && a);
  EXPECT_EQ(run.doc.findTable("GEstFunc"), nullptr);
  ASSERT_EQ(g->rows.size(), 5u);  // the rows of the swept columns
  EXPECT_EQ(ktltest::text(g, 0, "Alias"), "Intercept + wool level 2 + tension level 3 + wool*tension level 5");
  EXPECT_EQ(ktltest::text(g, 1, "Alias"), "wool level 1 - wool level 2 + wool*tension level 3 - wool*tension level 5");
  EXPECT_EQ(ktltest::text(a, 1, "Effect"), "tension");
  EXPECT_EQ(ktltest::text(a, 1, "Alias"),
            "tension level 1 - tension level 3 + wool*tension level 1 - wool*tension level 3");
  EXPECT_EQ(ktltest::text(a, 1, "Control"), "1");
  EXPECT_EQ(ktltest::text(a, 0, "Control"), "");

  ktltest::ProgramRun noint = ktltest::runProgram(
      "noint_e1", "proc ktl data=warpbreaks; class wool tension; model breaks = wool tension / noint e1 ss1; run;");
  const OutputTable* e1 = noint.doc.findTable("EstFunc");
  ASSERT_NE(e1, nullptr) << noint.log;
  EXPECT_EQ(e1->columnIndex("wool"), 1);
  EXPECT_EQ(ktltest::text(e1, 0, "Control"), "");
  EXPECT_EQ(ktltest::text(e1, 2, "Control"), "1");
  EXPECT_EQ(ktltest::text(e1, 2, "wool"), "0.3333*L1+0.3333*L2");
  EXPECT_EQ(ktltest::text(e1, 3, "tension"), "-0.5*L3+L4");
}

// The Type II to IV rows as the E2 to E4 tables print them: each is
// estimable (a combination of the general-form rows), is zero on the effects
// that do not contain its effect, they are as many as the degrees of freedom,
// and their sum of squares is (Lb)' (L G L')^-1 (Lb) with G and b of the
// InvXPX table. The Type IV rows are balanced over the cells present.
TEST(KtlEstimableFunctions, TypeTwoToFourRowsOfAnEmptyCellDesign) {
  ktltest::ProgramRun run = ktltest::runProgram(
      "e234",
      "proc ktl data=warpbreaks_emptycell; class wool tension; model breaks = wool|tension / e e2 e3 e4 inverse; run;");
  EXPECT_EQ(run.exitStatus, 0) << run.log;
  const OutputTable* g = run.doc.findTable("GEstFunc");
  const OutputTable* inv = run.doc.findTable("InvXPX");
  const Tables tables = ktltest::tablesIn(run.doc, "");
  ASSERT_TRUE(g && inv);
  const size_t p = g->rows.size();
  // H(r, j): the coefficient of L(r+1) in parameter j of the general form.
  std::vector<std::vector<double>> H(p, std::vector<double>(p, 0));
  for (size_t j = 0; j < p; j++)
    for (const auto& [r, c] : parseCoefficients(ktltest::text(g, j, "Coefficients"))) H[(size_t)r - 1][j] = c;
  std::vector<double> G(p * p), b(p);
  for (size_t i = 0; i < p; i++) {
    for (size_t j = 0; j < p; j++) G[i * p + j] = ktltest::number(inv->rows[i][j + 1]);
    b[i] = ktltest::number(inv->rows[i][p + 1]);
  }
  const char* effects[] = {"wool", "tension", "wool*tension"};
  // The columns of the effects that do not contain each effect.
  const std::vector<size_t> outside[] = {{0, 3, 4, 5}, {0, 1, 2}, {0, 1, 2, 3, 4, 5}};
  for (int type = 2; type <= 4; type++) {
    const OutputTable* ef = find(tables, "EstFunc", type - 2);
    const OutputTable* tt = nullptr;
    for (int nth = 0; (tt = find(tables, "ModelANOVA", nth)); nth++)
      if (value(tt, 0, "HypothesisType") == type) break;
    ASSERT_TRUE(ef && tt);
    for (size_t e = 0; e < 3; e++) {
      SCOPED_TRACE(std::string(effects[e]) + " type " + std::to_string(type));
      // Rows of the effect: one per free parameter its column names.
      std::map<int, std::vector<double>> rows;
      for (size_t j = 0; j < p; j++)
        for (const auto& [r, c] : parseCoefficients(ktltest::text(ef, j, effects[e]))) {
          rows[r].resize(p, 0);
          rows[r][j] = c;
        }
      EXPECT_EQ((double)rows.size(), value(tt, e, "DF"));
      std::vector<std::vector<double>> L;
      for (const auto& [r, l] : rows) {
        // l = sum over the general-form rows of l's value at their column.
        for (size_t j = 0; j < p; j++) {
          double t = 0;
          for (size_t k = 0; k < p; k++) t += l[k] * H[k][j];
          EXPECT_NEAR(t, l[j], 1e-12) << "row L" << r << " column " << j;
        }
        for (size_t j : outside[e]) EXPECT_EQ(l[j], 0) << "row L" << r << " column " << j;
        L.push_back(l);
      }
      const size_t d = L.size();
      std::vector<double> A(d * d), u(d);
      for (size_t i = 0; i < d; i++) {
        for (size_t k = 0; k < p; k++) u[i] += L[i][k] * b[k];
        for (size_t j = 0; j < d; j++)
          for (size_t x = 0; x < p; x++)
            for (size_t y = 0; y < p; y++) A[i * d + j] += L[i][x] * G[x * p + y] * L[j][y];
      }
      double ss = 0;
      if (d == 1) ss = u[0] * u[0] / A[0];
      if (d == 2) {
        const double det = A[0] * A[3] - A[1] * A[2];
        ss = (u[0] * u[0] * A[3] - 2 * u[0] * u[1] * A[1] + u[1] * u[1] * A[0]) / det;
      }
      EXPECT_TRUE(near(value(tt, e, "SS"), ss)) << value(tt, e, "SS") << " " << ss;
    }
  }
  const OutputTable* e4 = find(tables, "EstFunc", 2);
  // Balancing: wool's row gives each cell of wool*tension with a level of
  // wool half of that level's coefficient (two cells present per wool level).
  EXPECT_EQ(ktltest::text(e4, 1, "wool"), "L2");
  for (size_t cell : {7u, 8u}) EXPECT_EQ(ktltest::text(e4, cell, "wool"), "0.5*L2");
  for (size_t cell : {9u, 10u}) EXPECT_EQ(ktltest::text(e4, cell, "wool"), "-0.5*L2");
  // The cell (A, H), whose wool has no partner in B, leaves the row.
  EXPECT_EQ(ktltest::text(e4, 6, "wool"), "0");
  bool noted = false;
  for (const auto& n : run.doc.notes) noted = noted || n.text.find("not unique: other estimable") != std::string::npos;
  EXPECT_TRUE(noted);
}

}  // namespace
