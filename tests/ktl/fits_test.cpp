// The Ktl fits of the reference cases through the qor program: observation
// counts, class levels, the overall analysis of variance, the fit statistics
// and the Type I to IV tables, read back from the JSON document and held
// against values computed by R's lm and car.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ktl_program.h"
#include "qor_test.h"

namespace {

using ktltest::find;
using ktltest::near;
using ktltest::value;
using qor::host::OutputTable;
using Tables = std::vector<const OutputTable*>;

// An effect name as printed against the reference's: the same variables in
// any order, each printed name a prefix of the full one (names are cut to
// the name length limit).
bool sameEffect(const std::string& got, const std::string& want) {
  auto split = [](const std::string& s) {
    std::vector<std::string> parts;
    std::stringstream in(s);
    for (std::string p; std::getline(in, p, '*');) parts.push_back(p);
    return parts;
  };
  std::vector<std::string> g = split(got), w = split(want);
  if (g.size() != w.size()) return false;
  std::multiset<std::string> left(w.begin(), w.end());
  for (const auto& part : g) {
    auto it = std::find_if(left.begin(), left.end(), [&](const std::string& x) { return x.rfind(part, 0) == 0; });
    if (it == left.end()) return false;
    left.erase(it);
  }
  return true;
}

// Sums of squares, mean squares, F values and R-square to 1e-9 relative.
bool rel(double got, const nlohmann::json& want) {
  const double w = want.get<double>();
  return std::fabs(got - w) <= 1e-9 * std::fabs(w);
}

// A matrix cell: 1e-9 relative, a structural zero within 1e-12.
bool relOrZero(double got, double want) {
  return want == 0 ? std::fabs(got) <= 1e-12 : std::fabs(got - want) <= 1e-9 * std::fabs(want);
}
bool relOrZero(double got, const nlohmann::json& want) { return relOrZero(got, want.get<double>()); }

// The SS types a program's MODEL statement asks for: its SS options, or the
// default Types I and III.
std::set<int> typesOf(const std::string& program) {
  std::set<int> types;
  for (int t = 1; t <= 4; t++)
    if (program.find(" ss" + std::to_string(t)) != std::string::npos) types.insert(t);
  if (types.empty()) types = {1, 3};
  return types;
}

// lastType: the highest SS type the step asked for; types: those asked for
// (all up to lastType when empty).
void checkBlock(const Tables& tables, const nlohmann::json& want, const std::string& label, int lastType = 2,
                const std::set<int>& types = {}) {
  SCOPED_TRACE(label);
  if (want.contains("nobs")) {
    const OutputTable* n = find(tables, "NObs");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(value(n, 0, "N"), want["nobs"]["read"].get<double>());
    EXPECT_EQ(value(n, 1, "N"), want["nobs"]["used"].get<double>());
    if (!want["nobs"]["freq_read"].is_null()) {
      EXPECT_EQ(value(n, 2, "N"), want["nobs"]["freq_read"].get<double>());
      EXPECT_EQ(value(n, 3, "N"), want["nobs"]["freq_used"].get<double>());
    } else {
      EXPECT_EQ(n->rows.size(), 2u);
    }
  }
  if (want.contains("class_levels") && !want["class_levels"].empty()) {
    const OutputTable* c = find(tables, "ClassLevels");
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->rows.size(), want["class_levels"].size());
    for (size_t i = 0; i < c->rows.size(); i++) {
      const auto& w = want["class_levels"][i];
      EXPECT_EQ(ktltest::text(c, i, "Class"), w["class"].get<std::string>());
      EXPECT_EQ(value(c, i, "Levels"), w["levels"].get<double>());
      EXPECT_EQ(ktltest::text(c, i, "Values"), w["values"].get<std::string>());
    }
  }
  const OutputTable* overall = find(tables, "OverallANOVA");
  ASSERT_NE(overall, nullptr);
  const char* rows[] = {"model", "error", "total"};
  for (size_t r = 0; r < 3; r++) {
    const auto& w = want["overall"][rows[r]];
    EXPECT_EQ(value(overall, r, "DF"), w["df"].get<double>()) << rows[r];
    EXPECT_TRUE(rel(value(overall, r, "SS"), w["ss"])) << rows[r] << " " << value(overall, r, "SS");
    if (w.contains("ms")) {
      EXPECT_TRUE(rel(value(overall, r, "MS"), w["ms"])) << rows[r] << " " << value(overall, r, "MS");
    }
  }
  EXPECT_TRUE(rel(value(overall, 0, "FValue"), want["overall"]["model"]["F"]));
  EXPECT_NEAR(value(overall, 0, "ProbF"), want["overall"]["model"]["p"].get<double>(), 1e-9);
  EXPECT_TRUE(std::isnan(value(overall, 1, "FValue")));

