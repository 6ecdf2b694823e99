// Satterthwaite and Kenward-Roger inference after RANDOM fits with SUBJECT=
// and no REPEATED statement under the G-side structures beyond VC and UN, on
// sleepstudy (a random intercept and Days slope) and on a generated data set
// of 24 subjects with three random effects. V = Z G Z' + sigma^2 I subject by
// subject, G written here from each structure's definition, and everything
// else recomputed densely from it (dense_kr.h): CovB, SolutionF DF, Tests3
// DenDF and F and a two-row CONTRAST, under Satterthwaite, KR and KR2, by
// REML and ML, with and without the second derivatives of V.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "dense_kr.h"
#include "step_tables.h"

namespace norva_inf_random_structures_kr_test {

using namespace densekr;

namespace {

using CMat = std::vector<cd>;  // d x d, row after row
// G of the covariance parameters (CovParms order, the residual variance last
// and not read) for d random effects.
using GBlock = std::function<CMat(const std::vector<cd>&, int d)>;

// sqrt(v_i v_j) times a correlation of the positions a > b.
GBlock heterogeneous(std::function<cd(const std::vector<cd>&, int d, int a, int b)> corr) {
  return [corr](const std::vector<cd>& p, int d) {
    CMat G((size_t)d * d);
    for (int i = 0; i < d; ++i)
      for (int j = 0; j < d; ++j)
        G[i * d + j] = i == j ? p[i] : std::sqrt(p[i] * p[j]) * corr(p, d, std::max(i, j), std::min(i, j));
    return G;
  };
}

// A common variance on the diagonal and a function of the lag off it.
GBlock stationary(std::function<cd(const std::vector<cd>&, int lag)> off) {
  return [off](const std::vector<cd>& p, int d) {
    CMat G((size_t)d * d);
    for (int i = 0; i < d; ++i)
      for (int j = 0; j < d; ++j) G[i * d + j] = i == j ? p[0] : off(p, std::abs(i - j));
    return G;
  };
}

// Diagonal parameters (none, one, or -1: one per row) plus Lambda Lambda',
// the loadings row by row as a lower trapezoid of q columns.
GBlock factors(int diagonals, int q) {
  return [diagonals, q](const std::vector<cd>& p, int d) {
    const int nd = diagonals < 0 ? d : diagonals;
    CMat L((size_t)d * q, 0.0);
    int at = nd;
    for (int r = 0; r < d; ++r)
      for (int c = 0; c <= std::min(r, q - 1); ++c) L[r * q + c] = p[at++];
    CMat G((size_t)d * d, 0.0);
    for (int i = 0; i < d; ++i)
      for (int j = 0; j < d; ++j) {
        for (int c = 0; c < q; ++c) G[i * d + j] += L[i * q + c] * L[j * q + c];
        if (i == j && nd > 0) G[i * d + j] += p[nd == 1 ? 0 : i];
      }
    return G;
  };
}

struct Structure {
  const char* type;  // TYPE= of the RANDOM statement, or a name
  bool sleepstudy;   // sleepstudy (2 effects) or the generated data (3)
  GBlock block;
  const char* random = nullptr;  // RANDOM statements other than the one TYPE=
  std::vector<int> held = {};    // parameters held at 0 (beyond the band)
};

const Structure kStructures[] = {
    {"cs", true, [](const std::vector<cd>& p, int d) {
       CMat G((size_t)d * d);
       for (int i = 0; i < d; ++i)
         for (int j = 0; j < d; ++j) G[i * d + j] = p[1] + (i == j ? p[0] : cd(0.0));
       return G;
     }},
    {"cs", false, [](const std::vector<cd>& p, int d) {
       CMat G((size_t)d * d);
       for (int i = 0; i < d; ++i)
         for (int j = 0; j < d; ++j) G[i * d + j] = p[1] + (i == j ? p[0] : cd(0.0));
       return G;
     }},
    {"ar(1)", true, stationary([](const std::vector<cd>& p, int l) { return p[0] * std::pow(p[1], l); })},
    {"ar(1)", false, stationary([](const std::vector<cd>& p, int l) { return p[0] * std::pow(p[1], l); })},
    {"toep", true, stationary([](const std::vector<cd>& p, int l) { return p[l]; })},
    // The variance, then the covariances of lags 1 .. d-1.
    {"toep", false, stationary([](const std::vector<cd>& p, int l) { return p[l]; })},
    {"toep(2)", false, stationary([](const std::vector<cd>& p, int l) { return l == 1 ? p[1] : cd(0.0); })},
    {"arma(1,1)", false,
     stationary([](const std::vector<cd>& p, int l) { return p[0] * p[2] * std::pow(p[1], l - 1); })},
    {"csh", false, heterogeneous([](const std::vector<cd>& p, int d, int, int) { return p[d]; })},
    {"arh(1)", false, heterogeneous([](const std::vector<cd>& p, int d, int a, int b) { return std::pow(p[d], a - b); })},
    {"toeph", false, heterogeneous([](const std::vector<cd>& p, int d, int a, int b) { return p[d + a - b - 1]; })},
    {"toeph(2)", false,
     heterogeneous([](const std::vector<cd>& p, int d, int a, int b) { return a - b == 1 ? p[d] : cd(0.0); })},
    {"unr", false,
     heterogeneous([](const std::vector<cd>& p, int d, int a, int b) { return p[d + a * (a - 1) / 2 + b]; })},
    {"unr(2)", false,
     heterogeneous([](const std::vector<cd>& p, int d, int a, int b) {
       return a - b < 2 ? p[d + a * (a - 1) / 2 + b] : cd(0.0);
     }),
     nullptr,
     {4}},
    {"ante(1)", false, heterogeneous([](const std::vector<cd>& p, int d, int a, int b) {
       cd r = 1.0;
       for (int k = b; k < a; ++k) r *= p[d + k];
       return r;
     })},
    {"hf", false,
     [](const std::vector<cd>& p, int d) {
       CMat G((size_t)d * d);
       for (int i = 0; i < d; ++i)
         for (int j = 0; j < d; ++j) G[i * d + j] = i == j ? p[i] : (p[i] + p[j]) / 2.0 - p[d];
       return G;
     }},
    {"fa0(2)", true, factors(0, 2)},
    {"fa0(3)", false, factors(0, 3)},
    {"fa(1)", false, factors(-1, 1)},
    {"fa1(2)", false, factors(1, 2)},
    // With the random solution the derivative matrices span the random
    // effects of every subject too; the fixed effects' tables are those
    // without it, KR2's second-order term among them.
    {"csh solution", false, heterogeneous([](const std::vector<cd>& p, int d, int, int) { return p[d]; }),
     "random intercept x1 x2 / subject=Subject type=csh solution;"},
    {"ante(1) solution", false,
     heterogeneous([](const std::vector<cd>& p, int d, int a, int b) {
       cd r = 1.0;
       for (int k = b; k < a; ++k) r *= p[d + k];
       return r;
     }),
     "random intercept x1 x2 / subject=Subject type=ante(1) solution;"},
    {"cs solution", false,
     [](const std::vector<cd>& p, int d) {
       CMat G((size_t)d * d);
       for (int i = 0; i < d; ++i)
         for (int j = 0; j < d; ++j) G[i * d + j] = p[1] + (i == j ? p[0] : cd(0.0));
       return G;
     },
     "random intercept x1 x2 / subject=Subject type=cs solution;"},
    // Two RANDOM statements in one subject: G is block diagonal.
    {"vc+ar(1)", false,
     [](const std::vector<cd>& p, int d) {
       CMat G((size_t)d * d, 0.0);
       G[0] = p[0];
       G[4] = G[8] = p[1];
       G[5] = G[7] = p[1] * p[2];
       return G;
     },
     "random intercept / subject=Subject; random x1 x2 / subject=Subject type=ar(1);"},
};

void PrintTo(const Structure& s, std::ostream* os) { *os << s.type << (s.sleepstudy ? " sleepstudy" : ""); }

// Three random effects per subject (intercept, x1, x2) with G an AR(1) of
// variance 4 and correlation -0.5; 24 subjects of 6 rows, y = 1 + 0.5 x1 -
// 0.3 x2 + Z b + e.
const std::string& generatedPath() {
  static const std::string path = [] {
    const std::string p = ::testing::TempDir() + "/random_structures_kr_" + std::to_string(::getpid()) + ".csv";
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

// The rows of the data set with X = Z (the intercept and the covariates), in
// subjects by their first row, and V's element of two rows of one subject.
Model modelOf(const Structure& s) {
  const std::string path = s.sleepstudy ? qortest::sharedPath("data/sleepstudy.csv") : generatedPath();
  const auto rows = qortest::readCsvRows(path);
  // sleepstudy: Reaction, Days, Subject; generated: Subject, x1, x2, y.
  const int yAt = s.sleepstudy ? 0 : 3, subjectAt = s.sleepstudy ? 2 : 0;
  const std::vector<int> xAt = s.sleepstudy ? std::vector<int>{1} : std::vector<int>{1, 2};
  Model d;
  d.p = 1 + (int)xAt.size();
  std::map<std::string, int> subjectOf;
  for (size_t r = 1; r < rows.size(); ++r) {
    d.X.push_back(1.0);
    for (int c : xAt) d.X.push_back(std::stod(rows[r][c]));
    d.y.push_back(std::stod(rows[r][yAt]));
    auto it = subjectOf.emplace(rows[r][subjectAt], (int)d.rowsOf.size()).first;
    if (it->second == (int)d.rowsOf.size()) d.rowsOf.emplace_back();
    d.subject.push_back(it->second);
    d.rowsOf[it->second].push_back(d.n++);
  }
  d.held = s.held;
  auto X = std::make_shared<Mat>(d.X);
  const int p = d.p;
  const GBlock block = s.block;
  d.element = [X, p, block](const std::vector<cd>& theta, int i, int j) {
    const CMat G = block(theta, p);
    cd v = i == j ? theta.back() : cd(0.0);
    for (int e = 0; e < p; ++e)
      for (int f = 0; f < p; ++f) v += (*X)[(size_t)i * p + e] * G[e * p + f] * (*X)[(size_t)j * p + f];
    return v;
  };
  return d;
}

std::string randomStatements(const Structure& s) {
  return s.random ? s.random
                  : std::string("random intercept ") + (s.sleepstudy ? "Days" : "x1 x2") +
                        " / subject=Subject type=" + s.type + ";";
}

std::string stepStatements(const Structure& s, const std::string& ddfm) {
  return std::string("class Subject; model ") + (s.sleepstudy ? "Reaction = Days" : "y = x1 x2") +
         " / solution covb ddfm=" + ddfm + "; " + randomStatements(s) + " contrast 'two' " +
         (s.sleepstudy ? "intercept 1 Days 1, Days 1;" : "intercept 1 x1 1, x1 -1 x2 1;");
}

// The fixed effects are not aliased: SolutionF and CovB in the dense order.
// Tests3 of each covariate, and a contrast of two rows mixing the intercept
// and the covariates.
void expectStructure(const Structure& s, Fit fit) {
  const Model d = modelOf(s);
  Checks c;
  if (s.sleepstudy)
    c = {{0, 1}, {{"Days", {0, 1}}}, {1, 1, 0, 1}, {}, {}};
  else
    c = {{0, 1, 2}, {{"x1", {0, 1, 0}}, {"x2", {0, 0, 1}}}, {1, 1, 0, 0, -1, 1}, {}, {}};
  expectDenseInference(
      d, s.sleepstudy ? qortest::sharedPath("data/sleepstudy.csv") : generatedPath(),
      [&](const std::string& ddfm) { return stepStatements(s, ddfm); }, c, fit);
}

class RandomStructureKr : public ::testing::TestWithParam<std::tuple<Structure, Fit>> {};

TEST_P(RandomStructureKr, MatchesTheDenseComputation) {
  expectStructure(std::get<0>(GetParam()), std::get<1>(GetParam()));
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<Structure, Fit>>& info) {
  const Structure& s = std::get<0>(info.param);
  std::string n;
  for (const char* c = s.type; *c; ++c)
    if (std::isalnum((unsigned char)*c)) n += *c;
  if (s.sleepstudy) n += "Sleepstudy";
  switch (std::get<1>(info.param)) {
    case Fit::Reml: return n + "Reml";
    case Fit::Ml: return n + "Ml";
    case Fit::Scoring: return n + "Scoring";
    case Fit::FirstOrder: return n + "FirstOrder";
  }
  return n;
}

INSTANTIATE_TEST_SUITE_P(GSide, RandomStructureKr,
                         ::testing::Combine(::testing::ValuesIn(kStructures),
                                            ::testing::Values(Fit::Reml, Fit::Ml, Fit::FirstOrder)),
                         caseName);

// With Fisher scoring to the end FA1(2) stops elsewhere, its first loading
// at 0: the two columns of loadings then rotate into each other and the
// information is singular.
std::vector<Structure> scoredStructures() {
  std::vector<Structure> out;
  for (const Structure& s : kStructures)
    if (std::string(s.type) != "fa1(2)") out.push_back(s);
  return out;
}

INSTANTIATE_TEST_SUITE_P(GSideScoring, RandomStructureKr,
                         ::testing::Combine(::testing::ValuesIn(scoredStructures()), ::testing::Values(Fit::Scoring)),
                         caseName);

}  // namespace

}  // namespace norva_inf_random_structures_kr_test
