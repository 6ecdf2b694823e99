// Small matrix helpers for the dense-kernel tests: random matrices, packed and
// dense conversions, and an independent solve in long double.
#pragma once
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace linalgtest {

inline int64_t Pos(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

// Dense n x n (row after row) from packed symmetric storage, and back.
inline std::vector<double> Unpack(const std::vector<double>& p, int n) {
  std::vector<double> d((size_t)n * n);
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) d[(size_t)i * n + j] = p[Pos(i, j)];
  return d;
}
inline std::vector<double> Pack(const std::vector<double>& d, int n) {
  std::vector<double> p((size_t)n * (n + 1) / 2);
  for (int i = 0; i < n; i++)
    for (int j = 0; j <= i; j++) p[Pos(i, j)] = d[(size_t)i * n + j];
  return p;
}

inline std::vector<double> RandomVector(std::mt19937_64& g, size_t n, double lo = -1.0, double hi = 1.0) {
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<double> v(n);
  for (auto& x : v) x = u(g);
  return v;
}

// Dense product C = A (m x k) B (k x n) in long double.
std::vector<double> Multiply(const std::vector<double>& A, const std::vector<double>& B, int m, int k, int n);

inline std::vector<double> Transpose(const std::vector<double>& A, int m, int n) {
  std::vector<double> T((size_t)m * n);
  for (int i = 0; i < m; i++)
    for (int j = 0; j < n; j++) T[(size_t)j * m + i] = A[(size_t)i * n + j];
  return T;
}

// Packed symmetric positive definite matrix X'X / rows + shift of random rows.
inline std::vector<double> RandomSpd(std::mt19937_64& g, int n, double shift = 0.5) {
  int rows = n + 5;
  std::vector<double> X = RandomVector(g, (size_t)rows * n);
  std::vector<double> d = Multiply(Transpose(X, rows, n), X, n, rows, n);
  for (int i = 0; i < n; i++) d[(size_t)i * n + i] += shift;
  return Pack(d, n);
}

// Random orthogonal n x n matrix (row after row): Gram-Schmidt in long double.
inline std::vector<double> RandomOrthogonal(std::mt19937_64& g, int n) {
  std::vector<long double> Q((size_t)n * n);
  std::normal_distribution<double> nd;
  for (int c = 0; c < n; c++) {
    for (int r = 0; r < n; r++) Q[(size_t)r * n + c] = nd(g);
    for (int pass = 0; pass < 2; pass++)
      for (int p = 0; p < c; p++) {
        long double dot = 0;
        for (int r = 0; r < n; r++) dot += Q[(size_t)r * n + c] * Q[(size_t)r * n + p];
        for (int r = 0; r < n; r++) Q[(size_t)r * n + c] -= dot * Q[(size_t)r * n + p];
      }
    long double nrm = 0;
    for (int r = 0; r < n; r++) nrm += Q[(size_t)r * n + c] * Q[(size_t)r * n + c];
    nrm = std::sqrt(nrm);
    for (int r = 0; r < n; r++) Q[(size_t)r * n + c] /= nrm;
  }
  return std::vector<double>(Q.begin(), Q.end());
}

// Packed Q diag(values) Q'.
inline std::vector<double> FromBasis(const std::vector<double>& Q, const std::vector<double>& values) {
  int n = (int)values.size();
  std::vector<double> d((size_t)n * n);
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) {
      long double s = 0;
      for (int k = 0; k < n; k++) s += (long double)Q[(size_t)i * n + k] * values[k] * Q[(size_t)j * n + k];
      d[(size_t)i * n + j] = (double)s;
    }
  return Pack(d, n);
}

// Random symmetric matrix with the given eigenvalues.
inline std::vector<double> WithEigenvalues(std::mt19937_64& g, const std::vector<double>& values) {
  return FromBasis(RandomOrthogonal(g, (int)values.size()), values);
}

// Symmetric test matrices (packed): random orders 2 to 40, diagonal, identity,
// repeated eigenvalues, rank-deficient and zero.
struct SymmetricFixture {
  std::string name;
  int n;
  std::vector<double> packed;
};
inline std::vector<SymmetricFixture> SymmetricFixtureSet() {
  std::mt19937_64 g(2024);
  std::vector<SymmetricFixture> f;
  for (int n : {2, 3, 5, 8, 13, 21, 40}) {
    std::vector<double> d = RandomVector(g, (size_t)n * n);
    for (int i = 0; i < n; i++)
      for (int j = 0; j < i; j++) d[(size_t)j * n + i] = d[(size_t)i * n + j];
    f.push_back({"random" + std::to_string(n), n, Pack(d, n)});
  }
  std::vector<double> diag(16, 0.0), id(25, 0.0);
  const double dv[4] = {1, -3, 2, 0.5};
  for (int i = 0; i < 4; i++) diag[i * 4 + i] = dv[i];
  for (int i = 0; i < 5; i++) id[i * 5 + i] = 1;
  f.push_back({"diagonal", 4, Pack(diag, 4)});
  f.push_back({"identity", 5, Pack(id, 5)});
  f.push_back({"repeated", 7, WithEigenvalues(g, {3, 3, 3, -1, 2, 2, 0.25})});
  f.push_back({"rankDeficient", 6, WithEigenvalues(g, {4, 1, 0, 0, 0, 2})});
  f.push_back({"zero", 4, std::vector<double>(10, 0.0)});
  return f;
}

// Inverse of a dense matrix by Gauss-Jordan with partial pivoting in long
// double: an independent reference for the sweep.
std::vector<double> InverseReference(const std::vector<double>& A, int n, long double* logAbsDet);

inline double MaxAbs(const std::vector<double>& v) {
  double m = 0;
  for (double x : v) m = std::fmax(m, std::fabs(x));
  return m;
}
inline double MaxAbsDiff(const std::vector<double>& a, const std::vector<double>& b) {
  double m = 0;
  for (size_t i = 0; i < a.size(); i++) m = std::fmax(m, std::fabs(a[i] - b[i]));
  return m;
}

}  // namespace linalgtest
