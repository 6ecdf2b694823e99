// The Kenward-Roger and Satterthwaite terms over the whole mixed model
// equations of a small crossed design (random A and B with a covariance
// between the first level of A and the second of B, residual): against the same formulas written
// densely over all columns, and their fixed-effects block against the
// marginal computation from V.
#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "dense_mixed.h"
#include "qor_test.h"
#include "inference/nrv_inference.h"
#include "state/linference_rec.h"
#include "state/nrv_df_record.h"

using namespace inftest;

namespace {

// theta = (var A, cov of A level 0 and B level 1, var B, residual): the
// derivative matrices have blocks of one and of two rows, on columns that
// are not all adjacent.
struct Crossed {
  int nA, nB, n, p = 2, r, N, q = 4;
  std::vector<double> theta;
  Mat X, Z, G, Ginv, WtW;        // W = [X Z]
  std::vector<Mat> Gk;           // dG/dtheta_k, r x r
  Mat C;                         // N x N inverse of the equations
  std::vector<Mat> P, pairs;     // N x N: P_k, and the stored pairs at k(k+1)/2 + l
  DenseMixed marginal;

  Crossed(int a, int b, int rows, std::vector<double> th, bool withMarginal = true)
      : nA(a), nB(b), n(rows), theta(std::move(th)) {
    r = nA + nB;
    N = p + r;
    X.assign((size_t)n * p, 0.0);
    Z.assign((size_t)n * r, 0.0);
    Mat y((size_t)n);
    for (int i = 0; i < n; ++i) {
      int ia = i % nA, ib = (i / nA + 3 * i) % nB;
      X[(size_t)i * p] = 1.0;
      X[(size_t)i * p + 1] = std::fmod(0.37 * i * i + 1.3 * i, 7.0);
      Z[(size_t)i * r + ia] = 1.0;
      Z[(size_t)i * r + nA + ib] = 1.0;
      y[(size_t)i] = std::sin(1.7 * i) + 0.1 * i;
    }
    Gk.assign(3, Mat((size_t)r * r, 0.0));
    for (int j = 0; j < nA; ++j) Gk[0][(size_t)j * r + j] = 1.0;
    Gk[1][(size_t)nA + 1] = Gk[1][(size_t)(nA + 1) * r] = 1.0;
    for (int j = nA; j < r; ++j) Gk[2][(size_t)j * r + j] = 1.0;
    G.assign((size_t)r * r, 0.0);
    for (int k = 0; k < 3; ++k)
      for (size_t e = 0; e < G.size(); ++e) G[e] += theta[k] * Gk[k][e];
    Ginv = inverse(G, r);
    Mat W((size_t)n * N);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < N; ++j) W[(size_t)i * N + j] = j < p ? X[(size_t)i * p + j] : Z[(size_t)i * r + j - p];
    WtW = matMul(transpose(W, n, N), W, N, n, N);
    const double s = theta[3];
    Mat M((size_t)N * N);
    for (int i = 0; i < N; ++i)
      for (int j = 0; j < N; ++j)
        M[(size_t)i * N + j] = WtW[(size_t)i * N + j] / s + (i >= p && j >= p ? at(Ginv, r, i - p, j - p) : 0.0);
    C = inverse(M, N);
    // P_k = -dM/dtheta_k; the pairs hold half the second derivative of M
    // (Q_kk) and the whole one below the diagonal (Q_kl + Q_lk).
    std::vector<Mat> A(3);
    for (int k = 0; k < 3; ++k) {
      A[k] = matMul(matMul(Ginv, Gk[k], r, r, r), Ginv, r, r, r);
      P.push_back(embed(A[k]));
    }
    Mat Pc = WtW;
    for (double& v : Pc) v /= s * s;
    P.push_back(Pc);
    pairs.assign((size_t)q * (q + 1) / 2, Mat((size_t)N * N, 0.0));
    for (int k = 0; k < 3; ++k)
      for (int l = 0; l <= k; ++l) {
        Mat kl = matMul(matMul(A[k], G, r, r, r), A[l], r, r, r);
        Mat both = kl;
        if (l < k) {
          Mat lk = matMul(matMul(A[l], G, r, r, r), A[k], r, r, r);
          for (size_t e = 0; e < both.size(); ++e) both[e] += lk[e];
        }
        pairs[(size_t)k * (k + 1) / 2 + l] = embed(both);
      }
    Mat& Qcc = pairs[(size_t)3 * 4 / 2 + 3];
    for (size_t e = 0; e < Qcc.size(); ++e) Qcc[e] = WtW[e] / (s * s * s);

