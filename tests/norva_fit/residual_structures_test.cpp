// REPEATED structures through a whole step on orthodont, by REML and ML: at
// the step's estimates the -2 (restricted) log likelihood equals a dense
// criterion written here from the structure's element formula, the dense
// gradient is zero in units of the dense standard errors, and SolutionF is
// the dense generalized least-squares fit. Most of these structures have no
// fit of another package to compare with; those that have one are compared
// by REML elsewhere, and here by ML.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "driver/nrv_driver.h"
#include "output/document.h"
#include "qor_test.h"
#include "table_cell.h"
#include "position_blocks.h"
#include "reml_models.h"

namespace norva_fit_residual_structures_test {

namespace {

using qor::host::OutputTable;
using namespace fitdense;

const double kLog2Pi = 1.8378770664093453;

using fitdense::Cell;

// Unstructured within a band q: the packed lower triangle, the elements at
// lag q or more held at zero.
Block BandedUnstructured(int q) {
  return [q](const std::vector<double>& p) {
    Mat S(4, 4);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        const int a = std::max(i, j), b = std::min(i, j);
        S(i, j) = a - b < q ? p[a * (a + 1) / 2 + b] : 0.0;
      }
    return S;
  };
}

struct Structure {
  const char* type;
  const char* labels;  // the CovParm column, blank-separated
  Block block;  // of the CovParms estimates in their order
  std::vector<int> held = {};  // parameters fixed at 0: no gradient there
};

const char* const kUnLabels = "UN(1,1) UN(2,1) UN(2,2) UN(3,1) UN(3,2) UN(3,3) UN(4,1) UN(4,2) UN(4,3) UN(4,4)";

const Structure kStructures[] = {
    {"csh", "Var(1) Var(2) Var(3) Var(4) CSH", Heterogeneous([](const std::vector<double>& p, int, int) { return p[4]; })},
    {"arh(1)", "Var(1) Var(2) Var(3) Var(4) ARH(1)", Heterogeneous([](const std::vector<double>& p, int a, int b) { return std::pow(p[4], a - b); })},
    // Rho, Gamma, then the residual variance.
    {"arma(1,1)", "Rho Gamma Residual",
     [](const std::vector<double>& p) {
       Mat S(4, 4);
       for (int i = 0; i < 4; ++i)
         for (int j = 0; j < 4; ++j) {
           const int l = std::abs(i - j);
           S(i, j) = p[2] * (l == 0 ? 1.0 : p[1] * std::pow(p[0], l - 1));
         }
       return S;
     }},
    // Lag covariances, then the residual variance on the diagonal.
    {"toep", "TOEP(2) TOEP(3) TOEP(4) Residual", ToepResidualBlock()},
    {"toep(2)", "TOEP(2) Residual",
     [](const std::vector<double>& p) {
       Mat S(4, 4);
       for (int i = 0; i < 4; ++i)
         for (int j = 0; j < 4; ++j) S(i, j) = i == j ? p[1] : std::abs(i - j) == 1 ? p[0] : 0.0;
       return S;
     }},
    {"toeph", "Var(1) Var(2) Var(3) Var(4) TOEPH(1) TOEPH(2) TOEPH(3)", ToephBlock()},
    {"toeph(2)", "Var(1) Var(2) Var(3) Var(4) TOEPH(1)", Heterogeneous([](const std::vector<double>& p, int a, int b) { return a - b == 1 ? p[4] : 0.0; })},
    {"unr", "Var(1) Var(2) Var(3) Var(4) Corr(2,1) Corr(3,1) Corr(3,2) Corr(4,1) Corr(4,2) Corr(4,3)", UnrBlock()},
    {"unr(2)", "Var(1) Var(2) Var(3) Var(4) Corr(2,1) Corr(3,1) Corr(3,2) Corr(4,1) Corr(4,2) Corr(4,3)",
     Heterogeneous([](const std::vector<double>& p, int a, int b) { return a - b < 2 ? p[4 + a * (a - 1) / 2 + b] : 0.0; }),
     {5, 7, 8}},
    {"ante(1)", "Var(1) Var(2) Var(3) Var(4) Rho(1) Rho(2) Rho(3)", Ante1Block()},
    {"hf", "Var(1) Var(2) Var(3) Var(4) HF", HfBlock()},
    // A spatial structure over the age within each child: positions lie
    // 2 years apart.
    {"sp(exp)(age)", "SP(EXP) Residual",
     [](const std::vector<double>& p) {
       Mat S(4, 4);
       for (int i = 0; i < 4; ++i)
         for (int j = 0; j < 4; ++j) S(i, j) = p[1] * std::exp(-2.0 * std::abs(i - j) / p[0]);
       return S;
     }},
    // The other spatial correlations over the age, of the distance 2 l.
    {"sp(expa)(age)", "SP(EXPA) age Power age Residual",
     Stationary([](const std::vector<double>& p, int l) { return std::exp(-p[0] * std::pow(2.0 * l, p[1])); })},
    // Every distance is 2 or more: ln d > 0, no correlation above 1.
    {"sp(linl)(age)", "SP(LINL) Residual",
     Stationary([](const std::vector<double>& p, int l) { return std::max(1 - p[0] * std::log(2.0 * l), 0.0); })},
    // The exponent runs from the shortest distance (2) to the longest (6).
    {"sp(lear)(age)", "SP(LEAR) Decay Residual",
     Stationary([](const std::vector<double>& p, int l) { return std::pow(p[0], 2 + p[1] * (2.0 * l - 2) / 4); })},
    // (SP(MATHSW) over the age has no optimum here: its range grows without
    // bound as the smoothness falls, until the evaluation limit. It is held
    // with the LOCAL nugget on spatial36.)
    {"fa(1)", "FA(1) FA(2) FA(3) FA(4) FA(1,1) FA(2,1) FA(3,1) FA(4,1)", Factors(4, 1)},
    {"fa1(2)", "FA(1) FA(1,1) FA(2,1) FA(2,2) FA(3,1) FA(3,2) FA(4,1) FA(4,2)", Factors(1, 2)},
    {"un(1)", kUnLabels, BandedUnstructured(1), {1, 3, 4, 6, 7, 8}},
    {"un(2)", kUnLabels, BandedUnstructured(2), {3, 6, 7}},
    {"un(3)", kUnLabels, BandedUnstructured(3), {6}},
    {"fa0(4)", "FA(1,1) FA(2,1) FA(2,2) FA(3,1) FA(3,2) FA(3,3) FA(4,1) FA(4,2) FA(4,3) FA(4,4)", Factors(0, 4)},
};

// How our fixed effects map onto the dense model's columns: SolutionF rows
// and the matrix A of ours = A dense.
struct Coding {
  std::vector<size_t> rows;
  Mat A;
};

// Runs the statements on the data set at a tight criterion and compares the
// step's end point with the dense model.
void ExpectDenseOptimum(const std::string& data, const std::string& statements, const RemlModel& m,
                        const Coding& coding, const std::string& labels, bool byMl, double relStep = 1e-3,
                        const std::vector<int>& held = {}) {
  qortest::clearLog();
  qor::host::currentDocument().clear();
  // The default criterion: the closing Newton steps take every fit to its
  // optimum.
  const std::string step = "NORVA DATA='" + qortest::sharedPath("data/" + data + ".csv") + "'" +
                           (byMl ? " method=ml" : "") + "; " + statements;
  ASSERT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1), 0);
  const qor::host::Document& doc = qor::host::currentDocument();
  const OutputTable* iter = doc.findTable("IterHistory");
  const OutputTable* parms = doc.findTable("CovParms");
  const OutputTable* status = doc.findTable("ConvergenceStatus");
  const OutputTable* sol = doc.findTable("SolutionF");
  ASSERT_NE(iter, nullptr);
  ASSERT_NE(parms, nullptr);
  ASSERT_NE(status, nullptr);
  ASSERT_NE(sol, nullptr);
  EXPECT_EQ(status->rows[0][status->columnIndex("Status")].integer, 0);
  EXPECT_EQ(status->rows[0][status->columnIndex("pdH")].integer, 1);
  std::vector<double> est;
  std::string names;
  for (size_t i = 0; i < parms->rows.size(); i++) {
    est.push_back(Cell(*parms, i, "Estimate"));
    names += (i ? " " : "") + parms->rows[i][parms->columnIndex("CovParm")].text;
  }
  EXPECT_EQ(names, labels);

  auto f = [&](const std::vector<double>& p) { return byMl ? ml(m, p) : reml(m, p); };
  const double nstar = byMl ? m.X.rows : m.X.rows - m.X.cols;
  EXPECT_NEAR(Cell(*iter, iter->rows.size() - 1, byMl ? "M2LogLike" : "M2ResLogLike"), f(est) + nstar * kLog2Pi,
              1e-6);

  // Fourth-order central differences. g_i^2 / H_ii is what a Newton step in
  // that parameter alone would lower the criterion by, 0 at the optimum.
  const double f0 = f(est);
  for (size_t i = 0; i < est.size(); ++i) {
    if (std::find(held.begin(), held.end(), (int)i) != held.end()) {
      EXPECT_EQ(est[i], 0.0) << "held parameter " << i;
      continue;
    }
    const double h = relStep * std::max(std::fabs(est[i]), 1e-2);
    auto at = [&](double d) {
      std::vector<double> v = est;
      v[i] += d;
      return f(v);
    };
    const double up = at(h), down = at(-h);
    const double g = (8 * (up - down) - (at(2 * h) - at(-2 * h))) / (12 * h);
    const double hii = (up - 2 * f0 + down) / (h * h);
    ASSERT_GT(hii, 0) << "parameter " << i;
    EXPECT_LT(g * g / hii, 1e-8) << "parameter " << i;
  }

  // Generalized least squares at the estimates.
  const Mat V = m.V(est), Vi = inverse(V);
  const Mat C = inverse(mul(mul(transpose(m.X), Vi), m.X));
  Mat Y(m.X.rows, 1);
  for (int i = 0; i < m.X.rows; ++i) Y(i, 0) = m.y[i];
  const Mat b = mul(C, mul(mul(transpose(m.X), Vi), Y));
  const Mat ours = mul(coding.A, b), cov = mul(mul(coding.A, C), transpose(coding.A));
  for (size_t k = 0; k < coding.rows.size(); ++k) {
    const int i = (int)k;
    EXPECT_NEAR(Cell(*sol, coding.rows[k], "Estimate"), ours(i, 0), 1e-7 * std::fabs(ours(i, 0)) + 1e-10) << k;
    EXPECT_NEAR(Cell(*sol, coding.rows[k], "StdErr"), std::sqrt(cov(i, i)), 1e-7 * std::sqrt(cov(i, i))) << k;
  }
}

