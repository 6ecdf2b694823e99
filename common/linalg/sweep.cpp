// The one-pivot sweep. Each pivot turns into one "row minus multiple of the old
// pivot row" per packed row, so the inner loop is a contiguous axpy.
#include "qor/linalg/sweep.h"

#include <cmath>

#include "qor/linalg/vector_kernels.h"

extern "C" {

int32_t zsweepPivotPasses(double pivot, double tol) {
  if (tol >= 0.0) return pivot > tol;
  return std::fabs(pivot) > -tol;
}

void zsweepRowUpdate(double* A, int32_t i, double mult, const double* old) {
  double* row = A + (int64_t)i * (i + 1) / 2;
  hzvaxpy(row, row, old, i + 1, -mult);
}

namespace {

// The sweep of pivot k over the rows listed (ascending; null: every row).
void sweepRows(double* A, int32_t k, int32_t n, SweepStatus* status, double* work, double tol, const int32_t* rows,
               int32_t rowCount) {
  if (!A || !status || !work || n < 1 || k < 0 || k >= n) return;
  double* pivotRow = A + (int64_t)k * (k + 1) / 2;
  const double d = pivotRow[k];
  if (!zsweepPivotPasses(d, tol)) return;
  const char before = status[k];

  // Old pivot row; rows after the pivot carry the sign of their status relation.
  for (int32_t j = 0; j < k; j++) work[j] = pivotRow[j];
  work[k] = 0.0;
  {
    const double* q = pivotRow + k;
    for (int32_t i = k + 1; i < n; i++) {
      q += i;
      work[i] = status[i] == before ? *q : -*q;
    }
  }
  pivotRow[k] = 1.0 / d;
  status[k] = before == '1' ? '0' : '1';

  const int32_t count = rows ? rowCount : n;
  for (int32_t r = 0; r < count; r++) {
    const int32_t i = rows ? rows[r] : r;
    if (i < k) {
      double u = work[i];
      double m = (status[i] == before ? u : -u) / d;
      zsweepRowUpdate(A, i, m, work);
    } else if (i > k && i < n) {
      double* colElem = A + (int64_t)i * (i + 1) / 2 + k;
      double m = *colElem / d;  // u(i)/d: the new pivot column element and the multiplier
      *colElem = m;
      zsweepRowUpdate(A, i, m, work);
    }
  }
  for (int32_t j = 0; j < k; j++) pivotRow[j] = -work[j] / d;
}

}  // namespace

void hkzsweep(double* A, int32_t k, int32_t n, SweepStatus* status, double* work, double tol) {
  sweepRows(A, k, n, status, work, tol, nullptr, 0);
}

void hkzsweepRows(double* A, int32_t k, int32_t n, SweepStatus* status, double* work, double tol,
                  const int32_t* rows, int32_t rowCount) {
  if (rows) sweepRows(A, k, n, status, work, tol, rows, rowCount);
}

}  // extern "C"
