// Packed, triangular and dense matrix kernels. Each combines the row and
// column walkers of the vector kernels, so the processor-specific forms and the
// BLAS hand-off for long rows come with them.
#include "qor/linalg/matrix_kernels.h"

#include <cblas.h>

#include <cmath>

#include "qor/linalg/vector_kernels.h"

// Builds quadratic forms, matrix products, cross products and triangular congruences from
// dot-product and axpy kernels, with packed positions computed in 64 bits. The dense and packed
// products write their output while still reading the inputs, so the two must not overlap. The
// congruences that replace a packed matrix first complete a dense n x n product in W and only then
// overwrite the matrix. The in-place products of a triangle with its own transpose have no scratch
// and depend on their loop order instead.
static inline int64_t RowStart(int64_t i) { return i * (i + 1) / 2; }
static inline const double* Row(const double* S, int64_t i) { return S + RowStart(i); }
static inline double* Row(double* S, int64_t i) { return S + RowStart(i); }
// An element above the diagonal is read from its mirror image: (1, 3) comes from position 3 * 4 /
// 2 + 1 = 7.
static inline double Sym(const double* S, int64_t i, int64_t j) {
  return i >= j ? S[RowStart(i) + j] : S[RowStart(j) + i];
}
// With sign 0 the old value is never read, so the output may be uninitialised; any other sign is
// used as a multiplier.
static inline void Store(double* out, double v, int32_t sign) {
  if (sign) *out += sign * v;
  else *out = v;
}

extern "C" {

double zmxtr(const double* A, int32_t n) {
  double s = 0.0;
  for (int64_t i = 0; i < n; i++) s += A[RowStart(i) + i];
  return s;
}

// Equals the trace of A B. Each stored off-diagonal product stands for two elements: A = (1; 2, 3)
// and B = (4; 5, 6) give 22 + 2 * 10 = 42.
double zmxins(const double* A, const double* B, int32_t n) {
  double diag = 0.0, off = 0.0;
  for (int64_t i = 0; i < n; i++) {
    off += hzvdot11(Row(A, i), Row(B, i), i);
    diag += A[RowStart(i) + i] * B[RowStart(i) + i];
  }
  return diag + 2.0 * off;
}

double zmxq1(const double* x, const double* S, int32_t n, int32_t s) {
  double q = 0.0;
  for (int64_t i = 0; i < n; i++) {
    const double* r = Row(S, i);
    double xi = x[i * s];
    // Doubling the part left of the diagonal covers the upper triangle: x = (1, 2) and S = (3; 4,
    // 5) give 3 + 2 * (2 * 4 + 10) = 39.
    q += xi * (2.0 * zvdotj1(x, s, r, i) + r[i] * xi);
  }
  return q;
}

// Here A is dense and every element is read, so it need not be symmetric.
double zmxq2(const double* x, const double* A, int32_t n, int32_t s) {
  double q = 0.0;
  for (int64_t i = 0; i < n; i++) q += x[i * s] * zvdotj1(x, s, A + i * n, n);
  return q;
}

// Trace of X' S X for an n x m X: column j starts at X + j and is walked with stride m.
double zmxtq(const double* X, const double* S, int32_t n, int32_t m) {
  double t = 0.0;
  for (int32_t j = 0; j < m; j++) t += zmxq1(X + j, S, n, m);
  return t;
}

double zmxbi(const double* x, const double* y, const double* S, int32_t n) {
  double q = 0.0;
  // Skipping a zero x[i] saves the row walk and also keeps a NaN in that row's product from
  // entering the sum as 0 * NaN.
  for (int64_t i = 0; i < n; i++)
    if (x[i] != 0.0) q += x[i] * zvdots1(Row(S, i), i, y, n);
  return q;
}

double zmxbi1(const double* x, const double* y, const double* S, int32_t n, int32_t sx, int32_t sy) {
  double q = 0.0;
  for (int64_t i = 0; i < n; i++) {
    double xi = x[i * sx];
    if (xi != 0.0) q += xi * zvdotsj(Row(S, i), i, y, sy, n);
  }
  return q;
}

double zmxin1(const double* x, const double* y, int32_t n, int32_t s) {
  return s == 1 ? hzvdot11(x, y, n) : zvdotjj(x, s, y, s, n);
}

double zmxin2(const double* x, const double* y, int32_t n, int32_t sx, int32_t sy) {
  return zvdotjj(x, sx, y, sy, n);
}

// Lower triangle of X S X' for the m rows of X, returning the last element stored, or 0 when m <
// 1. With add set, R must already hold values.
double zqform(const double* S, int32_t n, const double* X, int32_t m, double* R, double* W, int32_t add) {
  // A single row needs only the stored half of S and leaves W untouched.
  if (m == 1) {
    double q = 0.0;
    for (int64_t i = 0; i < n; i++) {
      const double* r = Row(S, i);
      q += X[i] * (r[i] * X[i] + 2.0 * hzvdot11(r, X, i));
    }
    if (add) q += R[0];
    R[0] = q;
    return q;
  }
  double last = 0.0;
  for (int64_t i = 0; i < m; i++) {
    const double* xi = X + i * n;
    // W = S x_i is formed once and shared by all i + 1 elements of this output row.
    for (int64_t r = 0; r < n; r++) W[r] = zvdots1(Row(S, r), r, xi, n);
    double* out = R + RowStart(i);
    for (int64_t k = 0; k <= i; k++) {
      double v = hzvdot11(W, X + k * n, n);
      out[k] = add ? out[k] + v : v;
      last = out[k];
    }
  }
  return last;
}

void zmxrr(const double* A, const double* B, double* C, int32_t m, int32_t k, int32_t n) {
  for (int64_t i = 0; i < m; i++)
    for (int64_t j = 0; j < n; j++) C[i * n + j] = zvdotj1(B + j, n, A + i * k, k);
}

void zmxsr(const double* S, const double* R, double* Out, int32_t n, int32_t m) {
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j < m; j++) Out[i * m + j] = zvdotsj(Row(S, i), i, R + j, m, n);
}

