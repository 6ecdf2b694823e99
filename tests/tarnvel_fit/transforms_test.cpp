// The centering, threshold and scale transforms against the dense matrix
// products they stand for, on random fixtures.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "covariance/tvl_cov.h"
#include "loader/tvl_multinomial_rows.h"
#include "params/tvl_transforms.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace tarnvel_fit_transforms_test {

namespace {

using Dense = std::vector<std::vector<double>>;

// Row-wise packed lower triangle, with the larger index taken as the row: (2,1) and (1,2) both
// give 2 * 3 / 2 + 1 = 4.
int64_t at(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

Dense unpack(const std::vector<double>& p, int64_t n) {
  Dense d(n, std::vector<double>(n));
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j < n; j++) d[i][j] = p[at(i, j)];
  return d;
}

// Reads b[0] for the column count, so b needs at least one row.
Dense product(const Dense& a, const Dense& b) {
  const size_t n = a.size(), m = b[0].size(), k = b.size();
  Dense c(n, std::vector<double>(m, 0.0));
  for (size_t i = 0; i < n; i++)
    for (size_t j = 0; j < m; j++)
      for (size_t l = 0; l < k; l++) c[i][j] += a[i][l] * b[l][j];
  return c;
}

Dense transpose(const Dense& a) {
  Dense t(a[0].size(), std::vector<double>(a.size()));
  for (size_t i = 0; i < a.size(); i++)
    for (size_t j = 0; j < a[0].size(); j++) t[j][i] = a[i][j];
  return t;
}

// A random symmetric positive definite packed matrix.
std::vector<double> spd(int64_t n, std::mt19937& g) {
  std::normal_distribution<double> z;
  Dense a(n, std::vector<double>(n));
  for (auto& r : a)
    for (double& x : r) x = z(g);
  Dense s = product(a, transpose(a));
  std::vector<double> p((size_t)(n * (n + 1) / 2));
  // A A' alone can come close to singular; adding n to the diagonal keeps the smallest eigenvalue
  // at about n or above, so the comparisons stay well conditioned.
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j <= i; j++) p[at(i, j)] = s[i][j] + (i == j ? n : 0);
  return p;
}

// Compares the lower triangle only, as the packed form stores no other. The tolerance is absolute
// for entries below 1 and relative above: an entry of 200 with tol 1e-11 may differ by 2e-9.
void expectNear(const Dense& want, const std::vector<double>& packed, double tol, const char* what) {
  for (size_t i = 0; i < want.size(); i++)
    for (size_t j = 0; j <= i; j++) {
      const double w = want[i][j];
      EXPECT_NEAR(packed[at(i, j)], w, tol * std::max(1.0, std::fabs(w))) << what << " (" << i << "," << j << ")";
    }
}

// p columns with the intercept at column e (mean 0, scale 1), random means
// and scales elsewhere, and q' random-effect entries behind them.
struct Fixture {
  // The state holds raw pointers into standardization and mask, so neither vector may be resized
  // once the constructor has run; entries may still be changed in place. owned is declared ahead
  // of s because s is initialized from it.
  std::unique_ptr<TvlProcState> owned{new TvlProcState()};
  TvlProcState* s = owned.get();
  std::vector<double> standardization;
  std::vector<int8_t> mask;
  int64_t p, q;
  Fixture(int64_t p_, int64_t e, int64_t q_, std::mt19937& g, bool scaleOnly = false) : p(p_), q(q_) {
    std::uniform_real_distribution<double> u(0.5, 3.0);
    // All p + q means come first, then all p + q scales. With p = 5 and q = 3 the column means are
    // at 0 to 4, the random-effect means (left at 0) at 5 to 7, the column scales at 8 to 12 and
    // the random-effect scales at 13 to 15.
    standardization.assign((size_t)(2 * (p + q)), 0.0);
    for (int64_t j = 0; j < p; j++) {
      // Means fall between -1 and 1.5, so both signs occur; the scales stay at 0.5 or more, which
      // keeps K invertible.
      standardization[j] = j == e ? 0.0 : u(g) - 1.5;
      standardization[p + q + j] = j == e ? 1.0 : u(g);
    }
    for (int64_t j = 0; j < q; j++) standardization[2 * p + q + j] = 1.0;
    mask.assign((size_t)p, '1');
    s->xColumns = p;
    s->rank = (int32_t)p;
    s->subjectsTimesQ = q;
    s->standardization = standardization.data();
    s->pivotFlags = mask.data();
    s->interceptColumn = scaleOnly ? -1 : e;
    s->noIntercept = scaleOnly ? 1 : 0;
    s->transformRandomEntries = q;
    s->randomEffectRows = 1;
  }
  // K over the n entries the transforms see (the active columns, then q').
  Dense K() const {
    std::vector<int64_t> cols;
    for (int64_t j = 0; j < p; j++)
      if (!s->packedFixed || mask[j] == '1') cols.push_back(j);
    const int64_t r = (int64_t)cols.size(), n = r + q;
    Dense k(n, std::vector<double>(n, 0.0));
    int64_t e = -1;
    // e is the intercept's position among the kept columns, not its column number; it stays -1
    // without an intercept, and K is then diagonal.
    for (int64_t a = 0; a < r; a++)
      if (cols[a] == s->interceptColumn && !s->noIntercept) e = a;
    // K takes b to b*: slopes are multiplied by their scales and the intercept's row gathers the
    // means. For a slope of mean 2 and scale 4, b = (6, 2) gives b* = (6 + 2 * 2, 4 * 2) = (10,
    // 8).
    for (int64_t a = 0; a < n; a++) {
      const double m = a < r ? standardization[cols[a]] : 0.0;
      const double sc = a < r ? standardization[p + q + cols[a]] : 1.0;
      k[a][a] = a == e ? 1.0 : sc;
      if (e >= 0 && a != e) k[e][a] = m;
    }
    return k;
  }
};

