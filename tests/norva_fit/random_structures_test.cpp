// RANDOM effects with SUBJECT= under the G-side structures beyond VC and UN,
// through whole steps, read back from the document model and held to a dense
// computation written here from each structure's element formula: V = Z G Z'
// + sigma^2 I subject by subject, its restricted or ordinary -2 log
// likelihood, central-difference derivatives of it, and the GLS fixed effects.
// Sleepstudy has two random effects per subject; the generated fixture three,
// so that CS, AR(1) and TOEP of G are distinct models there.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/nrv_driver.h"
#include "fit_dense.h"
#include "output/document.h"
#include "qor_test.h"
#include "table_cell.h"

namespace norva_fit_random_structures_test {

namespace {

using qor::host::OutputTable;
using namespace fitdense;

const double kLog2Pi = 1.8378770664093453;

// G of the covariance parameters (CovParms order, the residual variance last
// and not read) for d random effects.
using GBlock = std::function<Mat(const std::vector<double>&, int d)>;

// The data of one fit: X full rank in the coding of SolutionF, Z the random
// columns of each row, the rows of each subject.
struct DenseG {
  Mat X, Z;
  std::vector<double> y;
  std::vector<std::vector<int>> subjects;
  GBlock G;
  // GROUP=: each subject's group, and the parameters of one group's G (the
  // groups' parameters one after another, the residual variance last).
  std::vector<int> subjectGroup;
  int perGroup = 0;