void zmxrs(const double* R, const double* S, double* Out, int32_t m, int32_t n) {
  for (int64_t i = 0; i < m; i++)
    for (int64_t j = 0; j < n; j++) Out[i * n + j] = zvdots1(Row(S, j), j, R + i * n, n);
}

// The product of two symmetric matrices is in general not symmetric, hence the dense n x n result;
// row j of B doubles as its column j.
void zmxss(const double* A, const double* B, double* C, int32_t n) {
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j < n; j++) C[i * n + j] = zvdotss(Row(A, i), i, Row(B, j), j, n);
}

void zmxs2(const double* A, double* Out, int32_t n) {
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j <= i; j++) Out[RowStart(i) + j] = zvdotss(Row(A, i), i, Row(A, j), j, n);
}

// A B + B A is symmetric even when A B is not, so the lower triangle suffices.
void zmxss1(const double* A, const double* B, double* Out, int32_t n) {
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j <= i; j++)
      Out[RowStart(i) + j] =
          zvdotss(Row(A, i), i, Row(B, j), j, n) + zvdotss(Row(B, i), i, Row(A, j), j, n);
}

void zmxsl(const double* S, const double* L, double* Out, int32_t n) {
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j < n; j++) {
      double s = 0.0;
      // L(k, j) is zero above the diagonal, so the sum starts at k = j; S(i, k) can lie on either
      // side of its diagonal.
      for (int64_t k = j; k < n; k++) s += Sym(S, i, k) * L[RowStart(k) + j];
      Out[i * n + j] = s;
    }
}

void zmxlr(const double* L, const double* X, double* Out, int32_t n, int32_t m) {
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j < m; j++) Out[i * m + j] = zvdotj1(X + j, m, Row(L, i), i + 1);
}

// R L: the whole row of R is passed because zvdott1 indexes it by row number of L, starting at j
// itself.
void zmxrl(const double* R, const double* L, double* Out, int32_t m, int32_t n) {
  for (int64_t i = 0; i < m; i++)
    for (int64_t j = 0; j < n; j++) Out[i * n + j] = zvdott1(L + RowStart(j) + j, j, R + i * n, n);
}

// R L': column j of L' is row j of L, which has j + 1 stored elements.
void zmxru(const double* R, const double* L, double* Out, int32_t m, int32_t n) {
  for (int64_t i = 0; i < m; i++)
    for (int64_t j = 0; j < n; j++) Out[i * n + j] = hzvdot11(R + i * n, Row(L, j), j + 1);
}

