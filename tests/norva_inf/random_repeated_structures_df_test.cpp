// Satterthwaite and Kenward-Roger inference after a random intercept (or a
// G of intercept and slope: UN, CS, AR(1), CSH) beside the REPEATED
// structures other than compound symmetry and unstructured: on orthodont, where a
// child's covariance is Z G Z' over (1, age) plus the structure's 4 x 4
// block; beside spatial correlations over the days of bodyweight; and beside
// the anisotropic spatial ones on generated sites. Everything is recomputed
// densely from that element formula (dense_kr.h).
//
// On orthodont the spatial ranges end at 0 beside the intercept; on
// bodyweight they do not. Left out: HF, TOEP and FA beyond one factor with
// its own diagonal (or two with a common one) beside the intercept are not
// identified, so their fits end on a ridge with a singular Hessian and have
// no W.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "orthodont_blocks.h"
#include "step_tables.h"

namespace norva_inf_random_repeated_structures_df_test {

using namespace densekr;

namespace {

// The RANDOM statement and z_i' G z_j of two ages from G's parameters.
struct Random {
  const char* statement;
  int parms;
  std::function<cd(const std::vector<cd>&, double ai, double aj)> element;
};

const Random kIntercept = {"random intercept / subject=Subject;", 1,
                           [](const std::vector<cd>& p, double, double) { return p[0]; }};
const Random kInterceptAge = {"random intercept age / subject=Subject type=un;", 3,
                              [](const std::vector<cd>& p, double ai, double aj) {
                                return p[0] + p[1] * (ai + aj) + p[2] * ai * aj;
                              }};
// G structures beyond VC and UN.
const Random kInterceptAgeCs = {"random intercept age / subject=Subject type=cs;", 2,
                                [](const std::vector<cd>& p, double ai, double aj) {
                                  return p[0] * (1 + ai * aj) + p[1] * (1 + ai) * (1 + aj);
                                }};
const Random kInterceptAgeAr1 = {"random intercept age / subject=Subject type=ar(1);", 2,
                                 [](const std::vector<cd>& p, double ai, double aj) {
                                   return p[0] * (1 + ai * aj + p[1] * (ai + aj));
                                 }};
const Random kInterceptAgeCsh = {"random intercept age / subject=Subject type=csh;", 3,
                                 [](const std::vector<cd>& p, double ai, double aj) {
                                   return p[0] + p[1] * ai * aj + p[2] * std::sqrt(p[0] * p[1]) * (ai + aj);
                                 }};

cd spherical(cd r) { return r.real() < 1.0 ? 1.0 - 1.5 * r + 0.5 * r * r * r : cd(0.0); }

// The structures of the fits beside RANDOM that are not among the REPEATED
// ones alone.
const Structure kToep3 = {"toep(3)", [](const std::vector<cd>& p) {
                            CMat R(kAges * kAges);
                            for (int i = 0; i < kAges; ++i)
                              for (int j = 0; j < kAges; ++j) {
                                const int l = std::abs(i - j);
                                R[i * kAges + j] = l == 0 ? p[2] : l < 3 ? p[l - 1] : cd(0.0);
                              }
                            return R;
                          }};
const Structure kSph = {"sp(sph)(age)",
                        stationary([](const std::vector<cd>& p, int l) { return spherical(2.0 * l / p[0]); })};
// A slope at 0 (below the tolerance) makes the correlation 0, not 1.
const Structure kLin = {"sp(lin)(age)", stationary([](const std::vector<cd>& p, int l) {
                          const cd r = 1.0 - p[0] * 2.0 * (double)l;
                          return p[0].real() > 0.0 && r.real() > 0.0 ? r : cd(0.0);
                        })};

const Structure kAr1 = {"ar(1)", stationary([](const std::vector<cd>& p, int l) { return std::pow(p[0], l); })};

const Structure& structure(const char* type) {
  for (const Structure* s : {&kToep3, &kSph, &kLin, &kAr1})
    if (std::string(type) == s->type) return *s;
  const Structure* s = findStructure(type);
  EXPECT_NE(s, nullptr) << type;
  return s ? *s : kToep3;
}

// orthodont with G's parameters first, then the structure's.
Model besideRandom(const std::string& path, const Random& g, const Structure& s) {
  const Block block = s.block;
  const int gp = g.parms;
  const auto element = g.element;
  std::vector<int> held;
  for (int k : s.held) held.push_back(k + gp);
  return orthodont(
      path,
      [block, gp, element](const std::vector<cd>& p) {
        CMat R = block(std::vector<cd>(p.begin() + gp, p.end()));
        for (int i = 0; i < kAges; ++i)
          for (int j = 0; j < kAges; ++j) R[i * kAges + j] += element(p, 8 + 2 * i, 8 + 2 * j);
        return R;
      },
      held);
}

// With missing, on orthodont_missing (three responses absent), whose
// positions come from the CLASS copy of age.
void expectBesideRandom(const Random& g, const char* type, Fit fit, bool missing = false) {
  const std::string path = qortest::sharedPath(missing ? "data/orthodont_missing.csv" : "data/orthodont.csv");
  const Model d = besideRandom(path, g, structure(type));
  expectDenseInference(
      d, path,
      [&](const std::string& ddfm) {
        return std::string("class Subject Sex") + (missing ? " visit" : "") +
               "; model distance = age Sex age*Sex / solution covb ddfm=" + ddfm + "; " + g.statement + " repeated " +
               (missing ? "visit" : "") + " / subject=Subject type=" + type +
               "; contrast 'sexes' Sex 1 -1, age*Sex 1 -1; lsmeans Sex / diff;";
      },
      orthodontChecks(d), fit);
}

// bodyweight's "class Rat; model weight = Time" with a random intercept per
// rat and a spatial correlation over Time within it: the intercept's
// variance, the structure's parameter, the residual variance.
using Correlation = std::function<cd(double distance, cd parameter)>;

Model bodyweight(const Correlation& corr) {
  auto csv = qortest::readCsvRows(qortest::sharedPath("data/bodyweight.csv"));
  Model d;
  d.p = 2;
  auto time = std::make_shared<std::vector<double>>();
  std::map<std::string, int> rat;
  for (size_t r = 1; r < csv.size(); ++r) {
    const double t = std::stod(csv[r][1]);
    for (double x : {1.0, t}) d.X.push_back(x);
    d.y.push_back(std::stod(csv[r][0]));
    time->push_back(t);
    auto at = rat.emplace(csv[r][2], (int)d.rowsOf.size());
    if (at.second) d.rowsOf.emplace_back();
    d.subject.push_back(at.first->second);
    d.rowsOf[(size_t)at.first->second].push_back(d.n++);
  }
  d.element = [corr, time](const std::vector<cd>& p, int i, int j) {
    return p[0] + p[2] * (i == j ? cd(1.0) : corr(std::fabs((*time)[(size_t)i] - (*time)[(size_t)j]), p[1]));
  };
  return d;
}

}  // namespace

// REML under Satterthwaite, KR and KR2: AsyCov, CovB, SolutionF and Tests3
// df and F, the LS-means and the two-row contrast.
TEST(RandomRepeatedStructureDf, MatchesTheDenseComputation) {
  const struct {
    const Random* g;
    const char* type;
  } cases[] = {
      {&kIntercept, "arh(1)"},       {&kIntercept, "ante(1)"},      {&kIntercept, "fa(1)"},
      {&kIntercept, "fa1(2)"},       {&kIntercept, "arma(1,1)"},    {&kIntercept, "toep(3)"},
      {&kIntercept, "toep(2)"},      {&kIntercept, "sp(pow)(age)"}, {&kIntercept, "sp(exp)(age)"},
      {&kIntercept, "sp(gau)(age)"}, {&kIntercept, "sp(sph)(age)"}, {&kIntercept, "sp(lin)(age)"},
      {&kInterceptAge, "arh(1)"},    {&kInterceptAge, "sp(exp)(age)"},
      {&kInterceptAgeCs, "ar(1)"},   {&kInterceptAgeAr1, "ar(1)"},  {&kInterceptAgeCsh, "arh(1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.g->statement) + " " + c.type);
    expectBesideRandom(*c.g, c.type, Fit::Reml);
  }
}

// RANDOM with GROUP=: an intercept variance for each Sex (Female first)
// beside the REPEATED structure, REML and ML.
TEST(RandomRepeatedStructureDf, GroupedRandomMatchesTheDenseComputation) {
  const std::string path = qortest::sharedPath("data/orthodont.csv");
  for (const char* type : {"ar(1)", "arh(1)"})
    for (Fit fit : {Fit::Reml, Fit::Ml}) {
      SCOPED_TRACE(std::string(type) + (fit == Fit::Ml ? " ML" : " REML"));
      const Structure& s = structure(type);
      const Block block = s.block;
      std::vector<int> held;
      for (int k : s.held) held.push_back(k + 2);
      Model d = orthodont(
          path, [block](const std::vector<cd>& p) { return block(std::vector<cd>(p.begin() + 2, p.end())); }, held);
      const Element within = d.element;
      const Mat X = d.X;
      // Rows of one child only: the child's Sex picks its group's variance.
      d.element = [within, X](const std::vector<cd>& p, int i, int j) {
        return within(p, i, j) + p[X[(size_t)i * kP + 2] == 1.0 ? 0 : 1];
      };
      expectDenseInference(
          d, path,
          [type](const std::string& ddfm) {
            return std::string("class Subject Sex; model distance = age Sex age*Sex / solution covb ddfm=") + ddfm +
                   "; random intercept / subject=Subject group=Sex; repeated / subject=Subject type=" + type +
                   "; contrast 'sexes' Sex 1 -1, age*Sex 1 -1; lsmeans Sex / diff;";
          },
          orthodontChecks(d), fit);
    }
}

// A rater crossed with the subjects makes the whole data set one subject of
// the equations, the REPEATED blocks within it: 30 subjects at four
// occasions t = 0 .. 3, each measurement by one of eight raters drawn at
// random; y = 10 + 0.5 t + the rater's effect (variance 9) + a residual of
// standard deviations 2, 2.5, 3, 2.2 and correlation 0.6^lag. Satterthwaite,
// KR and KR2 (whose derivative matrices span the raters' columns too).
TEST(RandomRepeatedStructureDf, CrossedRaterMatchesTheDenseComputation) {
  static const std::string path = [] {
    const std::string p = ::testing::TempDir() + "/crossed_df_" + std::to_string(::getpid()) + ".csv";
    std::mt19937_64 rng(20261229);
    std::normal_distribution<double> z(0, 1);
    std::uniform_int_distribution<int> pick(0, 7);
    double effect[8];
    for (double& u : effect) u = 3 * z(rng);
    const double sd[4] = {2, 2.5, 3, 2.2};
    FILE* f = std::fopen(p.c_str(), "w");
    std::fprintf(f, "Subject,Rater,t,y\n");
    for (int s = 0; s < 30; ++s) {
      double e = z(rng);  // AR(1) of correlation 0.6 on the unit scale
      for (int t = 0; t < 4; ++t) {
        if (t > 0) e = 0.6 * e + 0.8 * z(rng);
        const int k = pick(rng);
        std::fprintf(f, "S%d,R%d,%d,%.17g\n", s + 1, k + 1, t, 10 + 0.5 * t + effect[k] + sd[t] * e);
      }
    }
    std::fclose(f);
    return p;
  }();
  const auto rows = qortest::readCsvRows(path);
  for (const char* type : {"ar(1)", "arh(1)", "csh"}) {
    SCOPED_TRACE(type);
    Model d;
    d.p = 2;
    d.rowsOf.emplace_back();
    auto cells = std::make_shared<std::vector<std::vector<std::string>>>(rows);
    for (size_t r = 1; r < rows.size(); ++r) {
      for (double x : {1.0, std::stod(rows[r][2])}) d.X.push_back(x);
      d.y.push_back(std::stod(rows[r][3]));
      d.subject.push_back(0);
      d.rowsOf[0].push_back(d.n++);
    }
    const Block block = structure(type).block;
    d.element = [cells, block](const std::vector<cd>& p, int i, int j) {
      const auto& a = (*cells)[(size_t)i + 1];
      const auto& b = (*cells)[(size_t)j + 1];
      cd v = a[1] == b[1] ? p[0] : cd(0.0);
      if (a[0] == b[0]) v += block(std::vector<cd>(p.begin() + 1, p.end()))[std::stoi(a[2]) * kAges + std::stoi(b[2])];
      return v;
    };
    expectDenseInference(
        d, path,
        [type](const std::string& ddfm) {
          return std::string("class Subject Rater; model y = t / solution covb ddfm=") + ddfm +
                 "; random Rater; repeated / subject=Subject type=" + type +
                 "; contrast 'two' intercept 1 t 1, t 1;";
        },
        {{0, 1}, {{"t", {0, 1}}}, {1, 1, 0, 1}, {}, {}}, Fit::Reml);
  }
}

// Responses missing: the R blocks of those children lose the absent
// positions' rows and columns, their Z rows stay.
TEST(RandomRepeatedStructureDf, WithResponsesMissingMatchesTheDenseComputation) {
  for (const char* type : {"arh(1)", "ante(1)", "arma(1,1)", "fa1(2)", "toep(3)", "sp(pow)(age)"}) {
    SCOPED_TRACE(type);
    expectBesideRandom(kIntercept, type, Fit::Reml, true);
  }
}

// By ML W comes from the Hessian of the likelihood; with FIRSTORDER the
// Kenward-Roger forms have no second derivatives of V.
TEST(RandomRepeatedStructureDf, ByMaximumLikelihoodAndFirstOrder) {
  const struct {
    const Random* g;
    const char* type;
    Fit fit;
  } cases[] = {
      {&kIntercept, "arh(1)", Fit::Ml},
      {&kIntercept, "arma(1,1)", Fit::Ml},
      {&kInterceptAge, "sp(exp)(age)", Fit::Ml},
      {&kIntercept, "ante(1)", Fit::FirstOrder},
      {&kIntercept, "fa(1)", Fit::FirstOrder},
      {&kInterceptAge, "arh(1)", Fit::FirstOrder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.g->statement) + " " + c.type + (c.fit == Fit::Ml ? " ML" : " firstorder"));
    expectBesideRandom(*c.g, c.type, c.fit);
  }
}

// A positive range (the slope of SP(LIN)) beside the intercept, REML, ML and
// FIRSTORDER. Under SP(EXP) the intercept's variance ends at 0.
TEST(RandomRepeatedStructureDf, SpatialOverTimeMatchesTheDenseComputation) {
  const struct {
    const char* type;
    Correlation corr;
  } kinds[] = {
      {"sp(exp)", [](double d, cd range) { return std::exp(-d / range); }},
      {"sp(gau)", [](double d, cd range) { return std::exp(-d * d / (range * range)); }},
      {"sp(lin)",
       [](double d, cd slope) {
         const cd r = 1.0 - slope * d;
         return slope.real() > 0.0 && r.real() > 0.0 ? r : cd(0.0);
       }},
  };
  const Checks checks{{0, 1}, {{"Time", {0, 1}}}, {1, 0, 0, 1}, {}, {}};
  for (const auto& k : kinds)
    for (Fit fit : {Fit::Reml, Fit::Ml, Fit::FirstOrder}) {
      SCOPED_TRACE(std::string(k.type) + (fit == Fit::Reml ? " REML" : fit == Fit::Ml ? " ML" : " firstorder"));
      expectDenseInference(
          bodyweight(k.corr), qortest::sharedPath("data/bodyweight.csv"),
          [&](const std::string& ddfm) {
            return std::string("class Rat; model weight = Time / solution covb ddfm=") + ddfm +
                   "; random intercept / subject=Rat; repeated / subject=Rat type=" + k.type +
                   "(Time); contrast 'both' intercept 1, Time 1;";
          },
          checks, fit);
    }
}

namespace {

// The geometrically anisotropic structures need two coordinates: a generated
// fixture of 15 subjects with 8 sites each in [0, 4]^2, z = 10 + 0.5 x + the
// subject's intercept (variance 3) + a residual field of variance 2 with the
// structure's own correlation at range 1, scale ratio 2 and angle 0.5.
// Parameters: the intercept's variance, the range, the scale ratio, the
// angle, the sill.
using Anisotropic = std::function<cd(cd stretchedSquare, cd range)>;

template <class T>
T stretchedSquare(double dx, double dy, const T& ratio, const T& angle) {
  const T c = std::cos(angle), s = std::sin(angle);
  const T u = dx * c - dy * s, v = dx * s + dy * c;
  return u * u + ratio * ratio * v * v;
}

Model generatedSites(const Anisotropic& corr, const std::string& path) {
  std::mt19937 gen(20261217);
  auto uniform = [&] { return (gen() + 0.5) / 4294967296.0; };
  auto normal = [&] { return std::sqrt(-2 * std::log(uniform())) * std::cos(2 * M_PI * uniform()); };
  auto xy = std::make_shared<std::vector<double>>();
  Model d;
  d.p = 2;
  FILE* fp = std::fopen(path.c_str(), "w");
  std::fprintf(fp, "Subject,x,y,z\n");
  for (int k = 0; k < 15; ++k) {
    d.rowsOf.emplace_back();
    const int first = d.n;
    for (int j = 0; j < 8; ++j) {
      xy->push_back(4 * uniform());
      xy->push_back(4 * uniform());
      d.subject.push_back(k);
      d.rowsOf.back().push_back(d.n++);
    }
    // The field L e, L L' the subject's 8 x 8 covariance.
    std::vector<double> L(64, 0.0);
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j <= i; ++j) {
        const double* a = &(*xy)[2 * (first + i)];
        const double* b = &(*xy)[2 * (first + j)];
        double v = i == j ? 2.0 : 2.0 * corr(stretchedSquare(a[0] - b[0], a[1] - b[1], cd(2.0), cd(0.5)), 1.0).real();
        for (int m = 0; m < j; ++m) v -= L[i * 8 + m] * L[j * 8 + m];
        L[i * 8 + j] = i == j ? std::sqrt(v) : v / L[j * 8 + j];
      }
    std::vector<double> e(8);
    for (double& v : e) v = normal();
    const double b = std::sqrt(3.0) * normal();
    for (int i = 0; i < 8; ++i) {
      double r = 0.0;
      for (int j = 0; j <= i; ++j) r += L[i * 8 + j] * e[j];
      const double x = (*xy)[2 * (first + i)], y = (*xy)[2 * (first + i) + 1], z = 10 + 0.5 * x + b + r;
      for (double c : {1.0, x}) d.X.push_back(c);
      d.y.push_back(z);
      std::fprintf(fp, "S%d,%.17g,%.17g,%.17g\n", k + 1, x, y, z);
    }
  }
  std::fclose(fp);
  d.element = [corr, xy](const std::vector<cd>& p, int i, int j) {
    if (i == j) return p[0] + p[4];
    const double dx = (*xy)[2 * i] - (*xy)[2 * j], dy = (*xy)[2 * i + 1] - (*xy)[2 * j + 1];
    return p[0] + p[4] * corr(stretchedSquare(dx, dy, p[2], p[3]), p[1]);
  };
  return d;
}

cd sphericalOf(cd r) { return r.real() < 1.0 ? 1.0 - 1.5 * r + 0.5 * r * r * r : cd(0.0); }

}  // namespace

