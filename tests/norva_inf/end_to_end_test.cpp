// Whole steps over the reference data sets: the summary tables against the
// references. They need every stage of the fit; while a stage is missing
// the step ends with 1012 and the cases are skipped.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "dense_mixed.h"
#include "driver/nrv_driver.h"
#include "inf_json.h"
#include "ls_reference.h"
#include "output/document.h"
#include "qor_test.h"
#include "step_tables.h"

using namespace inftest;
using qor::host::currentDocument;
using qor::host::OutputTable;

namespace {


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
      {"sleepstudy_un", "sleepstudy.csv",
       "class Subject; model Reaction = Days / ddfm=kr; random intercept Days / subject=Subject type=un;"},
      {"sleepstudy_vc", "sleepstudy.csv",
       "class Subject; model Reaction = Days / ddfm=satterthwaite; random intercept Days / subject=Subject;"},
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

// The factors of a crossed effect: a cross is named in CLASS order, the
// references name it in the order the model was written.
std::vector<std::string> factors(const std::string& effect) {
  std::vector<std::string> f;
  size_t start = 0;
  for (size_t star; (star = effect.find('*', start)) != std::string::npos; start = star + 1)
    f.push_back(effect.substr(start, star - start));
  f.push_back(effect.substr(start));
  std::sort(f.begin(), f.end());
  return f;
}

int effectRow(const OutputTable* t, const std::string& effect) {
  int c = t->columnIndex("Effect");
  for (size_t r = 0; c >= 0 && r < t->rows.size(); ++r)
    if (factors(trimmed(t->rows[r][(size_t)c].text)) == factors(effect)) return (int)r;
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
    const char* krOptions;   // PROC options of the Kenward-Roger run only
  } cases[] = {
      {"machines", "machines.csv", "",
       "class Worker Machine; model score = Machine %s; random Worker Worker*Machine;", ""},
      {"oats_splitplot", "oats.csv", "",
       "class Block Variety nitro; model yield = nitro Variety nitro*Variety %s; random Block Block*Variety;", ""},
      {"oats_additive", "oats.csv", "",
       "class Block Variety; model yield = nitro Variety %s; random Block Block*Variety;", ""},
      {"sleepstudy_un", "sleepstudy.csv", "",
       "class Subject; model Reaction = Days %s; random intercept Days / subject=Subject type=un;", ""},
      // pbkrtest's W is the inverse expected information, which differs
      // here from the observed one that lmerTest's Satterthwaite df use: its
      // Kenward-Roger fit goes by Fisher scoring (closed by Newton steps).
      {"sleepstudy_vc", "sleepstudy.csv", "",
       "class Subject; model Reaction = Days %s; random intercept Days / subject=Subject;", " scoring=50"},
      {"machines_ml", "machines.csv", " METHOD=ML",
       "class Worker Machine; model score = Machine %s; random Worker Worker*Machine;", ""},
      {"sleepstudy_ml", "sleepstudy.csv", " METHOD=ML",
       "class Subject; model Reaction = Days %s; random intercept Days / subject=Subject type=un;", ""},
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
  std::vector<std::string> closed;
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
                         (std::string(m.reference) == "type3_kr" && m.dfTolerance > 0 ? k.krOptions : "") +
                         "; " + statements;
      qortest::clearLog();
      currentDocument().clear();
      int64_t rc = qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, text, 1);
      if (rc == 1012) {  // that form of the fit is not built yet
        closed.push_back(std::string(k.model) + " " + m.option);
        continue;
      }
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
  if (!closed.empty()) {
    std::string names;
    for (const std::string& n : closed) names += " [" + n + "]";
    GTEST_SKIP() << "the fit stages are not all built for" << names;
  }
}

namespace {

// A copy of a data set without rows 1, 1 + every, 1 + 2 every, ... in the
// test's temporary directory; returns its path.
std::string withoutEvery(const std::string& file, size_t every) {
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/" + file));
  std::string path = ::testing::TempDir() + "/e2e_" + std::to_string(getpid()) + "_" + file;
  FILE* fp = std::fopen(path.c_str(), "w");
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r > 0 && (r - 1) % every == 0) continue;
    for (size_t c = 0; c < rows[r].size(); ++c) std::fprintf(fp, "%s%s", c ? "," : "", rows[r][c].c_str());
    std::fprintf(fp, "\n");
  }
  std::fclose(fp);
  return path;
}

