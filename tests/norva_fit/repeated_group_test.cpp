// REPEATED / SUBJECT=Subject GROUP=Sex on orthodont: every child's R block
// takes the parameters of its own Sex. Each fit is held against the dense
// criterion of V = blockdiag(R_j) over all 108 rows, written here from the
// structures' definitions: the reported -2 (restricted) log likelihood, the
// optimum, the GLS solution and the asymptotic covariance.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "driver/nrv_driver.h"
#include "fit_dense.h"
#include "position_blocks.h"
#include "output/document.h"
#include "qor_test.h"
#include "table_cell.h"

namespace norva_fit_repeated_group_test {

namespace {

using namespace fitdense;
using qor::host::OutputTable;

const double kLog2Pi = 1.8378770664093453;

struct Case {
  const char* type;
  Block (*block)();  // one group's 4 x 4 block of its parameters
  const char* method;
  int parmsPerGroup;
  bool classAge;  // one mean per Sex and age, else a line per Sex
  int dropEvery;  // rows 1, 1 + k, 1 + 2k, ... left out (0: none)
  const char* effect;  // the REPEATED effect that indexes a child's rows
  // Where a group's block is near singular (TOEP's Female correlations of
  // 0.83 to 0.90) the numerical Hessian moves with its step (4.1084, 4.1124
  // at steps 1e-3, 1e-4 for an entry of 4.1142, while smaller steps drown
  // the other group's entries in rounding): there it is good to about 1e-3.
  // SP(EXP)'s Female range of 18 years makes that group's criterion nearly
  // flat: estimates that differ in their last bits move the inverse of the
  // numerical Hessian by 2e-6 of its size, and it is good to about 1e-4.
  double hessianTolerance = 1e-5;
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

// One group's block of the positions (age 8, 10, 12, 14 -> 0..3) of a
// child, from that group's parameters in the CovParms order.
Block CsBlock() {
  return [](const std::vector<double>& p) {  // Variance, CS
    Mat S(4, 4);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) S(i, j) = (i == j ? p[0] : 0.0) + p[1];
    return S;
  };
}
Block Ar1Block() {
  return [](const std::vector<double>& p) {  // Variance, AR(1)
    Mat S(4, 4);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) S(i, j) = p[0] * std::pow(p[1], std::abs(i - j));
    return S;
  };
}
Block UnBlock() {
  return [](const std::vector<double>& p) {  // UN(1,1), UN(2,1), UN(2,2), ...
    Mat S(4, 4);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        const int a = std::max(i, j), b = std::min(i, j);
        S(i, j) = p[a * (a + 1) / 2 + b];
      }
    return S;
  };
}
Block VcBlock() {
  return [](const std::vector<double>& p) {  // the residual variance alone
    Mat S(4, 4);
    for (int i = 0; i < 4; ++i) S(i, i) = p[0];
    return S;
  };
}
Block CshBlock() {
  return Heterogeneous([](const std::vector<double>& p, int, int) { return p[4]; });
}
Block Arh1Block() {
  return Heterogeneous([](const std::vector<double>& p, int a, int b) { return std::pow(p[4], a - b); });
}
// Under GROUP= the structures below carry each group's variance first:
// there is no residual variance beside them.
Block ToepBlock() {  // the variance, then the lag covariances
  return [](const std::vector<double>& p) {
    Mat S(4, 4);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) S(i, j) = p[std::abs(i - j)];
    return S;
  };
}
Block Arma11Block() {  // Variance, Rho, Gamma
  return [](const std::vector<double>& p) {
    Mat S(4, 4);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        const int l = std::abs(i - j);
        S(i, j) = p[0] * (l == 0 ? 1.0 : p[2] * std::pow(p[1], l - 1));
      }
    return S;
  };
}
Block SpExpBlock() {  // Variance, range; the ages lie 2 years apart
  return [](const std::vector<double>& p) {
    Mat S(4, 4);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) S(i, j) = p[0] * std::exp(-2.0 * std::abs(i - j) / p[1]);
    return S;
  };
}
Block Fa1Block() { return Factors(4, 1); }