void ExpectOrthodontOptimum(const Structure& s, bool byMl, const std::string& data = "orthodont",
                            const RemlModel* model = nullptr) {
  // The dense coding has Male 1; ours keeps Female and aliases Male (rows 3
  // and 5): Intercept, age, Sex Female, age*Sex Female.
  Coding c{{0, 1, 2, 4}, Mat(4, 4)};
  c.A(0, 0) = c.A(0, 2) = c.A(1, 1) = c.A(1, 3) = 1;
  c.A(2, 2) = c.A(3, 3) = -1;
  ExpectDenseOptimum(data,
                     std::string("class Subject Sex; model distance = age Sex age*Sex / solution; "
                                 "repeated / subject=Subject type=") +
                         s.type + ";",
                     model ? *model : orthodontRSideModel(s.type, s.block, data + ".csv"), c, s.labels, byMl, 1e-3,
                     s.held);
}

class ResidualStructure : public ::testing::TestWithParam<Structure> {};

TEST_P(ResidualStructure, IsTheDenseRemlOptimum) { ExpectOrthodontOptimum(GetParam(), false); }
TEST_P(ResidualStructure, IsTheDenseMlOptimum) { ExpectOrthodontOptimum(GetParam(), true); }

template <class T>
std::string TypeName(const ::testing::TestParamInfo<T>& info) {
  std::string n;
  for (const char* c = info.param.type; *c; ++c)
    if (std::isalnum((unsigned char)*c)) n += *c;
  return n;
}

