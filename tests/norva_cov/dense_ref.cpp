/*
 * Plain full-matrix arithmetic to hold packed kernels against. unpack and diagonalMatrix build
 * full matrices, and multiply, transpose and inverse combine them, each returning a new matrix and
 * leaving the caller's arguments unchanged.
 */
#include "dense_ref.h"

#include <cmath>
#include <utility>

namespace covtest {

Dense unpack(const double* S, int n) {
  Dense F(n, std::vector<double>(n, 0.0));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) F[i][j] = F[j][i] = S[(long)i * (i + 1) / 2 + j];
  // Reads the packed lower rows and fills both triangles: element (2,1) is at 2*3/2 + 1 = 4.
  return F;
}

Dense diagonalMatrix(const double* d, int n) {
  Dense F(n, std::vector<double>(n, 0.0));
  for (int i = 0; i < n; ++i) F[i][i] = d[i];
  return F;
}

Dense multiply(const Dense& A, const Dense& B) {
  size_t n = A.size(), m = B.empty() ? 0 : B[0].size(), k = B.size();
  Dense C(n, std::vector<double>(m, 0.0));
  for (size_t i = 0; i < n; ++i)
    for (size_t l = 0; l < k; ++l)
      for (size_t j = 0; j < m; ++j) C[i][j] += A[i][l] * B[l][j];
  return C;
}

Dense transpose(const Dense& A) {
  size_t n = A.size(), m = A.empty() ? 0 : A[0].size();
  Dense T(m, std::vector<double>(n, 0.0));
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < m; ++j) T[j][i] = A[i][j];
  return T;
}

// Inverse and log|det| by Gauss-Jordan elimination with partial pivoting.
Dense inverse(Dense A, double* logAbsDet) {
  // A must be square and nonsingular, since each pivot is divided by without a test.
  int n = (int)A.size();
  Dense I(n, std::vector<double>(n, 0.0));
  for (int i = 0; i < n; ++i) I[i][i] = 1.0;
  double ld = 0.0;
  for (int c = 0; c < n; ++c) {
    int p = c;
    for (int r = c + 1; r < n; ++r)
      if (std::fabs(A[r][c]) > std::fabs(A[p][c])) p = r;
    std::swap(A[p], A[c]);
    std::swap(I[p], I[c]);
    double d = A[c][c];
    // Row swaps change only the determinant's sign, so the sum of log|pivot| needs no correction
    // for them.
    ld += std::log(std::fabs(d));
    for (int j = 0; j < n; ++j) {
      A[c][j] /= d;
      I[c][j] /= d;
    }
    for (int r = 0; r < n; ++r) {
      if (r == c) continue;
      double f = A[r][c];
      for (int j = 0; j < n; ++j) {
        A[r][j] -= f * A[c][j];
        I[r][j] -= f * I[c][j];
      }
    }
  }
  if (logAbsDet) *logAbsDet = ld;
  return I;
}

}  // namespace covtest
