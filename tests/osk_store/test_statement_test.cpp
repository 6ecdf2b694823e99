// The TEST statement in the Dru procedure on a stored NORVA fit of the
// unbalanced warpbreaks data: the type 1, 2 and 3 tests against the
// reference, the hypothesis rows of the Coef tables against their closed
// forms, the options that change the tables, the cached sets a second
// statement reuses, and a store without the matrix H.
#include <dlfcn.h>

#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../osk_show/show_fixture.h"

namespace osk_store_test_statement_test {

namespace {

using nlohmann::json;
using oskshow::columnOf;
using oskshow::columnValues;
using oskshow::textColumn;

const char kFit[] =
    "proc norva data=warpbreaks_unbalanced; class wool tension; model breaks = wool tension wool*tension; "
    "store fits.wb; run;";

std::vector<const json*> tablesNamed(const json& doc, const std::string& name) {
  std::vector<const json*> out;
  if (doc.is_object() && doc.contains("tables"))
    for (const auto& t : doc["tables"])
      if (t["name"] == name) out.push_back(&t);
  return out;
}

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  return s;
}

void near(double got, double want, double rel, const std::string& what) {
  EXPECT_NEAR(got, want, std::max(1e-12, rel * std::fabs(want))) << what;
}

class TestStatement : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(oskstore::freshDir("test"));
    ASSERT_EQ(oskstore::run(*dir_, kFit).exitCode, 0);
  }
  static void TearDownTestSuite() { delete dir_; }
  static oskstore::Run dru(const std::string& statements, const std::string& store = "fits.wb") {
    return oskstore::run(*dir_, "proc dru restore=" + store + " noinfo; " + statements + " run;");
  }
  static json reference() {
    return json::parse(qortest::readFile(qortest::sharedPath("reference/osk-post/tests.json")));
  }
  static std::string* dir_;
};
std::string* TestStatement::dir_ = nullptr;

// The three types in one statement, each table against the reference.
TEST_F(TestStatement, TypesOneTwoAndThreeEqualTheReference) {
  const oskstore::Run r = dru("test / htype=1,2,3;");
  ASSERT_EQ(r.exitCode, 0) << r.log;
  const json ref = reference();
  std::vector<std::string> order;
  for (const auto& t : r.doc["tables"]) order.push_back(t["name"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"Tests1", "Tests2", "Tests3"}));
  for (int type = 1; type <= 3; type++) {
    SCOPED_TRACE(type);
    const auto tables = tablesNamed(r.doc, "Tests" + std::to_string(type));
    ASSERT_EQ(tables.size(), 1u);
    const json& t = *tables[0];
    EXPECT_EQ(t["template"], "Anvo.DRU.Tests" + std::to_string(type));
    EXPECT_EQ(t["groupPath"], json::array({"Tests"}));
    EXPECT_EQ(t["title"], "Type " + std::to_string(type) + " Tests of Fixed Effects");
    const json& want = ref["type" + std::to_string(type)];
    ASSERT_EQ(t["rows"].size(), want.size());  // no intercept row
    const auto effects = textColumn(t, "Effect");
    for (const char* column : {"NumDF", "DenDF", "FValue", "ProbF"}) ASSERT_GE(columnOf(t, column), 0) << column;
    EXPECT_LT(columnOf(t, "ChiSq"), 0);
    for (size_t i = 0; i < want.size(); i++) {
      EXPECT_EQ(trimmed(effects[i]), want[i]["effect"].get<std::string>());
      near(columnValues(t, "NumDF")[i], want[i]["numdf"], 1e-12, "NumDF");
      near(columnValues(t, "DenDF")[i], want[i]["dendf"], 1e-12, "DenDF");
      near(columnValues(t, "FValue")[i], want[i]["F"], 1e-8, "F");
      near(columnValues(t, "ProbF")[i], want[i]["p"], 1e-8, "p");
    }
  }
}

