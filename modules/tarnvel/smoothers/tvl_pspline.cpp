// The knot vector, difference penalty and basis transformation of a
// P-spline: T = P^- D' with P = D'D (a ridge added for the RIDGE type), or
// D'(DD')^- for the EILERS type.
#include "smoothers/tvl_pspline.h"

#include <cmath>
#include <cstring>

#include "qor/linalg/eigen.h"
#include "qor/linalg/sweep.h"
#include "qor/services.h"
#include "smoothers/tvl_smooth_util.h"
#include "state/tvl_state.h"

namespace {

const double kSqrt6 = 2.449489742783178;
const double kSqrt12 = 3.4641016151377544;

// The difference row of order q.
const double* differenceRow(int32_t q) {
  static const double a1[] = {1, -1}, a2[] = {1, -2, 1}, a3[] = {1, -3, 3, -1};
  return q == 1 ? a1 : q == 2 ? a2 : a3;
}

void put(double* D, int32_t nb, int32_t row, int32_t column, const double* values, int32_t n) {
  for (int32_t k = 0; k < n; k++) D[(int64_t)row * nb + column + k] = values[k];
}

// Sweeps pivots 0 .. count-1 of the packed matrix of order n with the
// relative tolerance of the range sweep (tol times the saved diagonal when
// that is larger than tol); every row left unswept, in the range or after
// it, is zeroed with its column, so the matrix becomes the inverse of the
// swept block bordered by zeros.
void sweepLeading(double* A, int32_t n, int32_t count, double tol, SweepStatus* mask, double* work, double* diag) {
  for (int32_t i = 0; i < n; i++) {
    mask[i] = '0';
    diag[i] = A[(int64_t)i * (i + 3) / 2];
  }
  for (int32_t i = 0; i < count; i++) {
    const double d = std::fabs(diag[i]);
    hkzsweep(A, i, n, mask, work, d > tol ? tol * d : tol);
  }
  for (int32_t i = 0; i < n; i++) {
    if (mask[i] == '1') continue;
    for (int32_t j = 0; j <= i; j++) A[(int64_t)i * (i + 1) / 2 + j] = 0;
    for (int32_t j = i + 1; j < n; j++) A[(int64_t)j * (j + 1) / 2 + i] = 0;
  }
}

}  // namespace

void tvlPSplineKnots(TvlPSpline* ps, double lower, double upper) {
  ps->lower = lower;
  ps->upper = upper;
  double e = 1.110223024625157e-14;
  while (lower - e == lower) e *= 10;
  const double lo = lower - e;
  e = 1.110223024625157e-14;
  while (upper + e == upper) e *= 10;
  const double hi = upper + e;
  const int32_t p = ps->degree, nk = ps->interiorKnots;
  const double h = (upper - lower) / (nk + 1);
  for (int32_t i = 0; i < ps->knotCount; i++) {
    const int32_t l = i + 1 - p;
    ps->knots[i] = l <= 0 ? lo + l * h : l <= nk ? lower + l * h : hi + (l - nk - 1) * h;
  }
}

void tvlPSplineDifferences(const TvlPSpline* ps, double* D) {
  const int32_t nb = ps->basisCount, nr = ps->columnCount;
  const int32_t q = ps->diffOrder == 1 || ps->diffOrder == 2 ? ps->diffOrder : 3;
  std::memset(D, 0, sizeof(double) * (size_t)nr * nb);
  const double* aq = differenceRow(q);
  const double one[] = {1};
  switch (ps->diffType) {
    case 4: {
      // Rising orders at the left edge, the q-th differences, falling ones at the right.
      for (int32_t r = 0; r < q; r++) put(D, nb, r, 0, r == 0 ? one : differenceRow(r), r + 1);
      for (int32_t u = q; u < nb; u++) put(D, nb, u, u - q, aq, q + 1);
      for (int32_t r = 0; r < q; r++) {
        const int32_t order = q - 1 - r;  // q-1 .. 0
        put(D, nb, nb + r, nb - 1 - order, order == 0 ? one : differenceRow(order), order + 1);
      }
      break;
    }
    case 1: {
      for (int32_t i = 0; i < nb - q; i++) put(D, nb, i, i, aq, q + 1);
      const double m1[] = {-1}, m2a[] = {-1, 1}, m2b[] = {-2}, m3b[] = {-kSqrt6, kSqrt6}, m3c[] = {-kSqrt12};
      const double p1[] = {1}, p2b[] = {2}, p3c[] = {kSqrt12};
      const double* tail[3][3] = {{m1}, {m2a, m2b}, {differenceRow(2), m3b, m3c}};
      const double* head[3][3] = {{p1}, {m2a, p2b}, {differenceRow(2), m3b, p3c}};
      for (int32_t r = 0; r < q; r++) {
        const int32_t n = q - r;  // lengths q, q-1, .., 1
        put(D, nb, nb - q + r, nb - q + r, tail[q - 1][r], n);
        put(D, nb, nb + r, 0, head[q - 1][r], n);
      }
      break;
    }
    default:
      for (int32_t i = 0; i < nr; i++) put(D, nb, i, i, aq, q + 1);
      break;
  }
}

