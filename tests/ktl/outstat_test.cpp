// The OUTSTAT= data set through the qor program, read back from its CSV file
// and held against R's fits: the error and every tested source per
// dependent, the crossproduct columns of dependents fitted together, ABSORB
// sources, BY groups, NOPRINT, and the note when nothing was tested.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ktl_program.h"
#include "qor_test.h"

namespace ktl_outstat_test {

namespace {

using ktltest::near;
using Rows = std::vector<std::vector<std::string>>;

double cellNumber(const std::string& s) { return s == "." || s.empty() ? std::nan("") : std::stod(s); }

// The rows of an output data set's CSV file (its lines end in CR LF).
Rows readOutput(const std::string& dataSet) {
  Rows rows = qortest::readCsvRows(ktltest::outputPath(dataSet));
  for (auto& row : rows)
    if (!row.empty() && !row.back().empty() && row.back().back() == '\r') row.back().pop_back();
  return rows;
}

int column(const Rows& rows, const std::string& name) {
  for (size_t c = 0; c < rows[0].size(); c++)
    if (rows[0][c] == name) return (int)c;
  return -1;
}

// One expected observation.
struct Obs {
  std::string name, source, type;
  double df, ss, F, p;
  std::vector<double> cross;  // the crossproduct columns, when present
};

Obs fromReference(const nlohmann::json& w, const std::vector<std::string>& crossNames) {
  auto num = [](const nlohmann::json& v) { return v.is_null() ? std::nan("") : v.get<double>(); };
  Obs o{w["_NAME_"], w["_SOURCE_"], w["_TYPE_"], num(w["DF"]), num(w["SS"]), num(w["F"]), num(w["PROB"]), {}};
  for (const auto& c : crossNames) o.cross.push_back(num(w[c]));
  return o;
}

// A source row of the Type tables of the reference, as an OUTSTAT observation.
Obs fromSource(const std::string& dep, const nlohmann::json& w, const std::string& type) {
  return Obs{dep, w["source"], type, w["df"].get<double>(), w["ss"].get<double>(), w["F"].get<double>(),
             w["p"].get<double>(), {}};
}
Obs errorOf(const std::string& dep, const nlohmann::json& overall) {
  return Obs{dep, "ERROR", "ERROR", overall["error"]["df"].get<double>(), overall["error"]["ss"].get<double>(),
             std::nan(""), std::nan(""), {}};
}

void expectRows(const Rows& rows, const std::vector<Obs>& want, const std::vector<std::string>& header) {
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0], header);
  ASSERT_EQ(rows.size() - 1, want.size());
  const int name = column(rows, "_NAME_"), source = column(rows, "_SOURCE_"), type = column(rows, "_TYPE_");
  const int df = column(rows, "DF"), ss = column(rows, "SS"), F = column(rows, "F"), p = column(rows, "PROB");
  for (size_t r = 0; r < want.size(); r++) {
    const auto& got = rows[r + 1];
    const Obs& w = want[r];
    SCOPED_TRACE(std::to_string(r) + " " + w.source + " " + w.type);
    EXPECT_EQ(got[(size_t)name], w.name);
    EXPECT_EQ(got[(size_t)source], w.source);
    EXPECT_EQ(got[(size_t)type], w.type);
    EXPECT_EQ(cellNumber(got[(size_t)df]), w.df);
    EXPECT_TRUE(near(cellNumber(got[(size_t)ss]), w.ss)) << got[(size_t)ss];
    EXPECT_TRUE(near(cellNumber(got[(size_t)F]), w.F)) << got[(size_t)F];
    if (std::isnan(w.p)) EXPECT_EQ(got[(size_t)p], ".");
    else EXPECT_NEAR(cellNumber(got[(size_t)p]), w.p, 1e-9);
    for (size_t c = 0; c < w.cross.size(); c++) {
      const int at = column(rows, header[3 + c]);
      EXPECT_TRUE(near(cellNumber(got[(size_t)at]), w.cross[c])) << header[3 + c] << " " << got[(size_t)at];
    }
  }
}

const std::vector<std::string> kSingle = {"_NAME_", "_SOURCE_", "_TYPE_", "DF", "SS", "F", "PROB"};

// One dependent: the error, then the Type I sources.
TEST(KtlOutstat, OneDependentErrorAndTypeOne) {
  ktltest::ProgramRun run = ktltest::runProgram(
      "os_pg", "proc ktl data=plantgrowth outstat=os_pg; class group; model weight = group / ss1; run;");
  EXPECT_EQ(run.exitStatus, 0) << run.log;
  std::vector<Obs> want;
  for (const auto& w : ktltest::fits()["plantgrowth"]["outstat"])
    if (w["_TYPE_"] == "ERROR" || w["_TYPE_"] == "SS1") want.push_back(fromReference(w, {}));
  ASSERT_EQ(want.size(), 2u);
  expectRows(readOutput("os_pg"), want, kSingle);
}

// The reference program: the error, the Type I and III sources and the
// CONTRAST rows in the order the output shows them, printed or not.
TEST(KtlOutstat, TypeThreeAndContrastRowsFollowTheTypeOneRows) {
  std::vector<Obs> want;
  for (const auto& w : ktltest::fits()["plantgrowth"]["outstat"]) want.push_back(fromReference(w, {}));
  ASSERT_EQ(want.size(), 6u);
  for (const char* option : {"", " noprint"}) {
    SCOPED_TRACE(option);
    ktltest::ProgramRun run = ktltest::runProgram(
        "os_pg3", std::string("proc ktl data=plantgrowth outstat=os_pg3") + option +
                      "; class group; model weight = group / ss1 ss3;"
                      " contrast 'ctrl vs trt' group 2 -1 -1; contrast 'trt1 vs trt2' group 0 1 -1;"
                      " contrast 'both' group 2 -1 -1, group 0 1 -1; run;");
    EXPECT_EQ(run.exitStatus, 0) << run.log;
    expectRows(readOutput("os_pg3"), want, kSingle);
    if (*option) { EXPECT_EQ(run.doc.findTable("Contrasts"), nullptr); }
  }
}