    if (!withMarginal) return;
    marginal.n = n;
    marginal.p = p;
    marginal.q = q;
    marginal.X = X;
    marginal.y = y;
    marginal.theta = theta;
    for (int k = 0; k < 3; ++k) marginal.Vk.push_back(matMul(matMul(Z, Gk[k], n, r, r), transpose(Z, n, r), n, r, n));
    Mat I((size_t)n * n, 0.0);
    for (int i = 0; i < n; ++i) I[(size_t)i * n + i] = 1.0;
    marginal.Vk.push_back(I);
    marginal.fit();
  }

  static double at(const Mat& A, int m, int i, int j) { return A[(size_t)i * m + j]; }
  // An r x r block at the random columns of an N x N matrix.
  Mat embed(const Mat& B) const {
    Mat out((size_t)N * N, 0.0);
    for (int i = 0; i < r; ++i)
      for (int j = 0; j < r; ++j) out[(size_t)(p + i) * N + p + j] = B[(size_t)i * r + j];
    return out;
  }
};

// The record as the fit leaves it over the whole equations.
struct Record {
  NrvDfRecord kr{};
  std::vector<Mat> first, pair;
  std::vector<double*> firstPtr, pairPtr;
  Mat kr2;
  explicit Record(const Crossed& m) {
    for (const Mat& P : m.P) first.push_back(pack(P, m.N));
    for (const Mat& Q : m.pairs) pair.push_back(pack(Q, m.N));
    for (auto& f : first) firstPtr.push_back(f.data());
    for (auto& f : pair) pairPtr.push_back(f.data());
    kr.krOrder = m.N;
    kr.krSize = (int64_t)m.N * (m.N + 1) / 2;
    kr.krCount = m.q;
    kr.krDerivs = firstPtr.data();
    kr.krPairs = pairPtr.data();
  }
};

Mat add(Mat a, const Mat& b, double f = 1.0) {
  for (size_t e = 0; e < a.size(); ++e) a[e] += f * b[e];
  return a;
}

// The terms densely over all N columns: C P_k C, and C + 2 C Lambda C + H.
struct DenseTerms {
  std::vector<Mat> cpc;
  Mat adjusted;
  DenseTerms(const Crossed& m, const Mat& Wp, const Mat& R) {
    const int N = m.N, q = m.q;
    Mat W = unpack(Wp, q);
    for (int k = 0; k < q; ++k) cpc.push_back(matMul(matMul(m.C, m.P[k], N, N, N), m.C, N, N, N));
    Mat L((size_t)N * N, 0.0);
    for (int i = 0; i < q; ++i)
      for (int j = 0; j <= i; ++j) {
        Mat t = m.pairs[(size_t)i * (i + 1) / 2 + j];
        t = add(t, matMul(matMul(m.P[i], m.C, N, N, N), m.P[j], N, N, N), -1.0);
        if (j < i) t = add(t, matMul(matMul(m.P[j], m.C, N, N, N), m.P[i], N, N, N), -1.0);
        L = add(L, t, W[(size_t)i * q + j]);
      }
    adjusted = add(m.C, matMul(matMul(m.C, L, N, N, N), m.C, N, N, N), 2.0);
    if (!R.empty())
      for (int i = 0; i < q; ++i)
        for (int j = 0; j < q; ++j) adjusted = add(adjusted, cpc[i], 0.25 * R[j] * W[(size_t)i * q + j]);
  }
};

double largest(const Mat& a) {
  double m = 0;
  for (double v : a) m = std::max(m, std::fabs(v));
  return m;
}

void expectPackedNear(const Mat& got, const Mat& denseWant, int N, double tol, const char* what) {
  Mat want = pack(denseWant, N);
  double scale = largest(want);
  ASSERT_EQ(got.size(), want.size());
  for (size_t e = 0; e < want.size(); ++e)
    ASSERT_NEAR(got[e], want[e], tol * scale) << what << " element " << e;
}

const Crossed& small() {
  static Crossed m(6, 4, 40, {2.0, 0.6, 1.3, 0.8});
  return m;
}

}  // namespace

