// The role variables of a stored model come back with it: a weighted fit of
// toothgrowth is stored, and copies of its store hold the weight variable
// (dose) in another role. Scoring a data set without dose warns for the
// weight, trials and frequency roles (505/379) and is refused for the offset
// (505/880, a warning: the step keeps its other data sets); with dose the
// offset store predicts the weight store's values plus dose, and NOOFFSET
// leaves the offset out.
#include "../osk_store/store_fixture.h"
#include "program_evaluator.h"
#include "scoring_fixture.h"

namespace osk_scoring_stored_roles_test {

using scoretest::count;
using scoretest::messagePart;
using scoretest::readTable;
using scoretest::Table;

// The store of dir/from.qis with its "Weightvar" item renamed, as dir/to.qis.
void withRole(const std::string& dir, const std::string& role, const std::string& to) {
  oskstore::Store s = oskstore::decode(oskstore::readBytes(dir + "/w.qis"));
  ASSERT_EQ(s.status, 0u);
  qor::host::ItemNode* weight = oskstore::find(s.root.get(), "Weightvar");
  ASSERT_NE(weight, nullptr);
  if (role.empty()) {
    auto& c = s.root->children;
    c.erase(std::remove_if(c.begin(), c.end(), [&](const auto& n) { return n.get() == weight; }), c.end());
  } else {
    weight->name = role;
  }
  oskstore::writeBytes(dir + "/" + to + ".qis", qor::host::encodeItemStore(*s.root, s.tag));
}

TEST(StoredRoles, RoleVariablesOfARestoredModel) {
  const std::string dir = scoretest::freshDir("roles");
  std::ofstream(dir + "/nodose.csv") << "len,supp\n4.2,VC\n11.5,OJ\n";
  scoretest::ProgramRun fit = scoretest::run(
      dir, "libname fits '@DIR@';\n"
           "proc norva data=toothgrowth; class supp; model len = supp; weight dose; store fits.w; run;\n");
  ASSERT_EQ(fit.exitCode, 0) << fit.log;
  const struct {
    const char* role;
    const char* member;
    int warning;  // 379, 880 or 0
    const char* word;
  } roles[] = {
      {"Weightvar", "w", 379, "WEIGHT"},
      {"Trialvar", "t", 379, "Trials"},
      {"Freqvar", "f", 379, "FREQ"},
      {"Offsetvar", "o", 880, "OFFSET"},
      {"", "none", 0, ""},  // a store without the role item
  };
  std::string program = "libname fits '@DIR@'; libname dd '@DIR@';\n";
  for (const auto& r : roles) {
    if (std::string(r.member) != "w") withRole(dir, r.role, r.member);
    const std::string restore = std::string("proc dru restore=fits.") + r.member + " noinfo; score data=";
    program += restore + "dd.nodose out=" + r.member + "_nd predicted; run;\n";
    program += restore + "toothgrowth out=" + r.member + "_tg predicted; run;\n";
  }
  // The refused statement is a warning: the step keeps its other data sets.
  program += "proc dru restore=fits.o noinfo; score data=dd.nodose out=o_nd2 predicted;\n"
             "  score data=toothgrowth out=o_kept predicted; run;\n";
  program += "proc dru restore=fits.o noinfo; score data=toothgrowth out=o_no predicted nooffset;\n"
             "  code file='@DIR@/o.txt'; run;\n";
  const scoretest::ProgramRun run = scoretest::run(dir, program);
  const Table base = readTable(dir + "/w_tg.csv");
  ASSERT_EQ(base.rows.size(), 60u) << run.log;
  for (const auto& r : roles) {
    const std::string m = r.member;
    const Table nd = readTable(dir + "/" + m + "_nd.csv");
    if (r.warning == 880) {
      EXPECT_TRUE(nd.rows.empty()) << m;
    } else {
      ASSERT_EQ(nd.rows.size(), 2u) << m << "\n" << run.log;
      EXPECT_NEAR(nd.number(0, "Predicted"), base.number(0, "Predicted"), 1e-12) << m;
    }
    const Table tg = readTable(dir + "/" + m + "_tg.csv");
    ASSERT_EQ(tg.rows.size(), 60u) << m;
    const double shift = r.warning == 880;
    for (size_t i = 0; i < 60; i++)
      EXPECT_NEAR(tg.number(i, "Predicted"), base.number(i, "Predicted") + shift * tg.number(i, "dose"), 1e-9)
          << m << " " << i;
  }
  const Table no = readTable(dir + "/o_no.csv");
  ASSERT_EQ(no.rows.size(), 60u);
  for (size_t i = 0; i < 60; i++) EXPECT_EQ(no.number(i, "Predicted"), base.number(i, "Predicted")) << i;
  // The scoring program starts the linear predictor at the offset, and a
  // missing offset takes its bad path.
  const scoreeval::Program code(qortest::readFile(dir + "/o.txt"));
  const Table o = readTable(dir + "/o_tg.csv");
  for (size_t i = 0; i < 60; i += 7) {
    std::map<std::string, scoreeval::Value> row = {{"supp", scoreeval::Value::of(o.rows[i][1])},
                                                   {"dose", scoreeval::Value::of(o.number(i, "dose"))}};
    code.run(row);
    EXPECT_NEAR(row["P_LEN"].number, o.number(i, "Predicted"), 1e-9) << i;
  }
  std::map<std::string, scoreeval::Value> bad = {{"supp", scoreeval::Value::of("OJ")},
                                                 {"dose", scoreeval::Value::missing()}};
  code.run(bad);
  EXPECT_TRUE(bad["P_LEN"].isMissing());
  // Each warning once, naming its role; the offset names its variable.
  const std::string w379 = messagePart(505, 379);
  EXPECT_EQ(count(run.log, w379), 3) << run.log;
  for (const char* word : {"WEIGHT", "Trials", "FREQ"})
    EXPECT_NE(run.log.find(std::string("The ") + word + " variable"), std::string::npos) << word;
  EXPECT_EQ(count(run.log, messagePart(505, 880)), 2) << run.log;
  EXPECT_NE(run.log.find("WARNING: The OFFSET variable dose"), std::string::npos) << run.log;
  EXPECT_EQ(run.log.find("ERROR"), std::string::npos) << run.log;
  EXPECT_TRUE(readTable(dir + "/o_nd2.csv").rows.empty());
  EXPECT_EQ(readTable(dir + "/o_kept.csv").rows.size(), 60u) << run.log;
}

}  // namespace osk_scoring_stored_roles_test
