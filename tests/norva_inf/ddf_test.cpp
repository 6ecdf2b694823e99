// Satterthwaite and Kenward-Roger degrees of freedom of linear combinations
// on machines without every seventh row, against the packages' values, with
// the model's matrices computed densely in the test.
#include <cmath>

#include <gtest/gtest.h>

#include "dense_mixed.h"
#include "inf_json.h"
#include "inference/nrv_inference.h"
#include "qor/distributions/chisq_f_t.h"
#include "state/nrv_df_record.h"

namespace norva_inf_ddf_test {

using namespace inftest;

namespace {

struct Machines {
  Json ref, asy;
  DenseMixed model;
  Mat wObserved, wExpected;
  Machines() {
    ref = readJson(referencePath("kr_unbalanced.json"))["models"].find("model", "machines_u");
    asy = readJson(referencePath("asycov.json"))["models"].find("model", "machines_u");
    const Json& e = asy["estimates"];
    model = machinesUnbalanced({e["Worker"].number, e["Worker*Machine"].number, e["Residual"].number});
    wObserved = pack(asy["asycov_observed"].numbers(), 3);
    wExpected = model.expectedInformationInverse();
  }
};

const Machines& machines() {
  static Machines m;
  return m;
}

double rel(double a, double b) { return std::fabs(a - b) / std::fabs(b); }

}  // namespace

TEST(DenseFixture, ReproducesTheReferenceFit) {
  const Machines& m = machines();
  const Json& fixed = m.ref["fixed"];
  for (int j = 0; j < 3; ++j) {
    EXPECT_LT(rel(m.model.beta[j], fixed[j]["estimate"].number), 1e-6);
    EXPECT_LT(rel(std::sqrt(m.model.C[j * 4]), fixed[j]["se"].number), 1e-6);
  }
  Mat we = m.asy["asycov_expected"].numbers();
  Mat mine = unpack(m.wExpected, 3);
  for (int e = 0; e < 9; ++e) EXPECT_NEAR(mine[e], we[e], 1e-6 * std::fabs(we[0]));
}

// One row: the t test with its Satterthwaite df; the Kenward-Roger df of one
// row is the same form on the unadjusted covariance.
TEST(Satterthwaite, OneRowRowsEqualTheDenseReference) {
  const Machines& m = machines();
  const Json& rows = m.ref["rows"];
  for (size_t r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(r);
    RecordFixture f(m.model, m.wObserved, m.model.C);
    f.setL(rows[r]["L"].numbers(), 1);
    f.rec.dfMethod = 2;
    f.rec.clRequested = 1;
    nrvlif(&f.rec);
    const Json& s = rows[r]["satterthwaite"][0];
    EXPECT_LT(rel(f.rec.denDf, rows[r]["satterthwaite_dense_df"].number), 1e-6);
    EXPECT_LT(rel(f.rec.estimate, s["Estimate"].number), 1e-6);
    EXPECT_LT(rel(f.rec.stdErr, s["Std. Error"].number), 1e-5);
    EXPECT_LT(rel(f.rec.statValue, s["t value"].number), 1e-5);
    EXPECT_LT(rel(f.rec.probStat, s["Pr(>|t|)"].number), 1e-5);
    EXPECT_LT(rel(f.rec.lowerLimit, s["lower"].number), 1e-5);
    EXPECT_LT(rel(f.rec.upperLimit, s["upper"].number), 1e-5);
    double sat = f.rec.denDf;
    f.rec.dfMethod = 1;
    nrvlif(&f.rec);
    EXPECT_NEAR(f.rec.denDf, sat, 1e-9 * sat);
    EXPECT_EQ(f.rec.statScale, 0.0);
  }
}

TEST(Satterthwaite, SeveralRowsAndARedundantRow) {
  const Machines& m = machines();
  RecordFixture f(m.model, m.wObserved, m.model.C);
  f.setL(m.ref["satterthwaite_dense"]["L"].numbers(), 2);
  f.rec.dfMethod = 2;
  nrvlif(&f.rec);
  double want = m.ref["satterthwaite_dense"]["dendf"].number;
  EXPECT_LT(rel(f.rec.denDf, want), 1e-6);
  EXPECT_EQ(f.rec.numDf, 2.0);
  // A third row, the sum of the two: rank 2, the same df and F.
  double F = f.rec.statValue;
  f.setL({0, 1, 0, 0, 0, 1, 0, 1, 1}, 3);
  nrvlif(&f.rec);
  EXPECT_EQ(f.rec.numDf, 2.0);
  EXPECT_LT(rel(f.rec.denDf, want), 1e-6);
  EXPECT_LT(rel(f.rec.statValue, F), 1e-9);
}

TEST(Satterthwaite, DfIsLimitedToItsBounds) {
  const Machines& m = machines();
  RecordFixture f(m.model, m.wObserved, m.model.C);
  f.setL({0, 1, 0}, 1);
  f.rec.dfMethod = 2;
  f.rec.dfUpperBound = 4;
  nrvlif(&f.rec);
  EXPECT_EQ(f.rec.denDf, 4.0);
  // No variance of the gradient form: df 0, limited to 1.
  Mat zeroW(6, 0.0);
  RecordFixture z(m.model, zeroW, m.model.C);
  z.setL({0, 1, 0}, 1);
  z.rec.dfMethod = 2;
  nrvlif(&z.rec);
  EXPECT_EQ(z.rec.denDf, 1.0);
}

// Several rows under Kenward-Roger: the F of the adjusted covariance scaled
// by lambda, with the df and scale of pbkrtest (expected information).
TEST(KenwardRoger, SeveralRowsEqualPbkrtest) {
  const Machines& m = machines();
  Mat adjusted = m.model.krAdjusted(m.wExpected);
  const Json& kr = m.ref["krmodcomp"];
  RecordFixture f(m.model, m.wExpected, adjusted);
  f.setL(kr["L"].numbers(), 2);
  f.rec.dfMethod = 1;
  nrvlif(&f.rec);
  EXPECT_LT(rel(f.rec.denDf, kr["ddf"].number), 1e-5);
  EXPECT_LT(rel(f.rec.statScale, kr["F_scaling"].number), 1e-6);
  EXPECT_LT(rel(f.rec.statValue, kr["Fstat"].number), 1e-5);
  EXPECT_LT(rel(f.rec.probStat, kr["p"].number), 1e-5);
  // The adjusted covariance itself, through the coding-free LS-means rows.
  Mat Lm = m.ref["lsmeans_L"].numbers(), want = m.ref["cov_adjusted"].numbers();
  Mat got = matMul(matMul(Lm, adjusted, 3, 3, 3), transpose(Lm, 3, 3), 3, 3, 3);
  for (int e = 0; e < 9; ++e) EXPECT_LT(rel(got[e], want[e]), 1e-5);
}

TEST(KenwardRoger, SmallWorkAreaAndRedundantRowsGiveTheSameResult) {
  const Machines& m = machines();
  Mat adjusted = m.model.krAdjusted(m.wExpected);
  RecordFixture f(m.model, m.wExpected, adjusted);
  f.setL({0, 1, 0, 0, 0, 1}, 2);
  f.rec.dfMethod = 1;
  nrvlif(&f.rec);
  double df = f.rec.denDf, F = f.rec.statValue, scale = f.rec.statScale;
  RecordFixture g(m.model, m.wExpected, adjusted, 4);
  g.rec.workCapacity = 1;   // L C L' does not fit: a buffer of its own
  g.rec.statusCapacity = 1; // nor its status
  g.setL({0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 2, -1}, 4);
  g.rec.dfMethod = 1;
  nrvlif(&g.rec);
  EXPECT_EQ(g.rec.numDf, 2.0);
  EXPECT_NEAR(g.rec.denDf, df, 1e-9 * df);
  EXPECT_NEAR(g.rec.statValue, F, 1e-9 * F);
  EXPECT_NEAR(g.rec.statScale, scale, 1e-12);
}

// ANOVA-type statistics: M = L'(LL')^-L, F = b'Mb / tr(MC), numerator df
// tr(MC)^2 / tr(MCMC), denominator df 2 tr(MC)^2 / g'Wg with g_k = tr(M D_k).
TEST(AnovaF, EqualsTheDenseFormulas) {
  const Machines& m = machines();
  Mat L{0, 1, 0, 0, 0, 1};
  Mat Lt = transpose(L, 2, 3);
  Mat M = matMul(matMul(Lt, inverse(matMul(L, Lt, 2, 3, 2), 2), 3, 2, 2), L, 3, 2, 3);
  Mat MC = matMul(M, m.model.C, 3, 3, 3);
  double t1 = trace(MC, 3), t2 = trace(matMul(MC, MC, 3, 3, 3), 3);
  double bMb = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) bMb += m.model.beta[i] * M[i * 3 + j] * m.model.beta[j];
  Mat W = unpack(m.wObserved, 3);
  double g[3], v = 0;
  for (int k = 0; k < 3; ++k) g[k] = trace(matMul(M, m.model.D[k], 3, 3, 3), 3);
  for (int k = 0; k < 3; ++k)
    for (int l = 0; l < 3; ++l) v += g[k] * W[k * 3 + l] * g[l];
  RecordFixture f(m.model, m.wObserved, m.model.C);
  f.setL(L, 2);
  f.rec.anovaFRequested = 1;
  nrvlif(&f.rec);
  EXPECT_LT(rel(f.rec.anovaQuadForm, bMb), 1e-10);
  EXPECT_LT(rel(f.rec.anovaFValue, bMb / t1), 1e-10);
  EXPECT_LT(rel(f.rec.anovaNumDf, t1 * t1 / t2), 1e-10);
  EXPECT_LT(rel(f.rec.anovaDenDf, 2 * t1 * t1 / v), 1e-10);
  // Infinite denominator df: the chi-square tail of numDF * F on numDF.
  double nd = f.rec.anovaNumDf, x = nd * f.rec.anovaFValue;
  EXPECT_NEAR(f.rec.anovaProbFInf, zpgx2f(x, nd), 1e-10);
  EXPECT_GT(f.rec.anovaProbF, f.rec.anovaProbFInf);
  // No covariance: the trace vanishes and every ANOVA result is missing.
  Mat zero(6, 0.0);
  f.rec.covMatrix = zero.data();
  f.rec.denDf = 5;
  nrvlif(&f.rec);
  EXPECT_TRUE(std::isnan(f.rec.anovaFValue));
  EXPECT_TRUE(std::isnan(f.rec.anovaDenDf));
  EXPECT_TRUE(std::isnan(f.rec.anovaProbFInf));
}