// REML under Satterthwaite, KR and KR2 beside a random intercept.
TEST(RandomRepeatedStructureDf, AnisotropicMatchesTheDenseComputation) {
  const struct {
    const char* type;
    Anisotropic corr;
  } kinds[] = {
      {"sp(expga)", [](cd q, cd range) { return std::exp(-std::sqrt(q) / range); }},
      {"sp(gauga)", [](cd q, cd range) { return std::exp(-q / (range * range)); }},
      {"sp(sphga)", [](cd q, cd range) { return sphericalOf(std::sqrt(q) / range); }},
  };
  const Checks checks{{0, 1}, {{"x", {0, 1}}}, {1, 0, 0, 1}, {}, {}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.type);
    const std::string path = ::testing::TempDir() + "/rrsdf_" + std::to_string(getpid()) + ".csv";
    const Model d = generatedSites(k.corr, path);
    expectDenseInference(
        d, path,
        [&](const std::string& ddfm) {
          return std::string("class Subject; model z = x / solution covb ddfm=") + ddfm +
                 "; random intercept / subject=Subject; repeated / subject=Subject type=" + k.type +
                 "(x y); contrast 'both' intercept 1, x 1;";
        },
        checks);
  }
}

namespace {

// The mixed-model equations of orthodont with random effects per child (G
// the intercept's variance, or UN(2) of intercept and age) beside R of the
// structure: M = [X Z]'R^-1 [X Z] + diag(0, G^-1 per child), C = M^-1,
// P_a = diag(0, G^-1 dG_a G^-1) for G's parameters and
// P_k = [X Z]'R^-1 dR_k R^-1 [X Z] for R's; Q_ab = diag(0, G^-1 dG_a G^-1
// dG_b G^-1), Q_kl = [X Z]'R^-1 dR_k R^-1 dR_l R^-1 [X Z], none between the
// sides, R_kl = [X Z]'R^-1 d2R_kl R^-1 [X Z], and the Kenward-Roger
// covariance C + 2 C Lambda C. The random columns child by child in the
// order of their names.
struct Equations {
  int order = 0;
  Mat C, A, solution;
  std::vector<Mat> CPC;
};

// The 2 x 2 (or 1 x 1) block of a child in diag(0, ...) of order k.
void addPerChild(Mat& out, const Mat& block, int b, int p, int k) {
  for (int j = p; j < k; j += b)
    for (int u = 0; u < b; ++u)
      for (int v = 0; v < b; ++v) out[(size_t)(j + u) * k + j + v] += block[(size_t)u * b + v];
}

Equations denseEquations(const std::string& path, const Random& g, const Structure& s,
                         const std::vector<double>& theta, const Mat& W, bool secondDerivs) {
  using namespace inftest;
  const Model r = orthodont(path, s.block, s.held);
  const int gp = g.parms, b = gp == 1 ? 1 : 2;
  const std::vector<double> thetaR(theta.begin() + gp, theta.end());
  const int n = r.n, p = r.p, q = (int)theta.size();
  auto csv = qortest::readCsvRows(path);
  std::map<std::string, int> at;
  for (size_t i = 1; i < csv.size(); ++i) at.emplace(csv[i][2], 0);
  int next = 0;
  for (auto& kv : at) kv.second = next++;
  const int k = p + b * next;
  Mat XZ((size_t)n * k, 0.0);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < p; ++j) XZ[(size_t)i * k + j] = r.X[(size_t)i * p + j];
    const int c = p + b * at[csv[(size_t)i + 1][2]];
    XZ[(size_t)i * k + c] = 1.0;
    if (b == 2) XZ[(size_t)i * k + c + 1] = r.X[(size_t)i * p + 1];
  }
  const std::vector<cd> t(thetaR.begin(), thetaR.end());
  Mat R((size_t)n * n, 0.0);
  for (const std::vector<int>& rows : r.rowsOf)
    for (int a : rows)
      for (int c : rows) R[(size_t)a * n + c] = r.element(t, a, c).real();
  const Mat Ri = inverse(R, n), RiXZ = matMul(Ri, XZ, n, n, k), XZtRi = transpose(RiXZ, n, k);
  // G, its inverse and G^-1 dG_a G^-1 of each of its parameters.
  const Mat G = b == 1 ? Mat{theta[0]} : Mat{theta[0], theta[1], theta[1], theta[2]};
  const Mat Gi = inverse(G, b);
  std::vector<Mat> dG, GdG;
  for (int a = 0; a < gp; ++a) {
    Mat d((size_t)b * b, 0.0);
    if (b == 1) d[0] = 1.0;
    else if (a == 1) d[1] = d[2] = 1.0;
    else d[a == 0 ? 0 : 3] = 1.0;
    dG.push_back(d);
    GdG.push_back(matMul(matMul(Gi, d, b, b, b), Gi, b, b, b));
  }
  Mat M = matMul(XZtRi, XZ, k, n, k);
  addPerChild(M, Gi, b, p, k);
  Equations out;
  out.order = k;
  out.C = inverse(M, k);
  out.solution = matMul(out.C, matMul(XZtRi, r.y, k, n, 1), k, k, 1);
  std::vector<Mat> dR((size_t)q), P((size_t)q, Mat((size_t)k * k, 0.0));
  for (int a = 0; a < gp; ++a) addPerChild(P[(size_t)a], GdG[(size_t)a], b, p, k);
  for (int a = gp; a < q; ++a) {
    dR[(size_t)a] = derivativeOf(r, thetaR, a - gp);
    P[(size_t)a] = matMul(XZtRi, matMul(dR[(size_t)a], RiXZ, n, n, k), k, n, k);
  }
  for (int a = 0; a < q; ++a) out.CPC.push_back(matMul(matMul(out.C, P[(size_t)a], k, k, k), out.C, k, k, k));
  Mat Lambda((size_t)k * k, 0.0);
  for (int a = 0; a < q; ++a)
    for (int c = 0; c < q; ++c) {
      const double w = W[(size_t)a * q + c];
      if (w == 0.0) continue;
      Mat Q((size_t)k * k, 0.0);
      if (a < gp && c < gp) {
        addPerChild(Q, matMul(matMul(GdG[(size_t)a], dG[(size_t)c], b, b, b), Gi, b, b, b), b, p, k);
      } else if (a >= gp && c >= gp) {
        Q = matMul(XZtRi, matMul(dR[(size_t)a], matMul(Ri, matMul(dR[(size_t)c], RiXZ, n, n, k), n, n, k), n, n, k),
                   k, n, k);
        if (secondDerivs) {
          const Mat R2 =
              matMul(XZtRi, matMul(secondDerivativeOf(r, thetaR, a - gp, c - gp), RiXZ, n, n, k), k, n, k);
          for (size_t e = 0; e < Q.size(); ++e) Q[e] -= 0.25 * R2[e];
        }
      }
      const Mat PCP = matMul(matMul(P[(size_t)a], out.C, k, k, k), P[(size_t)c], k, k, k);
      for (size_t e = 0; e < Lambda.size(); ++e) Lambda[e] += w * (Q[e] - PCP[e]);
    }
  const Mat CLC = matMul(matMul(out.C, Lambda, k, k, k), out.C, k, k, k);
  out.A = out.C;
  for (size_t e = 0; e < out.A.size(); ++e) out.A[e] += 2.0 * CLC[e];
  return out;
}

