// Whole steps over the reference data sets: the summary tables against the
// references. They need every stage of the fit; while a stage is missing
// the step ends with 1012 and the cases are skipped.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "dense_mixed.h"
#include "driver/nrv_driver.h"
#include "inf_json.h"
#include "output/document.h"
#include "qor_test.h"

using namespace inftest;
using qor::host::currentDocument;
using qor::host::OutputTable;

namespace {

int64_t runProgram(const std::string& data, const std::string& statements) {
  std::string text = "NORVA DATA='" + qortest::sharedPath("data/" + data) + "'; " + statements;
  qortest::clearLog();
  currentDocument().clear();
  return qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, text, 1);
}

double cell(const OutputTable* t, size_t row, const std::string& column) {
  int c = t->columnIndex(column);
  EXPECT_GE(c, 0) << column;
  return c < 0 || row >= t->rows.size() ? std::nan("") : t->rows[row][(size_t)c].number;
}

}  // namespace

// -2 Res Log Likelihood and the null-model test of the REML fits, under
// both per-test df methods.
TEST(EndToEnd, FitStatisticsAndNullModelTest) {
  struct Case {
    const char* model;
    const char* data;
    const char* statements;
  } cases[] = {
      {"dyestuff", "dyestuff.csv", "class Batch; model Yield = / ddfm=kr; random Batch;"},
      {"machines", "machines.csv", "class Worker Machine; model score = Machine / ddfm=kr; random Worker Worker*Machine;"},
      {"machines", "machines.csv",
       "class Worker Machine; model score = Machine / ddfm=satterthwaite; random Worker Worker*Machine;"},
  };
  Json ref = readJson(referencePath("null_criteria.json"))["models"];
  for (const Case& k : cases) {
    SCOPED_TRACE(k.statements);
    int64_t rc = runProgram(k.data, k.statements);
    if (rc == 1012) GTEST_SKIP() << "the fit stages are not all built";
    ASSERT_EQ(rc, 0);
    const Json& r = ref.find("model", k.model);
    const OutputTable* fs = currentDocument().findTable("FitStatistics");
    ASSERT_NE(fs, nullptr);
    EXPECT_NEAR(cell(fs, 0, "Value"), r["neg2loglik"].number, 1e-6);
    const OutputTable* lrt = currentDocument().findTable("LRT");
    ASSERT_NE(lrt, nullptr);
    EXPECT_EQ(cell(lrt, 0, "DF"), r["lrt_df"].number);
    EXPECT_NEAR(cell(lrt, 0, "ChiSq"), r["null_neg2loglik"].number - r["neg2loglik"].number, 1e-6);
  }
}

namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

int effectRow(const OutputTable* t, const std::string& effect) {
  int c = t->columnIndex("Effect");
  for (size_t r = 0; c >= 0 && r < t->rows.size(); ++r)
    if (trimmed(t->rows[r][(size_t)c].text) == effect) return (int)r;
  return -1;
}

// The reference's effect name in ours: ":" crosses, the factor copy of nitro is nitro.
std::string ourEffect(std::string n) {
  for (auto& ch : n)
    if (ch == ':') ch = '*';
  size_t f;
  while ((f = n.find("nitro_f")) != std::string::npos) n.replace(f, 7, "nitro");
  return n;
}

double relErr(double a, double b) { return std::fabs(a - b) / std::fabs(b); }

}  // namespace

// Type 3 tests of the reference models under Kenward-Roger and Satterthwaite,
// and the containment df of the default method (machines 10, oats 45, 10, 45,
// sleepstudy 17: the Kenward-Roger df of these designs).
TEST(EndToEnd, TypeThreeTestsOfTheReferenceModels) {
  struct Case {
    const char* model;
    const char* data;
    const char* procOptions;
    const char* statements;  // with %s for the MODEL options
  } cases[] = {
      {"machines", "machines.csv", "", "class Worker Machine; model score = Machine %s; random Worker Worker*Machine;"},
      {"oats_splitplot", "oats.csv", "",
       "class Block Variety nitro; model yield = nitro Variety nitro*Variety %s; random Block Block*Variety;"},
      {"oats_additive", "oats.csv", "", "class Block Variety; model yield = nitro Variety %s; random Block Block*Variety;"},
      {"sleepstudy_un", "sleepstudy.csv", "",
       "class Subject; model Reaction = Days %s; random intercept Days / subject=Subject type=un;"},
      {"sleepstudy_vc", "sleepstudy.csv", "",
       "class Subject; model Reaction = Days %s; random intercept Days / subject=Subject;"},
      {"machines_ml", "machines.csv", " METHOD=ML",
       "class Worker Machine; model score = Machine %s; random Worker Worker*Machine;"},
      {"sleepstudy_ml", "sleepstudy.csv", " METHOD=ML",
       "class Subject; model Reaction = Days %s; random intercept Days / subject=Subject type=un;"},
  };
  struct Method {
    const char* option;
    const char* reference;
    double dfTolerance;
  } methods[] = {
      {"/ ddfm=kr", "type3_kr", 1e-6},
      {"/ ddfm=satterthwaite", "type3_satterthwaite", 5e-5},
      {"", "type3_kr", -1},  // containment: the integer df of these designs
  };
  for (const Case& k : cases) {
    Json ref = readJson(qortest::sharedPath(std::string("reference/models/") + k.model + ".json"));
    for (const Method& m : methods) {
      if (!ref.has(m.reference) || ref[m.reference].size() == 0) continue;
      bool containmentNamed = std::string(k.model) == "machines" || std::string(k.model) == "oats_splitplot" ||
                              std::string(k.model) == "sleepstudy_un";
      if (m.dfTolerance < 0 && !containmentNamed) continue;
      char statements[512];
      std::snprintf(statements, sizeof statements, k.statements, m.option);
      SCOPED_TRACE(std::string(k.model) + ": " + statements);
      std::string text = "NORVA DATA='" + qortest::sharedPath(std::string("data/") + k.data) + "'" + k.procOptions +
                         "; " + statements;
      qortest::clearLog();
      currentDocument().clear();
      int64_t rc = qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, text, 1);
      if (rc == 1012) GTEST_SKIP() << "the fit stages are not all built";
      ASSERT_EQ(rc, 0);
      const OutputTable* t = currentDocument().findTable("Tests3");
      ASSERT_NE(t, nullptr);
      const Json& rows = ref[m.reference];
      EXPECT_EQ(t->rows.size(), rows.size());
      for (size_t i = 0; i < rows.size(); ++i) {
        std::string effect = ourEffect(rows[i]["effect"].text);
        SCOPED_TRACE(effect);
        int r = effectRow(t, effect);
        ASSERT_GE(r, 0);
        EXPECT_EQ(cell(t, (size_t)r, "NumDF"), rows[i]["numdf"].number);
        if (m.dfTolerance < 0) {
          EXPECT_NEAR(cell(t, (size_t)r, "DenDF"), std::round(rows[i]["dendf"].number), 1e-9);
          continue;
        }
        EXPECT_LT(relErr(cell(t, (size_t)r, "DenDF"), rows[i]["dendf"].number), m.dfTolerance);
        EXPECT_LT(relErr(cell(t, (size_t)r, "FValue"), rows[i]["F"].number), 1e-5);
        double p = cell(t, (size_t)r, "ProbF"), want = rows[i]["p"].number;
        EXPECT_TRUE(relErr(p, want) < 1e-5 || std::fabs(p - want) < 1e-10) << p << " " << want;
      }
    }
  }
}