// Every method over the whole equations: the adjusted C (with the second-
// order term of method 5 when it is present, without it otherwise) and the
// derivatives C P_k C equal the dense formulas; Satterthwaite leaves C alone.
TEST(KrEquations, EqualTheDenseFormulasOverAllColumns) {
  const Crossed& m = small();
  const Mat W = m.marginal.expectedInformationInverse();
  const Mat R{0.3, -0.2, 0.5, 0.1};
  struct Case {
    int method;
    bool secondOrder;
  } cases[] = {{2, false}, {4, false}, {5, false}, {5, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    Record rec(m);
    if (c.secondOrder) {
      rec.kr2 = R;
      rec.kr.kr2Work = rec.kr2.data();
    }
    Mat Cp = pack(m.C, m.N), before = Cp, unadjusted(Cp.size(), -1.0);
    ASSERT_EQ(nrvKrCombine(&rec.kr, Cp.data(), W.data(), c.method, unadjusted.data()), 0);
    DenseTerms want(m, W, c.secondOrder ? R : Mat{});
    for (int k = 0; k < m.q; ++k) expectPackedNear(rec.first[k], want.cpc[k], m.N, 1e-12, "C P_k C");
    if (c.method == 2) {
      EXPECT_EQ(Cp, before);
      EXPECT_EQ(unadjusted, Mat(Cp.size(), -1.0));
    } else {
      expectPackedNear(Cp, want.adjusted, m.N, 1e-12, "adjusted C");
      EXPECT_EQ(unadjusted, before);
    }
  }
}

// The fixed-effects block of the whole-equation terms is the marginal
// Kenward-Roger computation: Phi + 2 Phi sum w_ij (Q_ij - P_i Phi P_j) Phi
// and Phi P_k Phi, with Phi = (X'V^-1X)^-1 and P_k = X'V^-1 V_k V^-1 X.
TEST(KrEquations, FixedBlockEqualsTheMarginalComputation) {
  const Crossed& m = small();
  const Mat W = m.marginal.expectedInformationInverse();
  Record rec(m);
  Mat Cp = pack(m.C, m.N);
  nrvKrCombine(&rec.kr, Cp.data(), W.data(), 4, nullptr);
  const int p = m.p;
  Mat adjusted = pack(m.marginal.krAdjusted(W), p);
  for (int e = 0; e < p * (p + 1) / 2; ++e) EXPECT_NEAR(Cp[e], adjusted[e], 1e-9 * largest(adjusted)) << e;
  for (int k = 0; k < m.q; ++k) {
    Mat d = pack(m.marginal.D[k], p);
    for (int e = 0; e < p * (p + 1) / 2; ++e) EXPECT_NEAR(rec.first[k][e], d[e], 1e-9 * largest(d)) << k;
  }
}

// A covariance that could not be formed, or a W with a missing element,
// leaves every adjusted element missing, as the dense products do.
TEST(KrEquations, MissingValuesReachEveryElement) {
  const Crossed& m = small();
  const Mat W = m.marginal.expectedInformationInverse();
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which);
    Record rec(m);
    Mat Cp = pack(m.C, m.N), Wm = W;
    if (which == 0) {
      for (double& v : Cp) v = std::nan("");
    } else {
      Wm[1] = std::nan("");
    }
    nrvKrCombine(&rec.kr, Cp.data(), Wm.data(), 4, nullptr);
    for (double v : Cp) {
      ASSERT_TRUE(std::isnan(v));
    }
    if (which == 0) {
      for (const Mat& f : rec.first) {
        for (double v : f) {
          ASSERT_TRUE(std::isnan(v));
        }
      }
    }
  }
}

// Whatever thread count BLAS is left with, the terms are the same bits.
TEST(KrEquations, ThreadedProductsEqualSerialOnes) {
  static Crossed m(150, 30, 600, {2.0, 0.6, 1.3, 0.8}, false);
  const Mat W{0.5, 0.1, 0.2, 0.05, -0.03, 0.3, 0.02, 0.01, 0.04, 0.1};
  const int saved = openblas_get_num_threads();
  std::vector<Mat> results;
  for (int threads : {1, 4}) {
    openblas_set_num_threads(threads);
    Record rec(m);
    Mat Cp = pack(m.C, m.N);
    nrvKrCombine(&rec.kr, Cp.data(), W.data(), 4, nullptr);
    results.push_back(Cp);
    for (const Mat& f : rec.first) results.push_back(f);
  }
  openblas_set_num_threads(saved);
  const size_t half = results.size() / 2;
  for (size_t i = 0; i < half; ++i) EXPECT_EQ(results[i], results[half + i]) << i;
}

