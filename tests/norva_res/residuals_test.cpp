// Residual variances and scaled residuals against the sleepstudy references
// (lme4 estimates, direct matrix algebra) and against dense least squares;
// the quadratic form against a dense product.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

#include "../norva_lik/data_models.h"
#include "qor/gcb.h"
#include "qor/hk_handle.h"
#include "qor/status.h"
#include "qor_test.h"
#include "res_dense.h"
#include "res_memory.h"
#include "covariance/nrv_threaded_chol.h"
#include "qor/numerics/la_env.h"
#include "residuals/nrv_residuals.h"
#include "state/nrv_context.h"

namespace norva_res_residuals_test {

namespace {

using restest::Inverse;
using restest::MemoryData;
using restest::Pack;
using restest::Row;

// The tolerance is relative to b, so the reference value goes second. With rel 1e-9, b = 250
// allows 2.5e-7, while b = 0.5 would allow 5e-10 and gets the floor of 1e-8 instead. A NaN on
// either side compares false and fails the check.
bool Near(double a, double b, double rel, double abs = 1e-8) {
  return std::fabs(a - b) <= std::max(abs, rel * std::fabs(b));
}

TEST(QuadForm, MatchesDenseProductAndSkipsZeroElements) {
  std::mt19937 rng(25);
  std::uniform_real_distribution<double> u(-1, 1);
  const int n = 9;
  std::vector<double> A((size_t)n * n);
  // Each draw fills both triangles, because the form is defined on a symmetric matrix and the
  // packed copy keeps one triangle.
  for (int i = 0; i < n; i++)
    for (int j = 0; j <= i; j++) A[(size_t)i * n + j] = A[(size_t)j * n + i] = u(rng);
  std::vector<double> x(n);
  for (double& v : x) v = u(rng);
  x[2] = x[5] = 0;
  // Rows and columns of zero elements must never enter: poison them.
  std::vector<double> S = Pack(A, n);
  for (int i = 0; i < n; i++) {
    S[(size_t)5 * 6 / 2 + std::min(i, 5)] = qorMissing();
    // Packed element (r, c) with r >= c lies at r(r + 1)/2 + c. Taking max and min of i and 2
    // walks row 2 up to the diagonal, then column 2 below it: i = 7 is element (7, 2) at index 30.
    S[(size_t)std::max(i, 2) * (std::max(i, 2) + 1) / 2 + std::min(i, 2)] = qorMissing();
  }
  // The dense product reads the unpoisoned A, where the zero elements of x add nothing, so it is
  // the value expected from the poisoned S.
  double dense = 0;
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) dense += x[i] * A[(size_t)i * n + j] * x[j];
  EXPECT_NEAR(QuadForm(x.data(), S.data(), n, 2.5), 2.5 * dense, 1e-12);
  // Exact equality is meant: the dispatched form and the generic one must round alike, not just
  // agree within a tolerance.
  EXPECT_EQ(nrvQuadFormGeneric(x.data(), S.data(), n, 2.5), QuadForm(x.data(), S.data(), n, 2.5));
  // The wide form is a pointer that may be null, so it is compared only where it is set.
  if (nrvQuadFormWide) {
    EXPECT_EQ(nrvQuadFormWide(x.data(), S.data(), n, 2.5), nrvQuadFormGeneric(x.data(), S.data(), n, 2.5));
  }
  std::vector<double> zero(n, 0.0);
  // S still holds missing values here, so a zero vector must give exactly 0 without their entering
  // the sum; an order of 0 gives 0 as well.
  EXPECT_EQ(QuadForm(zero.data(), S.data(), n, 1.0), 0.0);
  EXPECT_EQ(QuadForm(x.data(), S.data(), 0, 1.0), 0.0);
}

// sleepstudy with lme4's estimates: theta on its reported scale, the
// profiled residual variance after the UN(2) parameters.
struct Sleepstudy {
  // Declaration order matters: s2, beta and G are initialised from fit, and fx needs G and s2 to
  // be set already.
  nlohmann::json fit = liktest::readReference("reference/influence/sleepstudy_fit.json");
  double s2 = fit["covparms"]["Residual"];
  std::vector<double> beta = {fit["fixef"][0], fit["fixef"][1]};
  std::vector<double> G = {fit["covparms"]["UN(1,1)"], fit["covparms"]["UN(2,1)"], fit["covparms"]["UN(2,2)"]};
  std::unique_ptr<liktest::LikFixture> fx = liktest::sleepstudyUn(G[0] / s2, G[1] / s2, G[2] / s2, 0);
  MemoryData data;
  std::vector<double> covb;
  // The context gets just the address of this integer as its random model. It must live as long as
  // the context uses it, and it is no real LevelizeModel.
  int32_t randomModelStandIn = 2;
  std::vector<std::map<std::string, std::string>> outpm, outp;