  const OutputTable* fit = find(tables, "FitStatistics");
  ASSERT_NE(fit, nullptr);
  const char* fitColumns[][2] = {{"RSquare", "rsquare"}, {"CV", "cv"}, {"RootMSE", "rootmse"}, {"DepMean", "depmean"}};
  for (const auto& c : fitColumns)
    EXPECT_TRUE(rel(value(fit, 0, c[0]), want["fitstats"][c[1]])) << c[0] << " " << value(fit, 0, c[0]);

  for (int type = 1; type <= lastType; type++) {
    const std::string key = "type" + std::to_string(type);
    if (!want.contains(key) || (!types.empty() && !types.count(type))) continue;
    const OutputTable* t = nullptr;
    for (int nth = 0; (t = find(tables, "ModelANOVA", nth)); nth++)
      if (value(t, 0, "HypothesisType") == type) break;
    ASSERT_NE(t, nullptr) << key;
    ASSERT_EQ(t->rows.size(), want[key].size()) << key;
    for (size_t r = 0; r < t->rows.size(); r++) {
      const auto& w = want[key][r];
      const std::string source = ktltest::text(t, r, "Source");
      SCOPED_TRACE(key + " " + source);
      EXPECT_TRUE(sameEffect(source, w["source"])) << w["source"];
      EXPECT_EQ(value(t, r, "DF"), w["df"].get<double>());
      EXPECT_TRUE(rel(value(t, r, "SS"), w["ss"])) << value(t, r, "SS");
      EXPECT_TRUE(rel(value(t, r, "MS"), w["ms"])) << value(t, r, "MS");
      EXPECT_TRUE(rel(value(t, r, "FValue"), w["F"])) << value(t, r, "FValue");
      EXPECT_NEAR(value(t, r, "ProbF"), w["p"].get<double>(), 1e-9);
    }
  }
  // A type the step did not ask for prints no table.
  for (int type = 1; type <= 4 && !types.empty(); type++) {
    if (types.count(type)) continue;
    for (int nth = 0; const OutputTable* t = find(tables, "ModelANOVA", nth); nth++)
      EXPECT_NE(value(t, 0, "HypothesisType"), type) << "type " << type << " not asked for";
  }
}

// An empty cell: the last effect's Type III and IV rows are its Type II row.
void checkLastEffectRows(const Tables& tables, const nlohmann::json& want) {
  for (int type = 3; type <= 4; type++) {
    SCOPED_TRACE("type " + std::to_string(type));
    const OutputTable* t = nullptr;
    for (int nth = 0; (t = find(tables, "ModelANOVA", nth)); nth++)
      if (value(t, 0, "HypothesisType") == type) break;
    ASSERT_NE(t, nullptr);
    const size_t r = t->rows.size() - 1;
    EXPECT_EQ(ktltest::text(t, r, "Source"), want["source"].get<std::string>());
    EXPECT_EQ(value(t, r, "DF"), want["df"].get<double>());
    EXPECT_TRUE(rel(value(t, r, "SS"), want["ss"]));
    EXPECT_TRUE(rel(value(t, r, "FValue"), want["F"]));
    EXPECT_NEAR(value(t, r, "ProbF"), want["p"].get<double>(), 1e-9);
  }
}