// Satterthwaite df of rows over the whole equations, as a random-effect
// solution or an estimate with a random part has them (few nonzero
// coefficients), and of a dense row: 2 (l'Cl)^2 / g'Wg with g_k = l' D_k l
// formed densely.
TEST(KrEquations, SatterthwaiteOfRowsOverAllColumns) {
  const Crossed& m = small();
  const Mat W = m.marginal.expectedInformationInverse();
  Record kr(m);
  Mat Cp = pack(m.C, m.N);
  nrvKrCombine(&kr.kr, Cp.data(), W.data(), 2, nullptr);
  const int N = m.N;
  Mat unit(N, 0.0), blup(N, 0.0), dense(N);
  unit[m.p + 3] = 1.0;
  blup[0] = 1.0, blup[1] = 2.5, blup[m.p + 1] = 1.0, blup[m.p + m.nA + 2] = -1.0;
  for (int j = 0; j < N; ++j) dense[j] = 0.1 * (j % 5) - 0.15;
  for (const Mat* l : {&unit, &blup, &dense}) {
    double v = 0, g[4], gw = 0;
    for (int a = 0; a < N; ++a)
      for (int b = 0; b < N; ++b) v += (*l)[a] * m.C[(size_t)a * N + b] * (*l)[b];
    for (int k = 0; k < m.q; ++k) {
      Mat D = unpack(kr.first[k], N);
      g[k] = 0;
      for (int a = 0; a < N; ++a)
        for (int b = 0; b < N; ++b) g[k] += (*l)[a] * D[(size_t)a * N + b] * (*l)[b];
    }
    Mat Wd = unpack(W, m.q);
    for (int k = 0; k < m.q; ++k)
      for (int j = 0; j < m.q; ++j) gw += g[k] * Wd[(size_t)k * m.q + j] * g[j];
    LInferenceRec rec{};
    double grad[4];
    rec.rowCount = 1;
    rec.tTest = 1;
    rec.columnCount = N;
    rec.lMatrix = const_cast<double*>(l->data());
    rec.varianceOut = &v;
    rec.covParmUsed = m.q;
    rec.asyCovMatrix = const_cast<double*>(W.data());
    rec.derivMatrices = kr.firstPtr.data();
    rec.krGradient = grad;
    EXPECT_NEAR(Satterthwaite(&rec), 2 * v * v / gw, 1e-10 * (2 * v * v / gw));
  }
}

// Past a row tile of columns, Satterthwaite forms C P_k a row tile at a
// time from the packed C (a variance component's scaled columns over part of
// the equations, a residual's one block of every row; a block of two is
// held whole as in smaller equations): over three row tiles the derivatives
// equal the dense products, at any number of threads, to the bit.
TEST(KrEquations, RowTiledProductsOverManyColumns) {
  const int N = 600, q = 3;
  Mat C((size_t)N * N), P0((size_t)N * N, 0.0), P1((size_t)N * N), P2((size_t)N * N, 0.0);
  for (int i = 0; i < N; ++i)
    for (int j = 0; j <= i; ++j) {
      const double c = std::sin(0.37 * i + 1.1 * j) / (1.0 + std::abs(i - j)) + (i == j ? 2.0 : 0.0);
      const double d = std::cos(0.13 * i * j + 0.5) * 0.01;
      C[(size_t)i * N + j] = C[(size_t)j * N + i] = c;
      P1[(size_t)i * N + j] = P1[(size_t)j * N + i] = d;
    }
  for (int i = 10; i < 590; ++i) P0[(size_t)i * N + i] = 0.5 + 0.001 * i;
  P2[(size_t)3 * N + 3] = 1.5, P2[(size_t)597 * N + 597] = 0.7;
  P2[(size_t)3 * N + 597] = P2[(size_t)597 * N + 3] = -0.4;
  const Mat W{0.5, 0.1, 0.2, 0.05, -0.03, 0.3};
  const std::vector<const Mat*> P{&P0, &P1, &P2};
  std::vector<std::vector<Mat>> first(2);
  for (int run = 0; run < 2; ++run) {
    std::vector<double*> ptr;
    for (const Mat* Pk : P) first[run].push_back(pack(*Pk, N));
    for (Mat& f : first[run]) ptr.push_back(f.data());
    NrvDfRecord kr{};
    kr.krOrder = N;
    kr.krSize = (int64_t)N * (N + 1) / 2;
    kr.krCount = q;
    kr.krDerivs = ptr.data();
    Mat Cp = pack(C, N);
    int32_t rc = -1;
    // The threads come from the host's puddle: inside a step.
    qortest::runInStep([&] { rc = nrvKrCombineThreads(&kr, Cp.data(), W.data(), 2, nullptr, run == 0 ? 1 : 3); });
    ASSERT_EQ(rc, 0);
  }
  for (int k = 0; k < q; ++k) {
    SCOPED_TRACE(k);
    Mat CP((size_t)N * N), CPC((size_t)N * N);
    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, N, N, N, 1.0, C.data(), N, P[k]->data(), N, 0.0,
                CP.data(), N);
    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, N, N, N, 1.0, CP.data(), N, C.data(), N, 0.0,
                CPC.data(), N);
    expectPackedNear(first[0][k], CPC, N, 1e-12, "C P_k C");
    EXPECT_EQ(first[0][k], first[1][k]);
  }
}

