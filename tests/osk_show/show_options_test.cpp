// SHOW's options one by one on restored oats and sleepstudy stores: the
// tables each makes, the messages about objects a store does not hold (and
// ALL, which silences them), the availability report, the layouts of the
// generalized inverse and the Hermite matrix, and the breaking of program
// lines at WIDTH=.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "show_fixture.h"
#include "core/catalog.h"

// Named rather than anonymous: the fixture is the base of the tests below.
namespace osk_show_show_options_test {

using nlohmann::json;
using namespace oskshow;

std::string catalogText(int number) {
  const qor::host::CatalogEntry* e = qor::host::findCatalogEntry(505, (uint32_t)number);
  return e && e->text ? e->text : "";
}

// The generalized inverse that sweeping the pivots in order gives, by a
// second method: pivot k is kept when its residual given the kept ones
// exceeds 1.110223024625157e-12 times its diagonal; G is the inverse of the
// kept block, zero elsewhere.
std::vector<double> solve(std::vector<std::vector<double>> M, std::vector<double> b) {
  const size_t n = b.size();
  for (size_t c = 0; c < n; c++) {
    size_t best = c;
    for (size_t r = c + 1; r < n; r++)
      if (std::fabs(M[r][c]) > std::fabs(M[best][c])) best = r;
    std::swap(M[c], M[best]);
    std::swap(b[c], b[best]);
    for (size_t r = 0; r < n; r++) {
      if (r == c) continue;
      const double f = M[r][c] / M[c][c];
      for (size_t k = c; k < n; k++) M[r][k] -= f * M[c][k];
      b[r] -= f * b[c];
    }
  }
  for (size_t c = 0; c < n; c++) b[c] /= M[c][c];
  return b;
}

std::vector<std::vector<double>> sweptInverse(const std::vector<std::vector<double>>& A) {
  const size_t p = A.size();
  std::vector<size_t> kept;
  auto block = [&](const std::vector<size_t>& s) {
    std::vector<std::vector<double>> M(s.size(), std::vector<double>(s.size()));
    for (size_t i = 0; i < s.size(); i++)
      for (size_t j = 0; j < s.size(); j++) M[i][j] = A[s[i]][s[j]];
    return M;
  };
  for (size_t k = 0; k < p; k++) {
    double residual = A[k][k];
    if (!kept.empty()) {
      std::vector<double> a(kept.size());
      for (size_t i = 0; i < kept.size(); i++) a[i] = A[kept[i]][k];
      const std::vector<double> x = solve(block(kept), a);
      for (size_t i = 0; i < kept.size(); i++) residual -= a[i] * x[i];
    }
    const double tol = A[k][k] != 0 ? std::fabs(A[k][k]) * 1.110223024625157e-12 : 1.110223024625157e-12;
    if (residual > tol) kept.push_back(k);
  }
  std::vector<std::vector<double>> G(p, std::vector<double>(p, 0.0));
  for (size_t j = 0; j < kept.size(); j++) {
    std::vector<double> e(kept.size(), 0.0);
    e[j] = 1;
    const std::vector<double> x = solve(block(kept), e);
    for (size_t i = 0; i < kept.size(); i++) G[kept[i]][kept[j]] = x[i];
  }
  return G;
}

class ShowOptions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(oskstore::freshDir("show"));
    ASSERT_EQ(oskstore::run(*dir_, oskstore::kOatsFit).exitCode, 0);
    ASSERT_EQ(oskstore::run(*dir_,
                            "proc norva data=sleepstudy; class Subject; model Reaction = Days; "
                            "random intercept Days / subject=Subject type=un; store fits.sleep; run;")
                  .exitCode,
              0);
  }
  static void TearDownTestSuite() { delete dir_; }
  static oskstore::Run show(const std::string& store, const std::string& statements) {
    return oskstore::run(*dir_, "proc dru restore=fits." + store + " noinfo; " + statements + " run;");
  }
  static std::string* dir_;
};
std::string* ShowOptions::dir_ = nullptr;

