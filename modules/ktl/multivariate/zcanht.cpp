// Characteristic roots of H relative to E + H through the symmetric problem
// L^-1 H L^-T (E + H = LL'), never through the non-symmetric (E+H)^-1 H.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "multivariate/ktl_multivariate.h"
#include "qor/linalg/eigen.h"
#include "qor/linalg/triangular.h"

namespace {
inline int64_t at(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }
}  // namespace

int32_t zmred1(int32_t n, double* A, double* B, double* work, double tol) {
  double* d = work + 2 * (int64_t)n;
  for (int32_t i = 0; i < n; i++) d[i] = B[at(i, i)];
  int32_t singular = 0;
  // Cholesky of B by columns; a pivot that has lost all but tol of its
  // original size is a dependent direction: its row and column go to zero.
  std::vector<char> zero((size_t)n, 0);
  for (int32_t i = 0; i < n; i++) {
    double h = B[at(i, i)];
    for (int32_t k = 0; k < i; k++) h -= B[at(i, k)] * B[at(i, k)];
    if (!(h > tol * d[i])) {
      singular++;
      zero[(size_t)i] = 1;
      for (int32_t k = 0; k < n; k++) B[at(i, k)] = 0;
      continue;
    }
    const double piv = std::sqrt(h);
    B[at(i, i)] = piv;
    for (int32_t j = i + 1; j < n; j++) {
      double s = B[at(j, i)];
      for (int32_t k = 0; k < i; k++) s -= B[at(j, k)] * B[at(i, k)];
      B[at(j, i)] = s / piv;
    }
  }
  // A := L^-1 A L^-T, with L^-1 applied over the non-singular pivots only.
  std::vector<double> F((size_t)n * n);
  for (int32_t i = 0; i < n; i++)
    for (int32_t j = 0; j < n; j++) F[(size_t)i * n + j] = A[at(i, j)];
  auto solveColumns = [&](std::vector<double>& X) {  // X := L^-1 X, column by column
    for (int32_t c = 0; c < n; c++)
      for (int32_t i = 0; i < n; i++) {
        if (zero[(size_t)i]) {
          X[(size_t)i * n + c] = 0;
          continue;
        }
        double s = X[(size_t)i * n + c];
        for (int32_t k = 0; k < i; k++) s -= B[at(i, k)] * X[(size_t)k * n + c];
        X[(size_t)i * n + c] = s / B[at(i, i)];
      }
  };
  solveColumns(F);
  // Transpose and solve again: L^-1 (L^-1 A)' = L^-1 A L^-T.
  for (int32_t i = 0; i < n; i++)
    for (int32_t j = i + 1; j < n; j++) std::swap(F[(size_t)i * n + j], F[(size_t)j * n + i]);
  solveColumns(F);
  for (int32_t i = 0; i < n; i++)
    for (int32_t j = 0; j <= i; j++) A[at(i, j)] = 0.5 * (F[(size_t)i * n + j] + F[(size_t)j * n + i]);
  return singular;
}

int32_t zcanht(int32_t n, double* H, double* T, double* theta, int32_t nvec, double* V, double tol, double* work) {
  const int32_t r = zmred1(n, H, T, work, tol);
  const int32_t k = std::min(n, nvec);
  const int32_t code = zeigen2(n, H, theta, k, V, work);
  if (code <= -30) return code;
  if (code > 0 && code != ZEIG_DEPENDENT) return -30;
  for (int32_t i = 0; i < k; i++) zbaksub(n, T, V + (int64_t)i * n);
  return r;
}