int32_t tvlPSplineTransform(TvlProcState* s, TvlPSpline* ps) {
  const int32_t nb = ps->basisCount, nr = ps->columnCount;
  const double tol = tvlSmoothTol(s);
  MemPool* pool = xmpoolc(0, 65536, 2);
  if (!pool) return 37;
  s->smootherPool = pool;
  double* D = tvlSmoothDoubles(s, pool, (int64_t)nr * nb);
  tvlPSplineDifferences(ps, D);
  const bool eilers = ps->diffType == 5;
  const int32_t m = eilers ? nr : nb;  // order of the swept matrix
  double* P = tvlSmoothDoubles(s, pool, (int64_t)m * (m + 1) / 2);
  double* work = tvlSmoothDoubles(s, pool, 8 * (int64_t)m);
  SweepStatus* mask = static_cast<SweepStatus*>(tvlSmoothBytes(s, pool, m + 1));
  if (!eilers) {
    for (int32_t a = 0; a < nb; a++)
      for (int32_t b = 0; b <= a; b++) {
        double sum = 0;
        for (int32_t r = 0; r < nr; r++) sum += D[(int64_t)r * nb + a] * D[(int64_t)r * nb + b];
        P[(int64_t)a * (a + 1) / 2 + b] = sum;
      }
  } else {
    for (int32_t a = 0; a < nr; a++)
      for (int32_t b = 0; b <= a; b++) {
        double sum = 0;
        for (int32_t c = 0; c < nb; c++) sum += D[(int64_t)a * nb + c] * D[(int64_t)b * nb + c];
        P[(int64_t)a * (a + 1) / 2 + b] = sum;
      }
  }
  if (ps->diffType == 3) {
    double* copy = tvlSmoothDoubles(s, pool, (int64_t)nb * (nb + 1) / 2);
    std::memcpy(copy, P, sizeof(double) * (size_t)nb * (nb + 1) / 2);
    // zeigval fills all nb value slots (the ones it does not find with missing values).
    double* values = tvlSmoothDoubles(s, pool, nb);
    const int32_t status = zeigval(nb, copy, values, 1, work + 2 * nb);
    const double largest = values[0];
    if (status != 0 || qorIsMissing(largest)) {
      if (!ps->eigenWarned) xpmlog(839, 578);
      ps->eigenWarned = 1;
    } else {
      const double delta = largest / (ps->maxCondition - 1);
      if (delta != 0)
        for (int32_t i = 0; i < nb; i++) P[(int64_t)i * (i + 3) / 2] += delta;
    }
  }
  // All pivots, with the relative tolerance. The SINGULAR type's D'D has the
  // polynomials of degree below q as its null space, which the last q pivots
  // meet; swept in order their residues come out 0 and stay unswept.
  sweepLeading(P, m, m, tol, mask, work, work + m);
  // T (nb x nr): P^- D' or D' Q^-.
  for (int32_t a = 0; a < nb; a++)
    for (int32_t r = 0; r < nr; r++) {
      double sum = 0;
      if (!eilers) {
        for (int32_t b = 0; b < nb; b++)
          sum += P[a >= b ? (int64_t)a * (a + 1) / 2 + b : (int64_t)b * (b + 1) / 2 + a] * D[(int64_t)r * nb + b];
      } else {
        for (int32_t t = 0; t < nr; t++)
          sum += D[(int64_t)t * nb + a] * P[t >= r ? (int64_t)t * (t + 1) / 2 + r : (int64_t)r * (r + 1) / 2 + t];
      }
      ps->transform[(int64_t)a * nr + r] = sum;
    }
  tvlSmoothPoolEnd(s, pool);
  return 0;
}
