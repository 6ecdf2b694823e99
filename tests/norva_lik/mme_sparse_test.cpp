// The sparse mixed-model equations of all data against the dense
// subject-by-subject elimination: objective terms, rank, the final-pass
// solution, derivatives by central differences, and the set-ups the sparse
// factor cannot evaluate.
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mme_fixture.h"
#include "mme_sparse_equations.h"
#include "qor_test.h"
#include "likelihood/nrv_likelihood.h"
#include "state/nrv_context.h"

namespace norva_lik_mme_sparse_test {

using covtest::CovFixture;
using mmetest::MmeFixture;
using mmetest::SparseEquations;
using mmetest::Subject;

namespace {

double rel(double got, double want) { return std::fabs(got - want) / (1.0 + std::fabs(want)); }

// One VC structure over S subject blocks (the G of all data) with the
// equations sparse; and the same model subject by subject, dense.
struct SparseAndDense {
  CovFixture fxSparse, fxDense;
  std::unique_ptr<MmeFixture> sparse, dense;
  std::unique_ptr<SparseEquations> eq;
  SparseAndDense(const std::vector<Subject>& subjects, double variance, int p = 2) {
    NrvCovStruct* vc = fxSparse.add({1, 1}, {variance});
    fxSparse.setSubjectBlocks(vc, (int)subjects.size());
    fxSparse.publishStructures();
    fxSparse.setupG(true);
    sparse.reset(new MmeFixture(fxSparse, p, {}));
    eq.reset(new SparseEquations(sparse->ctx(), p, 1, subjects));
    int32_t n = 0;
    for (const Subject& sb : subjects) n += sb.n;
    sparse->ctx()->nObsUsed = n;
    fxDense.add({1, 1}, {variance});
    fxDense.publishStructures();
    fxDense.setupG(true);
    dense.reset(new MmeFixture(fxDense, p, subjects));
  }
  double ldr(const std::vector<Subject>& subjects) {
    double t = 0;
    for (const Subject& sb : subjects)
      for (double r : sb.r) t += std::log(r);
    return t;
  }
  int sparsePass() {
    NrvContext* c = sparse->ctx();
    c->currentSubject = 0;
    c->accumulateLike = 1;
    return nrvw(c);
  }
};

}  // namespace

TEST(MmeSparse, EqualsTheDenseEliminationWithTwoHundredSubjects) {
  auto subjects = mmetest::makeSubjects(200, 4, 2, 1, 31);
  SparseAndDense sd(subjects, 1.6);
  ASSERT_EQ(sd.sparsePass(), 0);
  ASSERT_EQ(sd.dense->likelihoodPass(), 0);
  NrvContext* c = sd.sparse->ctx();
  EXPECT_EQ(c->residDf, c->nObsUsed - 2);
  // The sparse p1 carries log det X'V^-1X, its p2 the residual quadratic form.
  EXPECT_LT(rel(sd.ldr(subjects) + c->p1 + c->p2, sd.dense->objective(true)), 1e-10);
  EXPECT_LT(rel(sd.ldr(subjects) + c->p1 + c->p2, sd.dense->refObjective(true)), 1e-9);
}

TEST(MmeSparse, FinalPassGivesTheGeneralizedLeastSquaresSolution) {
  auto subjects = mmetest::makeSubjects(30, 5, 2, 1, 37);
  SparseAndDense sd(subjects, 0.9);
  NrvContext* c = sd.sparse->ctx();
  c->finalPass = 1;
  c->sigma2 = 1.0;
  ASSERT_EQ(sd.sparsePass(), 0);
  std::vector<double> beta = sd.dense->refBeta();
  covtest::Dense Ci = sd.dense->refXpxInverse();
  for (int j = 0; j < 2; ++j) EXPECT_LT(rel(c->fixedSolution[j], beta[j]), 1e-10);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j <= i; ++j) EXPECT_LT(rel(c->xpxV[i * (i + 1) / 2 + j], Ci[i][j]), 1e-10);
}