struct FitCase {
  const char* reference;  // the case of the reference file
  const char* program;    // the step run (the reference's tables of this half)
  int exitStatus;
};

// With explicit Type I and II requests the step ends with 0.
const FitCase kCases[] = {
    {"hello", "proc ktl data=warpbreaks; class wool tension; model breaks = wool tension / ss1 ss2 ss3 ss4; run; quit;",
     0},
    {"warpbreaks_twoway",
     "proc ktl data=warpbreaks; class wool tension; model breaks = wool tension wool*tension / ss1 ss2 ss3 ss4; run;",
     0},
    {"warpbreaks_unbalanced",
     "proc ktl data=warpbreaks_unbalanced; class wool tension; model breaks = wool|tension / ss1 ss2 ss3 ss4; run;",
     0},
    {"warpbreaks_emptycell",
     "proc ktl data=warpbreaks_emptycell; class wool tension; model breaks = wool tension wool*tension / ss1 ss2 ss3 "
     "ss4; "
     "run; quit;",
     0},
    {"genotype",
     "proc ktl data=genotype; class Litter Mother; model Wt = Litter Mother Litter*Mother / ss1 ss2 ss3 ss4; run;", 0},
    {"moore",
     "proc ktl data=moore; class partner_status fcategory;\n"
     "model conformity = partner_status fcategory partner_status*fcategory / ss1 ss2 ss3 ss4; run; quit;",
     0},
    {"toothgrowth_ancova",
     "proc ktl data=toothgrowth; class supp; model len = supp dose supp*dose / ss1 ss2 ss3; run;", 0},
    {"oats_absorb",
     "proc ktl data=oats_unbalanced; absorb Block; class Variety nitro; model yield = Variety nitro Variety*nitro / "
     "ss1 ss3; run; quit;",
     0},
    {"mtcars_freq", "proc ktl data=mtcars; class cyl; freq gear; model mpg = cyl wt / ss1 ss3; run; quit;", 0},
    {"mtcars_weight", "proc ktl data=mtcars; class am; weight drat; model mpg = am wt / ss1 ss3; run; quit;", 0},
    {"oats_test",
     "proc ktl data=oats; class Block Variety nitro; model yield = Block Variety Block*Variety nitro Variety*nitro / "
     "ss1 ss3; run; quit;",
     0},
};

TEST(KtlFits, ReferenceCasesThroughTheProgram) {
  for (const FitCase& c : kCases) {
    SCOPED_TRACE(c.reference);
    ktltest::ProgramRun run = ktltest::runProgram(c.reference, c.program);
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.log;
    checkBlock(ktltest::tablesIn(run.doc, ""), ktltest::fits()[c.reference], c.reference, 4);
    if (ktltest::fits()[c.reference].contains("type34_last"))
      checkLastEffectRows(ktltest::tablesIn(run.doc, ""), ktltest::fits()[c.reference]["type34_last"]);
  }
}

