// The fixed-effects inference inputs of a mixed model, computed densely from
// its data and the reference REML covariance parameters: V, the generalized
// inverse C of X'V^-1X, the estimates, the derivatives C X'V^-1 V_j V^-1 X C
// of C, the inverse W of the expected REML information and the Kenward-Roger
// adjusted covariance C + 2 C Lambda C. Independent of the code under test:
// plain loops and a dense sweep.
#pragma once
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace remlref {

using Matrix = std::vector<double>;  // dense, row after row

struct Fit {
  int p = 0;
  int n = 0;
  std::vector<double> beta;
  Matrix C, CA;                  // dense p x p: unadjusted and adjusted covariance
  std::vector<Matrix> derivs;    // dense p x p per covariance parameter
  Matrix W;                      // dense q x q
  double errorDf = 0;
  int q() const { return (int)derivs.size(); }
};

inline Matrix multiply(const Matrix& A, const Matrix& B, int m, int k, int n) {
  Matrix R((size_t)m * n, 0.0);
  for (int i = 0; i < m; i++)
    for (int l = 0; l < k; l++) {
      const double a = A[(size_t)i * k + l];
      if (a == 0) continue;
      for (int j = 0; j < n; j++) R[(size_t)i * n + j] += a * B[(size_t)l * n + j];
    }
  return R;
}

inline Matrix transpose(const Matrix& A, int m, int n) {
  Matrix T((size_t)m * n);
  for (int i = 0; i < m; i++)
    for (int j = 0; j < n; j++) T[(size_t)j * m + i] = A[(size_t)i * n + j];
  return T;
}

// Generalized inverse of a symmetric matrix by sweeping every pivot whose
// diagonal passes tol relative to its original value; unswept rows and
// columns become 0. Returns the rank.
inline int sweepInverse(Matrix& A, int n, double tol = 1e-9) {
  std::vector<double> d0(n);
  for (int i = 0; i < n; i++) d0[i] = std::fabs(A[(size_t)i * n + i]);
  std::vector<bool> swept(n, false);
  int rank = 0;
  for (int k = 0; k < n; k++) {
    const double piv = A[(size_t)k * n + k];
    if (!(d0[k] > 0) || std::fabs(piv) <= tol * d0[k]) continue;
    swept[k] = true;
    rank++;
    for (int i = 0; i < n; i++) {
      if (i == k) continue;
      const double aik = A[(size_t)i * n + k];
      if (aik == 0) continue;
      for (int j = 0; j < n; j++)
        if (j != k) A[(size_t)i * n + j] -= aik * A[(size_t)k * n + j] / piv;
    }
    for (int j = 0; j < n; j++)
      if (j != k) {
        A[(size_t)k * n + j] /= piv;
        A[(size_t)j * n + k] /= piv;
      }
    A[(size_t)k * n + k] = -1 / piv;
  }
  // The sweep leaves -inverse on the swept block.
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) {
      double& a = A[(size_t)i * n + j];
      a = swept[i] && swept[j] ? -a : 0.0;
    }
  return rank;
}

inline std::vector<double> pack(const Matrix& A, int n) {
  std::vector<double> out;
  for (int i = 0; i < n; i++)
    for (int j = 0; j <= i; j++) out.push_back(A[(size_t)i * n + j]);
  return out;
}

inline double trace(const Matrix& A, int n) {
  double t = 0;
  for (int i = 0; i < n; i++) t += A[(size_t)i * n + i];
  return t;
}

// A model: the design, the response, and V = sum_j theta_j V_j.
struct Model {
  int n = 0, p = 0;
  Matrix X;
  std::vector<double> y;
  std::vector<Matrix> Vj;       // n x n, the derivative of V in theta_j
  std::vector<double> theta;
};

