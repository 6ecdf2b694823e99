// Derivatives of the objective from the mixed-model-equation pass: the
// composed gradient gradTrace + gradQuad + gradReml against central
// differences of the objective, and the composed Hessian against central
// differences of that gradient, for diagonal and full G, REML and ML, with a
// parameter held.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "likelihood/nrv_mme_internal.h"
#include "mme_fixture.h"
#include "qor_test.h"
#include "state/nrv_context.h"

using covtest::CovFixture;
using mmetest::MmeFixture;

namespace {

struct DerivCase {
  std::string name;
  bool diagonal;
  std::function<void(CovFixture&)> build;
};

struct Evaluator {
  MmeFixture& mf;
  bool reml;
  double objective() {
    EXPECT_EQ(mf.likelihoodPass(), 0);
    return mf.objective(reml);
  }
  // Composed gradient and Hessian at the context's parameters.
  void derivatives(std::vector<double>& g, std::vector<double>& h) {
    NrvContext* c = mf.ctx();
    c->remlTerm = reml ? 1 : 0;
    EXPECT_EQ(mf.likelihoodPass(), 0);
    mf.sweepFixedDensely();
    mf.derivativePass();
    const int n = c->nCovParms;
    g.assign(n, 0.0);
    h.assign(n * (n + 1) / 2, 0.0);
    for (int k = 0; k < n; ++k) g[k] = c->gradTrace[k] + c->gradQuad[k] + (reml ? c->gradReml[k] : 0.0);
    for (int k = 0; k < (int)h.size(); ++k) h[k] = c->hessTrace[k] + c->hessQuad[k] + (reml ? c->hessReml[k] : 0.0);
  }
};

void checkAgainstDifferences(MmeFixture& mf, bool reml, const std::vector<int>& held) {
  NrvContext* c = mf.ctx();
  const int n = c->nCovParms;
  std::vector<uint8_t> heldFlags(n, 0);
  for (int k : held) heldFlags[k] = 1;
  c->parmHeld = heldFlags.data();
  c->holdPresent = held.empty() ? 0 : 1;
  Evaluator ev{mf, reml};
  std::vector<double> g, h;
  ev.derivatives(g, h);
  double* th = c->theta;
  for (int l = 0; l < n; ++l) {
    const double t0 = th[l], step = 1e-5 * std::max(1.0, std::fabs(t0));
    th[l] = t0 + step;
    double fp = ev.objective();
    std::vector<double> gp, hp;
    ev.derivatives(gp, hp);
    th[l] = t0 - step;
    double fm = ev.objective();
    std::vector<double> gm, hm;
    ev.derivatives(gm, hm);
    th[l] = t0;
    const bool isHeld = heldFlags[l] != 0;
    const double fd = (fp - fm) / (2 * step);
    if (isHeld) {
      EXPECT_EQ(g[l], 0.0) << "held parameter " << l;
    } else {
      EXPECT_NEAR(g[l], fd, 1e-5 * (1 + std::fabs(fd))) << "gradient " << l;
    }
    for (int k = 0; k < n; ++k) {
      const int a = std::max(k, l), b = std::min(k, l);
      const double hk = h[a * (a + 1) / 2 + b];
      if (isHeld || heldFlags[k]) {
        EXPECT_EQ(hk, 0.0) << "held pair " << k << "," << l;
        continue;
      }
      const double hfd = (gp[k] - gm[k]) / (2 * step);
      EXPECT_NEAR(hk, hfd, 1e-5 * (1 + std::fabs(hfd))) << "Hessian " << k << "," << l;
    }
  }
}

std::vector<DerivCase> derivCases() {
  return {
      {"VC + VC, diagonal G", true,
       [](CovFixture& fx) {
         fx.add({1, 1}, {1.3});
         fx.add({1, 1}, {0.6});
       }},
      {"UN(2)", false,
       [](CovFixture& fx) {
         NrvCovStruct* un = fx.add({3, 2}, {2.0, -0.7, 1.5});
         un->order = NRV_UNBANDED;
       }},
      {"AR(1) with variance (second derivatives of G)", false, [](CovFixture& fx) { fx.add({4, 2, 1, 1}, {1.5, 0.4}); }},
  };
}

}  // namespace

