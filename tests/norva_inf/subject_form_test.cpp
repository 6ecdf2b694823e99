// A model written with RANDOM ... / SUBJECT= is fitted subject by subject;
// the same model written with the subject crossed into the random effects is
// one block. Both codings are one model: every table of the inference after
// the fit must agree.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "driver/nrv_driver.h"
#include "inf_json.h"
#include "output/document.h"
#include "qor_test.h"

using inftest::Json;
using inftest::readJson;
using qor::host::currentDocument;
using qor::host::OutputCell;
using qor::host::OutputTable;

namespace {

struct Tables {
  int64_t rc = -1;
  std::vector<OutputTable> tables;
};

Tables run(const std::string& data, const std::string& statements, const std::vector<std::string>& names) {
  std::string text = "NORVA DATA='" + qortest::sharedPath("data/" + data) + "'; " + statements;
  qortest::clearLog();
  currentDocument().clear();
  Tables t;
  t.rc = qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, text, 1);
  for (const std::string& n : names) {
    const OutputTable* found = currentDocument().findTable(n);
    t.tables.push_back(found ? *found : OutputTable{});
  }
  return t;
}

// Every numeric cell of b equals a's (relative tol, or absolute tol below 1);
// missing cells stay missing.
void expectSameNumbers(const OutputTable& a, const OutputTable& b, double tol) {
  ASSERT_FALSE(a.rows.empty()) << a.name;
  ASSERT_EQ(a.rows.size(), b.rows.size()) << a.name;
  for (size_t r = 0; r < a.rows.size(); ++r) {
    ASSERT_EQ(a.rows[r].size(), b.rows[r].size()) << a.name;
    for (size_t c = 0; c < a.rows[r].size(); ++c) {
      const OutputCell &x = a.rows[r][c], &y = b.rows[r][c];
      SCOPED_TRACE(a.name + " row " + std::to_string(r) + " column " + a.columns[c].name);
      ASSERT_EQ(x.kind, y.kind);
      if (x.kind == OutputCell::Integer) EXPECT_EQ(x.integer, y.integer);
      if (x.kind != OutputCell::Number) continue;
      ASSERT_EQ(std::isnan(x.number), std::isnan(y.number)) << x.number << " " << y.number;
      if (std::isnan(x.number)) continue;
      EXPECT_LE(std::fabs(x.number - y.number), tol * std::max(1.0, std::fabs(x.number)))
          << x.number << " " << y.number;
    }
  }
}

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

// oats: whole plots Block*Variety, split plots nitro. While the subjects'
// equations gave no derivative matrices over the fixed effects, the SUBJECT=
// coding had LS-means standard errors 0, Variety DenDF 3.9 and F 5.37 under KR.
TEST(SubjectForm, BothCodingsOfTheOatsSplitPlotGiveOneInference) {
  const std::vector<std::string> names = {"SolutionF", "CovB", "Tests3", "LSMeans", "Diffs"};
  const char* model = "class Block Variety nitro; model yield = nitro Variety nitro*Variety / solution covb ddfm=%s; "
                      "%s lsmeans nitro Variety / diff cl;";
  // SOLUTION on RANDOM makes the derivative matrices span the random columns
  // of every subject; without it they cover the fixed effects alone.
  const struct {
    const char* ddfm;
    bool overRandom;
  } runs[] = {{"kr", false}, {"satterthwaite", false}, {"kr", true}, {"satterthwaite", true}};
  for (const auto& v : runs) {
    const char* ddfm = v.ddfm;
    const bool overRandom = v.overRandom;
    char bySubject[512], oneBlock[512];
    std::snprintf(bySubject, sizeof bySubject, model, ddfm,
                  overRandom ? "random intercept Variety / subject=Block solution;"
                             : "random intercept Variety / subject=Block;");
    std::snprintf(oneBlock, sizeof oneBlock, model, ddfm,
                  overRandom ? "random Block Block*Variety / solution;" : "random Block Block*Variety;");
    SCOPED_TRACE(std::string(ddfm) + (overRandom ? " with the random solution" : ""));
    Tables s = run("oats.csv", bySubject, names), o = run("oats.csv", oneBlock, names);
    ASSERT_EQ(s.rc, 0);
    ASSERT_EQ(o.rc, 0);
    for (size_t i = 0; i < names.size(); ++i) expectSameNumbers(o.tables[i], s.tables[i], 1e-8);

    // The whole-plot test of Variety against the reference.
    const Json ref = readJson(qortest::sharedPath("reference/models/oats_splitplot.json"));
    const Json& want = ref[std::string(ddfm) == "kr" ? "type3_kr" : "type3_satterthwaite"].find("effect", "Variety");
    const OutputTable& t3 = s.tables[2];
    const int effect = t3.columnIndex("Effect"), den = t3.columnIndex("DenDF"), f = t3.columnIndex("FValue");
    ASSERT_TRUE(effect >= 0 && den >= 0 && f >= 0);
    int rows = 0;
    for (const auto& row : t3.rows) {
      if (trimmed(row[(size_t)effect].text) != "Variety") continue;
      ++rows;
      EXPECT_NEAR(row[(size_t)den].number, want["dendf"].number, 1e-5 * want["dendf"].number);
      EXPECT_NEAR(row[(size_t)f].number, want["F"].number, 1e-5 * want["F"].number);
    }
    EXPECT_EQ(rows, 1);
  }
}