// Every reference case run with its own program (CONTRAST, ESTIMATE, TEST,
// SOLUTION, OUTSTAT= and the rest as the reference ran them): the tables of
// the fit and the SS types the program asks for.
TEST(KtlFits, EveryReferenceCaseWithItsOwnProgram) {
  int cases = 0;
  for (const auto& [name, ref] : ktltest::fits().items()) {
    if (!ref.is_object() || !ref.contains("program") || !ref.contains("overall")) continue;
    SCOPED_TRACE(name);
    const std::string program = ref["program"];
    ktltest::ProgramRun run = ktltest::runProgram("own_" + name, program);
    EXPECT_EQ(run.exitStatus, 0) << run.log;
    checkBlock(ktltest::tablesIn(run.doc, ""), ref, name, 4, typesOf(program));
    if (ref.contains("type34_last")) checkLastEffectRows(ktltest::tablesIn(run.doc, ""), ref["type34_last"]);
    cases++;
  }
  EXPECT_EQ(cases, 12);
  // The BY case with its program: default types per group.
  const auto& by = ktltest::fits()["warpbreaks_by_wool"];
  ktltest::ProgramRun run = ktltest::runProgram("own_by_wool", by["program"]);
  EXPECT_EQ(run.exitStatus, 0) << run.log;
  for (const auto& g : by["groups"]) {
    const std::string group = "wool=" + g["wool"].get<std::string>();
    checkBlock(ktltest::tablesIn(run.doc, group, true), g, group, 4, {1, 3});
  }
  // The missing-value patterns with their program: default types per dependent.
  const auto& missing = ktltest::fits()["mtcars_missing"];
  run = ktltest::runProgram("own_missing", missing["program"]);
  EXPECT_EQ(run.exitStatus, 0) << run.log;
  for (size_t i = 0; i < missing["dependents"].size(); i++) {
    const auto& d = missing["dependents"][i];
    Tables tables = ktltest::tablesIn(run.doc, d["dependent"].get<std::string>());
    tables.push_back(find(ktltest::tablesIn(run.doc, ""), "NObs", (int)i));
    checkBlock(tables, d, d["dependent"], 4, {1, 3});
  }
}

TEST(KtlFits, ByGroupsAreFittedSeparately) {
  ktltest::ProgramRun run = ktltest::runProgram(
      "by_wool", "proc ktl data=warpbreaks; by wool; class tension; model breaks = tension / ss1 ss2; run; quit;");
  EXPECT_EQ(run.exitStatus, 0) << run.log;
  const auto& groups = ktltest::fits()["warpbreaks_by_wool"]["groups"];
  ASSERT_EQ(groups.size(), 2u);
  for (const auto& g : groups) {
    const std::string by = "wool=" + g["wool"].get<std::string>();
    Tables tables = ktltest::tablesIn(run.doc, by, true);
    ASSERT_FALSE(tables.empty()) << by;
    checkBlock(tables, g, by);
  }
}

TEST(KtlFits, EachMissingValuePatternIsFittedOnItsCompleteCases) {
  ktltest::ProgramRun run =
      ktltest::runProgram("missing", "proc ktl data=mtcars_missing; model mpg qsec drat = wt hp / ss1 ss2; run;");
  EXPECT_EQ(run.exitStatus, 0) << run.log;
  const auto& deps = ktltest::fits()["mtcars_missing"]["dependents"];
  ASSERT_EQ(deps.size(), 3u);
  for (size_t i = 0; i < deps.size(); i++) {
    const std::string dep = deps[i]["dependent"];
    Tables tables = ktltest::tablesIn(run.doc, dep);
    const OutputTable* nobs = find(ktltest::tablesIn(run.doc, ""), "NObs", (int)i);
    tables.push_back(nobs);
    ASSERT_NE(find(tables, "OverallANOVA"), nullptr) << dep;
    EXPECT_EQ(find(tables, "OverallANOVA")->groupPath.front(), "MissPattern" + std::to_string(i + 1));
    checkBlock(tables, deps[i], dep);
    // The pattern's observation counts are labelled with its dependents.
    ASSERT_NE(nobs, nullptr);
    std::string label = ktltest::catalogText(172, 108);
    label.replace(label.find("%s"), 2, dep + " ");
    EXPECT_EQ(nobs->label, label);
    // One row per pattern in the DependentInfo table: its used observations and dependents.
    const OutputTable* info = run.doc.findTable("DependentInfo");
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->rows.size(), deps.size());
    EXPECT_EQ(value(info, i, "Group"), (double)(i + 1));
    EXPECT_EQ(value(info, i, "Obs"), deps[i]["nobs"]["used"].get<double>());
    EXPECT_EQ(ktltest::text(info, i, "DependentVariables"), dep);
  }
}