// Without Kenward-Roger the fit forms only the leading rows of C P_k C and
// the rest when a reader asks for more: the leading rows are those of the
// whole product to the bit, the rest of each matrix still holds P_k, and a
// Satterthwaite df over every column forms the whole, bit for bit, once.
TEST(KrEquations, LeadingRowsThenTheWholeOnDemand) {
  const int N = 600, q = 2;
  Mat C((size_t)N * N), P0((size_t)N * N, 0.0), P1((size_t)N * N);
  for (int i = 0; i < N; ++i)
    for (int j = 0; j <= i; ++j) {
      C[(size_t)i * N + j] = C[(size_t)j * N + i] =
          std::sin(0.37 * i + 1.1 * j) / (1.0 + std::abs(i - j)) + (i == j ? 2.0 : 0.0);
      // The residual's P: every row, the leading block too.
      P1[(size_t)i * N + j] = P1[(size_t)j * N + i] = std::cos(0.13 * i * j + 0.5) * 0.01;
    }
  for (int i = 3; i < N; ++i) P0[(size_t)i * N + i] = 0.5 + 0.001 * i;
  const Mat W{0.5, 0.1, 0.2};
  const int lead = 3;
  struct Run {
    std::vector<Mat> m;
    std::vector<double*> ptr;
    NrvDfRecord kr{};
  };
  auto make = [&](Run& r) {
    r.m = {pack(P0, N), pack(P1, N)};
    for (Mat& f : r.m) r.ptr.push_back(f.data());
    r.kr.krOrder = N;
    r.kr.krSize = (int64_t)N * (N + 1) / 2;
    r.kr.krCount = q;
    r.kr.krDerivs = r.ptr.data();
  };
  Run whole, part, none;
  make(whole);
  make(part);
  make(none);
  const Mat raw0 = part.m[0], raw1 = part.m[1];
  Mat Cp = pack(C, N), kept((size_t)q * lead * (lead + 1) / 2);
  qortest::runInStep([&] {
    ASSERT_EQ(nrvKrCombineThreads(&whole.kr, Cp.data(), W.data(), 2, nullptr, 1), 0);
    ASSERT_EQ(nrvKrCombineLeading(&part.kr, Cp.data(), W.data(), 2, 3, lead, kept.data()), 0);
    // Without fixed effects there are no leading rows: all are formed.
    ASSERT_EQ(nrvKrCombineLeading(&none.kr, Cp.data(), W.data(), 2, 3, 0, kept.data()), 0);
  });
  EXPECT_EQ(none.kr.krLeadRows, 0);
  EXPECT_EQ(none.m[0], whole.m[0]);
  EXPECT_EQ(none.m[1], whole.m[1]);
  EXPECT_EQ(part.kr.krLeadRows, lead);
  const size_t formed = (size_t)lead * (lead + 1) / 2;
  for (int k = 0; k < q; ++k) {
    SCOPED_TRACE(k);
    const Mat& raw = k == 0 ? raw0 : raw1;
    EXPECT_TRUE(std::equal(part.m[k].begin(), part.m[k].begin() + formed, whole.m[k].begin()));
    EXPECT_TRUE(std::equal(part.m[k].begin() + formed, part.m[k].end(), raw.begin() + formed));
  }
  // A reader within the formed rows leaves the record as it is.
  EXPECT_EQ(nrvKrDerivsOver(&part.kr, lead), 0);
  EXPECT_EQ(part.kr.krLeadRows, lead);
  // A one-row df over all columns through the record's reader.
  Mat l((size_t)N, 0.0);
  l[0] = 1.0, l[N - 1] = -1.0;
  double v = 1.0, grad[2];
  LInferenceRec rec{};
  rec.rowCount = 1;
  rec.tTest = 1;
  rec.columnCount = N;
  rec.lMatrix = l.data();
  rec.varianceOut = &v;
  rec.covParmUsed = q;
  rec.asyCovMatrix = const_cast<double*>(W.data());
  rec.derivMatrices = part.ptr.data();
  rec.derivSource = &part.kr;
  rec.krGradient = grad;
  double df = 0;
  qortest::runInStep([&] { df = Satterthwaite(&rec); });
  EXPECT_EQ(part.kr.krLeadRows, 0);
  EXPECT_EQ(part.m[0], whole.m[0]);
  EXPECT_EQ(part.m[1], whole.m[1]);
  rec.derivMatrices = whole.ptr.data();
  rec.derivSource = nullptr;
  EXPECT_EQ(Satterthwaite(&rec), df);
}
