// Satterthwaite df over the eigen-directions of L C L', and the
// Kenward-Roger df with the scale of its F statistic (A1, A2, B, g, c1 to c3,
// d1 to d3, E*, rho).
#include "qor/hypotheses/ddf_approx.h"

#include <cmath>
#include <cstring>

#include "qor/linalg/eigen.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/linalg/sweep_range.h"

namespace {

// An absolute limit: eigenvalues of this size or less are treated as zero whatever the scale of
// the matrix.
const double kEigenZero = 1.110223024625157e-12;

// Elements in a packed triangle of order k, 6 for k = 3. It is also the offset at which row k of
// the triangle starts.
int64_t packedOf(int64_t k) { return k * (k + 1) / 2; }

}  // namespace

// A df of 0, used below for "no estimate", comes out as 1 unless an active maximum is lower. The
// maximum is tested first, and it applies only when forced or at least 1: with 20, a df of 35
// gives 20 and 0.4 gives 1.
double ddfClamp(const DdfView* v, double df) {
  if ((v->clampAlways || v->maxDf >= 1.0) && df > v->maxDf) return v->maxDf;
  return df < 1.0 ? 1.0 : df;
}

// Approximate variance of the row's estimated variance: one derivative per covariance parameter,
// then a quadratic form in the parameters' covariance. A missing derivative counts as zero. It
// overwrites v->gradient on each call.
double ddfRowGradientVariance(const DdfView* v, const double* row) {
  const int32_t m = v->covParmCount, p = v->fixedCount;
  for (int32_t j = 0; j < m; ++j) v->gradient[j] = v->derivs[j] ? zmxq1(row, v->derivs[j], p, 1) : 0.0;
  return zmxq1(v->gradient, v->covParmCov, m, 1);
}

int64_t ddfSatterthwaiteWork(int32_t k, int32_t p) {
  if (k < 2) return 0;
  // The triangle, k eigenvalues, k * k vectors and k rows of at least 9 for the products, which
  // also serve zeigen2 as scratch. For k = 3 and p = 4 this is 6 + 3 * 13 = 45.
  return packedOf(k) + (int64_t)k * (k + 1 + (p > 9 ? p : 9));
}

double ddfSatterthwaite(const DdfView* v, double* work) {
  const int32_t k = v->rowCount, p = v->fixedCount;
  if (v->covParmCount < 1 || !v->covParmCov || !v->derivs) return ddfClamp(v, 0.0);
  double df = 0.0;
  // A single row needs no decomposition: a variance of 2 with g = 0.5 gives 2 * 4 / 0.5 = 16.
  if (k < 2) {
    const double g = ddfRowGradientVariance(v, v->lRows);
    const double s = v->rowVariance[0];
    df = g != 0.0 ? 2.0 * s * s / g : 0.0;
    return ddfClamp(v, df);
  }
  double* copy = work;
  double* values = copy + packedOf(k);
  double* vectors = values + k;
  double* products = vectors + (int64_t)k * k;
  // The decomposition gets a copy, so the caller's row variances stay as they are.
  std::memcpy(copy, v->rowVariance, sizeof(double) * (size_t)packedOf(k));
  zeigen2(k, copy, values, k, vectors, products);
  int32_t rank = 0;
  for (int32_t i = 0; i < k; ++i) {
    if (std::fabs(values[i]) <= kEigenZero) values[i] = 0.0;
    else ++rank;
  }
  // Row i of P = E L: the combination of the rows of L along eigenvector i.
  zmxrr(vectors, v->lRows, products, k, k, p);
  double sum = 0.0;
  for (int32_t i = 0; i < k; ++i) {
    if (values[i] == 0.0) continue;
    const double g = ddfRowGradientVariance(v, products + (int64_t)i * p);
    const double nu = g != 0.0 ? 2.0 * values[i] * values[i] / g : 0.0;
    // A direction whose df is not above 2 by the tolerance adds nothing to the sum but still
    // counts in the rank.
    if (nu - 2.0 >= v->tolerance) sum += nu / (nu - 2.0);
  }
  // Two directions with 10 df each give a sum of 2.5 and 2 * 2.5 / 0.5 = 10 again. A sum not above
  // the rank leaves no usable denominator, so the df falls to the lower bound.
  df = sum > rank ? 2.0 * sum / (sum - rank) : 0.0;
  return ddfClamp(v, df);
}

int64_t ddfKenwardRogerWork(int32_t k, int32_t m) {
  const int64_t pk = packedOf(k);
  // Must cover the layout carved out below. For k = 3 and m = 2 it is 6 + 24 + 9 + 6 + 2 = 47.
  return pk + 2 * pk * (m > 0 ? m : 1) + (int64_t)k * k + 2 * (int64_t)k + (m > 0 ? m : 1);
}

