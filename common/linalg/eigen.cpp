// Packed symmetric eigen drivers (EISPACK TRED3 / IMTQLV or bisection /
// TINVIT / TRBAK3) with a canonical basis for repeated eigenvalues.
#include "qor/linalg/eigen.h"

#include <cmath>
#include <cstring>

#include "qor/linalg/qr.h"
#include "qor/linalg/tridiagonal.h"
#include "qor/linalg/vector_kernels.h"
#include "qor/status.h"

// The drivers reduce a packed lower triangle, stored row by row, to tridiagonal form and solve
// that. zeigen2 takes the values, finds vectors of the tridiagonal matrix, carries them back with
// the reflections ztred3 left in a, and then fixes the basis and the signs. zeigval stops at the
// values. Both overwrite a and share a layout of work: diagonal, off-diagonal and its squares in
// the first 3n doubles, the integer array ind at 3n and scratch from 4n. The solvers are called
// through a table that can be replaced.
static inline int64_t RowStart(int64_t i) { return i * (i + 1) / 2; }

static bool AllFinite(const double* a, int64_t count) {
  for (int64_t i = 0; i < count; i++)
    if (!std::isfinite(a[i])) return false;
  return true;
}

static const EigenSolvers kOwnSolvers = {zimtqlv, zbisect, ztinvit, zeiggrp};
static const EigenSolvers* gSolvers = &kOwnSolvers;

const EigenSolvers* zeigSolvers() { return gSolvers; }
// Only the pointer is kept, so a table passed in must outlive its use; null brings back the
// built-in one.
void zeigUseSolvers(const EigenSolvers* solvers) { gSolvers = solvers ? solvers : &kOwnSolvers; }

