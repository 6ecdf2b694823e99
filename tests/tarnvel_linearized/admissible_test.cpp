// Admissible starting values: the repair rule of each covariance structure
// on values the quadratic-form system can give, and the ridge search, whose
// result is checked against a dense Cholesky test of the shifted matrix.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "covariance/tvl_cov.h"
#include "qor/hk_handle.h"
#include "qor_test.h"
#include "startvalues/tvl_startvalues.h"
#include "state/tvl_state.h"

namespace {

// One block with one group (or more) of parameters in a state of its own.
struct OneBlock {
  TvlProcState s{};
  TvlRandomEffect b{};
  std::vector<double> P;
  double scaleCell = 0;
  OneBlock(int32_t code, int32_t dim, int32_t order, int16_t lead, std::vector<double> parms) : P(std::move(parms)) {
    s.epsTol = 1e-8;
    s.cholTol = 1e-12;
    s.currentScale = 0;
    s.curScale = &scaleCell;
    b.structure = code;
    b.dim = dim;
    b.order = order;
    b.hasVariance = lead;
    b.groupLevels = 1;
    b.lastOfStatement = 1;
    b.parmCount = (int32_t)P.size();
    s.randomRecords = &b;
    s.randomRecordCount = 1;
  }
  // Runs body in a step with a work pool.
  void inStep(const std::function<void()>& body) {
    s.covParmVector = P.data();
    qortest::clearLog();
    qortest::runInStep([&] {
      const uint32_t options[4] = {1, 0, 0, 0};
      s.workPool = hkPoolCreate(Exported_HKHandle, options, 0, "admissible test");
      body();
      s.workPool->ops->destroy(s.workPool);
      s.workPool = nullptr;
    });
  }
  void repair() { inStep([&] { tvlrps(&s); }); }
  double ridge() {
    double r = -1;
    inStep([&] { r = ridgit(&s, P.data(), &b); });
    return r;
  }
  // The group's matrix at the current values.
  std::vector<double> matrix() {
    const int32_t n = b.dim;
    std::vector<double> A((size_t)(n * n));
    for (int32_t i = 0; i < n; i++)
      for (int32_t j = 0; j < n; j++) A[(size_t)(i * n + j)] = tvlcov(&s, &b, P.data(), i, j, i, j, 0, 1);
    return A;
  }
};

// The smallest pivot of a dense Cholesky factorization of A + shift I.
double smallestPivot(std::vector<double> A, int32_t n, double shift) {
  for (int32_t i = 0; i < n; i++) A[(size_t)(i * n + i)] += shift;
  double smallest = 1e300;
  for (int32_t k = 0; k < n; k++) {
    double d = A[(size_t)(k * n + k)];
    for (int32_t m = 0; m < k; m++) d -= A[(size_t)(k * n + m)] * A[(size_t)(k * n + m)];
    smallest = std::min(smallest, d);
    if (!(d > 0)) return d;
    const double root = std::sqrt(d);
    A[(size_t)(k * n + k)] = root;
    for (int32_t i = k + 1; i < n; i++) {
      double x = A[(size_t)(i * n + k)];
      for (int32_t m = 0; m < k; m++) x -= A[(size_t)(i * n + m)] * A[(size_t)(k * n + m)];
      A[(size_t)(i * n + k)] = x / root;
    }
  }
  return smallest;
}

// 1.05 times the first of 1e-8 (4^j - 1) / 3 that makes A positive definite
// with every pivot above the floor; 0 when A already is.
double expectedRidge(const std::vector<double>& A, int32_t n) {
  const double floor = 1.053671212772351e-8;
  if (smallestPivot(A, n, 0) > floor) return 0;
  double sum = 0, step = 2.5e-9;
  do {
    step *= 4;
    sum += step;
  } while (!(smallestPivot(A, n, sum) > floor));
  return 1.05 * sum;
}

void expectValues(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t k = 0; k < want.size(); k++)
    EXPECT_NEAR(got[k], want[k], 1e-12 * std::max(1.0, std::fabs(want[k]))) << what << " parameter " << k;
}