TEST_F(ShowOptions, EachOptionAloneMakesItsTable) {
  struct Case {
    const char* option;
    std::vector<std::string> tables;
  };
  const std::vector<Case> cases = {
      {"parms", {"ParameterEstimates"}}, {"covb", {"Cov"}},          {"corrb", {"Corr"}},
      {"xpx", {"XpX"}},                  {"xpxi", {"XpXI"}},         {"hermite", {"Hermite"}},
      {"fitstats", {"FitStatistics"}},   {"program", {"Program"}},   {"info", {"AnalysisInfo"}},
      {"effects", {}},                   {"parms ndraws=5", {"ParameterEstimates"}},
      {"all", {"Program", "FitStatistics", "ParameterEstimates", "Cov", "XpX"}},
  };
  for (const char* store : {"oatsfit", "sleep"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(store) + ": " + c.option);
      const oskstore::Run r = show(store, std::string("show ") + c.option + ";");
      EXPECT_EQ(r.exitCode, 0) << r.log;
      EXPECT_EQ(tableNames(r.doc), c.tables);
    }
  }
  // The oats model: 20 parameters, each table one row per parameter.
  const oskstore::Run r = show("oatsfit", "show parms covb xpx;");
  for (const char* name : {"ParameterEstimates", "Cov", "XpX"}) {
    const json* t = tableOf(r.doc, name);
    ASSERT_NE(t, nullptr) << name;
    EXPECT_EQ(t->at("rows").size(), 20u) << name;
  }
  EXPECT_EQ(matrixOf(*tableOf(r.doc, "Cov"))[0].size(), 20u);
  // Rows are named by effect and levels, numeric levels by their values.
  std::ifstream in(qortest::sharedPath("reference/osk/fits.json"));
  const json columns = json::parse(in, nullptr, false)["models"]["oats_splitplot"]["columns"];
  const json& t = *tableOf(r.doc, "ParameterEstimates");
  const int effect = columnOf(t, "Effect"), variety = columnOf(t, "Variety"), nitro = columnOf(t, "nitro");
  ASSERT_TRUE(effect >= 0 && variety >= 0 && nitro >= 0);
  for (size_t i = 0; i < 20; i++) {
    const json& row = t["rows"][i];
    std::string name = row[effect].get<std::string>();
    if (!row[variety].get<std::string>().empty()) name += " " + row[variety].get<std::string>();
    if (row[nitro].is_number()) {
      char number[32];
      std::snprintf(number, sizeof number, "%g", row[nitro].get<double>());
      name += std::string(" ") + number;
    }
    EXPECT_EQ(name, columns[i].get<std::string>()) << i;
  }
}

TEST_F(ShowOptions, ObjectsTheStoreLacksAreReportedUnlessAllIsGiven) {
  struct Case {
    const char* option;
    int message;
  };
  for (const Case& c : {Case{"hessian", 459}, Case{"cholesky", 874}}) {
    SCOPED_TRACE(c.option);
    EXPECT_EQ(oskstore::runHere(*dir_, std::string("proc dru restore=fits.oatsfit noinfo; show ") + c.option +
                                           "; run;"),
              4);
    const qor::host::LogEntry* e = qortest::findMessage(505, c.message);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->args.size(), 1u);
    EXPECT_EQ(e->args[0], "FITS.OATSFIT");
    EXPECT_EQ(tableNames(show("oatsfit", std::string("show ") + c.option + ";").doc).size(), 0u);
  }
  EXPECT_EQ(oskstore::runHere(*dir_, "proc dru restore=fits.oatsfit noinfo; show all hessian cholesky; run;"), 0);
  EXPECT_EQ(qortest::findMessage(505, 459), nullptr);
  EXPECT_EQ(qortest::findMessage(505, 874), nullptr);
}

// A copy of the oats store without the estimates, their covariance and the
// X'X forms: each table SHOW cannot make is named with the store, the step
// ends with 4, and ALL makes the tables there are without a word.
TEST_F(ShowOptions, TablesOfObjectsRemovedFromTheStoreAreReported) {
  oskstore::Store s = oskstore::decode(oskstore::readBytes(*dir_ + "/oatsfit.qis"));
  ASSERT_EQ(s.status, 0u);
  qor::host::ItemNode* fit = oskstore::find(s.root.get(), "Model/FitInfo");
  ASSERT_NE(fit, nullptr);
  // The generalized inverse and the Hermite matrix are not stored: a restore
  // makes them from X'X.
  for (const char* name : {"Parameters", "Covariance", "XpX"}) {
    auto& c = fit->children;
    const size_t before = c.size();
    c.erase(std::remove_if(c.begin(), c.end(), [&](const auto& n) { return n->name == name; }), c.end());
    ASSERT_EQ(c.size() + 1, before) << name;
  }
  oskstore::writeBytes(*dir_ + "/bare.qis", qor::host::encodeItemStore(*s.root, s.tag));
  struct Case {
    const char* option;
    int message;
  };
  for (const Case& c : {Case{"parms", 397}, Case{"covb", 392}, Case{"corrb", 393}, Case{"xpx", 394},
                        Case{"xpxi", 395}, Case{"hermite", 396}}) {
    SCOPED_TRACE(c.option);
    EXPECT_EQ(oskstore::runHere(*dir_, std::string("proc dru restore=fits.bare noinfo; show ") + c.option + "; run;"),
              4);
    const qor::host::LogEntry* e = qortest::findMessage(505, c.message);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->args.size(), 1u);
    EXPECT_EQ(e->args[0], "FITS.BARE");
    for (int other : {392, 393, 394, 395, 396, 397})
      if (other != c.message) {
        EXPECT_EQ(qortest::findMessage(505, other), nullptr) << other;
      }
  }
  EXPECT_EQ(oskstore::runHere(*dir_, "proc dru restore=fits.bare noinfo; show all; run;"), 0);
  for (int number : {392, 393, 394, 395, 396, 397}) EXPECT_EQ(qortest::findMessage(505, number), nullptr) << number;
  const oskstore::Run all = show("bare", "show all;");
  EXPECT_EQ(all.exitCode, 0);
  for (const char* table : {"ParameterEstimates", "Cov", "Corr", "XpX", "XpXI", "Hermite"})
    EXPECT_EQ(tableOf(all.doc, table), nullptr) << table;
  EXPECT_NE(tableOf(all.doc, "FitStatistics"), nullptr);
}