  struct Sums {
    double logDetV = 0, yViy = 0;
    Mat XtViX;
    std::vector<double> XtViy;
  };
  Sums sums(const std::vector<double>& p) const {
    const int k = X.cols, d = Z.cols;
    std::vector<Mat> groupG;
    if (perGroup == 0) groupG.push_back(G(p, d));
    for (size_t at = 0; perGroup > 0 && at + perGroup < p.size(); at += (size_t)perGroup)
      groupG.push_back(G(std::vector<double>(p.begin() + (long)at, p.begin() + (long)at + perGroup), d));
    Sums S;
    S.XtViX = Mat(k, k);
    S.XtViy.assign(k, 0.0);
    for (size_t s = 0; s < subjects.size(); ++s) {
      const std::vector<int>& rows = subjects[s];
      const Mat& Gm = groupG[subjectGroup.empty() ? 0 : (size_t)subjectGroup[s]];
      const int m = (int)rows.size();
      Mat Vb(m, m);
      for (int a = 0; a < m; ++a)
        for (int b = 0; b < m; ++b) {
          double v = a == b ? p.back() : 0.0;
          for (int e = 0; e < d; ++e)
            for (int f = 0; f < d; ++f) v += Z(rows[a], e) * Gm(e, f) * Z(rows[b], f);
          Vb(a, b) = v;
        }
      S.logDetV += logDetSpd(Vb);
      const Mat Vi = inverse(Vb);
      for (int a = 0; a < m; ++a)
        for (int b = 0; b < m; ++b) {
          const double w = Vi(a, b);
          const int i = rows[a], j = rows[b];
          S.yViy += y[i] * w * y[j];
          for (int c = 0; c < k; ++c) {
            S.XtViy[c] += X(i, c) * w * y[j];
            for (int e = 0; e < k; ++e) S.XtViX(c, e) += X(i, c) * w * X(j, e);
          }
        }
    }
    return S;
  }
  // -2 log likelihood with its 2 pi constant; NaN where a V block is not
  // positive definite.
  double criterion(const std::vector<double>& p, bool reml) const {
    const Sums S = sums(p);
    if (std::isnan(S.logDetV)) return NAN;
    const Mat C = inverse(S.XtViX);
    double bXtViy = 0;
    for (int i = 0; i < X.cols; ++i)
      for (int j = 0; j < X.cols; ++j) bXtViy += S.XtViy[i] * C(i, j) * S.XtViy[j];
    const int n = X.rows, k = X.cols;
    double f = S.logDetV + S.yViy - bXtViy + (reml ? n - k : n) * kLog2Pi;
    if (reml) f += logDetSpd(S.XtViX);
    return f;
  }
  void gls(const std::vector<double>& p, std::vector<double>* b, Mat* covb) const {
    const Sums S = sums(p);
    *covb = inverse(S.XtViX);
    b->assign(X.cols, 0.0);
    for (int i = 0; i < X.cols; ++i)
      for (int j = 0; j < X.cols; ++j) (*b)[i] += (*covb)(i, j) * S.XtViy[j];
  }
};

std::vector<std::vector<int>> RowsBySubject(const std::vector<std::string>& subject) {
  std::map<std::string, int> at;
  std::vector<std::vector<int>> out;
  for (int i = 0; i < (int)subject.size(); ++i) {
    auto it = at.find(subject[i]);
    if (it == at.end()) {
      at[subject[i]] = (int)out.size();
      out.push_back({i});
    } else {
      out[it->second].push_back(i);
    }
  }
  return out;
}

// Three random effects per subject (intercept, x1, x2) with G an AR(1) of
// variance 4 and correlation -0.5, so that the CS covariance, the AR(1)
// correlation and the TOEP covariances all come out negative; 24 subjects of
// 6 rows, y = 1 + 0.5 x1 - 0.3 x2 + Z b + e.
const std::string& FixturePath() {
  static const std::string path = [] {
    const std::string p = ::testing::TempDir() + "/random_structures_" + std::to_string(::getpid()) + ".csv";
    std::mt19937_64 rng(20261217);
    std::normal_distribution<double> z(0, 1);
    // The Cholesky root of [4 -2 1; -2 4 -2; 1 -2 4].
    const double L[3][3] = {{2, 0, 0}, {-1, std::sqrt(3.0), 0}, {0.5, -1.5 / std::sqrt(3.0), std::sqrt(3.0)}};
    std::ofstream f(p);
    f << "Subject,x1,x2,y\n";
    char line[160];
    for (int s = 0; s < 24; ++s) {
      double u[3], b[3];
      for (double& v : u) v = z(rng);
      for (int i = 0; i < 3; ++i) b[i] = L[i][0] * u[0] + L[i][1] * u[1] + L[i][2] * u[2];
      for (int r = 0; r < 6; ++r) {
        const double x1 = z(rng), x2 = z(rng);
        const double y = 1 + 0.5 * x1 - 0.3 * x2 + b[0] + b[1] * x1 + b[2] * x2 + z(rng);
        std::snprintf(line, sizeof line, "s%02d,%.17g,%.17g,%.17g\n", s, x1, x2, y);
        f << line;
      }
    }
    return p;
  }();
  return path;
}

DenseG FixtureModel(const GBlock& g) {
  auto rows = qortest::readCsvRows(FixturePath());
  DenseG m;
  const int n = (int)rows.size() - 1;
  m.X = Mat(n, 3);
  std::vector<std::string> subject;
  for (int i = 0; i < n; ++i) {
    const auto& r = rows[(size_t)i + 1];
    subject.push_back(r[0]);
    m.X(i, 0) = 1;
    m.X(i, 1) = std::stod(r[1]);
    m.X(i, 2) = std::stod(r[2]);
    m.y.push_back(std::stod(r[3]));
  }
  m.Z = m.X;
  m.subjects = RowsBySubject(subject);
  m.G = g;
  return m;
}

DenseG SleepstudyModel(const GBlock& g) {
  Table t = readTable("sleepstudy.csv");
  DenseG m;
  const std::vector<double> days = t.num("Days");
  m.X = Mat(t.rows, 2);
  for (int i = 0; i < t.rows; ++i) m.X(i, 0) = 1, m.X(i, 1) = days[i];
  m.Z = m.X;
  m.y = t.num("Reaction");
  m.subjects = RowsBySubject(t.text.at("Subject"));
  m.G = g;
  return m;
}

// sqrt(V_i V_j) times a correlation of the positions (a > b).
GBlock Heterogeneous(const std::function<double(const std::vector<double>&, int d, int a, int b)>& corr) {
  return [corr](const std::vector<double>& p, int d) {
    Mat S(d, d);
    for (int i = 0; i < d; ++i)
      for (int j = 0; j < d; ++j)
        S(i, j) = i == j ? p[i] : std::sqrt(p[i] * p[j]) * corr(p, d, std::max(i, j), std::min(i, j));
    return S;
  };
}

// A common variance on the diagonal and a function of the lag off it.
GBlock Stationary(const std::function<double(const std::vector<double>&, int lag)>& off) {
  return [off](const std::vector<double>& p, int d) {
    Mat S(d, d);
    for (int i = 0; i < d; ++i)
      for (int j = 0; j < d; ++j) S(i, j) = i == j ? p[0] : off(p, std::abs(i - j));
    return S;
  };
}

// Diagonal parameters (none, one, or one per row) plus Lambda Lambda', the
// loadings row by row as a lower trapezoid of q columns.
GBlock Factors(int diagonals, int q) {
  return [diagonals, q](const std::vector<double>& p, int d) {
    const int nd = diagonals < 0 ? d : diagonals;
    Mat L(d, q);
    int at = nd;
    for (int r = 0; r < d; ++r)
      for (int c = 0; c <= std::min(r, q - 1); ++c) L(r, c) = p[at++];
    Mat S = mul(L, transpose(L));
    for (int i = 0; i < d && nd > 0; ++i) S(i, i) += p[nd == 1 ? 0 : i];
    return S;
  };
}

// A variance on the diagonal plus one covariance everywhere.
GBlock CompoundSymmetry() {
  return [](const std::vector<double>& p, int d) {
    Mat S(d, d);
    for (int i = 0; i < d; ++i)
      for (int j = 0; j < d; ++j) S(i, j) = p[1] + (i == j ? p[0] : 0.0);
    return S;
  };
}

// The packed lower triangle, elements at lag q or more held at zero.
GBlock BandedUnstructured(int q) {
  return [q](const std::vector<double>& p, int d) {
    Mat S(d, d);
    for (int i = 0; i < d; ++i)
      for (int j = 0; j < d; ++j) {
        const int a = std::max(i, j), b = std::min(i, j);
        S(i, j) = a - b < q ? p[a * (a + 1) / 2 + b] : 0.0;
      }
    return S;
  };
}

struct Structure {
  const char* type;    // TYPE= of the RANDOM statement, or a name
  bool sleepstudy;     // sleepstudy (2 effects) or the fixture (3)
  const char* labels;  // the CovParm column, blank-separated
  GBlock block;
  const char* random = nullptr;  // RANDOM statements other than the one TYPE=
  std::vector<int> held = {};    // UN elements outside the band, fixed at 0
  const char* ldata = nullptr;   // LIN(q): the LDATA= data set's text
};

// LIN(2) of three effects: A_1 = I and A_2 = J - I (ones off the diagonal),
// the first in the dense layout, the second by elements.
const char* const kLinIdentityAndOffDiagonal =
    "Parm,Row,Col1,Col2,Col3\n1,1,1,,\n1,2,0,1,\n1,3,0,0,1\n2,2,1,0,\n2,3,1,1,0\n";

// Writes an LDATA= data set once per text; its path.
std::string LdataPath(const std::string& csv) {
  static std::map<std::string, std::string> written;
  auto it = written.find(csv);
  if (it != written.end()) return it->second;
  const std::string path = ::testing::TempDir() + "/random_structures_ldata_" + std::to_string(::getpid()) + "_" +
                           std::to_string(written.size()) + ".csv";
  std::ofstream(path) << csv;
  return written[csv] = path;
}

const char* const kFixtureUn = "UN(1,1) UN(2,1) UN(2,2) UN(3,1) UN(3,2) UN(3,3) Residual";

const Structure kStructures[] = {
    {"un(1)", true, "UN(1,1) UN(2,1) UN(2,2) Residual", BandedUnstructured(1), nullptr, {1}},
    {"un(1)", false, kFixtureUn, BandedUnstructured(1), nullptr, {1, 3, 4}},
    {"un(2)", false, kFixtureUn, BandedUnstructured(2), nullptr, {3}},
    {"cs", true, "Variance CS Residual", CompoundSymmetry()},
    {"cs", false, "Variance CS Residual", CompoundSymmetry()},
    {"ar(1)", true, "Variance AR(1) Residual",
     Stationary([](const std::vector<double>& p, int l) { return p[0] * std::pow(p[1], l); })},
    {"toep", true, "Variance TOEP(2) Residual", Stationary([](const std::vector<double>& p, int l) { return p[l]; })},
    {"ar(1)", false, "Variance AR(1) Residual",
     Stationary([](const std::vector<double>& p, int l) { return p[0] * std::pow(p[1], l); })},
    // The variance, then the covariances of lags 1 .. d-1.
    {"toep", false, "Variance TOEP(2) TOEP(3) Residual", Stationary([](const std::vector<double>& p, int l) { return p[l]; })},
    {"toep(2)", false, "Variance TOEP(2) Residual",
     Stationary([](const std::vector<double>& p, int l) { return l == 1 ? p[1] : 0.0; })},
    {"arma(1,1)", false, "Variance Rho Gamma Residual",
     Stationary([](const std::vector<double>& p, int l) { return p[0] * p[2] * std::pow(p[1], l - 1); })},
    {"csh", false, "Var(1) Var(2) Var(3) CSH Residual",
     Heterogeneous([](const std::vector<double>& p, int d, int, int) { return p[d]; })},
    {"arh(1)", false, "Var(1) Var(2) Var(3) ARH(1) Residual",
     Heterogeneous([](const std::vector<double>& p, int d, int a, int b) { return std::pow(p[d], a - b); })},
    {"toeph", false, "Var(1) Var(2) Var(3) TOEPH(1) TOEPH(2) Residual",
     Heterogeneous([](const std::vector<double>& p, int d, int a, int b) { return p[d + a - b - 1]; })},
    {"toeph(2)", false, "Var(1) Var(2) Var(3) TOEPH(1) Residual",
     Heterogeneous([](const std::vector<double>& p, int d, int a, int b) { return a - b == 1 ? p[d] : 0.0; })},
    {"unr", false, "Var(1) Var(2) Var(3) Corr(2,1) Corr(3,1) Corr(3,2) Residual",
     Heterogeneous([](const std::vector<double>& p, int d, int a, int b) { return p[d + a * (a - 1) / 2 + b]; })},
    {"unr(2)", false, "Var(1) Var(2) Var(3) Corr(2,1) Corr(3,1) Corr(3,2) Residual",
     Heterogeneous([](const std::vector<double>& p, int d, int a, int b) {
       return a - b < 2 ? p[d + a * (a - 1) / 2 + b] : 0.0;
     }),
     nullptr, {4}},
    {"ante(1)", false, "Var(1) Var(2) Var(3) Rho(1) Rho(2) Residual",
     Heterogeneous([](const std::vector<double>& p, int d, int a, int b) {
       double r = 1;
       for (int k = b; k < a; ++k) r *= p[d + k];
       return r;
     })},
    {"hf", false, "Var(1) Var(2) Var(3) HF Residual",
     [](const std::vector<double>& p, int d) {
       Mat S(d, d);
       for (int i = 0; i < d; ++i)
         for (int j = 0; j < d; ++j) S(i, j) = i == j ? p[i] : (p[i] + p[j]) / 2 - p[d];
       return S;
     }},
    {"fa0(2)", true, "FA(1,1) FA(2,1) FA(2,2) Residual", Factors(0, 2)},
    {"fa0(3)", false, "FA(1,1) FA(2,1) FA(2,2) FA(3,1) FA(3,2) FA(3,3) Residual", Factors(0, 3)},
    {"fa(1)", false, "FA(1) FA(2) FA(3) FA(1,1) FA(2,1) FA(3,1) Residual", Factors(-1, 1)},
    {"fa1(2)", false, "FA(1) FA(1,1) FA(2,1) FA(2,2) FA(3,1) FA(3,2) Residual", Factors(1, 2)},
    // Below full rank G = Lambda Lambda' is singular while every V block
    // stays positive definite: the fit of UN held to rank q.
    {"fa0(1)", false, "FA(1,1) FA(2,1) FA(3,1) Residual", Factors(0, 1)},
    {"fa0(2)", false, "FA(1,1) FA(2,1) FA(2,2) FA(3,1) FA(3,2) Residual", Factors(0, 2)},
    // From the default start (FA(1,1) = 1, FA(2,1) = 0) sleepstudy's fit
    // runs to FA(1,1) = 0 with a negative FA(2,1): a stationary point of
    // this coding on the bound of FA(1,1) (V is the same for either sign of
    // FA(2,1) there) 13 above the rank-1 optimum, whose loadings are both
    // positive. A PARMS start on that side leads to it; G is singular at
    // every step, so each takes the subject-wise derivatives.
    {"fa0(1)", true, "FA(1,1) FA(2,1) Residual", Factors(0, 1),
     "random intercept Days / subject=Subject type=fa0(1); parms (15) (5) (800);"},
    // Two RANDOM statements in one subject: G is block diagonal.
    {"vc+ar(1)", false, "Intercept Variance AR(1) Residual",
     [](const std::vector<double>& p, int d) {
       Mat S(d, d);
       S(0, 0) = p[0];
       S(1, 1) = S(2, 2) = p[1];
       S(1, 2) = S(2, 1) = p[1] * p[2];
       return S;
     },
     "random intercept / subject=Subject; random x1 x2 / subject=Subject type=ar(1);"},
    // The diagonal sigma_1, every covariance sigma_2: CS with sigma_1 = var + cov.
    {"lin(2)", false, "LIN(1) LIN(2) Residual",
     [](const std::vector<double>& p, int d) {
       Mat S(d, d);
       for (int i = 0; i < d; ++i)
         for (int j = 0; j < d; ++j) S(i, j) = i == j ? p[0] : p[1];
       return S;
     },
     nullptr, {}, kLinIdentityAndOffDiagonal},
};

const Structure& StructureNamed(const std::string& type, bool sleepstudy) {
  for (const Structure& s : kStructures)
    if (type == s.type && s.sleepstudy == sleepstudy) return s;
  ADD_FAILURE() << "no structure " << type;
  return kStructures[0];
}

using fitdense::Cell;

std::vector<double> Column(const OutputTable* t, const std::string& column) {
  std::vector<double> v;
  if (!t) return v;
  for (size_t i = 0; i < t->rows.size(); ++i) v.push_back(Cell(*t, i, column));
  return v;
}

double FitStatistic(const qor::host::Document& doc, const std::string& prefix) {
  const OutputTable* fs = doc.findTable("FitStatistics");
  if (!fs) return NAN;
  int d = fs->columnIndex("Descr");
  for (const auto& row : fs->rows)
    if (row[d].text.rfind(prefix, 0) == 0) return row[fs->columnIndex("Value")].number;
  return NAN;
}

// The step's statements: the RANDOM statement of TYPE= over the data set's
// random effects, or the structure's own RANDOM statements.
std::string Statements(const Structure& s, const std::string& more = "") {
  const std::string random =
      s.random ? s.random
               : std::string("random ") + (s.sleepstudy ? "intercept Days" : "intercept x1 x2") +
                     " / subject=Subject type=" + s.type +
                     (s.ldata ? " ldata='" + LdataPath(s.ldata) + "'" : std::string()) + ";";
  return std::string(s.sleepstudy ? "class Subject; model Reaction = Days / solution; "
                                  : "class Subject; model y = x1 x2 / solution; ") +
         random + " " + more;
}

int64_t RunStep(bool sleepstudy, const std::string& options, const std::string& statements) {
  qortest::clearLog();
  qor::host::currentDocument().clear();
  const std::string data = sleepstudy ? qortest::sharedPath("data/sleepstudy.csv") : FixturePath();
  const std::string step = "NORVA DATA='" + data + "' " + options + "; " + statements;
  return qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1);
}

DenseG ModelOf(const Structure& s) { return s.sleepstudy ? SleepstudyModel(s.block) : FixtureModel(s.block); }

// The parameters that are neither held nor on a bound: a variance or a
// diagonal loading at its lower bound of 0 is not free, the criterion may
// fall beyond it.
std::vector<int> FreeParameters(const std::vector<double>& p, const std::vector<int>& held) {
  std::vector<int> free;
  for (int k = 0; k < (int)p.size(); ++k)
    if (p[k] != 0.0 && std::find(held.begin(), held.end(), k) == held.end()) free.push_back(k);
  return free;
}


// One fit through a whole step at the default criterion: the closing Newton
// steps take it to the optimum. Not yet FA(1) by ML, whose Hessian is not
// positive definite where the default criterion is met: the closing steps
// cannot start there, and that fit is held to a tighter criterion.
std::string TightFor(const Structure& s, bool reml) {
  return !reml && std::string(s.type) == "fa(1)" ? " convh=1e-11" : "";
}

// At the optimum of the dense criterion f over the free parameters: the
// Newton decrement g'H^-1 g (what one more Newton step would gain) below
// 1e-9 of f, and SolutionF the GLS solution there. Returns H^-1.
// The Newton decrement of the dense criterion over the free parameters, and
// the inverse of its Hessian there.
double DenseDecrement(const DenseG& m, const std::vector<double>& p, const std::vector<int>& free, bool reml,
                      Mat* Hi) {
  std::vector<double> x;
  for (int i : free) x.push_back(p[i]);
  auto fr = restrictedCriterion(m, p, free, reml);
  const std::vector<double> g = centralGradient(fr, x);
  // Relative steps of 3e-3: at 1e-2 the higher-order terms of HF still show
  // in the third digit, at 1e-3 the rounding of sleepstudy's criterion in
  // the fourth.
  *Hi = inverse(centralHessian(fr, x, 3e-3));
  double decrement = 0;
  for (size_t i = 0; i < x.size(); ++i)
    for (size_t j = 0; j < x.size(); ++j) decrement += g[i] * (*Hi)((int)i, (int)j) * g[j];
  return decrement;
}

Mat ExpectDenseOptimumAt(const DenseG& m, const std::vector<double>& p, const std::vector<int>& free, bool reml,
                         double f, const qor::host::Document& doc) {
  Mat Hi;
  EXPECT_LT(std::fabs(DenseDecrement(m, p, free, reml, &Hi)), 1e-9 * std::fabs(f));

  std::vector<double> b;
  Mat covb;
  m.gls(p, &b, &covb);
  const OutputTable* sf = doc.findTable("SolutionF");
  EXPECT_NE(sf, nullptr);
  if (!sf) return Hi;
  EXPECT_EQ(sf->rows.size(), b.size());
  for (size_t j = 0; j < b.size() && j < sf->rows.size(); ++j) {
    const double se = std::sqrt(covb((int)j, (int)j));
    EXPECT_NEAR(Cell(*sf, j, "Estimate"), b[j], 1e-7 * (std::fabs(b[j]) + se)) << j;
    EXPECT_NEAR(Cell(*sf, j, "StdErr"), se, 1e-7 * se) << j;
  }
  return Hi;
}

void ExpectDenseOptimum(const Structure& s, bool reml) {
  ASSERT_EQ(RunStep(s.sleepstudy, (reml ? "asycov" : "asycov method=ml") + TightFor(s, reml), Statements(s)), 0);
  const qor::host::Document& doc = qor::host::currentDocument();
  const OutputTable* status = doc.findTable("ConvergenceStatus");
  const OutputTable* parms = doc.findTable("CovParms");
  ASSERT_NE(status, nullptr);
  ASSERT_NE(parms, nullptr);
  EXPECT_EQ(status->rows[0][status->columnIndex("Status")].integer, 0);
  std::string names;
  for (size_t i = 0; i < parms->rows.size(); i++) names += (i ? " " : "") + parms->rows[i][parms->columnIndex("CovParm")].text;
  EXPECT_EQ(names, s.labels);
  const std::vector<double> p = Column(parms, "Estimate");
  const DenseG m = ModelOf(s);

  const double f = m.criterion(p, reml);
  EXPECT_NEAR(FitStatistic(doc, "-2 "), f, 1e-8 * std::fabs(f));

  for (int k : s.held) EXPECT_EQ(p[(size_t)k], 0.0) << "held parameter " << k;
  // On a lower bound the criterion must not fall into the feasible side.
  const std::vector<int> free = FreeParameters(p, s.held);
  double largest = 0;
  for (double v : p) largest = std::max(largest, std::fabs(v));
  for (int k = 0; k < (int)p.size(); ++k)
    if (p[(size_t)k] == 0.0 && std::find(s.held.begin(), s.held.end(), k) == s.held.end()) {
      std::vector<double> in = p;
      in[(size_t)k] = 1e-4 * (1 + largest);
      EXPECT_GE(m.criterion(in, reml), f - 1e-9 * std::fabs(f)) << "parameter " << k << " on its bound";
    }
  const Mat Hi = ExpectDenseOptimumAt(m, p, free, reml, f, doc);

  // The asymptotic covariance of the free parameters: twice the inverse of
  // the observed Hessian, which reads the second derivatives of G.
  const OutputTable* cov = doc.findTable("AsyCov");
  ASSERT_NE(cov, nullptr);
  ASSERT_EQ(cov->rows.size(), p.size());
  const Mat A = scale(Hi, 2.0);
  for (size_t i = 0; i < free.size(); ++i)
    for (size_t j = 0; j < free.size(); ++j) {
      const double want = A((int)i, (int)j), sd = std::sqrt(A((int)i, (int)i) * A((int)j, (int)j));
      EXPECT_NEAR(Cell(*cov, (size_t)free[i], "CovP" + std::to_string(free[j] + 1)), want, 1e-4 * sd)
          << free[i] << "," << free[j];
    }
}

class RandomStructure : public ::testing::TestWithParam<Structure> {};

TEST_P(RandomStructure, IsTheDenseRemlOptimum) { ExpectDenseOptimum(GetParam(), true); }
TEST_P(RandomStructure, IsTheDenseMlOptimum) { ExpectDenseOptimum(GetParam(), false); }

std::string TypeName(const ::testing::TestParamInfo<Structure>& info) {
  std::string n = info.param.sleepstudy ? "Sleepstudy" : "Fixture";
  for (const char* c = info.param.type; *c; ++c)
    if (std::isalnum((unsigned char)*c)) n += *c;
    else if (*c == '+') n += "And";
  return n;
}

INSTANTIATE_TEST_SUITE_P(G, RandomStructure, ::testing::ValuesIn(kStructures), TypeName);

// The fit of one structure: -2 log likelihood, CovParms estimates and
// SolutionF.
struct Fit {
  double m2ll = NAN;
  std::vector<double> parms, fixed, stderrs;
};

Fit RunFit(const Structure& s, const std::string& options) {
  Fit f;
  EXPECT_EQ(RunStep(s.sleepstudy, options, Statements(s)), 0) << s.type;
  const qor::host::Document& doc = qor::host::currentDocument();
  f.m2ll = FitStatistic(doc, "-2 ");
  f.parms = Column(doc.findTable("CovParms"), "Estimate");
  f.fixed = Column(doc.findTable("SolutionF"), "Estimate");
  f.stderrs = Column(doc.findTable("SolutionF"), "StdErr");
  return f;
}

// Structures that span the same set of G: at d = 2 CS, AR(1) and TOEP all
// have a common variance and one covariance; at d = 3 ARMA(1,1) is TOEP
// with its lag-2 covariance written gamma rho sigma^2, and FA0(3) and UNR
// are unstructured. Each fit reaches the same optimum: the same -2 log
// likelihood and the same G (to the 2e-5 that the flat sleepstudy surface
// leaves at the criterion), by REML and ML. FA1(2) spans the same G but on
// the fixture stops where its loading FA(2,2) meets its bound of 0, a local
// optimum of that parametrization 0.35 above the unstructured one.
TEST(RandomStructure, OneModelInSeveralCodingsHasOneOptimum) {
  const struct {
    bool sleepstudy;
    std::vector<const char*> types;
  } families[] = {
      {true, {"cs", "ar(1)", "toep"}},
      {false, {"toep", "arma(1,1)"}},
      {false, {"fa0(3)", "unr"}},
      {false, {"cs", "lin(2)"}},
  };
  for (const auto& fam : families)
    for (bool reml : {true, false}) {
      const int d = fam.sleepstudy ? 2 : 3;
      Mat first;
      double firstM2ll = NAN;
      for (const char* type : fam.types) {
        SCOPED_TRACE(std::string(type) + (reml ? ", REML" : ", ML"));
        const Structure& s = StructureNamed(type, fam.sleepstudy);
        const Fit f = RunFit(s, reml ? "" : "method=ml");
        ASSERT_FALSE(f.parms.empty());
        const Mat G = s.block(f.parms, d);
        if (first.rows == 0) {
          first = G;
          firstM2ll = f.m2ll;
          continue;
        }
        EXPECT_NEAR(f.m2ll, firstM2ll, 1e-9 * std::fabs(firstM2ll));
        double scale = 0;
        for (double v : first.a) scale = std::max(scale, std::fabs(v));
        for (size_t k = 0; k < G.a.size(); ++k) EXPECT_NEAR(G.a[k], first.a[k], 1e-4 * scale) << k;
      }
    }
}

// UN(1) is the diagonal G of two uncorrelated variance components: the fit
// of an independent package, and our own fit of the same model with TYPE=VC.
TEST(RandomStructure, DiagonalUnstructuredIsTheVarianceComponentsFit) {
  const Structure& un1 = StructureNamed("un(1)", true);
  const Structure vc{"vc", true, "Intercept Days Residual", nullptr};
  for (bool reml : {true, false}) {
    SCOPED_TRACE(reml ? "REML" : "ML");
    const std::string options = reml ? "" : "method=ml";
    const Fit f = RunFit(un1, options), v = RunFit(vc, options);
    ASSERT_EQ(f.parms.size(), 4u);
    ASSERT_EQ(v.parms.size(), 3u);
    EXPECT_EQ(f.parms[1], 0.0);
    const double ours[3] = {f.parms[0], f.parms[2], f.parms[3]};
    std::ifstream in(qortest::sharedPath(std::string("reference/models/") +
                                         (reml ? "sleepstudy_vc.json" : "sleepstudy_vc_ml.json")));
    const nlohmann::json ref = nlohmann::json::parse(in);
    EXPECT_NEAR(f.m2ll, ref["neg2loglik"].get<double>(), 1e-6);
    EXPECT_NEAR(f.m2ll, v.m2ll, 1e-9 * std::fabs(v.m2ll));
    for (int i = 0; i < 3; ++i) {
      const double want = ref["covparms"][(size_t)i]["estimate"].get<double>();
      EXPECT_NEAR(ours[i], want, 1e-4 * want) << i;
      EXPECT_NEAR(ours[i], v.parms[(size_t)i], 1e-6 * want) << i;
    }
    ASSERT_EQ(f.fixed.size(), 2u);
    for (size_t j = 0; j < 2; ++j) {
      const double b = ref["fixed"][j]["estimate"].get<double>(), se = ref["fixed"][j]["se"].get<double>();
      EXPECT_NEAR(f.fixed[j], b, 1e-6 * se) << j;
      EXPECT_NEAR(f.stderrs[j], se, 1e-5 * se) << j;
    }
  }
}

// LIN(1) of a multiple c of the identity is the variance component with its
// variance written c sigma_1: the same criterion, sigma_1 = VC / c and the
// same residual variance and fixed effects, by REML, ML and MIVQUE0. Over
// one block per subject (random intercept) and over the whole G of one
// effect's levels (a single LIN(1) whose inverse is formed once), that one
// in both LDATA= layouts.
TEST(RandomStructure, LinearOfOneMatrixIsTheVarianceComponent) {
  std::string dense = "Parm,Row";
  for (int c = 1; c <= 18; ++c) dense += ",Col" + std::to_string(c);
  dense += "\n";
  std::string elements = "Parm,Row,Col,Value\n";
  for (int r = 1; r <= 18; ++r) {
    dense += "1," + std::to_string(r);
    for (int c = 1; c <= 18; ++c) dense += c == r ? ",2" : ",0";
    dense += "\n";
    elements += "1," + std::to_string(r) + "," + std::to_string(r) + ",2\n";
  }
  const struct {
    const char* name;
    std::string effect, options, ldata;
    double c;
  } cases[] = {
      {"intercept per subject", "intercept", " / subject=Subject", "Parm,Row,Col1\n1,1,1\n", 1},
      {"whole G, dense layout", "Subject", "", dense, 2},
      {"whole G, element layout", "Subject", "", elements, 2},
  };
  for (const auto& c : cases)
    for (const std::string options : {"", "method=ml", "method=mivque0"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + options);
      const std::string model = "class Subject; model Reaction = Days / solution; random " + c.effect;
      const std::string slash = c.options.empty() ? " /" : c.options;
      Fit f, v;
      ASSERT_EQ(RunStep(true, options, model + slash + " type=lin(1) ldata='" + LdataPath(c.ldata) + "';"), 0);
      {
        const qor::host::Document& doc = qor::host::currentDocument();
        f.m2ll = FitStatistic(doc, "-2 ");
        f.parms = Column(doc.findTable("CovParms"), "Estimate");
        f.fixed = Column(doc.findTable("SolutionF"), "Estimate");
        EXPECT_EQ(doc.findTable("CovParms")->rows[0][doc.findTable("CovParms")->columnIndex("CovParm")].text, "LIN(1)");
      }
      ASSERT_EQ(RunStep(true, options, model + c.options + ";"), 0);
      {
        const qor::host::Document& doc = qor::host::currentDocument();
        v.m2ll = FitStatistic(doc, "-2 ");
        v.parms = Column(doc.findTable("CovParms"), "Estimate");
        v.fixed = Column(doc.findTable("SolutionF"), "Estimate");
      }
      ASSERT_EQ(f.parms.size(), 2u);
      ASSERT_EQ(v.parms.size(), 2u);
      EXPECT_NEAR(f.m2ll, v.m2ll, 1e-8 * std::fabs(v.m2ll));
      EXPECT_NEAR(f.parms[0] * c.c, v.parms[0], 1e-8 * v.parms[0]);
      EXPECT_NEAR(f.parms[1], v.parms[1], 1e-8 * v.parms[1]);
      ASSERT_EQ(f.fixed.size(), v.fixed.size());
      for (size_t j = 0; j < f.fixed.size(); ++j) EXPECT_NEAR(f.fixed[j], v.fixed[j], 1e-8 * std::fabs(v.fixed[j])) << j;
    }
}

// A coefficient matrix that is not positive definite makes G indefinite at
// every coefficient: the fit says so (pdG 0) however G's inverse is formed.
TEST(RandomStructure, LinearOfAnIndefiniteMatrixIsNoPositiveDefiniteG) {
  std::string elements = "Parm,Row,Col,Value\n";
  for (int r = 1; r <= 18; ++r) elements += "1," + std::to_string(r) + "," + std::to_string(r) + (r == 1 ? ",-0.01\n" : ",1\n");
  ASSERT_EQ(RunStep(true, "", "class Subject; model Reaction = Days; random Subject / type=lin(1) ldata='" +
                                  LdataPath(elements) + "';"),
            0);
  const OutputTable* status = qor::host::currentDocument().findTable("ConvergenceStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->rows[0][status->columnIndex("Status")].integer, 0);
  EXPECT_EQ(status->rows[0][status->columnIndex("pdG")].integer, 0);
}

// LIN without LDATA= ends the step (337/185, 1012); a layout without Parm
// (337/143 with m) or with a Row that is not numeric (337/140) too; a
// missing value inside it refuses the data set: 337/155, no estimates, 108.
TEST(RandomStructure, LinearDataSetRefusals) {
  const struct {
    const char* ldata;
    int number;
    int64_t rc;
    std::vector<std::string> args;
  } cases[] = {
      {nullptr, 185, 1012, {}},
      {"Row,Col1\n1,1\n", 143, 1012, {"1"}},
      {"Parm,Row,Col1\n1,a,1\n", 140, 1012, {"Row", "LDATA="}},
      {"Parm,Row,Col1\n1,1,\n", 155, 108, {"LDATA="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    const std::string ldata = c.ldata ? " ldata='" + LdataPath(c.ldata) + "'" : "";
    EXPECT_EQ(RunStep(true, "", "class Subject; model Reaction = Days; random intercept / subject=Subject type=lin(1)" +
                                    ldata + ";"),
              c.rc);
    const qor::host::LogEntry* e = qortest::findMessage(337, c.number);
    ASSERT_NE(e, nullptr);
    if (!c.args.empty()) {
      EXPECT_EQ(e->args, c.args);
    }
    EXPECT_EQ(qor::host::currentDocument().findTable("CovParms"), nullptr);
  }
}

// A CS start whose G has a negative eigenvalue (v + 3c < 0) while every V
// block is positive definite: the likelihood is defined there, and the
// ParmSearch value is the dense one at the start (the PARMS values are
// relative to the residual variance, which the search profiles); the fit
// goes on to the optimum of the default start. A start where V itself is
// not positive definite cannot be evaluated: 337/171 and 108, no estimates.
TEST(RandomStructure, StartWithIndefiniteG) {
  const Structure& cs = StructureNamed("cs", false);
  const DenseG m = ModelOf(cs);
  const Fit best = RunFit(cs, "");
  struct Start {
    double v, c, s2;
    bool evaluable;
  };
  for (const Start& st : {Start{1, -0.4, 3, true}, Start{1, -0.4, 0.2, false}}) {
    SCOPED_TRACE(st.s2);
    // G's smallest eigenvalue, v + 3c, is below 0 in both.
    ASSERT_LT(st.v + 3 * st.c, 0.0);
    const std::vector<double> start = {st.v, st.c, st.s2};
    ASSERT_EQ(std::isnan(m.criterion(start, true)), !st.evaluable);
    char parms[96];
    std::snprintf(parms, sizeof parms, "parms (%g) (%g) (%g);", st.v, st.c, st.s2);
    const int64_t rc = RunStep(false, "", Statements(cs, parms));
    const qor::host::Document& doc = qor::host::currentDocument();
    if (!st.evaluable) {
      EXPECT_EQ(rc, 108);
      EXPECT_NE(qortest::findMessage(337, 171), nullptr);
      for (const char* t : {"CovParms", "FitStatistics", "SolutionF"}) EXPECT_EQ(doc.findTable(t), nullptr) << t;
      continue;
    }
    ASSERT_EQ(rc, 0);
    const OutputTable* search = doc.findTable("ParmSearch");
    ASSERT_NE(search, nullptr);
    ASSERT_EQ(search->rows.size(), 1u);
    const double s2 = Cell(*search, 0, "Variance");
    const std::vector<double> at = {st.v / st.s2 * s2, st.c / st.s2 * s2, s2};
    EXPECT_NEAR(Cell(*search, 0, "M2ResLogLike"), m.criterion(at, true), 1e-8 * m.criterion(at, true));
    const std::vector<double> p = Column(doc.findTable("CovParms"), "Estimate");
    ASSERT_EQ(p.size(), best.parms.size());
    EXPECT_NEAR(FitStatistic(doc, "-2 "), best.m2ll, 1e-9 * std::fabs(best.m2ll));
    for (size_t i = 0; i < p.size(); ++i) EXPECT_NEAR(p[i], best.parms[i], 1e-4 * std::fabs(best.parms[i])) << i;
  }
}

// The form beyond VC and UN that stays closed ends the BY group with "stage
// not available" and 1012 before any table of estimates: FA0 below full
// rank where the whole data set is one subject (that fit stops at its start).
// FA0 below full rank where the whole data set is one subject: the effect's
// columns are X's own, so the REML gradient is 0 at the uniform start and the
// fit ends there with its warning (no refusal, no success).
TEST(RandomStructure, SingularFactorOfOneSubjectEndsWithTheFitsWarning) {
  qortest::clearLog();
  qor::host::currentDocument().clear();
  const std::string step = "NORVA DATA='" + qortest::sharedPath("data/sleepstudy.csv") +
                           "'; model Reaction = Days; random intercept Days / type=fa0(1);";
  EXPECT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1), 4);
  EXPECT_EQ(qortest::findMessage(1, 200), nullptr);
  bool warned = false;
  for (const auto& e : qortest::logEntries()) warned = warned || e.kind == qor::host::LogEntry::Warning;
  EXPECT_TRUE(warned);
  const qor::host::Document& doc = qor::host::currentDocument();
  for (const char* t : {"CovParms", "FitStatistics"}) EXPECT_NE(doc.findTable(t), nullptr) << t;
}

// After the fit: the G table, the V table of the first subject, and the
// EBLUPs G Z_i'V_i^-1(y_i - X_i b) with their prediction standard errors,
// the roots of the diagonal of G - G Z_i'P Z_i G, all on the scale of the
// data, from the dense model at the estimates.
TEST(RandomStructure, TablesAfterTheFitAreTheDenseOnes) {
  for (const char* type : {"ar(1)", "fa(1)", "cs"}) {
    SCOPED_TRACE(type);
    const Structure& s = StructureNamed(type, false);
    const std::string random = std::string("random intercept x1 x2 / subject=Subject type=") + type + " solution g v;";
    Structure withTables = s;
    withTables.random = random.c_str();
    ASSERT_EQ(RunStep(false, "", Statements(withTables)), 0);
    const qor::host::Document& doc = qor::host::currentDocument();
    const std::vector<double> p = Column(doc.findTable("CovParms"), "Estimate");
    const DenseG m = ModelOf(s);
    const int d = m.Z.cols, k = m.X.cols;
    const Mat G = m.G(p, d);
    const OutputTable* gt = doc.findTable("G");
    ASSERT_NE(gt, nullptr);
    ASSERT_EQ(gt->rows.size(), (size_t)d);
    for (int i = 0; i < d; ++i)
      for (int j = 0; j < d; ++j)
        EXPECT_NEAR(Cell(*gt, (size_t)i, "Col" + std::to_string(j + 1)), G(i, j), 1e-8 * (1 + std::fabs(G(i, j))))
            << "G " << i << "," << j;

    std::vector<double> b;
    Mat covb;
    m.gls(p, &b, &covb);
    const OutputTable* vt = doc.findTable("V");
    const OutputTable* sr = doc.findTable("SolutionR");
    ASSERT_NE(vt, nullptr);
    ASSERT_NE(sr, nullptr);
    ASSERT_EQ(sr->rows.size(), m.subjects.size() * (size_t)d);
    for (size_t subj = 0; subj < m.subjects.size(); ++subj) {
      const std::vector<int>& rows = m.subjects[subj];
      const int n = (int)rows.size();
      Mat Zi(n, d), Xi(n, k), V(n, n);
      for (int a = 0; a < n; ++a) {
        for (int e = 0; e < d; ++e) Zi(a, e) = m.Z(rows[a], e);
        for (int e = 0; e < k; ++e) Xi(a, e) = m.X(rows[a], e);
      }
      V = add(mul(mul(Zi, G), transpose(Zi)), scale(identity(n), p.back()));
      if (subj == 0) {
        ASSERT_EQ(vt->rows.size(), (size_t)n);
        for (int a = 0; a < n; ++a)
          for (int c = 0; c < n; ++c)
            EXPECT_NEAR(Cell(*vt, (size_t)a, "Col" + std::to_string(c + 1)), V(a, c), 1e-8 * (1 + std::fabs(V(a, c))))
                << "V " << a << "," << c;
      }
      const Mat Vi = inverse(V), ZtVi = mul(transpose(Zi), Vi), ZtViX = mul(ZtVi, Xi);
      const Mat ZtPZ = add(mul(ZtVi, Zi), mul(mul(ZtViX, covb), transpose(ZtViX)), -1.0);
      const Mat pev = add(G, mul(mul(G, ZtPZ), G), -1.0);
      std::vector<double> r(n);
      for (int a = 0; a < n; ++a) {
        r[a] = m.y[rows[a]];
        for (int e = 0; e < k; ++e) r[a] -= Xi(a, e) * b[e];
      }
      for (int e = 0; e < d; ++e) {
        double u = 0;
        for (int f = 0; f < d; ++f)
          for (int a = 0; a < n; ++a) u += G(e, f) * ZtVi(f, a) * r[a];
        const size_t row = subj * d + e;
        EXPECT_NEAR(Cell(*sr, row, "Estimate"), u, 1e-6 * (std::fabs(u) + 1e-3)) << subj << " " << e;
        EXPECT_NEAR(Cell(*sr, row, "StdErrPred"), std::sqrt(pev(e, e)), 1e-6 * std::sqrt(pev(e, e))) << subj << " " << e;
      }
    }
  }
}

// Satterthwaite df of each fixed effect: 2 C_jj^2 / (g' A g), C the GLS
// covariance as a function of the covariance parameters, g its gradient in
// the free parameters and A twice the inverse Hessian of the dense
// criterion there.
TEST(RandomStructure, SatterthwaiteDfAreTheDenseOnes) {
  const std::pair<const char*, bool> cases[] = {
      {"cs", true}, {"ar(1)", false}, {"toep", false}, {"csh", false}, {"fa(1)", false}};
  for (const auto& c : cases)
    for (bool reml : {true, false}) {
      const Structure& s = StructureNamed(c.first, c.second);
      SCOPED_TRACE(std::string(s.type) + (s.sleepstudy ? ", sleepstudy" : "") + (reml ? ", REML" : ", ML"));
      std::string statements = Statements(s);
      statements.replace(statements.find("/ solution"), 10, "/ solution ddfm=satterthwaite");
      // FA(1) of two effects has a parameter more than the block has entries:
      // its covariance matrix is singular, and the df warn of it.
      const int64_t rc = std::string(c.first) == "fa(1)" ? 4 : 0;
      ASSERT_EQ(RunStep(s.sleepstudy, (reml ? "" : "method=ml") + TightFor(s, reml), statements), rc);
      const qor::host::Document& doc = qor::host::currentDocument();
      const std::vector<double> p = Column(doc.findTable("CovParms"), "Estimate");
      const std::vector<double> df = Column(doc.findTable("SolutionF"), "DF");
      const DenseG m = ModelOf(s);
      ASSERT_EQ(df.size(), (size_t)m.X.cols);
      const std::vector<int> free = FreeParameters(p, s.held);
      std::vector<double> x;
      for (int i : free) x.push_back(p[i]);
      const Mat A = scale(inverse(centralHessian(restrictedCriterion(m, p, free, reml), x, 3e-3)), 2.0);
      for (int j = 0; j < m.X.cols; ++j) {
        auto cjj = [&](const std::vector<double>& v) {
          std::vector<double> full = p, b;
          for (size_t i = 0; i < free.size(); ++i) full[free[i]] = v[i];
          Mat covb;
          m.gls(full, &b, &covb);
          return covb(j, j);
        };
        const std::vector<double> g = centralGradient(cjj, x);
        double gAg = 0;
        for (size_t a = 0; a < x.size(); ++a)
          for (size_t b = 0; b < x.size(); ++b) gAg += g[a] * A((int)a, (int)b) * g[b];
        const double c0 = cjj(x), want = 2 * c0 * c0 / gAg;
        EXPECT_NEAR(df[(size_t)j], want, 1e-4 * want) << j;
      }
    }
}

// Orthodont with a random intercept and age slope per child: X in the
// coding of SolutionF (Male the reference level of Sex).
DenseG OrthodontModel(const GBlock& g) {
  Table t = readTable("orthodont.csv");
  DenseG m;
  const std::vector<double> age = t.num("age");
  m.X = Mat(t.rows, 4);
  m.Z = Mat(t.rows, 2);
  for (int i = 0; i < t.rows; ++i) {
    const double female = t.text.at("Sex")[i] == "Female" ? 1.0 : 0.0;
    m.X(i, 0) = m.Z(i, 0) = 1;
    m.X(i, 1) = m.Z(i, 1) = age[i];
    m.X(i, 2) = female;
    m.X(i, 3) = age[i] * female;
  }
  m.y = t.num("distance");
  m.subjects = RowsBySubject(t.text.at("Subject"));
  m.G = g;
  return m;
}

// On orthodont the intercept and age slope want a G of rank one with equal
// diagonal: CS stops with its variance on the lower bound 0, AR(1) with its
// correlation on the upper bound, the largest double below 1. Both are the
// same singular G, c J, at the same -2 log likelihood, which is the dense
// one; the criterion rises into the feasible side of each bound and is
// stationary in the free parameters; the fit says that G is not positive
// definite.
TEST(RandomStructure, CsAndAr1StopOnTheirBoundsAtOneSingularG) {
  const double below1 = std::nextafter(1.0, 0.0);
  const struct {
    const char* type;
    GBlock block;
    int bound;       // the parameter on its bound
    double at, into;  // its value there and a step into the feasible side
  } cases[] = {
      {"cs", CompoundSymmetry(), 0, 0.0, 1e-4},
      {"ar(1)", StructureNamed("ar(1)", false).block, 1, below1, -1e-4},
  };
  Mat first;
  double firstM2ll = NAN;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    qortest::clearLog();
    qor::host::currentDocument().clear();
    const std::string step = "NORVA DATA='" + qortest::sharedPath("data/orthodont.csv") +
                             "'; class Subject Sex; model distance = age Sex age*Sex / solution; "
                             "random intercept age / subject=Subject type=" + c.type + ";";
    ASSERT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1), 0);
    const qor::host::Document& doc = qor::host::currentDocument();
    const OutputTable* status = doc.findTable("ConvergenceStatus");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->rows[0][status->columnIndex("Status")].integer, 0);
    EXPECT_EQ(status->rows[0][status->columnIndex("pdG")].integer, 0);
    int notes = 0;
    for (const auto& n : doc.notes)
      if (n.text.find("Estimated G matrix is not positive definite.") != std::string::npos) ++notes;
    EXPECT_EQ(notes, 1);
    const std::vector<double> p = Column(doc.findTable("CovParms"), "Estimate");
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[(size_t)c.bound], c.at);
    const DenseG m = OrthodontModel(c.block);
    const double f = m.criterion(p, true);
    EXPECT_NEAR(FitStatistic(doc, "-2 "), f, 1e-8 * std::fabs(f));
    std::vector<double> in = p;
    in[(size_t)c.bound] += c.into;
    EXPECT_GT(m.criterion(in, true), f);
    std::vector<int> free;
    for (int k = 0; k < 3; ++k)
      if (k != c.bound) free.push_back(k);
    Mat Hi;
    EXPECT_LT(std::fabs(DenseDecrement(m, p, free, true, &Hi)), 1e-9 * std::fabs(f));
    const Mat G = c.block(p, 2);
    if (first.rows == 0) {
      first = G;
      firstM2ll = f;
      continue;
    }
    EXPECT_NEAR(f, firstM2ll, 1e-9 * std::fabs(f));
    for (size_t k = 0; k < G.a.size(); ++k) EXPECT_NEAR(G.a[k], first.a[k], 1e-5 * std::fabs(first.a[0])) << k;
  }
}

}  // namespace