TEST(MmeDerivatives, ComposedGradientAndHessianEqualCentralDifferences) {
  for (const DerivCase& dc : derivCases()) {
    for (int reml = 1; reml >= 0; --reml) {
      SCOPED_TRACE(dc.name + (reml ? ", REML" : ", ML"));
      CovFixture fx;
      dc.build(fx);
      fx.publishStructures();
      fx.setupG(dc.diagonal);
      MmeFixture mf(fx, 2, mmetest::makeSubjects(5, 5, 2, fx.ctx()->nColsZ, 13));
      checkAgainstDifferences(mf, reml != 0, {});
    }
  }
}

TEST(MmeDerivatives, AHeldParameterContributesNothing) {
  CovFixture fx;
  NrvCovStruct* un = fx.add({3, 2}, {2.0, -0.7, 1.5});
  un->order = NRV_UNBANDED;
  fx.publishStructures();
  fx.setupG(false);
  MmeFixture mf(fx, 2, mmetest::makeSubjects(5, 5, 2, 2, 17));
  checkAgainstDifferences(mf, true, {1});
}

TEST(MmeDerivatives, FisherScoringGivesTheExpectedInformation) {
  // hessTrace + hessReml = -tr(P V_k P V_l), P = V^-1 - V^-1 X (X'V^-1X)^-1 X'V^-1
  // over all observations, V_k = Z dG/dtheta_k Z' subject by subject.
  CovFixture fx;
  NrvCovStruct* un = fx.add({3, 2}, {2.0, -0.7, 1.5});
  un->order = NRV_UNBANDED;
  fx.publishStructures();
  fx.setupG(false);
  MmeFixture mf(fx, 2, mmetest::makeSubjects(4, 5, 2, 2, 19));
  NrvContext* c = mf.ctx();
  c->fisherScoring = 1;
  ASSERT_EQ(mf.likelihoodPass(), 0);
  mf.sweepFixedDensely();
  mf.derivativePass();
  int N = 0;
  for (int s = 0; s < mf.subjects(); ++s) N += mf.subject(s).n;
  using covtest::Dense;
  Dense V(N, std::vector<double>(N, 0.0)), X(N, std::vector<double>(2, 0.0));
  const int pos[3][2] = {{0, 0}, {1, 0}, {1, 1}};
  std::vector<Dense> Vk(3, Dense(N, std::vector<double>(N, 0.0)));
  for (int s = 0, o = 0; s < mf.subjects(); o += mf.subject(s).n, ++s) {
    const mmetest::Subject& sb = mf.subject(s);
    Dense Vs = mf.V(s);
    for (int a = 0; a < sb.n; ++a) {
      for (int j = 0; j < 2; ++j) X[o + a][j] = sb.X[(size_t)(a * 2 + j)];
      for (int b = 0; b < sb.n; ++b) {
        V[o + a][o + b] = Vs[a][b];
        for (int k = 0; k < 3; ++k) {
          const int i = pos[k][0], j = pos[k][1];
          double z = sb.Z[(size_t)(a * 2 + i)] * sb.Z[(size_t)(b * 2 + j)];
          if (i != j) z += sb.Z[(size_t)(a * 2 + j)] * sb.Z[(size_t)(b * 2 + i)];
          Vk[k][o + a][o + b] = z;
        }
      }
    }
  }
  Dense Vi = covtest::inverse(V);
  Dense VX = covtest::multiply(Vi, X);
  Dense C = covtest::inverse(covtest::multiply(covtest::transpose(X), VX));
  Dense P = Vi;
  Dense corr = covtest::multiply(covtest::multiply(VX, C), covtest::transpose(VX));
  for (int a = 0; a < N; ++a)
    for (int b = 0; b < N; ++b) P[a][b] -= corr[a][b];
  for (int k = 0; k < 3; ++k)
    for (int l = 0; l <= k; ++l) {
      Dense M = covtest::multiply(covtest::multiply(P, Vk[k]), covtest::multiply(P, Vk[l]));
      double tr = 0;
      for (int a = 0; a < N; ++a) tr += M[a][a];
      const int kl = k * (k + 1) / 2 + l;
      EXPECT_NEAR(c->hessTrace[kl] + c->hessReml[kl], -tr, 1e-9 * (1 + std::fabs(tr))) << k << "," << l;
    }
}