TEST(TarnvelAdmissible, RidgeMakesTheMatrixPositiveDefinite) {
  // UN(2) with eigenvalues 3 and -1: the sum 1e-8 (4^15 - 1) / 3 is the first
  // that passes, so 3.7580963805... goes onto the diagonal.
  OneBlock un(TVL_COV_UN, 2, 2, 0, {1, 2, 1});
  un.s.debugLevel = 3;
  const double ridge = 1.05 * 1e-8 * (std::pow(4.0, 15) - 1) / 3;
  EXPECT_NEAR(ridge, 3.7580963805, 1e-10);
  un.repair();
  expectValues(un.P, {1 + ridge, 2, 1 + ridge}, "UN eigenvalues 3, -1");
  // The ridge is logged with 85 decimals.
  bool logged = false;
  for (const auto& e : qortest::logEntries()) {
    const size_t at = e.text.find("Ridge value is ");
    if (at == std::string::npos) continue;
    logged = true;
    const std::string number = e.text.substr(at + 15);
    const size_t point = number.find('.');
    ASSERT_NE(point, std::string::npos);
    size_t digits = 0;
    while (point + 1 + digits < number.size() && isdigit((unsigned char)number[point + 1 + digits])) digits++;
    EXPECT_EQ(digits, 85u) << e.text;
    EXPECT_NEAR(std::stod(number), ridge, 1e-12);
  }
  EXPECT_TRUE(logged);

  // Positive definite: untouched and nothing logged.
  OneBlock pd(TVL_COV_UN, 3, 3, 0, {4, 1, 3, 0.5, -1, 2});
  pd.s.debugLevel = 3;
  pd.repair();
  expectValues(pd.P, {4, 1, 3, 0.5, -1, 2}, "UN positive definite");
  EXPECT_TRUE(qortest::logEntries().empty());

  // Indefinite 4 x 4 matrices: the ridge agrees with a dense Cholesky search,
  // and the repaired matrix passes it.
  const std::vector<std::vector<double>> cases = {
      {1, 0.9, 1, 0.2, 0.95, 1, -0.5, 0.3, 0.99, 1},
      {2, 3, 1, 0, 0, -0.5, 1, 1, 1, 4},
      {1e-9, 0, 1e-9, 0, 0, 1e-9, 0, 0, 0, 1e-9},
  };
  for (const auto& c : cases) {
    OneBlock k(TVL_COV_UN, 4, 4, 0, c);
    const double want = expectedRidge(k.matrix(), 4);
    EXPECT_GT(want, 0);
    EXPECT_NEAR(k.ridge(), want, 1e-12 * want);
    k.repair();
    EXPECT_GT(smallestPivot(k.matrix(), 4, 0), 1e-8);
  }

  // A block without positions has no ridge.
  OneBlock empty(TVL_COV_UN, 0, 0, 0, {});
  EXPECT_EQ(empty.ridge(), 0);
}

// Each structure's rule on one set of unconstrained values.
struct RuleCase {
  const char* what;
  int32_t code, dim, order;
  int16_t lead, residual, quadMode;
  int32_t scaleMode;
  double scale;
  std::vector<double> in, want;
  int32_t effects = 0, kronA = 0, kronB = 0, leadDiag = 0, coords = 0;
};