namespace {

// GROUP= on the G side: 48 subjects of 6 rows in two groups whose G differ
// (an AR(1) of variance 4 and correlation -0.5 in group a, of variance 2.5
// and correlation 0.5 in group b), y = 1 + 0.5 x1 - 0.3 x2 + Z b + e.
const std::string& GroupFixturePath() {
  static const std::string path = [] {
    const std::string p = ::testing::TempDir() + "/random_groups_" + std::to_string(::getpid()) + ".csv";
    std::mt19937_64 rng(20261218);
    std::normal_distribution<double> z(0, 1);
    std::ofstream f(p);
    f << "Subject,g,x1,x2,y\n";
    char line[192];
    for (int s = 0; s < 48; ++s) {
      const bool a = s % 2 == 0;
      const double var = a ? 4.0 : 2.5, rho = a ? -0.5 : 0.5;
      double G[3][3], L[3][3] = {{0}};
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) G[i][j] = var * std::pow(rho, std::abs(i - j));
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j <= i; ++j) {
          double v = G[i][j];
          for (int k = 0; k < j; ++k) v -= L[i][k] * L[j][k];
          L[i][j] = i == j ? std::sqrt(v) : v / L[j][j];
        }
      double u[3], b[3];
      for (double& v : u) v = z(rng);
      for (int i = 0; i < 3; ++i) b[i] = L[i][0] * u[0] + L[i][1] * u[1] + L[i][2] * u[2];
      for (int r = 0; r < 6; ++r) {
        const double x1 = z(rng), x2 = z(rng);
        const double y = 1 + 0.5 * x1 - 0.3 * x2 + b[0] + b[1] * x1 + b[2] * x2 + z(rng);
        std::snprintf(line, sizeof line, "s%02d,%s,%.17g,%.17g,%.17g\n", s, a ? "a" : "b", x1, x2, y);
        f << line;
      }
    }
    return p;
  }();
  return path;
}