// V with the Female parameters first, then the Male ones.
Mat GroupedV(const Orthodont& d, const Block& block, int perGroup, const std::vector<double>& theta) {
  const Mat female = block(std::vector<double>(theta.begin(), theta.begin() + perGroup));
  const Mat male = block(std::vector<double>(theta.begin() + perGroup, theta.end()));
  const int n = d.t.rows;
  Mat V(n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      if (d.subject[i] != d.subject[j]) continue;
      const Mat& S = d.sex[i] == "Female" ? female : male;
      V(i, j) = S((int)(d.age[i] - 8) / 2, (int)(d.age[j] - 8) / 2);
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
                           " / subject=Subject" + (*k.type ? std::string(" type=") + k.type : std::string()) + " group=Sex;";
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
  const Block block = k.block();
  const Design design = SolutionDesign(d, *sol);
  const Mat X = Columns(design.full, design.kept);
  ASSERT_EQ(X.cols, k.classAge ? 8 : 4);
  auto f = [&](const std::vector<double>& p) {
    return Criterion(X, d.y, GroupedV(d, block, k.parmsPerGroup, p), reml);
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
  const Mat V = GroupedV(d, block, k.parmsPerGroup, theta);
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
  if (k.parmsPerGroup > 5) return;  // 210 Hessian entries of 108 x 108 criteria for UN: left to the smaller ones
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
      EXPECT_NEAR(got, W((int)i, (int)j), k.hessianTolerance * scaleIJ) << i << " " << j;
    }
}

INSTANTIATE_TEST_SUITE_P(Structures, RepeatedGroup,
                         ::testing::Values(Case{"cs", CsBlock, "reml", 2, true, 0, ""},
                                           Case{"cs", CsBlock, "ml", 2, true, 0, ""},
                                           Case{"ar(1)", Ar1Block, "reml", 2, true, 0, ""},
                                           Case{"ar(1)", Ar1Block, "ml", 2, true, 0, ""},
                                           Case{"un", UnBlock, "reml", 10, true, 0, ""},
                                           Case{"un", UnBlock, "ml", 10, true, 0, ""},
                                           Case{"ar(1)", Ar1Block, "reml", 2, false, 0, ""},
                                           Case{"ar(1)", Ar1Block, "ml", 2, false, 0, ""},
                                           // children of 3 and 4 rows in both Sexes
                                           Case{"un", UnBlock, "reml", 10, true, 7, "age"},
                                           // one residual variance per Sex, with and without TYPE=
                                           Case{"", VcBlock, "reml", 1, true, 0, ""},
                                           Case{"vc", VcBlock, "ml", 1, false, 0, ""},
                                           Case{"csh", CshBlock, "reml", 5, true, 0, ""},
                                           Case{"arh(1)", Arh1Block, "reml", 5, true, 0, ""},
                                           Case{"toep", ToepBlock, "reml", 4, true, 0, "", 2e-3},
                                           Case{"hf", HfBlock, "ml", 5, true, 0, ""},
                                           Case{"ante(1)", Ante1Block, "reml", 7, true, 0, ""},
                                           Case{"toeph", ToephBlock, "reml", 7, true, 0, ""},
                                           Case{"unr", UnrBlock, "reml", 10, true, 0, ""},
                                           Case{"arma(1,1)", Arma11Block, "reml", 3, true, 0, ""},
                                           Case{"sp(exp)(age)", SpExpBlock, "ml", 2, false, 0, "", 1e-4},
                                           Case{"fa(1)", Fa1Block, "reml", 8, true, 0, ""}),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           std::string n = std::string(*i.param.type ? i.param.type : "plain") + "_" + i.param.method +
                                           (i.param.classAge ? "" : "_lines") +
                                           (i.param.dropEvery ? "_unbalanced" : "");
                           for (char& c : n)
                             if (c == '(' || c == ')' || c == ',') c = '_';
                           return n;
                         });

}  // namespace

namespace {

// One residual variance per Diet (REPEATED / GROUP= with no structure), held
// to nlme's gls with varIdent(form = ~ 1 | Diet): the criterion, the three
// variances and the fitted values through OUTP= (which do not depend on the
// coding of the fixed effects).
TEST(RepeatedGroupReference, BodyweightHasOneResidualVariancePerDiet) {
  std::ifstream in(qortest::sharedPath("reference/norva-forms/forms.json"));
  ASSERT_TRUE(in.good());
  const nlohmann::json ref = nlohmann::json::parse(in).at("bodyweight_group_diet");
  const std::string outp = ::testing::TempDir() + "/bodyweight_group_" + std::to_string(getpid()) + ".csv";
  qortest::clearLog();
  qor::host::currentDocument().clear();
  std::string program = ref.at("program").get<std::string>();
  const std::string solution = "/ solution;";
  program.replace(program.find(solution), solution.size(), "/ solution outp='" + outp + "';");
  const std::string step = "NORVA DATA='" + qortest::sharedPath("data/bodyweight.csv") + "'; " + program;
  ASSERT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1), 0);
  const qor::host::Document& doc = qor::host::currentDocument();
  const OutputTable *parms = doc.findTable("CovParms"), *fit = doc.findTable("FitStatistics");
  ASSERT_TRUE(parms && fit);
  const double m2 = ref.at("minus2_res_loglik").get<double>();
  EXPECT_NEAR(Cell(*fit, 0, "Value"), m2, 1e-8 * m2);
  ASSERT_EQ(parms->rows.size(), 3u);
  for (size_t r = 0; r < 3; ++r) {
    EXPECT_EQ(Text(*parms, r, "Group"), "Diet " + std::to_string(r + 1));
    const double want = ref.at("residual_variance_by_Diet").at(std::to_string(r + 1)).get<double>();
    EXPECT_NEAR(Cell(*parms, r, "Estimate"), want, 1e-6 * want) << r;
  }
  const auto rows = qortest::readCsvRows(outp);
  std::remove(outp.c_str());
  ASSERT_GT(rows.size(), 10u);
  const auto& header = rows[0];
  const size_t pred = (size_t)(std::find(header.begin(), header.end(), "Pred") - header.begin());
  ASSERT_LT(pred, header.size());
  const auto& fitted = ref.at("fitted_first10");
  for (size_t i = 0; i < fitted.size(); ++i) {
    const double want = fitted[i].get<double>();
    EXPECT_NEAR(std::stod(rows[i + 1][pred]), want, 1e-6 * want) << "row " << i + 1;
  }
}

}  // namespace

