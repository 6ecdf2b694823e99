// Small dense helpers of the derivative passes: packed symmetric to a full
// square, products and traces of squares, and quadratic forms with a dense
// column set.
#pragma once
#include <cstdint>

inline void nrvUnpackSquare(const double* S, int32_t n, double* F) {
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j <= i; ++j) F[(int64_t)i * n + j] = F[(int64_t)j * n + i] = S[(int64_t)i * (i + 1) / 2 + j];
}

// C = A B for n x n squares.
inline void nrvSquareTimes(const double* A, const double* B, int32_t n, double* C) {
  for (int32_t i = 0; i < n; ++i) {
    double* c = C + (int64_t)i * n;
    for (int32_t j = 0; j < n; ++j) c[j] = 0.0;
    for (int32_t k = 0; k < n; ++k) {
      double a = A[(int64_t)i * n + k];
      if (a == 0.0) continue;
      const double* b = B + (int64_t)k * n;
      for (int32_t j = 0; j < n; ++j) c[j] += a * b[j];
    }
  }
}

// tr(A B) for n x n squares, B symmetric or not.
inline double nrvTraceOfProduct(const double* A, const double* B, int32_t n) {
  double t = 0.0;
  for (int32_t i = 0; i < n; ++i)
    for (int32_t k = 0; k < n; ++k) t += A[(int64_t)i * n + k] * B[(int64_t)k * n + i];
  return t;
}

// out (packed m x m) += f * X' W X for X n x m (dense rows) and W n x n square.
inline void nrvAddCongruence(const double* X, int32_t n, int32_t m, const double* W, double* out, double f,
                             double* work) {
  // work (n x m) = W X.
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < m; ++j) {
      double t = 0.0;
      for (int32_t k = 0; k < n; ++k) t += W[(int64_t)i * n + k] * X[(int64_t)k * m + j];
      work[(int64_t)i * m + j] = t;
    }
  for (int32_t a = 0; a < m; ++a)
    for (int32_t b = 0; b <= a; ++b) {
      double t = 0.0;
      for (int32_t i = 0; i < n; ++i) t += X[(int64_t)i * m + a] * work[(int64_t)i * m + b];
      out[(int64_t)a * (a + 1) / 2 + b] += f * t;
    }
}
