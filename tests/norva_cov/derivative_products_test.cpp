// The products C P_k C of the derivative matrices over the whole equations,
// as the Satterthwaite terms form them tile by tile over the threads: equal
// to the dense products, and the same bits on one thread and on four.
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "inference/nrv_inference.h"
#include "qor_test.h"
#include "state/nrv_df_record.h"

namespace norva_cov_derivative_products_test {

using Mat = std::vector<double>;

Mat packLower(const Mat& A, int n) {
  Mat P;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) P.push_back(A[(size_t)i * n + j]);
  return P;
}

TEST(DerivativeProducts, TilesOverThreadsEqualTheDenseProducts) {
  // Order 300 takes two tiles a side; the dense P_2 (a residual's
  // derivative over every column) takes the row tiles of its product too.
  const int n = 300;
  std::mt19937 g(5);
  std::normal_distribution<double> z;
  Mat B((size_t)n * n), C((size_t)n * n, 0.0);
  for (double& b : B) b = z(g);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double s = 0;
      for (int k = 0; k < n; ++k) s += B[(size_t)i * n + k] * B[(size_t)j * n + k];
      C[(size_t)i * n + j] = s / n + (i == j ? 1.0 : 0.0);
    }
  std::vector<Mat> P(3, Mat((size_t)n * n, 0.0));
  for (int i = 2; i < 200; ++i) P[0][(size_t)i * n + i] = 1.0 + 0.01 * i;  // a variance component
  for (int i = 200; i + 1 < n; i += 2) {                                  // blocks of two
    P[1][(size_t)i * n + i] = P[1][(size_t)(i + 1) * n + i + 1] = 0.5;
    P[1][(size_t)i * n + i + 1] = P[1][(size_t)(i + 1) * n + i] = 0.2;
  }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) P[2][(size_t)i * n + j] = P[2][(size_t)j * n + i] = C[(size_t)i * n + j] * 0.3;
  std::vector<Mat> bits;
  for (int threads : {1, 4}) {
    EXPECT_EQ(qortest::runInStep([&] {
                std::vector<Mat> packed;
                std::vector<double*> ptr;
                for (const Mat& Pk : P) packed.push_back(packLower(Pk, n));
                for (Mat& Pk : packed) ptr.push_back(Pk.data());
                NrvDfRecord kr{};
                kr.krOrder = n;
                kr.krSize = (int64_t)n * (n + 1) / 2;
                kr.krCount = 3;
                kr.krDerivs = ptr.data();
                Mat Cp = packLower(C, n);
                const Mat W = {1.0, 0.1, 1.0, 0.1, 0.1, 1.0};
                ASSERT_EQ(nrvKrCombineThreads(&kr, Cp.data(), W.data(), 2, nullptr, threads), 0);
                for (const Mat& d : packed) bits.push_back(d);
                if (threads != 1) return;
                for (int k = 0; k < 3; ++k) {
                  SCOPED_TRACE(k);
                  Mat CP((size_t)n * n, 0.0);
                  for (int i = 0; i < n; ++i)
                    for (int l = 0; l < n; ++l) {
                      const double c = C[(size_t)i * n + l];
                      for (int j = 0; j < n; ++j) CP[(size_t)i * n + j] += c * P[k][(size_t)l * n + j];
                    }
                  double worst = 0, scale = 0;
                  for (int i = 0; i < n; ++i)
                    for (int j = 0; j <= i; ++j) {
                      double s = 0;
                      for (int l = 0; l < n; ++l) s += CP[(size_t)i * n + l] * C[(size_t)l * n + j];
                      scale = std::max(scale, std::fabs(s));
                      worst = std::max(worst, std::fabs(s - packed[k][(size_t)i * (i + 1) / 2 + j]));
                    }
                  EXPECT_LT(worst, 1e-12 * scale);
                }
              }),
              0);
  }
  ASSERT_EQ(bits.size(), 6u);
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(bits[k] == bits[3 + k]) << "four threads changed C P_" << k << " C";
}

}  // namespace norva_cov_derivative_products_test