namespace {

// The derivative record as the fit leaves it: P_k, Q_kk and Q_kl + Q_lk.
struct KrRecord {
  NrvDfRecord kr{};
  std::vector<Mat> first, pair;
  std::vector<double*> firstPtr, pairPtr;
  explicit KrRecord(const DenseMixed& m) {
    int q = m.q, p = m.p;
    for (int k = 0; k < q; ++k) first.push_back(pack(m.P[k], p));
    for (int i = 0; i < q; ++i)
      for (int j = 0; j <= i; ++j) {
        Mat s = m.Qpair[(size_t)i * q + j];
        if (j < i)
          for (size_t e = 0; e < s.size(); ++e) s[e] += m.Qpair[(size_t)j * q + i][e];
        pair.push_back(pack(s, p));
      }
    for (auto& f : first) firstPtr.push_back(f.data());
    for (auto& f : pair) pairPtr.push_back(f.data());
    kr.krOrder = p;
    kr.krSize = p * (p + 1) / 2;
    kr.krCount = q;
    kr.krDerivs = firstPtr.data();
    kr.krPairs = pairPtr.data();
  }
};

}  // namespace

TEST(KrTerms, AdjustedCovarianceEqualsPbkrtest) {
  const Machines& m = machines();
  KrRecord r(m.model);
  Mat C = pack(m.model.C, 3), unadjusted(6);
  nrvKrCombine(&r.kr, C.data(), m.wExpected.data(), 4, unadjusted.data());
  Mat Lm = m.ref["lsmeans_L"].numbers(), want = m.ref["cov_adjusted"].numbers();
  Mat got = matMul(matMul(Lm, unpack(C, 3), 3, 3, 3), transpose(Lm, 3, 3), 3, 3, 3);
  for (int e = 0; e < 9; ++e) EXPECT_LT(rel(got[e], want[e]), 1e-5);
  Mat dense = pack(m.model.krAdjusted(m.wExpected), 3), base = pack(m.model.C, 3);
  for (int e = 0; e < 6; ++e) {
    EXPECT_NEAR(C[e], dense[e], 1e-10 * std::fabs(dense[0]));
    EXPECT_EQ(unadjusted[e], base[e]);
  }
  for (int k = 0; k < 3; ++k) {
    Mat d = pack(m.model.D[k], 3);
    for (int e = 0; e < 6; ++e) EXPECT_NEAR(r.first[k][e], d[e], 1e-12 * std::fabs(d[0]) + 1e-300);
  }
}