  Sleepstudy() {
    NrvContext* c = fx->ctx();
    data.p = 2;
    data.q = 2;
    for (auto& s : fx->subjects) {
      std::vector<Row> rows;
      for (int i = 0; i < s.n(); i++) {
        Row r;
        r.x = {s.x[2 * i], s.x[2 * i + 1]};
        r.z = {s.z[2 * i], s.z[2 * i + 1]};
        r.y = s.y[i];
        rows.push_back(r);
      }
      data.subjects.push_back(rows);
    }
    data.attach(c);
    // The fixture was built with the ratios G / s2. Here theta is overwritten on the data scale:
    // the three UN parameters first, then the residual variance in slot 3.
    for (int k = 0; k < 3; k++) fx->theta_[k] = G[k];
    fx->theta_[3] = s2;
    c->theta = fx->theta_.data();
    c->residualVariance = s2;
    c->randomModel = reinterpret_cast<LevelizeModel*>(&randomModelStandIn);
    c->repeatedModel = nullptr;
    c->haveWeight = 0;
    const auto& v = fit["vcov"];
    // Lower triangle by rows: (1,1), (2,1), (2,2). The context keeps a pointer into covb, so the
    // vector must not be resized afterwards.
    covb = {v[0][0], v[1][0], v[1][1]};
    c->solutionCov = covb.data();
    c->covbScaled = 1;
    // Starts without the inverse of the mixed model equations; the conditional test sets this flag
    // itself once it has supplied one.
    c->fullMmeAvailable = 0;
    c->finalAfterEval = 0;
    c->singularTol = c->singcholTol = c->singresTol = 1.110223024625157e-12;
    outpm = liktest::readQuotedCsv("reference/influence/sleepstudy_outpm.csv");
    outp = liktest::readQuotedCsv("reference/influence/sleepstudy_outp.csv");
  }
  // The destructor body runs before the members are destroyed, so fx and its context still exist
  // when the data are detached.
  ~Sleepstudy() { data.detach(); }
  NrvContext* ctx() { return fx->ctx(); }

  // The reference row of our i-th observation (subject order).
  const std::map<std::string, std::string>& ref(const std::vector<std::map<std::string, std::string>>& t, int i) {
    // k counts observations across subjects. The i-th one is then looked up by Days and Reaction,
    // so the row order of the reference file does not matter.
    int k = 0;
    for (auto& s : data.subjects)
      for (auto& r : s) {
        if (k++ != i) continue;
        for (auto& row : t)
          if (std::stod(row.at("Days")) == r.x[1] && std::fabs(std::stod(row.at("Reaction")) - r.y) < 1e-9)
            return row;
      }
    // The failure is recorded without stopping the test, and the first row is returned so that the
    // caller still gets a valid reference.
    ADD_FAILURE() << "no reference row for " << i;
    return t[0];
  }
  double y(int i) {
    int k = 0;
    for (auto& s : data.subjects)
      for (auto& r : s)
        if (k++ == i) return r.y;
    return 0;
  }