// The cell of parameter `name` (Effect text plus levels) in column `row` of a Coef table.
double coefCell(const json& t, const std::string& effect, const std::vector<std::string>& levels, int row) {
  const auto names = textColumn(t, "Effect");
  const int col = columnOf(t, "Row" + std::to_string(row));
  for (size_t i = 0; i < names.size(); i++) {
    if (trimmed(names[i]) != effect) continue;
    bool all = true;
    for (size_t k = 0; k < levels.size() && all; k++) {
      const std::string var = k == 0 && levels.size() == 2 ? "wool" : (levels.size() == 2 ? "tension" : effect);
      all = trimmed(textColumn(t, var)[i]) == levels[k];
    }
    if (all) return t["rows"][i][col].is_number() ? t["rows"][i][col].get<double>() : NAN;
  }
  ADD_FAILURE() << "no parameter " << effect;
  return NAN;
}

// With effects and the intercept: the intercept first, then the listed
// effects; E3 gives one Coef table each with the type 3 rows, which for a
// two-way model with every cell filled are the cell-mean contrasts.
TEST_F(TestStatement, TheInterceptRowAndTheTypeThreeRowsOfTheListedEffects) {
  const oskstore::Run r = dru("test / htype=1,2,3; test wool / htype=3 intercept e3;");
  ASSERT_EQ(r.exitCode, 0) << r.log;
  const auto tests3 = tablesNamed(r.doc, "Tests3");
  ASSERT_EQ(tests3.size(), 2u);
  const json& t = *tests3[1];
  EXPECT_EQ(textColumn(t, "Effect").size(), 2u);
  EXPECT_EQ(trimmed(textColumn(t, "Effect")[0]), "Intercept");
  EXPECT_EQ(trimmed(textColumn(t, "Effect")[1]), "wool");
  const json ref = reference();
  near(columnValues(t, "FValue")[0], ref["intercept_type3"]["F"], 1e-8, "intercept F");
  near(columnValues(t, "ProbF")[0], ref["intercept_type3"]["p"], 1e-8, "intercept p");
  near(columnValues(t, "FValue")[1], ref["type3"][0]["F"], 1e-8, "wool F");
  // The Coef tables come before Tests3, one per tested effect.
  const auto coef = tablesNamed(r.doc, "Coef");
  ASSERT_EQ(coef.size(), 2u);
  const json& intercept = *coef[0];
  const json& wool = *coef[1];
  EXPECT_EQ(intercept["rows"].size(), 12u);  // every parameter
  EXPECT_GE(columnOf(intercept, "Row1"), 0);
  EXPECT_LT(columnOf(intercept, "Row2"), 0);
  EXPECT_EQ(coefCell(intercept, "Intercept", {}, 1), 1.0);
  EXPECT_NEAR(coefCell(intercept, "wool", {"A"}, 1), 0.5, 1e-12);
  EXPECT_NEAR(coefCell(intercept, "tension", {"M"}, 1), 1.0 / 3, 1e-12);
  EXPECT_NEAR(coefCell(intercept, "wool*tension", {"B", "H"}, 1), 1.0 / 6, 1e-12);
  EXPECT_EQ(coefCell(wool, "Intercept", {}, 1), 0.0);  // exactly: tiny cells show as 0
  EXPECT_EQ(coefCell(wool, "tension", {"L"}, 1), 0.0);
  EXPECT_EQ(coefCell(wool, "wool", {"A"}, 1), 1.0);
  EXPECT_NEAR(coefCell(wool, "wool", {"B"}, 1), -1.0, 1e-12);
  EXPECT_NEAR(coefCell(wool, "wool*tension", {"A", "L"}, 1), 1.0 / 3, 1e-12);
  EXPECT_NEAR(coefCell(wool, "wool*tension", {"B", "M"}, 1), -1.0 / 3, 1e-12);
  // Every cell is 0 or at least the small-value tolerance.
  for (const json* c : coef)
    for (const auto& row : (*c)["rows"])
      for (const auto& cell : row)
        if (cell.is_number() && cell.get<double>() != 0) {
          EXPECT_GE(std::fabs(cell.get<double>()), 1e-8);
        }
}