INSTANTIATE_TEST_SUITE_P(Orthodont, ResidualStructure, ::testing::ValuesIn(kStructures), TypeName<Structure>);

// REPEATED LIN(2) with A_1 = I and A_2 = J - I is CS written sigma_1 = var +
// cov, sigma_2 = cov: the dense optimum, and the -2 log likelihood and
// parameters of the CS fit, with the LDATA= matrices in either layout. The
// default start (every coefficient 1) makes R = J, singular: PARMS starts
// inside.
TEST(ResidualStructure, LinearOfIdentityAndOffDiagonalIsCompoundSymmetry) {
  const std::string dir = ::testing::TempDir() + "/residual_lin_" + std::to_string(::getpid());
  const std::string layouts[] = {
      "Parm,Row,Col1,Col2,Col3,Col4\n1,1,1,,,\n1,2,0,1,,\n1,3,0,0,1,\n1,4,0,0,0,1\n"
      "2,2,1,0,,\n2,3,1,1,0,\n2,4,1,1,1,0\n",
      "Parm,Row,Col,Value\n1,1,1,1\n1,2,2,1\n1,3,3,1\n1,4,4,1\n2,2,1,1\n2,1,3,1\n2,4,1,1\n2,2,3,1\n"
      "2,4,2,1\n2,3,4,1\n",
  };
  const Block lin = [](const std::vector<double>& p) {
    Mat S(4, 4);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) S(i, j) = i == j ? p[0] : p[1];
    return S;
  };
  Coding c{{0, 1, 2, 4}, Mat(4, 4)};
  c.A(0, 0) = c.A(0, 2) = c.A(1, 1) = c.A(1, 3) = 1;
  c.A(2, 2) = c.A(3, 3) = -1;
  const std::string model = "class Subject Sex; model distance = age Sex age*Sex / solution; repeated / subject=Subject type=";
  for (bool byMl : {false, true}) {
    qortest::clearLog();
    qor::host::currentDocument().clear();
    const std::string cs = "NORVA DATA='" + qortest::sharedPath("data/orthodont.csv") + "'" + (byMl ? " method=ml" : "") +
                           "; " + model + "cs;";
    ASSERT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, cs, 1), 0);
    const OutputTable* csParms = qor::host::currentDocument().findTable("CovParms");
    ASSERT_NE(csParms, nullptr);
    const double cov = Cell(*csParms, 0, "Estimate"), var = Cell(*csParms, 1, "Estimate");
    const OutputTable* csIter = qor::host::currentDocument().findTable("IterHistory");
    const double m2ll = Cell(*csIter, csIter->rows.size() - 1, byMl ? "M2LogLike" : "M2ResLogLike");
    for (size_t k = 0; k < 2; ++k) {
      SCOPED_TRACE(std::string(k ? "element layout" : "dense layout") + (byMl ? ", ML" : ", REML"));
      const std::string path = dir + "_" + std::to_string(k) + ".csv";
      std::ofstream(path) << layouts[k];
      ExpectDenseOptimum("orthodont", model + "lin(2) ldata='" + path + "'; parms (5) (3);",
                         orthodontRSideModel("lin(2)", lin, "orthodont.csv"), c, "LIN(1) LIN(2)", byMl);
      const qor::host::Document& doc = qor::host::currentDocument();
      const OutputTable* parms = doc.findTable("CovParms");
      const OutputTable* iter = doc.findTable("IterHistory");
      ASSERT_NE(parms, nullptr);
      EXPECT_NEAR(Cell(*iter, iter->rows.size() - 1, byMl ? "M2LogLike" : "M2ResLogLike"), m2ll, 1e-8 * m2ll);
      EXPECT_NEAR(Cell(*parms, 0, "Estimate"), var + cov, 1e-6 * (var + cov));
      EXPECT_NEAR(Cell(*parms, 1, "Estimate"), cov, 1e-6 * cov);
    }
  }
}