int64_t runOn(const std::string& path, const std::string& statements) {
  qortest::clearLog();
  currentDocument().clear();
  return qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, "NORVA DATA='" + path + "'; " + statements, 1);
}

}  // namespace

// warpbreaks without rows 1, 6, 11, ... and without RANDOM: Tests1 to Tests3
// with CHISQ equal the full-versus-reduced least-squares fits.
TEST(EndToEnd, TestsOfAModelWithoutRandomEffects) {
  std::string path = withoutEvery("warpbreaks.csv", 5);
  auto rows = qortest::readCsvRows(path);
  std::vector<std::string> wool, tension;
  std::vector<double> breaks;
  for (size_t r = 1; r < rows.size(); ++r) {
    breaks.push_back(std::stod(rows[r][0]));
    wool.push_back(rows[r][1]);
    tension.push_back(rows[r][2]);
  }
  TypeTests ref = warpbreaksTypeTests(wool, tension, breaks);
  int64_t rc = runOn(path, "class wool tension; model breaks = wool tension wool*tension / htype=1,2,3 chisq;");
  if (rc == 1012) GTEST_SKIP() << "the fit stages are not all built";
  ASSERT_EQ(rc, 0);
  for (const auto& [type, tests] : ref.byType) {
    const OutputTable* t = currentDocument().findTable("Tests" + std::to_string(type));
    ASSERT_NE(t, nullptr) << type;
    for (const auto& [effect, w] : tests) {
      SCOPED_TRACE(effect + " type " + std::to_string(type));
      int r = effectRow(t, effect);
      ASSERT_GE(r, 0);
      double F = w.ss / w.df / ref.mse;
      EXPECT_EQ(cell(t, (size_t)r, "NumDF"), w.df);
      EXPECT_EQ(cell(t, (size_t)r, "DenDF"), ref.dfError);
      EXPECT_LT(relErr(cell(t, (size_t)r, "FValue"), F), 1e-7);
      EXPECT_LT(relErr(cell(t, (size_t)r, "ChiSq"), w.ss / ref.mse), 1e-7);
      EXPECT_NEAR(cell(t, (size_t)r, "ProbF"), fTail(F, w.df, ref.dfError), 1e-9);
      EXPECT_NEAR(cell(t, (size_t)r, "ProbChiSq"), chiTail(w.ss / ref.mse, (int)w.df), 1e-9);
    }
  }
}

namespace {

// Indicator columns of the level combinations of the given data columns.
std::vector<Mat> levelColumns(const std::vector<std::vector<std::string>>& rows, const std::vector<size_t>& cols) {
  std::map<std::string, size_t> index;
  std::vector<Mat> out;
  for (size_t r = 1; r < rows.size(); ++r) {
    std::string key;
    for (size_t c : cols) key += rows[r][c] + "\x1f";
    auto it = index.find(key);
    if (it == index.end()) {
      it = index.emplace(key, out.size()).first;
      out.emplace_back(rows.size() - 1, 0.0);
    }
    out[it->second][r - 1] = 1.0;
  }
  return out;
}

// y and the columns premultiplied by the inverse Cholesky factor of V: least
// squares on them is generalized least squares under V.
struct Whitened {
  Mat y;
  std::vector<Mat> one;
  std::map<std::string, std::vector<Mat>> effect;
};

Mat whiten(const Mat& L, size_t n, Mat v) {
  for (size_t i = 0; i < n; ++i) {
    double s = v[i];
    for (size_t k = 0; k < i; ++k) s -= L[i * n + k] * v[k];
    v[i] = s / L[i * n + i];
  }
  return v;
}

double gls(const Whitened& w, const std::vector<std::string>& effects, int* rank) {
  std::vector<Mat> cols = w.one;
  for (const std::string& e : effects) cols.insert(cols.end(), w.effect.at(e).begin(), w.effect.at(e).end());
  LsFit f = leastSquares(cols, w.y);
  *rank = f.rank;
  return f.rss;
}

}  // namespace

