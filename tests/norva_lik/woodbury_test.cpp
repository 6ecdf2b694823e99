// R-side mode with the random effects in the mixed model equations (G
// positive definite, subject by subject): nrvqd's R-side pieces and nrvqwd's
// conversion give the rows of the gradient and Hessian that belong to the
// R-side parameters. The equations' pieces (M, Z'R^-1y, Z'R^-1X, Z'R^-1Z) and
// the swept crossproduct are formed densely here, as the equation pass leaves
// them; the G-side rows come from that pass and are not checked here.
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "../norva_cov/dense_ref.h"
#include "likelihood/nrv_lik_util.h"
#include "likelihood/nrv_likelihood.h"
#include "models.h"

namespace norva_lik_woodbury_test {

using namespace liktest;
using covtest::Dense;

namespace {

// R for a subject with n records is theta[3] times theta[4] to the power |i - j|. With n = 3,
// theta[3] = 2 and theta[4] = 0.5 the first row is 2, 1, 0.5. Entries 0 to 2 of theta fill G
// instead, which is why the R-side rows start at 3.
Dense rOf(const NrvContext* c, int n) {
  Dense R(n, std::vector<double>(n));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) R[i][j] = c->theta[3] * std::pow(c->theta[4], std::abs(i - j));
  return R;
}

// The composed gradient of the R-side parameters and their Hessian rows.
void woodburyDerivatives(LikFixture& fx, std::vector<double>* g, std::vector<double>* h) {
  // The results go out through g and h because gtest's ASSERT macros need a function that returns
  // void. A failed assertion leaves this function before either vector is assigned.
  NrvContext* c = fx.ctx();
  const int p = fx.p, q = 2, k = c->nCovParms;
  // Set on every call, since the caller changes theta in place between calls.
  c->covCacheStale = 1;
  c->gPosDef = 1;
  // The swept [X y]'V^-1[X y] through nrvl.
  auto V = subjectVs(fx);
  // The loop below adds each subject's share into xpxV, so it has to start from zero. The lower
  // triangle is packed by rows, with entry (a, b) at a(a+1)/2 + b. Row p belongs to y: with p = 2,
  // y'V^-1y is at index 5.
  std::memset(c->xpxV, 0, sizeof(double) * c->xpxSize);
  for (size_t s = 0; s < fx.subjects.size(); ++s) {
    const Subject& sub = fx.subjects[s];
    Dense Vi = covtest::inverse(V[s]);
    // Column a of [X y]: x is stored row by row with p values to a record, and index p stands for
    // y.
    auto col = [&](int a, int i) { return a < p ? sub.x[i * p + a] : sub.y[i]; };
    for (int a = 0; a <= p; ++a)
      for (int b = 0; b <= a; ++b)
        for (int i = 0; i < sub.n(); ++i)
          for (int j = 0; j < sub.n(); ++j) c->xpxV[a * (a + 1) / 2 + b] += col(a, i) * Vi[i][j] * col(b, j);
  }
  c->p1 = c->p2 = c->p3 = 0.0;
  ASSERT_EQ(nrvl(c), 0);
  // Cleared once, after nrvl and before the subject loop, because the sums read at the end are to
  // cover all the subjects.
  for (double* a : {c->gradTrace, c->gradQuad, c->gradReml}) std::memset(a, 0, sizeof(double) * k);
  for (double* a : {c->hessTrace, c->hessQuad, c->hessReml, c->hess2add}) std::memset(a, 0, sizeof(double) * c->hessSize);
  std::memset(c->derivResidX, 0, sizeof(double) * k * p);
  std::memset(c->derivXpx, 0, sizeof(double) * k * c->xpxYRow);
  nrvFactorXpxRoot(c, c->wXWork ? c->wXWork : c->empiricalRow);
  // Off only around the subject loop and set back to 1 after it, so that nrvl finds it on when
  // this function is called again.
  c->accumulateLike = 0;
  Dense G = {{c->theta[0], c->theta[1]}, {c->theta[1], c->theta[2]}};
  // G is the same for all subjects, so one inverse serves the whole loop. R changes with the
  // number of records and is inverted inside it.
  Dense Gi = covtest::inverse(G);
  for (size_t s = 0; s < fx.subjects.size(); ++s) {
    const Subject& sub = fx.subjects[s];
    int n = sub.n();
    Dense Ri = covtest::inverse(rOf(c, n));
    Dense ZRZ(q, std::vector<double>(q, 0.0));
    for (int a = 0; a < q; ++a) {
      double zy = 0;
      for (int b = 0; b < q; ++b)
        for (int i = 0; i < n; ++i)
          for (int j = 0; j < n; ++j) ZRZ[a][b] += sub.z[i * q + a] * Ri[i][j] * sub.z[j * q + b];
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) zy += sub.z[i * q + a] * Ri[i][j] * sub.y[j];
      c->zVy[a] = zy;
      for (int b = 0; b < p; ++b) {
        double t = 0;
        for (int i = 0; i < n; ++i)
          for (int j = 0; j < n; ++j) t += sub.z[i * q + a] * Ri[i][j] * sub.x[j * p + b];
        c->zVx[a * p + b] = t;
      }
    }
    // M = (Z'R^-1Z + G^-1)^-1, from which V^-1 = R^-1 - R^-1 Z M Z'R^-1. With scalars Z = 1, R = 2
    // and G = 1, M is 1/(0.5 + 1) = 2/3 and V^-1 is 0.5 - 0.25 * 2/3 = 1/3, which is 1/(1 + 2).
    Dense Mi = ZRZ;
    for (int a = 0; a < q; ++a)
      for (int b = 0; b < q; ++b) Mi[a][b] += Gi[a][b];
    Dense M = covtest::inverse(Mi);
    for (int a = 0; a < q; ++a)
      for (int b = 0; b <= a; ++b) {
        c->mMatrix[a * (a + 1) / 2 + b] = M[a][b];
        // Z'R^-1Z goes in without G^-1, which enters through M alone.
        c->zVz[a * (a + 1) / 2 + b] = ZRZ[a][b];
      }
    // The subject's number, data and crossproducts must be in place before nrvqd runs, and nrvqwd
    // comes second because it converts what nrvqd leaves.
    c->currentSubject = (int)s;
    fx.load(c, (int)s);
    ASSERT_EQ(nrvqd(c), 0);
    ASSERT_EQ(nrvqwd(c), 0);
  }
  c->accumulateLike = 1;
  g->assign(k, 0.0);
  h->assign(c->hessSize, 0.0);
  for (int j = 0; j < k; ++j) (*g)[j] = c->gradTrace[j] + c->gradQuad[j] + (c->remlTerm ? c->gradReml[j] : 0.0);
  for (int64_t j = 0; j < c->hessSize; ++j)
    (*h)[j] = c->hessTrace[j] + c->hessQuad[j] + (c->remlTerm ? c->hessReml[j] : 0.0);
}