// Satterthwaite leaves C alone and turns P_k into C P_k C; method 5
// without second-order terms is method 4.
TEST(KrTerms, SatterthwaiteAndTheSecondKindWithoutItsTerms) {
  const Machines& m = machines();
  KrRecord r(m.model);
  Mat C = pack(m.model.C, 3), before = C;
  nrvKrCombine(&r.kr, C.data(), m.wObserved.data(), 2, nullptr);
  EXPECT_EQ(C, before);
  Mat d = pack(m.model.D[1], 3);
  for (int e = 0; e < 6; ++e) EXPECT_NEAR(r.first[1][e], d[e], 1e-12 * std::fabs(d[0]));
  KrRecord a(m.model), b(m.model);
  Mat C4 = before, C5 = before;
  nrvKrCombine(&a.kr, C4.data(), m.wExpected.data(), 4, nullptr);
  nrvKrCombine(&b.kr, C5.data(), m.wExpected.data(), 5, nullptr);
  EXPECT_EQ(C4, C5);
}

// A model with a covariance parameter between intercept and slope: the
// adjustment over the three LS-means rows equals pbkrtest's, and the
// Satterthwaite df of the slope (17) the dense reference.
TEST(KrTerms, UnstructuredInterceptAndSlope) {
  Json ref = readJson(referencePath("kr_unbalanced.json"))["models"].find("model", "sleepstudy_un_u");
  Json asy = readJson(referencePath("asycov.json"))["models"].find("model", "sleepstudy_un_u");
  const Json& e = asy["estimates"];
  DenseMixed m = sleepstudyUnbalanced(
      {e["UN(1,1)"].number, e["UN(2,1)"].number, e["UN(2,2)"].number, e["Residual"].number});
  ASSERT_EQ(m.n, 144);
  Mat wExpected = m.expectedInformationInverse();
  KrRecord r(m);
  Mat C = pack(m.C, 2);
  nrvKrCombine(&r.kr, C.data(), wExpected.data(), 4, nullptr);
  Mat Lm = ref["lsmeans_L"].numbers(), want = ref["cov_adjusted"].numbers();
  Mat got = matMul(matMul(Lm, unpack(C, 2), 3, 2, 2), transpose(Lm, 3, 2), 3, 2, 3);
  for (int k = 0; k < 9; ++k) EXPECT_LT(rel(got[k], want[k]), 1e-5) << k;
  RecordFixture f(m, pack(asy["asycov_observed"].numbers(), 4), m.C);
  f.setL(ref["satterthwaite_dense"]["L"].numbers(), 1);
  f.rec.dfMethod = 2;
  nrvlif(&f.rec);
  EXPECT_LT(rel(f.rec.denDf, ref["satterthwaite_dense"]["dendf"].number), 1e-6);
}

}  // namespace norva_inf_ddf_test
