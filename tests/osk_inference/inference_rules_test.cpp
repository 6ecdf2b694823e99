// The rules of the inference record on small fixtures and on the warpbreaks
// least-squares fit: degenerate lines, zero variances, one-sided tests and
// limits, alpha replacement, joint tests without rank, the F adjustment, the
// df bounds, a failed eigen decomposition, and the reset of the results.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/osk_model_state.h"
#include "inference/osk_linear.h"
#include "qor/distributions/chisq_f_t.h"
#include "qor/linalg/eigen.h"
#include "qor/runtime/osk_bridge.h"
#include "qor/status.h"
#include "qor_test.h"
#include "reml_reference.h"

namespace {

using nlohmann::json;

bool Missing(double x) { return std::isnan(x); }

// A record over p parameters with the given packed covariance and estimates.
struct Record {
  OskLinear lin{};
  double est[8] = {}, var[64] = {}, scratch[64] = {};
  char status[16] = {};
  explicit Record(double* beta, double* cov, int32_t p) {
    zlmlini(nullptr, &lin);
    lin.beta = beta;
    lin.covB = cov;
    lin.parmCount = p;
    lin.estBuffer = est;
    lin.varBuffer = var;
    lin.scratch = scratch;
    lin.sweepStatus = status;
    lin.tolerance = 1.110223024625157e-12;
  }
};

TEST(OskInferenceRules, WarpbreaksLeastSquares) {
  const json ref = [] {
    std::ifstream in(qortest::sharedPath("reference/osk/linear_functions.json"));
    return json::parse(in);
  }()["models"]["warpbreaks_lm"];
  // X'X of the full dummy coding, its generalized inverse, the estimates.
  auto rows = qortest::readCsvRows(qortest::sharedPath("data/warpbreaks.csv"));
  rows.erase(rows.begin());
  const int n = (int)rows.size(), p = 12;
  remlref::Matrix X((size_t)n * p, 0.0);
  std::vector<double> y;
  for (int r = 0; r < n; r++) {
    const int wool = rows[(size_t)r][1] == "A" ? 0 : 1;
    const std::string& t = rows[(size_t)r][2];
    const int tension = t == "H" ? 0 : t == "L" ? 1 : 2;
    double* x = &X[(size_t)r * p];
    x[0] = 1;
    x[1 + wool] = 1;
    x[3 + tension] = 1;
    x[6 + 3 * wool + tension] = 1;
    y.push_back(std::stod(rows[(size_t)r][0]));
  }
  remlref::Matrix XtX = remlref::multiply(remlref::transpose(X, n, p), X, p, n, p);
  ASSERT_EQ(remlref::sweepInverse(XtX, p), 6);
  const remlref::Matrix Xty = remlref::multiply(remlref::transpose(X, n, p), y, p, n, 1);
  std::vector<double> beta = remlref::multiply(XtX, Xty, p, p, 1);
  const double mse = ref["mse"].get<double>();
  std::vector<double> cov = remlref::pack(XtX, p);
  for (double& c : cov) c *= mse;
  qortest::runInStep([&] {
    for (const auto& s : ref["single"]) {
      const std::string what = s["label"].get<std::string>();
      std::vector<double> L = s["L_full"].get<std::vector<double>>();
      Record R(beta.data(), cov.data(), p);
      R.lin.coefRows = L.data();
      R.lin.rowCount = 1;
      R.lin.tMode = 1;
      R.lin.limitsWanted = 1;
      R.lin.Alpha = 0.05;
      R.lin.DenDF = ref["error_df"].get<double>();
      zlmlif(&R.lin);
      EXPECT_NEAR(R.lin.Estimate, s["estimate"].get<double>(), 1e-9 * std::fabs(s["estimate"].get<double>())) << what;
      EXPECT_NEAR(R.lin.StdErr, s["stderr"].get<double>(), 1e-9 * s["stderr"].get<double>()) << what;
      EXPECT_NEAR(R.lin.tValue, s["t"].get<double>(), 1e-9 * std::fabs(s["t"].get<double>())) << what;
      EXPECT_EQ(R.lin.DenDF, 48) << what;
      EXPECT_NEAR(R.lin.Probt, s["p"].get<double>(), 1e-9 * s["p"].get<double>()) << what;
      EXPECT_NEAR(R.lin.Lower, s["lower"].get<double>(), 1e-9 * std::fabs(s["lower"].get<double>())) << what;
      EXPECT_NEAR(R.lin.Upper, s["upper"].get<double>(), 1e-8 * std::fabs(s["upper"].get<double>()) + 1e-12) << what;
    }
    const auto& j = ref["joint"][0];
    std::vector<double> L;
    for (const auto& row : j["L_full"])
      for (double x : row.get<std::vector<double>>()) L.push_back(x);
    for (bool withDf : {true, false}) {
      Record R(beta.data(), cov.data(), p);
      R.lin.coefRows = L.data();
      R.lin.rowCount = 3;
      R.lin.NumDF = 3;
      R.lin.chiSqWanted = 1;
      if (withDf) R.lin.DenDF = 48;
      zlmlif(&R.lin);
      EXPECT_EQ(R.lin.NumDF, 2);
      EXPECT_NEAR(R.lin.FValue, j["F"].get<double>(), 1e-9 * j["F"].get<double>());
      EXPECT_NEAR(R.lin.ChiSq, j["chisq"].get<double>(), 1e-9 * j["chisq"].get<double>());
      EXPECT_NEAR(R.lin.ProbChiSq, j["p_chisq"].get<double>(), 1e-9 * j["p_chisq"].get<double>());
      // Without df the test is the chi-square test of the rank.
      const double p = withDf ? j["p"].get<double>() : j["p_chisq"].get<double>();
      EXPECT_NEAR(R.lin.ProbF, p, 1e-9 * p) << withDf;
    }
  });
}

TEST(OskInferenceRules, DegenerateLines) {
  const double big = DBL_MAX;
  struct Case {
    const char* name;
    double estimate, variance, df;
    bool statMissing;
    double stat, p;
    bool dfMissing;
  } cases[] = {
      {"zero variance, estimate 3", 3, 0, 10, false, big, 0, false},
      {"zero variance, estimate -3", -3, 0, 10, false, -big, 0, false},
      {"zero variance, df 0", 3, 0, 0, true, 0, 0, false},
      {"missing variance", 3, qorMissing(), 10, true, 0, 0, true},
      {"negative variance", 3, -1, 10, true, 0, 0, true},
      {"estimate below the tolerance", 1e-13, 0, 10, true, 0, 0, true},
  };
  qortest::runInStep([&] {
    for (const Case& c : cases) {
      Record R(nullptr, nullptr, 1);
      R.lin.Estimate = c.estimate;
      R.lin.DenDF = c.df;
      R.lin.Alpha = 0.05;
      R.lin.Lower = R.lin.Upper = 1;
      R.var[0] = c.variance;
      MissZOSKLine(&R.lin, R.var);
      EXPECT_EQ(Missing(R.lin.tValue), c.statMissing) << c.name;
      if (!c.statMissing) {
        EXPECT_EQ(R.lin.tValue, c.stat) << c.name;
        EXPECT_EQ(R.lin.FValue, c.stat) << c.name;
        EXPECT_EQ(R.lin.Probt, c.p) << c.name;
        EXPECT_EQ(R.lin.ProbF, c.p) << c.name;
        EXPECT_EQ(R.lin.StdErr, 0) << c.name;
      }
      EXPECT_EQ(Missing(R.lin.DenDF), c.dfMissing) << c.name;
      EXPECT_TRUE(Missing(R.lin.Alpha) && Missing(R.lin.Lower) && Missing(R.lin.Upper)) << c.name;
    }
  });
}

TEST(OskInferenceRules, SingleEstimateEdges) {
  qortest::runInStep([] {
    // A variance at the tolerance is zero: standard error 0, limits at the estimate.
    Record R(nullptr, nullptr, 1);
    R.lin.tMode = 1;
    R.lin.limitsWanted = 1;
    R.lin.Alpha = 0.05;
    R.lin.DenDF = 10;
    R.est[0] = 2.5;
    R.var[0] = R.lin.tolerance;
    zlmlife(&R.lin, -1);
    EXPECT_EQ(R.lin.StdErr, 0);
    EXPECT_EQ(R.lin.Lower, 2.5);
    EXPECT_EQ(R.lin.Upper, 2.5);
    EXPECT_TRUE(Missing(R.lin.tValue) && Missing(R.lin.Probt));
    // DenDF 0 under tMode: p and limits missing.
    zlmlinm(&R.lin);
    R.lin.DenDF = 0;
    R.lin.Alpha = 0.05;
    R.var[0] = 4;
    zlmlife(&R.lin, -1);
    EXPECT_EQ(R.lin.StdErr, 2);
    EXPECT_TRUE(Missing(R.lin.Probt) && Missing(R.lin.Lower) && Missing(R.lin.Upper));
    // Alpha outside (0, 1) becomes 0.05; one-sided zlmlife keeps both limits at 1 - alpha.
    for (double alpha : {0.0, 1.0}) {
      zlmlinm(&R.lin);
      R.lin.DenDF = 10;
      R.lin.Alpha = alpha;
      R.lin.sidedness = -1;
      R.est[0] = -4;
      zlmlife(&R.lin, -1);
      EXPECT_EQ(R.lin.Alpha, 0.05);
      EXPECT_EQ(R.lin.level, 0.95);
      double q = 0;
      ASSERT_EQ(zqt(&q, 0.95, 10), 0);
      EXPECT_DOUBLE_EQ(R.lin.Lower, -4 - 2 * q);
      EXPECT_DOUBLE_EQ(R.lin.Upper, -4 + 2 * q);
      // t = -2, lower-tailed: half the two-sided p.
      EXPECT_DOUBLE_EQ(R.lin.Probt, zprbf(4, 1, 10) / 2);
    }
    R.lin.sidedness = 1;
    zlmlinm(&R.lin);
    R.lin.DenDF = 10;
    zlmlife(&R.lin, -1);
    EXPECT_DOUBLE_EQ(R.lin.Probt, 1 - zprbf(4, 1, 10) / 2);
    // A parameter's own estimate and variance: row 1 of beta and element (1, 1) of covB.
    double beta[] = {1, 6};
    double cov[] = {1, 0.5, 9};
    Record P(beta, cov, 2);
    P.lin.zMode = 1;
    zlmlife(&P.lin, 1);
    EXPECT_EQ(P.lin.Estimate, 6);
    EXPECT_EQ(P.lin.StdErr, 3);
    EXPECT_DOUBLE_EQ(P.lin.Probt, 2 * (1 - 0.9772498680518208));  // 2 Phi(-2)
  });
}

TEST(OskInferenceRules, JointTestEdges) {
  qortest::runInStep([] {
    double beta[] = {3, 1};
    double cov[] = {2, 0.5, 1};
    // Two identical rows: rank 1, F = b^2 / S11.
    double L2[] = {1, 0, 1, 0};
    Record R(beta, cov, 2);
    R.lin.coefRows = L2;
    R.lin.rowCount = 2;
    R.lin.NumDF = 2;
    R.lin.DenDF = 12;
    R.lin.chiSqWanted = 1;
    zlmlif(&R.lin);
    EXPECT_EQ(R.lin.NumDF, 1);
    EXPECT_DOUBLE_EQ(R.lin.FValue, 9.0 / 2);
    EXPECT_DOUBLE_EQ(R.lin.ProbF, zprbf(4.5, 1, 12));
    // L covB L' zero with clear estimates: F at the largest value and p 0 with df, missing without.
    double zero[] = {0, 0, 0};
    for (bool df : {true, false}) {
      Record Z(beta, zero, 2);
      Z.lin.coefRows = L2;
      Z.lin.rowCount = 2;
      Z.lin.NumDF = 2;
      Z.lin.chiSqWanted = 1;
      if (df) Z.lin.DenDF = 12;
      zlmlif(&Z.lin);
      if (df) {
        EXPECT_EQ(Z.lin.FValue, DBL_MAX);
        EXPECT_EQ(Z.lin.ProbF, 0);
      } else {
        EXPECT_TRUE(Missing(Z.lin.FValue) && Missing(Z.lin.ProbF));
      }
      EXPECT_EQ(Z.lin.NumDF, 2);  // left as it was
    }
    // One estimate below the tolerance: all missing, and no chi-square p without rank.
    double small[] = {3, 1e-14};
    double Lid[] = {1, 0, 0, 1};
    Record S(small, zero, 2);
    S.lin.coefRows = Lid;
    S.lin.rowCount = 2;
    S.lin.NumDF = 2;
    S.lin.DenDF = 12;
    S.lin.chiSqWanted = 1;
    zlmlif(&S.lin);
    EXPECT_TRUE(Missing(S.lin.FValue) && Missing(S.lin.ProbF) && Missing(S.lin.ChiSq) && Missing(S.lin.ProbChiSq));
    // The small-sample adjustment: DenDF 20, rank 3, factor 1 gives F x 18/20 on 18 df.
    double b3[] = {1, 2, 3};
    double c3[] = {1, 0, 1, 0, 0, 1};
    double L3[] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    Record K(b3, c3, 3);
    K.lin.coefRows = L3;
    K.lin.rowCount = 3;
    K.lin.NumDF = 3;
    K.lin.DenDF = 20;
    K.lin.fKind = 1;
    K.lin.fFactor = 1;
    zlmlif(&K.lin);
    EXPECT_DOUBLE_EQ(K.lin.FValue, 14.0 / 3 * 18 / 20);
    EXPECT_EQ(K.lin.DenDF, 18);
    EXPECT_DOUBLE_EQ(K.lin.ProbF, zprbf(14.0 / 3 * 18 / 20, 3, 18));
    // No rows: a zero line.
    Record N(b3, c3, 3);
    N.lin.rowCount = 0;
    N.lin.DenDF = 5;
    zlmlif(&N.lin);
    EXPECT_EQ(N.lin.Estimate, 0);
    EXPECT_TRUE(Missing(N.lin.FValue));
  });
}

// One covariance parameter with W = 1 and P = I: g_j = x'x.
struct DerivativeFixture {
  double beta[2] = {1, 1};
  double cov[3] = {1, 0, 1};
  double P[3] = {1, 0, 1};
  double* firstDer[1] = {P};
  double W[1] = {1};
};

TEST(OskInferenceRules, SatterthwaiteBounds) {
  qortest::runInStep([] {
    DerivativeFixture f;
    double L[] = {1, 0, 0, 1};
    Record R(f.beta, f.cov, 2);
    R.lin.covParmCount = 1;
    R.lin.covParmCov = f.W;
    R.lin.firstDer = f.firstDer;
    R.lin.dfMethod = OSK_DF_SATTERTHWAITE;
    R.lin.dfCap = 100;
    R.lin.coefRows = L;
    R.lin.rowCount = 2;
    R.lin.NumDF = 2;
    // Each transformed row has nu = 2 lambda^2 / 1 = 2: no term, E = 0, result 1.
    zlmlif(&R.lin);
    EXPECT_EQ(R.lin.DenDF, 1);
    // A single row: nu = 2 v^2 / (g W g) = 2 / 1e-6, above the cap.
    f.W[0] = 1e-6;
    Record S(f.beta, f.cov, 2);
    S.lin.covParmCount = 1;
    S.lin.covParmCov = f.W;
    S.lin.firstDer = f.firstDer;
    S.lin.dfMethod = OSK_DF_SATTERTHWAITE;
    S.lin.dfCap = 100;
    S.lin.coefRows = L;
    S.lin.rowCount = 1;
    S.lin.tMode = 1;
    zlmlif(&S.lin);
    EXPECT_EQ(S.lin.DenDF, 100);  // 2e6 is above the error df
  });
}

// A fit without df terms under either method: its single rows and joint
// tests keep the df the caller gave (the fit's own df of the effect), and
// without one the error df, never the lower bound 1.
TEST(OskInferenceRules, NoDfTermsKeepTheCallersDf) {
  qortest::runInStep([] {
    DerivativeFixture f;
    double L[] = {1, 0, 0, 1};
    struct Case { int32_t method; int32_t rows; double given; double want; };
    for (const Case& c : {Case{OSK_DF_SATTERTHWAITE, 1, 48, 48}, Case{OSK_DF_SATTERTHWAITE, 2, 48, 48},
                          Case{OSK_DF_KENWARD_ROGER, 1, 48, 48}, Case{OSK_DF_KENWARD_ROGER, 2, 48, 48},
                          Case{OSK_DF_KENWARD_ROGER, 2, qorMissing(), 54},
                          Case{OSK_DF_SATTERTHWAITE, 1, qorMissing(), 54}}) {
      Record R(f.beta, f.cov, 2);
      R.lin.dfMethod = c.method;
      R.lin.dfCap = 54;
      R.lin.coefRows = L;
      R.lin.rowCount = c.rows;
      R.lin.NumDF = c.rows;
      R.lin.tMode = c.rows == 1;
      R.lin.DenDF = c.given;
      zlmlif(&R.lin);
      EXPECT_EQ(R.lin.DenDF, c.want) << c.method << " rows " << c.rows;
      EXPECT_FALSE(Missing(c.rows == 1 ? R.lin.Probt : R.lin.ProbF));
    }
  });
}

int32_t FailingQl(int32_t, double*, double*, int32_t*, double*) { return 1; }
int32_t FailingBisect(int32_t, int32_t, double*, double*, int32_t*, double*, double) { return 0; }

// A failed eigen decomposition gives no Satterthwaite df: the F test shows
// its F without a p-value and a numbered note says why.
TEST(OskInferenceRules, FailedEigenDecompositionLeavesTheDfMissing) {
  qortest::runInStep([] {
    DerivativeFixture f;
    double L[] = {1, 0, 0, 1};
    EigenSolvers failing = *zeigSolvers();
    failing.imtqlv = FailingQl;
    failing.bisect = FailingBisect;
    zeigUseSolvers(&failing);
    qortest::clearLog();
    Record R(f.beta, f.cov, 2);
    R.lin.covParmCount = 1;
    R.lin.covParmCov = f.W;
    R.lin.firstDer = f.firstDer;
    R.lin.dfMethod = OSK_DF_SATTERTHWAITE;
    R.lin.dfCap = 100;
    R.lin.coefRows = L;
    R.lin.rowCount = 2;
    R.lin.NumDF = 2;
    zlmlif(&R.lin);
    zeigUseSolvers(nullptr);
    EXPECT_TRUE(Missing(R.lin.DenDF));
    EXPECT_DOUBLE_EQ(R.lin.FValue, 1.0);  // (1 + 1) / 2
    EXPECT_TRUE(Missing(R.lin.ProbF));
    const auto* note = qortest::findMessage(505, 980);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->kind, qor::host::LogEntry::Note);
  });
}

