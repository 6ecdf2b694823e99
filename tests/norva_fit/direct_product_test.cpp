// Direct (Kronecker) products on the R side: a multivariate repeated-measures
// layout built from orthodont, two responses of each child stacked (Var 1 the
// distance, Var 2 half of it plus noise), REPEATED Var Age with UN@AR(1),
// UN@CS and UN@UN, and the same on the G side (RANDOM Var*Age beside the
// residual). Each child's 8 x 8 block is U (x) B, U the 2 x 2
// unstructured covariance of the responses and B the 4 x 4 correlation of
// the ages. Held to the dense criterion written here: the reported -2
// (restricted) log likelihood at the estimates, a vanishing gradient there
// and the GLS solution, by REML and ML.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "driver/nrv_driver.h"
#include "fit_dense.h"
#include "output/document.h"
#include "qor_test.h"
#include "table_cell.h"

namespace norva_fit_direct_product_test {

namespace {

using qor::host::OutputTable;
using namespace fitdense;

const double kLog2Pi = 1.8378770664093453;

struct Layout {
  std::string path;
  std::vector<std::string> subject;
  std::vector<int> var, position;  // 0, 1 and 0 .. 3
  std::vector<double> age, y;
};

const Layout& Stacked() {
  static const Layout layout = [] {
    Layout l;
    l.path = ::testing::TempDir() + "/direct_product_" + std::to_string(::getpid()) + ".csv";
    Table t = readTable("orthodont.csv");
    const std::vector<double> age = t.num("age"), distance = t.num("distance");
    std::mt19937_64 rng(20261218);
    std::normal_distribution<double> z(0, 1);
    std::ofstream f(l.path);
    f << "Subject,Var,Age,years,y\n";
    char line[160];
    for (int v = 0; v < 2; ++v)
      for (int i = 0; i < t.rows; ++i) {
        const double y = v == 0 ? distance[i] : 0.5 * distance[i] + z(rng);
        std::snprintf(line, sizeof line, "%s,%d,%g,%g,%.17g\n", t.text.at("Subject")[i].c_str(), v + 1, age[i], age[i], y);
        f << line;
        l.subject.push_back(t.text.at("Subject")[i]);
        l.var.push_back(v);
        l.position.push_back((int)(age[i] - 8) / 2);
        l.age.push_back(age[i]);
        l.y.push_back(y);
      }
    return l;
  }();
  return layout;
}

// B of the ages from the parameters after U's three.
using AgeCorrelation = std::function<double(const std::vector<double>&, int a, int b)>;

struct Case {
  const char* type;
  int parms;
  AgeCorrelation corr;
};

const Case kCases[] = {
    {"un@ar(1)", 4, [](const std::vector<double>& p, int a, int b) { return std::pow(p[3], std::abs(a - b)); }},
    {"un@cs", 4, [](const std::vector<double>& p, int a, int b) { return a == b ? 1.0 : p[3]; }},
    // The ages' unstructured matrix, packed by rows, its first element held
    // at 1 (the scale is U's).
    {"un@un", 13,
     [](const std::vector<double>& p, int a, int b) {
       const int i = std::max(a, b), j = std::min(a, b);
       return p[3 + i * (i + 1) / 2 + j];
     }},
};

// The rows of each child, and its 8 x 8 block U (x) B over them.
std::vector<std::vector<int>> Children(const Layout& l) {
  std::vector<std::vector<int>> out;
  std::vector<std::string> seen;
  for (int i = 0; i < (int)l.y.size(); ++i) {
    size_t k = 0;
    while (k < seen.size() && seen[k] != l.subject[(size_t)i]) ++k;
    if (k == seen.size()) seen.push_back(l.subject[(size_t)i]), out.emplace_back();
    out[k].push_back(i);
  }
  return out;
}

// On the G side (RANDOM Var*Age) the residual variance, the last parameter,
// lies on the diagonal beside the product.
Mat Block(const Layout& l, const Case& c, const std::vector<double>& p, const std::vector<int>& rows, bool gSide) {
  const double U[2][2] = {{p[0], p[1]}, {p[1], p[2]}};
  const int m = (int)rows.size();
  Mat out(m, m);
  for (int a = 0; a < m; ++a)
    for (int b = 0; b < m; ++b) {
      const int i = rows[(size_t)a], j = rows[(size_t)b];
      out(a, b) = U[l.var[(size_t)i]][l.var[(size_t)j]] * c.corr(p, l.position[(size_t)i], l.position[(size_t)j]);
      if (gSide && a == b) out(a, b) += p.back();
    }
  return out;
}

// NOINT: one intercept and one slope per response, full rank.
Mat Design(const Layout& l) {
  const int n = (int)l.y.size();
  Mat X(n, 4);
  for (int i = 0; i < n; ++i) {
    X(i, l.var[(size_t)i]) = 1;
    X(i, 2 + l.var[(size_t)i]) = l.age[(size_t)i];
  }
  return X;
}

// Sums over the children: log|V|, X'V^-1X, X'V^-1y, y'V^-1y.
struct Sums {
  double logDetV = 0, yViy = 0;
  Mat XtViX = Mat(4, 4);
  std::vector<double> XtViy = std::vector<double>(4, 0.0);
};

Sums Accumulate(const Layout& l, const Case& c, const Mat& X, const std::vector<double>& p, bool gSide) {
  Sums S;
  for (const std::vector<int>& rows : Children(l)) {
    const Mat B = Block(l, c, p, rows, gSide);
    S.logDetV += logDetSpd(B);
    const Mat Bi = inverse(B);
    for (size_t a = 0; a < rows.size(); ++a)
      for (size_t b = 0; b < rows.size(); ++b) {
        const double w = Bi((int)a, (int)b);
        const int i = rows[a], j = rows[b];
        S.yViy += l.y[(size_t)i] * w * l.y[(size_t)j];
        for (int u = 0; u < 4; ++u) {
          S.XtViy[(size_t)u] += X(i, u) * w * l.y[(size_t)j];
          for (int v = 0; v < 4; ++v) S.XtViX(u, v) += X(i, u) * w * X(j, v);
        }
      }
  }
  return S;
}

double Criterion(const Layout& l, const Case& c, const Mat& X, const std::vector<double>& p, bool reml, bool gSide) {
  const Sums S = Accumulate(l, c, X, p, gSide);
  if (std::isnan(S.logDetV)) return NAN;
  const Mat C = inverse(S.XtViX);
  double bXtViy = 0;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) bXtViy += S.XtViy[(size_t)i] * C(i, j) * S.XtViy[(size_t)j];
  const int n = X.rows;
  const double f = S.logDetV + S.yViy - bXtViy;
  return reml ? f + logDetSpd(S.XtViX) + (n - 4) * kLog2Pi : f + n * kLog2Pi;
}

void ExpectDenseKroneckerOptimum(const Case& c, bool gSide) {
  const Layout& l = Stacked();
  const Mat X = Design(l);
  for (const bool reml : {true, false}) {
    SCOPED_TRACE(reml ? "reml" : "ml");
    qortest::clearLog();
    qor::host::currentDocument().clear();
    const std::string step = "NORVA DATA='" + l.path + "'" + (reml ? "" : " method=ml") +
                             "; class Subject Var Age; model y = Var Var*years / noint solution; " +
                             (gSide ? "random Var*Age / subject=Subject type=" : "repeated Var Age / subject=Subject type=") +
                             c.type + ";";
    ASSERT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1), 0);
    const qor::host::Document& doc = qor::host::currentDocument();
    const OutputTable *parms = doc.findTable("CovParms"), *fit = doc.findTable("FitStatistics"),
                      *sol = doc.findTable("SolutionF");
    ASSERT_TRUE(parms && fit && sol);
    const int count = c.parms + (gSide ? 1 : 0);
    ASSERT_EQ(parms->rows.size(), (size_t)count);
    if (gSide) {
      // The crossing names both factors.
      const size_t name = (size_t)parms->columnIndex("CovParm");
      EXPECT_EQ(parms->rows[0][name].text, "Var*Age UN(1,1)");
      const std::string type = c.type;
      EXPECT_EQ(parms->rows[3][name].text,
                std::string("Var*Age ") + (type == "un@cs" ? "Corr" : type == "un@un" ? "UN(1,1)" : "AR(1)"));
    }
    std::vector<double> p;
    for (size_t r = 0; r < parms->rows.size(); ++r) p.push_back(Cell(*parms, r, "Estimate"));
    auto f = [&](const std::vector<double>& q) { return Criterion(l, c, X, q, reml, gSide); };
    const double m2 = Cell(*fit, 0, "Value");
    EXPECT_NEAR(m2, f(p), 1e-8 * std::fabs(m2));

