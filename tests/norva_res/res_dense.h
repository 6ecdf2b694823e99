// Dense helpers of the residual tests: matrices row after row, packed ones
// the lower triangle by rows.
#pragma once
#include <vector>

namespace restest {

// Gauss-Jordan inverse of a dense symmetric positive definite matrix.
inline std::vector<double> Inverse(std::vector<double> a, int n) {
  std::vector<double> inv((size_t)n * n, 0.0);
  for (int i = 0; i < n; i++) inv[(size_t)i * n + i] = 1;
  for (int c = 0; c < n; c++) {
    const double d = a[(size_t)c * n + c];
    for (int j = 0; j < n; j++) {
      a[(size_t)c * n + j] /= d;
      inv[(size_t)c * n + j] /= d;
    }
    for (int r = 0; r < n; r++) {
      if (r == c) continue;
      const double f = a[(size_t)r * n + c];
      for (int j = 0; j < n; j++) {
        a[(size_t)r * n + j] -= f * a[(size_t)c * n + j];
        inv[(size_t)r * n + j] -= f * inv[(size_t)c * n + j];
      }
    }
  }
  return inv;
}

inline std::vector<double> Pack(const std::vector<double>& A, int n) {
  std::vector<double> out;
  for (int i = 0; i < n; i++)
    for (int j = 0; j <= i; j++) out.push_back(A[(size_t)i * n + j]);
  return out;
}

}  // namespace restest
