// Reverse (adjoint) and forward (tangent) sweeps of the sparse Cholesky
// factorizations over the factor pattern.
#include "qor/numerics/sparse_symmetric.h"
#include "sparse_kernels.h"

namespace {

// Rows beyond the factor's last (the callers pass first = n, whose factor value
// is 0) hold no entries; F[n + 1] is not a row pointer.
inline bool hasRow(const int64_t* F, int64_t e) { return e < F[0] - 1; }

// The entries of factor row a looked up in increasing column order: the
// cursor only moves forward, so a row's lookups cost its length once (a
// search from the row's start for each would cost its length each time).
// Finds what zslu::findInRow finds.
class RowCursor {
 public:
  RowCursor(const int64_t* F, int64_t a) : F_(F), at_(F[a]), end_(F[a + 1]) {}
  int64_t find(int64_t target) {
    while (at_ < end_ && F_[at_] < target) at_++;
    return at_ < end_ && F_[at_] == target ? at_ : -1;
  }

 private:
  const int64_t* F_;
  int64_t at_, end_;
};

// The adjoint of one row's factorization; sign -1 for a negative pivot of the
// signed factor.
void reverseRow(int64_t e, const int64_t* F, const double* fv, double* Z, double v, double sign) {
  if (hasRow(F, e)) {
    const int64_t begin = F[e], end = F[e + 1];
    for (int64_t p = begin; p < end; p++) {
      const int64_t a = F[p];
      RowCursor row(F, a);
      for (int64_t q = p; q < end; q++) {
        const int64_t at = q == p ? a : row.find(F[q]);
        if (at < 0) continue;
        const double g = sign * Z[at];
        if (g == 0.0) continue;
        Z[q] -= fv[p] * g;
        Z[p] -= fv[q] * g;
      }
    }
    for (int64_t k = begin; k < end; k++) {
      Z[k] = Z[k] * v;
      Z[e] -= sign * fv[k] * Z[k];
    }
  }
  Z[e] = 0.5 * v * Z[e];
}

void tangentRow(int64_t e, const int64_t* F, const double* fv, const double* Y, double* W, double* V, double v,
                double sign) {
  const int64_t begin = F[e], end = F[e + 1];
  W[e] = 0.5 * v * W[e];
  V[e] = -2.0 * sign * W[e] * Y[e];
  for (int64_t k = begin; k < end; k++) {
    // A negative pivot's row is the positive form of the negated Schur row: the
    // pivot's change enters with the opposite sign.
    W[k] = (W[k] - sign * W[e] * fv[k]) * v;
    if (Y[k] != 0.0) {
      V[k] = -sign * W[e] * Y[k];
      V[e] -= sign * W[k] * Y[k];
    }
  }
  for (int64_t p = begin; p < end; p++) {
    const int64_t a = F[p];
    RowCursor row(F, a);
    for (int64_t q = p; q < end; q++) {
      const int64_t s = q == p ? a : row.find(F[q]);
      if (s < 0) continue;
      W[s] -= sign * (fv[p] * W[q] + W[p] * fv[q]);
      const double y = sign * Y[s];
      if (y != 0.0) {
        V[p] -= W[q] * y;
        V[q] -= W[p] * y;
      }
    }
  }
}

}  // namespace

extern "C" {

void zslud2(int64_t first, const int64_t* F, const double* factorValues, double* Z, double tol) {
  for (int64_t e = first; e >= 0; e--) {
    const double v = factorValues[e];
    if (tol > v) continue;
    reverseRow(e, F, factorValues, Z, v, 1.0);
  }
}

void zslud4(int64_t first, const int64_t* F, const double* factorValues, double* Z, const char* signs,
            double tol) {
  for (int64_t e = first; e >= 0; e--) {
    const bool negative = hasRow(F, e) && signs[e] == '1';
    if (negative) {
      reverseRow(e, F, factorValues, Z, -factorValues[e], -1.0);
      continue;
    }
    const double v = factorValues[e];
    if (tol > v) continue;
    reverseRow(e, F, factorValues, Z, v, 1.0);
  }
}

void zsludd2(int64_t n, const int64_t* F, const double* factorValues, const double* Y, double* W, double* V,
             double tol) {
  for (int64_t e = 0; e < n; e++) {
    const double v = factorValues[e];
    if (!(v >= tol)) continue;
    tangentRow(e, F, factorValues, Y, W, V, v, 1.0);
  }
}

void zsludd4(int64_t n, const int64_t* F, const double* factorValues, const double* Y, double* W, double* V,
             const char* signs, double tol) {
  for (int64_t e = 0; e < n; e++) {
    if (signs[e] == '1') {
      tangentRow(e, F, factorValues, Y, W, V, -factorValues[e], -1.0);
      continue;
    }
    const double v = factorValues[e];
    if (!(v >= tol)) continue;
    tangentRow(e, F, factorValues, Y, W, V, v, 1.0);
  }
}

}  // extern "C"