// Listed effects come in statement order after the intercept.
TEST_F(TestStatement, ListedEffectsFollowTheInterceptInStatementOrder) {
  const oskstore::Run r = dru("test wool*tension wool / intercept htype=1;");
  ASSERT_EQ(r.exitCode, 0) << r.log;
  const auto t = tablesNamed(r.doc, "Tests1");
  ASSERT_EQ(t.size(), 1u);
  std::vector<std::string> effects;
  for (const std::string& e : textColumn(*t[0], "Effect")) effects.push_back(trimmed(e));
  EXPECT_EQ(effects, (std::vector<std::string>{"Intercept", "wool*tension", "wool"}));
  const json ref = reference();
  near(columnValues(*t[0], "FValue")[1], ref["type1"][2]["F"], 1e-8, "wool*tension");
  near(columnValues(*t[0], "FValue")[2], ref["type1"][0]["F"], 1e-8, "wool");
}

// On a Kenward-Roger fit the tests take the computed df, also for a DDF= value
// of 0, and equal the fitting step's own type 3 tests.
TEST_F(TestStatement, AKenwardRogerFitComputesTheDfOfEachTest) {
  const oskstore::Run fit = oskstore::run(*dir_, oskstore::kOatsFit);
  ASSERT_EQ(fit.exitCode, 0) << fit.log;
  const auto own = tablesNamed(fit.doc, "Tests3");
  ASSERT_EQ(own.size(), 1u);
  const oskstore::Run r = dru("test; test nitro / ddf=0;", "fits.oatsfit");
  ASSERT_EQ(r.exitCode, 0) << r.log;
  const auto t = tablesNamed(r.doc, "Tests3");
  ASSERT_EQ(t.size(), 2u);
  const auto want = columnValues(*own[0], "DenDF");
  ASSERT_EQ(columnValues(*t[0], "DenDF").size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    near(columnValues(*t[0], "DenDF")[i], want[i], 1e-9, "DenDF");
    near(columnValues(*t[0], "FValue")[i], columnValues(*own[0], "FValue")[i], 1e-9, "F");
    near(columnValues(*t[0], "ProbF")[i], columnValues(*own[0], "ProbF")[i], 1e-9, "p");
  }
  EXPECT_EQ(columnValues(*t[1], "DenDF"), (std::vector<double>{columnValues(*t[0], "DenDF")[1]}));
}

// A type 2 set cached by a statement without the intercept is built again for
// one that asks for it: the same intercept row and Coef table as that
// statement alone.
TEST_F(TestStatement, ALaterInterceptRequestRebuildsTheCachedTypeTwoSet) {
  const oskstore::Run alone = dru("test / htype=2 intercept e2;");
  const oskstore::Run after = dru("test / htype=2; test / htype=2 intercept e2;");
  ASSERT_EQ(alone.exitCode, 0) << alone.log;
  ASSERT_EQ(after.exitCode, 0) << after.log;
  const auto a = tablesNamed(alone.doc, "Tests2"), b = tablesNamed(after.doc, "Tests2");
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(trimmed(textColumn(*a[0], "Effect")[0]), "Intercept");
  // Rows alike but for the statement number in front.
  auto body = [](const json& t) {
    json rows = t["rows"];
    for (auto& r : rows) r.erase(0);
    return rows;
  };
  EXPECT_EQ(body(*a[0]), body(*b[1]));
  EXPECT_EQ((*b[0])["rows"].size(), 3u);
  const auto ca = tablesNamed(alone.doc, "Coef"), cb = tablesNamed(after.doc, "Coef");
  ASSERT_EQ(ca.size(), 4u);
  ASSERT_EQ(cb.size(), 4u);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ((*ca[i])["rows"], (*cb[i])["rows"]) << i;
    EXPECT_EQ((*ca[i])["columns"].size(), (*cb[i])["columns"].size()) << i;
  }
}