// Type 1 and Type 2 tests after a fit with random effects, on unbalanced
// data, written as one block and with SUBJECT=: each F equals the generalized
// least-squares reduction under V at the fitted covariance parameters
// (sequential for Type 1, each effect after the others for Type 2), divided
// by its df; the hypotheses built from X'R^-1X instead of X'V^-1X weight the
// cells wrongly.
TEST(EndToEnd, SequentialAndPartialTestsAfterAMixedFit) {
  struct Case {
    const char* data;
    size_t every;
    const char* statements;
    size_t y;
    std::vector<std::pair<std::string, std::vector<size_t>>> fixed;  // effect, its data columns
    std::vector<std::vector<size_t>> random;            // data columns of each random effect
  } cases[] = {
      {"machines.csv", 7,
       "class Worker Machine; model score = Machine / htype=1,2,3; random Worker Worker*Machine;", 2,
       {{"Machine", {1}}}, {{0}, {0, 1}}},
      {"machines.csv", 7,
       "class Worker Machine; model score = Machine / htype=1,2,3; random intercept Machine / subject=Worker;", 2,
       {{"Machine", {1}}}, {{0}, {0, 1}}},
      {"oats.csv", 7, "class Block Variety nitro; model yield = nitro Variety / htype=1,2,3; random Block Block*Variety;",
       3, {{"nitro", {2}}, {"Variety", {1}}}, {{0}, {0, 1}}},
      {"oats.csv", 7,
       "class Block Variety nitro; model yield = nitro Variety / htype=1,2,3; random intercept Variety / subject=Block;",
       3, {{"nitro", {2}}, {"Variety", {1}}}, {{0}, {0, 1}}},
      // With the interaction, the Type 2 tests of the main effects depend on
      // the weighting too.
      {"oats.csv", 7,
       "class Block Variety nitro; model yield = nitro Variety nitro*Variety / htype=1,2; "
       "random intercept Variety / subject=Block;",
       3, {{"nitro", {2}}, {"Variety", {1}}, {"nitro*Variety", {1, 2}}}, {{0}, {0, 1}}},
      {"oats.csv", 7,
       "class Block Variety nitro; model yield = nitro Variety nitro*Variety / htype=1,2; "
       "random Block Block*Variety;",
       3, {{"nitro", {2}}, {"Variety", {1}}, {"nitro*Variety", {1, 2}}}, {{0}, {0, 1}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.data) + ": " + k.statements);
    std::string path = withoutEvery(k.data, k.every);
    int64_t rc = runOn(path, k.statements);
    if (rc == 1012) GTEST_SKIP() << "the fit stages are not all built";
    ASSERT_EQ(rc, 0);
    const OutputTable* cp = currentDocument().findTable("CovParms");
    ASSERT_NE(cp, nullptr);
    ASSERT_EQ(cp->rows.size(), k.random.size() + 1);

    auto rows = qortest::readCsvRows(path);
    const size_t n = rows.size() - 1;
    // V = sum of theta_k Z_k Z_k' + sigma^2 I, then its lower Cholesky factor.
    Mat V(n * n, 0.0);
    for (size_t e = 0; e < k.random.size(); ++e) {
      double theta = cell(cp, e, "Estimate");
      for (const Mat& z : levelColumns(rows, k.random[e]))
        for (size_t i = 0; i < n; ++i)
          for (size_t j = 0; z[i] != 0.0 && j < n; ++j) V[i * n + j] += theta * z[i] * z[j];
    }
    double s2 = cell(cp, k.random.size(), "Estimate");
    for (size_t i = 0; i < n; ++i) V[i * n + i] += s2;
    Mat L(n * n, 0.0);
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j <= i; ++j) {
        double s = V[i * n + j];
        for (size_t m = 0; m < j; ++m) s -= L[i * n + m] * L[j * n + m];
        L[i * n + j] = i == j ? std::sqrt(s) : s / L[j * n + j];
      }

    Whitened w;
    Mat y(n), one(n, 1.0);
    for (size_t i = 0; i < n; ++i) y[i] = std::stod(rows[i + 1][k.y]);
    w.y = whiten(L, n, y);
    w.one = {whiten(L, n, one)};
    std::vector<std::string> all;
    std::map<std::string, std::vector<size_t>> vars;
    for (const auto& [name, cols] : k.fixed) {
      for (const Mat& c : levelColumns(rows, cols)) w.effect[name].push_back(whiten(L, n, c));
      all.push_back(name);
      vars[name] = cols;
    }
    auto contains = [&](const std::string& a, const std::string& b) {  // a's variables include b's
      for (size_t v : vars[b])
        if (std::find(vars[a].begin(), vars[a].end(), v) == vars[a].end()) return false;
      return a != b;
    };
    bool nested = false;

    // Type 1: each effect after the ones before it; Type 2: each effect after
    // those not containing it (Type 3 too in a model without interactions).
    std::map<int, std::map<std::string, std::pair<double, int>>> want;
    int r0 = 0, r1 = 0;
    std::vector<std::string> before;
    for (const std::string& e : all) {
      double rssBefore = gls(w, before, &r0);
      before.push_back(e);
      double rssWith = gls(w, before, &r1);
      want[1][e] = {rssBefore - rssWith, r1 - r0};
      std::vector<std::string> others;
      for (const std::string& o : all) {
        if (o != e && !contains(o, e)) others.push_back(o);
        nested = nested || contains(o, e);
      }
      double rssOthers = gls(w, others, &r0);
      others.push_back(e);
      double rssWithE = gls(w, others, &r1);
      want[2][e] = {rssOthers - rssWithE, r1 - r0};
    }
    if (!nested) want[3] = want[2];
    for (const auto& [type, tests] : want) {
      const OutputTable* t = currentDocument().findTable("Tests" + std::to_string(type));
      ASSERT_NE(t, nullptr) << type;
      for (const auto& [effect, ss] : tests) {
        SCOPED_TRACE(effect + " type " + std::to_string(type));
        int r = effectRow(t, effect);
        ASSERT_GE(r, 0);
        EXPECT_EQ(cell(t, (size_t)r, "NumDF"), ss.second);
        EXPECT_LT(relErr(cell(t, (size_t)r, "FValue"), ss.first / ss.second), 1e-6);
      }
    }
  }
}