TEST(KtlFits, XpxInverseAndTolerancesOfTheFullIndicatorCoding) {
  ktltest::ProgramRun run = ktltest::runProgram(
      "hello_xpx",
      "proc ktl data=warpbreaks; class wool tension; model breaks = wool tension / ss1 xpx inverse tolerance; run;");
  EXPECT_EQ(run.exitStatus, 0) << run.log;
  const auto& ref = ktltest::fits()["hello"];
  const char* tables[][2] = {{"XPX", "xpx"}, {"InvXPX", "invxpx"}};
  for (const auto& names : tables) {
    SCOPED_TRACE(names[0]);
    const OutputTable* t = run.doc.findTable(names[0]);
    ASSERT_NE(t, nullptr);
    const auto& rows = ref[names[1]]["rows"];
    ASSERT_EQ(t->rows.size(), rows.size());
    // Columns by position: the parameter column, then the design columns and the dependent.
    for (size_t r = 0; r < rows.size(); r++)
      for (size_t c = 0; c < rows[r].size(); c++)
        EXPECT_TRUE(relOrZero(ktltest::number(t->rows[r][c + 1]), rows[r][c].get<double>()))
            << r << "," << c << " " << ktltest::number(t->rows[r][c + 1]);
  }
  const OutputTable* tol = run.doc.findTable("Tolerances");
  ASSERT_NE(tol, nullptr);
  const auto& want = ref["tolerances"];
  ASSERT_EQ(tol->rows.size(), want.size());
  for (size_t r = 0; r < want.size(); r++) {
    EXPECT_TRUE(relOrZero(value(tol, r, "TypeITolerance"), want[r]["type1"])) << r;
    EXPECT_TRUE(relOrZero(value(tol, r, "TypeIITolerance"), want[r]["type2"])) << r;
  }
}

// Crossproducts are centred by the first observation: a response a million
// away from zero keeps the sums of squares to nine digits.
TEST(KtlFits, ALargeResponseMeanCostsNoDigits) {
  auto rows = qortest::readCsvRows(QOR_SHARED_DIR "/data/warpbreaks.csv");
  ASSERT_GT(rows.size(), 1u);
  size_t breaks = 0;
  while (breaks < rows[0].size() && rows[0][breaks] != "breaks") breaks++;
  ASSERT_LT(breaks, rows[0].size());
  std::ostringstream csv;
  csv.precision(17);
  for (size_t r = 0; r < rows.size(); r++) {
    for (size_t c = 0; c < rows[r].size(); c++) {
      if (c) csv << ",";
      if (r > 0 && c == breaks)
        csv << std::stod(rows[r][c]) + 1e6;
      else
        csv << rows[r][c];
    }
    csv << "\n";
  }
  const std::string dir = ktltest::writeData("shifted", csv.str());
  ktltest::ProgramRun run = ktltest::runProgram(
      "shifted", "proc ktl data=shifted; class wool tension; model breaks = wool tension / ss1 ss2; run;", dir);
  EXPECT_EQ(run.exitStatus, 0) << run.log;
  nlohmann::json want = ktltest::fits()["hello"];
  want["fitstats"]["depmean"] = want["fitstats"]["depmean"].get<double>() + 1e6;
  want["fitstats"]["cv"] =
      100 * want["fitstats"]["rootmse"].get<double>() / want["fitstats"]["depmean"].get<double>();
  checkBlock(ktltest::tablesIn(run.doc, ""), want, "shifted");
}

}  // namespace

