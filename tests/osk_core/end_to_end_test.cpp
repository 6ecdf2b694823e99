// Through the qor program: Norva loads the service, hands it the SLICE and
// LSMESTIMATE statements, and its own tests stay those of the reference.
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "osk_program.h"

namespace {

using oskprog::ProgramRun;
using oskprog::readFile;
using oskprog::runProgram;

// The step is left open, without a run statement, so that a test can append to it. The four
// coefficients are the linear contrast over the nitro levels and sum to zero.
const char kOats[] =
    "proc norva data=oats; class Block Variety nitro;\n"
    "  model yield = Variety nitro Variety*nitro / ddfm=kr; random Block Block*Variety;\n"
    "  slice Variety*nitro / sliceby=Variety; lsmestimate nitro 'linear' -3 -1 1 3;\n";

TEST(OskEndToEnd, NorvaHandsItsStatementsToTheServiceInOrder) {
  ProgramRun r = runProgram(std::string(kOats) + "run;\n");
  EXPECT_EQ(r.exitCode, 0) << r.log;
  // The exit code alone would not show a service that failed to load, so the log is searched as
  // well.
  EXPECT_EQ(r.log.find("Failed to load qoroskbr bridge."), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("is not available"), std::string::npos) << r.log;

  const nlohmann::json doc = nlohmann::json::parse(r.json);
  std::vector<std::string> groups;
  for (const auto& g : doc["groups"]) groups.push_back(g["name"]);
  // Comparing the whole list checks the order of the groups and that no other group was opened.
  EXPECT_EQ(groups, (std::vector<std::string>{"Slices", "LSMEstimates"}));
  // The SLICE ran in the first group: one Slices table per Variety.
  int slices = 0;
  for (const auto& t : doc["tables"])
    if (t["name"] == "Slices") slices++;
  EXPECT_EQ(slices, 3);
  int estimates = 0;
  for (const auto& t : doc["tables"])
    if (t["name"] == "LSMEstimates") estimates++;
  EXPECT_EQ(estimates, 1);
  const nlohmann::json ref = nlohmann::json::parse(readFile(qortest::sharedPath("reference/osk/linear_functions.json")));
  const auto& joint = ref["models"]["oats_splitplot"]["joint"];
  // Finds the first joint test whose label starts with the prefix. The result refers into ref,
  // which must outlive it; with no match the first entry is returned.
  auto reference = [&](const std::string& prefix) -> const nlohmann::json& {
    for (const auto& j : joint)
      if (j["label"].get<std::string>().rfind(prefix, 0) == 0) return j;
    return joint[0];
  };
  const nlohmann::json* tests3 = nullptr;
  for (const auto& t : doc["tables"])
    if (t["name"] == "Tests3") tests3 = &t;
  ASSERT_NE(tests3, nullptr);
  // Columns are found by name, so their order in the table is free. A name that is absent leaves
  // -1, which the assertions below stop before it is used as an index.
  int fColumn = -1, dfColumn = -1, i = 0;
  for (const auto& c : (*tests3)["columns"]) {
    if (c["name"] == "FValue") fColumn = i;
    if (c["name"] == "DenDF") dfColumn = i;
    i++;
  }
  ASSERT_GE(fColumn, 0);
  ASSERT_GE(dfColumn, 0);
  struct Row {
    const char* effect;
    const char* set;
  };
  // The consecutive differences of the nitro levels span the same contrasts as the main effect, so
  // their joint F and denominator degrees of freedom must equal the type 3 test's. The same holds
  // for the Variety differences.
  for (const Row& row : {Row{"nitro", "nitro consecutive differences"}, Row{"Variety", "Variety differences"}}) {
    SCOPED_TRACE(row.effect);
    const nlohmann::json* found = nullptr;
    for (const auto& cells : (*tests3)["rows"])
      if (cells[0].dump().find(std::string("\"") + row.effect + "\"") != std::string::npos) found = &cells;
    ASSERT_NE(found, nullptr);
    // A cell is either a plain number or an object that carries the number under value.
    auto number = [](const nlohmann::json& c) { return c.is_number() ? c.get<double>() : c["value"].get<double>(); };
    const double F = number((*found)[fColumn]), df = number((*found)[dfColumn]);
    const auto& expected = reference(row.set);
    // The tolerance is relative, one part in a million of the reference value.
    EXPECT_NEAR(F, expected["F_kr"].get<double>(), 1e-6 * expected["F_kr"].get<double>());
    EXPECT_NEAR(df, expected["dendf_kr"].get<double>(), 1e-6 * expected["dendf_kr"].get<double>());
  }
}

// Two CODE statements in a step of six BY groups: each group's program goes to
// the log behind its BY guard, and each statement's first group has the header.
TEST(OskEndToEnd, CodeStatementsWriteToTheLogInEveryByGroup) {
  ProgramRun r = runProgram(
      "proc norva data=oats; by Block; class Variety nitro; model yield = Variety nitro;\n"
      "  code; code; run;\n");
  EXPECT_EQ(r.exitCode, 0) << r.log;
  auto count = [&](const std::string& part) {
    size_t n = 0;
    for (size_t at = r.log.find(part); at != std::string::npos; at = r.log.find(part, at + 1)) n++;
    return n;
  };
  // The header appears once per CODE statement, so 2, while the predictor section appears once per
  // statement and BY group: 2 x 6 = 12.
  EXPECT_EQ(count("** QOR Scoring Code for PROC Norva;"), 2u) << r.log;
  EXPECT_EQ(count("*** Compute Linear Predictors;"), 12u);
  EXPECT_EQ(count("is not available in this release"), 0u);
}

TEST(OskEndToEnd, AStoreStatementWritesTheStore) {
  ProgramRun r = runProgram(
      "proc norva data=oats; class Block Variety nitro; model yield = Variety nitro Variety*nitro;\n"
      "  random Block Block*Variety; store work.oatsfit; run;\n");
  EXPECT_EQ(r.exitCode, 0) << r.log;
  // The evidence is the log note, which gives the name in upper case; the store itself is not
  // opened here.
  EXPECT_NE(r.log.find("wrote the complete item store WORK.OATSFIT"), std::string::npos) << r.log;
}

}  // namespace