TEST(MmeSparse, PenicillinCrossedComponentsEqualDenseAndTheReference) {
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/penicillin.csv"));
  std::map<std::string, int> plate, sample;
  for (size_t r = 1; r < rows.size(); ++r) {
    plate.emplace(rows[r][1], 0);
    sample.emplace(rows[r][2], 0);
  }
  int k = 0;
  for (auto& e : plate) e.second = k++;
  for (auto& e : sample) e.second = k++;
  // The reference point: G and the residual variance lme4 reports at its REML fit.
  double gPlate = 0, gSample = 0, s2 = 0, want = 0;
  for (const auto& row : qortest::readCsvRows(qortest::sharedPath("reference/covariance/lme4_theta.csv"))) {
    if (row[0] != "penicillin" || row[3] != "REML" || row[4] != "theta_hat") continue;
    const std::string& parms = row[8];
    auto valueOf = [&](const std::string& key) {
      size_t at = parms.find(key);
      return std::stod(parms.substr(parms.find('=', at) + 1));
    };
    gPlate = valueOf("ratio[plate");
    gSample = valueOf("ratio[sample");
    s2 = valueOf("Residual");
    want = std::stod(row[9]);
  }
  ASSERT_GT(s2, 0.0);
  Subject all;
  const int q = k;
  for (size_t r = 1; r < rows.size(); ++r) {
    all.X.push_back(1.0);
    for (int i = 0; i < q; ++i)
      all.Z.push_back(i == plate[rows[r][1]] || i == sample[rows[r][2]] ? 1.0 : 0.0);
    all.y.push_back(std::stod(rows[r][0]));
    all.r.push_back(s2);
    ++all.n;
  }
  std::vector<Subject> one = {all};
  // Sparse: the one "subject" holds all 30 columns.
  CovFixture fxs;
  NrvCovStruct* a = fxs.add({1, 1}, {gPlate});
  fxs.setSubjectBlocks(a, (int)plate.size());
  NrvCovStruct* b = fxs.add({1, 1}, {gSample});
  fxs.setSubjectBlocks(b, (int)sample.size());
  fxs.publishStructures();
  fxs.setupG(true);
  MmeFixture sp(fxs, 1, {});
  SparseEquations eq(sp.ctx(), 1, q, one);
  sp.ctx()->nObsUsed = all.n;
  sp.ctx()->currentSubject = 0;
  sp.ctx()->accumulateLike = 1;
  ASSERT_EQ(nrvw(sp.ctx()), 0);
  const double ldr = all.n * std::log(s2);
  const double sparseObj = ldr + sp.ctx()->p1 + sp.ctx()->p2;
  // Dense: the same G, eliminated as one block.
  CovFixture fxd;
  NrvCovStruct* a2 = fxd.add({1, 1}, {gPlate});
  fxd.setSubjectBlocks(a2, (int)plate.size());
  NrvCovStruct* b2 = fxd.add({1, 1}, {gSample});
  fxd.setSubjectBlocks(b2, (int)sample.size());
  fxd.publishStructures();
  fxd.setupG(true);
  MmeFixture dn(fxd, 1, one);
  ASSERT_EQ(dn.likelihoodPass(), 0);
  EXPECT_LT(rel(sparseObj, dn.objective(true)), 1e-10);
  EXPECT_LT(rel(sparseObj + (all.n - 1) * std::log(2 * M_PI), want), 1e-8);
}

TEST(MmeSparse, GradientAndHessianEqualCentralDifferences) {
  auto subjects = mmetest::makeSubjects(12, 4, 2, 1, 41);
  SparseAndDense sd(subjects, 1.2);
  NrvContext* c = sd.sparse->ctx();
  auto objective = [&]() {
    EXPECT_EQ(sd.sparsePass(), 0);
    return c->p1 + c->p2;
  };
  auto gradient = [&](double* h) {
    EXPECT_EQ(sd.sparsePass(), 0);
    c->accumulateLike = 0;
    nrvwd(c);
    c->accumulateLike = 1;
    if (h) *h = c->hessTrace[0] + c->hessQuad[0];
    return c->gradTrace[0] + c->gradQuad[0];
  };
  double hess = 0;
  const double g = gradient(&hess);
  const double t0 = c->theta[0], step = 1e-5 * t0;
  c->theta[0] = t0 + step;
  const double fp = objective(), gp = gradient(nullptr);
  c->theta[0] = t0 - step;
  const double fm = objective(), gm = gradient(nullptr);
  c->theta[0] = t0;
  const double fd = (fp - fm) / (2 * step), hfd = (gp - gm) / (2 * step);
  EXPECT_NEAR(g, fd, 1e-5 * (1 + std::fabs(fd)));
  EXPECT_NEAR(hess, hfd, 1e-5 * (1 + std::fabs(hfd)));
}

