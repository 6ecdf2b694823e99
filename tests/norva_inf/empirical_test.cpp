// The EMPIRICAL option through whole steps: the fixed-effects covariance is
// the sandwich A (sum_j X_j'V_j^-1 e_j e_j'V_j^-1 X_j) A with A = (X'V^-1X)^-1,
// computed here subject by subject from the fitted covariance parameters.
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dense_mixed.h"
#include "driver/nrv_driver.h"
#include "output/document.h"
#include "qor/services.h"
#include "qor_test.h"
#include "step_tables.h"

using namespace inftest;
using qor::host::currentDocument;
using qor::host::OutputTable;

namespace {


std::vector<double> covParms() {
  const OutputTable* t = currentDocument().findTable("CovParms");
  std::vector<double> v;
  if (t)
    for (size_t r = 0; r < t->rows.size(); ++r) v.push_back(cell(t, r, "Estimate"));
  return v;
}

// One subject's rows: X (n x 2, intercept and the covariate), y and the
// covariate values from which V_j is built.
struct Subject {
  Mat X, y;
  std::vector<double> t;
};

// keepCol < 0 keeps every row, else the rows whose column keepCol is keep.
std::vector<Subject> subjects(const std::string& file, int yCol, int tCol, int sCol, int keepCol = -1,
                              const std::string& keep = "") {
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/" + file));
  std::map<std::string, size_t> index;
  std::vector<Subject> out;
  for (size_t r = 1; r < rows.size(); ++r) {
    if (keepCol >= 0 && rows[r][(size_t)keepCol] != keep) continue;
    const std::string& s = rows[r][(size_t)sCol];
    if (!index.count(s)) {
      index[s] = out.size();
      out.emplace_back();
    }
    Subject& j = out[index[s]];
    double t = std::stod(rows[r][(size_t)tCol]);
    j.X.push_back(1.0);
    j.X.push_back(t);
    j.y.push_back(std::stod(rows[r][(size_t)yCol]));
    j.t.push_back(t);
  }
  return out;
}

struct Sandwich {
  Mat beta, model, empirical;  // p, p x p dense, p x p dense
};

Sandwich sandwich(const std::vector<Subject>& subs, const std::function<Mat(const Subject&)>& vOf) {
  const int p = 2;
  Mat xvx((size_t)p * p, 0.0), xvy((size_t)p, 0.0);
  std::vector<Mat> vinv;
  for (const Subject& s : subs) {
    int n = (int)s.y.size();
    vinv.push_back(inverse(vOf(s), n));
    Mat xtv = matMul(transpose(s.X, n, p), vinv.back(), p, n, n);
    Mat a = matMul(xtv, s.X, p, n, p), b = matMul(xtv, s.y, p, n, 1);
    for (size_t e = 0; e < a.size(); ++e) xvx[e] += a[e];
    for (size_t e = 0; e < b.size(); ++e) xvy[e] += b[e];
  }
  Sandwich w;
  w.model = inverse(xvx, p);
  w.beta = matMul(w.model, xvy, p, p, 1);
  Mat meat((size_t)p * p, 0.0);
  for (size_t k = 0; k < subs.size(); ++k) {
    const Subject& s = subs[k];
    int n = (int)s.y.size();
    Mat e = s.y, fit = matMul(s.X, w.beta, n, p, 1);
    for (int i = 0; i < n; ++i) e[(size_t)i] -= fit[(size_t)i];
    Mat u = matMul(matMul(transpose(s.X, n, p), vinv[k], p, n, n), e, p, n, 1);
    for (int a = 0; a < p; ++a)
      for (int b = 0; b < p; ++b) meat[(size_t)a * p + b] += u[(size_t)a] * u[(size_t)b];
  }
  w.empirical = matMul(matMul(w.model, meat, p, p, p), w.model, p, p, p);
  return w;
}

void expectRel(double got, double want, double tol, const char* what) {
  EXPECT_NEAR(got, want, tol * std::fabs(want)) << what;
}

// SolutionF and the Tests3 F of the covariate carry the sandwich, not the
// model-based covariance.
void checkSandwich(const Sandwich& w, int nth = 0) {
  const OutputTable* sol = currentDocument().findTable("SolutionF", nth);
  ASSERT_NE(sol, nullptr);
  ASSERT_EQ(sol->rows.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    expectRel(cell(sol, (size_t)i, "Estimate"), w.beta[(size_t)i], 1e-6, "Estimate");
    double se = std::sqrt(w.empirical[(size_t)i * 3]);
    expectRel(cell(sol, (size_t)i, "StdErr"), se, 1e-6, "StdErr");
    // The two covariances differ enough here that the check tells them apart.
    EXPECT_GT(std::fabs(se - std::sqrt(w.model[(size_t)i * 3])), 1e-3 * se);
  }
  const OutputTable* t3 = currentDocument().findTable("Tests3", nth);
  ASSERT_NE(t3, nullptr);
  expectRel(cell(t3, 0, "FValue"), w.beta[1] * w.beta[1] / w.empirical[3], 1e-6, "F");
}

}  // namespace