namespace {

// Two factors of one random intercept each, 2 to 4 rows per level of the
// first: schools nested in areas and numbered area by area (long runs of
// leading zeros in the rows of the random-effect block, areas filling in
// over their schools), or a second factor crossed with the first at random,
// too short for the joint elimination of the last pivots (its pivot rows
// fill in before their first nonzero).
struct TwoFactorDesign {
  const char* name;
  int first, second;  // levels
  bool nested;
  bool firstBeforeSecond;  // column order
};

mmetest::Subject twoFactorSubject(const TwoFactorDesign& d) {
  const int q = d.first + d.second;
  mmetest::Subject sb;
  mmetest::Draws next{7};
  for (int s = 0; s < d.first; ++s)
    for (int k = 0; k < 2 + s % 3; ++k) {
      const double t = next();
      const int b = d.nested ? s / (d.first / d.second) : (int)(next() * d.second);
      sb.X.push_back(1.0);
      sb.X.push_back(t);
      const size_t row = sb.Z.size();
      sb.Z.resize(row + q, 0.0);
      sb.Z[row + (d.firstBeforeSecond ? s : d.second + s)] = 1.0;
      sb.Z[row + (d.firstBeforeSecond ? d.first + b : b)] = 1.0;
      sb.y.push_back(2.0 + t + 0.3 * b + next());
      sb.r.push_back(0.5 + next());
      sb.n++;
    }
  return sb;
}

}  // namespace

TEST(MmeDerivatives, TwoFactorsWithLongRunsOfZerosMatchTheDenseReference) {
  for (const TwoFactorDesign& d : {TwoFactorDesign{"schools in areas", 72, 6, true, true},
                                   TwoFactorDesign{"areas before their schools", 72, 6, true, false},
                                   TwoFactorDesign{"a short crossed factor", 60, 9, false, true}}) {
    SCOPED_TRACE(d.name);
    CovFixture fx;
    fx.add({1, d.firstBeforeSecond ? d.first : d.second}, {0.8});
    fx.add({1, d.firstBeforeSecond ? d.second : d.first}, {1.9});
    fx.publishStructures();
    fx.setupG(true);
    MmeFixture mf(fx, 2, {twoFactorSubject(d)});
    for (bool reml : {true, false}) {
      ASSERT_EQ(mf.likelihoodPass(), 0);
      const double got = mf.objective(reml), want = mf.refObjective(reml);
      EXPECT_LT(std::fabs(got - want) / std::fabs(want), 1e-9) << (reml ? "REML" : "ML");
      checkAgainstDifferences(mf, reml, {});
    }
  }
}