// With the residual variance s a parameter of its own (the posterior
// sampler's form) the objective is p1 + p2 / s + n log s: the derivative pass
// must leave d p2 / d theta in gradQuad (the information's cross terms with s
// are -gradQuad / s^2) and only the rest of the gradient in gradTrace.
TEST(MmeSparse, ResidualParameterSplitsTheQuadraticGradient) {
  auto subjects = mmetest::makeSubjects(12, 4, 2, 1, 53);
  SparseAndDense sd(subjects, 0.8);
  NrvContext* c = sd.sparse->ctx();
  std::vector<double> theta = {c->theta[0], 1.7};
  c->theta = theta.data();
  c->residualMethod = 3;
  c->nstar = c->nObsUsed - 2;
  auto pieces = [&](double* p2) {
    EXPECT_EQ(sd.sparsePass(), 0);
    *p2 = c->p2;
    return c->p1 + c->p2 / theta[1];
  };
  ASSERT_EQ(sd.sparsePass(), 0);
  c->accumulateLike = 0;
  nrvwd(c);
  const double trace = c->gradTrace[0], quad = c->gradQuad[0];
  const double t0 = theta[0], step = 1e-5 * t0;
  double p2p = 0, p2m = 0;
  theta[0] = t0 + step;
  const double fp = pieces(&p2p);
  theta[0] = t0 - step;
  const double fm = pieces(&p2m);
  theta[0] = t0;
  const double dp2 = (p2p - p2m) / (2 * step), df = (fp - fm) / (2 * step);
  EXPECT_LT(dp2, 0.0);
  EXPECT_NEAR(quad, dp2, 1e-6 * std::fabs(dp2));
  EXPECT_NEAR(trace + quad / theta[1], df, 1e-6 * (1 + std::fabs(df)));
}

TEST(MmeSparse, KeepsPivotsLargerThanTheReciprocalTolerance) {
  // A covariate of order 1e11 makes R(k,k) exceed 1/cholTol: the pivot is
  // kept (factor value nonzero), so the rank and log determinant stay whole.
  auto subjects = mmetest::makeSubjects(20, 5, 2, 1, 43);
  for (Subject& sb : subjects)
    for (int k = 0; k < sb.n; ++k) sb.X[(size_t)(k * 2 + 1)] *= 1e11;
  SparseAndDense sd(subjects, 1.1);
  ASSERT_EQ(sd.sparsePass(), 0);
  ASSERT_EQ(sd.dense->likelihoodPass(), 0);
  NrvContext* c = sd.sparse->ctx();
  EXPECT_EQ(c->residDf, c->nObsUsed - 2);
  EXPECT_LT(rel(sd.ldr(subjects) + c->p1 + c->p2, sd.dense->refObjective(true)), 1e-8);
}

TEST(MmeSparse, RefusesTheOrdinaryLikelihoodAndANonDiagonalG) {
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "METHOD=ML" : "G not diagonal");
    auto subjects = mmetest::makeSubjects(5, 4, 2, 1, 47);
    SparseAndDense sd(subjects, 1.0);
    NrvContext* c = sd.sparse->ctx();
    if (which == 0) {
      c->estMethod = 1;
    } else {
      c->gDiagonal = 0;
    }
    qortest::clearLog();
    bool returned = false;
    const int64_t rc = qortest::runInStep([&] {
      sd.sparsePass();
      returned = true;
    });
    EXPECT_NE(rc, 0);
    EXPECT_FALSE(returned) << "the step ends before anything is evaluated";
    EXPECT_NE(qortest::findMessage(337, 98), nullptr);
  }
}

}  // namespace norva_lik_mme_sparse_test