double ddfKenwardRoger(const DdfView* v, double* work, SweepStatus* status, double* fScale) {
  const int32_t k = v->rowCount, p = v->fixedCount, m = v->covParmCount;
  const double tol = v->tolerance;
  *fScale = 0.0;
  if (m < 1 || !v->covParmCov || !v->derivs || !v->modelCov) return ddfClamp(v, 0.0);
  const int64_t pk = packedOf(k);
  double* A = work;
  zmxrsr(v->lRows, v->modelCov, A, k, p, 0);
  double df = 0.0, eStar = 0.0;
  if (k < 2) {
    const double g = ddfRowGradientVariance(v, v->lRows);
    df = g != 0.0 ? 2.0 * A[0] * A[0] / g : 0.0;
    return ddfClamp(v, df);
  }
  double* M = A + pk;            // L D_i L', m packed k x k
  double* T = M + pk * m;        // A- M_i A-
  double* square = T + pk * m;   // k x k
  double* sw = square + (int64_t)k * k;
  double* traces = sw + 2 * (int64_t)k;
  // Replaces A in place by its generalized inverse. The traces below need that inverse, so the
  // sweep must come first.
  const int32_t rank = zsweepr(A, 0, k - 1, k, status, sw, tol, sw + k, nullptr, "zd0", nullptr, 0);
  if (rank > 0) {
    // Theta = L' A- L enters only through traces with the D_i, which are
    // formed over the k rows of L: tr(Theta D_i) = tr(A- M_i) and
    // tr(Theta D_i Theta D_j) = tr(A- M_i A- M_j).
    for (int32_t i = 0; i < m; ++i) {
      double* Mi = M + pk * i;
      if (v->derivs[i]) zmxrsr(v->lRows, v->derivs[i], Mi, k, p, 0);
      else std::memset(Mi, 0, sizeof(double) * (size_t)pk);
      traces[i] = zmxins(A, Mi, k);
      // T is overwritten by the two-sided product with the inverse, while M must survive for the
      // pairwise traces.
      std::memcpy(T + pk * i, Mi, sizeof(double) * (size_t)pk);
      zmxsss(A, T + pk * i, k, square);
    }
    double A1 = 0.0, A2 = 0.0;
    for (int32_t i = 0; i < m; ++i) {
      for (int32_t j = 0; j <= i; ++j) {
        // Only the lower triangle is visited, so off-diagonal terms are doubled to stand for both
        // halves.
        const double w = v->covParmCov[packedOf(i) + j];
        const double tr = zmxins(T + pk * i, M + pk * j, k);
        if (j == i) {
          A1 += w * traces[i] * traces[i];
          A2 += w * tr;
        } else {
          A1 += 2.0 * w * traces[i] * traces[j];
          A2 += 2.0 * w * tr;
        }
      }
    }
    const double l = rank;
    const double B = (A1 + 6.0 * A2) / (2.0 * l);
    // The separate case avoids dividing by a zero A2. With l = 2 and A1 = A2 = 0.2, B is 0.35, g
    // is -0.75, D is 9.5 and c3 is 0.5.
    const double g = A2 == 0.0 ? -3.0 / (l + 2.0) : ((l + 1.0) * A1 - (l + 4.0) * A2) / ((l + 2.0) * A2);
    const double D = 3.0 * l + 2.0 * (1.0 - g);
    const double c1 = g / D, c2 = (l - g) / D, c3 = (l + 2.0 - g) / D;
    const double d1 = 1.0 - A2 / l, d2 = 1.0 - c2 * B, d3 = 1.0 - c3 * B;
    double rho;
    if (std::fabs(d1) < tol) {
      eStar = 0.0;
      if (std::fabs(d2) >= tol) rho = 0.0;
      else rho = std::fabs(d3) >= tol ? (1.0 + c1 * B) / (l * d3) : 1e20;
    } else {
      eStar = 1.0 / d1;
      if (std::fabs(d2) < tol || std::fabs(d3) < tol) {
        // A huge rho makes the first term of the df vanish, so the df comes out as 4.
        rho = 1e20;
      } else {
        const double vStar = 2.0 * (1.0 + c1 * B) / (l * d2 * d2 * d3);
        rho = vStar / (2.0 * eStar * eStar);
      }
    }
    const double x = l * rho - 1.0;
    // With l = 2 and rho = 1, x is 1 and the df is 8. An x near zero gives 0, which the clamp then
    // raises.
    df = std::fabs(x) >= tol ? (l + 2.0) / x + 4.0 : 0.0;
  }
  // Clamped before the scale is formed, so that the scale belongs to the df actually returned.
  // With df = 10 and E* = 1.25 the scale is 10 / (1.25 * 8) = 1.
  df = ddfClamp(v, df);
  *fScale = (df - 2.0 >= tol && eStar >= tol) ? df / (eStar * (df - 2.0)) : 0.0;
  return df;
}