namespace {

// Crossed factors a (12 levels, 5 rows each, columns first) and b (5 levels)
// over 60 rows; the fixed part an intercept and t, with t again as an
// aliased third column when aliased is set.
mmetest::Subject crossedSubject(bool aliased) {
  mmetest::Subject sb;
  const int na = 12, nb = 5, q = na + nb;
  mmetest::Draws next{11};
  for (int r = 0; r < 60; ++r) {
    const int a = r / 5, b = (int)(next() * nb);
    const double t = next();
    sb.X.insert(sb.X.end(), {1.0, t});
    if (aliased) sb.X.push_back(t);
    const size_t row = sb.Z.size();
    sb.Z.resize(row + q, 0.0);
    sb.Z[row + a] = 1.0;
    sb.Z[row + na + b] = 1.0;
    sb.y.push_back(1.0 + t + 0.4 * b - 0.1 * a + next());
    sb.r.push_back(0.5 + next());
    sb.n++;
  }
  return sb;
}

// What nrvl leaves after its sweep of X'V^-1X, with aliased columns: the
// generalized inverse over the columns whose pivots pass (those of an
// aliased column zero), the solution and the residual sum of squares.
void sweepFixedWithAliases(MmeFixture& mf) {
  NrvContext* c = mf.ctx();
  const int p = mf.p();
  covtest::Dense A = covtest::unpack(c->xpxV, p + 1);
  std::vector<int> keep;
  {
    // Columns in order, kept while the pivot of the kept ones stays clear
    // of zero.
    covtest::Dense K = A;
    for (int k = 0; k < p; ++k) {
      const double d = K[k][k];
      if (!(d > 1e-9 * A[k][k])) continue;
      keep.push_back(k);
      for (int i = 0; i <= p; ++i)
        for (int j = 0; j <= p; ++j)
          if (i != k && j != k) K[i][j] -= K[i][k] * K[k][j] / d;
    }
  }
  const int r = (int)keep.size();
  covtest::Dense S(r, std::vector<double>(r));
  for (int i = 0; i < r; ++i)
    for (int j = 0; j < r; ++j) S[i][j] = A[keep[i]][keep[j]];
  covtest::Dense Si = covtest::inverse(S);
  covtest::Dense Gi(p, std::vector<double>(p, 0.0));
  for (int i = 0; i < r; ++i)
    for (int j = 0; j < r; ++j) Gi[keep[i]][keep[j]] = Si[i][j];
  std::vector<double> b(p, 0.0);
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j) b[i] += Gi[i][j] * A[j][p];
  double rss = A[p][p];
  for (int i = 0; i < p; ++i) rss -= A[p][i] * b[i];
  for (int i = 0; i < p; ++i)
    for (int j = 0; j <= i; ++j) c->xpxV[i * (i + 1) / 2 + j] = Gi[i][j];
  for (int j = 0; j < p; ++j) c->xpxV[c->xpxYRow + j] = c->fixedSolution[j] = b[j];
  c->xpxV[c->xpxSize - 1] = rss;
}

struct Accumulated {
  double p1;
  std::vector<double> xpx, grad, hess, derivX;
  int64_t lead;
};

Accumulated likelihoodAndDerivatives(MmeFixture& mf) {
  NrvContext* c = mf.ctx();
  Accumulated a;
  EXPECT_EQ(mf.likelihoodPass(), 0);
  a.lead = c->mmeLeadBlock;
  a.p1 = c->p1;
  a.xpx.assign(c->xpxV, c->xpxV + c->xpxSize);
  sweepFixedWithAliases(mf);
  mf.derivativePass();
  const int n = c->nCovParms, h = n * (n + 1) / 2, p = mf.p();
  for (const double* g : {c->gradTrace, c->gradQuad, c->gradReml}) a.grad.insert(a.grad.end(), g, g + n);
  for (const double* x : {c->hessTrace, c->hessQuad, c->hessReml, c->hess2add}) a.hess.insert(a.hess.end(), x, x + h);
  a.derivX.assign(c->derivXpx, c->derivXpx + n * c->xpxYRow);
  a.derivX.insert(a.derivX.end(), c->derivResidX, c->derivResidX + n * p);
  return a;
}

void expectClose(const std::vector<double>& got, const std::vector<double>& want, double tol, const char* what) {
  ASSERT_EQ(got.size(), want.size());
  double scale = 0.0;
  for (double w : want) scale = std::max(scale, std::fabs(w));
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_LE(std::fabs(got[i] - want[i]), tol * (std::fabs(want[i]) + 1e-3 * scale)) << what << " " << i;
}


