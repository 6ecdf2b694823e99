// REPEATED / SUBJECT=Subject GROUP=Sex on orthodont: every child's R block
// takes the parameters of its own Sex. Each fit is held against the dense
// criterion of V = blockdiag(R_j) over all 108 rows, written here from the
// structures' definitions: the reported -2 (restricted) log likelihood, the
// optimum, the GLS solution and the asymptotic covariance.
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include "driver/nrv_driver.h"
#include "fit_dense.h"
#include "output/document.h"
#include "qor_test.h"
#include "table_cell.h"

namespace {

using namespace fitdense;
using qor::host::OutputTable;

const double kLog2Pi = 1.8378770664093453;

enum class Structure { CS, AR1, UN };

struct Case {
  const char* type;
  Structure structure;
  const char* method;
  int parmsPerGroup;
  bool classAge;  // one mean per Sex and age, else a line per Sex
  int dropEvery;  // rows 1, 1 + k, 1 + 2k, ... left out (0: none)
  const char* effect;  // the REPEATED effect that indexes a child's rows
};

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

using fitdense::Cell;

std::string Text(const OutputTable& t, size_t row, const std::string& column) {
  const int c = t.columnIndex(column);
  EXPECT_GE(c, 0) << t.name << " has no column " << column;
  return c < 0 || row >= t.rows.size() ? std::string() : trimmed(t.rows[row][(size_t)c].text);
}

struct Orthodont {
  explicit Orthodont(int dropEvery) : t(readTable("orthodont.csv", dropEvery)) {}
  Table t;
  std::vector<double> age = t.num("age"), y = t.num("distance");
  const std::vector<std::string>& sex = t.text.at("Sex");
  const std::vector<std::string>& subject = t.text.at("Subject");
};

// The rows of orthodont that readTable keeps, in a file of their own.
std::string OrthodontFile(int dropEvery) {
  if (dropEvery == 0) return qortest::sharedPath("data/orthodont.csv");
  const auto rows = qortest::readCsvRows(qortest::sharedPath("data/orthodont.csv"));
  const std::string path =
      ::testing::TempDir() + "/repeated_group_" + std::to_string(getpid()) + "_" + std::to_string(dropEvery) + ".csv";
  FILE* fp = std::fopen(path.c_str(), "w");
  for (size_t r = 0; r < rows.size(); ++r) {
    if (r > 0 && (r - 1) % dropEvery == 0) continue;
    for (size_t c = 0; c < rows[r].size(); ++c) std::fprintf(fp, "%s%s", c ? "," : "", rows[r][c].c_str());
    std::fprintf(fp, "\n");
  }
  std::fclose(fp);
  return path;
}

// One Sex's block over the positions i, j (age 8, 10, 12, 14 -> 0..3) of a
// child, from that group's parameters in the CovParms order.
double BlockElement(Structure s, const double* p, int i, int j) {
  switch (s) {
    case Structure::CS:  // Variance, CS
      return (i == j ? p[0] : 0.0) + p[1];
    case Structure::AR1:  // Variance, AR(1)
      return p[0] * std::pow(p[1], std::abs(i - j));
    case Structure::UN: {  // UN(1,1), UN(2,1), UN(2,2), ...
      const int a = i > j ? i : j, b = i > j ? j : i;
      return p[a * (a + 1) / 2 + b];
    }
  }
  return NAN;
}

// V with the Female parameters first, then the Male ones.
Mat GroupedV(const Orthodont& d, Structure s, int perGroup, const std::vector<double>& theta) {
  const int n = d.t.rows;
  Mat V(n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      if (d.subject[i] != d.subject[j]) continue;
      const double* p = theta.data() + (d.sex[i] == "Female" ? 0 : perGroup);
      V(i, j) = BlockElement(s, p, (int)(d.age[i] - 8) / 2, (int)(d.age[j] - 8) / 2);
    }
  return V;
}

// -2 (restricted) log likelihood with its constant.
double Criterion(const Mat& X, const std::vector<double>& y, const Mat& V, bool reml) {
  Mat Vi = inverse(V);
  Mat XtVi = mul(transpose(X), Vi);
  Mat XtViX = mul(XtVi, X);
  Mat P = add(Vi, mul(mul(transpose(XtVi), inverse(XtViX)), XtVi), -1.0);
  double f = logDetSpd(V) + quad(P, y);
  const int n = X.rows, p = X.cols;
  if (reml) return f + logDetSpd(XtViX) + (n - p) * kLog2Pi;
  return f + n * kLog2Pi;
}

// The design of SolutionF's rows in their own coding (Intercept, age, Sex
// and their product, age a CLASS variable or not), read from the rows' level
// cells; and the rows the sweep keeps (a column that raises the rank of
// those before it).
struct Design {
  Mat full;
  std::vector<int> kept;
};

Design SolutionDesign(const Orthodont& d, const OutputTable& sol) {
  const int n = d.t.rows, cols = (int)sol.rows.size();
  const bool classAge = sol.columnIndex("age") >= 0;
  Design out;
  out.full = Mat(n, cols);
  for (int c = 0; c < cols; ++c) {
    const std::string effect = Text(sol, c, "Effect");
    const bool bySex = effect.find("Sex") != std::string::npos, byAge = effect.find("age") != std::string::npos;
    const std::string sexLevel = bySex ? Text(sol, c, "Sex") : "";
    const double ageLevel = byAge && classAge ? Cell(sol, c, "age") : NAN;
    for (int i = 0; i < n; ++i) {
      double x = bySex && d.sex[i] != sexLevel ? 0.0 : 1.0;
      if (byAge) x *= classAge ? (d.age[i] == ageLevel ? 1.0 : 0.0) : d.age[i];
      out.full(i, c) = x;
    }
  }
  int r = 0;
  Mat X;
  for (int c = 0; c < cols; ++c) {
    Mat col(n, 1);
    for (int i = 0; i < n; ++i) col(i, 0) = out.full(i, c);
    Mat trial = hcat(X, col);
    if (rank(trial) > r) {
      X = trial;
      r++;
      out.kept.push_back(c);
    }
  }
  return out;
}

Mat Columns(const Mat& A, const std::vector<int>& cols) {
  Mat B(A.rows, (int)cols.size());
  for (int i = 0; i < A.rows; ++i)
    for (size_t c = 0; c < cols.size(); ++c) B(i, (int)c) = A(i, cols[c]);
  return B;
}

// Fourth-order central differences.
std::vector<double> Gradient(const std::function<double(const std::vector<double>&)>& f, const std::vector<double>& x) {
  std::vector<double> g(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    const double h = 1e-4 * (std::fabs(x[i]) + 1e-2);
    auto at = [&](double s) {
      std::vector<double> v = x;
      v[i] += s;
      return f(v);
    };
    g[i] = (8 * (at(h) - at(-h)) - (at(2 * h) - at(-2 * h))) / (12 * h);
  }
  return g;
}

class RepeatedGroup : public ::testing::TestWithParam<Case> {};

TEST_P(RepeatedGroup, FitsTheDenseCriterionOfEachSexsBlocks) {
  const Case& k = GetParam();
  const bool reml = std::string(k.method) == "reml";
  qortest::clearLog();
  qor::host::currentDocument().clear();
  const std::string step = "NORVA DATA='" + OrthodontFile(k.dropEvery) + "' METHOD=" + k.method +
                           " ASYCOV; class Subject Sex" + (k.classAge ? " age" : "") +
                           "; model distance = age Sex age*Sex / solution; repeated " + k.effect +
                           " / subject=Subject type=" + k.type + " group=Sex;";
  ASSERT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1), 0);
  const qor::host::Document& doc = qor::host::currentDocument();
  const OutputTable *parms = doc.findTable("CovParms"), *fit = doc.findTable("FitStatistics"),
                    *sol = doc.findTable("SolutionF"), *asy = doc.findTable("AsyCov"), *lrt = doc.findTable("LRT");
  ASSERT_TRUE(parms && fit && sol && asy && lrt);
  ASSERT_EQ(parms->rows.size(), (size_t)(2 * k.parmsPerGroup));

  // Each group's rows are labelled with its level and the subject effect.
  std::vector<double> theta;
  for (size_t r = 0; r < parms->rows.size(); ++r) {
    const bool female = (int)r < k.parmsPerGroup;
    EXPECT_EQ(Text(*parms, r, "Group"), female ? "Sex Female" : "Sex Male") << r;
    EXPECT_EQ(Text(*parms, r, "Subject"), "Subject") << r;
    EXPECT_EQ(Text(*parms, r, "CovParm"), Text(*parms, r % k.parmsPerGroup, "CovParm")) << r;
    theta.push_back(Cell(*parms, r, "Estimate"));
  }

  const Orthodont d(k.dropEvery);
  const Design design = SolutionDesign(d, *sol);
  const Mat X = Columns(design.full, design.kept);
  ASSERT_EQ(X.cols, k.classAge ? 8 : 4);
  auto f = [&](const std::vector<double>& p) {
    return Criterion(X, d.y, GroupedV(d, k.structure, k.parmsPerGroup, p), reml);
  };

  const double m2 = Cell(*fit, 0, "Value");
  EXPECT_EQ(Text(*fit, 0, "Descr"), reml ? "-2 Res Log Likelihood" : "-2 Log Likelihood");
  EXPECT_NEAR(m2, f(theta), 1e-8 * std::fabs(m2));

  // The null model is one variance for all rows, at its least-squares
  // estimate RSS / (n - p) (REML) or RSS / n (ML).
  const Mat H = mul(mul(X, inverse(mul(transpose(X), X))), transpose(X));
  double rss = 0.0;
  for (int i = 0; i < X.rows; ++i) {
    double fitted = 0.0;
    for (int j = 0; j < X.rows; ++j) fitted += H(i, j) * d.y[j];
    rss += (d.y[i] - fitted) * (d.y[i] - fitted);
  }
  const Mat null = scale(identity(X.rows), rss / (reml ? X.rows - X.cols : X.rows));
  ASSERT_EQ(lrt->rows.size(), 1u);
  EXPECT_EQ(Cell(*lrt, 0, "DF"), (double)(theta.size() - 1));
  EXPECT_NEAR(Cell(*lrt, 0, "ChiSq"), Criterion(X, d.y, null, reml) - m2, 1e-8 * m2);

  // At the optimum: half the gradient times a parameter's standard error is
  // about the Newton step to the optimum in units of that error (H ~ 2 W^-1);
  // the default stop leaves it below a thousandth.
  const std::vector<double> g = Gradient(f, theta);
  for (size_t i = 0; i < theta.size(); ++i) {
    const double se = std::sqrt(Cell(*asy, i, "CovP" + std::to_string(i + 1)));
    EXPECT_LT(std::fabs(g[i]) * se / 2, 1e-3) << "parameter " << i;
  }

  // GLS at the estimates.
  const Mat V = GroupedV(d, k.structure, k.parmsPerGroup, theta);
  const Mat Vi = inverse(V);
  const Mat XtVi = mul(transpose(X), Vi);
  const Mat C = inverse(mul(XtVi, X));
  std::vector<double> b(X.cols, 0.0);
  for (int a = 0; a < X.cols; ++a)
    for (int c = 0; c < X.cols; ++c)
      for (int i = 0; i < X.rows; ++i) b[a] += C(a, c) * XtVi(c, i) * d.y[i];
  size_t next = 0;
  for (size_t r = 0; r < sol->rows.size(); ++r) {
    SCOPED_TRACE("SolutionF row " + std::to_string(r));
    const double est = Cell(*sol, r, "Estimate"), se = Cell(*sol, r, "StdErr");
    if (next < design.kept.size() && design.kept[next] == (int)r) {
      EXPECT_NEAR(est, b[next], 1e-8 * std::max(1.0, std::fabs(b[next])));
      EXPECT_NEAR(se, std::sqrt(C((int)next, (int)next)), 1e-8 * std::sqrt(C((int)next, (int)next)));
      ++next;
    } else {
      EXPECT_EQ(est, 0.0);
      EXPECT_TRUE(std::isnan(se));
    }
  }
  EXPECT_EQ(next, design.kept.size());

  // The asymptotic covariance is twice the inverse Hessian of the criterion,
  // and nothing ties the two groups' parameters.
  if (k.structure == Structure::UN) return;  // 210 Hessian entries of 108 x 108 criteria: left to CS and AR(1)
  const Mat W = scale(inverse(centralHessian(f, theta, 1e-3)), 2.0);
  ASSERT_EQ(asy->rows.size(), theta.size());
  for (size_t i = 0; i < theta.size(); ++i)
    for (size_t j = 0; j < theta.size(); ++j) {
      const double got = Cell(*asy, i, "CovP" + std::to_string(j + 1));
      if ((int)i / k.parmsPerGroup != (int)j / k.parmsPerGroup) {
        EXPECT_EQ(got, 0.0) << i << " " << j;
        continue;
      }
      const double scaleIJ = std::sqrt(std::fabs(W((int)i, (int)i) * W((int)j, (int)j)));
      EXPECT_NEAR(got, W((int)i, (int)j), 1e-5 * scaleIJ) << i << " " << j;
    }
}

INSTANTIATE_TEST_SUITE_P(Structures, RepeatedGroup,
                         ::testing::Values(Case{"cs", Structure::CS, "reml", 2, true, 0, ""},
                                           Case{"cs", Structure::CS, "ml", 2, true, 0, ""},
                                           Case{"ar(1)", Structure::AR1, "reml", 2, true, 0, ""},
                                           Case{"ar(1)", Structure::AR1, "ml", 2, true, 0, ""},
                                           Case{"un", Structure::UN, "reml", 10, true, 0, ""},
                                           Case{"un", Structure::UN, "ml", 10, true, 0, ""},
                                           Case{"ar(1)", Structure::AR1, "reml", 2, false, 0, ""},
                                           Case{"ar(1)", Structure::AR1, "ml", 2, false, 0, ""},
                                           // children of 3 and 4 rows in both Sexes
                                           Case{"un", Structure::UN, "reml", 10, true, 7, "age"}),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           std::string n = std::string(i.param.type) + "_" + i.param.method +
                                           (i.param.classAge ? "" : "_lines") +
                                           (i.param.dropEvery ? "_unbalanced" : "");
                           for (char& c : n)
                             if (c == '(' || c == ')') c = '_';
                           return n;
                         });

}  // namespace