namespace {

// The ANOVA procedure's rows (hypothesis type 6) and its error row.
void checkAnova(const ktltest::ProgramRun& run, const nlohmann::json& want) {
  const OutputTable* t = run.doc.findTable("ModelANOVA");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(value(t, 0, "HypothesisType"), 6);
  ASSERT_EQ(t->rows.size(), want["anova"].size());
  for (size_t r = 0; r < t->rows.size(); r++) {
    const auto& w = want["anova"][r];
    SCOPED_TRACE(w["source"].get<std::string>());
    EXPECT_EQ(ktltest::text(t, r, "Source"), w["source"].get<std::string>());
    EXPECT_EQ(value(t, r, "DF"), w["df"].get<double>());
    EXPECT_TRUE(rel(value(t, r, "SS"), w["ss"])) << value(t, r, "SS");
    EXPECT_TRUE(rel(value(t, r, "MS"), w["ms"])) << value(t, r, "MS");
    EXPECT_TRUE(rel(value(t, r, "FValue"), w["F"])) << value(t, r, "FValue");
    EXPECT_NEAR(value(t, r, "ProbF"), w["p"].get<double>(), 1e-9);
  }
  const OutputTable* overall = run.doc.findTable("OverallANOVA");
  ASSERT_NE(overall, nullptr);
  EXPECT_EQ(value(overall, 1, "DF"), want["error"]["df"].get<double>());
  EXPECT_TRUE(near(value(overall, 1, "SS"), want["error"]["ss"]));
}

TEST(AnovaProcedure, CellSumsMatchTheReferenceAndWarnWhenUnbalanced) {
  const std::string warning = "The design is not balanced";
  ktltest::ProgramRun npk = ktltest::runProgram("npk", ktltest::fits()["npk_anova"]["program"]);
  EXPECT_EQ(npk.exitStatus, 0) << npk.log;
  checkAnova(npk, ktltest::fits()["npk_anova"]);
  EXPECT_EQ(npk.log.find(warning), std::string::npos);

  ktltest::ProgramRun unbalanced = ktltest::runProgram("unbalanced", ktltest::fits()["anova_unbalanced"]["program"]);
  EXPECT_EQ(unbalanced.exitStatus, 1) << unbalanced.log;  // a warning
  checkAnova(unbalanced, ktltest::fits()["anova_unbalanced"]);
  EXPECT_NE(unbalanced.log.find(warning), std::string::npos) << unbalanced.log;

  // FORCEANOVA silences the warning and changes no number.
  ktltest::ProgramRun forced = ktltest::runProgram(
      "forced", "proc anova data=warpbreaks_unbalanced forceanova; class wool tension; model breaks = wool|tension; run;");
  EXPECT_EQ(forced.exitStatus, 0) << forced.log;
  checkAnova(forced, ktltest::fits()["anova_unbalanced"]);
  EXPECT_EQ(forced.log.find(warning), std::string::npos);
}

// A one-way layout with unequal groups is exact: the ANOVA procedure's sum of
// squares equals the least-squares one, and nothing is said.
TEST(AnovaProcedure, OneWayUnequalGroupsEqualsLeastSquares) {
  ktltest::ProgramRun anova =
      ktltest::runProgram("oneway_anova", "proc anova data=mtcars; class cyl; model mpg = cyl; run;");
  ktltest::ProgramRun ktl =
      ktltest::runProgram("oneway_ktl", "proc ktl data=mtcars; class cyl; model mpg = cyl / ss1; run;");
  EXPECT_EQ(anova.exitStatus, 0) << anova.log;
  EXPECT_EQ(ktl.exitStatus, 0) << ktl.log;
  const OutputTable* a = anova.doc.findTable("ModelANOVA");
  const OutputTable* k = ktl.doc.findTable("ModelANOVA");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(value(a, 0, "DF"), value(k, 0, "DF"));
  EXPECT_TRUE(near(value(a, 0, "SS"), value(k, 0, "SS")));
  EXPECT_TRUE(near(value(a, 0, "ProbF"), value(k, 0, "ProbF")));
  EXPECT_TRUE(near(value(anova.doc.findTable("OverallANOVA"), 1, "SS"),
                   value(ktl.doc.findTable("OverallANOVA"), 1, "SS")));
}

}  // namespace