void zmxvs(const double* x, const double* S, double* out, int32_t s, int32_t n) {
  for (int64_t i = 0; i < n; i++) out[i] = zvdotsj(Row(S, i), i, x, s, n);
}

void zmxrsr(const double* R, const double* S, double* Out, int32_t m, int32_t n, int32_t sign) {
  for (int64_t i = 0; i < m; i++)
    for (int64_t j = 0; j <= i; j++) Store(Out + RowStart(i) + j, zmxbi(R + i * n, R + j * n, S, n), sign);
}

// P' S P for a k x n P; w needs k doubles and holds S times column i of P while row i of the
// output is formed.
void zmxrts(const double* P, const double* S, double* Out, int32_t k, int32_t n, double* w, int32_t sign) {
  for (int64_t i = 0; i < n; i++) {
    for (int64_t r = 0; r < k; r++) w[r] = zvdotsj(Row(S, r), r, P + i, n, k);
    for (int64_t j = 0; j <= i; j++) Store(Out + RowStart(i) + j, zvdotj1(P + j, n, w, k), sign);
  }
}

// Adds to Out, so the caller must clear it first to get R R' alone.
void zmxrrt(const double* R, int32_t m, int32_t n, double* Out) {
  for (int64_t i = 0; i < m; i++)
    for (int64_t j = 0; j <= i; j++) Out[RowStart(i) + j] += hzvdot11(R + i * n, R + j * n, n);
}

// Also accumulates, one row of R at a time; a zero element skips its whole row update.
void zmxrtr(const double* R, int32_t m, int32_t n, double* Out) {
  for (int64_t r = 0; r < m; r++) {
    const double* x = R + r * n;
    for (int32_t i = 0; i < n; i++)
      if (x[i] != 0.0) hzvaxpy(Row(Out, i), Row(Out, i), x, i + 1, x[i]);
  }
}

void zmxout(const double* x, const double* y, double* M, int32_t n, int32_t m) {
  for (int64_t i = 0; i < n; i++)
    if (x[i] != 0.0) hzvaxpy(M + i * m, M + i * m, y, m, x[i]);
}

int32_t zmxsc1(const double* x, int32_t n, double* S) {
  for (int32_t i = 0; i < n; i++)
    if (x[i] != 0.0) hzvaxpy(Row(S, i), Row(S, i), x, i + 1, x[i]);
  return 1;
}

// A zero weight leaves S unchanged and returns 0. Missing values are not tested for: a NaN in x is
// added into S and the result is still 1.
int32_t zmxscp(const double* x, int32_t n, double* S, double w) {
  if (w == 0.0) return 0;
  for (int32_t i = 0; i < n; i++)
    if (x[i] != 0.0) hzvaxpy(Row(S, i), Row(S, i), x, i + 1, x[i] * w);
  return 1;
}

// Replaces B by A B A. W receives all of A B before the first element of B is overwritten.
void zmxsss(const double* A, double* B, int32_t n, double* W) {
  zmxss(A, B, W, n);
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j <= i; j++) B[RowStart(i) + j] = zvdots1(Row(A, j), j, W + i * n, n);
}

// W = L S with the nonzero part of row i of L starting at column first(i).
static void LeftProduct(const double* L, const double* S, int32_t n, double* W, const int32_t* len) {
  for (int64_t i = 0; i < n; i++) {
    // len[i] counts the elements of row i that end at the diagonal: i = 5 with len 3 covers
    // columns 3 to 5.
    int64_t from = len ? i + 1 - len[i] : 0;
    const double* li = Row(L, i);
    for (int64_t j = 0; j < n; j++) {
      double s = 0.0;
      for (int64_t k = from; k <= i; k++) s += li[k] * Sym(S, j, k);
      W[i * n + j] = s;
    }
  }
}

// Replaces S by L S L'; the second pass reads only W and L, so overwriting S is harmless by then.
static void LsuBody(const double* L, double* S, int32_t n, double* W, const int32_t* len) {
  if (n < 1) return;
  LeftProduct(L, S, n, W, len);
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j <= i; j++) {
      int64_t from = len ? j + 1 - len[j] : 0;
      S[RowStart(i) + j] = hzvdot11(W + i * n + from, Row(L, j) + from, j + 1 - from);
    }
}

