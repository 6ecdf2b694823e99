// Whole steps with SUBJECT= effects: the containment df judged with each
// random effect's subject, the between-within split against nlme's
// inner-outer df and against the split-plot analysis of variance, and the
// labels, CLASS columns and df of every SolutionF row.
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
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

namespace norva_inf_subject_df_test {

using namespace inftest;
using qor::host::currentDocument;
using qor::host::OutputTable;

namespace {

int64_t runOn(const std::string& path, const std::string& statements) {
  qortest::clearLog();
  currentDocument().clear();
  return qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, "NORVA DATA='" + path + "'; " + statements, 1);
}

int64_t runShared(const std::string& data, const std::string& statements) {
  return runOn(qortest::sharedPath("data/" + data), statements);
}

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string text(const OutputTable* t, size_t row, const std::string& column) {
  int c = t->columnIndex(column);
  return c < 0 || row >= t->rows.size() ? "<none>" : trimmed(t->rows[row][(size_t)c].text);
}

double number(const OutputTable* t, size_t row, const std::string& column) {
  int c = t->columnIndex(column);
  return c < 0 || row >= t->rows.size() ? std::nan("") : t->rows[row][(size_t)c].number;
}

// The row of a tests table whose Effect is the cross of these factors, in
// any order (CLASS order names the cross).
int rowOf(const OutputTable* t, const std::set<std::string>& factors) {
  for (size_t r = 0; t && r < t->rows.size(); ++r) {
    std::string e = text(t, r, "Effect");
    std::set<std::string> got;
    size_t start = 0;
    for (size_t star; (star = e.find('*', start)) != std::string::npos; start = star + 1)
      got.insert(e.substr(start, star - start));
    got.insert(e.substr(start));
    if (got == factors) return (int)r;
  }
  return -1;
}

double relErr(double a, double b) { return std::fabs(a - b) / std::fabs(b); }

// DenDF of each effect of the Tests3 table of the step just run.
std::map<std::set<std::string>, double> tests3DenDf(const std::vector<std::set<std::string>>& effects) {
  std::map<std::set<std::string>, double> out;
  const OutputTable* t = currentDocument().findTable("Tests3");
  EXPECT_NE(t, nullptr);
  for (const auto& e : effects) {
    int r = rowOf(t, e);
    EXPECT_GE(r, 0) << *e.begin();
    out[e] = r < 0 ? std::nan("") : number(t, (size_t)r, "DenDF");
  }
  return out;
}

const Json& nlmeModel(const std::string& name) {
  static Json ref = readJson(referencePath("ddf_nlme.json"));
  return ref["models"].find("model", name);
}

// nlme's marginal row of an effect named as nlme names it.
const Json& nlmeRow(const std::string& model, const std::string& effect) {
  return nlmeModel(model)["marginal"].find("effect", effect);
}

}  // namespace

// The default df judges each random effect crossed with its SUBJECT=
// effect: sleepstudy's Days gets the rank of Days*Subject beyond X and the
// subject intercepts (18 - 1), oats with Variety and the intercept per
// Block gets what the one-block form Block Block*Variety gets, nlme's df,
// and a GROUP= effect joins the subject.
TEST(SubjectDf, ContainmentJudgesRandomEffectsWithTheirSubject) {
  ASSERT_EQ(runShared("sleepstudy.csv", "class Subject; model Reaction = Days; random intercept Days / subject=Subject;"),
            0);
  EXPECT_EQ(tests3DenDf({{"Days"}})[{"Days"}], 17.0);

  const std::vector<std::set<std::string>> oats = {{"nitro"}, {"Variety"}, {"nitro", "Variety"}};
  const char* model = "class Block Variety nitro; model yield = nitro Variety nitro*Variety; ";
  ASSERT_EQ(runShared("oats.csv", std::string(model) + "random intercept Variety / subject=Block;"), 0);
  auto subjectForm = tests3DenDf(oats);
  ASSERT_EQ(runShared("oats.csv", std::string(model) + "random Block Block*Variety;"), 0);
  auto oneBlock = tests3DenDf(oats);
  const char* nlmeNames[] = {"nitro_f", "Variety", "nitro_f:Variety"};
  for (size_t k = 0; k < oats.size(); ++k) {
    SCOPED_TRACE(nlmeNames[k]);
    EXPECT_EQ(subjectForm[oats[k]], oneBlock[oats[k]]);
    EXPECT_EQ(subjectForm[oats[k]], nlmeRow("oats_splitplot", nlmeNames[k])["dendf"].number);
  }

  // GROUP=Sex crosses the subject intercepts with Sex as well: Sex is
  // contained and gets n - g = 27 - 2; without it Sex is matched by nothing
  // and gets N - rank[X Z] = 108 - 3 - 25, as age does in both.
  for (bool group : {true, false}) {
    SCOPED_TRACE(group ? "group=Sex" : "no group");
    ASSERT_EQ(runShared("orthodont.csv", std::string("class Subject Sex; model distance = age Sex; ") +
                                             "random intercept / subject=Subject" + (group ? " group=Sex;" : ";")),
              0);
    auto df = tests3DenDf({{"age"}, {"Sex"}});
    EXPECT_EQ(df[{"age"}], 80.0);
    EXPECT_EQ(df[{"Sex"}], group ? 25.0 : 80.0);
  }
}