TEST(Empirical, RandomSlopesUnstructuredPerSubject) {
  int64_t rc = runProgram("sleepstudy.csv", "empirical",
                          "class Subject; model Reaction = Days / solution; "
                          "random intercept Days / subject=Subject type=un;");
  ASSERT_EQ(rc, 0);
  std::vector<double> th = covParms();  // UN(1,1), UN(2,1), UN(2,2), Residual
  ASSERT_EQ(th.size(), 4u);
  Sandwich w = sandwich(subjects("sleepstudy.csv", 0, 1, 2), [&](const Subject& s) {
    int n = (int)s.y.size();
    Mat v((size_t)n * n);
    for (int i = 0; i < n; ++i)
      for (int k = 0; k < n; ++k)
        v[(size_t)i * n + k] = th[0] + th[1] * (s.t[(size_t)i] + s.t[(size_t)k]) +
                               th[2] * s.t[(size_t)i] * s.t[(size_t)k] + (i == k ? th[3] : 0.0);
    return v;
  });
  checkSandwich(w);
  // The covariance matrix table is labelled as the empirical one.
  int64_t rc2 = runProgram("sleepstudy.csv", "empirical",
                           "class Subject; model Reaction = Days / covb; "
                           "random intercept Days / subject=Subject type=un;");
  ASSERT_EQ(rc2, 0);
  const OutputTable* cb = currentDocument().findTable("CovB");
  ASSERT_NE(cb, nullptr);
  EXPECT_EQ(cb->label, "Empirical Covariance Matrix for Fixed Effects");
}

TEST(Empirical, RepeatedCompoundSymmetry) {
  int64_t rc = runProgram("orthodont.csv", "empirical",
                          "class Subject; model distance = age / solution; "
                          "repeated / subject=Subject type=cs;");
  ASSERT_EQ(rc, 0);
  std::vector<double> th = covParms();  // CS, Residual
  ASSERT_EQ(th.size(), 2u);
  Sandwich w = sandwich(subjects("orthodont.csv", 0, 1, 2), [&](const Subject& s) {
    int n = (int)s.y.size();
    Mat v((size_t)n * n, th[0]);
    for (int i = 0; i < n; ++i) v[(size_t)i * n + i] += th[1];
    return v;
  });
  checkSandwich(w);
}

// Each BY group sums its own subjects: the second group's sandwich holds
// nothing of the first's.
TEST(Empirical, ByGroupsKeepTheirOwnSubjects) {
  int64_t rc = runProgram("orthodont.csv", "empirical",
                          "by Sex notsorted; class Subject; model distance = age / solution; "
                          "repeated / subject=Subject type=cs;");
  ASSERT_EQ(rc, 0);
  const char* sexes[] = {"Male", "Female"};
  for (int g = 0; g < 2; ++g) {
    SCOPED_TRACE(sexes[g]);
    const OutputTable* cp = currentDocument().findTable("CovParms", g);
    ASSERT_NE(cp, nullptr);
    double cs = cell(cp, 0, "Estimate"), res = cell(cp, 1, "Estimate");
    Sandwich w = sandwich(subjects("orthodont.csv", 0, 1, 2, 3, sexes[g]), [&](const Subject& s) {
      int n = (int)s.y.size();
      Mat v((size_t)n * n, cs);
      for (int i = 0; i < n; ++i) v[(size_t)i * n + i] += res;
      return v;
    });
    checkSandwich(w, g);
  }
}

// The sandwich needs subjects: none named, or a single one (each BY group
// here is one subject), ends the step with a numbered error.
TEST(Empirical, NeedsMoreThanOneSubject) {
  struct Case {
    const char* data;
    const char* statements;
    int32_t message;
  } cases[] = {
      {"sleepstudy.csv", "class Subject; model Reaction = Days; random intercept Days / type=un;", 193},
      {"orthodont.csv", "by Subject; class Subject; model distance = age; repeated / subject=Subject type=cs;",
       130},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.statements);
    int64_t rc = runProgram(k.data, "empirical", k.statements);
    EXPECT_NE(rc, 0);
    EXPECT_NE(qortest::findMessage(337, k.message), nullptr);
    EXPECT_EQ(currentDocument().findTable("SolutionF"), nullptr);
  }
}