TEST(TarnvelAdmissible, EachStructureRepairsItsValues) {
  const std::vector<RuleCase> cases = {
      // VC: a negative residual variance becomes the scale when it is above tol, else 0;
      // a G-side variance always 0.
      {"VC residual", TVL_COV_VC, 1, 1, 0, 1, 0, 0, 2.5, {-1, 3}, {2.5, 3}, 2},
      {"VC residual small scale", TVL_COV_VC, 1, 1, 0, 1, 0, 0, 1e-20, {-1, 3}, {0, 3}, 2},
      {"VC G side", TVL_COV_VC, 1, 1, 0, 0, 0, 0, 2.5, {3, -1}, {3, 0}, 2},
      {"CS", TVL_COV_CS, 3, 1, 1, 1, 0, 0, 2, {-0.5, 0.7}, {2, 0}},
      // SP and AR(1) values from the quadratic-form system.
      {"SP(SPH) range 0", TVL_COV_SP, 3, TVL_SP_SPH, 1, 0, 1, 0, 1, {2, 0}, {2, 14}, 0, 0, 0, 0, 1},
      {"SP(SPH) range 0 outside the system", TVL_COV_SP, 3, TVL_SP_SPH, 1, 0, 0, 0, 1, {2, 0}, {2, 1}, 0, 0, 0, 0, 1},
      {"SP(POW) rho 0", TVL_COV_SP, 3, TVL_SP_POW, 1, 0, 1, 0, 1, {2, 0}, {2, 0.9}, 0, 0, 0, 0, 1},
      {"SP(LIN) rho 0", TVL_COV_SP, 3, TVL_SP_LIN, 1, 0, 1, 0, 1, {2, 0}, {2, 0.1}, 0, 0, 0, 0, 1},
      {"SP(MAT) zeros", TVL_COV_SP, 3, TVL_SP_MAT, 1, 0, 1, 0, 1, {2, 0, 0}, {2, 1, 0.5}, 0, 0, 0, 0, 1},
      {"SP(POWA) follows rho", TVL_COV_SP, 3, TVL_SP_POWA, 1, 0, 0, 0, 1, {2, 1.4, 0.3}, {2, 0.9, 0.9}, 0, 0, 0, 0, 2},
      {"AR(1) clipped", TVL_COV_AR, 3, 1, 1, 0, 1, 0, 1, {2, -1.3}, {2, -0.9}},
      {"AR(1) variance 0", TVL_COV_AR, 3, 1, 1, 1, 1, 0, 3, {-2, 0.5}, {3, 0}},
      // ARH(1) and CSH: correlations over the geometric mean of the usable variances, clipped.
      {"ARH(1)", TVL_COV_ARH, 3, 1, 0, 0, 0, 0, 2, {4, -1, 9, 3}, {4, 2, 9, 0.5}},
      {"CSH clipped", TVL_COV_CSH, 3, 1, 0, 0, 0, 0, 0, {4, -1, 9, 9}, {4, 1, 9, 0.9}},
      {"CSH profiled", TVL_COV_CSH, 3, 1, 0, 0, 0, 2, 2, {4, -1, 9, 9}, {4, 4, 9, 0.9}},
      // ANTE(1): correlations over their neighbours' variances.
      {"ANTE(1)", TVL_COV_ANTE, 3, 1, 0, 0, 0, 0, 1, {4, 1, 9, 1, -6}, {4, 1, 9, 0.5, -0.9}},
      {"ANTE(1) profiled", TVL_COV_ANTE, 2, 1, 0, 0, 0, 2, 2, {8, 2, 1}, {8, 2, 0.5}},
      // Cholesky rows of an unstructured matrix; small elements become half the root of the scale.
      {"CHOL", TVL_COV_CHOL, 2, 2, 0, 0, 1, 0, 4, {4, 2, 5}, {2, 1, 2}},
      {"CHOL zero", TVL_COV_CHOL, 2, 2, 0, 0, 1, 0, 4, {4, 0, 9}, {2, 1, 3}},
      {"CHOL profiled", TVL_COV_CHOL, 2, 2, 0, 0, 1, 2, 4, {16, 8, 20}, {4, 2, 4}},
      {"CHOL band", TVL_COV_CHOL, 3, 1, 0, 0, 1, 0, 4, {4, 0, 9, 0, 0, 1}, {2, 0, 3, 0, 0, 1}},
      {"FA0(2)", TVL_COV_FA, 2, 2, 0, 0, 1, 0, 1e-20, {4, 0, 9}, {2, 1e-4, 3}},
      // Codes 22 and 23: the correlation over the geometric mean of the first block's diagonal.
      {"UN@AR(1)", TVL_COV_UN_AR, 4, 1, 0, 0, 0, 0, 1, {4, 0, 9, 3}, {4, 0, 9, 0.5}, 0, 2, 2},
      {"UN@CS clipped", TVL_COV_UN_CS, 4, 1, 0, 0, 0, 0, 1, {4, 0, 9, -7}, {4, 0, 9, -0.9}, 0, 2, 2},
      // Code 24: the second block starts at 1, its dependent rows are cut.
      {"UN@UN", TVL_COV_UN_UN, 4, 1, 0, 0, 0, 0, 1, {4, 0, 9, 7, 0.5, -1}, {4, 0, 9, 1, 0, 1}, 0, 2, 2},
      {"RSMOOTH", TVL_COV_RSMOOTH, 1, 1, 0, 0, 0, 0, 1, {-3}, {0}},
      {"LIN untouched", TVL_COV_LIN, 2, 1, 0, 0, 0, 0, 1, {-3}, {-3}},
  };
  for (const RuleCase& c : cases) {
    OneBlock k(c.code, c.dim, c.order, c.lead, c.in);
    k.b.side = c.residual;
    k.s.unParmMode = c.quadMode;
    k.s.scaleHandling = c.scaleMode;
    k.s.currentScale = c.scale;
    k.s.maxSubjectSize = 7;
    k.b.effectCount = c.effects;
    k.b.kronDimA = c.kronA;
    k.b.kronDimB = c.kronB;
    k.b.faVariant = c.leadDiag;
    k.b.coordinateCount = c.coords;
    k.repair();
    expectValues(k.P, c.want, c.what);
  }
}