// Gauss-Jordan elimination with row pivoting on a copy of the argument. A singular matrix is not
// detected and would divide by zero.
Dense inverse(Dense a) {
  const size_t n = a.size();
  Dense inv(n, std::vector<double>(n, 0.0));
  for (size_t i = 0; i < n; i++) inv[i][i] = 1;
  for (size_t c = 0; c < n; c++) {
    size_t piv = c;
    for (size_t r = c + 1; r < n; r++)
      if (std::fabs(a[r][c]) > std::fabs(a[piv][c])) piv = r;
    std::swap(a[c], a[piv]);
    std::swap(inv[c], inv[piv]);
    // Copied first, because the loop overwrites a[c][c] while later columns still need the
    // divisor; f below is held for the same reason.
    const double d = a[c][c];
    for (size_t j = 0; j < n; j++) a[c][j] /= d, inv[c][j] /= d;
    for (size_t r = 0; r < n; r++)
      if (r != c) {
        const double f = a[r][c];
        for (size_t j = 0; j < n; j++) a[r][j] -= f * a[c][j], inv[r][j] -= f * inv[c][j];
      }
  }
  return inv;
}

TEST(TarnvelTransforms, CenteringMatchesTheDenseProductsAndRoundTrips) {
  std::mt19937 g(20261229);
  std::normal_distribution<double> z;
  // In turn: intercept first and no random effects, intercept in the middle with three, scaling
  // without centering, and a dropped column.
  struct Case {
    int64_t p, e, q;
    bool scaleOnly, packed;
  } cases[] = {{4, 0, 0, false, false}, {5, 2, 3, false, false}, {5, 2, 3, true, false}, {6, 1, 2, false, true}};
  for (const Case& c : cases) {
    Fixture f(c.p, c.e, c.q, g, c.scaleOnly);
    if (c.packed) {
      // Must precede f.K(), which leaves out masked columns only when packedFixed is set. The
      // standardization keeps its stride of p + q = 8 while the operands shrink to 5 + 2 = 7
      // entries.
      f.mask[4] = '0';  // a singular column drops out of the packed operands
      f.s->packedFixed = 1;
      f.s->rank = (int32_t)c.p - 1;
    }
    const Dense K = f.K();
    const Dense Ki = inverse(K);
    const int64_t n = (int64_t)K.size();
    // Vectors: b = K^-1 b*, and back.
    std::vector<double> v((size_t)n), v0;
    for (double& x : v) x = z(g);
    v0 = v;
    tvlltv(f.s, v.data());
    for (int64_t i = 0; i < n; i++) {
      double want = 0;
      for (int64_t j = 0; j < n; j++) want += Ki[i][j] * v0[j];
      EXPECT_NEAR(v[i], want, 1e-12 * std::max(1.0, std::fabs(want))) << "vector " << i;
    }
    // The round trip alone would also pass for two wrong transforms that undo each other; the
    // dense comparison before it rules that out.
    tvllitv(f.s, v.data());
    for (int64_t i = 0; i < n; i++) EXPECT_NEAR(v[i], v0[i], 1e-12 * std::max(1.0, std::fabs(v0[i])));
    // Covariances: V = K^-1 V* K^-T, and back.
    std::vector<double> V = spd(n, g), V0 = V;
    tvlltm(f.s, V.data());
    expectNear(product(product(Ki, unpack(V0, n)), transpose(Ki)), V, 1e-11, "covariance");
    tvllitm(f.s, V.data());
    expectNear(unpack(V0, n), V, 1e-11, "covariance round trip");
    // Second derivatives: H = K' H* K.
    std::vector<double> H = spd(n, g), H0 = H;
    // Since b* = K b, the chain rule puts K on both sides here, where the covariance takes its
    // inverse.
    tvllipm(f.s, H.data());
    expectNear(product(product(transpose(K), unpack(H0, n)), K), H, 1e-11, "Hessian");
  }
}

