// Numeric initialisation and the four factorizations of the sparse symmetric
// package: Cholesky with dropped rows, LU without pivoting, the masked Cholesky
// and the signed (right-looking) Cholesky.
#include <cmath>
#include <cstring>

#include "qor/linalg/vector_kernels.h"
#include "qor/numerics/sparse_symmetric.h"
#include "qor/services.h"
#include "qor/status.h"
#include "sparse_kernels.h"

extern "C" {

// Scatters the matrix into the factor's structure. index and F each hold n + 1 row starts followed
// by column numbers, and the value arrays run parallel to them, with the diagonal in the first n
// places. position maps an original row to its place in the factor. Kind 0 keeps a second set of
// off-diagonal values nnzF further on, and kind 2 leaves out rows and columns with a negative
// mask.
void zsluinu(int32_t kind, const double* maskIn, double* maskOut, int64_t n, const int64_t* index,
             const int64_t* F, const int64_t* position, const double* values, double* factorValues) {
  const int64_t nnzF = F[n] - F[0];
  const int64_t nnzA = index[n] - index[0];
  std::memset(factorValues, 0, sizeof(double) * (kind == 0 ? F[n] + nnzF : F[n]));
  if (kind == 2)
    for (int64_t i = 0; i < n; i++) maskOut[position[i]] = maskIn[i];
  for (int64_t i = 0; i < n; i++) {
    if (kind == 2 && maskIn[i] < 0) continue;
    const int64_t p = position[i];
    factorValues[p] = values[i];
    for (int64_t k = index[i]; k < index[i + 1]; k++) {
      const int64_t c = index[k];
      if (kind == 2 && maskIn[c] < 0) continue;
      const int64_t q = position[c];
      // Only the upper triangle is stored, so the entry goes to the row of the earlier of the two
      // positions.
      const int64_t row = p < q ? p : q;
      const int64_t target = zslu::findInRow(F, row, p < q ? q : p);
      // An entry with no place in the factor's structure is dropped.
      if (target < 0) continue;
      if (kind == 0) {
        // When the permutation reverses the pair, the entry and its mirror image change sides, so
        // the two value sets are swapped.
        factorValues[target] = p < q ? values[k] : values[k + nnzA];
        factorValues[target + nnzF] = p < q ? values[k + nnzA] : values[k];
      } else {
        factorValues[target] = values[k];
      }
    }
  }
}

// Builds row i by subtracting the contribution of each earlier row that has an entry in column i.
// The diagonal is stored as its reciprocal, so a pivot of 4 is kept as 0.5. Rows with a pivot not
// above tol are zeroed and the work goes on.
int64_t zslusn2(int32_t init, int64_t n, const int64_t* index, const int64_t* F, const int64_t* position,
                int64_t* cursor, double tol, const double* values, double* factorValues, double* work) {
  if (init) zsluinu(1, nullptr, nullptr, n, index, F, position, values, factorValues);
  std::memset(cursor, 0, sizeof(int64_t) * n);
  int64_t result = 0;
  double* fv = factorValues;
  for (int64_t i = 0; i < n; i++) {
    // work is never cleared: only the columns of row i are loaded and only those are read back.
    for (int64_t k = F[i]; k < F[i + 1]; k++) work[F[k]] = fv[k];
    work[i] = fv[i];
    for (int64_t j = 0; j < i; j++) {
      // cursor[j] counts the entries of row j already used. As i only grows, this finds column i
      // without a search, provided that the columns of each row are in increasing order.
      const int64_t at = F[j] + cursor[j];
      if (at >= F[j + 1] || F[at] != i) continue;
      const double h = fv[at];
      work[i] -= h * h;
      for (int64_t r = at + 1; r < F[j + 1]; r++) work[F[r]] -= fv[r] * h;
      cursor[j]++;
    }
    const double d = work[i];
    double f;
    if (d > tol) {
      f = 1.0 / std::sqrt(d);
    } else {
      f = 0.0;
      // The first pivot below -tol fixes the result; until then a later small pivot replaces an
      // earlier one. With d = 0 at step 2 and d = -1 at step 4, the result goes from 3 to -5 and
      // stays.
      if (result >= 0) result = d < -tol ? -(i + 1) : i + 1;
    }
    fv[i] = f;
    for (int64_t k = F[i]; k < F[i + 1]; k++) fv[k] = f * work[F[k]];
  }
  return result;
}

// The first value set becomes the rows of U, unscaled, and the second the columns of L, divided by
// the pivot; the diagonal holds 1 / pivot. There are no interchanges, so a pivot within tol of
// zero ends the run with its step number, counted from 1, and later rows stay unfactored.
int64_t zslusnf(int32_t init, int64_t n, const int64_t* index, const int64_t* F, const int64_t* position,
                int64_t* cursor, double tol, const double* values, double* factorValues, double* work2,
                double* work1) {
  if (init) zsluinu(0, nullptr, nullptr, n, index, F, position, values, factorValues);
  std::memset(cursor, 0, sizeof(int64_t) * n);
  const int64_t nnzF = F[n] - F[0];
  double* fv = factorValues;
  for (int64_t i = 0; i < n; i++) {
    for (int64_t k = F[i]; k < F[i + 1]; k++) {
      work1[F[k]] = fv[k];
      work2[F[k]] = fv[k + nnzF];
    }
    work1[i] = fv[i];
    for (int64_t j = 0; j < i; j++) {
      const int64_t at = F[j] + cursor[j];
      if (at >= F[j + 1] || F[at] != i) continue;
      const double h1 = fv[at], h2 = fv[at + nnzF];
      work1[i] -= h1 * h2;
      for (int64_t r = at + 1; r < F[j + 1]; r++) {
        // Each side is updated with the multiplier from the other: U loses U times an entry of L,
        // and L loses L times an entry of U.
        work1[F[r]] -= fv[r] * h2;
        work2[F[r]] -= fv[r + nnzF] * h1;
      }
      cursor[j]++;
    }
    const double d = work1[i];
    if (std::fabs(d) <= tol) return i + 1;
    const double f = 1.0 / d;
    fv[i] = f;
    for (int64_t k = F[i]; k < F[i + 1]; k++) {
      fv[k] = work1[F[k]];
      fv[k + nnzF] = work2[F[k]] * f;
    }
  }
  return 0;
}

// Same scheme as zslusn2, restricted to steps whose mask is not negative, but it stops at the
// first pivot not above tol. The mask is read from maskOut in factor order, so with init = 0 the
// caller must have filled it already.
int64_t zslusn3(int32_t init, const double* maskIn, double* maskOut, int64_t n, const int64_t* index,
                const int64_t* F, double tol, const int64_t* position, int64_t* cursor, const double* values,
                double* factorValues, double* work) {
  if (init) zsluinu(2, maskIn, maskOut, n, index, F, position, values, factorValues);
  std::memset(cursor, 0, sizeof(int64_t) * n);
  double* fv = factorValues;
  const double* mask = maskOut;
  for (int64_t i = 0; i < n; i++) {
    if (mask[i] < 0) continue;
    for (int64_t k = F[i]; k < F[i + 1]; k++)
      if (mask[F[k]] >= 0) work[F[k]] = fv[k];
    work[i] = fv[i];
    for (int64_t j = 0; j < i; j++) {
      if (mask[j] < 0) continue;
      // Entries of excluded steps passed since the last visit are stepped over.
      int64_t at = F[j] + cursor[j];
      while (at < F[j + 1] && F[at] < i) at++;
      cursor[j] = at - F[j];
      if (at >= F[j + 1] || F[at] != i) continue;
      const double h = fv[at];
      work[i] -= h * h;
      for (int64_t r = at + 1; r < F[j + 1]; r++)
        if (mask[F[r]] >= 0) work[F[r]] -= fv[r] * h;
      cursor[j]++;
    }
    const double d = work[i];
    if (d <= tol) return i + 1;
    const double f = 1.0 / std::sqrt(d);
    fv[i] = f;
    for (int64_t k = F[i]; k < F[i + 1]; k++)
      if (mask[F[k]] >= 0) fv[k] = f * work[F[k]];
  }
  return 0;
}

// Works forward: once row i is finished, its products are subtracted from the later rows at once,
// so no cursor or work array is needed. signs[i] is the character '1' where the pivot was
// negative. The result names the last negative or near-zero pivot, not the first.
int64_t zslusn4(int32_t init, int64_t n, const int64_t* index, const int64_t* F, const int64_t* position,
                const double* values, double tol, double* factorValues, char* signs) {
  std::memset(signs, '0', n);
  if (init) zsluinu(1, nullptr, nullptr, n, index, F, position, values, factorValues);
  int64_t result = 0;
  double* fv = factorValues;
  for (int64_t i = 0; i < n; i++) {
    double d = fv[i];
    bool negative = false;
    if (d < -tol) {
      signs[i] = '1';
      d = -d;
      negative = true;
      result = -(i + 1);
    } else if (d < tol) {
      fv[i] = 0.0;
      for (int64_t k = F[i]; k < F[i + 1]; k++) fv[k] = 0.0;
      result = i + 1;
      continue;
    }
    const double f = 1.0 / std::sqrt(d);
    fv[i] = f;
    // For a negative pivot the row is scaled by -f and its products are added below. With pivot -4
    // and entry 2, f = 0.5, the entry becomes -1, and the later diagonal gains 1, which equals
    // subtracting 2 * 2 / -4.
    zvscl11(fv + F[i], fv + F[i], F[i + 1] - F[i], negative ? -f : f);
    for (int64_t j = F[i]; j < F[i + 1]; j++) {
      const double g = fv[j];
      if (g == 0.0) continue;
      const int64_t row = F[j];
      for (int64_t k = j; k < F[i + 1]; k++) {
        const double h = fv[k] * g;
        if (h == 0.0) continue;
        // For k == j the product belongs to the diagonal, which is stored at the row number itself
        // and needs no search.
        int64_t target = row;
        if (k != j) {
          target = zslu::findInRow(F, row, F[k]);
          if (target < 0) {
            // A structure that lacks a fill entry would give a wrong factor.
            xebug("zslusn4: factor row %lld lacks the fill entry %lld", (long long)row, (long long)F[k]);
            xexit(QOR_RC_ERROR, 0);
          }
        }
        if (negative)
          fv[target] += h;
        else
          fv[target] -= h;
      }
    }
  }
  return result;
}

}  // extern "C"