TEST_F(ShowOptions, FitStatisticsOfANorvaStoreHoldTheErrorDfAlone) {
  const oskstore::Run r = show("sleep", "show fitstats;");
  const json* t = tableOf(r.doc, "FitStatistics");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->at("rows").size(), 1u);
  EXPECT_EQ(textColumn(*t, "Descr")[0], catalogText(40));
}

TEST_F(ShowOptions, AvailabilityReportListsWhatEachStatementLacks) {
  // No data source is attached to a restore; estimates, covariance, X'X and
  // the covariate means are stored.
  const oskstore::Run r = show("sleep", "show info;");
  const json* t = tableOf(r.doc, "AnalysisInfo");
  ASSERT_NE(t, nullptr);
  const std::vector<std::string> stmt = textColumn(*t, "Stmt"), info = textColumn(*t, "Info");
  const std::vector<std::pair<std::string, int>> expected = {
      {"TEST", 400}, {"", 0}, {"LSMEANS, SLICE", 406}, {"", 0}, {"LSMESTIMATE", 406},
      {"", 0},       {"SCORE", 407}, {"", 0}, {"ESTIMATE", 400}};
  ASSERT_EQ(stmt.size(), expected.size());
  for (size_t i = 0; i < expected.size(); i++) {
    EXPECT_EQ(stmt[i], expected[i].first) << i;
    EXPECT_EQ(info[i], expected[i].second ? catalogText(expected[i].second) : "") << i;
  }
  const json* label = &t->at("label");
  EXPECT_NE(label->get<std::string>().find("FITS.SLEEP"), std::string::npos);
}

TEST_F(ShowOptions, GeneralizedInverseAndHermiteMatrixAgreeWithTheStoredXpx) {
  const oskstore::Run r = show("oatsfit", "show xpx xpxi hermite;");
  const json *x = tableOf(r.doc, "XpX"), *g = tableOf(r.doc, "XpXI"), *h = tableOf(r.doc, "Hermite");
  ASSERT_TRUE(x && g && h);
  const auto A = matrixOf(*x), G = matrixOf(*g), H = matrixOf(*h);
  ASSERT_EQ(A.size(), 20u);
  ASSERT_EQ(G.size(), 20u);
  ASSERT_EQ(H.size(), 20u);
  const auto expectedG = sweptInverse(A);
  double scale = 0;
  for (const auto& row : expectedG)
    for (double v : row) scale = std::max(scale, std::fabs(v));
  for (size_t i = 0; i < 20; i++)
    for (size_t j = 0; j < 20; j++) {
      EXPECT_NEAR(G[i][j], expectedG[i][j], 1e-9 * scale) << i << "," << j;
      double hij = 0;
      for (size_t k = 0; k < 20; k++) hij += expectedG[i][k] * A[k][j];
      EXPECT_NEAR(H[i][j], hij, 1e-8) << i << "," << j;
    }
}

TEST_F(ShowOptions, ProgramLinesBreakAtTheListingWidth) {
  const oskstore::Run narrow = show("sleep", "show program width=30;");
  const json* t = tableOf(narrow.doc, "Program");
  ASSERT_NE(t, nullptr);
  const std::vector<std::string> expected = {"proc norva data=sleepstudy;",
                                             "   class Subject;",
                                             "   model Reaction=Days;",
                                             "   random intercept Days /",
                                             "      subject=Subject type=",
                                             "     un;",
                                             "   store fits.sleep;",
                                             "run;"};
  EXPECT_EQ(textColumn(*t, "Descr"), expected);
  // Without WIDTH= the listing is 60 wide: every line fits.
  const oskstore::Run r = show("sleep", "show program;");
  const json* wide = tableOf(r.doc, "Program");
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(wide->at("rows").size(), 6u);
  EXPECT_EQ(textColumn(*wide, "Descr")[3], "   random intercept Days / subject=Subject type=un;");
}