namespace {

// An empty cell: the interaction loses a degree of freedom and the step warns.
TEST(AnovaProcedure, AnEmptyCellLosesAnInteractionDegreeOfFreedom) {
  ktltest::ProgramRun run = ktltest::runProgram(
      "anova_empty", "proc anova data=warpbreaks_emptycell; class wool tension; model breaks = wool|tension; run;");
  EXPECT_EQ(run.exitStatus, 1) << run.log;
  EXPECT_NE(run.log.find("The design is not balanced"), std::string::npos) << run.log;
  const OutputTable* t = run.doc.findTable("ModelANOVA");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 3u);
  EXPECT_EQ(value(t, 0, "DF"), 1);
  EXPECT_EQ(value(t, 1, "DF"), 2);
  EXPECT_EQ(value(t, 2, "DF"), 1);
  // The error degrees of freedom are those of the five present cells.
  EXPECT_EQ(value(run.doc.findTable("OverallANOVA"), 1, "DF"), ktltest::fits()["warpbreaks_emptycell"]["nobs"]["used"].get<double>() - 5);
}

// A frequency of 3 counts the observation three times in its cells.
TEST(AnovaProcedure, FrequencyCountsInTheCells) {
  std::string counted = "y,a,b,f\n", replicated = "y,a,b\n";
  const double y[] = {3.1, 4.0, 5.2, 6.3, 2.2, 7.5, 4.4, 5.9};
  for (int i = 0; i < 8; i++) {
    const int f = i == 2 || i == 5 ? 3 : 1;
    const std::string row = std::to_string(y[i]) + "," + std::to_string(i % 2) + "," + std::to_string(i / 4);
    counted += row + "," + std::to_string(f) + "\n";
    for (int k = 0; k < f; k++) replicated += row + "\n";
  }
  const std::string dir = ktltest::writeData("counted", counted);
  ktltest::writeData("replicated", replicated);
  ktltest::ProgramRun a = ktltest::runProgram(
      "anova_freq", "proc anova data=counted forceanova; class a b; freq f; model y = a b a*b; run;", dir);
  ktltest::ProgramRun b =
      ktltest::runProgram("anova_rep", "proc anova data=replicated forceanova; class a b; model y = a b a*b; run;", dir);
  EXPECT_EQ(a.exitStatus, 0) << a.log;
  EXPECT_EQ(b.exitStatus, 0) << b.log;
  const OutputTable* ta = a.doc.findTable("ModelANOVA");
  const OutputTable* tb = b.doc.findTable("ModelANOVA");
  ASSERT_NE(ta, nullptr);
  ASSERT_NE(tb, nullptr);
  ASSERT_EQ(ta->rows.size(), tb->rows.size());
  for (size_t r = 0; r < ta->rows.size(); r++) {
    EXPECT_EQ(value(ta, r, "DF"), value(tb, r, "DF"));
    EXPECT_TRUE(near(value(ta, r, "SS"), value(tb, r, "SS"))) << r;
  }
  EXPECT_EQ(value(a.doc.findTable("OverallANOVA"), 1, "DF"), value(b.doc.findTable("OverallANOVA"), 1, "DF"));
}

}  // namespace