inline Fit solve(const Model& M) {
  const int n = M.n, p = M.p, q = (int)M.Vj.size();
  Matrix V((size_t)n * n, 0.0);
  for (int j = 0; j < q; j++)
    for (size_t e = 0; e < V.size(); e++) V[e] += M.theta[(size_t)j] * M.Vj[(size_t)j][e];
  Matrix Vi = V;
  sweepInverse(Vi, n, 1e-12);
  const Matrix Xt = transpose(M.X, n, p);
  const Matrix ViX = multiply(Vi, M.X, n, n, p);
  Matrix C = multiply(Xt, ViX, p, n, p);
  const int rank = sweepInverse(C, p);
  Fit f;
  f.p = p;
  f.n = n;
  f.errorDf = n - rank;
  const Matrix Viy = multiply(Vi, M.y, n, n, 1);
  const Matrix XtViy = multiply(Xt, Viy, p, n, 1);
  f.beta = multiply(C, XtViy, p, p, 1);
  f.C = C;
  // P_j = X'V^-1 V_j V^-1 X; the derivative of C is -C P_j C.
  const Matrix ViXt = transpose(ViX, n, p);
  std::vector<Matrix> P((size_t)q), VjViX((size_t)q);
  for (int j = 0; j < q; j++) {
    VjViX[(size_t)j] = multiply(M.Vj[(size_t)j], ViX, n, n, p);
    P[(size_t)j] = multiply(ViXt, VjViX[(size_t)j], p, n, p);
    f.derivs.push_back(multiply(multiply(C, P[(size_t)j], p, p, p), C, p, p, p));
  }
  // Expected REML information: 1/2 tr(Pi V_i Pi V_j), Pi = V^-1 - V^-1 X C X' V^-1.
  Matrix Pi = multiply(multiply(ViX, C, n, p, p), ViXt, n, p, n);
  for (size_t e = 0; e < Pi.size(); e++) Pi[e] = Vi[e] - Pi[e];
  std::vector<Matrix> PiVj((size_t)q);
  for (int j = 0; j < q; j++) PiVj[(size_t)j] = multiply(Pi, M.Vj[(size_t)j], n, n, n);
  Matrix I((size_t)q * q);
  for (int i = 0; i < q; i++)
    for (int j = 0; j < q; j++) {
      double t = 0;
      for (int a = 0; a < n; a++)
        for (int b = 0; b < n; b++) t += PiVj[(size_t)i][(size_t)a * n + b] * PiVj[(size_t)j][(size_t)b * n + a];
      I[(size_t)i * q + j] = 0.5 * t;
    }
  f.W = I;
  sweepInverse(f.W, q, 1e-14);
  // Lambda = sum_ij w_ij (Q_ij - P_i C P_j), Q_ij = X'V^-1 V_i V^-1 V_j V^-1 X.
  Matrix Lambda((size_t)p * p, 0.0);
  for (int i = 0; i < q; i++) {
    const Matrix ViVjViX = multiply(Vi, VjViX[(size_t)i], n, n, p);  // V^-1 V_i V^-1 X
    for (int j = 0; j < q; j++) {
      const double w = f.W[(size_t)i * q + j];
      const Matrix Q = multiply(transpose(ViVjViX, n, p), VjViX[(size_t)j], p, n, p);
      const Matrix PCP = multiply(multiply(P[(size_t)i], C, p, p, p), P[(size_t)j], p, p, p);
      for (size_t e = 0; e < Lambda.size(); e++) Lambda[e] += w * (Q[e] - PCP[e]);
    }
  }
  const Matrix CLC = multiply(multiply(C, Lambda, p, p, p), C, p, p, p);
  f.CA = C;
  for (size_t e = 0; e < CLC.size(); e++) f.CA[e] += 2 * CLC[e];
  return f;
}

// Level indexes of a text column, levels in byte order.
inline std::vector<int> levelsOf(const std::vector<std::string>& values, int* count) {
  std::set<std::string> s(values.begin(), values.end());
  std::map<std::string, int> index;
  for (const auto& v : s) index.emplace(v, (int)index.size());
  *count = (int)s.size();
  std::vector<int> out;
  for (const auto& v : values) out.push_back(index[v]);
  return out;
}

// The indicator columns of an effect (first factor slowest) for each row.
inline Matrix indicators(const std::vector<std::vector<int>>& factors, const std::vector<int>& counts, int n,
                         int* columns) {
  int c = 1;
  for (int k : counts) c *= k;
  *columns = c;
  Matrix Z((size_t)n * c, 0.0);
  for (int r = 0; r < n; r++) {
    int col = 0;
    for (size_t f = 0; f < factors.size(); f++) col = col * counts[f] + factors[f][(size_t)r];
    Z[(size_t)r * c + col] = 1;
  }
  return Z;
}

inline Matrix outer(const Matrix& Z, int n, int c) { return multiply(Z, transpose(Z, n, c), n, c, n); }

inline Matrix identity(int n) {
  Matrix I((size_t)n * n, 0.0);
  for (int i = 0; i < n; i++) I[(size_t)i * n + i] = 1;
  return I;
}

// Appends the columns of B (n x c) to A (n x p).
inline void appendColumns(Matrix& A, int n, int& p, const Matrix& B, int c) {
  Matrix R((size_t)n * (p + c));
  for (int r = 0; r < n; r++) {
    for (int j = 0; j < p; j++) R[(size_t)r * (p + c) + j] = A[(size_t)r * p + j];
    for (int j = 0; j < c; j++) R[(size_t)r * (p + c) + p + j] = B[(size_t)r * c + j];
  }
  A = R;
  p += c;
}

}  // namespace remlref
