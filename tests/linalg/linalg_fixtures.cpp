// The long-double references of linalg_fixtures.h (a file of their own so that
// the sanitizer build can compile them optimized).
#include "linalg_fixtures.h"

#include <cmath>
#include <utility>

namespace linalgtest {

std::vector<double> Multiply(const std::vector<double>& A, const std::vector<double>& B, int m, int k, int n) {
  std::vector<double> C((size_t)m * n);
  for (int i = 0; i < m; i++)
    for (int j = 0; j < n; j++) {
      long double s = 0;
      for (int l = 0; l < k; l++) s += (long double)A[(size_t)i * k + l] * B[(size_t)l * n + j];
      C[(size_t)i * n + j] = (double)s;
    }
  return C;
}

std::vector<double> InverseReference(const std::vector<double>& A, int n, long double* logAbsDet) {
  std::vector<long double> M((size_t)n * 2 * n, 0.0L);
  for (int i = 0; i < n; i++) {
    for (int j = 0; j < n; j++) M[(size_t)i * 2 * n + j] = A[(size_t)i * n + j];
    M[(size_t)i * 2 * n + n + i] = 1.0L;
  }
  long double ld = 0;
  for (int c = 0; c < n; c++) {
    int p = c;
    for (int r = c + 1; r < n; r++)
      if (std::fabs(M[(size_t)r * 2 * n + c]) > std::fabs(M[(size_t)p * 2 * n + c])) p = r;
    if (p != c)
      for (int j = 0; j < 2 * n; j++) std::swap(M[(size_t)p * 2 * n + j], M[(size_t)c * 2 * n + j]);
    long double piv = M[(size_t)c * 2 * n + c];
    ld += std::log(std::fabs(piv));
    for (int j = 0; j < 2 * n; j++) M[(size_t)c * 2 * n + j] /= piv;
    for (int r = 0; r < n; r++) {
      if (r == c) continue;
      long double f = M[(size_t)r * 2 * n + c];
      if (f == 0) continue;
      for (int j = 0; j < 2 * n; j++) M[(size_t)r * 2 * n + j] -= f * M[(size_t)c * 2 * n + j];
    }
  }
  if (logAbsDet) *logAbsDet = ld;
  std::vector<double> inv((size_t)n * n);
  for (int i = 0; i < n; i++)
    for (int j = 0; j < n; j++) inv[(size_t)i * n + j] = (double)M[(size_t)i * 2 * n + n + j];
  return inv;
}

}  // namespace linalgtest
