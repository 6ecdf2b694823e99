// SolutionR of two RANDOM statements on the sleep study (a random intercept
// and an independent random slope per subject), against the predictions and
// prediction errors computed here from lmer's variance components: only the
// statements with SOLUTION give rows, in their order within each subject, and
// the CL columns are filled for the statement with CL alone.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "program_run.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor_test.h"

namespace tarnvel_output_solution_r_test {

namespace {

using Matrix = std::vector<std::vector<double>>;

Matrix inverse(Matrix a) {
  const size_t n = a.size();
  Matrix inv(n, std::vector<double>(n, 0.0));
  for (size_t i = 0; i < n; i++) inv[i][i] = 1;
  for (size_t c = 0; c < n; c++) {
    const double p = a[c][c];
    for (size_t j = 0; j < n; j++) a[c][j] /= p, inv[c][j] /= p;
    for (size_t r = 0; r < n; r++)
      if (r != c) {
        const double m = a[r][c];
        for (size_t j = 0; j < n; j++) a[r][j] -= m * a[c][j], inv[r][j] -= m * inv[c][j];
      }
  }
  return inv;
}

Matrix times(const Matrix& a, const Matrix& b) {
  Matrix c(a.size(), std::vector<double>(b[0].size(), 0.0));
  for (size_t i = 0; i < a.size(); i++)
    for (size_t k = 0; k < b.size(); k++)
      for (size_t j = 0; j < b[0].size(); j++) c[i][j] += a[i][k] * b[k][j];
  return c;
}

Matrix transpose(const Matrix& a) {
  Matrix t(a[0].size(), std::vector<double>(a.size()));
  for (size_t i = 0; i < a.size(); i++)
    for (size_t j = 0; j < a[0].size(); j++) t[j][i] = a[i][j];
  return t;
}

// The predictions u_i = G Z' V^-1 (y - X b) and their errors
// sqrt(diag(G - G Z'V^-1 Z G + G Z'V^-1 X (X'V^-1 X)^-1 X'V^-1 Z G)), subject
// after subject in level order, intercept then slope. The fit's variance
// components differ from lmer's by about 1e-5 relative, which moves a
// prediction near 0 by some 1e-5 of its standard error.
struct Predictions {
  std::vector<std::string> subjects;
  std::vector<double> estimate[2], stderrPred[2];
};

Predictions predictions(double g0, double g1, double s2) {
  std::map<std::string, std::vector<std::pair<double, double>>> data;  // subject: (days, reaction)
  const auto rows = qortest::readCsvRows(qortest::sharedPath("data/sleepstudy.csv"));
  for (size_t r = 1; r < rows.size(); r++) data[rows[r][2]].push_back({std::stod(rows[r][1]), std::stod(rows[r][0])});
  struct Subject {
    Matrix X, Vi, y;
  };
  std::vector<Subject> all;
  Matrix XVX(2, std::vector<double>(2, 0.0)), XVy(2, std::vector<double>(1, 0.0));
  Predictions p;
  for (const auto& [name, obs] : data) {
    p.subjects.push_back(name);
    const size_t n = obs.size();
    Subject s{Matrix(n, std::vector<double>(2)), Matrix(n, std::vector<double>(n)), Matrix(n, std::vector<double>(1))};
    for (size_t i = 0; i < n; i++) {
      s.X[i] = {1, obs[i].first};
      s.y[i][0] = obs[i].second;
      for (size_t j = 0; j < n; j++) s.Vi[i][j] = g0 + g1 * obs[i].first * obs[j].first + (i == j ? s2 : 0);
    }
    s.Vi = inverse(s.Vi);
    const Matrix XtVi = times(transpose(s.X), s.Vi);
    const Matrix a = times(XtVi, s.X), c = times(XtVi, s.y);
    for (int i = 0; i < 2; i++) {
      XVy[i][0] += c[i][0];
      for (int j = 0; j < 2; j++) XVX[i][j] += a[i][j];
    }
    all.push_back(s);
  }
  const Matrix C = inverse(XVX), b = times(C, XVy);
  const Matrix G = {{g0, 0}, {0, g1}};
  for (const Subject& s : all) {
    // Z = X here: the random intercept and slope have the fixed effects' columns.
    const Matrix GZVi = times(G, times(transpose(s.X), s.Vi));
    Matrix r = s.y;
    for (size_t i = 0; i < r.size(); i++) r[i][0] -= s.X[i][0] * b[0][0] + s.X[i][1] * b[1][0];
    const Matrix u = times(GZVi, r);
    const Matrix A = times(GZVi, s.X);  // G Z'V^-1 X
    const Matrix pev1 = times(GZVi, times(s.X, G)), pev2 = times(A, times(C, transpose(A)));
    for (int k = 0; k < 2; k++) {
      p.estimate[k].push_back(u[k][0]);
      p.stderrPred[k].push_back(std::sqrt(G[k][k] - pev1[k][k] + pev2[k][k]));
    }
  }
  return p;
}

double number(const qor::host::OutputTable& t, size_t row, const std::string& column) {
  const int c = t.columnIndex(column);
  EXPECT_GE(c, 0) << column;
  return c < 0 || row >= t.rows.size() ? NAN : t.rows[row][(size_t)c].number;
}

std::string text(const qor::host::OutputTable& t, size_t row, const std::string& column) {
  const int c = t.columnIndex(column);
  if (c < 0 || row >= t.rows.size()) return "<none>";
  std::string s = t.rows[row][(size_t)c].text;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

TEST(TvlSolutionR, TwoRandomStatementsGiveTheRowsOfThoseWithSolution) {
  const auto ref = nlohmann::json::parse(qortest::readFile(qortest::sharedPath("reference/models/sleepstudy_vc.json")));
  const auto& cp = ref["covparms"];
  const Predictions want = predictions(cp[0]["estimate"].get<double>(), cp[1]["estimate"].get<double>(),
                                       cp[2]["estimate"].get<double>());
  const size_t S = want.subjects.size();
  ASSERT_EQ(S, 18u);
  const std::string head = "proc tarnvel data=sleepstudy; class Subject; model Reaction = Days;";
  // SOLUTION and CL on the second statement only: its rows alone, with the
  // limits of the t distribution on the row's df (normal ones without df).
  {
    const auto doc = tvlout::runProgram(
        "second_only", head + " random intercept / subject=Subject; random Days / subject=Subject solution cl; run;");
    const qor::host::OutputTable* t = doc.findTable("SolutionR");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->rows.size(), S);
    for (size_t i = 0; i < S; i++) {
      const std::string what = "subject " + want.subjects[i];
      EXPECT_EQ(text(*t, i, "Effect"), "Days") << what;
      EXPECT_EQ(text(*t, i, "Subject"), want.subjects[i]) << what;
      const double u = want.estimate[1][i], se = want.stderrPred[1][i];
      EXPECT_NEAR(number(*t, i, "Estimate"), u, 1e-4 * (std::fabs(u) + se)) << what;
      EXPECT_NEAR(number(*t, i, "StdErrPred"), se, 1e-4 * se) << what;
      EXPECT_EQ(number(*t, i, "Alpha"), 0.05) << what;
      const double e = number(*t, i, "Estimate"), s = number(*t, i, "StdErrPred"), df = number(*t, i, "DF");
      double q = 1.959963984540054;
      if (std::isfinite(df)) {
        ASSERT_EQ(zqt(&q, 0.975, df), 0) << what;
      }
      EXPECT_NEAR(number(*t, i, "Lower"), e - q * s, 1e-9 * std::fabs(e) + 1e-9) << what;
      EXPECT_NEAR(number(*t, i, "Upper"), e + q * s, 1e-9 * std::fabs(e) + 1e-9) << what;
    }
  }
  // Both with SOLUTION, CL with ALPHA=0.1 on the first: the intercept and
  // slope rows of each subject, the slope's limits missing.
  {
    const auto doc = tvlout::runProgram(
        "both", head +
                    " random intercept / subject=Subject solution cl alpha=0.1; random Days / subject=Subject solution;"
                    " run;");
    const qor::host::OutputTable* t = doc.findTable("SolutionR");
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->rows.size(), 2 * S);
    for (size_t i = 0; i < S; i++)
      for (int k = 0; k < 2; k++) {
        const size_t row = 2 * i + (size_t)k;
        const std::string what = "subject " + want.subjects[i] + (k ? " Days" : " Intercept");
        EXPECT_EQ(text(*t, row, "Effect"), k ? "Days" : "Intercept") << what;
        const double u = want.estimate[k][i], se = want.stderrPred[k][i];
        EXPECT_NEAR(number(*t, row, "Estimate"), u, 1e-4 * (std::fabs(u) + se)) << what;
        EXPECT_NEAR(number(*t, row, "StdErrPred"), se, 1e-4 * se) << what;
        if (k == 0) {
          EXPECT_EQ(number(*t, row, "Alpha"), 0.1) << what;
          // The t quantile of the row's df (the normal one without df).
          const double df = number(*t, row, "DF");
          double q = 1.6448536269514722;
          if (std::isfinite(df)) {
            ASSERT_EQ(zqt(&q, 0.95, df), 0) << what;
          }
          EXPECT_NEAR(number(*t, row, "Upper") - number(*t, row, "Lower"), 2 * q * se, 1e-4 * se) << what;
        } else {
          EXPECT_TRUE(std::isnan(number(*t, row, "Alpha"))) << what;
          EXPECT_TRUE(std::isnan(number(*t, row, "Lower"))) << what;
        }
      }
  }
}

// A nested subject level that no observation of its subject has: oats
// without Golden Rain in block I. Block I's Variety(Block) positions are the
// two levels it has, then one beyond them: its row has a blank Subject and
// the unmoved solution 0; no count of a level outside the subject is read
// (the sanitizer build runs this too).
TEST(TvlSolutionR, ANestedLevelAbsentFromItsSubjectKeepsItsRowWithoutASubject) {
  const auto rows = qortest::readCsvRows(qortest::sharedPath("data/oats.csv"));
  const std::string dir = tvlout::programDir() + "/unbalanced";
  mkdir(dir.c_str(), 0700);
  {
    std::ofstream out(dir + "/oats.csv");
    out << "Block,Variety,nitro,yield\n";
    for (size_t r = 1; r < rows.size(); r++)
      if (!(rows[r][0] == "I" && rows[r][1] == "Golden Rain"))
        out << rows[r][0] << "," << rows[r][1] << "," << rows[r][2] << "," << rows[r][3] << "\n";
  }
  const auto doc = tvlout::runProgram("nested", "proc tarnvel data=oats; class Block Variety nitro;"
                                                " model yield = Variety nitro;"
                                                " random intercept / subject=Block solution;"
                                                " random intercept / subject=Variety(Block) solution g; run;",
                                      dir);
  const qor::host::OutputTable* t = doc.findTable("SolutionR");
  ASSERT_NE(t, nullptr);
  // Six blocks, each with its own row and three of Variety(Block).
  ASSERT_EQ(t->rows.size(), 24u);
  const char* blockI[4] = {"I", "Marvellous I", "Victory I", ""};
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(text(*t, i, "Subject"), blockI[i]) << i;
  EXPECT_EQ(number(*t, 3, "Estimate"), 0);
  EXPECT_EQ(text(*t, 5, "Subject"), "Golden Rain II");
  for (size_t i = 0; i < t->rows.size(); i++) EXPECT_GT(number(*t, i, "StdErrPred"), 0) << i;
  // G of the second statement for block I names the same levels.
  const qor::host::OutputTable* g = doc.findTable("G");
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(g->rows.size(), 3u);
  for (size_t i = 0; i < 3; i++) EXPECT_EQ(text(*g, i, "Subject"), blockI[i + 1]) << i;
}

// A random CLASS effect without SUBJECT=: its level in the column of its
// variable; the same predictions as the random intercept per herd.
TEST(TvlSolutionR, ARandomClassEffectShowsItsLevels) {
  const std::string head = "proc tarnvel data=cbpp; class herd period;"
                           " model incidence/size = period / dist=binomial;";
  // Both fits converged tightly: the default GCONV= leaves them 1e-5 apart.
  const std::string tight = " nloptions gconv=1e-12;";
  const auto levels = tvlout::runProgram("levels", head + " random herd / solution g;" + tight + " run;");
  const auto subjects =
      tvlout::runProgram("subjects", head + " random intercept / subject=herd solution;" + tight + " run;");
  const qor::host::OutputTable* t = levels.findTable("SolutionR");
  const qor::host::OutputTable* u = subjects.findTable("SolutionR");
  ASSERT_NE(t, nullptr);
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(t->rows.size(), 15u);
  ASSERT_EQ(u->rows.size(), 15u);
  for (size_t i = 0; i < 15; i++) {
    EXPECT_EQ(text(*t, i, "Effect"), "herd") << i;
    EXPECT_EQ(text(*t, i, "herd"), std::to_string(i + 1)) << i;
    EXPECT_NEAR(number(*t, i, "Estimate"), number(*u, i, "Estimate"), 1e-5) << i;
    EXPECT_NEAR(number(*t, i, "StdErrPred"), number(*u, i, "StdErrPred"), 1e-5) << i;
  }
  const qor::host::OutputTable* g = levels.findTable("G");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(text(*g, 14, "herd"), "15");
}

// A subject effect of a variable outside CLASS: the subjects are numbered.
TEST(TvlSolutionR, ASubjectOutsideClassIsNumbered) {
  const auto doc = tvlout::runProgram("numbered", "proc tarnvel data=sleepstudy; model Reaction = Days;"
                                                  " random intercept / subject=Subject solution; run;");
  const qor::host::OutputTable* t = doc.findTable("SolutionR");
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->rows.size(), 18u);
  for (size_t i = 0; i < 18; i++) EXPECT_EQ(text(*t, i, "Subject"), std::to_string(i + 1)) << i;
}

// G with a GROUP= effect: one row per group level, named in the Group column.
TEST(TvlSolutionR, GTablesNameTheGroupOfEachRow) {
  const auto doc = tvlout::runProgram("group", "proc tarnvel data=orthodont; class Subject Sex;"
                                               " model distance = age Sex;"
                                               " random intercept / subject=Subject group=Sex g gcorr; run;");
  for (const char* name : {"G", "GCorr"}) {
    const qor::host::OutputTable* g = doc.findTable(name);
    ASSERT_NE(g, nullptr) << name;
    ASSERT_EQ(g->rows.size(), 2u) << name;
    EXPECT_EQ(text(*g, 0, "Group"), "Female") << name;
    EXPECT_EQ(text(*g, 1, "Group"), "Male") << name;
    EXPECT_EQ(g->columnIndex("Subject"), -1) << name;
    EXPECT_EQ(number(*g, 0, "Col2"), 0) << name;
  }
  EXPECT_EQ(number(*doc.findTable("GCorr"), 1, "Col2"), 1);
}

}  // namespace tarnvel_output_solution_r_test
