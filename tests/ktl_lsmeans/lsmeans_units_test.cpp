// The numerical pieces of the LSMEANS statement on small fixtures.
#include <gtest/gtest.h>

#include <vector>

#include "lsmeans/ktl_lsmeans.h"

namespace {

// X of a slice: (K G K') bordered by K b, packed lower, G the identity.
std::vector<double> borderedForm(const std::vector<std::vector<double>>& K, const std::vector<double>& b) {
  const int32_t v = (int32_t)K.size() + 1;
  std::vector<double> X((size_t)v * (v + 1) / 2, 0.0);
  for (int32_t a = 0; a + 1 < v; a++) {
    for (int32_t c = 0; c <= a; c++) {
      double s = 0;
      for (size_t x = 0; x < b.size(); x++) s += K[(size_t)a][x] * K[(size_t)c][x];
      X[(size_t)lsmLower(a, c)] = s;
    }
    double kb = 0;
    for (size_t x = 0; x < b.size(); x++) kb += K[(size_t)a][x] * b[x];
    X[(size_t)lsmLower(v - 1, a)] = kb;
  }
  return X;
}

// Three LS-means whose third row is the mean of the other two: the second
// contrast is half the first, so one pivot is swept however the rounding
// falls, and the sum of squares is that of the first contrast alone.
TEST(LsmeansSlices, DependentContrastIsNotSwept) {
  // Values whose second pivot comes out at a positive rounding residual.
  const std::vector<double> L0 = {1, 0.01, 0.84, 0.26}, L1 = {1, 0.23, 1.0, 0.47};
  std::vector<double> L2(4);
  for (int i = 0; i < 4; i++) L2[i] = (L0[i] + L1[i]) / 3.0 * 1.5;
  std::vector<std::vector<double>> K(2, std::vector<double>(4));
  for (int i = 0; i < 4; i++) {
    K[0][i] = L0[i] - L1[i];
    K[1][i] = L0[i] - L2[i];
  }
  const std::vector<double> b = {2.5, -1.25, 3.75, 0.5};
  std::vector<double> X = borderedForm(K, b);
  double ss = 0;
  EXPECT_EQ(lsmSweepContrasts(X.data(), 3, 1.110223024625157e-9, &ss), 1);
  double kk = 0, kb = 0;
  for (int i = 0; i < 4; i++) {
    kk += K[0][i] * K[0][i];
    kb += K[0][i] * b[i];
  }
  EXPECT_NEAR(ss, kb * kb / kk, 1e-12 * kb * kb / kk);
}

// Two independent contrasts: both pivots, and the sum of squares b'K'(KK')^-1 K b.
TEST(LsmeansSlices, IndependentContrastsAreBothSwept) {
  const std::vector<std::vector<double>> K = {{1, -1, 0}, {1, 0, -1}};
  const std::vector<double> b = {3, 1, -2};
  std::vector<double> X = borderedForm(K, b);
  double ss = 0;
  EXPECT_EQ(lsmSweepContrasts(X.data(), 3, 1.110223024625157e-9, &ss), 2);
  // KK' = [[2, 1], [1, 2]], Kb = (2, 5): (Kb)'(KK')^-1(Kb) = (2*4 - 2*2*5*1 + 2*25) / 3.
  EXPECT_NEAR(ss, (2.0 * 4 - 2.0 * 10 + 2.0 * 25) / 3.0, 1e-12);
}

}  // namespace

namespace {

// 72 bytes per difference record against 0.98 times 2^53.
TEST(LsmeansBounds, DifferenceRecords) {
  EXPECT_FALSE(lsmDiffRecordsTooLarge(1, 19900));
  // k = 2^23 levels of all pairs: about 3.5e13 differences, 2.5e15 bytes.
  const double k = 8388608.0;
  EXPECT_FALSE(lsmDiffRecordsTooLarge(1, k * (k - 1) / 2));
  EXPECT_TRUE(lsmDiffRecordsTooLarge(4, k * (k - 1) / 2));
  EXPECT_TRUE(lsmDiffRecordsTooLarge(1, 8827055269646172.0 / 72 + 1));
  EXPECT_FALSE(lsmDiffRecordsTooLarge(1, 8827055269646172.0 / 72));
}

}  // namespace