  // The swept mixed model equations on the data scale: order p + 2 x 18.
  std::vector<double> mmeInverse() {
    // Columns 0 and 1 are the fixed effects, and subject s has columns 2 + 2s and 3 + 2s. With 18
    // subjects m is 38 and the last subject uses 36 and 37, which is also all that w below can
    // hold.
    const int S = (int)data.subjects.size(), m = 2 + 2 * S;
    std::vector<double> A((size_t)m * m, 0.0);
    const double det = G[0] * G[2] - G[1] * G[1];
    // Closed-form inverse of the 2 x 2 matrix G, stored by rows.
    const double gi[4] = {G[2] / det, -G[1] / det, -G[1] / det, G[0] / det};
    for (int s = 0; s < S; s++) {
      for (auto& r : data.subjects[s]) {
        double w[38] = {};
        w[0] = r.x[0];
        w[1] = r.x[1];
        w[2 + 2 * s] = r.z[0];
        w[3 + 2 * s] = r.z[1];
        // Adding w w' / s2 for each observation builds the fixed, random and cross-product blocks
        // in one pass.
        for (int i = 0; i < m; i++)
          for (int j = 0; j < m; j++) A[(size_t)i * m + j] += w[i] * w[j] / s2;
      }
      // The inverse of G goes on the diagonal block of each subject; this is what turns the least
      // squares equations into the mixed model equations.
      for (int a = 0; a < 2; a++)
        for (int b = 0; b < 2; b++) A[(size_t)(2 + 2 * s + a) * m + 2 + 2 * s + b] += gi[a * 2 + b];
    }
    return Pack(Inverse(A, m), m);
  }
};

struct Arrays {
  // A variance cannot be -1, so this fill shows whether an element was written, and its square
  // root is NaN, which Near rejects.
  std::vector<double> pv, rv, sr, sd;
  explicit Arrays(int n) : pv(n, -1), rv(n, -1), sr(n, -1), sd(n, -1) {}
};

TEST(CompResiduals, SleepstudyMarginalMatchesReferences) {
  Sleepstudy ss;
  NrvContext* c = ss.ctx();
  const std::vector<double> thetaBefore = ss.fx->theta_;
  // Entered once with covb on the data scale and once on the ratio scale:
  // both give the same variances and leave covb and its flag as they were.
  for (int ratio = 0; ratio < 2; ratio++) {
    std::vector<double> cov = ss.covb;
    if (ratio)
      for (double& e : cov) e /= ss.s2;
    c->solutionCov = cov.data();
    c->covbScaled = ratio ? 0 : 1;
    Arrays a(180);
    // The last argument picks the kind of residual: 0 for marginal, 1 for conditional.
    ASSERT_EQ(CompResiduals(c, ss.beta.data(), a.pv.data(), a.rv.data(), a.sr.data(), a.sd.data(), 0), 0);
    for (int i = 0; i < 180; i++) {
      const auto& r = ss.ref(ss.outpm, i);
      const double resid = std::stod(r.at("Resid"));
      // pv and rv are variances, not residuals. The raw reference residual over the root of pv is
      // the Pearson residual, and over the root of rv the studentized one.
      EXPECT_TRUE(Near(resid / std::sqrt(a.pv[i]), std::stod(r.at("PearsonResid")), 1e-9)) << i;
      EXPECT_TRUE(Near(resid / std::sqrt(a.rv[i]), std::stod(r.at("StudentResid")), 1e-9)) << i;
      EXPECT_TRUE(Near(a.sr[i], std::stod(r.at("ScaledResid")), 1e-8)) << i;
      EXPECT_TRUE(Near(a.sd[i], std::stod(r.at("ScaledDep")), 1e-9)) << i;
    }
    EXPECT_EQ(c->covbScaled, ratio ? 0 : 1);
    // Compared exactly: any rescaling of covb during the call must be undone to the last bit. The
    // ratio case repeats the same division, so it rounds the same way.
    for (size_t e = 0; e < cov.size(); e++) EXPECT_EQ(cov[e], ratio ? ss.covb[e] / ss.s2 : ss.covb[e]);
    EXPECT_EQ(ss.fx->theta_, thetaBefore);
    EXPECT_EQ(c->blockV, nullptr);
    EXPECT_EQ(c->currentSubject, c->nSubjects);
  }
}

TEST(CompResiduals, SleepstudyConditionalFromVAndFromEquationsAgree) {
  Sleepstudy ss;
  NrvContext* c = ss.ctx();
  Arrays fromV(180), fromMme(180);
  // This call must come before the inverse is supplied, so that the variances come from V. It also
  // shows that the scaled arrays may be null.
  ASSERT_EQ(CompResiduals(c, ss.beta.data(), fromV.pv.data(), fromV.rv.data(), nullptr, nullptr, 1), 0);
  std::vector<double> C = ss.mmeInverse();
  c->mmeInverse = C.data();
  c->nColsMme = 38;
  c->fullMmeAvailable = 1;
  ASSERT_EQ(CompResiduals(c, ss.beta.data(), fromMme.pv.data(), fromMme.rv.data(), fromMme.sr.data(),
                          fromMme.sd.data(), 1),
            0);
  for (int i = 0; i < 180; i++) {
    const auto& r = ss.ref(ss.outp, i);
    const double se = std::stod(r.at("StdErrPred"));
    // Given the random effects, an observation varies by the residual variance alone, so pv is the
    // same for every row.
    EXPECT_TRUE(Near(fromV.pv[i], ss.s2, 1e-12)) << i;
    EXPECT_TRUE(Near(fromMme.pv[i], ss.s2, 1e-12)) << i;
    // The squared standard error of the conditional prediction, taken from s2, leaves the variance
    // of the conditional residual.
    EXPECT_TRUE(Near(fromV.rv[i], ss.s2 - se * se, 1e-8)) << i;
    EXPECT_TRUE(Near(fromMme.rv[i], ss.s2 - se * se, 1e-8)) << i;
    // The scaled quantities are marginal in both kinds.
    const auto& m = ss.ref(ss.outpm, i);
    EXPECT_TRUE(Near(fromMme.sr[i], std::stod(m.at("ScaledResid")), 1e-8)) << i;
    EXPECT_TRUE(Near(fromMme.sd[i], std::stod(m.at("ScaledDep")), 1e-9)) << i;
  }
}

// Independent errors with weights: a missing response, a zero weight and an
// excluded row keep the missing value; the rows after them keep their own.
TEST(CompResiduals, IndependentErrorsSpreadOverUnusedRows) {
  liktest::LikFixture fx;
  fx.p = 2;
  fx.prepare(0, 0, 1);
  NrvContext* c = fx.ctx();
  MemoryData data;
  data.p = 2;
  const double t[] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  const double yv[] = {1.2, qorMissing(), 2.9, 4.4, 5.1, 5.8, 7.5, 8.1, 9.9};
  const double wv[] = {1, 2, 0, 0.5, 1, 3, 1, 1, 2};
  for (int s = 0; s < 3; s++) {
    std::vector<Row> rows;
    for (int i = 3 * s; i < 3 * s + 3; i++) {
      Row r;
      r.x = {1, t[i]};
      r.y = yv[i];
      r.w = wv[i];
      r.excluded = i == 4;
      rows.push_back(r);
    }
    data.subjects.push_back(rows);
  }
  data.attach(c);
  c->haveWeight = 1;
  c->randomModel = nullptr;
  c->repeatedModel = nullptr;
  // Weighted least squares over the used rows, densely.
  double xtx[4] = {}, xty[2] = {};
  std::vector<bool> used(9);
  for (int i = 0; i < 9; i++) {
    // Rows 1 (missing), 2 (zero weight) and 4 (excluded) drop out, which leaves 0, 3, 5, 6, 7 and
    // 8.
    used[i] = !qorIsMissing(yv[i]) && wv[i] > 0 && i != 4;
    if (!used[i]) continue;
    const double x[2] = {1, t[i]};
    for (int a = 0; a < 2; a++) {
      xty[a] += wv[i] * x[a] * yv[i];
      for (int b = 0; b < 2; b++) xtx[a * 2 + b] += wv[i] * x[a] * x[b];
    }
  }
  const double det = xtx[0] * xtx[3] - xtx[1] * xtx[2];
  const double inv[4] = {xtx[3] / det, -xtx[1] / det, -xtx[2] / det, xtx[0] / det};
  std::vector<double> beta = {inv[0] * xty[0] + inv[1] * xty[1], inv[2] * xty[0] + inv[3] * xty[1]};
  double rss = 0;
  for (int i = 0; i < 9; i++)
    if (used[i]) rss += wv[i] * std::pow(yv[i] - beta[0] - beta[1] * t[i], 2);
  // Six used rows less two coefficients give 4 degrees of freedom.
  const double s2 = rss / (6 - 2);
  std::vector<double> covb = {s2 * inv[0], s2 * inv[2], s2 * inv[3]};
  c->solutionCov = covb.data();
  c->covbScaled = 0;
  c->residualVariance = s2;
  c->residualMethod = 1;
  Arrays a(9);
  ASSERT_EQ(CompResiduals(c, beta.data(), a.pv.data(), a.rv.data(), a.sr.data(), a.sd.data(), 0), 0);
  for (int i = 0; i < 9; i++) {
    SCOPED_TRACE(i);
    if (!used[i]) {
      // The arrays were filled with -1, so the missing value has to be written by the call itself.
      EXPECT_TRUE(qorIsMissing(a.pv[i]) && qorIsMissing(a.rv[i]) && qorIsMissing(a.sr[i]) && qorIsMissing(a.sd[i]));
      continue;
    }
    // Leverage of the row, w x'(X'WX)^-1 x with x = (1, t). The inverse is symmetric, hence the
    // factor 2 on inv[1].
    const double h = wv[i] * (inv[0] + 2 * inv[1] * t[i] + inv[3] * t[i] * t[i]);
    EXPECT_NEAR(a.pv[i], s2 / wv[i], 1e-12);
    EXPECT_NEAR(a.rv[i], (1 - h) * s2 / wv[i], 1e-12);
    // With independent errors V is diagonal with elements s2 / w, so scaling is a division by the
    // root of that element.
    EXPECT_NEAR(a.sr[i], std::sqrt(wv[i] / s2) * (yv[i] - beta[0] - beta[1] * t[i]), 1e-12);
    EXPECT_NEAR(a.sd[i], std::sqrt(wv[i] / s2) * yv[i], 1e-12);
  }
  data.detach();
}

HKPool* RefusePool(HKHandle*, const uint32_t*, int64_t, const char*) { return nullptr; }

// With the work pool refused nothing is computed: the caller's values stay.
TEST(CompResiduals, RefusedWorkPoolLeavesTheArrays) {
  qortest::session();
  Sleepstudy ss;
  NrvContext* c = ss.ctx();
  HKPool* pool = c->workPool;
  // The context's own pool is hidden so that one has to be requested.
  c->workPool = nullptr;
  HKHandle* real = Exported_HKHandle;
  // The handle and its operations are copied and one entry is replaced, so the other operations
  // keep working and the real handle is not altered.
  HKHandleOps ops = *real->ops;
  ops.poolCreate = &RefusePool;
  HKHandle refusing = *real;
  refusing.ops = &ops;
  Exported_HKHandle = &refusing;
  Arrays a(180);
  const int32_t rc = CompResiduals(c, ss.beta.data(), a.pv.data(), a.rv.data(), a.sr.data(), a.sd.data(), 0);
  // Restored before any check, since refusing and ops are locals and later tests use the global
  // handle.
  Exported_HKHandle = real;
  c->workPool = pool;
  EXPECT_EQ(rc, 0);
  for (int i = 0; i < 180; i++) EXPECT_TRUE(a.pv[i] == -1 && a.rv[i] == -1 && a.sr[i] == -1 && a.sd[i] == -1);
}

}  // namespace