// The options one by one: a type that is not 1, 2 or 3; CHISQ; DDF= values
// that stay for the next statement of the group; E1 and E2 matrices.
TEST_F(TestStatement, OptionsChangeTheTablesAsTheySay) {
  {
    SCOPED_TRACE("htype=4");
    EXPECT_EQ(oskstore::runHere(*dir_, "proc dru restore=fits.wb noinfo; test / htype=4,1; run;"), 4);
    EXPECT_NE(qortest::findMessage(505, 387), nullptr);
    const oskstore::Run r = dru("test / htype=4,1;");
    EXPECT_EQ(tablesNamed(r.doc, "Tests1").size(), 1u);
    EXPECT_EQ(tablesNamed(r.doc, "Tests3").size(), 0u);
  }
  {
    SCOPED_TRACE("chisq");
    const oskstore::Run r = dru("test / chisq;");
    ASSERT_EQ(r.exitCode, 0) << r.log;
    const auto t = tablesNamed(r.doc, "Tests3");
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(r.doc["tables"].size(), 1u);  // no HTYPE=: type 3 alone
    const std::vector<std::string> names = {"StmtNo", "Effect", "NumDF", "DenDF", "ChiSq", "FValue", "ProbChiSq", "ProbF"};
    std::vector<std::string> got;
    for (const auto& c : (*t[0])["columns"]) got.push_back(c["name"].get<std::string>());
    EXPECT_EQ(got, names);
    const auto chi = columnValues(*t[0], "ChiSq"), f = columnValues(*t[0], "FValue"), df = columnValues(*t[0], "NumDF");
    const auto pc = columnValues(*t[0], "ProbChiSq");
    for (size_t i = 0; i < chi.size(); i++) {
      near(chi[i], f[i] * df[i], 1e-12, "ChiSq = NumDF F");
      EXPECT_GT(pc[i], 0);
      EXPECT_LT(pc[i], columnValues(*t[0], "ProbF")[i]);  // infinite df: a smaller p here
    }
  }
  {
    SCOPED_TRACE("ddf");
    const oskstore::Run r = dru("test / htype=3 ddf=10, 20, 30; test / htype=3; test tension / htype=3 ddf=0;");
    ASSERT_EQ(r.exitCode, 0) << r.log;
    const auto t = tablesNamed(r.doc, "Tests3");
    ASSERT_EQ(t.size(), 3u);
    for (int s = 0; s < 2; s++) EXPECT_EQ(columnValues(*t[s], "DenDF"), (std::vector<double>{10, 20, 30})) << s;
    EXPECT_EQ(columnValues(*t[2], "DenDF"), (std::vector<double>{20}));  // 0 is no value: the kept one holds
    // The F statistic does not depend on the df; its p does.
    const json ref = reference();
    near(columnValues(*t[0], "FValue")[1], ref["type3"][1]["F"], 1e-8, "F");
    EXPECT_GT(columnValues(*t[0], "ProbF")[1], ref["type3"][1]["p"].get<double>());
  }
  {
    SCOPED_TRACE("e1 e2");
    const oskstore::Run r = dru("test tension / htype=1,2 e1 e2;");
    ASSERT_EQ(r.exitCode, 0) << r.log;
    std::vector<std::string> order;
    for (const auto& t : r.doc["tables"]) order.push_back(t["name"].get<std::string>());
    EXPECT_EQ(order, (std::vector<std::string>{"Coef", "Tests1", "Coef", "Tests2"}));
    for (const json* c : tablesNamed(r.doc, "Coef")) EXPECT_GE(columnOf(*c, "Row2"), 0);
  }
}

// A listed effect the model lacks is named and skipped; none in the model
// ends the statement; the intercept option on a model without one is dropped.
TEST_F(TestStatement, EffectsNotInTheModelAndAnInterceptTheModelLacks) {
  EXPECT_EQ(oskstore::runHere(*dir_, "proc dru restore=fits.wb noinfo; test breaks wool; run;"), 4);
  const qor::host::LogEntry* e = qortest::findMessage(505, 74);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->args.size(), 2u);
  EXPECT_EQ(e->args[0], "breaks");
  EXPECT_EQ(e->args[1], "TEST");
  const oskstore::Run r = dru("test breaks wool;");
  const auto t = tablesNamed(r.doc, "Tests3");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(textColumn(*t[0], "Effect").size(), 1u);
  EXPECT_EQ(tablesNamed(dru("test breaks;").doc, "Tests3").size(), 0u);
  ASSERT_EQ(oskstore::run(*dir_,
                          "proc norva data=warpbreaks_unbalanced; class wool tension; model breaks = wool tension / "
                          "noint; store fits.noint; run;")
                .exitCode,
            0);
  EXPECT_EQ(oskstore::runHere(*dir_, "proc dru restore=fits.noint noinfo; test / intercept; run;"), 4);
  EXPECT_NE(qortest::findMessage(505, 390), nullptr);
}