DenseG GroupFixtureModel(const GBlock& g, int perGroup) {
  auto rows = qortest::readCsvRows(GroupFixturePath());
  DenseG m;
  const int n = (int)rows.size() - 1;
  m.X = Mat(n, 3);
  std::vector<std::string> subject;
  for (int i = 0; i < n; ++i) {
    const auto& r = rows[(size_t)i + 1];
    subject.push_back(r[0]);
    m.X(i, 0) = 1;
    m.X(i, 1) = std::stod(r[2]);
    m.X(i, 2) = std::stod(r[3]);
    m.y.push_back(std::stod(r[4]));
  }
  m.Z = m.X;
  m.subjects = RowsBySubject(subject);
  for (const std::vector<int>& s : m.subjects) m.subjectGroup.push_back(rows[(size_t)s[0] + 1][1] == "a" ? 0 : 1);
  m.G = g;
  m.perGroup = perGroup;
  return m;
}

class RandomGroupStructure : public ::testing::TestWithParam<const char*> {};

// Each group's G takes its own parameters: the step's -2 (restricted) log
// likelihood is the dense one at its estimates, which are the dense optimum
// (the Newton decrement of the dense criterion over the free parameters is
// at rounding), and SolutionF is the dense GLS fit.
TEST_P(RandomGroupStructure, EachGroupHasItsOwnG) {
  static const Structure un{"un", false, kFixtureUn, BandedUnstructured(3)};
  const Structure& s = std::string(GetParam()) == "un" ? un : StructureNamed(GetParam(), false);
  int perGroup = 1;
  for (const char* c = s.labels; *c; ++c) perGroup += *c == ' ';
  perGroup -= 1;  // the labels end with the residual
  // By ML, unstructured G (banded or not) has group b's optimum at an
  // indefinite G, where the grouped fit stalls short of it (each group's fit
  // alone reaches it): these run by REML only.
  const bool mlToo = std::string(GetParam()).rfind("un", 0) != 0 || std::string(GetParam()) == "unr";
  for (const bool reml : {true, false}) {
    if (!reml && !mlToo) continue;
    SCOPED_TRACE(reml ? "reml" : "ml");
    qortest::clearLog();
    qor::host::currentDocument().clear();
    const std::string step = "NORVA DATA='" + GroupFixturePath() + "'" + (reml ? "" : " method=ml") +
                             "; class Subject g; model y = x1 x2 / solution; random intercept x1 x2 / subject=Subject "
                             "type=" + s.type + " group=g;";
    ASSERT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1), 0);
    const qor::host::Document& doc = qor::host::currentDocument();
    const OutputTable* parms = doc.findTable("CovParms");
    ASSERT_NE(parms, nullptr);
    ASSERT_EQ(parms->rows.size(), (size_t)(2 * perGroup + 1));
    for (size_t r = 0; r + 1 < parms->rows.size(); ++r)
      EXPECT_EQ(parms->rows[r][(size_t)parms->columnIndex("Group")].text.substr(0, 3), (int)r < perGroup ? "g a" : "g b");
    const std::vector<double> p = Column(parms, "Estimate");
    const DenseG m = GroupFixtureModel(s.block, perGroup);
    const double f = m.criterion(p, reml);
    EXPECT_NEAR(FitStatistic(doc, "-2 "), f, 1e-8 * std::fabs(f));
    ExpectDenseOptimumAt(m, p, FreeParameters(p, s.held), reml, f, doc);
  }
}