// SP(LEAR) on a data set of orthodont's columns: the exponent runs from the
// shortest to the longest distance between the used ages of each child, from
// 2 to 4 for a child without its first or its last.
RemlModel LearByChild(const std::string& data) {
  RemlModel m = orthodontRSideModel("sp(lear)", Block(), data);
  const Table t = readTable(data);
  std::vector<double> age;
  std::vector<std::string> child;
  for (int i = 0; i < t.rows; ++i)
    if (!t.text.at("distance")[i].empty()) {
      age.push_back(std::stod(t.text.at("age")[i]));
      child.push_back(t.text.at("Subject")[i]);
    }
  const int n = (int)age.size();
  std::map<std::string, std::pair<double, double>> range;  // of each child's distances
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < i; ++j)
      if (child[i] == child[j]) {
        auto r = range.emplace(child[i], std::make_pair(1e300, 0.0)).first;
        r->second.first = std::min(r->second.first, std::fabs(age[i] - age[j]));
        r->second.second = std::max(r->second.second, std::fabs(age[i] - age[j]));
      }
  m.V = [=](const std::vector<double>& p) {
    Mat V(n, n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        if (child[i] != child[j]) continue;
        const double d = std::fabs(age[i] - age[j]), lo = range.at(child[i]).first, hi = range.at(child[i]).second;
        V(i, j) = p[2] * (i == j ? 1.0 : std::pow(p[0], lo + p[1] * (d - lo) / (hi - lo)));
      }
    return V;
  };
  return m;
}