// DDFM=BETWITHIN with a random intercept (or intercept and slope) per
// subject: nlme's inner-outer df, with F and its p-value on them.
TEST(SubjectDf, BetweenWithinEqualsTheInnerOuterDf) {
  struct Row {
    std::set<std::string> ours;
    const char* nlme;
    bool compareF;  // the coding-free rows (nlme's marginal age is the slope at Female)
  };
  struct Case {
    const char* model;
    const char* data;
    const char* statements;
    std::vector<Row> rows;
  } cases[] = {
      {"sleepstudy_un", "sleepstudy.csv",
       "class Subject; model Reaction = Days / ddfm=betwithin; random intercept Days / subject=Subject type=un;",
       {{{"Days"}, "Days", true}}},
      {"orthodont_ri", "orthodont.csv",
       "class Subject Sex; model distance = age Sex age*Sex / ddfm=betwithin; random intercept / subject=Subject;",
       {{{"age"}, "age", false}, {{"Sex"}, "Sex", true}, {{"age", "Sex"}, "age:Sex", true}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.statements);
    ASSERT_EQ(runShared(k.data, k.statements), 0);
    const OutputTable* t = currentDocument().findTable("Tests3");
    ASSERT_NE(t, nullptr);
    for (const Row& row : k.rows) {
      SCOPED_TRACE(row.nlme);
      const Json& want = nlmeRow(k.model, row.nlme);
      int r = rowOf(t, row.ours);
      ASSERT_GE(r, 0);
      double F = number(t, (size_t)r, "FValue"), den = number(t, (size_t)r, "DenDF");
      EXPECT_EQ(den, want["dendf"].number);
      EXPECT_NEAR(number(t, (size_t)r, "ProbF"), fTail(F, want["numdf"].number, want["dendf"].number), 1e-12);
      if (row.compareF) {
        EXPECT_LT(relErr(F, want["F"].number), 1e-5);
      }
    }
  }
}

// Orthodont with CLASS age and a random intercept per subject: age and
// age*Sex form one family of within-subject effects and get the split-plot
// error df (t - 1)(n - g) = 3 x 25, Sex the between-subject n - g = 25; on
// this balanced design their F are the split-plot F of the least-squares
// fits with subject indicators.
TEST(SubjectDf, BetweenWithinFamilyOfAClassificationWithinSubjects) {
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/orthodont.csv"));
  std::vector<double> y;
  std::map<std::string, int> subjects;
  std::vector<int> subject, ageLevel;
  std::vector<double> sexSign;
  for (size_t r = 1; r < rows.size(); ++r) {
    y.push_back(std::stod(rows[r][0]));
    ageLevel.push_back((std::stoi(rows[r][1]) - 8) / 2);
    subject.push_back(subjects.emplace(rows[r][2], (int)subjects.size()).first->second);
    sexSign.push_back(rows[r][3] == "Female" ? 1.0 : -1.0);
  }
  const size_t n = y.size();
  // Subject indicators; age and age*Sex in sum-to-zero coding.
  std::vector<std::vector<double>> subj(subjects.size(), std::vector<double>(n, 0.0)), age, ageSex;
  for (size_t i = 0; i < n; ++i) subj[(size_t)subject[i]][i] = 1;
  for (int a = 0; a < 3; ++a) {
    std::vector<double> c(n), cs(n);
    for (size_t i = 0; i < n; ++i) {
      c[i] = ageLevel[i] == a ? 1.0 : ageLevel[i] == 3 ? -1.0 : 0.0;
      cs[i] = c[i] * sexSign[i];
    }
    age.push_back(c);
    ageSex.push_back(cs);
  }
  auto fit = [&](bool withAge, bool withAgeSex) {
    std::vector<std::vector<double>> cols = subj;
    if (withAge) cols.insert(cols.end(), age.begin(), age.end());
    if (withAgeSex) cols.insert(cols.end(), ageSex.begin(), ageSex.end());
    return leastSquares(cols, y);
  };
  LsFit full = fit(true, true);
  const double errorDf = (double)n - full.rank;
  ASSERT_EQ(errorDf, 75.0);
  const double mse = full.rss / errorDf;
  const double fAge = (fit(false, true).rss - full.rss) / 3 / mse;
  const double fAgeSex = (fit(true, false).rss - full.rss) / 3 / mse;

  ASSERT_EQ(runShared("orthodont.csv", "class Subject Sex age; model distance = age Sex age*Sex / ddfm=betwithin; "
                                       "random intercept / subject=Subject;"),
            0);
  const OutputTable* t = currentDocument().findTable("Tests3");
  ASSERT_NE(t, nullptr);
  struct Want {
    std::set<std::string> effect;
    double den, F;
  } wants[] = {{{"age"}, 75, fAge}, {{"Sex"}, 25, std::nan("")}, {{"age", "Sex"}, 75, fAgeSex}};
  for (const Want& w : wants) {
    int r = rowOf(t, w.effect);
    ASSERT_GE(r, 0);
    SCOPED_TRACE(text(t, (size_t)r, "Effect"));
    EXPECT_EQ(number(t, (size_t)r, "DenDF"), w.den);
    const double F = number(t, (size_t)r, "FValue");
    EXPECT_NEAR(number(t, (size_t)r, "ProbF"), fTail(F, number(t, (size_t)r, "NumDF"), w.den), 1e-12);
    if (!std::isnan(w.F)) {
      EXPECT_LT(relErr(F, w.F), 1e-6);
    }
  }
}

namespace {

struct OatsRow {
  std::string variety;
  double nitro, yield;
};

std::vector<OatsRow> readOats() {
  std::vector<OatsRow> out;
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/oats.csv"));
  for (size_t r = 1; r < rows.size(); ++r) out.push_back({rows[r][1], std::stod(rows[r][2]), std::stod(rows[r][3])});
  return out;
}

// Means of the response by a key; and the grand mean under "".
template <class Key>
std::map<Key, double> meansBy(const std::vector<OatsRow>& rows, Key (*key)(const OatsRow&)) {
  std::map<Key, double> sum, count;
  for (const OatsRow& r : rows) {
    sum[key(r)] += r.yield;
    count[key(r)] += 1;
  }
  for (auto& [k, s] : sum) s /= count[k];
  return sum;
}

std::string varietyOf(const OatsRow& r) { return r.variety; }
double nitroOf(const OatsRow& r) { return r.nitro; }

}  // namespace

// SolutionF of the additive oats model with Block and Block*Variety random:
// each row names its effect and its levels in the CLASS columns, and carries
// its effect's containment df (Intercept in Block: b - 1 = 5; nitro, matched
// by no random effect: N - rank[X Z] = 72 - 6 - 5 - 10 = 51; Variety in
// Block*Variety: 10). The balanced design makes the estimates differences of
// marginal means against the last levels.
TEST(SubjectDf, SolutionRowsNameTheirEffectLevelsAndDf) {
  ASSERT_EQ(runShared("oats.csv",
                      "class Block Variety nitro; model yield = nitro Variety / solution; random Block Block*Variety;"),
            0);
  const OutputTable* t = currentDocument().findTable("SolutionF");
  ASSERT_NE(t, nullptr);
  const int effectCol = t->columnIndex("Effect"), varietyCol = t->columnIndex("Variety"),
            nitroCol = t->columnIndex("nitro"), estimateCol = t->columnIndex("Estimate");
  EXPECT_EQ(effectCol, 0);
  EXPECT_GT(varietyCol, effectCol);
  EXPECT_GT(nitroCol, effectCol);
  EXPECT_GT(estimateCol, std::max(varietyCol, nitroCol));
  EXPECT_LT(t->columnIndex("Block"), 0) << "Block is not in the fixed model";

  std::vector<OatsRow> data = readOats();
  auto byVariety = meansBy<std::string>(data, varietyOf);
  auto byNitro = meansBy<double>(data, nitroOf);
  double grand = 0;
  for (const OatsRow& r : data) grand += r.yield / (double)data.size();
  struct Want {
    std::string effect, variety;
    double nitro, df, estimate;
  };
  const double nan = std::nan("");
  std::vector<Want> wants = {{"Intercept", "", nan, 5, byNitro[0.6] + byVariety["Victory"] - grand}};
  for (double level : {0.0, 0.2, 0.4, 0.6}) wants.push_back({"nitro", "", level, 51, byNitro[level] - byNitro[0.6]});
  for (const char* v : {"Golden Rain", "Marvellous", "Victory"})
    wants.push_back({"Variety", v, nan, 10, byVariety[v] - byVariety["Victory"]});
  ASSERT_EQ(t->rows.size(), wants.size());
  for (size_t r = 0; r < wants.size(); ++r) {
    const Want& w = wants[r];
    SCOPED_TRACE(w.effect + " " + w.variety + " " + std::to_string(w.nitro));
    EXPECT_EQ(text(t, r, "Effect"), w.effect);
    EXPECT_EQ(text(t, r, "Variety"), w.variety);
    if (std::isnan(w.nitro)) EXPECT_TRUE(std::isnan(number(t, r, "nitro")));
    else EXPECT_NEAR(number(t, r, "nitro"), w.nitro, 1e-12);
    EXPECT_NEAR(number(t, r, "Estimate"), w.estimate, 1e-8 * std::max(1.0, std::fabs(w.estimate)));
    if (w.estimate == 0) continue;  // the aliased last levels carry no statistics
    EXPECT_EQ(number(t, r, "DF"), w.df);
    const double tv = number(t, r, "tValue");
    EXPECT_NEAR(number(t, r, "Probt"), fTail(tv * tv, 1, w.df), 1e-12);
  }
}

// Every BY group labels its own rows: the label widths and level columns
// are formed again from each group's levels.
TEST(SubjectDf, SolutionRowsOfEachByGroup) {
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/oats.csv"));
  std::string path = ::testing::TempDir() + "/subject_df_" + std::to_string(getpid()) + "_oats_by_variety.csv";
  FILE* fp = std::fopen(path.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  std::fprintf(fp, "Block,Variety,nitro,yield\n");
  for (const char* v : {"Golden Rain", "Marvellous", "Victory"})
    for (size_t r = 1; r < rows.size(); ++r)
      if (rows[r][1] == v) std::fprintf(fp, "%s,%s,%s,%s\n", rows[r][0].c_str(), v, rows[r][2].c_str(), rows[r][3].c_str());
  std::fclose(fp);
  ASSERT_EQ(runOn(path, "by Variety; class Block nitro; model yield = nitro / solution; random Block;"), 0);
  std::remove(path.c_str());
  for (int g = 0; g < 3; ++g) {
    SCOPED_TRACE(g);
    const OutputTable* t = currentDocument().findTable("SolutionF", g);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->rows.size(), 5u);
    EXPECT_EQ(text(t, 0, "Effect"), "Intercept");
    EXPECT_EQ(number(t, 0, "DF"), 5.0);  // b - 1
    const double levels[] = {0.0, 0.2, 0.4};
    for (size_t r = 1; r < 4; ++r) {
      EXPECT_EQ(text(t, r, "Effect"), "nitro");
      EXPECT_NEAR(number(t, r, "nitro"), levels[r - 1], 1e-12);
      EXPECT_EQ(number(t, r, "DF"), 15.0);  // 24 - rank X (4) - Block ranks (5)
    }
  }
}

// Many levels in the first random effect: the ranks of the containment df
// from the rank of [X Z] effect by effect. Crossed factors a (40 levels) and
// b (13) on a connected layout (a level k meets b levels k, k + 1, k + 2
// mod 13): rank [1 x Za] = 40 + 1, Zb adds 12, so x has N - 53 df and the
// intercept min(40 - 1, 13 - 1); with c grouping the levels of a, Zc lies in
// the span of Za and adds nothing; e (120 levels, each within one level of
// a) spans Za and the intercept, so [1 x Za Ze] has rank 121 and e adds 80,
// its rows factored a block at a time with 40 pivots dropped.
TEST(SubjectDf, ContainmentRanksOfAFirstEffectWithManyLevels) {
  const int na = 40, nb = 13, n = 6 * na;
  unsigned state = 7;
  auto u = [&state]() {
    state = state * 1103515245u + 12345u;
    return ((state >> 8) & 0xFFFF) / 65536.0 - 0.5;
  };
  std::vector<double> ea(na), eb(nb);
  for (double& e : ea) e = 2 * u();
  for (double& e : eb) e = 2 * u();
  std::string path = ::testing::TempDir() + "/subject_df_" + std::to_string(getpid()) + "_crossed.csv";
  FILE* fp = std::fopen(path.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  std::fprintf(fp, "a,b,c,e,x,y\n");
  for (int k = 0; k < n; ++k) {
    const int a = k % na, b = k % nb;
    const double x = 0.01 * k;
    std::fprintf(fp, "%d,%d,%d,%d,%.6f,%.6f\n", a, b, a / 8, k % 120, x, 2.0 + 0.3 * x + ea[a] + eb[b] + u());
  }
  std::fclose(fp);
  struct Case {
    const char* random;
    double xDf, interceptDf;
  };
  for (const Case& c : {Case{"random a b;", n - 53.0, 12.0}, Case{"random a c;", n - 41.0, 0.0},
                        Case{"random a e;", n - 121.0, 39.0}, Case{"random c a;", n - 41.0, 4.0},
                        Case{"random c a b;", n - 53.0, 4.0}}) {
    SCOPED_TRACE(c.random);
    ASSERT_EQ(runOn(path, std::string("class a b c e; model y = x / solution; ") + c.random), 0);
    const OutputTable* t = currentDocument().findTable("SolutionF");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->rows.size(), 2u);
    EXPECT_EQ(number(t, 1, "DF"), c.xDf);
    EXPECT_EQ(number(t, 0, "DF"), c.interceptDf);
  }
  std::remove(path.c_str());
}

namespace {

// S subjects of four rows: a between-subject class g (subject mod 3), x and
// z varying within subjects, y with a random intercept and slope.
std::string writeSubjectDesign(int subjects) {
  std::string path = ::testing::TempDir() + "/subject_df_" + std::to_string(getpid()) + "_" +
                     std::to_string(subjects) + ".csv";
  FILE* fp = std::fopen(path.c_str(), "w");
  if (!fp) return "";
  unsigned state = 11;
  auto u = [&state]() {
    state = state * 1103515245u + 12345u;
    return ((state >> 8) & 0xFFFF) / 65536.0 - 0.5;
  };
  std::fprintf(fp, "s,g,x,z,y\n");
  for (int s = 0; s < subjects; ++s) {
    const double b0 = 2 * u(), b1 = 0.6 * u();
    for (int k = 0; k < 4; ++k) {
      const double x = k + u(), z = u();
      std::fprintf(fp, "%d,%d,%.6f,%.6f,%.6f\n", s, s % 3, x, z, 1 + 0.5 * (s % 3) + (2 + b1) * x + b0 + z + u());
    }
  }
  std::fclose(fp);
  return path;
}

}  // namespace

// With SUBJECT= the ranks are counted subject by subject: with X first the
// subject intercepts add S - 3 (they span 1 and g), the slopes S - 1 (they
// span x), and g and z, contained in nothing, get N - rank[X Z] = N - 2S - 1.
// The count over the whole equations once took minutes at 10^4 subjects and
// gave the intercept S instead of S - 1 there.
TEST(SubjectDf, SubjectWiseContainmentRanksInClosedForm) {
  for (int subjects : {30, 4000}) {
    SCOPED_TRACE(subjects);
    const std::string path = writeSubjectDesign(subjects);
    ASSERT_FALSE(path.empty());
    ASSERT_EQ(runOn(path, "class s g; model y = g x z / solution; random intercept x / subject=s type=un;"), 0);
    const OutputTable* t = currentDocument().findTable("SolutionF");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->rows.size(), 6u);
    const double S = subjects, N = 4 * S;
    EXPECT_EQ(number(t, 0, "DF"), S - 3);
    EXPECT_EQ(number(t, 1, "DF"), N - 2 * S - 1);
    EXPECT_EQ(number(t, 4, "DF"), S - 1);
    EXPECT_EQ(number(t, 5, "DF"), N - 2 * S - 1);
    std::remove(path.c_str());
  }
}

}  // namespace norva_inf_subject_df_test
