/*
 * Finds a REML optimum with plain dense algebra. Each Newton pass goes from the parameters to
 * V^-1, then to the projection P with beta and covb, and then through the products P V_k and V_k P
 * y to the gradient, the Hessian and the step. denseInverse serves all three inversions of a pass:
 * the blocks of V, X'V^-1 X and the Hessian. No state is kept between calls, and the start vector
 * is taken by value, so the caller's copy stays as it was.
 */
#include "dense_reml.h"

#include <algorithm>
#include <cmath>

namespace infltest {

namespace {

DenseMatrix Zeros(size_t r, size_t c) { return DenseMatrix(r, std::vector<double>(c, 0.0)); }

}  // namespace

DenseMatrix denseInverse(DenseMatrix a, double* logDet) {
  const size_t n = a.size();
  DenseMatrix inv = Zeros(n, n);
  for (size_t i = 0; i < n; i++) inv[i][i] = 1;
  double ld = 0;
  for (size_t k = 0; k < n; k++) {
    size_t piv = k;
    for (size_t i = k + 1; i < n; i++)
      if (std::fabs(a[i][k]) > std::fabs(a[piv][k])) piv = i;
    // Both matrices take the same row swap, so inv ends as the inverse of the original a, not of a
    // permuted one. For {{0, 2}, {4, 0}} the swap makes the pivots 4 and 2, and ld becomes log 8;
    // the sign of the determinant is lost in fabs.
    std::swap(a[k], a[piv]);
    std::swap(inv[k], inv[piv]);
    const double d = a[k][k];
    ld += std::log(std::fabs(d));
    for (size_t j = 0; j < n; j++) a[k][j] /= d, inv[k][j] /= d;
    for (size_t i = 0; i < n; i++) {
      if (i == k || a[i][k] == 0) continue;
      // f has to be a copy: the loop below sets a[i][k] to zero when j reaches k, while later
      // columns still need the factor.
      const double f = a[i][k];
      for (size_t j = 0; j < n; j++) a[i][j] -= f * a[k][j], inv[i][j] -= f * inv[k][j];
    }
  }
  if (logDet) *logDet = ld;
  return inv;
}

// -2 log restricted likelihood: gradient tr(P V_k) - y'P V_k P y, observed
// Hessian -tr(P V_k P V_l) + 2 y'P V_k P V_l P y, P the REML projection.
RemlOptimum denseRemlOptimum(const LinearCovModel& m, std::vector<double> p) {
  const size_t n = m.y.size(), q = m.X[0].size(), K = m.dV.size();
  RemlOptimum o;
  // Once a step is below 1e-12 one more takes the parameters to rounding level.
  for (int it = 0, past = 0; it < 40 && past < 2; it++) {
    DenseMatrix Vinv = Zeros(n, n);
    // first holds one entry more than there are blocks, the last being n. Entries of Vinv between
    // blocks stay 0, which the product with X below uses to skip them.
    for (size_t s = 0; s + 1 < m.first.size(); s++) {
      const size_t a0 = m.first[s], len = m.first[s + 1] - a0;
      DenseMatrix Vs = Zeros(len, len);
      for (size_t a = 0; a < len; a++)
        for (size_t b = 0; b < len; b++)
          for (size_t k = 0; k < K; k++) Vs[a][b] += p[k] * m.dV[k][a0 + a][a0 + b];
      const DenseMatrix Vi = denseInverse(Vs);
      for (size_t a = 0; a < len; a++)
        for (size_t b = 0; b < len; b++) Vinv[a0 + a][a0 + b] = Vi[a][b];
    }
    DenseMatrix VX = Zeros(n, q), XVX = Zeros(q, q);
    for (size_t a = 0; a < n; a++)
      for (size_t b = 0; b < n; b++)
        if (Vinv[a][b] != 0)
          for (size_t j = 0; j < q; j++) VX[a][j] += Vinv[a][b] * m.X[b][j];
    for (size_t a = 0; a < n; a++)
      for (size_t i = 0; i < q; i++)
        for (size_t j = 0; j < q; j++) XVX[i][j] += m.X[a][i] * VX[a][j];
    o.covb = denseInverse(XVX);
    DenseMatrix VXC = Zeros(n, q);
    for (size_t a = 0; a < n; a++)
      for (size_t i = 0; i < q; i++)
        for (size_t j = 0; j < q; j++) VXC[a][j] += VX[a][i] * o.covb[i][j];
    DenseMatrix P = Vinv;
    for (size_t a = 0; a < n; a++)
      for (size_t b = 0; b < n; b++)
        for (size_t j = 0; j < q; j++) P[a][b] -= VXC[a][j] * VX[b][j];
    o.beta.assign(q, 0.0);
    for (size_t a = 0; a < n; a++)
      for (size_t j = 0; j < q; j++) o.beta[j] += VXC[a][j] * m.y[a];
    std::vector<double> Py(n, 0.0);
    for (size_t a = 0; a < n; a++)
      for (size_t b = 0; b < n; b++) Py[a] += P[a][b] * m.y[b];
    // M_k = P V_k and V_k P y.
    std::vector<DenseMatrix> M(K, Zeros(n, n));
    std::vector<std::vector<double>> VkPy(K, std::vector<double>(n, 0.0));
    for (size_t k = 0; k < K; k++)
      for (size_t a = 0; a < n; a++)
        for (size_t b = 0; b < n; b++) {
          const double v = m.dV[k][a][b];
          if (v == 0) continue;
          VkPy[k][a] += v * Py[b];
          for (size_t c = 0; c < n; c++) M[k][c][b] += P[c][a] * v;
        }
    std::vector<double> g(K, 0.0);
    DenseMatrix H = Zeros(K, K);
    for (size_t k = 0; k < K; k++) {
      // The trace and the quadratic form are summed together, since both run over the same rows.
      for (size_t a = 0; a < n; a++) g[k] += M[k][a][a] - Py[a] * VkPy[k][a];
      for (size_t l = 0; l <= k; l++) {
        double tr = 0, quad = 0;
        for (size_t a = 0; a < n; a++)
          for (size_t b = 0; b < n; b++) tr += M[k][a][b] * M[l][b][a], quad += VkPy[k][a] * P[a][b] * VkPy[l][b];
        H[k][l] = H[l][k] = -tr + 2 * quad;
      }
    }
    const DenseMatrix Hi = denseInverse(H);
    o.lastStep = 0;
    for (size_t k = 0; k < K; k++) {
      double step = 0;
      for (size_t l = 0; l < K; l++) step += Hi[k][l] * g[l];
      p[k] -= step;
      // The change is measured against the updated parameter; the floor 1e-300 keeps a parameter
      // of exactly 0 from dividing by zero.
      o.lastStep = std::max(o.lastStep, std::fabs(step) / std::max(std::fabs(p[k]), 1e-300));
    }
    if (o.lastStep < 1e-12) past++;
  }
  // beta and covb were computed before the last step was taken, so they belong to the parameters
  // one step earlier than theta. The extra pass after convergence makes that difference
  // negligible.
  o.theta = p;
  return o;
}

}  // namespace infltest