// Three children miss a distance: the spatial structures take each
// remaining row's distances from its age, not from its place in the child's
// rows.
TEST(ResidualStructure, SpatialOverTheAgeWithMissingResponses) {
  const RemlModel lear = LearByChild("orthodont_missing.csv");
  for (const Structure& s : kStructures) {
    const std::string type = s.type;
    if (type.compare(0, 3, "sp(") != 0) continue;
    for (const bool byMl : {false, true}) {
      SCOPED_TRACE(type + (byMl ? " ml" : " reml"));
      ExpectOrthodontOptimum(s, byMl, "orthodont_missing", type == "sp(lear)(age)" ? &lear : nullptr);
    }
  }
}

// spatial100: z = x, all points one subject, parameters as CovParms lists
// them: those of the correlation, then the sill.
struct Spatial {
  const char* type;
  const char* labels;
  std::function<double(double dx, double dy, const std::vector<double>& p)> corr;
  const char* start;  // a PARMS statement or nothing
  double relStep = 1e-3;
};

RemlModel SpatialModel(const Spatial& s) {
  Table t = readTable("spatial100.csv");
  RemlModel m;
  m.name = s.type;
  const std::vector<double> x = t.num("x"), y = t.num("y");
  m.X = Mat(t.rows, 2);
  for (int i = 0; i < t.rows; ++i) m.X(i, 0) = 1, m.X(i, 1) = x[i];
  m.y = t.num("z");
  auto corr = s.corr;
  m.V = [x, y, corr](const std::vector<double>& p) {
    const int n = (int)x.size();
    Mat V(n, n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) V(i, j) = p.back() * (i == j ? 1.0 : corr(x[i] - x[j], y[i] - y[j], p));
    return V;
  };
  return m;
}

// Isotropic correlations of the distance and the first parameter.
template <class F>
std::function<double(double, double, const std::vector<double>&)> Isotropic(F f) {
  return [f](double dx, double dy, const std::vector<double>& p) { return f(std::hypot(dx, dy), p[0]); };
}

// Geometric anisotropy: the squared distance after rotating by the angle
// p[2] and stretching the second axis by the ratio p[1], then a
// correlation of it and the range p[0].
template <class F>
std::function<double(double, double, const std::vector<double>&)> Anisotropic(F f) {
  return [f](double dx, double dy, const std::vector<double>& p) {
    const double c = std::cos(p[2]), s = std::sin(p[2]);
    const double u = dx * c - dy * s, v = dx * s + dy * c;
    return f(u * u + p[1] * p[1] * v * v, p[0]);
  };
}

double Spherical(double r) { return r < 1 ? 1 - 1.5 * r + 0.5 * r * r * r : 0.0; }