// The empty-cell fixture: two LComponents tables (TestType 1 and 3) whose
// rows are estimable and whose t tests of one row equal the F tests of the
// one-df effects.
TEST(EndToEnd, LComponentsOfAnEmptyCellModel) {
  int64_t rc = runProgram("warpbreaks_emptycell.csv",
                          "class wool tension; model breaks = wool tension wool*tension / htype=1,3 lcomponents;");
  if (rc == 1012) GTEST_SKIP() << "the fit stages are not all built";
  ASSERT_EQ(rc, 0);
  for (int nth = 0; nth < 2; ++nth) {
    const OutputTable* lc = currentDocument().findTable("LComponents", nth);
    ASSERT_NE(lc, nullptr);
    const OutputTable* tests = currentDocument().findTable(nth == 0 ? "Tests1" : "Tests3");
    ASSERT_NE(tests, nullptr);
    for (size_t r = 0; r < lc->rows.size(); ++r) {
      EXPECT_EQ(cell(lc, r, "TestType"), nth == 0 ? 1 : 3);
      EXPECT_FALSE(std::isnan(cell(lc, r, "Estimate"))) << r;
      std::string effect = trimmed(lc->rows[r][(size_t)lc->columnIndex("Effect")].text);
      int e = effectRow(tests, effect);
      ASSERT_GE(e, 0);
      if (cell(tests, (size_t)e, "NumDF") != 1) continue;
      double t = cell(lc, r, "tValue");
      EXPECT_LT(relErr(t * t, cell(tests, (size_t)e, "FValue")), 1e-9) << effect;
      EXPECT_LT(relErr(cell(lc, r, "Probt"), cell(tests, (size_t)e, "ProbF")), 1e-9) << effect;
    }
  }
}