TEST(OskInferenceRules, ResetLeavesSettingsAndFillsPercentiles) {
  double pct[3] = {1, 2, 3}, other[2] = {5, 6};
  OskLinear lin{};
  lin.percentiles = pct;
  lin.muPercentiles = other;
  lin.percentileCount = 0;
  lin.NumDF = 4;
  lin.Estimate = 7;
  zlmlinm(&lin);
  EXPECT_EQ(pct[0], 1);  // count 0: untouched
  EXPECT_TRUE(Missing(lin.Estimate));
  EXPECT_EQ(lin.NumDF, 4);
  lin.percentileCount = 2;
  lin.plotFlag = 1;
  lin.plotSlots[1] = 3;
  zlmlinm(&lin);
  EXPECT_TRUE(Missing(pct[0]) && Missing(pct[1]) && Missing(other[1]));
  EXPECT_EQ(pct[2], 3);
  EXPECT_TRUE(Missing(lin.plotSlots[1]));
}

}  // namespace

namespace {

// Rows touching a few of many parameters (LS-means of a large model) take a
// shortcut through the covariance: it must give what the whole product gives.
TEST(OskInferenceRules, RowsThatTouchFewParameters) {
  const int32_t p = 48;
  // C = A A' + I, packed by rows (lower triangle).
  std::vector<double> A((size_t)p * p), C((size_t)p * (p + 1) / 2), beta((size_t)p);
  for (int32_t i = 0; i < p * p; i++) A[(size_t)i] = std::sin(1.0 + 0.37 * i);
  for (int32_t i = 0; i < p; i++) {
    beta[(size_t)i] = std::cos(0.5 * i);
    for (int32_t j = 0; j <= i; j++) {
      double s = i == j ? 1.0 : 0.0;
      for (int32_t k = 0; k < p; k++) s += A[(size_t)i * p + k] * A[(size_t)j * p + k];
      C[(size_t)i * (i + 1) / 2 + j] = s;
    }
  }
  auto c = [&](int32_t i, int32_t j) { return i >= j ? C[(size_t)i * (i + 1) / 2 + j] : C[(size_t)j * (j + 1) / 2 + i]; };
  auto form = [&](const double* x, const double* y) {
    double s = 0;
    for (int32_t i = 0; i < p; i++)
      for (int32_t j = 0; j < p; j++) s += x[i] * c(i, j) * y[j];
    return s;
  };
  std::vector<double> L1((size_t)p, 0.0), L2((size_t)2 * p, 0.0);
  L1[0] = 1, L1[7] = 0.5, L1[30] = -0.25;
  L2[3] = 1, L2[11] = -1, L2[(size_t)p + 3] = 0.5, L2[(size_t)p + 40] = 2;
  qortest::runInStep([&] {
    Record one(beta.data(), C.data(), p);
    one.lin.coefRows = L1.data();
    one.lin.rowCount = 1;
    one.lin.tMode = 1;
    one.lin.DenDF = 20;
    zlmlif(&one.lin);
    EXPECT_NEAR(one.lin.StdErr, std::sqrt(form(L1.data(), L1.data())), 1e-12 * one.lin.StdErr);
    // The joint test of two such rows: F = b' V^-1 b / 2 with V = L C L'.
    Record two(beta.data(), C.data(), p);
    two.lin.coefRows = L2.data();
    two.lin.rowCount = 2;
    two.lin.NumDF = 2;
    two.lin.DenDF = 20;
    zlmlif(&two.lin);
    double b[2] = {0, 0};
    for (int32_t r = 0; r < 2; r++)
      for (int32_t i = 0; i < p; i++) b[r] += L2[(size_t)r * p + i] * beta[(size_t)i];
    const double v00 = form(&L2[0], &L2[0]), v11 = form(&L2[(size_t)p], &L2[(size_t)p]), v01 = form(&L2[0], &L2[(size_t)p]);
    const double det = v00 * v11 - v01 * v01;
    const double F = (b[0] * b[0] * v11 - 2 * b[0] * b[1] * v01 + b[1] * b[1] * v00) / det / 2;
    EXPECT_NEAR(two.lin.FValue, F, 1e-10 * F);
  });
}

}  // namespace