TEST(TarnvelTransforms, ThresholdHessianIsDTransposedHD) {
  std::mt19937 g(7);
  TvlProcState state{};
  TvlMultinomialRec m{};
  m.categories = 4;  // three thresholds
  state.multinomialRec = &m;
  TvlParmBlock pb{};
  pb.parmCount = 5;  // and two slopes: the cross rows
  state.parmBlock = &pb;
  const int64_t n = 5, L = 3;
  std::vector<double> H = spd(n, g), H0 = H;
  tvlcitm(&state, H.data());
  // D: the increments delta = D theta; the full matrix is diag(D, I).
  Dense D(n, std::vector<double>(n, 0.0));
  for (int64_t i = 0; i < n; i++) D[i][i] = 1;
  for (int64_t i = 1; i < L; i++) D[i][i - 1] = -1;
  expectNear(product(product(transpose(D), unpack(H0, n)), D), H, 1e-12, "threshold Hessian");
  // The vector goes the other way, from increments to thresholds by running sums: 0.5, 0.5 + 1 =
  // 1.5, 1.5 + 2 = 3.5. The fourth entry lies past the three thresholds and must stay 7.
  std::vector<double> v = {0.5, 1.0, 2.0, 7.0};
  tvlctv(&state, v.data());
  EXPECT_EQ(v, (std::vector<double>{0.5, 1.5, 3.5, 7.0}));
}

TEST(TarnvelTransforms, ScaleProfilingDividesByTheScaleKindAndRestores) {
  TvlProcState state{};
  TvlCovParm c[3]{};
  c[0].scaleKind = 0;
  c[1].scaleKind = 1;
  c[2].scaleKind = 2;
  c[0].next = &c[1];
  c[1].next = &c[2];
  // The first three entries pair with the list c in order; the fourth is the profiled scale and
  // has no record there.
  std::vector<double> theta = {0.3, 8.0, 6.0, 4.0}, point(6, 0.0);
  TvlParmBlock pb{};
  pb.point = point.data();
  state.parmBlock = &pb;
  state.covParmList = &c[0];
  state.covParmVector = theta.data();
  state.covParmCount = 3;
  state.scaleHandling = 2;
  state.profiledParmCount = 1;
  state.fixedInPoint = 1;
  state.fixedInPointCount = 2;
  // With a scale of 4, kind 0 keeps 0.3, kind 1 divides by the scale (8 / 4 = 2) and kind 2 by its
  // square root (6 / 2 = 3); the scale's own entry stays 4.
  tvlsth(&state, 4, 'r', 1, 4.0);
  EXPECT_EQ(theta, (std::vector<double>{0.3, 2.0, 3.0, 4.0}));
  EXPECT_EQ(state.profiledForm, 1);
  // theta lands behind the two fixed effects, which keep their zeros.
  EXPECT_EQ(point, (std::vector<double>{0, 0, 0.3, 2.0, 3.0, 4.0}));
  // Multiplies back by the same factors, so it has to be given the scale that was divided out.
  tvlsth(&state, 4, 'm', 0, 4.0);
  EXPECT_EQ(theta, (std::vector<double>{0.3, 8.0, 6.0, 4.0}));
  EXPECT_EQ(state.profiledForm, 0);
  // A scale of exactly 1 leaves theta alone but still sets the form.
  tvlsth(&state, 4, 'r', 0, 1.0);
  EXPECT_EQ(theta[1], 8.0);
  EXPECT_EQ(state.profiledForm, 1);
}

}  // namespace

}  // namespace tarnvel_fit_transforms_test
