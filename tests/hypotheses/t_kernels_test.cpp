// t kernels of a comparison: estimates and variances from the request or from
// the parameters, the estimability test, sidedness and zero variance.
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "qor/comparisons/t_kernels.h"
#include "qor/gcb.h"
#include "qor/status.h"
#include "qor_test.h"

namespace {

// Three estimates with a full packed covariance (lower triangle by rows).
struct ThreeMeans {
  double x[3] = {5.0, 3.0, 4.5};
  double C[6] = {4.0, 1.0, 9.0, 0.5, 2.0, 1.0};
  McComparisonRecord rec;
  McRequest r;
  ThreeMeans(char side) {
    std::memset(&r, 0, sizeof r);
    std::memset(&rec, 0, sizeof rec);
    r.estimateCount = 3;
    r.estimates = x;
    r.covariance = C;
    r.scale = 1.0;
    r.sidedness = side;
    r.current = &rec;
    r.kernelPool = qorGcb()->sessionPool;
  }
};

TEST(TKernels, DifferencesSidednessAndAverages) {
  qortest::runInStep([] {
    // x0 - x1 = 2, var 4 + 9 - 2 = 11.
    const double t = 2.0 / std::sqrt(11.0);
    for (auto c : {std::make_pair('L', t), std::make_pair('U', -t), std::make_pair('B', t)}) {
      ThreeMeans m(c.first);
      EXPECT_NEAR(zlsmtd(&m.r, 0, 1), c.second, 1e-14) << c.first;
      EXPECT_DOUBLE_EQ(m.rec.estimate, 2.0);
      EXPECT_DOUBLE_EQ(m.rec.stdErr, std::sqrt(11.0));
      EXPECT_EQ(m.rec.estimable, 1);
      EXPECT_TRUE(std::isnan(m.rec.t));
    }
    ThreeMeans b('B');
    EXPECT_NEAR(zlsmtd(&b.r, 1, 0), t, 1e-14);  // |t| both ways
    ThreeMeans s('L');
    EXPECT_NEAR(zlsmt(&s.r, 2), 4.5, 1e-14);
    b.r.scale = 2.0;
    EXPECT_NEAR(zlsmt(&b.r, 1), 0.5, 1e-14);
    EXPECT_DOUBLE_EQ(b.rec.stdErr, 6.0);

    // Against the inverse-variance average: c = e_a - w / W, w = (1/4, 1/9, 1).
    ThreeMeans a('L');
    const double w[3] = {0.25, 1.0 / 9.0, 1.0}, W = w[0] + w[1] + w[2];
    double c[3];
    for (int j = 0; j < 3; j++) c[j] = (j == 1) - w[j] / W;
    double est = 0, var = 0;
    auto C = [&](int i, int j) { return i >= j ? a.C[i * (i + 1) / 2 + j] : a.C[j * (j + 1) / 2 + i]; };
    for (int i = 0; i < 3; i++) {
      est += c[i] * a.x[i];
      for (int j = 0; j < 3; j++) var += c[i] * C(i, j) * c[j];
    }
    EXPECT_NEAR(zlsmtda(&a.r, 1), est / std::sqrt(var), 1e-13);
    // Equal weights and given weights.
    a.r.equalWeights = 1;
    EXPECT_NEAR(a.rec.estimate, est, 1e-13);
    zlsmtda(&a.r, 0);
    EXPECT_NEAR(a.rec.estimate, 5.0 - 12.5 / 3.0, 1e-13);
    double given[3] = {1, 0, 1};
    a.r.averageWeights = given;
    zlsmtda(&a.r, 0);
    EXPECT_NEAR(a.rec.estimate, 0.25, 1e-13);
  });
}

TEST(TKernels, ZeroVarianceAndMissingScale) {
  qortest::runInStep([] {
    ThreeMeans m('B');
    EXPECT_TRUE(std::isnan(zlsmtd(&m.r, 2, 2)));
    EXPECT_EQ(m.rec.estimate, 0.0);
    EXPECT_TRUE(std::isnan(m.rec.stdErr));
    EXPECT_EQ(m.rec.estimable, 0);  // no standard error
    m.r.scale = qorMissing();
    EXPECT_TRUE(std::isnan(zlsmt(&m.r, 0)));
    EXPECT_TRUE(std::isnan(m.rec.stdErr));
    // A zero variance in the inverse-variance weights falls back on 1/k.
    double zc[6] = {0.0, 0.0, 1.0, 0.0, 0.0, 1.0};
    ThreeMeans z('L');
    z.r.covariance = zc;
    zlsmtda(&z.r, 1);
    EXPECT_NEAR(z.rec.estimate, 3.0 - 12.5 / 3.0, 1e-13);
  });
}

// Two parameters (intercept-like and one column) where l = (1, 1) is
// estimable and (0, 1) is not under H = [[1, 1], [0, 0]].
TEST(TKernels, ParameterRowsAndEstimability) {
  qortest::runInStep([] {
    double rows[4] = {1.0, 1.0, 0.0, 1.0};
    double beta[2] = {2.0, 3.0};
    double V[3] = {1.0, 0.25, 0.5};  // packed lower over p
    double H[4] = {1.0, 1.0, 0.0, 0.0};
    double work[2];
    McLinearInfo li;
    std::memset(&li, 0, sizeof li);
    li.parameterCount = 2;
    li.rank = 2;
    li.rows = rows;
    li.covariance = V;
    li.estimates = beta;
    li.estimability = H;
    li.work = work;
    double x[2] = {0, 0}, C[3] = {1, 0, 1};
    McComparisonRecord rec;
    McRequest r;
    std::memset(&r, 0, sizeof r);
    r.estimateCount = 2;
    r.estimates = x;
    r.covariance = C;
    r.scale = 1.0;
    r.sidedness = 'L';
    r.current = &rec;
    r.linear = &li;
    r.kernelPool = qorGcb()->sessionPool;
    // l = (1, 1): estimate 5, variance 1 + 0.5 + 0.5 = 2.
    EXPECT_NEAR(zlsmt(&r, 0), 5.0 / std::sqrt(2.0), 1e-14);
    EXPECT_EQ(rec.estimable, 1);
    EXPECT_EQ(li.tolerance, 1e-4);  // stored back
    EXPECT_TRUE(std::isnan(zlsmt(&r, 1)));
    EXPECT_EQ(rec.estimable, 0);
    EXPECT_DOUBLE_EQ(rec.estimate, 3.0);  // the estimate is kept
    // Row-list form with the upper-by-rows covariance gives the same.
    double* hrows[2] = {H, nullptr};
    double U[3] = {1.0, 0.25, 0.5};
    li.testKind = 1;
    li.estimability = hrows;
    li.covariance = U;
    EXPECT_NEAR(zlsmt(&r, 0), 5.0 / std::sqrt(2.0), 1e-14);
    EXPECT_TRUE(std::isnan(zlsmtd(&r, 1, 0)));  // l = (-1, 0) fails l(1) against H
    // Masked: only parameter 1 kept, its estimate first in the array.
    int32_t mask[2] = {0, 1};
    double kept[1] = {3.0};
    double U1[1] = {0.5};
    li.mask = mask;
    li.rank = 1;
    li.estimates = kept;
    li.covariance = U1;
    li.estimability = nullptr;
    EXPECT_NEAR(zlsmt(&r, 1), 3.0 / std::sqrt(0.5), 1e-14);
    // The average row: rows' mean (equal weights) is (0.5, 1); row 0 minus it is (0.5, 0).
    li.mask = nullptr;
    li.rank = 2;
    li.testKind = 0;
    li.estimates = beta;
    li.covariance = V;
    r.equalWeights = 1;
    zlsmtda(&r, 0);
    EXPECT_NEAR(rec.estimate, 1.0, 1e-14);
    EXPECT_NE(li.averageRow, nullptr);
    zlsmtda(&r, 1);
    EXPECT_NEAR(rec.estimate, -1.0, 1e-14);
    EXPECT_EQ(li.averageRow, nullptr);  // released after the last index
  });
}

}  // namespace
