// The block form's tail factor and inverse by the dense engine: the same bits
// for any number of threads, the factor LAPACK's to rounding, the inverse a
// right inverse of the matrix, and a matrix that is not positive definite
// refused.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "likelihood/nrv_mme_internal.h"
#include "qor/linalg/blas_threads.h"
#include "qor_test.h"

extern "C" void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
extern "C" void dsyrk_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha,
                       const double* a, const int* lda, const double* beta, double* c, const int* ldc);

namespace {

// B B'/m + I over m x m (column-major, both triangles); an order that leaves
// a partial last block.
std::vector<double> positiveDefinite(int64_t m) {
  std::vector<double> B((size_t)(m * m)), A((size_t)(m * m), 0.0);
  unsigned state = 11;
  for (double& b : B) {
    state = state * 1103515245u + 12345u;
    b = ((state >> 8) & 0xFFFF) / 65536.0 - 0.5;
  }
  for (int64_t j = 0; j < m; ++j)
    for (int64_t i = 0; i < m; ++i) {
      double s = 0.0;
      for (int64_t k = 0; k < m; ++k) s += B[(size_t)(k * m + i)] * B[(size_t)(k * m + j)];
      A[(size_t)(j * m + i)] = s / (double)m + (i == j ? 1.0 : 0.0);
    }
  return A;
}

}  // namespace

TEST(MmeTailFactor, BlocksGiveLapacksFactorAndAnInverseWhateverTheThreads) {
  const int64_t m = 461;
  const std::vector<double> A = positiveDefinite(m);
  qortest::runInStep([&] {
    std::vector<std::vector<double>> factors, inverses;
    for (int threads : {1, 2, 3}) {
      std::vector<double> L = A;
      ASSERT_TRUE(mmeTailCholeskyBlocked(L.data(), m, threads));
      std::vector<double> S = L;
      mmeTailInverseBlocked(S.data(), m, threads);
      factors.push_back(L);
      inverses.push_back(S);
    }
    for (size_t t = 1; t < factors.size(); ++t) {
      EXPECT_EQ(factors[0], factors[t]) << "threads case " << t;
      EXPECT_EQ(inverses[0], inverses[t]) << "threads case " << t;
    }
    std::vector<double> R = A;
    const int n = (int)m;
    int info = 0;
    dpotrf_("L", &n, R.data(), &n, &info);
    ASSERT_EQ(info, 0);
    double worst = 0.0;
    for (int64_t j = 0; j < m; ++j)
      for (int64_t i = j; i < m; ++i)
        worst = std::max(worst, std::fabs(factors[0][(size_t)(j * m + i)] - R[(size_t)(j * m + i)]));
    EXPECT_LT(worst, 1e-12);
    // A S = I, S symmetric.
    const std::vector<double>& S = inverses[0];
    worst = 0.0;
    for (int64_t j = 0; j < m; j += 37)
      for (int64_t i = 0; i < m; ++i) {
        double s = 0.0;
        for (int64_t k = 0; k < m; ++k) s += A[(size_t)(k * m + i)] * S[(size_t)(j * m + k)];
        worst = std::max(worst, std::fabs(s - (i == j ? 1.0 : 0.0)));
        EXPECT_EQ(S[(size_t)(j * m + i)], S[(size_t)(i * m + j)]);
      }
    EXPECT_LT(worst, 1e-12);
    // A pivot that is not positive, in the first block, one past it and the
    // last, alone or over the threads; a later factor is still made.
    struct Bad {
      int64_t pivot;
      double value;
      int threads;
    };
    for (const Bad& b : {Bad{0, 0.0, 3}, Bad{300, -5.0, 3}, Bad{300, -5.0, 1}, Bad{460, std::nan(""), 2}}) {
      std::vector<double> N = A;
      N[(size_t)(b.pivot * m + b.pivot)] = b.value;
      EXPECT_FALSE(mmeTailCholeskyBlocked(N.data(), m, b.threads)) << "pivot " << b.pivot;
      std::vector<double> G = A;
      EXPECT_TRUE(mmeTailCholeskyBlocked(G.data(), m, b.threads)) << "after pivot " << b.pivot;
      EXPECT_EQ(G, factors[0]);
    }
  });
}

// One thread takes another schedule of the blocks than several do: over six
// block columns it must still give the bits of two threads.
TEST(MmeTailFactor, OneThreadGivesTheBitsOfTwoOverManyBlocks) {
  const int n = 1000;
  std::vector<double> B((size_t)n * n), A((size_t)n * n, 0.0);
  unsigned state = 7;
  for (double& b : B) {
    state = state * 1103515245u + 12345u;
    b = ((state >> 8) & 0xFFFF) / 65536.0 - 0.5;
  }
  const double scale = 1.0 / n, zero = 0.0;
  // OpenBLAS's own threads would race the reads below under the thread sanitizer.
  zlinalgBlasSerialBegin();
  dsyrk_("L", "N", &n, &n, &scale, B.data(), &n, &zero, A.data(), &n);
  zlinalgBlasSerialEnd();
  for (int i = 0; i < n; ++i) A[(size_t)i * n + i] += 1.0;
  qortest::runInStep([&] {
    std::vector<double> L[2], S[2];
    for (int t = 0; t < 2; ++t) {
      L[t] = A;
      ASSERT_TRUE(mmeTailCholeskyBlocked(L[t].data(), n, t + 1));
      S[t] = L[t];
      mmeTailInverseBlocked(S[t].data(), n, t + 1);
    }
    EXPECT_EQ(L[0], L[1]);
    EXPECT_EQ(S[0], S[1]);
  });
}