// Orthodont with REPEATED TYPE=UN SUBJECT=Subject and CLASS age: the HLM and
// HLPS rows of age and age*Sex equal the exact Hotelling F(3, 23) of the wide data.
TEST(EndToEnd, HotellingLawleyFormsOfAnUnstructuredFit) {
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/orthodont.csv"));
  std::vector<std::string> subject, sex;
  std::vector<double> age, distance;
  for (size_t r = 1; r < rows.size(); ++r) {
    distance.push_back(std::stod(rows[r][0]));
    age.push_back(std::stod(rows[r][1]));
    subject.push_back(rows[r][2]);
    sex.push_back(rows[r][3]);
  }
  ProfileTests ref = orthodontProfileTests(subject, sex, age, distance);
  int64_t rc = runProgram("orthodont.csv",
                          "class Subject Sex age; model distance = Sex age age*Sex; "
                          "repeated age / type=un subject=Subject hlm hlps;");
  if (rc == 1012) GTEST_SKIP() << "the fit stages are not all built";
  ASSERT_EQ(rc, 0);
  for (const char* name : {"HLM3", "HLPS3"}) {
    const OutputTable* t = currentDocument().findTable(name);
    ASSERT_NE(t, nullptr) << name;
    EXPECT_EQ(effectRow(t, "Sex"), -1);
    for (const auto& [effect, F] : ref.exactF) {
      SCOPED_TRACE(std::string(name) + " " + effect);
      int r = effectRow(t, effect);
      ASSERT_GE(r, 0);
      EXPECT_EQ(cell(t, (size_t)r, "NumDF"), 3);
      EXPECT_NEAR(cell(t, (size_t)r, "DenDF"), 23, 1e-9);
      EXPECT_LT(relErr(cell(t, (size_t)r, "FValue"), F), 1e-5);
      EXPECT_NEAR(cell(t, (size_t)r, "ProbF"), fTail(F, 3, 23), 1e-6);
    }
  }
}