namespace {

// Mean of y over the rows whose key (a function of the row) is k.
struct GroupMeans {
  std::map<std::string, double> sum, count;
  void add(const std::string& k, double y) { sum[k] += y, count[k] += 1; }
  double mean(const std::string& k) const { return sum.at(k) / count.at(k); }
  double n(const std::string& k) const { return count.at(k); }
};

// ABSORB under the ANOVA procedure on the balanced oats split plot: the
// intercept has no degree of freedom, each ABSORB variable gets its groups
// less those of the variable before it (the first one less one), and the error
// loses one per group of the last. Sums of squares from the closed forms of a
// balanced layout: block, whole plot within block, nitrogen, interaction.
TEST(AnovaProcedure, AbsorbedGroupCountsAndSumsOfSquares) {
  auto rows = qortest::readCsvRows(QOR_SHARED_DIR "/data/oats.csv");
  ASSERT_EQ(rows.size(), 73u);
  std::string csv = "Block,Variety,nitro,yield,plot\n";
  GroupMeans block, plot, variety, nitro, cell;
  double grand = 0;
  for (size_t r = 1; r < rows.size(); r++) {
    const auto& x = rows[r];
    const double y = std::stod(x[3]);
    csv += x[0] + "," + x[1] + "," + x[2] + "," + x[3] + "," + x[0] + "-" + x[1] + "\n";
    block.add(x[0], y);
    plot.add(x[0] + "-" + x[1], y);
    variety.add(x[1], y);
    nitro.add(x[2], y);
    cell.add(x[1] + "|" + x[2], y);
    grand += y / 72;
  }
  double total = 0, ssBlock = 0, ssPlot = 0, ssVariety = 0, ssNitro = 0, ssCell = 0;
  for (size_t r = 1; r < rows.size(); r++) total += std::pow(std::stod(rows[r][3]) - grand, 2);
  for (const auto& b : block.sum) ssBlock += block.n(b.first) * std::pow(block.mean(b.first) - grand, 2);
  for (const auto& p : plot.sum) {
    const std::string b = p.first.substr(0, p.first.find('-'));
    ssPlot += plot.n(p.first) * std::pow(plot.mean(p.first) - block.mean(b), 2);
  }
  for (const auto& v : variety.sum) ssVariety += variety.n(v.first) * std::pow(variety.mean(v.first) - grand, 2);
  for (const auto& k : nitro.sum) ssNitro += nitro.n(k.first) * std::pow(nitro.mean(k.first) - grand, 2);
  for (const auto& c : cell.sum) {
    const std::string v = c.first.substr(0, c.first.find('|')), k = c.first.substr(c.first.find('|') + 1);
    ssCell += cell.n(c.first) * std::pow(cell.mean(c.first) - variety.mean(v) - nitro.mean(k) + grand, 2);
  }
  const std::string dir = ktltest::writeData("oats_plots", csv);
  const struct Case {
    const char* program;
    std::vector<std::pair<std::string, double>> sources;  // source, DF
    std::vector<double> ss;
    double errorDf;
    int exitStatus;  // the plots of a block stand together but out of order: a warning
  } cases[] = {
      {"proc anova data=oats_plots; absorb Block; class Variety nitro; model yield = Variety|nitro; run;",
       {{"Block", 5}, {"Variety", 2}, {"nitro", 3}, {"Variety*nitro", 6}},
       {ssBlock, ssVariety, ssNitro, ssCell},
       55,
       0},
      {"proc anova data=oats_plots; absorb Block plot; class Variety nitro; model yield = nitro Variety*nitro; run;",
       {{"Block", 5}, {"plot", 12}, {"nitro", 3}, {"Variety*nitro", 6}},
       {ssBlock, ssPlot, ssNitro, ssCell},
       45,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    ktltest::ProgramRun run = ktltest::runProgram("anova_absorb", c.program, dir);
    EXPECT_EQ(run.exitStatus, c.exitStatus) << run.log;
    const OutputTable* t = run.doc.findTable("ModelANOVA");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->rows.size(), c.sources.size());
    double explained = 0;
    for (size_t r = 0; r < c.sources.size(); r++) {
      EXPECT_EQ(value(t, r, "HypothesisType"), 6);
      EXPECT_EQ(ktltest::text(t, r, "Source"), c.sources[r].first);
      EXPECT_EQ(value(t, r, "DF"), c.sources[r].second) << r;
      EXPECT_TRUE(near(value(t, r, "SS"), c.ss[r])) << r << " " << value(t, r, "SS") << " " << c.ss[r];
      explained += c.ss[r];
    }
    const OutputTable* overall = run.doc.findTable("OverallANOVA");
    ASSERT_NE(overall, nullptr);
    EXPECT_EQ(value(overall, 1, "DF"), c.errorDf);
    EXPECT_EQ(value(overall, 2, "DF"), 71);
    EXPECT_TRUE(near(value(overall, 1, "SS"), total - explained)) << value(overall, 1, "SS");
    EXPECT_TRUE(near(value(overall, 2, "SS"), total));
  }
}

}  // namespace