// Two dependents fitted together carry the crossproduct rows. Type II of cyl
// and wt equals their Type III (neither contains the other), which the
// reference gives; with NOPRINT the data set is the same and no table is made.
TEST(KtlOutstat, DependentsFittedTogetherCarryTheCrossproducts) {
  const auto& ref = ktltest::fits()["mtcars_twodep"]["outstat"];
  std::vector<Obs> want;
  for (const auto& w : ref) {
    Obs o = fromReference(w, {"mpg", "qsec"});
    if (o.type == "SS3") o.type = "SS2";
    want.push_back(o);
  }
  const std::vector<std::string> header = {"_NAME_", "_SOURCE_", "_TYPE_", "mpg", "qsec", "DF", "SS", "F", "PROB"};
  for (const char* option : {"", " noprint"}) {
    SCOPED_TRACE(option);
    ktltest::ProgramRun run = ktltest::runProgram(
        "os_two", std::string("proc ktl data=mtcars outstat=os_two") + option +
                      "; class cyl; model mpg qsec = cyl wt / ss1 ss2; run;");
    EXPECT_EQ(run.exitStatus, 0) << run.log;
    expectRows(readOutput("os_two"), want, header);
    if (*option) {
      EXPECT_EQ(run.doc.findTable("OverallANOVA"), nullptr);
      EXPECT_EQ(run.doc.findTable("ModelANOVA"), nullptr);
    }
  }
}

// An ABSORB variable is a Type I source with its degrees of freedom.
TEST(KtlOutstat, AbsorbedVariableIsATypeOneSource) {
  const auto& ref = ktltest::fits()["oats_absorb"];
  ktltest::ProgramRun run = ktltest::runProgram(
      "os_abs", "proc ktl data=oats_unbalanced outstat=os_abs; absorb Block; class Variety nitro; "
                "model yield = Variety nitro Variety*nitro / ss1; run;");
  EXPECT_EQ(run.exitStatus, 0) << run.log;
  std::vector<Obs> want = {errorOf("yield", ref["overall"])};
  for (const auto& w : ref["type1"]) want.push_back(fromSource("yield", w, "SS1"));
  expectRows(readOutput("os_abs"), want, kSingle);
}

// The ANOVA procedure's sources are of the ANOVA kind.
TEST(KtlOutstat, AnovaProcedureSources) {
  const auto& ref = ktltest::fits()["npk_anova"];
  std::string program = ref["program"];
  program.replace(program.find("data=npk"), 8, "data=npk outstat=os_npk");
  ktltest::ProgramRun run = ktltest::runProgram("os_npk", program);
  EXPECT_EQ(run.exitStatus, 0) << run.log;
  std::vector<Obs> want = {Obs{"yield", "ERROR", "ERROR", ref["error"]["df"].get<double>(),
                               ref["error"]["ss"].get<double>(), std::nan(""), std::nan(""), {}}};
  for (const auto& w : ref["anova"]) want.push_back(fromSource("yield", w, "ANOVA"));
  expectRows(readOutput("os_npk"), want, kSingle);
}

// A BY step: each group's observations carry its BY value; dependents in
// separate missing-value patterns get no crossproduct columns.
TEST(KtlOutstat, ByGroupsAndSeparatePatterns) {
  ktltest::ProgramRun run = ktltest::runProgram(
      "os_by", "proc ktl data=warpbreaks outstat=os_by; by wool; class tension; model breaks = tension / ss1; run;");
  EXPECT_EQ(run.exitStatus, 0) << run.log;
  std::vector<Obs> want;
  for (const auto& g : ktltest::fits()["warpbreaks_by_wool"]["groups"]) {
    want.push_back(errorOf("breaks", g["overall"]));
    for (const auto& w : g["type1"]) want.push_back(fromSource("breaks", w, "SS1"));
  }
  std::vector<std::string> header = kSingle;
  header.insert(header.begin(), "wool");
  const Rows rows = readOutput("os_by");
  expectRows(rows, want, header);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[1][0], "A");
  EXPECT_EQ(rows[4][0], "B");

  ktltest::ProgramRun missing = ktltest::runProgram(
      "os_miss", "proc ktl data=mtcars_missing outstat=os_miss; model mpg qsec drat = wt hp / ss1; run;");
  EXPECT_EQ(missing.exitStatus, 0) << missing.log;
  const Rows m = readOutput("os_miss");
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m[0], kSingle);
  std::vector<Obs> each;
  for (const auto& d : ktltest::fits()["mtcars_missing"]["dependents"]) {
    const std::string dep = d["dependent"];
    each.push_back(errorOf(dep, d["overall"]));
    for (const auto& w : d["type1"]) each.push_back(fromSource(dep, w, "SS1"));
  }
  expectRows(m, each, kSingle);
}

// A run group without tested sources (Type II of a model of ABSORB
// variables alone) writes nothing and says so.
TEST(KtlOutstat, NothingTestedNothingWritten) {
  ktltest::ProgramRun run =
      ktltest::runProgram("os_none", "proc ktl data=oats outstat=os_none; absorb Block; model yield = / ss2; run;");
  EXPECT_EQ(run.exitStatus, 0) << run.log;
  EXPECT_NE(run.log.find(ktltest::catalogText(172, 100)), std::string::npos) << run.log;
  const Rows rows = readOutput("os_none");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], kSingle);
}

}  // namespace

}  // namespace ktl_outstat_test
