// Half solves and products with the symmetric factor, products and quadratic
// forms with a stored matrix, and the residual of a solve.
#include <cmath>
#include <cstring>

#include "qor/linalg/vector_kernels.h"
#include "qor/numerics/sparse_symmetric.h"
#include "sparse_kernels.h"

namespace {

// v := Rv in place. Row i reads only later components, which an ascending loop has not yet
// overwritten. fv[i] holds the reciprocal of the diagonal, hence the division here where the
// solves multiply.
void upperProduct(int64_t n, const int64_t* F, const double* fv, double* v) {
  for (int64_t i = 0; i < n; i++) v[i] = v[i] / fv[i] + zslu::rowDot(F, fv, F[i], F[i + 1], v);
}

// v := R'v. Row i of R is column i of R': each row scatters its old component
// into the later ones before it is scaled, and those are final by then.
void lowerProduct(int64_t n, const int64_t* F, const double* fv, double* v) {
  for (int64_t i = n - 1; i >= 0; i--) {
    const double t = v[i];
    for (int64_t k = F[i]; k < F[i + 1]; k++) v[F[k]] += fv[k] * t;
    v[i] = t / fv[i];
  }
}

// Sum over r of x[r] * X(r, j), in eight partial sums over blocks of eight rows.
double columnDot(int64_t n, const double* x, const double* X, int64_t stride, int64_t j) {
  double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int64_t r = 0;
  for (; r + 8 <= n; r += 8)
    for (int q = 0; q < 8; q++) s[q] += x[r + q] * X[(r + q) * stride + j];
  double t = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
  for (; r < n; r++) t += x[r] * X[r * stride + j];
  return t;
}

}  // namespace

extern "C" {

// Solves with R' in elimination order: the gather brings component p[i] to step i, and the scatter
// undoes it. Followed by zslumui on the same v, it completes a solve with R'R.
void zslumli(int64_t n, int64_t* p, const int64_t* F, const double* factorValues, double* v) {
  zslu::gatherByPermutation("zslumli", n, p, v);
  for (int64_t i = 0; i < n; i++) {
    // Every earlier row has already subtracted its share from v[i], so t is final and can be
    // passed on to the later components.
    const double t = v[i] * factorValues[i];
    v[i] = t;
    for (int64_t k = F[i]; k < F[i + 1]; k++) v[F[k]] -= factorValues[k] * t;
  }
  zslu::scatterByPermutation("zslumli", n, p, v);
}

void zslumui(int64_t n, int64_t* p, const int64_t* F, const double* factorValues, double* v) {
  zslu::gatherByPermutation("zslumui", n, p, v);
  // Runs from the last step back, since row i needs the solved values of the later steps its
  // entries point to.
  for (int64_t i = n - 1; i >= 0; i--)
    v[i] = (v[i] - zslu::rowDot(F, factorValues, F[i], F[i + 1], v)) * factorValues[i];
  zslu::scatterByPermutation("zslumui", n, p, v);
}

void zslumuv(int64_t n, int64_t* p, const int64_t* F, const double* factorValues, double* v) {
  zslu::gatherByPermutation("zslumuv", n, p, v);
  upperProduct(n, F, factorValues, v);
  zslu::scatterByPermutation("zslumuv", n, p, v);
}

// Applied after zslumuv it gives the product with R'R, as the closing scatter there and the gather
// here cancel out.
void zslumlv(int64_t n, int64_t* p, const int64_t* F, const double* factorValues, double* v) {
  zslu::gatherByPermutation("zslumlv", n, p, v);
  lowerProduct(n, F, factorValues, v);
  zslu::scatterByPermutation("zslumlv", n, p, v);
}

void zslumul(const int64_t* map, int64_t n, const int64_t* index, const double* values, const double* x,
             double* y) {
  // The mirrored half lies nnz positions after the stored one: with n = 3, index[0] = 4 and two
  // off-diagonal entries, positions 4 and 5 pair with 6 and 7.
  const int64_t nnz = index[n] - index[0];
  // y is cleared before x is read, so the two must not overlap.
  std::memset(y, 0, sizeof(double) * n);
  for (int64_t i = 0; i < n; i++) {
    const int64_t mi = map ? map[i] : i;
    // A negative map entry drops that row and column from the product; x and y are addressed by
    // mapped numbers, values by stored ones.
    if (mi < 0) continue;
    y[mi] += values[i] * x[mi];
    for (int64_t k = index[i]; k < index[i + 1]; k++) {
      const int64_t mc = map ? map[index[k]] : index[k];
      if (mc < 0) continue;
      y[mi] += values[k] * x[mc];
      y[mc] += values[k + nnz] * x[mi];
    }
  }
}

void zsluqaf(int64_t n, int64_t m, int64_t stride, const int64_t* index, const double* values, const double* X,
             double* out, double* work) {
  int64_t o = 0;
  for (int64_t i = 0; i < m; i++) {
    std::memset(work, 0, sizeof(double) * n);
    for (int64_t r = 0; r < n; r++) {
      const double xr = X[r * stride + i];
      work[r] += values[r] * xr;
      for (int64_t k = index[r]; k < index[r + 1]; k++) {
        const int64_t c = index[k];
        // One stored value serves both (r, c) and (c, r), so no second half is read here, unlike
        // in zslumul.
        work[r] += values[k] * X[c * stride + i];
        work[c] += values[k] * xr;
      }
    }
    // The result is symmetric, so just the lower triangle is written, packed by rows: m = 2 gives
    // (0,0), (1,0), (1,1), and out needs m(m+1)/2 places.
    for (int64_t j = 0; j <= i; j++) out[o++] = columnDot(n, work, X, stride, j);
  }
}

void zsluqa2(int64_t n, int64_t m, int64_t stride, int64_t* p, const int64_t* F, const double* factorValues,
             const double* X, double* out, double* work) {
  // The gather below reads X through p directly: the array is checked first.
  zslu::checkPermutation("zsluqa2", n, p);
  int64_t o = 0;
  for (int64_t i = 0; i < m; i++) {
    // The column is copied into work because X must stay unchanged for the dot products and the
    // later columns.
    for (int64_t k = 0; k < n; k++) work[k] = X[p[k] * stride + i];
    upperProduct(n, F, factorValues, work);
    lowerProduct(n, F, factorValues, work);
    // Back to the original row order, in which columnDot reads X.
    zslu::scatterByPermutation("zsluqa2", n, p, work);
    for (int64_t j = 0; j <= i; j++) out[o++] = columnDot(n, work, X, stride, j);
  }
}

double zslures(int64_t n, const int64_t* index, const double* values, const double* x, const double* b,
               double* r) {
  const int64_t nnz = index[n] - index[0];
  // b is not read after this loop, but x is, so r must not share storage with x.
  for (int64_t i = 0; i < n; i++) r[i] = b[i] - values[i] * x[i];
  for (int64_t i = 0; i < n; i++)
    for (int64_t k = index[i]; k < index[i + 1]; k++) {
      const int64_t c = index[k];
      r[i] -= values[k] * x[c];
      r[c] -= values[k + nnz] * x[i];
    }
  // Root mean square of the residual components, not their plain norm.
  return zvenorm(n, 1, r) / std::sqrt((double)n);
}

}  // extern "C"
