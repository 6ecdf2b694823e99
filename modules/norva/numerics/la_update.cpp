// Up- and downdates of a dense lower Cholesky factor: appending a row and column
// by one triangular solve, removing rows and columns by plane rotations.
#include <cmath>

#include "qor/numerics/la_dense.h"

namespace {
// u := c u + s v, v := c v - s u over len rows.
void Rotate(double* u, double* v, int len, double c, double s) {
  for (int r = 0; r < len; r++) {
    const double a = u[r], b = v[r];
    u[r] = c * a + s * b;
    v[r] = c * b - s * a;
  }
}
}  // namespace

extern "C" {

int LA_AddColumnRowToCholesky(int n, double* L, double* v, double tol) {
  const int inc1 = 1;
  if (n > 0) dtrsv_("L", "N", "N", &n, L, &n, v, &inc1);
  const int64_t ld = n + 1;
  for (int j = n - 1; j >= 0; j--)
    for (int i = n - 1; i >= j; i--) L[i + j * ld] = L[i + (int64_t)j * n];
  for (int j = 0; j < n; j++) L[n + j * ld] = v[j];
  const double ann = v[n];
  const double g = n > 0 ? ddot_(&n, v, &inc1, v, &inc1) : 0.0;
  L[n + n * ld] = ann;
  v[n] = g;
  if (tol >= ann - g) return LA_NOT_PD;
  L[n + n * ld] = std::sqrt(ann - g);
  return LA_OK;
}

int LA_RemoveColumnRowFromCholesky(int n, int k, double* L, double tol) {
  if (k < 0 || k >= n || n == 1) return LA_OK;
  const int64_t d = n - 1;
  for (int c = 0; c < n; c++) {
    const int first = c == k ? k + 1 : c;
    for (int r = first; r < n; r++) {
      if (r == k) continue;
      const int64_t rr = r > k ? r - 1 : r;
      L[rr + c * d] = L[r + (int64_t)c * n];
    }
  }
  for (int i = k; i < n - 1; i++) {
    double* ci = L + i * d;
    double* cn = L + (i + 1) * d;
    double c, s;
    my_drotg(&ci[i], &cn[i], &c, &s);
    if (tol >= ci[i]) return LA_NOT_PD;
    Rotate(ci + i + 1, cn + i + 1, (int)(d - i - 1), c, s);
  }
  return LA_OK;
}

int LA_RemoveColumnsRowsFromCholesky(int n, int m, const int* list, double* L, double tol) {
  if (m <= 0 || m >= n) return LA_OK;
  const int64_t d = n - m;
  // removedBefore(R): how many listed rows are below R.
  auto removedBefore = [&](int R) {
    int p = 0;
    while (p < m && list[p] < R) p++;
    return p;
  };
  auto removed = [&](int R) {
    for (int p = 0; p < m; p++)
      if (list[p] == R) return true;
    return false;
  };
  for (int c = 0; c < n; c++) {
    const int first = removed(c) ? c + 1 : c;
    for (int r = first; r < n; r++) {
      if (removed(r)) continue;
      L[(r - removedBefore(r)) + c * d] = L[r + (int64_t)c * n];
    }
  }
  // New row j comes from the j-th kept row; p removed rows lie before it.
  int old = 0;
  for (int j = 0; j < d; j++) {
    while (removed(old)) old++;
    const int p = removedBefore(old);
    old++;
    if (j < list[0]) continue;
    for (int u = j + p - 1; u >= j; u--) {
      double* cu = L + u * d;
      double* cv = L + (u + 1) * d;
      double c, s;
      my_drotg(&cu[j], &cv[j], &c, &s);
      Rotate(cu + j + 1, cv + j + 1, (int)(d - j - 1), c, s);
    }
    if (tol >= L[j + j * d]) return LA_NOT_PD;
  }
  return LA_OK;
}

}  // extern "C"