TEST(TarnvelAdmissible, RidgeFoldsIntoEachStructure) {
  // TOEP without a leading variance: every parameter shrinks by 1 / (ridge + 1).
  {
    OneBlock k(TVL_COV_TOEP, 3, 3, 0, {0.9, -0.9});
    const double r = expectedRidge(k.matrix(), 3);
    ASSERT_GT(r, 0);
    k.repair();
    expectValues(k.P, {0.9 / (r + 1), -0.9 / (r + 1)}, "TOEP");
  }
  // ... with one: only the variance grows, by the ridge; profiled, the ridge
  // is that of the values over the scale, multiplied back.
  for (double scale : {0.0, 2.0}) {
    OneBlock k(TVL_COV_TOEP, 3, 3, 1, {1, 0.9, -0.9});
    if (scale > 0) {
      k.P = {2, 1.8, -1.8};
      k.s.scaleHandling = 2;
      k.s.currentScale = scale;
    }
    std::vector<double> unit = {1, 0.9, -0.9};
    OneBlock shape(TVL_COV_TOEP, 3, 3, 1, unit);
    const double r = expectedRidge(shape.matrix(), 3);
    k.repair();
    const double f = scale > 0 ? scale : 1;
    expectValues(k.P, {(1 + r) * f, 0.9 * f, -0.9 * f}, scale > 0 ? "TOEP profiled" : "TOEP variance");
  }
  // HF: 4 ridge on each variance, the last parameter the sum over 2n - 2.
  {
    OneBlock k(TVL_COV_HF, 2, 1, 0, {1, 1, -2});
    const double r = expectedRidge(k.matrix(), 2);
    ASSERT_GT(r, 0);
    k.repair();
    const double v = 1 + 4 * r;
    expectValues(k.P, {v, v, 2 * v / 2}, "HF");
  }
  // TOEPH profiled: variances over the scale for the rules and back, the
  // correlations shrunk by the ridge of the correlation matrix.
  {
    OneBlock k(TVL_COV_TOEPH, 3, 3, 0, {2, 2, 2, 0.9, -0.9});
    k.s.scaleHandling = 2;
    k.s.currentScale = 2;
    OneBlock unit(TVL_COV_TOEPH, 3, 3, 0, {1, 1, 1, 0.9, -0.9});
    const double r = expectedRidge(unit.matrix(), 3);
    ASSERT_GT(r, 0);
    k.repair();
    expectValues(k.P, {2, 2, 2, 0.9 / (r + 1), -0.9 / (r + 1)}, "TOEPH profiled");
  }
  // UNR: covariances in the correlation positions become correlations over
  // the (scaled) variances; the ridge then shrinks them.
  {
    OneBlock k(TVL_COV_UNR, 2, 2, 0, {8, 2, 1});
    k.s.scaleHandling = 2;
    k.s.currentScale = 2;
    k.repair();
    expectValues(k.P, {8, 2, 0.5}, "UNR profiled");
    OneBlock wide(TVL_COV_UNR, 2, 2, 0, {4, 1, 3});
    OneBlock unit(TVL_COV_UNR, 2, 2, 0, {4, 1, 1.5});
    const double r = expectedRidge(unit.matrix(), 2);
    ASSERT_GT(r, 0);
    wide.repair();
    expectValues(wide.P, {4, 1, 1.5 / (r + 1)}, "UNR ridge");
  }
  // ARMA(1,1): rho and gamma clipped, gamma halved when the ridge is at most
  // 1; with a leading variance and a profiled scale the values are scaled
  // for the rules and back; a small leading variance ends the group.
  {
    OneBlock k(TVL_COV_ARMA, 3, 1, 0, {0.2, 1.4});
    const std::vector<double> clipped = {0.2, 0.9};
    OneBlock unit(TVL_COV_ARMA, 3, 1, 0, clipped);
    const double r = expectedRidge(unit.matrix(), 3);
    ASSERT_GT(r, 0);
    ASSERT_LE(r, 1);
    k.repair();
    expectValues(k.P, {0.2, 0.45}, "ARMA(1,1)");
  }
  {
    OneBlock k(TVL_COV_ARMA, 3, 1, 1, {4, 0.5, 0.4});
    k.s.scaleHandling = 2;
    k.s.currentScale = 2;
    k.repair();
    expectValues(k.P, {4, 0.5, 0.4}, "ARMA(1,1) profiled, admissible");
    OneBlock small(TVL_COV_ARMA, 3, 1, 1, {-4, 0.5, 0.4});
    small.b.side = 1;
    small.s.currentScale = 3;
    small.repair();
    expectValues(small.P, {3, 0, 0}, "ARMA(1,1) small variance");
  }
  // UN@AR(1) indefinite first block: the ridge goes on its diagonal.
  {
    OneBlock k(TVL_COV_UN_AR, 4, 1, 0, {1, 2, 1, 0.5});
    k.b.kronDimA = 2;
    k.b.kronDimB = 2;
    const double g = 1;  // the diagonal's geometric mean
    OneBlock shape(TVL_COV_UN_AR, 4, 1, 0, {1, 2, 1, 0.5 / g});
    shape.b.kronDimA = 2;
    shape.b.kronDimB = 2;
    const double r = expectedRidge(shape.matrix(), 4);
    ASSERT_GT(r, 0);
    k.repair();
    expectValues(k.P, {1 + r, 2, 1 + r, 0.5}, "UN@AR(1) ridge");
  }
  // Groups are repaired one by one.
  {
    OneBlock k(TVL_COV_VC, 1, 1, 0, {-1, 2, 3, -4});
    k.b.groupLevels = 2;
    k.b.effectCount = 2;
    k.b.side = 1;
    k.s.currentScale = 5;
    k.repair();
    expectValues(k.P, {5, 2, 3, 5}, "VC two groups");
  }
}

}  // namespace
