// JOINT(ALL) of the Dru procedure's LSMEANS and SLICE: the joint test built
// from all pairwise differences of the LS-means, not from the differences
// with one reference.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_cells.h"
#include "osk_program.h"

namespace {

using oskprog::columnOf;
using oskprog::number;
using oskprog::runProgram;
using oskprog::tablesNamed;

double cell(const nlohmann::json& t, const std::string& column) {
  return number(t["rows"][0][(size_t)columnOf(t, column)]);
}

// Nitro levels 0 and 0.2 seen with one variety only, 0.4 and 0.6 with
// another: no nitro LS-mean is estimable, and of their differences only
// 0 - 0.2 and 0.4 - 0.6 are. The reference (the first level) reaches one of
// them; all pairs reach both, which is the Type 3 test of nitro.
TEST(LsmJoint, AllPairsReachEveryEstimableDifference) {
  const auto run = runProgram(
      "proc norva data=oats(where=((nitro in (0, 0.2) and Variety = 'Golden Rain') or"
      " (nitro in (0.4, 0.6) and Variety = 'Marvellous')));\n"
      "class Variety nitro; model yield = nitro Variety; store work.cf; run;\n"
      "proc dru restore=work.cf noinfo;\nlsmeans nitro / joint;\nlsmeans nitro / joint(all);\nrun;\n");
  ASSERT_EQ(run.exitCode, 0) << run.log;
  const nlohmann::json doc = nlohmann::json::parse(run.json);
  const auto tests = tablesNamed(doc, "LSMeansTests"), type3 = tablesNamed(doc, "Tests3");
  ASSERT_EQ(tests.size(), 2u);
  ASSERT_EQ(type3.size(), 1u);
  EXPECT_EQ(cell(*tests[0], "NumDF"), 1);
  EXPECT_EQ(cell(*tests[1], "NumDF"), 2);
  EXPECT_EQ(cell(*type3[0], "NumDF"), 2);
  EXPECT_NEAR(cell(*tests[1], "FValue"), cell(*type3[0], "FValue"), 1e-9 * cell(*type3[0], "FValue"));
}

// Every LS-mean estimable: the pairwise differences beyond the first J - 1
// are dependent, and the test is that of the LS-means (NumDF J - 1).
TEST(LsmJoint, AllPairsOfEstimableLsMeansGiveTheSameTest) {
  const auto run = runProgram(
      "proc norva data=warpbreaks; class wool tension; model breaks = wool tension wool*tension; store work.wb; run;\n"
      "proc dru restore=work.wb noinfo;\n"
      "lsmeans tension wool*tension / joint;\nlsmeans tension wool*tension / joint(all);\n"
      "slice wool*tension / sliceby=wool;\nslice wool*tension / sliceby=wool joint(all);\nrun;\n");
  ASSERT_EQ(run.exitCode, 0) << run.log;
  const nlohmann::json doc = nlohmann::json::parse(run.json);
  for (const char* name : {"LSMeansTests", "SliceTests"}) {
    // Two tests per statement (two effects, or two slices), the plain statement first.
    const auto tests = tablesNamed(doc, name);
    ASSERT_EQ(tests.size(), 4u) << name;
    const std::vector<double> numDf = std::string(name) == "LSMeansTests" ? std::vector<double>{2, 5}
                                                                          : std::vector<double>{2, 2};
    for (size_t k = 0; k < 2; k++) {
      EXPECT_EQ(cell(*tests[k + 2], "NumDF"), numDf[k]) << name << k;
      EXPECT_NEAR(cell(*tests[k + 2], "FValue"), cell(*tests[k], "FValue"), 1e-9) << name << k;
    }
  }
}

}  // namespace