extern "C" {

void ztred3(int32_t n, double* a, double* work) {
  double* d = work;
  double* e = work + n;
  double* e2 = work + 2 * n;
  // Rows are reduced from the last to the first. d and e serve as scratch below index i, while
  // their entries from i upward are final.
  for (int32_t i = n - 1; i >= 0; i--) {
    double* row = a + RowStart(i);
    double h = 0.0, scale = 0.0;
    if (i == 0) {
      e[0] = e2[0] = 0.0;
    } else {
      for (int32_t k = 0; k < i; k++) {
        d[k] = row[k];
        scale += std::fabs(d[k]);
      }
      // A row that is already zero left of the diagonal needs no reflection. Its stored factor
      // becomes 0, which ztrbak3 takes as a sign to skip it.
      if (scale <= 2.225073858507202e-308) {
        e[i] = e2[i] = 0.0;
        scale = 0.0;
      } else {
        for (int32_t k = 0; k < i; k++) {
          d[k] /= scale;
          h += d[k] * d[k];
        }
        e2[i] = scale * scale * h;
        double f = d[i - 1];
        // g gets the sign opposite to f so that f - g cannot cancel. For (3, 4) left of the
        // diagonal, scale is 7, h is 25/49 and g is -5/7, so e[i] is -5; the row keeps (3, 9) and,
        // as its last entry, the square root of 45.
        double g = f >= 0.0 ? -std::sqrt(h) : std::sqrt(h);
        e[i] = scale * g;
        h -= f * g;
        d[i - 1] = f - g;
        row[i - 1] = scale * d[i - 1];
        // For i = 1 the reflection only changes a sign and leaves the 1 by 1 block above as it is.
        if (i > 1) {
          f = 0.0;
          for (int32_t j = 0; j < i; j++) {
            e[j] = zvdots1(a + RowStart(j), j, d, i) / h;
            f += e[j] * d[j];
          }
          double hh = f / (h + h);
          for (int32_t j = 0; j < i; j++) {
            // e[j] is corrected before row j is updated, because that update reads e[0] to e[j].
            e[j] -= hh * d[j];
            double* rj = a + RowStart(j);
            hzvxay11(rj, e, j + 1, -d[j]);
            hzvxay11(rj, d, j + 1, -e[j]);
          }
        }
      }
    }
    // The diagonal is saved first, since its place in the row then takes the reflection's factor.
    d[i] = row[i];
    row[i] = scale * std::sqrt(h);
  }
}

void ztrbak3(int32_t n, int32_t m, const double* a, double* z) {
  if (n < 2 || m < 1) return;
  // Reflections are applied from the first row up, the reverse of the order in which ztred3 made
  // them.
  for (int32_t i = 1; i < n; i++) {
    const double* row = a + RowStart(i);
    double h = row[i];
    if (!(std::fabs(h) > 1.491668147e-154)) continue;
    for (int32_t j = 0; j < m; j++) {
      double* zj = z + (int64_t)j * n;
      double s = hzinner(row, zj, i);
      // h is a square root, so two divisions apply the factor without forming h * h, which could
      // overflow or underflow.
      hzvaxpy(zj, zj, row, i, s / (-h) / h);
    }
  }
}

int32_t zeiggrp(int32_t n, int32_t m, const double* dee, const double* w, double* z, double* scratch) {
  if (m < 2) return 0;
  const double* d = dee;
  const double* e = dee + n;
  double norm = std::fabs(d[0]);
  for (int32_t i = 1; i < n; i++) norm += std::fabs(d[i]) + std::fabs(e[i]);
  const double tol = 1.110223024625157e-13 * norm;
  int32_t* positions = reinterpret_cast<int32_t*>(scratch + 2 * n);
  int32_t start = 0;
  for (int32_t i = 1; i <= m; i++) {
    // A group grows while neighbouring values differ by less than tol, and i = m closes the last
    // one. For w = (5, 5, 2) the first two vectors are made orthogonal together and the third is
    // left alone. Neighbours are compared, so a long group may span more than tol.
    if (i < m && !(std::fabs(w[i] - w[i - 1]) >= tol)) continue;
    int32_t k = i - start;
    if (k >= 2) {
      for (int32_t j = 0; j < k; j++) positions[j] = start + j;
      int32_t* pivots = positions + k;
      if (modqrd(k, n, positions, pivots, z, scratch, 2.2250738585072018e-307, scratch + n, scratch + 3 * n))
        return 1;
    }
    start = i;
  }
  return 0;
}

// Gives each vector one reproducible sign: a clearly nonzero sum is made positive. When the sum
// nearly vanishes, the first entry of leading size decides, so (-0.7, 0.7) and (0.7, -0.7) both
// end as (0.7, -0.7). The margin keeps rounding from moving the choice to a later entry of equal
// size.
void zeigref(int32_t n, int32_t m, double* z) {
  const double small = n * 1.110223024625157e-14;
  for (int32_t j = 0; j < m; j++) {
    double* v = z + (int64_t)j * n;
    for (int32_t i = 0; i < n; i++)
      if (std::fabs(v[i]) <= small) v[i] = 0.0;
    double s = zvsum(v, n);
    bool negate;
    if (std::fabs(s) >= 1.053671212772351e-8) {
      negate = s < 0.0;
    } else {
      double leader = 0.0, mag = 0.0;
      for (int32_t i = 0; i < n; i++)
        if (std::fabs(v[i]) > mag + 1.053671212772351e-8) {
          leader = v[i];
          mag = std::fabs(v[i]);
        }
      negate = leader < 0.0;
    }
    if (negate) zvscl11(v, v, n, -1.0);
  }
}

int32_t zeigen2(int32_t n, double* a, double* w, int32_t m, double* z, double* work) {
  if (n < 1 || m < 0 || m > n || !a || !w || !work || (m > 0 && !z)) return ZEIG_BAD_ARGS;
  if (!AllFinite(a, RowStart(n))) return ZEIG_BAD_ARGS;
  int32_t status = 0;
  int32_t* ind = reinterpret_cast<int32_t*>(work + 3 * n);
  ztred3(n, a, work);
  // If imtqlv fails, bisect starts again from this copy, and status becomes -1. The copy begins n
  // doubles after the scratch given to imtqlv and makes work at least 8n long.
  std::memcpy(work + 5 * n, work, sizeof(double) * 3 * n);
  if (gSolvers->imtqlv(n, work, w, ind, work + 4 * n) != 0) {
    std::memcpy(work, work + 5 * n, sizeof(double) * 3 * n);
    status = -1;
    if (gSolvers->bisect(n, n, work, w, ind, work + 4 * n, 0.0) < n) return ZEIG_NO_VALUES;
  }
  if (m == 0 || !z) return status;
  status += gSolvers->tinvit(n, m, work, w, ind, z, work + 4 * n);
  ztrbak3(n, m, a, z);
  if (m > 1 && gSolvers->eiggrp(n, m, work, w, z, work + 4 * n)) return ZEIG_DEPENDENT;
  zeigref(n, m, z);
  return status;
}

int32_t zeigval(int32_t n, double* a, double* w, int32_t m, double* work) {
  if (m == 0) return 0;
  if (n < 1 || m < -n || m > n || !a || !w || !work) return ZEIG_BAD_ARGS;
  if (!AllFinite(a, RowStart(n))) return ZEIG_BAD_ARGS;
  int32_t* ind = reinterpret_cast<int32_t*>(work + 3 * n);
  const double missing = qorMissing();
  ztred3(n, a, work);
  int32_t k = gSolvers->bisect(n, m, work, w, ind, work + 4 * n, 0.0);
  if (k < 0) k = 0;
  // w needs room for n values whatever m is: the unfilled ones are set to missing.
  for (int32_t i = k; i < n; i++) w[i] = missing;
  int32_t am = m < 0 ? -m : m;
  if (k >= am) return 0;
  if (gSolvers->imtqlv(n, work, w, ind, work + 4 * n) != 0) {
    // A distinct failure code: -30 would read as an accepted result.
    for (int32_t i = 0; i < n; i++) w[i] = missing;
    return ZEIG_NO_VALUES;
  }
  // The fallback computes the whole set in one order; a negative m asks for the opposite one.
  if (m < 0)
    for (int32_t i = 0, j = n - 1; i < j; i++, j--) {
      double t = w[i];
      w[i] = w[j];
      w[j] = t;
    }
  return 0;
}

}  // extern "C"