namespace {

// The threaded Cholesky of the subjects' V gives the scaled residuals of the
// row-by-row factorization.
TEST(CompResiduals, ThreadedCholeskyGivesTheSerialScaledResiduals) {
  qortest::session();
  Sleepstudy ss;
  NrvContext* c = ss.ctx();
  Arrays serial(180), threaded(180);
  ASSERT_EQ(CompResiduals(c, ss.beta.data(), nullptr, nullptr, serial.sr.data(), serial.sd.data(), 0), 0);
  HKPool* pool = hkPoolCreate(Exported_HKHandle, nullptr, 0, "residual test pool");
  int st = -1;
  LinearAlgebraEnv* env = LA_CreateLAEnv(pool, nullptr, &st);
  ASSERT_EQ(st, 0);
  ASSERT_EQ(nrvcholSetup(env, 4, 0.0), 0);
  c->laEnv = reinterpret_cast<LAEnv*>(env);
  // A minimum of 1 lets even the small V of a subject, of order 10, take the threaded path.
  c->threadedCholMin = 1;
  ASSERT_EQ(CompResiduals(c, ss.beta.data(), nullptr, nullptr, threaded.sr.data(), threaded.sd.data(), 0), 0);
  // The context must drop the environment before it is freed, and the environment goes before the
  // pool it was created with.
  c->laEnv = nullptr;
  c->threadedCholMin = 0;
  LA_FreeLAEnv(&env);
  pool->ops->destroy(pool);
  for (int i = 0; i < 180; i++) {
    // The absolute floor is lowered to 1e-12 too; the default of 1e-8 would hide small differences
    // between the two factorizations.
    EXPECT_TRUE(Near(threaded.sr[i], serial.sr[i], 1e-12, 1e-12)) << i;
    EXPECT_TRUE(Near(threaded.sd[i], serial.sd[i], 1e-12, 1e-12)) << i;
  }
}

}  // namespace

}  // namespace norva_res_residuals_test