// A copy of the store without X'X: no H can be made, so types 2 and 3 are
// named as not available with the store; type 1 has no factor either.
TEST_F(TestStatement, AStoreWithoutTheMatrixHIsReported) {
  oskstore::Store s = oskstore::decode(oskstore::readBytes(*dir_ + "/wb.qis"));
  ASSERT_EQ(s.status, 0u);
  qor::host::ItemNode* fit = oskstore::find(s.root.get(), "Model/FitInfo");
  ASSERT_NE(fit, nullptr);
  auto& c = fit->children;
  const size_t before = c.size();
  c.erase(std::remove_if(c.begin(), c.end(), [](const auto& n) { return n->name == "XpX"; }), c.end());
  ASSERT_EQ(c.size() + 1, before);
  oskstore::writeBytes(*dir_ + "/bare.qis", qor::host::encodeItemStore(*s.root, s.tag));
  EXPECT_EQ(oskstore::runHere(*dir_, "proc dru restore=fits.bare noinfo; test / htype=2,3; run;"), 4);
  const qor::host::LogEntry* e = qortest::findMessage(505, 391);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->args.size(), 1u);
  EXPECT_EQ(e->args[0], "FITS.BARE");
  std::vector<std::string> types;
  for (const auto& l : qortest::logEntries())
    if (l.catalog == 505 && l.number == 719 && !l.args.empty()) types.push_back(l.args[0]);
  EXPECT_EQ(types, (std::vector<std::string>{"II", "III"}));
  EXPECT_EQ(tablesNamed(dru("test / htype=2,3;", "fits.bare").doc, "Tests3").size(), 0u);
}

}  // namespace

namespace {

// The hypothesis matrices the loaded service module has built so far.
int64_t matricesBuilt() {
  void* module = dlopen(QOR_MODULE_DIR "/libqoroskbr.so", RTLD_NOW | RTLD_NOLOAD);
  if (!module) return -1;
  auto count = reinterpret_cast<int64_t (*)()>(dlsym(module, "oskTestMatricesBuilt"));
  const int64_t n = count ? count() : -1;
  dlclose(module);
  return n;
}

// A second TEST statement of the group reuses the first one's matrices: a
// second statement builds none, and a new BY group (a new run) builds them again.
TEST_F(TestStatement, ASecondStatementOfTheGroupBuildsNoMatrices) {
  ASSERT_EQ(oskstore::runHere(*dir_, "proc dru restore=fits.wb noinfo; test / htype=1,2,3; run;"), 0);
  const int64_t before = matricesBuilt();
  ASSERT_GE(before, 0);
  ASSERT_EQ(oskstore::runHere(*dir_, "proc dru restore=fits.wb noinfo; test / htype=1,2,3; run;"), 0);
  const int64_t one = matricesBuilt() - before;
  EXPECT_EQ(one, 3 * 4 - 1);  // four effects per type, no type 2 intercept
  ASSERT_EQ(oskstore::runHere(*dir_,
                              "proc dru restore=fits.wb noinfo; test / htype=1,2,3; test wool / htype=1,2,3 e; run;"),
            0);
  EXPECT_EQ(matricesBuilt() - before - one, one);
  // Each stored BY group has its own model and its own matrices.
  ASSERT_EQ(oskstore::runHere(*dir_, "proc norva data=d.warpbreaks_unbalanced; by wool; class tension; "
                                     "model breaks = tension; store fits.bywool; run;"),
            0);
  const int64_t grouped = matricesBuilt();
  ASSERT_EQ(oskstore::runHere(*dir_, "proc dru restore=fits.bywool noinfo; test / htype=1,3; test / htype=1,3; run;"),
            0);
  EXPECT_EQ(matricesBuilt() - grouped, 2 * (2 + 2));  // per group: two effects of type 1 and of type 3
}

}  // namespace

}  // namespace osk_store_test_statement_test
