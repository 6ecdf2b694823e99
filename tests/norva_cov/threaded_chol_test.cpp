// The threaded Cholesky adapter reaches the verdicts of the serial row-by-row
// factorization: factor, rank, pivot flags and log determinant; and the
// hybrid storage converters.
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cov_fixture.h"
#include "covariance/nrv_ginverse.h"
#include "covariance/nrv_threaded_chol.h"
#include "qor/gcb.h"
#include "qor/hk_handle.h"
#include "qor/linalg/factorizations.h"
#include "qor/numerics/la_env.h"
#include "qor_test.h"

using covtest::CovFixture;

namespace {

std::vector<double> packedSpd(int n, uint32_t seed, const std::string& kind) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  int m = n + 3;
  std::vector<double> X((size_t)m * n);
  for (double& x : X) x = u(g);
  std::vector<double> F((size_t)n * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = 0;
      for (int k = 0; k < m; ++k) s += X[k * n + i] * X[k * n + j];
      F[i * n + j] = F[j * n + i] = s / m + (i == j ? 1.0 : 0.0);
    }
  if (kind == "equal") {
    // The last row and column repeat row 2, so row 2 keeps its pivot and the last row has none
    // left.
    for (int j = 0; j < n; ++j) F[(n - 1) * n + j] = F[j * n + n - 1] = F[2 * n + j];
    F[(n - 1) * n + n - 1] = F[2 * n + 2];
  }
  // Pivots 0 to 4 are those of the unspoiled matrix. Eliminating them can only lower the diagonal
  // at 5, so that pivot is certainly negative.
  if (kind == "indefinite") F[5 * n + 5] = -3.0;
  std::vector<double> P;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) P.push_back(F[i * n + j]);
  return P;
}

struct Serial {
  std::vector<double> L;
  int rank = 0;
  std::string flags;
  double logDet = 0;
};

// The reference the adapter is held to. It works on its own copy, so the caller's matrix stays
// unfactored.
Serial serialLoop(std::vector<double> A, int n, double cholTol) {
  Serial s;
  s.flags.assign(n, '1');
  for (int k = 0; k < n; ++k) {
    // k(k + 3)/2 is the packed place of diagonal k, 5 for k = 2. It is read before zchol, which
    // replaces it with the factor's diagonal.
    double d = std::fabs(A[k * (k + 3) / 2]);
    // The bound follows the entry diagonal: 4 with 1e-10 gives 4e-10. A zero diagonal would make
    // it zero, so the plain tolerance stands in.
    zchol(k, A.data(), d == 0 ? cholTol : cholTol * d);
    double L = A[k * (k + 3) / 2];
    if (L > 0) {
      s.rank++;
      // L is the root of the pivot, so twice its log is the pivot's log: L = 3 adds log 9. Lost
      // pivots add nothing, which also avoids the log of zero.
      s.logDet += 2 * std::log(L);
    } else {
      s.flags[k] = '0';
    }
  }
  s.L = A;
  return s;
}

TEST(ThreadedCholesky, EqualsSerialFactorization) {
  qortest::session();
  int64_t cores = 8;
  hkNameValueSet(Exported_HKHandle, U"host.cpucorecount", 17, 1, HKNV_INT64, &cores, 8, 0, 0);
  for (int threads : {1, 4}) {
    // Each thread count gets its own pool and environment, so no setting carries over from the run
    // before.
    HKPool* pool = hkPoolCreate(Exported_HKHandle, nullptr, 0, "cov test pool");
    int st = -1;
    LinearAlgebraEnv* env = LA_CreateLAEnv(pool, nullptr, &st);
    ASSERT_EQ(st, 0);
    EXPECT_EQ(nrvcholSetup(env, threads, 0.0), 0);
    CovFixture fx;
    NrvContext* c = fx.ctx();
    c->laEnv = reinterpret_cast<LAEnv*>(env);
    c->workPool = pool;
    c->singcholTol = 1e-10;
    for (const char* kind : {"spd", "equal", "indefinite"}) {
      SCOPED_TRACE(::testing::Message() << kind << " threads " << threads);
      const int n = 300;
      std::vector<double> A = packedSpd(n, 11, kind);
      // The serial result must be taken first, because the adapter factors A in place.
      Serial s = serialLoop(A, n, c->singcholTol);
      // A rank of -1 and flags of '?' cannot match the serial result, so outputs left unwritten
      // would fail.
      int rank = -1;
      std::string flags(n, '?');
      double logDet = 0;
      EXPECT_EQ(nrvThreadedCholesky(c, A.data(), n, &rank, &flags[0], &logDet), 0);
      EXPECT_EQ(rank, s.rank);
      EXPECT_EQ(flags, s.flags);
      EXPECT_NEAR(logDet, s.logDet, 1e-9 * std::fabs(s.logDet));
      if (std::string(kind) == "spd") { EXPECT_EQ(rank, n); }
      if (std::string(kind) == "equal") { EXPECT_EQ(flags[n - 1], '0'); }
      if (std::string(kind) == "indefinite") { EXPECT_LT(rank, n); }
      if (std::string(kind) == "indefinite") continue;  // later pivots depend on how a lost one is handled
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j <= i; ++j) {
          double got = A[i * (i + 1) / 2 + j];
          if (flags[i] == '0') {
            EXPECT_EQ(got, 0.0) << i << " " << j;  // a lost pivot leaves a zero row
          } else {
            ASSERT_NEAR(got, s.L[i * (i + 1) / 2 + j], 1e-10) << i << " " << j;
          }
        }
      }
    }
    // The environment was created on the pool, so it goes first.
    LA_FreeLAEnv(&env);
    pool->ops->destroy(pool);
  }
}