namespace {

// A copy of the sleepstudy store whose "Program" record is rewritten.
std::string storeWithProgram(const std::string& dir, const std::string& member,
                             const std::function<void(std::vector<uint8_t>*)>& edit) {
  oskstore::Store s = oskstore::decode(oskstore::readBytes(dir + "/sleep.qis"));
  EXPECT_EQ(s.status, 0u);
  qor::host::ItemNode* program = oskstore::find(s.root.get(), "Program");
  EXPECT_NE(program, nullptr);
  if (program) edit(&program->bytes);
  oskstore::writeBytes(dir + "/" + member + ".qis", qor::host::encodeItemStore(*s.root, s.tag));
  return member;
}

}  // namespace

TEST_F(ShowOptions, ADamagedProgramRecordListsWhatItCanAndClosesTheTable) {
  // The recorded longest line says 3: every line is longer, and is still
  // read whole and broken at the width.
  storeWithProgram(*dir_, "shortest", [](std::vector<uint8_t>* b) { oskstore::put<int32_t>(b, 4, 3); });
  const oskstore::Run shortest = show("shortest", "show program width=30;");
  EXPECT_EQ(shortest.exitCode, 0) << shortest.log;
  const json* t = tableOf(shortest.doc, "Program");
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->at("complete").get<bool>());
  EXPECT_EQ(textColumn(*t, "Descr").size(), 8u);
  EXPECT_EQ(textColumn(*t, "Descr")[4], "      subject=Subject type=");

  // Cut inside the third line: the two lines before it stay, the table is closed.
  storeWithProgram(*dir_, "cut", [](std::vector<uint8_t>* b) {
    size_t at = 8;
    for (int line = 0; line < 2; line++) at += 4 + (size_t)oskstore::at<int32_t>(*b, at);
    b->resize(at + 6);
  });
  const oskstore::Run cut = show("cut", "show program;");
  EXPECT_EQ(cut.exitCode, 2);
  EXPECT_TRUE(oskstore::logHas(cut.log, "FITS.CUT is damaged: Program"));
  const json* c = tableOf(cut.doc, "Program");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->at("complete").get<bool>());
  EXPECT_EQ(textColumn(*c, "Descr"), (std::vector<std::string>{"proc norva data=sleepstudy;", "   class Subject;"}));

  // A line count past what the record holds lists nothing.
  storeWithProgram(*dir_, "many", [](std::vector<uint8_t>* b) { oskstore::put<int32_t>(b, 0, 1 << 30); });
  EXPECT_EQ(oskstore::runHere(*dir_, "proc dru restore=fits.many noinfo; show program; run;"), 1012);
  const qor::host::LogEntry* e = qortest::findMessage(505, 1102);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->args, (std::vector<std::string>{"FITS.MANY", "Program"}));
  EXPECT_EQ(tableOf(show("many", "show program;").doc, "Program"), nullptr);
}

}  // namespace osk_show_show_options_test

namespace osk_show_ktl_store_test {

using nlohmann::json;
using namespace oskshow;

// A KTL store holds the error mean square and df of the fit and no program:
// its fit statistics are those two, SHOW PROGRAM says the program is not
// there, and ALL lists what there is without a word about the program.
TEST(ShowKtlStore, ListsOnlyWhatTheStoreHoldsAndSaysWhatItLacks) {
  const std::string dir = oskstore::freshDir("show_ktl");
  ASSERT_EQ(oskstore::runHere(dir, "proc ktl data=d.warpbreaks; class wool tension;"
                                   " model breaks = wool tension wool*tension; store fits.kw; run;"),
            0);
  const oskstore::Run stats = oskstore::run(dir, "proc dru restore=fits.kw noinfo; show fitstats; run;");
  ASSERT_EQ(stats.exitCode, 0) << stats.log;
  const json* t = tableOf(stats.doc, "FitStatistics");
  ASSERT_NE(t, nullptr);
  const std::vector<std::string> descr = textColumn(*t, "Descr");
  ASSERT_EQ(descr.size(), 2u);
  EXPECT_EQ(descr[0], osk_show_show_options_test::catalogText(37));
  EXPECT_EQ(descr[1], osk_show_show_options_test::catalogText(40));
  EXPECT_DOUBLE_EQ(t->at("rows")[0][1].get<double>(), 5745.111111111111 / 48);
  EXPECT_EQ(t->at("rows")[1][1].get<double>(), 48);

  EXPECT_EQ(oskstore::runHere(dir, "proc dru restore=fits.kw noinfo; show program; run;"), 4);
  const qor::host::LogEntry* e = qortest::findMessage(505, 429);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->args.size(), 1u);
  EXPECT_EQ(e->args[0], "FITS.KW");
  EXPECT_EQ(oskstore::runHere(dir, "proc dru restore=fits.kw noinfo; show all; run;"), 0);
  EXPECT_EQ(qortest::findMessage(505, 429), nullptr);
}

}  // namespace osk_show_ktl_store_test