const Spatial kSpatial[] = {
    {"sp(exp)", "SP(EXP) Residual", Isotropic([](double d, double r) { return std::exp(-d / r); }), ""},
    {"sp(gau)", "SP(GAU) Residual", Isotropic([](double d, double r) { return std::exp(-(d / r) * (d / r)); }), ""},
    // From the default start the range grows without bound (below). The
    // steps of the differences cross no pair's distance: the correlation
    // has a kink there.
    {"sp(sph)", "SP(SPH) Residual", Isotropic([](double d, double r) { return Spherical(d / r); }), "parms (4) (10);", 1e-6},
    {"sp(pow)", "SP(POW) Residual", Isotropic([](double d, double rho) { return std::pow(rho, d); }), ""},
    {"sp(lin)", "SP(LIN) Residual", Isotropic([](double d, double rho) { return std::max(1 - rho * d, 0.0); }), "", 1e-6},
    // A power of each coordinate's distance, a correlation per coordinate.
    {"sp(powa)", "SP(POWA) x SP(POWA) y Residual",
     [](double dx, double dy, const std::vector<double>& p) {
       return (dx != 0 ? std::pow(p[0], std::fabs(dx)) : 1.0) * (dy != 0 ? std::pow(p[1], std::fabs(dy)) : 1.0);
     },
     ""},
    {"sp(expga)", "SP(EXPGA) Scale Angle Residual", Anisotropic([](double q, double r) { return std::exp(-std::sqrt(q) / r); }), ""},
    {"sp(gauga)", "SP(GAUGA) Scale Angle Residual", Anisotropic([](double q, double r) { return std::exp(-q / (r * r)); }), ""},
    {"sp(sphga)", "SP(SPHGA) Scale Angle Residual", Anisotropic([](double q, double r) { return Spherical(std::sqrt(q) / r); }), "", 1e-6},
};

void ExpectSpatialOptimum(const Spatial& s, bool byMl) {
  Coding c{{0, 1}, identity(2)};
  ExpectDenseOptimum("spatial100",
                     std::string("model z = x / solution; repeated / subject=intercept type=") + s.type + "(x y); " +
                         s.start,
                     SpatialModel(s), c, s.labels, byMl, s.relStep);
}

class SpatialStructure : public ::testing::TestWithParam<Spatial> {};

TEST_P(SpatialStructure, IsTheDenseRemlOptimum) { ExpectSpatialOptimum(GetParam(), false); }
TEST_P(SpatialStructure, IsTheDenseMlOptimum) { ExpectSpatialOptimum(GetParam(), true); }

INSTANTIATE_TEST_SUITE_P(Spatial100, SpatialStructure, ::testing::ValuesIn(kSpatial), TypeName<Spatial>);


// The spherical -2 restricted log likelihood of spatial100 keeps falling as
// the range and the sill grow together: from the default start the fit
// follows it and stops where the criterion is met, far beyond the local
// optimum at a range of 4.4 (-2 log likelihood 425.247). The end point's
// value is the dense criterion's, so the lower value is real.
TEST(SpatialStructure, SphericalRangeRunsOffFromTheDefaultStart) {
  qortest::clearLog();
  qor::host::currentDocument().clear();
  const std::string step = "NORVA DATA='" + qortest::sharedPath("data/spatial100.csv") +
                           "'; model z = x; repeated / subject=intercept type=sp(sph)(x y);";
  ASSERT_EQ(qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, step, 1), 0);
  const qor::host::Document& doc = qor::host::currentDocument();
  const OutputTable* iter = doc.findTable("IterHistory");
  const OutputTable* parms = doc.findTable("CovParms");
  ASSERT_NE(iter, nullptr);
  ASSERT_NE(parms, nullptr);
  const std::vector<double> est = {Cell(*parms, 0, "Estimate"), Cell(*parms, 1, "Estimate")};
  const double m2 = Cell(*iter, iter->rows.size() - 1, "M2ResLogLike");
  EXPECT_NEAR(m2, reml(SpatialModel(kSpatial[2]), est) + 98 * kLog2Pi, 1e-6);
  EXPECT_LT(m2, 425.247 - 0.5);
  EXPECT_GT(est[0], 100.0);
}

}  // namespace

}  // namespace norva_fit_residual_structures_test