// The same equations reduced whole (no work pool, so no block form), for the
// block form's results to be held against.
Accumulated wholeReduction(MmeFixture& mf) {
  NrvContext* c = mf.ctx();
  HKPool* pool = c->workPool;
  c->workPool = nullptr;
  const Accumulated full = likelihoodAndDerivatives(mf);
  c->workPool = pool;
  EXPECT_EQ(full.lead, 0);
  return full;
}

void expectBlockFormEqualsWhole(const Accumulated& block, MmeFixture& mf) {
  const Accumulated full = wholeReduction(mf);
  EXPECT_NEAR(block.p1, full.p1, 1e-12 * std::fabs(full.p1));
  expectClose(block.xpx, full.xpx, 1e-10, "xpxV");
  expectClose(block.grad, full.grad, 1e-10, "gradient");
  expectClose(block.hess, full.hess, 1e-10, "Hessian");
  expectClose(block.derivX, full.derivX, 1e-10, "fixed-effect derivatives");
}

}  // namespace

// Variance components of crossed factors: the elimination keeps the first
// factor's diagonal block apart and the derivatives come from its pieces;
// every accumulator equals what the whole reduced block gives (the form
// without the work pool for its factor), REML and ML, with an aliased fixed
// column.
TEST(MmeDerivatives, CrossedComponentsFromTheBlockPiecesEqualTheFullReduction) {
  for (int reml = 1; reml >= 0; --reml) {
    SCOPED_TRACE(reml ? "REML" : "ML");
    CovFixture fx;
    fx.add({1, 12}, {0.8});
    fx.add({1, 5}, {1.9});
    fx.publishStructures();
    fx.setupG(true);
    MmeFixture mf(fx, 3, {crossedSubject(true)});
    NrvContext* c = mf.ctx();
    c->gNonlinear = 0;  // variance components: no second derivatives of G
    c->remlTerm = reml;
    const Accumulated block = likelihoodAndDerivatives(mf);
    EXPECT_EQ(block.lead, 12);
    expectBlockFormEqualsWhole(block, mf);
  }
}

// The block form's composed derivatives against central differences.
TEST(MmeDerivatives, CrossedComponentsFromTheBlockPiecesEqualCentralDifferences) {
  CovFixture fx;
  fx.add({1, 12}, {0.8});
  fx.add({1, 5}, {1.9});
  fx.publishStructures();
  fx.setupG(true);
  MmeFixture mf(fx, 2, {crossedSubject(false)});
  mf.ctx()->gNonlinear = 0;
  ASSERT_EQ(mf.likelihoodPass(), 0);
  ASSERT_EQ(mf.ctx()->mmeLeadBlock, 12);
  for (bool reml : {true, false}) checkAgainstDifferences(mf, reml, {});
}

