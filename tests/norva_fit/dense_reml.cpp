/*
 * Evaluates a Gaussian variance-component likelihood and its first two derivatives by plain dense
 * algebra. Build sums theta into V, inverts it by Cholesky and forms P and Py. The objective and
 * the derivatives each run Build afresh, so no state carries over between calls, and derivatives
 * expects a theta at which objective succeeds. The free functions at the end make indicator,
 * outer-product and identity matrices.
 */
#include "dense_reml.h"

#include <cmath>
#include <map>

namespace fittest {
namespace {

// Inverse and log determinant of a symmetric positive definite matrix by
// Cholesky; false when it is not positive definite.
bool InverseSpd(Matrix a, Matrix* inv, double* logDet) {
  int n = (int)a.size();
  Matrix L(n, std::vector<double>(n, 0.0));
  double ld = 0;
  // Column j of L comes from the columns before it, reading just the lower triangle of a. The log
  // determinant is twice the sum of the logs of L's diagonal: diag(4, 9) gives 2 log 2 + 2 log 3 =
  // log 36.
  for (int j = 0; j < n; j++) {
    double s = a[j][j];
    for (int k = 0; k < j; k++) s -= L[j][k] * L[j][k];
    // Written as a negation so that a NaN pivot is rejected too.
    if (!(s > 0)) return false;
    L[j][j] = std::sqrt(s);
    ld += 2 * std::log(L[j][j]);
    for (int i = j + 1; i < n; i++) {
      double t = a[i][j];
      for (int k = 0; k < j; k++) t -= L[i][k] * L[j][k];
      L[i][j] = t / L[j][j];
    }
  }
  // Inverse of L, then L^-T L^-1.
  Matrix Li(n, std::vector<double>(n, 0.0));
  for (int i = 0; i < n; i++) {
    Li[i][i] = 1 / L[i][i];
    for (int j = 0; j < i; j++) {
      double s = 0;
      for (int k = j; k < i; k++) s -= L[i][k] * Li[k][j];
      Li[i][j] = s / L[i][i];
    }
  }
  inv->assign(n, std::vector<double>(n, 0.0));
  for (int i = 0; i < n; i++)
    for (int j = 0; j <= i; j++) {
      double s = 0;
      // Li[k][i] is zero for k < i, so the sum can start at i.
      for (int k = i; k < n; k++) s += Li[k][i] * Li[k][j];
      (*inv)[i][j] = (*inv)[j][i] = s;
    }
  *logDet = ld;
  return true;
}

Matrix Mul(const Matrix& a, const Matrix& b) {
  size_t n = a.size(), m = b[0].size(), k = b.size();
  Matrix c(n, std::vector<double>(m, 0.0));
  for (size_t i = 0; i < n; i++)
    for (size_t l = 0; l < k; l++) {
      double v = a[i][l];
      if (v == 0) continue;
      for (size_t j = 0; j < m; j++) c[i][j] += v * b[l][j];
    }
  return c;
}

Matrix Transpose(const Matrix& a) {
  Matrix t(a[0].size(), std::vector<double>(a.size()));
  for (size_t i = 0; i < a.size(); i++)
    for (size_t j = 0; j < a[0].size(); j++) t[j][i] = a[i][j];
  return t;
}

struct Pieces {
  Matrix P, Vinv;
  double logDetV, logDetXVX;
  std::vector<double> Py, Vr;
};

bool Build(const DenseModel& m, const double* theta, Pieces* out) {
  int n = m.n();
  Matrix V(n, std::vector<double>(n, 0.0));
  for (size_t i = 0; i < m.Vi.size(); i++)
    for (int r = 0; r < n; r++)
      for (int c = 0; c < n; c++) V[r][c] += theta[i] * m.Vi[i][r][c];
  if (!InverseSpd(V, &out->Vinv, &out->logDetV)) return false;
  Matrix VX = Mul(out->Vinv, m.X);
  Matrix XVX = Mul(Transpose(m.X), VX);
  Matrix XVXi;
  // Needs X of full column rank; dependent columns leave a zero pivot, up to rounding.
  if (!InverseSpd(XVX, &XVXi, &out->logDetXVX)) return false;
  // V^-1 is symmetric, so Transpose(VX) is X'V^-1.
  Matrix corr = Mul(Mul(VX, XVXi), Transpose(VX));
  out->P = out->Vinv;
  for (int r = 0; r < n; r++)
    for (int c = 0; c < n; c++) out->P[r][c] -= corr[r][c];
  out->Py.assign(n, 0.0);
  for (int r = 0; r < n; r++)
    for (int c = 0; c < n; c++) out->Py[r] += out->P[r][c] * m.y[c];
  return true;
}

}  // namespace

bool DenseModel::objective(const double* theta, double* value) const {
  Pieces p;
  if (!Build(*this, theta, &p)) return false;
  double q = 0;
  // y'Py equals r'V^-1 r at the GLS estimate, so both likelihoods share this term.
  for (int i = 0; i < n(); i++) q += y[i] * p.Py[i];
  *value = p.logDetV + q + (reml ? p.logDetXVX : 0.0);
  return true;
}

void DenseModel::derivatives(const double* theta, double* grad, double* hess) const {
  Pieces p;
  Build(*this, theta, &p);
  // The derivative of log|V| is tr(V^-1 Vi); adding log|X'V^-1 X| replaces V^-1 by P. The
  // quadratic term uses P in both cases.
  const Matrix& W = reml ? p.P : p.Vinv;  // the trace matrix
  int k = (int)Vi.size(), N = n();
  std::vector<Matrix> WV(k);
  std::vector<std::vector<double>> ViPy(k, std::vector<double>(N, 0.0));
  for (int i = 0; i < k; i++) {
    WV[i] = Mul(W, Vi[i]);
    for (int r = 0; r < N; r++)
      for (int c = 0; c < N; c++) ViPy[i][r] += Vi[i][r][c] * p.Py[c];
  }
  for (int i = 0; i < k; i++) {
    double tr = 0, q = 0;
    for (int r = 0; r < N; r++) tr += WV[i][r][r];
    for (int r = 0; r < N; r++) q += p.Py[r] * ViPy[i][r];
    grad[i] = tr - q;
  }
  for (int i = 0; i < k; i++)
    for (int j = 0; j <= i; j++) {
      double tr = 0;
      for (int r = 0; r < N; r++)
        for (int c = 0; c < N; c++) tr += WV[i][r][c] * WV[j][c][r];
      double q = 0;
      for (int r = 0; r < N; r++) {
        double s = 0;
        for (int c = 0; c < N; c++) s += p.P[r][c] * ViPy[j][c];
        q += ViPy[i][r] * s;
      }
      // From dP = -P Vi P. Packed by rows: (2, 1) lands at 2 * 3 / 2 + 1 = 4.
      hess[i * (i + 1) / 2 + j] = -tr + 2 * q;
    }
}

Matrix indicators(const std::vector<std::string>& keys) {
  std::map<std::string, int> index;
  // emplace leaves a repeated key's column unchanged.
  for (const std::string& k : keys) index.emplace(k, (int)index.size());
  Matrix Z(keys.size(), std::vector<double>(index.size(), 0.0));
  for (size_t i = 0; i < keys.size(); i++) Z[i][index[keys[i]]] = 1;
  return Z;
}

Matrix outer(const Matrix& Z) { return Mul(Z, Transpose(Z)); }

Matrix identity(int n) {
  Matrix I(n, std::vector<double>(n, 0.0));
  for (int i = 0; i < n; i++) I[i][i] = 1;
  return I;
}

}  // namespace fittest