    // Over the free parameters (UN@UN holds the ages' first element at 1):
    // the Newton decrement of the dense criterion is at rounding.
    std::vector<int> free;
    for (int k = 0; k < count; ++k)
      if (!(std::string(c.type) == "un@un" && k == 3)) free.push_back(k);
    if (std::string(c.type) == "un@un") { EXPECT_EQ(p[3], 1.0); }
    std::vector<double> x;
    for (int k : free) x.push_back(p[(size_t)k]);
    auto fFree = [&](const std::vector<double>& v) {
      std::vector<double> full = p;
      for (size_t i = 0; i < free.size(); ++i) full[(size_t)free[i]] = v[i];
      return f(full);
    };
    const std::vector<double> g = centralGradient(fFree, x);
    const Mat Hi = inverse(centralHessian(fFree, x, 1e-3));
    double decrement = 0;
    for (size_t i = 0; i < x.size(); ++i)
      for (size_t j = 0; j < x.size(); ++j) decrement += g[i] * Hi((int)i, (int)j) * g[j];
    EXPECT_LT(std::fabs(decrement), 1e-8 * std::fabs(m2));

    // GLS: SolutionF lists Var 1, Var 2, years*Var 1, years*Var 2.
    const Sums S = Accumulate(l, c, X, p, gSide);
    const Mat C = inverse(S.XtViX);
    ASSERT_EQ(sol->rows.size(), 4u);
    for (int a = 0; a < 4; ++a) {
      double b = 0;
      for (int k = 0; k < 4; ++k) b += C(a, k) * S.XtViy[(size_t)k];
      const double se = std::sqrt(C(a, a));
      EXPECT_NEAR(Cell(*sol, (size_t)a, "Estimate"), b, 1e-7 * (std::fabs(b) + se)) << a;
      EXPECT_NEAR(Cell(*sol, (size_t)a, "StdErr"), se, 1e-7 * se) << a;
    }
  }
}

std::string CaseName(const ::testing::TestParamInfo<Case>& i) {
  std::string n;
  for (const char* c = i.param.type; *c; ++c)
    if (std::isalnum((unsigned char)*c)) n += *c;
  return n;
}

class DirectProduct : public ::testing::TestWithParam<Case> {};

TEST_P(DirectProduct, FitsTheDenseKroneckerCriterion) { ExpectDenseKroneckerOptimum(GetParam(), false); }

INSTANTIATE_TEST_SUITE_P(Orthodont, DirectProduct, ::testing::ValuesIn(kCases), CaseName);

// The same products as G of the Var*Age effect of each child, beside the
// residual variance (UN@UN's first age element held at 1 as there).
class RandomDirectProduct : public ::testing::TestWithParam<Case> {};

TEST_P(RandomDirectProduct, FitsTheDenseKroneckerCriterion) { ExpectDenseKroneckerOptimum(GetParam(), true); }

INSTANTIATE_TEST_SUITE_P(Orthodont, RandomDirectProduct, ::testing::ValuesIn(kCases), CaseName);

}  // namespace

}  // namespace norva_fit_direct_product_test