// What needs the whole reduced block keeps the full reduction: the
// solutions of the final pass (M^-1), the detail prints, the fixed effects
// swept in the call, and a first factor whose block is not diagonal. The
// objective is the block form's.
TEST(MmeDerivatives, TheBlockFormFallsBackWhereTheWholeBlockIsRead) {
  struct FallBack {
    const char* name;
    std::function<void(NrvContext*)> set;
    bool multiMember;
  };
  const std::vector<FallBack> cases = {
      {"solutions of the final pass", [](NrvContext* c) { c->finalPass = c->finalAfterEval = 1; }, false},
      {"M^-1 kept per subject", [](NrvContext* c) { c->keepSubjectM = 1, c->finalPass = 1; }, false},
      {"fixed effects swept in the call", [](NrvContext* c) { c->noFixedXpx = 1; }, false},
      {"a first factor whose block is not diagonal", [](NrvContext*) {}, true},
  };
  for (const FallBack& fb : cases) {
    SCOPED_TRACE(fb.name);
    CovFixture fx;
    fx.add({1, 12}, {0.8});
    fx.add({1, 5}, {1.9});
    fx.publishStructures();
    fx.setupG(true);
    mmetest::Subject sb = crossedSubject(false);
    // A row that belongs to two levels of the first factor.
    if (fb.multiMember) sb.Z[(size_t)(3 * 17 + 7)] = 1.0;
    MmeFixture mf(fx, 2, {sb});
    NrvContext* c = mf.ctx();
    c->gNonlinear = 0;
    ASSERT_EQ(mf.likelihoodPass(), 0);
    EXPECT_EQ(c->mmeLeadBlock, fb.multiMember ? 0 : 12);
    const double want = mf.refObjective(true);
    fb.set(c);
    ASSERT_EQ(mf.likelihoodPass(), 0);
    EXPECT_EQ(c->mmeLeadBlock, 0);
    if (!c->noFixedXpx) {
      const double got = mf.objective(true);
      EXPECT_LT(std::fabs(got - want) / std::fabs(want), 1e-9);
    }
  }
}

// An outer factor written in front of the factor nested in it (`a b(a)`):
// the outer block is diagonal, but the inner run goes first and fills
// nothing, where the block form behind the outer factor would leave the
// whole inner factor as its dense tail (chem97's 2,410 schools, 25 times
// slower). The run leads the block form itself, the outer factor joining
// the tail. The objective is the dense one either way.
TEST(MmeDerivatives, AnInnerRunLongerThanTheOuterBlockGoesFirst) {
  const int areas = 3, schools = 12;
  for (bool schoolsFirst : {true, false}) {
    SCOPED_TRACE(schoolsFirst ? "schools first" : "areas first");
    CovFixture fx;
    fx.add({1, schoolsFirst ? schools : areas}, {0.8});
    fx.add({1, schoolsFirst ? areas : schools}, {1.9});
    fx.publishStructures();
    fx.setupG(true);
    MmeFixture mf(fx, 2, {twoFactorSubject(TwoFactorDesign{"", schools, areas, true, schoolsFirst})});
    NrvContext* c = mf.ctx();
    c->gNonlinear = 0;
    ASSERT_EQ(mf.likelihoodPass(), 0);
    EXPECT_EQ(c->mmeLeadBlock, schools);
    EXPECT_EQ(c->mmeLeadFirst, schoolsFirst ? 0 : areas);
    const double want = mf.refObjective(true);
    EXPECT_LT(std::fabs(mf.objective(true) - want) / std::fabs(want), 1e-9);
  }
}

namespace {

// Schools nested in areas nested in regions (2 regions of 2 areas of 4
// schools, 2 to 4 rows each), the three factors' columns in the order
// given (0 regions, 1 areas, 2 schools): the schools' run touches one area
// and one region, so it leads the block form wherever it stands, with tail
// columns in front of it, behind it, or both.
mmetest::Subject nestedThreeFactorSubject(const std::vector<int>& order, std::vector<int>* levels) {
  const int counts[3] = {2, 4, 16};
  int offset[3] = {0, 0, 0};
  for (size_t k = 1; k < order.size(); ++k) offset[order[k]] = offset[order[k - 1]] + counts[order[k - 1]];
  levels->clear();
  for (int f : order) levels->push_back(counts[f]);
  const int q = 22;
  mmetest::Subject sb;
  mmetest::Draws next{3};
  for (int s = 0; s < 16; ++s)
    for (int k = 0; k < 2 + s % 3; ++k) {
      const int area = s / 4, region = area / 2;
      const double t = next();
      sb.X.insert(sb.X.end(), {1.0, t});
      const size_t row = sb.Z.size();
      sb.Z.resize(row + q, 0.0);
      sb.Z[row + offset[0] + region] = 1.0;
      sb.Z[row + offset[1] + area] = 1.0;
      sb.Z[row + offset[2] + s] = 1.0;
      sb.y.push_back(1.0 + t + 0.5 * region - 0.2 * area + next());
      sb.r.push_back(0.5 + next());
      sb.n++;
    }
  return sb;
}

}  // namespace