// A G estimated on its boundary (UN(1,1) = 0) ends the final pass with the
// note that G is not positive definite, in the output and in the log.
TEST(Empirical, NoteWhenGIsNotPositiveDefinite) {
  std::string catalogText;
  qortest::runInStep([&] {
    char buffer[101] = {0};
    const int64_t n = xpmstr(buffer, 100, 337, 380);
    catalogText.assign(buffer, n > 0 ? (size_t)n : 0);
  });
  while (!catalogText.empty() && catalogText.back() == ' ') catalogText.pop_back();
  EXPECT_EQ(catalogText, "Estimated G matrix is not positive definite.");

  int64_t rc = runProgram("sleepstudy.csv", "",
                          "class Subject; model Reaction = Days; "
                          "random intercept Days / subject=Subject type=un; repeated / subject=Subject type=ar(1);");
  ASSERT_EQ(rc, 0);
  std::vector<double> th = covParms();
  ASSERT_GE(th.size(), 1u);
  EXPECT_EQ(th[0], 0.0);
  int notes = 0;
  for (const auto& n : currentDocument().notes) {
    std::string t = n.text;
    while (!t.empty() && t.back() == ' ') t.pop_back();
    while (!t.empty() && t.front() == ' ') t.erase(t.begin());
    if (t == catalogText) ++notes;
  }
  EXPECT_EQ(notes, 1);
  bool logged = false;
  for (const auto& e : qortest::logEntries())
    if (e.text.find(catalogText) != std::string::npos) logged = true;
  EXPECT_TRUE(logged);
}

// Each influence refit forms the sandwich of the subjects it keeps, at its
// own estimates: COVRATIO is det(refit sandwich) / det(full sandwich).
TEST(Empirical, InfluenceRefitsUseTheirOwnSandwich) {
  int64_t rc = runProgram("orthodont.csv", "empirical",
                          "class Subject; model distance = age / influence(iter=5 effect=Subject estimates); "
                          "repeated / subject=Subject type=cs;");
  ASSERT_EQ(rc, 0);
  std::vector<double> th = covParms();
  ASSERT_EQ(th.size(), 2u);
  auto csV = [](double cs, double res) {
    return [cs, res](const Subject& s) {
      int n = (int)s.y.size();
      Mat v((size_t)n * n, cs);
      for (int i = 0; i < n; ++i) v[(size_t)i * n + i] += res;
      return v;
    };
  };
  auto det2 = [](const Mat& a) { return a[0] * a[3] - a[1] * a[2]; };
  std::vector<Subject> all = subjects("orthodont.csv", 0, 1, 2);
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/orthodont.csv"));
  std::vector<std::string> names;  // subject names in the order subjects() keeps them
  for (size_t r = 1; r < rows.size(); ++r)
    if (names.empty() || names.back() != rows[r][2]) names.push_back(rows[r][2]);
  ASSERT_EQ(names.size(), all.size());
  const double full = det2(sandwich(all, csV(th[0], th[1])).empirical);

  const OutputTable* inf = currentDocument().findTable("Influence");
  ASSERT_NE(inf, nullptr);
  int subjectCol = inf->columnIndex("Subject");
  ASSERT_GE(subjectCol, 0);
  // Later refits are the ones a meat carried over from earlier ones spoils.
  for (size_t r = 0; r < inf->rows.size(); r += 9) {
    std::string level = inf->rows[r][(size_t)subjectCol].text;
    while (!level.empty() && level.back() == ' ') level.pop_back();
    SCOPED_TRACE(level);
    std::vector<Subject> kept;
    for (size_t k = 0; k < all.size(); ++k)
      if (names[k] != level) kept.push_back(all[k]);
    ASSERT_EQ(kept.size() + 1, all.size());
    Sandwich w = sandwich(kept, csV(cell(inf, r, "CovP1"), cell(inf, r, "CovP2")));
    expectRel(cell(inf, r, "Parm2"), w.beta[1], 1e-5, "refit slope");
    expectRel(cell(inf, r, "CovRatio"), det2(w.empirical) / full, 1e-5, "CovRatio");
  }
}