// The reference value comes from the dense V of each subject and uses none of the Woodbury pieces.
double denseValue(LikFixture& fx) {
  fx.ctx()->covCacheStale = 1;
  return denseObjective(subjectVs(fx), fx.subjects, fx.p, fx.ctx()->remlTerm != 0, false).value;
}

}  // namespace

TEST(SubjectWoodbury, RSideRowsAgainstCentralDifferences) {
  for (int method : {0, 1}) {
    SCOPED_TRACE(method ? "ML" : "REML");
    ModelSetup m;
    m.randomUn = true;
    auto fx = buildModel(m, 2, method, 0);
    NrvContext* c = fx->ctx();
    c->mmePerSubject = 1;
    std::vector<double> g, h;
    woodburyDerivatives(*fx, &g, &h);
    const int k = c->nCovParms;
    for (int r = 3; r < k; ++r) {
      // The step scales with the parameter, 2e-5 for a value of 2, so the starting value must not
      // be zero.
      double t0 = fx->theta()[r], step = 1e-5 * std::fabs(t0);
      fx->theta()[r] = t0 + step;
      double fp = denseValue(*fx);
      fx->theta()[r] = t0 - step;
      double fm = denseValue(*fx);
      fx->theta()[r] = t0;
      double num = (fp - fm) / (2 * step);
      EXPECT_NEAR(g[r], num, 1e-5 * std::max(1.0, std::fabs(num))) << "gradient " << r;
    }
    // The Hessian is checked against differences of the gradient, which the loop above has
    // compared with the objective. Here l runs over the G-side parameters too, so the mixed rows
    // are covered.
    for (int l = 0; l < k; ++l) {
      double t0 = fx->theta()[l], step = 1e-5 * std::fabs(t0);
      std::vector<double> gp, gm, hh;
      fx->theta()[l] = t0 + step;
      woodburyDerivatives(*fx, &gp, &hh);
      fx->theta()[l] = t0 - step;
      woodburyDerivatives(*fx, &gm, &hh);
      fx->theta()[l] = t0;
      for (int r = 3; r < k; ++r) {
        // Only the lower triangle is stored, so the larger index picks the row: r = 3 and l = 1
        // read entry 3 * 4/2 + 1 = 7.
        int a = std::max(r, l), b = std::min(r, l);
        double num = (gp[r] - gm[r]) / (2 * step);
        EXPECT_NEAR(h[a * (a + 1) / 2 + b], num, 1e-5 * std::max(1.0, std::fabs(num))) << "hessian " << r << "," << l;
      }
    }
  }
}

}  // namespace norva_lik_woodbury_test