// Kenward-Roger and Satterthwaite on unbalanced data: machines without rows
// 1, 8, 15, ... and sleepstudy without rows 1, 6, 11, ... (by subject). With
// Fisher scoring kept to the end W is the expected information, as pbkrtest's:
// the adjusted covariance over the reference's L (CovB, and the LS-means' own
// covariance for machines) and the Type 3 test equal pbkrtest. With scoring
// ended early W is the observed information: the Satterthwaite test equals
// lmerTest's and the dense reference.
TEST(EndToEnd, KenwardRogerAndSatterthwaiteOnUnbalancedData) {
  struct Case {
    const char* model;
    const char* file;
    size_t every;
    const char* statements;  // %s: the df method
    Mat coding;              // per reference coefficient, its function over our columns
  } cases[] = {
      {"machines_u", "machines.csv", 7,
       "class Worker Machine; model score = Machine / covb ddfm=%s; random Worker Worker*Machine; "
       "lsmeans Machine / cov;",
       // (Intercept), MachineB, MachineC of the treatment coding over our
       // Intercept, A, B, C: mu_A, alpha_B - alpha_A, alpha_C - alpha_A.
       {1, 1, 0, 0, 0, -1, 1, 0, 0, -1, 0, 1}},
      {"sleepstudy_un_u", "sleepstudy.csv", 5,
       "class Subject; model Reaction = Days / covb ddfm=%s; random intercept Days / subject=Subject type=un;",
       {1, 0, 0, 1}},
  };
  const Json all = readJson(referencePath("kr_unbalanced.json"))["models"];
  const Json asyAll = readJson(referencePath("asycov.json"))["models"];
  for (const Case& k : cases) {
    const Json& ref = all.find("model", k.model);
    const std::string path = withoutEvery(k.file, k.every);
    for (bool kr : {true, false}) {
      char statements[512];
      std::snprintf(statements, sizeof statements, k.statements, kr ? "kr" : "satterthwaite");
      // Newton-Raphson from the start stops 5e-6 from the reference's optimum
      // in the Worker*Machine variance under the default criterion; three
      // scoring steps first reach it, and the observed information is in
      // force at the end.
      const std::string options = std::string(" asycov") + (kr ? " scoring=50" : " scoring=3");
      SCOPED_TRACE(std::string(k.model) + options + ": " + statements);
      qortest::clearLog();
      currentDocument().clear();
      ASSERT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); },
                                           "NORVA DATA='" + path + "'" + options + "; " + statements, 1),
                0);
      const OutputTable* t3 = currentDocument().findTable("Tests3");
      ASSERT_NE(t3, nullptr);
      const Json& want = ref[kr ? "type3_kr" : "type3_satterthwaite"][0];
      const int r = effectRow(t3, want["effect"].text);
      ASSERT_GE(r, 0);
      EXPECT_EQ(cell(t3, (size_t)r, "NumDF"), want["numdf"].number);
      // pbkrtest is exact at the fit; lmerTest's df carry its numerical
      // derivatives (~1e-6), the dense reference does not.
      EXPECT_LT(relErr(cell(t3, (size_t)r, "DenDF"), want["dendf"].number), kr ? 1e-6 : 5e-5);
      if (!kr) {
        EXPECT_LT(relErr(cell(t3, (size_t)r, "DenDF"), ref["satterthwaite_dense"]["dendf"].number), 1e-5);
      }
      EXPECT_LT(relErr(cell(t3, (size_t)r, "FValue"), want["F"].number), 1e-5);
      EXPECT_LT(relErr(cell(t3, (size_t)r, "ProbF"), want["p"].number), 1e-5);

      // W: the inverse expected information while scoring is in force, else
      // twice the inverse observed Hessian.
      const Json& asy = asyAll.find("model", k.model)[kr ? "asycov_expected" : "asycov_observed"];
      const OutputTable* w = currentDocument().findTable("AsyCov");
      ASSERT_NE(w, nullptr);
      ASSERT_EQ(w->rows.size(), asy.size());
      for (size_t i = 0; i < asy.size(); ++i)
        for (size_t j = 0; j < asy.size(); ++j)
          EXPECT_NEAR(cell(w, i, "CovP" + std::to_string(j + 1)), asy[i][j].number,
                      1e-5 * std::sqrt(asy[i][i].number * asy[j][j].number))
              << i << " " << j;

      // L C L' over the reference's rows, C our CovB mapped to its coefficients.
      const OutputTable* covb = currentDocument().findTable("CovB");
      ASSERT_NE(covb, nullptr);
      const size_t p = covb->rows.size();
      const Mat L = ref["lsmeans_L"].numbers();
      const size_t m = ref["lsmeans_L"].size(), q = L.size() / m;
      Mat C(p * p);
      for (size_t i = 0; i < p; ++i)
        for (size_t j = 0; j < p; ++j) C[i * p + j] = cell(covb, i, "Col" + std::to_string(j + 1));
      const Mat want2 = ref[kr ? "cov_adjusted" : "cov_unadjusted"].numbers();
      for (size_t a = 0; a < m; ++a)
        for (size_t b = 0; b < m; ++b) {
          std::vector<double> la(p, 0.0), lb(p, 0.0);
          for (size_t c = 0; c < q; ++c)
            for (size_t o = 0; o < p; ++o) {
              la[o] += L[a * q + c] * k.coding[c * p + o];
              lb[o] += L[b * q + c] * k.coding[c * p + o];
            }
          double s = 0.0;
          for (size_t i = 0; i < p; ++i)
            for (size_t j = 0; j < p; ++j) s += la[i] * C[i * p + j] * lb[j];
          EXPECT_LT(relErr(s, want2[a * m + b]), 1e-5) << a << " " << b;
        }
      if (kr && std::string(k.model) == "machines_u") {
        const OutputTable* lsm = currentDocument().findTable("LSMeans");
        ASSERT_NE(lsm, nullptr);
        ASSERT_EQ(lsm->rows.size(), m);
        for (size_t a = 0; a < m; ++a)
          for (size_t b = 0; b < m; ++b)
            EXPECT_LT(relErr(cell(lsm, a, "Cov" + std::to_string(b + 1)), want2[a * m + b]), 1e-5) << a << " " << b;
      }
    }
  }
}