// The RANDOM statement with the option added before its ";".
std::string withSolution(const Random& g, const char* option) {
  std::string s = g.statement;
  return s.substr(0, s.size() - 1) + option + ";";
}

double cellOf(const qor::host::OutputTable& t, size_t row, const std::string& column) {
  return inftest::cell(&t, (long)row, column);
}

}  // namespace

// With the random solution the derivative matrices span the random columns
// of every child: the fixed-effect tables equal those without it, and each
// random effect's prediction, standard error (adjusted under KR) and df
// (2 c_jj^2 / g'Wg, g_k = (C P_k C)_jj) are those of the dense equations;
// under KR2 with the term 1/4 sum R_j w_ij C P_i C over the same columns,
// the R_j those of the fixed effects.
TEST(RandomRepeatedStructureDf, RandomSolutionEqualsTheDenseEquations) {
  const std::string path = qortest::sharedPath("data/orthodont.csv");
  const std::vector<std::string> fixedTables = {"SolutionF", "CovB", "Tests3", "Contrasts"};
  const struct {
    const Random* g;
    const char* type;
  } cases[] = {
      {&kIntercept, "arh(1)"},       {&kIntercept, "ante(1)"}, {&kIntercept, "arma(1,1)"},
      {&kIntercept, "sp(pow)(age)"}, {&kIntercept, "toep(2)"}, {&kInterceptAge, "arh(1)"},
  };
  for (const auto& cs : cases)
    for (const char* ddfm : {"satterthwaite", "kr", "kr(firstorder)", "kr2"}) {
      const char* type = cs.type;
      const Random& g = *cs.g;
      SCOPED_TRACE(std::string(g.statement) + " " + type + " " + ddfm);
      auto run = [&](const char* solution) {
        return inftest::runProgram("orthodont.csv", "asycov",
                                   std::string("class Subject Sex; model distance = age Sex age*Sex / solution covb "
                                               "ddfm=") + ddfm + "; " + withSolution(g, solution) +
                                       " repeated / subject=Subject type=" + type +
                                       "; contrast 'sexes' Sex 1 -1, age*Sex 1 -1;");
      };
      const int64_t first = run("");
      ASSERT_EQ(first, inftest::cleanFitCode());
      std::vector<qor::host::OutputTable> fixed;
      for (const std::string& name : fixedTables) {
        const qor::host::OutputTable* t = qor::host::currentDocument().findTable(name);
        ASSERT_NE(t, nullptr) << name;
        fixed.push_back(*t);
      }
      ASSERT_EQ(run(" solution"), inftest::cleanFitCode());
      const qor::host::Document& doc = qor::host::currentDocument();
      for (size_t i = 0; i < fixedTables.size(); ++i) {
        const qor::host::OutputTable* t = doc.findTable(fixedTables[i]);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(t->rows.size(), fixed[i].rows.size());
        for (size_t row = 0; row < t->rows.size(); ++row)
          for (size_t c = 0; c < t->columns.size(); ++c) {
            const double a = fixed[i].rows[row][c].number, b = t->rows[row][c].number;
            if (fixed[i].rows[row][c].kind != qor::host::OutputCell::Number || std::isnan(a)) continue;
            EXPECT_NEAR(b, a, 1e-9 * std::max(1.0, std::fabs(a))) << fixedTables[i] << " " << row << " " << c;
          }
      }
      const qor::host::OutputTable *parms = doc.findTable("CovParms"), *solr = doc.findTable("SolutionR");
      ASSERT_TRUE(parms && solr);
      std::vector<double> theta;
      for (size_t i = 0; i < parms->rows.size(); ++i) theta.push_back(cellOf(*parms, i, "Estimate"));
      const Structure& s = structure(type);
      // A correlation that ended on its bound (ARMA's rho at -1), or near 0
      // where V depends on it only through its square (SP(POW) over
      // positions two apart, whose information vanishes there), has a row
      // of W of 0.
      std::vector<int> onBound;
      const qor::host::OutputTable* asy = doc.findTable("AsyCov");
      ASSERT_NE(asy, nullptr);
      double largest = 0;
      for (double v : theta) largest = std::fmax(largest, std::fabs(v));
      for (int a = 0; a < (int)theta.size(); ++a)
        if ((std::fabs(std::fabs(theta[(size_t)a]) - 1.0) < 1e-10 || std::fabs(theta[(size_t)a]) < 1e-6 * largest) &&
            cellOf(*asy, (size_t)a, "CovP" + std::to_string(a + 1)) == 0.0)
          onBound.push_back(a);
      const Dense dense = denseInference(besideRandom(path, g, s), theta, Fit::Reml, -1, onBound);
      const Mat& W = dense.W;
      const bool kr = *ddfm == 'k', kr2 = std::string(ddfm) == "kr2";
      Equations e = denseEquations(path, g, s, theta, W, std::string(ddfm) == "kr" || kr2);
      const int k = e.order, p = kP, q = (int)theta.size();
      if (kr2)
        for (int a = 0; a < q; ++a)
          for (int b = 0; b < q; ++b)
            for (size_t x = 0; x < e.A.size(); ++x)
              e.A[x] += 0.25 * dense.R[(size_t)b] * W[(size_t)a * q + b] * e.CPC[(size_t)a][x];
      ASSERT_EQ(solr->rows.size(), (size_t)(k - p));
      for (int j = p; j < k; ++j) {
        const size_t d = (size_t)j * k + j, row = (size_t)(j - p);
        double v = 0.0;
        for (int a = 0; a < q; ++a)
          for (int b = 0; b < q; ++b) v += e.CPC[(size_t)a][d] * W[(size_t)a * q + b] * e.CPC[(size_t)b][d];
        const double df = 2.0 * e.C[d] * e.C[d] / v, se = std::sqrt(kr ? e.A[d] : e.C[d]);
        EXPECT_NEAR(cellOf(*solr, row, "Estimate"), e.solution[(size_t)j], 1e-7) << row;
        EXPECT_NEAR(cellOf(*solr, row, "StdErrPred"), se, 1e-6 * se) << row;
        EXPECT_NEAR(cellOf(*solr, row, "DF"), df, 1e-5 * df) << row;
      }
    }
}