void zmxlsu(const double* L, double* S, int32_t n, double* W) { LsuBody(L, S, n, W, nullptr); }
void zmxls1(const double* L, double* S, int32_t n, double* W, const int32_t* len) { LsuBody(L, S, n, W, len); }

// Sum over k >= j of L(k, j) y(k), stopping at the first row whose nonzero
// part starts after column j (all rows with len absent).
static double ColumnDown(const double* L, int32_t n, int64_t j, const double* y, int64_t sy,
                         const int32_t* len) {
  double s = 0.0;
  const double* q = L + RowStart(j) + j;
  for (int64_t k = j; k < n; k++) {
    // Moving down one row within a column advances the packed position by k: (2, 1) is at 4 and
    // (3, 1) at 7.
    if (k > j) q += k;
    // Stopping instead of skipping requires that k + 1 - len[k] never decreases down the rows;
    // otherwise a lower row reaching column j would be left out.
    if (len && k + 1 - len[k] > j) break;
    s += *q * y[k * sy];
  }
  return s;
}

// Replaces S by L' S L, with W = L' S finished before S is written.
static void UslBody(const double* L, double* S, int32_t n, double* W, const int32_t* len) {
  if (n < 1) return;
  // W = L' S: W(i, j) = sum over k >= i of L(k, i) S(k, j).
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j < n; j++) {
      double s = 0.0;
      const double* q = L + RowStart(i) + i;
      for (int64_t k = i; k < n; k++) {
        if (k > i) q += k;
        if (len && k + 1 - len[k] > i) break;
        s += *q * Sym(S, k, j);
      }
      W[i * n + j] = s;
    }
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j <= i; j++) S[RowStart(i) + j] = ColumnDown(L, n, j, W + i * n, 1, len);
}

void zmxusl(const double* L, double* S, int32_t n, double* W) { UslBody(L, S, n, W, nullptr); }
void zmxus1(const double* L, double* S, int32_t n, double* W, const int32_t* len) { UslBody(L, S, n, W, len); }

// L L' in place. Element (i, j) needs columns 0 to j of rows i and j, so going bottom up and right
// to left leaves them intact: (2; 1, 3) becomes (4; 2, 10).
void zmxllt(double* L, int32_t n) {
  for (int64_t i = n - 1; i >= 0; i--)
    for (int64_t j = i; j >= 0; j--) L[RowStart(i) + j] = hzvdot11(Row(L, i), Row(L, j), j + 1);
}

// L' L in place. Row i needs only rows i and below, so the walk goes top down: (2; 1, 3) becomes
// (5; 3, 9).
void zmxltl(double* L, int32_t n) {
  for (int64_t i = 0; i < n; i++) {
    // Column i and column j at and below row i; the diagonal goes last because
    // every element of row i still needs L(i, i).
    for (int64_t j = 0; j <= i; j++) {
      int64_t jj = j < i ? j : i;
      double s = 0.0;
      for (int64_t k = i; k < n; k++) s += L[RowStart(k) + i] * L[RowStart(k) + jj];
      if (j < i) L[RowStart(i) + j] = s;
      else L[RowStart(i) + i] = s;
    }
  }
}

int32_t zmxun(int64_t pos, int32_t* col, int32_t* row) {
  // Inverts i(i+1)/2 in floating point; the two loops then correct a rounded estimate. Position 7
  // gives 3.27, so row 3, column 1.
  int64_t i = (int64_t)((std::sqrt(8.0 * (double)pos + 1.0) - 1.0) / 2.0);
  while (RowStart(i) > pos) i--;
  while (RowStart(i + 1) <= pos) i++;
  if (col) *col = (int32_t)(pos - RowStart(i));
  if (row) *row = (int32_t)i;
  return (int32_t)i;
}

void hzmxrt(const double* src, double* dst, int32_t m, int32_t n) {
  // Empty sizes return before BLAS sees a zero leading dimension. The copy is out of place, so src
  // and dst must be separate arrays.
  if (m < 1 || n < 1) return;
  cblas_domatcopy(CblasRowMajor, CblasTrans, m, n, 1.0, src, n, dst, m);
}

}  // extern "C"