TEST(ThreadedCholesky, HybridStorage) {
  // Storage is one full rectangle per block column: 1000 x 464 + 536 x 464 + 72 x 72 = 717888,
  // which is what the expected expression gives.
  EXPECT_EQ(nrvcholHybridSize(1000, 464), 464LL * 464 * 3 + 1000LL * 72);
  EXPECT_EQ(nrvcholHybridSize(0, 8), 0);
  for (int n : {1, 7, 16, 23}) {
    // A block of 30 exceeds every order here, so the whole matrix is a single block column; 7 and
    // 23 leave a narrower last one.
    for (int b : {1, 4, 8, 30}) {
      // The values of A are all distinct and start at 1, so a misplaced element shows, and -1
      // marks an element never copied back.
      std::vector<double> A(n * (n + 1) / 2), back(A.size(), -1.0);
      for (size_t e = 0; e < A.size(); ++e) A[e] = 1.0 + e;
      std::vector<double> H(nrvcholHybridSize(n, b), 0.0);
      nrvcholLowerRow2HybridStorage(A.data(), H.data(), n, b);
      // Element (i, j) of block column J at its documented place.
      int i = n - 1, j = (n - 1) / 2, J = j / b, w = std::min(b, n - J * b);
      int64_t start = 0;
      // Skips the block columns before J, each of full width b. For n = 23 and b = 4, element (22,
      // 11) has J = 2 and start = (23 + 19) * 4 = 168; its place is 168 + 14 * 4 + 3 = 227.
      for (int K = 0; K < J; ++K) start += (int64_t)(n - K * b) * b;
      EXPECT_EQ(H[start + (int64_t)(i - J * b) * w + (j - J * b)], A[i * (i + 1) / 2 + j]) << n << " " << b;
      nrvcholHybrid2LowerRowStorage(H.data(), back.data(), n, b);
      // The converters just move values, so the round trip must be exact.
      EXPECT_EQ(back, A) << n << " " << b;
    }
  }
}

// G's inverse and root through the threaded Cholesky (every block at or
// above threadCholMin) give the serial verdicts and matrices.
TEST(ThreadedCholesky, GInverseAndRootReachTheSerialVerdicts) {
  qortest::session();
  HKPool* pool = hkPoolCreate(Exported_HKHandle, nullptr, 0, "cov test pool");
  int st = -1;
  LinearAlgebraEnv* env = LA_CreateLAEnv(pool, nullptr, &st);
  ASSERT_EQ(st, 0);
  EXPECT_EQ(nrvcholSetup(env, 2, 0.0), 0);
  struct Case {
    const char* name;
    std::vector<double> un;  // UN(3) parameters
    // False for the indefinite case, where the verdicts and the inverse are compared but the root
    // is not.
    bool compareRoot;
    int posDef;
  };
  // In the second case row 2 of UN(3) is zero throughout. In the third the leading 2 by 2 block
  // has determinant 1 - 4 = -3.
  const Case cases[] = {{"positive definite", {2, 0.4, 1.5, -0.3, 0.2, 1.0}, true, 1},
                        {"a zero row", {2, 0, 0, 0.5, 0, 1.5}, true, 0},
                        {"indefinite", {1, 2, 1, 0, 0, 1}, false, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    struct Result {
      std::vector<double> inverse, root;
      int posDef, singular;
      double logDet;
    } r[2];
    // Pass 0 is the serial run and pass 1 the threaded one. Each builds a new fixture, since the
    // calls overwrite G.
    for (int threaded = 0; threaded < 2; ++threaded) {
      CovFixture fx;
      NrvCovStruct* un = fx.add({3, 3}, k.un);
      un->order = NRV_UNBANDED;
      fx.setSubjectBlocks(un, 2);
      fx.add({7, 2, 3, 1, 1}, {1.5, 2.0}, {0.0, 1.0});
      fx.publishStructures();
      fx.setupG(false);
      NrvContext* c = fx.ctx();
      if (threaded) {
        c->laEnv = reinterpret_cast<LAEnv*>(env);
        c->threadedCholMin = 1;
      }
      nrvgi(c);
      // The inverse and its verdicts are saved before nrvgc runs, because the root comes back in
      // the same gMatrix array.
      r[threaded].inverse.assign(c->gMatrix, c->gMatrix + c->gPackedSize);
      r[threaded].posDef = c->gPosDef;
      r[threaded].singular = c->gSingular;
      r[threaded].logDet = c->logDetG;
      nrvgc(c);
      r[threaded].root.assign(c->gMatrix, c->gMatrix + c->gPackedSize);
    }
    // The serial verdict is checked against the known answer first, so agreement between the two
    // runs cannot hide a shared error here.
    EXPECT_EQ(r[0].posDef, k.posDef);
    EXPECT_EQ(r[1].posDef, r[0].posDef);
    EXPECT_EQ(r[1].singular, r[0].singular);
    EXPECT_NEAR(r[1].logDet, r[0].logDet, 1e-12);
    for (size_t e = 0; e < r[0].inverse.size(); ++e) EXPECT_NEAR(r[1].inverse[e], r[0].inverse[e], 1e-12) << e;
    if (k.compareRoot) {
      for (size_t e = 0; e < r[0].root.size(); ++e) EXPECT_NEAR(r[1].root[e], r[0].root[e], 1e-12) << e;
    }
  }
  LA_FreeLAEnv(&env);
  pool->ops->destroy(pool);
}

}  // namespace