// Wherever the nested run stands, every accumulator of its block form
// equals what the whole reduced block gives (the form without the work
// pool for the tail's factor), REML and ML; with the run between tail
// columns, the composed derivatives equal central differences.
TEST(MmeDerivatives, ANestedRunLeadingTheBlockFormEqualsTheFullReduction) {
  struct Arrangement {
    const char* name;
    std::vector<int> order;
    int64_t first;
  };
  for (const Arrangement& ar : {Arrangement{"schools areas regions", {2, 1, 0}, 0},
                                Arrangement{"areas schools regions", {1, 2, 0}, 4},
                                Arrangement{"regions areas schools", {0, 1, 2}, 6}}) {
    SCOPED_TRACE(ar.name);
    std::vector<int> levels;
    const mmetest::Subject sb = nestedThreeFactorSubject(ar.order, &levels);
    for (int reml = 1; reml >= 0; --reml) {
      SCOPED_TRACE(reml ? "REML" : "ML");
      CovFixture fx;
      const double theta[3] = {0.6, 1.3, 0.9};
      for (size_t k = 0; k < levels.size(); ++k) fx.add({1, levels[k]}, {theta[k]});
      fx.publishStructures();
      fx.setupG(true);
      MmeFixture mf(fx, 2, {sb});
      NrvContext* c = mf.ctx();
      c->gNonlinear = 0;
      c->remlTerm = reml;
      const Accumulated block = likelihoodAndDerivatives(mf);
      EXPECT_EQ(block.lead, 16);
      EXPECT_EQ(c->mmeLeadFirst, ar.first);
      expectBlockFormEqualsWhole(block, mf);
      if (ar.first == 4) {
        ASSERT_EQ(mf.likelihoodPass(), 0);
        const double want = mf.refObjective(reml != 0);
        EXPECT_LT(std::fabs(mf.objective(reml != 0) - want) / std::fabs(want), 1e-9);
        checkAgainstDifferences(mf, reml != 0, {});
      }
    }
  }
}

// A tail long enough for the threaded products and for more than one tile
// of them (150 levels of b after 30 of a): four threads give the serial
// bits, and these equal the whole reduced block.
TEST(MmeDerivatives, CrossedComponentsFromTheBlockPiecesDoNotDependOnTheThreads) {
  const int na = 30, nb = 150, q = na + nb;
  mmetest::Subject sb;
  mmetest::Draws next{5};
  for (int r = 0; r < 450; ++r) {
    const double t = next();
    sb.X.insert(sb.X.end(), {1.0, t});
    const size_t row = sb.Z.size();
    sb.Z.resize(row + q, 0.0);
    sb.Z[row + r % na] = 1.0;
    sb.Z[row + na + (int)(next() * nb)] = 1.0;
    sb.y.push_back(t + next());
    sb.r.push_back(1.0);
    sb.n++;
  }
  std::vector<std::vector<double>> bits;
  for (int threads : {1, 4}) {
    qortest::runInStep([&] {
      CovFixture fx;
      fx.add({1, na}, {0.8});
      fx.add({1, nb}, {1.9});
      fx.publishStructures();
      fx.setupG(true);
      MmeFixture mf(fx, 2, {sb});
      NrvContext* c = mf.ctx();
      c->gNonlinear = 0;
      c->threadCount = threads;
      const Accumulated a = likelihoodAndDerivatives(mf);
      EXPECT_EQ(a.lead, na);
      if (threads == 1) {
        const Accumulated full = wholeReduction(mf);
        expectClose(a.grad, full.grad, 1e-10, "gradient");
        expectClose(a.hess, full.hess, 1e-10, "Hessian");
      }
      std::vector<double> all = a.xpx;
      for (const auto* v : {&a.grad, &a.hess, &a.derivX}) all.insert(all.end(), v->begin(), v->end());
      all.push_back(a.p1);
      bits.push_back(all);
    });
  }
  ASSERT_EQ(bits.size(), 2u);
  EXPECT_TRUE(bits[0] == bits[1]) << "four threads changed the derivatives";
}

