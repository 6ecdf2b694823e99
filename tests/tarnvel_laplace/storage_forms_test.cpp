// The storage of the Hessian in a model without a SUBJECT= effect (sparse
// factor, block form, diagonal, missing resources) against the dense
// inversion on small fixtures and the reference Hessians of crossed designs; the dense, diagonal-G and sparse formulations of the objective
// and gradient on grouseticks and cbpp against each other and the
// reference; the prediction variances from the sparse factor and the
// dense-inverse limit after the fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../tarnvel_linearized/tvlfit_step.h"
#include "laplace/tvl_lap_block.h"
#include "laplace/tvl_lap_internal.h"
#include "laplace/tvl_lap_storage.h"
#include "laplace/tvl_laplace.h"
#include "qor/services.h"
#include "qor_test.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace tarnvel_laplace_storage_forms_test {

namespace {

using nlohmann::json;

// The sparse matrices take their pools from the running step: the body
// runs where a small Laplace step would fit.
void inStep(const std::function<void()>& body) {
  const int fits = fitStep(qortest::sharedPath("data/cbpp.csv"),
                           " method=laplace; class herd; model incidence/size = / dist=binomial; "
                           "random intercept / subject=herd;",
                           [&](TvlProcState*) { body(); });
  EXPECT_EQ(fits, 1) << logText();
}

// One subject of q random effects with the sparse set in the given mode
// (-1: dense, no set).
struct StoredSubject {
  std::unique_ptr<TvlProcState> s{new TvlProcState()};
  TvlLapWork w{};
  TvlLapSparseSet set{};
  ZsmContext context{};
  std::vector<double> hg, hInv, inverses, step, work;
  StoredSubject(int64_t q, int32_t mode) {
    std::memset(s.get(), 0, sizeof(TvlProcState));
    s->byGroupPool = xmpoolc(0, 1024, 0x5004);
    zsminit(&context, nullptr);
    s->sparseContext = &context;
    hg.assign((size_t)((q + 1) * (q + 2) / 2), 0.0);
    hInv.assign((size_t)(q * (q + 1) / 2), 0.0);
    inverses.assign((size_t)(q * (q + 1) / 2), 0.0);
    step.assign((size_t)q, 0.0);
    work.assign((size_t)(6 * q + 2 * q * q), 0.0);
    w.q = q;
    w.hg = hg.data();
    w.hgGradient = hg.data() + q * (q + 1) / 2;
    w.hInv = hInv.data();
    w.inverses = inverses.data();
    w.step = step.data();
    w.work = work.data();
    w.diagonalG = 1;
    set.storageMode = mode;
    if (mode >= 0) w.sparseSet = &set;
    s->lapWork = &w;
  }
  ~StoredSubject() {
    if (set.haveFactor) zsmdelete(&set.hessianZsm);
    xmpoold(s->byGroupPool);
  }
  void load(const std::vector<double>& H, const std::vector<double>& g) {
    std::copy(H.begin(), H.end(), hg.begin());
    std::copy(g.begin(), g.end(), hg.begin() + (long)H.size());
  }
};

TEST(StoredHessian, TheSparseFactorGivesTheDenseInverseStepAndLogDeterminant) {
  inStep([] {
  struct Case {
    const char* name;
    int64_t q;
    std::vector<double> H, g;
  };
  // Each case is inverted in turn by one sparse set: the Newton steps of a
  // fit refill the factor of the last H when the pattern is the same, and
  // build it anew when it is not. The converged step marks the dense
  // inverse due; it is formed when asked for, into the subject's inverses,
  // and a new factor takes the due one back.
  const std::vector<Case> cases = {
      // An arrowhead (an outer effect and three nested ones), positive definite.
      {"arrowhead", 4, {5, 1, 3, 1, 0, 4, 1, 0, 0, 2}, {1, -1, 2, 0.5}},
      // The same pattern at other values.
      {"arrowhead refilled", 4, {6, 2, 3.5, 0.5, 0, 5, 1.5, 0, 0, 2.5}, {-1, 1, 0.5, 2}},
      // Another pattern: the effects 1 and 2 coupled, 3 no longer.
      {"another pattern", 4, {5, 1, 3, 1, 0.5, 4, 0, 0, 0, 2}, {1, -1, 2, 0.5}},
      {"another pattern refilled", 4, {7, 1, 3, 2, 1.5, 4, 0, 0, 0, 3}, {0.5, 1, -2, 1}},
  };
  StoredSubject sparse(4, TVL_LAP_STORE_SPARSE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoredSubject dense(c.q, -1);
    dense.load(c.H, c.g);
    sparse.load(c.H, c.g);
    const double a = InvertHessian(dense.s.get(), 1, 0), b = InvertHessian(sparse.s.get(), 1, 0);
    ASSERT_FALSE(std::isnan(a));
    EXPECT_NEAR(b, a, 1e-12);
    EXPECT_EQ(sparse.set.inverseDue, 0);
    EXPECT_TRUE(tvlLapCompleteStoredInverse(sparse.s.get()));
    EXPECT_EQ(sparse.set.inverseDue, 1);
    EXPECT_TRUE(tvlLapStoredInverseNow(sparse.s.get()));
    EXPECT_EQ(sparse.set.inverseDue, 0);
    for (size_t e = 0; e < dense.hInv.size(); e++) EXPECT_NEAR(sparse.inverses[e], dense.hInv[e], 1e-12) << e;
    for (int64_t k = 0; k < c.q; k++) EXPECT_NEAR(sparse.step[(size_t)k], dense.step[(size_t)k], 1e-12) << k;
    EXPECT_EQ(sparse.set.haveFactor, 1);
    // Due again, then the next case's H: its factor is not that inverse's.
    EXPECT_TRUE(tvlLapCompleteStoredInverse(sparse.s.get()));
  }
  sparse.load(cases[0].H, cases[0].g);
  ASSERT_FALSE(std::isnan(InvertHessian(sparse.s.get(), 1, 0)));
  EXPECT_EQ(sparse.set.inverseDue, 0);
  // Eigenvalues 3 and -1: ridged once as the dense Hessian is, the ridged
  // H refilling the factor of the failed one.
  StoredSubject dense(2, -1), ridged(2, TVL_LAP_STORE_SPARSE);
  dense.load({1, 2, 1}, {1, 2});
  ridged.load({1, 2, 1}, {1, 2});
  const double a = InvertHessian(dense.s.get(), 1, 0), b = InvertHessian(ridged.s.get(), 1, 0);
  ASSERT_FALSE(std::isnan(a));
  EXPECT_NEAR(b, a, 1e-12);
  EXPECT_NEAR(ridged.w.ridge, dense.w.ridge, 1e-15);
  EXPECT_TRUE(tvlLapCompleteStoredInverse(ridged.s.get()));
  EXPECT_TRUE(tvlLapStoredInverseNow(ridged.s.get()));
  for (size_t e = 0; e < dense.hInv.size(); e++) EXPECT_NEAR(ridged.inverses[e], dense.hInv[e], 1e-12) << e;
  });
}

TEST(StoredHessian, TheDiagonalStorageRidgesOrDropsAPivotAtTheTolerance) {
  inStep([] {
  // H = diag(2, 0, 5), g = (1, 1, 1); the tolerance 1.11e-12 or 1e-5 (then the
  // increment 1e-6 is below it and no ridge is in force).
  const double tol = 1.110223024625157e-12;
  struct Case {
    double singular;
    double h1, inv1, ridge;
  };
  const Case cases[] = {{0, tol + 1e-6, 1 / (tol + 1e-6), 1e-6}, {1e-5, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.singular);
    StoredSubject f(3, TVL_LAP_STORE_DIAGONAL);
    f.s->singular = c.singular;
    f.load({2, 0, 0, 0, 0, 5}, {1, 1, 1});
    const double ld = InvertHessian(f.s.get(), 1, 0);
    const double pivots = c.h1 > 0 ? std::log(c.h1) : 0;
    EXPECT_NEAR(ld, -(std::log(2.0) + std::log(5.0) + pivots), 1e-12);
    EXPECT_EQ(f.hg[2], c.h1);
    EXPECT_EQ(f.hInv[2], c.inv1);
    EXPECT_EQ(f.hInv[1], 0);
    EXPECT_EQ(f.w.ridge, c.ridge);
    EXPECT_DOUBLE_EQ(f.step[0], 0.5);
    EXPECT_DOUBLE_EQ(f.step[1], c.inv1);
    EXPECT_DOUBLE_EQ(f.step[2], 0.2);
  }
  });
}

TEST(StoredHessian, MissingResourcesFailEverySubjectAndLeaveTheHessian) {
  inStep([] {
  StoredSubject f(2, TVL_LAP_STORE_MISSING);
  f.load({4, 1, 3}, {1, 2});
  const std::vector<double> before = f.hg;
  EXPECT_TRUE(std::isnan(InvertHessian(f.s.get(), 1, 0)));
  EXPECT_EQ(f.hg, before);
  });
}

TEST(StoredHessian, TheDenseInverseLimitIsBelowTwoToThe53Times098) {
  // 132868771 * 132868772 / 2 is the last order whose packed inverse is below 8827055269646172.
  EXPECT_TRUE(tvlLapDenseInverseFits(1));
  EXPECT_TRUE(tvlLapDenseInverseFits(132868771));
  EXPECT_FALSE(tvlLapDenseInverseFits(132868772));
}

// A symmetric matrix of the sparse reference folder (upper triangle, i <= j)
// as a packed lower one, and its right-hand side.
std::vector<double> referencePacked(const std::string& file, int64_t n) {
  std::vector<double> A((size_t)(n * (n + 1) / 2), 0.0);
  std::ifstream in(qortest::sharedPath("reference/tarnvel-cov/sparse/" + file));
  std::string line;
  std::getline(in, line);
  int64_t i = 0, j = 0;
  double v = 0;
  char c1 = 0, c2 = 0;
  while (in >> i >> c1 >> j >> c2 >> v) A[(size_t)lapAt(i, j)] = v;
  return A;
}

std::vector<double> referenceVector(const std::string& file) {
  std::ifstream in(qortest::sharedPath("reference/tarnvel-cov/sparse/" + file));
  std::string line;
  std::getline(in, line);
  std::vector<double> b;
  double v = 0;
  while (in >> v) b.push_back(v);
  return b;
}

// The Hessians of crossed designs (penicillin's Z'Z + I of 24 plates x 6
// samples; a logistic H = Z'WZ + G^-1 of 2000 x 50 levels) in the block form,
// the leading factor eliminated: log determinant, Newton step, implicit
// derivative rows, tr(H^-1 B) and the diagonal of the dense inverse against
// R's sparse and dense results.
TEST(StoredHessian, TheBlockFormMatchesTheReferenceHessiansOfCrossedDesigns) {
  inStep([] {
    const json ref = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-cov/sparse/sparse_cases.json")));
    struct Case {
      const char* name;
      int64_t count;  // the leading factor's levels
    };
    for (const Case& c : {Case{"penicillin", 24}, Case{"glmm2k", 2000}}) {
      SCOPED_TRACE(c.name);
      const json& r = ref[c.name];
      const int64_t q = r["n"].get<int64_t>();
      const std::vector<double> H = referencePacked(std::string(c.name) + ".csv", q);
      const std::vector<double> B = referencePacked(std::string(c.name) + "_B.csv", q);
      const std::vector<double> b = referenceVector(std::string(c.name) + "_rhs.csv");
      ASSERT_EQ((int64_t)b.size(), q);
      StoredSubject f(q, TVL_LAP_STORE_BLOCK);
      f.set.block = tvlLapBlockNew(f.s.get(), 0, c.count);
      ASSERT_NE(f.set.block, nullptr);
      f.load(H, b);
      const double logDet = r["logdet"].get<double>();
      EXPECT_NEAR(-InvertHessian(f.s.get(), 1, 0), logDet, 1e-11 * std::fabs(logDet));
      EXPECT_EQ(f.w.ridge, 0);
      const std::vector<double> x = r["x"].get<std::vector<double>>();
      double scale = 0;
      for (double v : x) scale = std::max(scale, std::fabs(v));
      for (int64_t k = 0; k < q; k++) EXPECT_NEAR(f.step[(size_t)k], x[(size_t)k], 1e-9 * scale) << k;
      // Two rows at once: b and -2b.
      std::vector<double> rows(b), out((size_t)(2 * q));
      for (double v : b) rows.push_back(-2 * v);
      ASSERT_TRUE(tvlLapStoredSolveRows(f.s.get(), rows.data(), out.data(), 2));
      for (int64_t k = 0; k < q; k++) {
        EXPECT_NEAR(out[(size_t)k], x[(size_t)k], 1e-9 * scale) << k;
        EXPECT_NEAR(out[(size_t)(q + k)], -2 * x[(size_t)k], 2e-9 * scale) << k;
      }
      double trace = 0;
      ASSERT_TRUE(tvlLapStoredTrace(f.s.get(), B.data(), &trace));
      const double want = r["trace_inv_B"].get<double>();
      EXPECT_NEAR(trace, want, 1e-9 * std::fabs(want));
      EXPECT_TRUE(tvlLapCompleteStoredInverse(f.s.get()));
      ASSERT_TRUE(tvlLapStoredInverseNow(f.s.get()));
      const std::vector<double> diag = r["diag_inverse"].get<std::vector<double>>();
      scale = 0;
      for (double v : diag) scale = std::max(scale, std::fabs(v));
      for (int64_t k = 0; k < q; k++) EXPECT_NEAR(f.inverses[(size_t)lapAt(k, k)], diag[(size_t)k], 1e-9 * scale) << k;
    }
  });
}

// A run in the middle (others before and after it), a B off the pattern of
// H, an H that is not positive definite and one whose G couples two
// effects of the run: each against the dense inversion.
TEST(StoredHessian, TheBlockFormAgreesWithTheDenseInversionOffItsPattern) {
  inStep([] {
    const int64_t q = 7, first = 1, count = 4;
    auto packed = [&](double shift, double coupling) {
      std::vector<double> H((size_t)(q * (q + 1) / 2), 0.0);
      for (int64_t i = 0; i < q; i++) H[(size_t)lapAt(i, i)] = 6 + i + shift;
      // The others: 0 before the run, 5 and 6 after it, coupled with each
      // other and with some effects of the run.
      H[(size_t)lapAt(0, 5)] = 0.7;
      H[(size_t)lapAt(5, 6)] = -1.1;
      H[(size_t)lapAt(0, 6)] = 0.4;
      const int64_t pairs[][2] = {{1, 0}, {2, 0}, {1, 5}, {3, 5}, {3, 6}, {4, 6}, {2, 6}};
      double v = 1.3;
      for (const auto& p : pairs) H[(size_t)lapAt(p[0], p[1])] = v, v = -0.8 * v;
      H[(size_t)lapAt(2, 3)] = coupling;
      return H;
    };
    std::vector<double> g = {1, -2, 0.5, 3, -1, 2, 0.25};
    std::vector<double> B((size_t)(q * (q + 1) / 2));
    for (size_t e = 0; e < B.size(); e++) B[e] = std::sin(1.0 + (double)e);
    struct Case {
      const char* name;
      double shift, coupling;
      bool block;  // the block form's factor (else the sparse one)
    };
    for (const Case& c : {Case{"positive definite", 0, 0, true}, Case{"ridged", -7.5, 0, true},
                          Case{"run coupled", 0, 0.6, false}}) {
      SCOPED_TRACE(c.name);
      StoredSubject dense(q, -1), blocked(q, TVL_LAP_STORE_BLOCK);
      blocked.set.block = tvlLapBlockNew(blocked.s.get(), first, count);
      ASSERT_NE(blocked.set.block, nullptr);
      const std::vector<double> H = packed(c.shift, c.coupling);
      dense.load(H, g);
      blocked.load(H, g);
      const double a = InvertHessian(dense.s.get(), 1, 0), b = InvertHessian(blocked.s.get(), 1, 0);
      ASSERT_FALSE(std::isnan(a));
      EXPECT_NEAR(b, a, 1e-12);
      EXPECT_NEAR(blocked.w.ridge, dense.w.ridge, 1e-15);
      EXPECT_EQ(blocked.set.block->haveFactor, c.block ? 1 : 0);
      for (int64_t k = 0; k < q; k++) EXPECT_NEAR(blocked.step[(size_t)k], dense.step[(size_t)k], 1e-12) << k;
      double trace = 0, want = 0;
      ASSERT_TRUE(tvlLapStoredTrace(blocked.s.get(), B.data(), &trace));
      for (int64_t i = 0; i < q; i++)
        for (int64_t j = 0; j < q; j++) want += dense.hInv[(size_t)lapAt(i, j)] * B[(size_t)lapAt(i, j)];
      EXPECT_NEAR(trace, want, 1e-12 * std::max(1.0, std::fabs(want)));
      // B by a pattern (some of its elements 0, the diagonal of row 3 off
      // it): the block form's trace by the pattern is that of the packed B
      // with 0 off the pattern, to the bit; the sparse factor declines it.
      std::vector<int64_t> at;
      std::vector<double> value, Bp(B.size(), 0.0);
      for (int64_t e = 0; e < (int64_t)B.size(); e++) {
        if (e % 3 == 1 || e == lapAt(3, 3)) continue;
        at.push_back(e);
        value.push_back(e % 5 == 0 ? 0.0 : B[(size_t)e]);
        Bp[(size_t)e] = value.back();
      }
      double byPattern = 0, packedTrace = 0;
      EXPECT_EQ(tvlLapStoredTracePattern(blocked.s.get(), at.data(), value.data(), (int64_t)at.size(), &byPattern),
                c.block);
      ASSERT_TRUE(tvlLapStoredTrace(blocked.s.get(), Bp.data(), &packedTrace));
      if (c.block) {
        EXPECT_EQ(byPattern, packedTrace);
      }
      double wantPattern = 0;
      for (int64_t i = 0; i < q; i++)
        for (int64_t j = 0; j < q; j++) wantPattern += dense.hInv[(size_t)lapAt(i, j)] * Bp[(size_t)lapAt(i, j)];
      EXPECT_NEAR(packedTrace, wantPattern, 1e-12 * std::max(1.0, std::fabs(wantPattern)));
      // The inverse from the factor goes to the stored inverse.
      EXPECT_TRUE(tvlLapCompleteStoredInverse(blocked.s.get()));
      ASSERT_TRUE(tvlLapStoredInverseNow(blocked.s.get()));
      for (size_t e = 0; e < dense.hInv.size(); e++) EXPECT_NEAR(blocked.inverses[e], dense.hInv[e], 1e-12) << e;
    }
  });
}

// The run of the block form from the effects each observation loads.
TEST(StoredHessian, TheBlockFormTakesTheLongestRunOfCrossedEffectsNotNestedOnes) {
  struct Design {
    const char* name;
    int64_t q;
    std::vector<std::vector<int32_t>> loads;  // per observation, ascending
    bool block;
    int64_t first, count;
  };
  std::vector<Design> designs;
  // b (3 levels, columns 0-2) crossed with a (5 levels, 3-7): a's run.
  Design crossed{"crossed", 8, {}, true, 3, 5};
  for (int32_t i = 0; i < 3; i++)
    for (int32_t j = 0; j < 5; j++) crossed.loads.push_back({i, 3 + j});
  designs.push_back(crossed);
  // a (100 levels) with two levels of b within each: the Schur complement
  // of b's run is diagonal, the sparse factor's to keep.
  Design nested{"nested", 300, {}, false, 0, 0};
  for (int32_t i = 0; i < 100; i++)
    for (int32_t k = 0; k < 2; k++) nested.loads.push_back({i, 100 + 2 * i + k});
  designs.push_back(nested);
  // One observation loads two effects of the long factor: no run beyond it.
  Design paired{"paired", 4, {{0, 1}, {1, 2}, {2, 3}}, false, 0, 0};
  designs.push_back(paired);
  for (const Design& d : designs) {
    SCOPED_TRACE(d.name);
    std::vector<int64_t> start{0};
    std::vector<int32_t> column;
    for (const auto& l : d.loads) {
      column.insert(column.end(), l.begin(), l.end());
      start.push_back((int64_t)column.size());
    }
    TvlLapWork w{};
    w.q = d.q;
    w.observations = (int64_t)d.loads.size();
    w.zLoadStart = start.data();
    w.zLoadColumn = column.data();
    int64_t first = -1, count = -1;
    EXPECT_EQ(tvlLapBlockPlan(&w, &first, &count), d.block);
    if (d.block) {
      EXPECT_EQ(first, d.first);
      EXPECT_EQ(count, d.count);
    }
  }
}

// A fit's objective and gradient at a point, with the storage and G forms
// it chose.
struct Evaluation {
  double objective = 0;
  std::vector<double> gradient;
  int32_t storage = -1;  // -1 dense (no sparse set)
  int16_t diagonalG = 0;
  int16_t gByDiagonal = 0;
  int32_t nullCount = 0;
};

std::string noSubjects(std::string program, const std::string& from, const std::string& to) {
  const size_t at = program.find(from);
  EXPECT_NE(at, std::string::npos) << program;
  if (at != std::string::npos) program.replace(at, from.size(), to);
  return program;
}

std::vector<Evaluation> evaluate(const std::string& data, const std::string& program, const std::vector<json>& points,
                                 bool fullGForms) {
  std::vector<Evaluation> out;
  const int fits = fitStep(data, program, [&](TvlProcState* s) {
    const int32_t n = (int32_t)points[0].size();
    OwnParmBlock own;
    own.install(s, n);
    ASSERT_EQ(tvlLapSetup(s), 0);
    TvlLapWork* w = s->lapWork;
    ASSERT_EQ(w->parmCount, n);
    w->fullGForms = fullGForms ? 1 : 0;
    for (const json& p : points) {
      for (int32_t j = 0; j < n; j++) s->parmBlock->point[j] = p[(size_t)j].get<double>();
      s->fitDerivLevel = 2;
      ASSERT_EQ(tvllp(s), 0);
      Evaluation e;
      e.objective = s->parmBlock->objective;
      e.gradient.assign(s->parmBlock->gradient, s->parmBlock->gradient + n);
      e.storage = w->sparseSet ? w->sparseSet->storageMode : -1;
      e.diagonalG = w->diagonalG;
      e.gByDiagonal = w->gByDiagonal;
      e.nullCount = w->nullCount;
      out.push_back(e);
    }
    tvlLapReset(s);
    own.remove(s);
  });
  EXPECT_EQ(fits, 1) << logText();
  return out;
}

void expectAgree(const std::vector<Evaluation>& got, const json& at, const char* form) {
  SCOPED_TRACE(form);
  ASSERT_EQ(got.size(), at.size());
  for (size_t k = 0; k < got.size(); k++) {
    const double want = at[k]["objective"].get<double>();
    EXPECT_NEAR(got[k].objective, want, 1e-9 * want) << k;
    const std::vector<double> g = at[k]["gradient"].get<std::vector<double>>();
    for (size_t j = 0; j < g.size(); j++)
      EXPECT_NEAR(got[k].gradient[j], g[j], 1e-5 * std::max(1.0, std::fabs(g[j]))) << k << "," << j;
  }
}

void expectSame(const std::vector<Evaluation>& a, const std::vector<Evaluation>& b, const char* form) {
  SCOPED_TRACE(form);
  ASSERT_EQ(a.size(), b.size());
  for (size_t k = 0; k < a.size(); k++) {
    EXPECT_NEAR(a[k].objective, b[k].objective, 1e-10 * std::fabs(b[k].objective)) << k;
    for (size_t j = 0; j < a[k].gradient.size(); j++)
      EXPECT_NEAR(a[k].gradient[j], b[k].gradient[j], 1e-8 * std::max(1.0, std::fabs(b[k].gradient[j]))) << k << "," << j;
  }
}

TEST(LaplaceForms, DenseDiagonalGAndSparseGradientsAgreeOnGrouseticks) {
  const json ref = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-fit/laplace.json")));
  const json& c = ref["grouseticks_laplace"];
  std::string data;
  const std::string program = programOf(c["program"].get<std::string>(), &data);
  std::vector<json> points;
  for (const json& a : c["at"]) points.push_back(a["point"]);
  // Per LOCATION: the full-block G forms, then the diagonal ones.
  const auto dense = evaluate(data, program, points, true);
  const auto diagonal = evaluate(data, program, points, false);
  // Without a SUBJECT= effect: one subject of every location and brood,
  // its Hessian sparse; with DENSE the same subject dense.
  const std::string flat = noSubjects(program, "random intercept / subject=LOCATION; random intercept / subject=BROOD(LOCATION);",
                                      "random LOCATION; random BROOD(LOCATION);");
  const auto sparse = evaluate(data, flat, points, false);
  const auto flatDense = evaluate(data, noSubjects(flat, "method=laplace", "method=laplace(dense)"), points, true);
  ASSERT_EQ(sparse.size(), 2u);
  ASSERT_EQ(flatDense.size(), 2u);
  EXPECT_EQ(dense[0].storage, -1);
  EXPECT_EQ(dense[0].diagonalG, 0);
  EXPECT_EQ(diagonal[0].diagonalG, 1);
  EXPECT_EQ(sparse[0].storage, TVL_LAP_STORE_SPARSE);
  EXPECT_EQ(flatDense[0].storage, -1);
  expectAgree(dense, c["at"], "dense");
  expectSame(diagonal, dense, "diagonal G");
  expectSame(sparse, dense, "sparse");
  expectSame(flatDense, dense, "one dense subject");
}

// Without SUBJECT= effects every observation of grouseticks loads one
// location and one brood of the 181 effects. The sparse fit holds no rows
// of q (the compact form): the index is the rows, and a row spread from it
// has the two effects alone. DENSE holds the rows, and the index serves
// them as set up only, never a masked or root copy.
TEST(LaplaceForms, TheLoadedEffectsOfEachObservationServeTheRowsAsSetUp) {
  const json ref = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-fit/laplace.json")));
  std::string data;
  const std::string program = programOf(ref["grouseticks_laplace"]["program"].get<std::string>(), &data);
  const std::string flat = noSubjects(program, "random intercept / subject=LOCATION; random intercept / subject=BROOD(LOCATION);",
                                      "random LOCATION; random BROOD(LOCATION);");
  for (const bool dense : {false, true}) {
    SCOPED_TRACE(dense ? "dense" : "compact");
    const std::string text = dense ? noSubjects(flat, "method=laplace", "method=laplace(dense)") : flat;
    const int fits = fitStep(data, text, [&](TvlProcState* s) {
      ASSERT_EQ(tvlLapSetup(s), 0);
      TvlLapWork* w = s->lapWork;
      ASSERT_EQ(w->subjects, 1);
      EXPECT_EQ(w->zCompact, dense ? 0 : 1);
      EXPECT_EQ(w->zRows == nullptr, !dense);
      const int64_t q = w->q;
      std::vector<double> scratch((size_t)q, 7.0);
      for (int64_t o = 0; o < w->observations; o++) {
        const int32_t* columns = nullptr;
        const double* values = nullptr;
        ASSERT_EQ(tvlLapLoadedEffects(w, o, &columns, &values), 2) << o;
        EXPECT_LT(columns[0], columns[1]);
        const double* z = tvlLapZRow(w, o, scratch.data());
        for (int64_t j = 0; j < q; j++) EXPECT_EQ(z[j] != 0, j == columns[0] || j == columns[1]) << o << "," << j;
        // Intercepts: each loaded effect's value is 1.
        EXPECT_EQ(values[0], 1.0);
        EXPECT_EQ(values[1], 1.0);
      }
      if (dense) {
        double* setUp = w->zRows;
        std::vector<double> copy(setUp, setUp + w->observations * q);
        w->zRows = copy.data();
        const int32_t* columns = nullptr;
        const double* values = nullptr;
        EXPECT_EQ(tvlLapLoadedEffects(w, 0, &columns, &values), -1);
        w->zRows = setUp;
      }
      tvlLapReset(s);
    });
    EXPECT_EQ(fits, 1) << logText();
  }
}

TEST(LaplaceForms, OneEffectPerObservationIsHeldByItsDiagonal) {
  const json ref = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-fit/laplace.json")));
  const json& c = ref["cbpp_laplace"];
  std::string data;
  const std::string program = programOf(c["program"].get<std::string>(), &data);
  std::vector<json> points;
  for (const json& a : c["at"]) points.push_back(a["point"]);
  const std::string flat = noSubjects(program, "random intercept / subject=herd;", "random herd;");
  const auto diagonal = evaluate(data, flat, points, false);
  ASSERT_EQ(diagonal.size(), 2u);
  EXPECT_EQ(diagonal[0].storage, TVL_LAP_STORE_DIAGONAL);
  EXPECT_EQ(diagonal[0].diagonalG, 1);
  expectAgree(diagonal, c["at"], "diagonal storage");
  expectSame(diagonal, evaluate(data, program, points, true), "per herd");
}

// Plates crossed with samples (penicillin's diameters as counts): the
// objective and gradient of the block form, the plates eliminated, are those
// of the one dense subject; G held by its diagonal gives those of G packed.
// At the third point the samples' variance is 0 (their effects left out).
TEST(LaplaceForms, TheBlockFormOfCrossedEffectsGivesTheDenseObjectiveAndGradient) {
  const std::string data = qortest::sharedPath("data/penicillin.csv");
  const std::string program = " method=laplace; class plate sample; model diameter = / dist=poisson; random plate sample;";
  const std::vector<json> points = {json::array({3.15, 0.004, 0.01}), json::array({3.1, 0.02, 0.002}),
                                    json::array({3.1, 0.02, 0.0})};
  const auto block = evaluate(data, program, points, false);
  const auto packedG = evaluate(data, program, points, true);
  const auto dense = evaluate(data, noSubjects(program, "method=laplace", "method=laplace(dense)"), points, false);
  ASSERT_EQ(block.size(), 3u);
  ASSERT_EQ(packedG.size(), 3u);
  EXPECT_EQ(block[0].storage, TVL_LAP_STORE_BLOCK);
  EXPECT_EQ(block[0].gByDiagonal, 1);
  EXPECT_EQ(packedG[0].gByDiagonal, 0);
  EXPECT_EQ(packedG[0].diagonalG, 0);
  EXPECT_EQ(block[2].nullCount, 6);
  EXPECT_EQ(dense[0].storage, -1);
  EXPECT_EQ(dense[0].gByDiagonal, 0);
  expectSame(block, dense, "block form");
  expectSame(packedG, dense, "block form, G packed");
}

// The block form of variance components sums H on its own pattern: at the
// same modes it is, spread out, the packed H that the full-block G forms sum
// (in the same order), to the bit, and so is the gradient; the held form
// holds no packed H at all.
TEST(LaplaceForms, TheHeldHessianOfTheBlockFormIsThePackedOneToTheBit) {
  const std::string data = qortest::sharedPath("data/penicillin.csv");
  const std::string program = " method=laplace; class plate sample; model diameter = / dist=poisson; random plate sample;";
  auto hessianAt = [&](bool fullGForms, std::vector<double>* H, std::vector<double>* g) {
    const int fits = fitStep(data, program, [&](TvlProcState* s) {
      OwnParmBlock own;
      own.install(s, 3);
      ASSERT_EQ(tvlLapSetup(s), 0);
      TvlLapWork* w = s->lapWork;
      w->fullGForms = fullGForms ? 1 : 0;
      const double point[] = {3.1, 0.02, 0.002};
      std::copy(point, point + 3, s->parmBlock->point);
      s->fitDerivLevel = 1;
      ASSERT_EQ(tvllp(s), 0);
      const int64_t q = w->q;
      for (int64_t k = 0; k < q; k++) w->ebe[k] = 0.01 * (double)(k % 7 - 3);
      ASSERT_EQ(Functional(s, 0), 0);
      ASSERT_EQ(tvlLapHessianHeld(w), !fullGForms);
      H->assign((size_t)(q * (q + 1) / 2), 0.0);
      if (fullGForms) std::copy(w->hg, w->hg + H->size(), H->begin());
      else tvlLapBlockHeldSpread(w->sparseSet->block, H->data());
      EXPECT_EQ(w->hg == nullptr, !fullGForms);
      g->assign(w->hgGradient, w->hgGradient + q);
      tvlLapReset(s);
      own.remove(s);
    });
    EXPECT_EQ(fits, 1) << logText();
  };
  std::vector<double> held, packed, gHeld, gPacked;
  hessianAt(false, &held, &gHeld);
  hessianAt(true, &packed, &gPacked);
  ASSERT_EQ(held.size(), packed.size());
  size_t differing = 0, nonzero = 0;
  for (size_t e = 0; e < held.size(); e++) {
    differing += held[e] != packed[e];
    nonzero += packed[e] != 0;
  }
  EXPECT_EQ(differing, 0u);
  EXPECT_GT(nonzero, 30u);
  EXPECT_EQ(gHeld, gPacked);
}

// One subject of 20000 binary observations: its objective at the mode is
// the sum of its terms to a few roundings (a plain sum of so many terms is
// off by dozens of them, which over 10^6 observations makes a mode that is
// found look like a rising objective, and the fit fail).
TEST(LaplaceForms, TheObjectiveOfOneSubjectOfManyObservationsIsSummedToItsRoundings) {
  std::string text = "a,y\n";
  std::vector<int> y;
  uint32_t seed = 7;
  for (int o = 0; o < 20000; o++) {
    seed = seed * 1103515245u + 12345u;
    y.push_back((seed >> 16) % 3 == 0 ? 1 : 0);
    text += std::to_string(o % 50 + 1) + "," + std::to_string(y.back()) + "\n";
  }
  const std::string data = writeData("many_binary.csv", text);
  const double beta = -0.6, variance = 0.3;
  const int fits = fitStep(data, " method=laplace; class a; model y(event='1') = / dist=binary; random a;",
                           [&](TvlProcState* s) {
    OwnParmBlock own;
    own.install(s, 2);
    ASSERT_EQ(tvlLapSetup(s), 0);
    TvlLapWork* w = s->lapWork;
    ASSERT_NE(w->sparseSet, nullptr);
    ASSERT_EQ(w->observations, 20000);
    s->parmBlock->point[0] = beta;
    s->parmBlock->point[1] = variance;
    s->fitDerivLevel = 1;
    ASSERT_EQ(tvllp(s), 0);
    // -sum of y eta - log(1 + e^eta), plus u'u / (2 variance), in long
    // double; the observations in data order (each a level of o mod 50).
    long double f = 0;
    std::vector<int32_t> levelColumn(50, -1);
    for (int64_t o = 0; o < w->observations; o++) {
      const int32_t* columns = nullptr;
      const double* values = nullptr;
      ASSERT_EQ(tvlLapLoadedEffects(w, o, &columns, &values), 1);
      int32_t& c = levelColumn[(size_t)(o % 50)];
      if (c < 0) c = columns[0];
      ASSERT_EQ(columns[0], c) << o;
      const long double eta = (long double)beta + (long double)w->ebe[columns[0]];
      f -= y[(size_t)o] * eta - std::log1p(std::exp(eta));
    }
    for (int64_t k = 0; k < w->q; k++) f += (long double)w->ebe[k] * w->ebe[k] / (2 * (long double)variance);
    const double ulp = std::nextafter((double)f, 1e300) - (double)f;
    EXPECT_NEAR(w->subjObjective, (double)f, 4 * ulp);
    tvlLapReset(s);
    own.remove(s);
  });
  EXPECT_EQ(fits, 1) << logText();
}

std::vector<double> gHalf;
int32_t covariance(TvlBridgeLink* area) {
  area->resultMatrix = gHalf.data();
  return 0;
}

// After the fit of grouseticks without SUBJECT= effects at the optimum,
// with a bridge whose covariance is half the reference's.
void afterFlatFit(const std::string& method, const std::function<void(TvlProcState*, TvlLapWork*)>& before,
                  const std::function<void(TvlProcState*, TvlLapWork*)>& body) {
  const json c = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-fit/laplace.json")))
      ["grouseticks_laplace"];
  const json& at = c["at"][0];
  std::string data;
  std::string program = programOf(c["program"].get<std::string>(), &data);
  program = noSubjects(program, "random intercept / subject=LOCATION; random intercept / subject=BROOD(LOCATION);",
                       "random LOCATION; random BROOD(LOCATION);");
  program = noSubjects(program, "method=laplace", method);
  const int32_t n = 6;
  gHalf.assign((size_t)(n * (n + 1) / 2), 0.0);
  for (int i = 0; i < n; i++)
    for (int j = 0; j <= i; j++) gHalf[(size_t)lapAt(i, j)] = 0.5 * at["cov"][i][j].get<double>();
  const int fits = fitStep(data, program, [&](TvlProcState* s) {
    OwnParmBlock own;
    own.install(s, n);
    ASSERT_EQ(tvlLapSetup(s), 0);
    for (int i = 0; i < n; i++) s->parmBlock->point[i] = at["point"][i].get<double>();
    s->fitDerivLevel = 1;
    ASSERT_EQ(tvllp(s), 0);
    static TvlNloOps ops;
    ops.slot[10] = covariance;
    TvlBridgeLink area{};
    area.state = s;
    s->nloOps = &ops;
    s->nloBridge = &area;
    before(s, s->lapWork);
    ASSERT_EQ(tvllpaf(s), 0);
    body(s, s->lapWork);
    s->nloOps = nullptr;
    s->nloBridge = nullptr;
    tvlLapReset(s);
    own.remove(s);
  });
  EXPECT_EQ(fits, 1) << logText();
}

TEST(LaplaceForms, PredictionVariancesFromTheSparseFactorAndTheDenseInverseLimit) {
  std::vector<double> dense, sparse, missing, denseVariances, sparseVariances;
  int64_t p = 0, order = 0, q = 0;
  // With fullMme the random effects' rows of mme; without it mme holds the
  // fixed effects alone and the variances come from the diagonal of H^-1.
  auto keep = [&](std::vector<double>* out, std::vector<double>* variances) {
    return [&p, &order, &q, out, variances](TvlProcState* s, TvlLapWork* w) {
      q = w->q;
      if (variances) {
        EXPECT_EQ(w->mmeOrder, s->xColumns);
        variances->assign(w->ebeCov, w->ebeCov + q);
        return;
      }
      order = w->mmeOrder;
      p = order - w->q;
      out->assign(w->mme, w->mme + order * (order + 1) / 2);
    };
  };
  auto whole = [](TvlProcState*, TvlLapWork* w) { w->fullMme = 1; };
  auto sparseWhole = [](TvlProcState*, TvlLapWork* w) {
    ASSERT_NE(w->sparseSet, nullptr);
    w->fullMme = 1;
  };
  afterFlatFit("method=laplace(dense)", whole, keep(&dense, nullptr));
  afterFlatFit("method=laplace", sparseWhole, keep(&sparse, nullptr));
  afterFlatFit("method=laplace(dense)", [](TvlProcState*, TvlLapWork*) {}, keep(nullptr, &denseVariances));
  afterFlatFit("method=laplace", [](TvlProcState*, TvlLapWork* w) { ASSERT_NE(w->sparseSet, nullptr); },
               keep(nullptr, &sparseVariances));
  int32_t returnCode = 0;
  afterFlatFit(
      "method=laplace",
      [](TvlProcState*, TvlLapWork* w) {
        ASSERT_NE(w->sparseSet, nullptr);
        w->sparseSet->storageMode = TVL_LAP_STORE_MISSING;
        w->fullMme = 1;
      },
      [&](TvlProcState* s, TvlLapWork* w) {
        keep(&missing, nullptr)(s, w);
        returnCode = s->returnCode;
        const auto* m = qortest::findMessage(839, 868);
        ASSERT_NE(m, nullptr) << logText();
        EXPECT_EQ(m->args[0], "181");
      });
  EXPECT_GE(returnCode, 4);
  ASSERT_EQ(order, 5 + 181);
  ASSERT_EQ(dense.size(), sparse.size());
  ASSERT_EQ(missing.size(), sparse.size());
  double largest = 0;
  for (int64_t r = p; r < order; r++)
    for (int64_t k = 0; k <= r; k++) {
      const size_t e = (size_t)lapAt(r, k);
      EXPECT_NEAR(sparse[e], dense[e], 1e-10 * std::max(1.0, std::fabs(dense[e]))) << r << "," << k;
      // Without the dense inverse the block is 0 and the cross rows stand.
      if (k < p) {
        EXPECT_NEAR(missing[e], sparse[e], 1e-12 * std::max(1e-3, std::fabs(sparse[e]))) << r << "," << k;
      } else {
        EXPECT_EQ(missing[e], 0.0) << r << "," << k;
      }
      if (k >= p) largest = std::max(largest, std::fabs(sparse[e]));
    }
  EXPECT_GT(largest, 0);
  // The variances alone: the diagonal of the rows above, from either storage.
  ASSERT_EQ(denseVariances.size(), (size_t)q);
  ASSERT_EQ(sparseVariances.size(), (size_t)q);
  for (int64_t r = 0; r < q; r++) {
    const double want = dense[(size_t)lapAt(p + r, p + r)];
    EXPECT_GT(want, 0) << r;
    EXPECT_NEAR(denseVariances[(size_t)r], want, 1e-12 * want) << r;
    EXPECT_NEAR(sparseVariances[(size_t)r], want, 1e-10 * want) << r;
  }
}

}  // namespace

}  // namespace tarnvel_laplace_storage_forms_test