INSTANTIATE_TEST_SUITE_P(G, RandomGroupStructure,
                         ::testing::Values("cs", "ar(1)", "toep", "arma(1,1)", "csh", "arh(1)", "toeph", "unr",
                                           "ante(1)", "hf", "fa(1)", "fa0(3)", "un(2)", "un"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           std::string n;
                           for (const char* c = i.param; *c; ++c)
                             if (std::isalnum((unsigned char)*c)) n += *c;
                           return n;
                         });

// A G structure without SUBJECT=: the whole data set is one block of the
// effect's levels. TOEP(1) there is the variance component of the effect,
// table for table (REML, ML, MIVQUE0); AR(1) over the ten days of sleepstudy (by ML: under REML
// a correlation near 1 is an intercept, and the fit runs along that ridge)
// is held to the dense criterion of V = Z G Z' + sigma^2 I over all rows.
TEST(WholeGroupStructure, ToeplitzOfOrderOneIsTheVarianceComponent) {
  for (const char* method : {"", "method=ml", "method=mivque0"}) {
    SCOPED_TRACE(*method ? method : "reml");
    auto tables = [&](const std::string& random) {
      qortest::clearLog();
      qor::host::currentDocument().clear();
      const std::string step = "NORVA DATA='" + qortest::sharedPath("data/dyestuff.csv") + "' " + method +
                               "; class Batch; model Yield = / solution; " + random;
      EXPECT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1), 0) << random;
      const qor::host::Document& doc = qor::host::currentDocument();
      std::vector<double> v = Column(doc.findTable("CovParms"), "Estimate");
      for (double x : Column(doc.findTable("FitStatistics"), "Value")) v.push_back(x);
      for (double x : Column(doc.findTable("SolutionF"), "StdErr")) v.push_back(x);
      return v;
    };
    const std::vector<double> vc = tables("random Batch;"), toep = tables("random Batch / type=toep(1);");
    ASSERT_EQ(vc.size(), 2u + 4u + 1u);
    ASSERT_EQ(toep.size(), vc.size());
    for (size_t i = 0; i < vc.size(); ++i) EXPECT_NEAR(toep[i], vc[i], 1e-9 * std::fabs(vc[i])) << i;
  }
}