namespace {

// a of na levels crossed with b of nb: every cell once (balanced) or rows
// drawn at random, unit weights or weights of 0.5 to 1.5.
mmetest::Subject crossedDesign(int na, int nb, int rows, bool balanced, bool weighted) {
  const int q = na + nb;
  mmetest::Subject sb;
  mmetest::Draws next{11};
  for (int r = 0; r < rows; ++r) {
    const int a = balanced ? r % na : (int)(next() * na), b = balanced ? r / na : (int)(next() * nb);
    const double t = next();
    sb.X.insert(sb.X.end(), {1.0, t});
    const size_t row = sb.Z.size();
    sb.Z.resize(row + q, 0.0);
    sb.Z[row + a] = 1.0;
    sb.Z[row + na + b] = 1.0;
    sb.y.push_back(t + 0.1 * (a % 5) - 0.2 * (b % 3) + next());
    sb.r.push_back(weighted ? 0.5 + next() : 1.0);
    sb.n++;
  }
  return sb;
}

}  // namespace

// The Hessian's traces of the block form from the rows of S^-1 H (a tail of
// one row block or of three or five, the last one short, formed and paired
// in two or three rounds) equal those of the dense
// tile pairs, REML and ML, with weights or none; three threads give the
// serial bits.
TEST(MmeDerivatives, BlockTracesFromTheRowsOfSinvHEqualTheDenseTiles) {
  struct Design {
    const char* name;
    int na, nb, rows;
    bool balanced, weighted;
  };
  const Design designs[] = {
      {"balanced", 12, 70, 840, true, false},
      {"unbalanced, weighted", 40, 150, 500, false, true},
      {"unbalanced, a short tail", 30, 9, 120, false, false},
  };
  for (const Design& d : designs) {
    const mmetest::Subject sb = crossedDesign(d.na, d.nb, d.rows, d.balanced, d.weighted);
    for (int reml = 1; reml >= 0; --reml) {
      SCOPED_TRACE(std::string(d.name) + (reml ? ", REML" : ", ML"));
      std::vector<std::vector<double>> bits;
      for (int threads : {1, 3}) {
        qortest::runInStep([&] {
          CovFixture fx;
          fx.add({1, d.na}, {0.8});
          fx.add({1, d.nb}, {1.9});
          fx.publishStructures();
          fx.setupG(true);
          MmeFixture mf(fx, 2, {sb});
          NrvContext* c = mf.ctx();
          c->gNonlinear = 0;
          c->remlTerm = reml;
          c->threadCount = threads;
          const int64_t before = nrvBlockTracesTestSparse.load();
          const Accumulated a = likelihoodAndDerivatives(mf);
          EXPECT_EQ(a.lead, d.na);
          EXPECT_EQ(nrvBlockTracesTestSparse.load(), before + 1);
          nrvBlockTracesTestDense = 1;
          const Accumulated dense = likelihoodAndDerivatives(mf);
          nrvBlockTracesTestDense = 0;
          EXPECT_EQ(nrvBlockTracesTestSparse.load(), before + 1);
          expectClose(a.grad, dense.grad, 1e-11, "gradient");
          expectClose(a.hess, dense.hess, 1e-11, "Hessian");
          std::vector<double> all = a.grad;
          all.insert(all.end(), a.hess.begin(), a.hess.end());
          bits.push_back(all);
        });
      }
      ASSERT_EQ(bits.size(), 2u);
      EXPECT_TRUE(bits[0] == bits[1]) << "three threads changed the derivatives";
    }
  }
}