// The second-order Kenward-Roger term needs second derivatives of V: with
// structures linear in their parameters (UN of intercept and slope) it
// vanishes and KR2 is KR, through the subject-wise equations too.
TEST(SubjectForm, KenwardRogerOfTheSecondKindOnALinearStructure) {
  const std::vector<std::string> names = {"SolutionF", "CovB", "Tests3"};
  const char* model =
      "class Subject; model Reaction = Days / solution covb ddfm=%s; random intercept Days / subject=Subject type=un;";
  char kr[256], kr2[256];
  std::snprintf(kr, sizeof kr, model, "kr");
  std::snprintf(kr2, sizeof kr2, model, "kr2");
  Tables a = run("sleepstudy.csv", kr, names), b = run("sleepstudy.csv", kr2, names);
  ASSERT_EQ(a.rc, 0);
  ASSERT_EQ(b.rc, 0);
  for (size_t i = 0; i < names.size(); ++i) expectSameNumbers(a.tables[i], b.tables[i], 1e-12);
}

namespace {

// orthodont's rows of one Sex (or all, sorted by Sex) in a temporary file.
std::string orthodontRows(const std::string& sex) {
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/orthodont.csv"));
  const std::string path = ::testing::TempDir() + "/subject_form_" + std::to_string(getpid()) + "_" +
                           (sex.empty() ? "bysex" : sex) + ".csv";
  FILE* fp = std::fopen(path.c_str(), "w");
  auto put = [fp](const std::vector<std::string>& r) {
    for (size_t c = 0; c < r.size(); ++c) std::fprintf(fp, "%s%s", c ? "," : "", r[c].c_str());
    std::fprintf(fp, "\n");
  };
  put(rows[0]);
  for (const char* s : {"Female", "Male"})
    for (size_t r = 1; r < rows.size(); ++r)
      if ((sex.empty() || sex == s) && rows[r][3] == s) put(rows[r]);
  std::fclose(fp);
  return path;
}

}  // namespace

// The subject-wise passes keep their work arrays for a BY group: a second
// group once ran on the arrays of the first group's freed pool (a crash).
// Each group's tables equal the fit of its rows alone.
TEST(SubjectForm, EachByGroupEqualsTheFitOfItsRows) {
  const std::vector<std::string> names = {"SolutionF", "Tests3"};
  const char* models[] = {
      "class Subject; model distance = age / solution ddfm=kr; random intercept age / subject=Subject;",
      "class Subject; model distance = age / solution ddfm=satterthwaite; repeated / subject=Subject type=cs;",
  };
  const std::string all = orthodontRows("");
  for (const char* model : models) {
    SCOPED_TRACE(model);
    qortest::clearLog();
    currentDocument().clear();
    ASSERT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); },
                                         "NORVA DATA='" + all + "'; by Sex; " + model, 1),
              0);
    std::vector<OutputTable> byGroup;
    for (int g = 0; g < 2; ++g)
      for (const std::string& n : names) {
        const OutputTable* t = currentDocument().findTable(n, g);
        ASSERT_NE(t, nullptr) << n << " " << g;
        byGroup.push_back(*t);
      }
    int g = 0;
    for (const char* sex : {"Female", "Male"}) {
      const std::string path = orthodontRows(sex);
      qortest::clearLog();
      currentDocument().clear();
      ASSERT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, "NORVA DATA='" + path + "'; " + model, 1),
                0);
      for (size_t i = 0; i < names.size(); ++i) {
        const OutputTable* t = currentDocument().findTable(names[i]);
        ASSERT_NE(t, nullptr);
        expectSameNumbers(*t, byGroup[(size_t)g * names.size() + i], 1e-9);
      }
      ++g;
    }
  }
}
