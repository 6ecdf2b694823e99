// The final pass at fixed parameters: random-effect solutions and their
// prediction-error matrices, the empirical crossproduct, the work file of
// M^-1 and the quadratic form of supplied random effects, against the
// formulas of the marginal model evaluated densely.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mme_fixture.h"
#include "qor_test.h"
#include "covariance/nrv_ginverse.h"
#include "likelihood/nrv_likelihood.h"
#include "likelihood/nrv_mme_internal.h"
#include "qor/hk_handle.h"
#include "qor/hkswp.h"
#include "qor/services.h"
#include "state/nrv_context.h"

namespace norva_lik_mme_solutions_test {

using covtest::CovFixture;
using covtest::Dense;
using covtest::inverse;
using covtest::multiply;
using covtest::transpose;
using mmetest::MmeFixture;

namespace {

// Relative for large values, absolute near zero, so an expected 0 does not divide by zero.
double rel(double got, double want) { return std::fabs(got - want) / (1.0 + std::fabs(want)); }

struct SubjectDense {
  // y is kept as an n x 1 matrix so that multiply() accepts it like the others.
  Dense X, Z, y;
};

// X and Z arrive flattened by rows: with p = 2, column 1 of observation 3 is element 3 * 2 + 1 =
// 7.
SubjectDense dense(const mmetest::Subject& sb, int p, int q) {
  SubjectDense d{Dense(sb.n, std::vector<double>(p)), Dense(sb.n, std::vector<double>(q)), Dense(sb.n, {0.0})};
  for (int k = 0; k < sb.n; ++k) {
    for (int j = 0; j < p; ++j) d.X[k][j] = sb.X[(size_t)(k * p + j)];
    for (int i = 0; i < q; ++i) d.Z[k][i] = sb.Z[(size_t)(k * q + i)];
    d.y[k][0] = sb.y[(size_t)k];
  }
  return d;
}

// UN(2) G over subjects of unequal sizes; the final pass after one pass at
// the same parameters has given beta and the root of (X'V^-1X)^-1.
struct FinalPassSetUp {
  // Declared before mf so that it is destroyed after it; the MmeFixture is built on this object.
  CovFixture fx;
  std::unique_ptr<MmeFixture> mf;
  explicit FinalPassSetUp(bool diagonalVc = false) {
    if (diagonalVc) {
      // One variance shared by two columns, so G is 1.4 times the identity.
      fx.add({1, 2}, {1.4});
    } else {
      NrvCovStruct* un = fx.add({3, 2}, {2.0, -0.7, 1.5});
      un->order = NRV_UNBANDED;
    }
    fx.publishStructures();
    fx.setupG(diagonalVc);
    mf.reset(new MmeFixture(fx, 2, mmetest::makeSubjects(4, 5, 2, 2, 21)));
    // The first pass and the dense sweep must precede the flags: the next likelihoodPass of a test
    // is then the final one and finds beta and the covariance root ready.
    EXPECT_EQ(mf->likelihoodPass(), 0);
    mf->sweepFixedDensely();
    NrvContext* c = mf->ctx();
    c->finalPass = 1;
    c->finalAfterEval = 1;
  }
};

}  // namespace

TEST(MmeSolutions, RandomEffectsAndPredictionErrorsEqualTheMarginalFormulas) {
  for (int form = 0; form < 3; ++form) {
    SCOPED_TRACE(form == 0 ? "UN(2), variances" : form == 1 ? "UN(2), blocks by subject" : "VC diagonal");
    FinalPassSetUp su(form == 2);
    MmeFixture& mf = *su.mf;
    NrvContext* c = mf.ctx();
    // Selects what the pass stores per subject: a whole packed block when set, otherwise just the
    // q variances.
    c->mStoreBySubject = form == 1;
    c->empirical = 1;
    std::vector<double> beta = mf.refBeta();
    ASSERT_EQ(mf.likelihoodPass(), 0);
    Dense G = mf.G();
    Dense Cx = mf.refXpxInverse();
    const int p = mf.p(), q = mf.q();
    Dense emp(p, std::vector<double>(p, 0.0));
    for (int s = 0; s < mf.subjects(); ++s) {
      SubjectDense d = dense(mf.subject(s), p, q);
      Dense Vi = inverse(mf.V(s));
      Dense r = d.y;
      for (int k = 0; k < mf.subject(s).n; ++k)
        for (int j = 0; j < p; ++j) r[k][0] -= d.X[k][j] * beta[j];
      // The predictor of the marginal model, u = G Z'V^-1 (y - X beta).
      Dense u = multiply(multiply(multiply(G, transpose(d.Z)), Vi), r);
      Dense GZV = multiply(multiply(G, transpose(d.Z)), Vi);
      Dense pev = multiply(GZV, multiply(d.Z, G));
      Dense K = multiply(GZV, d.X);
      // K C K' with K = G Z'V^-1 X is the extra prediction error that comes from estimating beta.
      Dense add = multiply(multiply(K, Cx), transpose(K));
      Dense e = multiply(multiply(transpose(d.X), Vi), r);
      // e is the subject's X'V^-1 r; the empirical crossproduct is the sum of e e' over subjects.
      for (int i = 0; i < p; ++i)
        for (int j = 0; j < p; ++j) emp[i][j] += e[i][0] * e[j][0];
      for (int i = 0; i < q; ++i) {
        EXPECT_LT(rel(c->randSolution[s * q + i], u[i][0]), 1e-9) << "u " << s << "," << i;
        for (int j = 0; j <= i; ++j) {
          // Prediction-error covariance of u: G, less what the data explain (G Z'V^-1 Z G), plus
          // the share due to beta.
          double want = G[i][j] - pev[i][j] + add[i][j];
          if (form == 1) {
            EXPECT_LT(rel(c->subjMStore[s * c->gPackedSize + i * (i + 1) / 2 + j], want), 1e-9);
          } else if (i == j) {
            // This form stores variances alone, q per subject, so off-diagonal elements have
            // nothing to be compared with.
            EXPECT_LT(rel(c->subjMStore[s * q + i], want), 1e-9);
          }
        }
      }
      if (form == 1) {
        // The cross block M^-1 Z'R^-1 X C = G Z'V^-1 X C, stored with its sign changed.
        Dense kc = multiply(K, Cx);
        // The cross store is laid out by rows with p numbers per random effect: subject 1, effect
        // 0, column 1 is at (1 * 2 + 0) * 2 + 1 = 5.
        for (int i = 0; i < q; ++i)
          for (int j = 0; j < p; ++j) EXPECT_LT(rel(c->subjCrossStore[(s * q + i) * p + j], -kc[i][j]), 1e-9);
      }
    }
    for (int i = 0; i < p; ++i)
      for (int j = 0; j <= i; ++j) EXPECT_LT(rel(c->empiricalXpx[i * (i + 1) / 2 + j], emp[i][j]), 1e-9);
    EXPECT_EQ(c->empiricalCount, mf.subjects());
  }
}

TEST(MmeSolutions, WorkFileHoldsEachSubjectsInverseM) {
  FinalPassSetUp su;
  MmeFixture& mf = *su.mf;
  NrvContext* c = mf.ctx();
  std::vector<char> influence(256, 0);
  c->influenceRec = influence.data();
  c->keepSubjectM = 1;
  const int q = mf.q();
  std::vector<std::vector<double>> records;
  int64_t rc = qortest::runInStep([&] {
    ASSERT_EQ(mf.likelihoodPass(), 0);
    void* file = nullptr;
    // The record is a plain byte buffer, so the handle is copied out with memcpy rather than read
    // through a cast pointer.
    std::memcpy(&file, influence.data() + 184, sizeof file);
    ASSERT_NE(file, nullptr);
    for (int s = 0; s < mf.subjects(); ++s) {
      std::vector<double> m((size_t)c->gPackedSize);
      // Records have a fixed length and follow subject order, so the byte position is s times the
      // packed size times 8; with 3 numbers per record, subject 2 starts at byte 48.
      ASSERT_EQ(xcpntd(file, (double)s * c->gPackedSize * 8), 0);
      ASSERT_EQ(xcread(file, m.data(), (int64_t)m.size() * 8), 0);
      records.push_back(m);
    }
  });
  ASSERT_EQ(rc, 0);
  int16_t flag;
  std::memcpy(&flag, influence.data() + 8, sizeof flag);
  EXPECT_EQ(flag, 1) << "M came from the mixed model equations";
  // The expected M is Z'R^-1 Z + G^-1 with a diagonal R, inverted densely.
  Dense Gi = inverse(mf.G());
  for (int s = 0; s < mf.subjects(); ++s) {
    SubjectDense d = dense(mf.subject(s), mf.p(), q);
    Dense Ri(mf.subject(s).n, std::vector<double>(mf.subject(s).n, 0.0));
    for (int k = 0; k < mf.subject(s).n; ++k) Ri[k][k] = 1.0 / mf.subject(s).r[(size_t)k];
    Dense M = multiply(multiply(transpose(d.Z), Ri), d.Z);
    for (int i = 0; i < q; ++i)
      for (int j = 0; j < q; ++j) M[i][j] += Gi[i][j];
    Dense Mi = inverse(M);
    for (int i = 0; i < q; ++i)
      for (int j = 0; j <= i; ++j) EXPECT_LT(rel(records[(size_t)s][(size_t)(i * (i + 1) / 2 + j)], Mi[i][j]), 1e-10);
  }
}

TEST(MmeSolutions, AFailedWorkFileWriteEndsTheStepWithAMessage) {
  FinalPassSetUp su;
  MmeFixture& mf = *su.mf;
  NrvContext* c = mf.ctx();
  std::vector<char> influence(256, 0);
  int notAFile = 0;
  void* bogus = &notAFile;  // a handle the host never issued
  std::memcpy(influence.data() + 184, &bogus, sizeof bogus);
  c->influenceRec = influence.data();
  c->keepSubjectM = 1;
  // Cleared first so that the message found at the end must come from this run.
  qortest::clearLog();
  bool returned = false;
  int64_t rc = qortest::runInStep([&] {
    mf.likelihoodPass();
    // Reached only if likelihoodPass comes back; the flag staying false shows that the step ended
    // inside the pass.
    returned = true;
  });
  EXPECT_NE(rc, 0);
  EXPECT_FALSE(returned);
  EXPECT_NE(qortest::findMessage(337, 906), nullptr);
}

TEST(MmeSolutions, SuppliedRandomEffectsAddTheirQuadraticFormUnderEveryForm) {
  // v'G^-1v, whether G^-1 is at hand or only G (the V form leaves G in gMatrix).
  CovFixture fx;
  NrvCovStruct* un = fx.add({3, 2}, {2.0, -0.7, 1.5});
  un->order = NRV_UNBANDED;
  fx.publishStructures();
  fx.setupG(false);
  MmeFixture mf(fx, 2, mmetest::makeSubjects(2, 4, 2, 2, 9));
  NrvContext* c = mf.ctx();
  std::vector<double> v = {0.8, -1.1, 0.3, 0.5};
  c->subjRandEffects = v.data();
  // Subjects count from 0, so this picks the second pair of v, 0.3 and 0.5.
  c->currentSubject = 1;
  Dense Gi = inverse(mf.G());
  // The cross term counts twice because G^-1 is symmetric. With determinant 2 * 1.5 - 0.49 = 2.51
  // the value is (0.135 + 0.21 + 0.5) / 2.51, about 0.337.
  const double want = v[2] * v[2] * Gi[0][0] + 2 * v[2] * v[3] * Gi[0][1] + v[3] * v[3] * Gi[1][1];
  for (int useMme = 0; useMme < 2; ++useMme) {
    for (int form : {0, 2}) {
      SCOPED_TRACE("useMme " + std::to_string(useMme) + ", gMatrixForm " + std::to_string(form));
      if (form == 0) {
        // Called for the state it leaves, G itself in gMatrix with form 0; the returned copy is
        // not used. The other branch leaves the inverse and form 2.
        mf.G();
      } else {
        nrvgi(c);
      }
      // The quadratic form is added to p2, so it has to start from zero for each combination.
      c->p2 = 0.0;
      MmeCallFlags f{};
      f.useMme = useMme != 0;
      mmeSuppliedEffects(c, f);
      EXPECT_LT(rel(c->p2, want), 1e-12);
      if (!useMme) {
        EXPECT_EQ(c->gMatrixForm, form) << "the form the call had is restored";
      }
    }
  }
}

// Above the order threshold M is swept on the threaded sweep pool: the
// objective terms, the random-effect solutions and every subject's M^-1 are
// those of the pivot-by-pivot sweep.
TEST(MmeSolutions, ThreadedSweepOfMGivesTheSerialResults) {
  // Holds copies, because the context and its arrays go away with the fixtures when run returns.
  struct Run {
    double p1;
    std::vector<double> xpxV, u, mStore;
  };
  // The three runs use the same seed and parameters and differ only in the extension and the order
  // threshold, so a difference in results comes from the sweep.
  auto run = [](HkswpExtension* x, int minOrder) {
    CovFixture fx;
    fx.add({2, 6, 1, 1}, {1.2, 0.4});  // CS: a full G of order 6
    fx.publishStructures();
    fx.setupG(false);
    MmeFixture mf(fx, 2, mmetest::makeSubjects(5, 9, 2, 6, 33));
    NrvContext* c = mf.ctx();
    c->sweepExtension = x;
    c->sweepSettings.threads = 2;
    c->sweepSettings.one = c->sweepSettings.one2 = 1;
    c->threadedSweepMin = minOrder;
    Run r{};
    EXPECT_EQ(mf.likelihoodPass(), 0);
    mf.sweepFixedDensely();
    c->finalPass = 1;
    c->finalAfterEval = 1;
    c->mStoreBySubject = 1;
    EXPECT_EQ(mf.likelihoodPass(), 0);
    r.p1 = c->p1;
    r.xpxV.assign(c->xpxV, c->xpxV + c->xpxSize);
    r.u.assign(c->randSolution, c->randSolution + mf.subjects() * mf.q());
    r.mStore.assign(c->subjMStore, c->subjMStore + mf.subjects() * c->gPackedSize);
    // The first q marks have to be back to '0' after the pass, whichever sweep was used, or a
    // later sweep would take those pivots as swept.
    EXPECT_EQ(std::string(c->sweepStatus, mf.q()), std::string(mf.q(), '0'));
    return r;
  };
  EXPECT_EQ(qortest::runInStep([&] {
              void* word = nullptr;
              auto* x = static_cast<HkswpExtension*>(hkExtensionLoad(Exported_HKHandle, U"hkswp", 5, 0, &word));
              ASSERT_NE(x, nullptr);
              // The baseline has no extension at all; the next run has one but a threshold of 500,
              // and the last lowers it to 4 so that order 6 goes to the threads.
              Run serial = run(nullptr, 500);
              Run above = run(x, 500);  // order 6 stays below the default threshold
              Run threaded = run(x, 4);
              for (const Run* r : {&above, &threaded}) {
                EXPECT_LT(rel(r->p1, serial.p1), 1e-13);
                for (size_t k = 0; k < serial.xpxV.size(); ++k) EXPECT_LT(rel(r->xpxV[k], serial.xpxV[k]), 1e-12);
                for (size_t k = 0; k < serial.u.size(); ++k) EXPECT_LT(rel(r->u[k], serial.u[k]), 1e-11) << k;
                for (size_t k = 0; k < serial.mStore.size(); ++k)
                  EXPECT_LT(rel(r->mStore[k], serial.mStore[k]), 1e-12) << k;
              }
              // Released after the last run, since the contexts hold the bare pointer while they
              // work.
              x->ops->release(x);
            }),
            0);
}

}  // namespace norva_lik_mme_solutions_test