namespace {

// A direct product on the G side: two responses of each orthodont child
// stacked (the distance, and half of it plus noise), RANDOM Var*Age /
// SUBJECT=Subject TYPE=UN@CS or UN@AR(1) beside the residual variance: a
// child's block is U (x) B + sigma^2 I. Satterthwaite, KR and KR2 against the
// dense computation.
TEST(RandomRepeatedStructureDf, RandomDirectProductMatchesTheDenseComputation) {
  static const std::string path = [] {
    const std::string p = ::testing::TempDir() + "/random_product_df_" + std::to_string(::getpid()) + ".csv";
    const auto rows = qortest::readCsvRows(qortest::sharedPath("data/orthodont.csv"));
    std::mt19937_64 rng(20261229);
    std::normal_distribution<double> z(0, 1);
    FILE* f = std::fopen(p.c_str(), "w");
    std::fprintf(f, "Subject,Var,Age,years,y\n");
    for (int v = 0; v < 2; ++v)
      for (size_t r = 1; r < rows.size(); ++r) {
        const double d = std::stod(rows[r][0]);
        std::fprintf(f, "%s,%d,%s,%s,%.17g\n", rows[r][2].c_str(), v + 1, rows[r][1].c_str(), rows[r][1].c_str(),
                     v == 0 ? d : 0.5 * d + z(rng));
      }
    std::fclose(f);
    return p;
  }();
  const auto rows = qortest::readCsvRows(path);
  for (const char* type : {"un@cs", "un@ar(1)"}) {
    SCOPED_TRACE(type);
    const bool ar = std::string(type) == "un@ar(1)";
    Model d;
    d.p = 3;
    std::map<std::string, int> subjectOf;
    auto cells = std::make_shared<std::vector<std::vector<std::string>>>(rows);
    for (size_t r = 1; r < rows.size(); ++r) {
      // Intercept, Var 1 (Var 2 the reference), years.
      for (double x : {1.0, rows[r][1] == "1" ? 1.0 : 0.0, std::stod(rows[r][3])}) d.X.push_back(x);
      d.y.push_back(std::stod(rows[r][4]));
      auto it = subjectOf.emplace(rows[r][0], (int)subjectOf.size()).first;
      if ((size_t)it->second == d.rowsOf.size()) d.rowsOf.emplace_back();
      d.subject.push_back(it->second);
      d.rowsOf[(size_t)it->second].push_back(d.n++);
    }
    // U (packed, three), the correlation, the residual variance.
    d.element = [cells, ar](const std::vector<cd>& p, int i, int j) {
      const auto& a = (*cells)[(size_t)i + 1];
      const auto& b = (*cells)[(size_t)j + 1];
      const int va = std::stoi(a[1]) - 1, vb = std::stoi(b[1]) - 1;
      const cd u = va == vb ? p[va == 0 ? 0 : 2] : p[1];
      const int lag = std::abs(std::stoi(a[2]) - std::stoi(b[2])) / 2;
      const cd c = lag == 0 ? cd(1.0) : ar ? std::pow(p[3], lag) : p[3];
      return u * c + (i == j ? p[4] : cd(0.0));
    };
    expectDenseInference(
        d, path,
        [type](const std::string& ddfm) {
          return std::string("class Subject Var Age; model y = Var years / solution covb ddfm=") + ddfm +
                 "; random Var*Age / subject=Subject type=" + type + "; contrast 'two' Var 1 -1, years 1;";
        },
        {{0, 1, 3}, {{"years", {0, 0, 1}}, {"Var", {0, 1, 0}}}, {0, 1, 0, 0, 0, 1}, {}, {}}, Fit::Reml);
  }
}

}  // namespace

}  // namespace norva_inf_random_repeated_structures_df_test
