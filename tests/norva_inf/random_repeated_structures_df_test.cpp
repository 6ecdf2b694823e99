// Satterthwaite and Kenward-Roger inference after a random intercept (or an
// unstructured G of intercept and slope) per child beside the REPEATED
// structures other than compound symmetry, AR(1) and unstructured, on
// orthodont, and beside the spatial ones over the days of bodyweight. The
// child's covariance is Z G Z' over (1, age) plus the
// structure's 4 x 4 block, and everything is recomputed densely from that
// element formula (dense_structure_df.h).
//
// On orthodont the spatial ranges end at 0 beside the intercept; on
// bodyweight they do not. Left out: HF, TOEP and FA beyond one factor with its own diagonal (or two
// with a common one) beside the intercept are not identified, so their fits
// end on a ridge with a singular Hessian and have no W.
#include <cmath>
#include <complex>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dense_structure_df.h"
#include "step_tables.h"

using namespace structdf;

namespace {

struct Random {
  const char* statement;
  int parms;  // 1: the intercept's variance; 3: UN(2) packed by rows
};

const Random kIntercept = {"random intercept / subject=Subject;", 1};
const Random kInterceptAge = {"random intercept age / subject=Subject type=un;", 3};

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

const Structure& structure(const char* type) {
  for (const Structure* s : {&kToep3, &kSph, &kLin})
    if (std::string(type) == s->type) return *s;
  const Structure* s = findStructure(type);
  EXPECT_NE(s, nullptr) << type;
  return s ? *s : kToep3;
}

// orthodont with G's parameters first, then the structure's.
Model besideRandom(const std::string& path, const Random& g, const Structure& s) {
  const Block block = s.block;
  const int gp = g.parms;
  std::vector<int> held;
  for (int k : s.held) held.push_back(k + gp);
  return orthodont(
      path,
      [block, gp](const std::vector<cd>& p) {
        CMat R = block(std::vector<cd>(p.begin() + gp, p.end()));
        for (int i = 0; i < kAges; ++i)
          for (int j = 0; j < kAges; ++j) {
            const double ai = 8 + 2 * i, aj = 8 + 2 * j;
            R[i * kAges + j] += gp == 1 ? p[0] : p[0] + p[1] * (ai + aj) + p[2] * ai * aj;
          }
        return R;
      },
      held);
}

void expectBesideRandom(const Random& g, const char* type, Fit fit) {
  const std::string path = qortest::sharedPath("data/orthodont.csv");
  const Model d = besideRandom(path, g, structure(type));
  expectDenseInference(
      d, path,
      [&](const std::string& ddfm) {
        return std::string("class Subject Sex; model distance = age Sex age*Sex / solution covb ddfm=") + ddfm +
               "; " + g.statement + " repeated / subject=Subject type=" + type +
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.g->statement) + " " + c.type);
    expectBesideRandom(*c.g, c.type, Fit::Reml);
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
      {&kIntercept, "arh(1)", Fit::Ml},        {&kIntercept, "arma(1,1)", Fit::Ml},
      {&kInterceptAge, "sp(exp)(age)", Fit::Ml}, {&kIntercept, "ante(1)", Fit::FirstOrder},
      {&kIntercept, "fa(1)", Fit::FirstOrder}, {&kInterceptAge, "arh(1)", Fit::FirstOrder},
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