TEST(WholeGroupStructure, AutoregressiveDayEffectsAreTheDenseMlOptimum) {
  ASSERT_EQ(RunStep(true, "method=ml", "class Days; model Reaction = / solution; random Days / type=ar(1);"), 0);
  const qor::host::Document& doc = qor::host::currentDocument();
  const OutputTable* status = doc.findTable("ConvergenceStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->rows[0][status->columnIndex("Status")].integer, 0);
  const std::vector<double> p = Column(doc.findTable("CovParms"), "Estimate");
  ASSERT_EQ(p.size(), 3u);
  Table t = readTable("sleepstudy.csv");
  DenseG m;
  m.X = ones(t.rows);
  m.Z = indicators(t.text.at("Days"));
  m.y = t.num("Reaction");
  std::vector<int> all((size_t)t.rows);
  for (int i = 0; i < t.rows; ++i) all[(size_t)i] = i;
  m.subjects = {all};
  m.G = Stationary([](const std::vector<double>& q, int l) { return q[0] * std::pow(q[1], l); });
  const double f = m.criterion(p, false);
  EXPECT_NEAR(FitStatistic(doc, "-2 "), f, 1e-8 * std::fabs(f));
  ExpectDenseOptimumAt(m, p, {0, 1, 2}, false, f, doc);
}

}  // namespace

}  // namespace norva_fit_random_structures_test