namespace {

struct BesideRandomCase {
  const char* type;
  Block (*block)();
  int parmsPerGroup;
};

class RepeatedGroupBesideRandom : public ::testing::TestWithParam<BesideRandomCase> {};

// A random intercept of each child beside the REPEATED structure of its Sex:
// V = blockdiag(R_j + s^2 J) over all 108 rows, the intercept's variance
// first in CovParms. The reported criterion is the dense one at the
// estimates, its gradient vanishes there, and SolutionF is the dense GLS.
TEST_P(RepeatedGroupBesideRandom, FitsTheDenseCriterion) {
  const BesideRandomCase& k = GetParam();
  qortest::clearLog();
  qor::host::currentDocument().clear();
  const std::string step = "NORVA DATA='" + OrthodontFile(0) +
                           "'; class Subject Sex; model distance = age Sex age*Sex / solution; "
                           "random intercept / subject=Subject; repeated / subject=Subject" +
                           (*k.type ? std::string(" type=") + k.type : std::string()) + " group=Sex;";
  ASSERT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1), 0);
  const qor::host::Document& doc = qor::host::currentDocument();
  const OutputTable *parms = doc.findTable("CovParms"), *fit = doc.findTable("FitStatistics"),
                    *sol = doc.findTable("SolutionF");
  ASSERT_TRUE(parms && fit && sol);
  ASSERT_EQ(parms->rows.size(), (size_t)(1 + 2 * k.parmsPerGroup));
  EXPECT_EQ(Text(*parms, 0, "CovParm"), "Intercept");
  std::vector<double> theta;
  for (size_t r = 0; r < parms->rows.size(); ++r) theta.push_back(Cell(*parms, r, "Estimate"));

  const Orthodont d(0);
  const Block block = k.block();
  const Design design = SolutionDesign(d, *sol);
  const Mat X = Columns(design.full, design.kept);
  auto vOf = [&](const std::vector<double>& p) {
    Mat V = GroupedV(d, block, k.parmsPerGroup, std::vector<double>(p.begin() + 1, p.end()));
    for (int i = 0; i < V.rows; ++i)
      for (int j = 0; j < V.cols; ++j)
        if (d.subject[i] == d.subject[j]) V(i, j) += p[0];
    return V;
  };
  auto f = [&](const std::vector<double>& p) { return Criterion(X, d.y, vOf(p), true); };
  const double m2 = Cell(*fit, 0, "Value");
  EXPECT_NEAR(m2, f(theta), 1e-8 * std::fabs(m2));
  // Relative to the criterion's curvature: |g_i| / sqrt(H_ii) is about the
  // distance to the optimum in units of the parameter's standard error.
  const std::vector<double> g = Gradient(f, theta);
  const Mat H = centralHessian(f, theta, 1e-3);
  for (size_t i = 0; i < theta.size(); ++i)
    EXPECT_LT(std::fabs(g[i]) / std::sqrt(std::fabs(H((int)i, (int)i))), 1e-3) << "parameter " << i;

  const Mat Vi = inverse(vOf(theta));
  const Mat XtVi = mul(transpose(X), Vi);
  const Mat C = inverse(mul(XtVi, X));
  std::vector<double> b(X.cols, 0.0);
  for (int a = 0; a < X.cols; ++a)
    for (int c = 0; c < X.cols; ++c)
      for (int i = 0; i < X.rows; ++i) b[a] += C(a, c) * XtVi(c, i) * d.y[i];
  for (size_t next = 0; next < design.kept.size(); ++next) {
    const size_t r = (size_t)design.kept[next];
    EXPECT_NEAR(Cell(*sol, r, "Estimate"), b[next], 1e-8 * std::max(1.0, std::fabs(b[next]))) << r;
    EXPECT_NEAR(Cell(*sol, r, "StdErr"), std::sqrt(C((int)next, (int)next)), 1e-8 * std::sqrt(C((int)next, (int)next)))
        << r;
  }
}

INSTANTIATE_TEST_SUITE_P(Structures, RepeatedGroupBesideRandom,
                         ::testing::Values(BesideRandomCase{"", VcBlock, 1}, BesideRandomCase{"ar(1)", Ar1Block, 2},
                                           // (ANTE(1) runs to a singular Female block here, Rho(2) at
                                           // 1, and ends as a fit that cannot be evaluated.)
                                           BesideRandomCase{"arh(1)", Arh1Block, 5}),
                         [](const ::testing::TestParamInfo<BesideRandomCase>& i) {
                           std::string n = *i.param.type ? i.param.type : "plain";
                           std::string out;
                           for (char c : n)
                             if (std::isalnum((unsigned char)c)) out += c;
                           return out;
                         });

}  // namespace

}  // namespace norva_fit_repeated_group_test
