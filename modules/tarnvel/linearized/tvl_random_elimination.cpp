// The random-effect rows of a W eliminated for the objective alone: the
// Schur complement of the rows that stay and the log pivots, without the
// inverse of the eliminated block that a sweep also forms. The rows go from
// the last to the first, so the column of each pivot among the rows still in
// play is its own row's leading part (contiguous) plus the few trailing
// rows, and its zeros are skipped: a one-block W of nested random effects
// (the later blocks nested in the earlier ones) then costs little more than
// its nonzeros.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "linearized/tvl_lin_blocks.h"
#include "qor/linalg/blas_threads.h"
#include "qor/linalg/sweep_relative.h"

extern "C" void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
extern "C" void dtrsm_(const char* side, const char* uplo, const char* ta, const char* diag, const int* m,
                       const int* n, const double* alpha, const double* a, const int* lda, double* b,
                       const int* ldb);

namespace tvllin {

namespace {

// Rows from .. last-1 of the packed A (order n) eliminated as one Cholesky
// factor of their block (one thread: the same bits for any count), the
// other rows (0 .. first-1 and last .. n-1) updated by the Schur
// complement. False, with A untouched, when the block is mostly zero or a
// pivot fails the sweep's test: the rows then go one by one.
bool denseRest(double* A, int64_t first, int64_t from, int64_t last, int64_t n, double tol, char* status,
               const double* diag, double* logSum) {
  const int64_t r = last - from, o = first + (n - last);
  int64_t filled = 0;
  for (int64_t i = from; i < last; i++)
    for (int64_t j = from; j <= i; j++) filled += A[rowAt(i) + j] != 0;
  if (2 * filled <= rowAt(r)) return false;
  auto other = [&](int64_t c) { return c < first ? c : last + (c - first); };
  double* L = static_cast<double*>(std::malloc(8 * (size_t)(r * r + r * (o > 0 ? o : 1))));
  if (!L) return false;
  double* Y = L + r * r;
  // Column-major lower triangle of the block.
  for (int64_t j = 0; j < r; j++)
    for (int64_t i = j; i < r; i++) L[j * r + i] = A[rowAt(from + i) + from + j];
  const int N = (int)r;
  int info = 0;
  zlinalgBlasSerialBegin();
  dpotrf_("L", &N, L, &N, &info);
  for (int64_t k = 0; info == 0 && k < r; k++) {
    const double d = L[k * r + k] * L[k * r + k];
    const double d0 = std::fabs(diag[from + k - first]);
    if (!(d > (d0 > tol ? d0 * tol : tol))) info = 1;
  }
  if (info == 0 && o > 0) {
    for (int64_t c = 0; c < o; c++)
      for (int64_t i = 0; i < r; i++) Y[c * r + i] = A[at(from + i, other(c))];
    const int O = (int)o;
    const double one = 1;
    dtrsm_("L", "L", "N", "N", &N, &O, &one, L, &N, Y, &N);
  }
  zlinalgBlasSerialEnd();
  if (info != 0) {
    std::free(L);
    return false;
  }
  for (int64_t a = 0; a < o; a++)
    for (int64_t b = 0; b <= a; b++) {
      double x = 0;
      for (int64_t i = 0; i < r; i++) x += Y[a * r + i] * Y[b * r + i];
      A[at(other(a), other(b))] -= x;
    }
  for (int64_t k = 0; k < r; k++) {
    *logSum += 2 * std::log(L[k * r + k]);
    status[from + k] = '1';
  }
  std::free(L);
  return true;
}

}  // namespace

int32_t eliminateRows(double* A, int64_t first, int64_t count, int64_t n, double tol, char* status, double* diag,
                      double* column, int32_t* rows, double* logSum) {
  const int64_t last = first + count;
  for (int64_t k = first; k < last; k++) {
    diag[k - first] = A[rowAt(k) + k];
    status[k] = '0';
  }
  int32_t eliminated = 0;
  // The leading rows whose block is diagonal (the levels of a class effect
  // listed first) go first: each meets the rows that stay only through its
  // own nonzeros (the fixed columns, the later random rows and the trailing
  // rows), and the Schur complement of the rest is formed once.
  int64_t leadEnd = first;
  for (; leadEnd < last; leadEnd++) {
    const double* row = A + rowAt(leadEnd);
    int64_t j = first;
    while (j < leadEnd && row[j] == 0) j++;
    if (j < leadEnd) break;
  }
  if (leadEnd - first < 2) leadEnd = first;
  // Pivot k as the sweep judges it (relative to its diagonal at entry): a
  // failed one is zeroed with its column.
  auto accepted = [&](int64_t k) {
    const double d = A[rowAt(k) + k];
    const double d0 = std::fabs(diag[k - first]);
    if (!(d > (d0 > tol ? d0 * tol : tol))) {
      zswpclr(A, k, n);
      return false;
    }
    *logSum += std::log(d);
    status[k] = '1';
    eliminated++;
    return true;
  };
  for (int64_t k = first; k < leadEnd; k++) {
    if (!accepted(k)) continue;
    double* pivotRow = A + rowAt(k);
    const double d = pivotRow[k];
    int32_t nz = 0;
    for (int64_t j = 0; j < first; j++) {
      rows[nz] = (int32_t)j;
      column[nz] = pivotRow[j];
      nz += pivotRow[j] != 0;
    }
    for (int64_t i = leadEnd; i < n; i++) {
      double& v = A[rowAt(i) + k];
      if (v == 0) continue;
      rows[nz] = (int32_t)i;
      column[nz++] = v;
      // Out of play: the later pivots pass over this column.
      v = 0;
    }
    for (int32_t a = 0; a < nz; a++) {
      const double f = column[a] / d;
      double* row = A + rowAt(rows[a]);
      for (int32_t b = 0; b <= a; b++) row[rows[b]] -= f * column[b];
    }
  }
  // A rest that the leading rows left mostly filled (crossed effects) goes
  // to one dense factor; a sparse one (nested effects) row by row below.
  if (last - leadEnd >= 2 && denseRest(A, first, leadEnd, last, n, tol, status, diag, logSum)) {
    eliminated += (int32_t)(last - leadEnd);
    return eliminated;
  }
  for (int64_t k = last - 1; k >= leadEnd; k--) {
    if (!accepted(k)) continue;
    double* pivotRow = A + rowAt(k);
    const double d = pivotRow[k];
    // Runs of eight zeros are passed over at once: the bits of each value
    // but its sign are or-ed (a NaN is not zero).
    int32_t nz = 0;
    int64_t j = 0;
    for (; j + 8 <= k; j += 8) {
      uint64_t bits[8], any = 0;
      std::memcpy(bits, pivotRow + j, sizeof bits);
      for (int e = 0; e < 8; e++) any |= bits[e] << 1;
      if (any == 0) continue;
      for (int64_t e = 0; e < 8; e++) {
        const double v = pivotRow[j + e];
        rows[nz] = (int32_t)(j + e);
        column[nz] = v;
        nz += v != 0;
      }
    }
    for (; j < k; j++) {
      rows[nz] = (int32_t)j;
      column[nz] = pivotRow[j];
      nz += pivotRow[j] != 0;
    }
    const int32_t leading = nz;
    for (int64_t i = last; i < n; i++) {
      const double v = A[rowAt(i) + k];
      if (v != 0) {
        rows[nz] = (int32_t)i;
        column[nz++] = v;
      }
    }
    // Most of the leading part nonzero: whole rows, contiguous.
    const bool dense = 2 * (int64_t)leading > k;
    for (int32_t a = 0; a < nz; a++) {
      const int64_t i = rows[a];
      const double f = column[a] / d;
      double* row = A + rowAt(i);
      if (dense) {
        const int64_t top = i < k ? i : k - 1;
        for (int64_t j = 0; j <= top; j++) row[j] -= f * pivotRow[j];
        for (int32_t b = leading; b <= a; b++) row[rows[b]] -= f * column[b];
      } else {
        for (int32_t b = 0; b <= a; b++) row[rows[b]] -= f * column[b];
      }
    }
  }
  return eliminated;
}

}  // namespace tvllin
