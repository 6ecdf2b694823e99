// Element (i, j) of a covariance block from the block's parameters, by
// structure code. The logarithm of a correlation parameter is formed once
// per call; powers rho^e are exp(e log|rho|), 0 when |rho| is not above the
// tolerance, times cos(pi e) when rho < 0 (the sign rule).
#include <cmath>
#include <cstdlib>

#include "covariance/tvl_cov.h"
#include "covariance/tvl_cov_power.h"
#include "params/tvl_gcoords.h"
#include "qor/distributions/bessel_k_matern.h"
#include "state/tvl_state.h"

namespace {

// Scales a correlation by the variance theta[0], or by 1 when the block has none; h shifts the
// correlation parameters to match. ri and rj, offset by base, pick the coordinate rows, while i
// and j serve only the diagonal test and the AR lag.
double spatial(TvlProcState* s, TvlRandomEffect* b, const double* theta, int32_t code, int32_t i, int32_t j,
               int32_t ri, int32_t rj, int32_t base) {
  const int32_t h = b->hasVariance ? 1 : 0;
  const double sigma2 = h ? theta[0] : 1.0;
  const int32_t subtype = code == TVL_COV_AR ? TVL_SP_POW : b->order;
  const double tol = s->epsTol;
  if (i == j) return sigma2;
  double d;
  if (code == TVL_COV_AR) {
    d = std::abs(i - j);
  } else {
    const int32_t c = b->coordinateCount;
    const double* xi = tvlBlockCoords(b) + (int64_t)(base + ri) * c;
    const double* xj = tvlBlockCoords(b) + (int64_t)(base + rj) * c;
    if (subtype == TVL_SP_POWA) {
      double product = 1;
      for (int32_t k = 0; k < c && product != 0; k++) {
        const double a = std::fabs(xi[k] - xj[k]);
        // A zero gap is skipped, not raised to power 0: tvlSignedPower gives 0 for an unusable
        // rho, which would wipe out the product where the factor has to stay 1.
        if (a == 0) continue;
        product *= tvlSignedPower(TvlPower(theta[h + k], tol), a);
      }
      return product * sigma2;
    }
    if (subtype == TVL_SP_EXPSUM) {
      double e = 0;
      for (int32_t k = 0; k < c; k++) {
        const double a = std::fabs(xi[k] - xj[k]);
        // pow(0, 0) is 1, so without the test a coordinate with no gap could still lower the
        // exponent.
        if (a != 0) e -= theta[h + k] * std::pow(a, theta[h + c + k]);
      }
      return std::exp(e) * sigma2;
    }
    double sum = 0;
    for (int32_t k = 0; k < c; k++) sum += (xi[k] - xj[k]) * (xi[k] - xj[k]);
    d = std::sqrt(sum);
  }
  // Different rows at the same coordinates get the full variance, as on the diagonal. Returning
  // here also keeps log(d) below finite.
  if (d == 0) return sigma2;
  const double rho = theta[h];
  if (subtype == TVL_SP_POW) return tvlSignedPower(TvlPower(rho, tol), d) * sigma2;
  // LEAR is a power of rho with the sign rule, as its derivatives: a
  // negative rho is not cut off with the ranges.
  if (subtype == TVL_SP_LEAR)
    return tvlSignedPower(TvlPower(rho, tol), tvlLearExponent(s, b, theta[h + 1], d)) * sigma2;
  // From here on rho is a range or a slope, so a value below the tolerance, negatives included,
  // gives 0 before anything is divided by it.
  if (rho < tol) return 0;
  double r = 0;
  switch (subtype) {
    case TVL_SP_SPH: {
      const double x = d / rho;
      // Zero beyond the range. With d = 1 and rho = 2, x is 0.5 and r = 1 - 0.75 + 0.0625 =
      // 0.3125.
      r = x > 1 ? 0 : (x < 1.110223024625157e-16 ? 1 : 1 - 1.5 * x + 0.5 * x * x * x);
      break;
    }
    case TVL_SP_EXP: r = std::exp(-d / rho); break;
    case TVL_SP_GAU: r = std::exp(-(d / rho) * (d / rho)); break;
    case TVL_SP_LIN: r = std::fmax(1 - rho * d, 0.0); break;
    case TVL_SP_LINL: r = std::fmax(1 - rho * std::log(d), 0.0); break;
    case TVL_SP_MAT:
      // The value is read from the request only after MaternClass returns 0; otherwise the
      // correlation is 0.
      r = b->matern && MaternClass(s, b->matern, 0, d, rho, theta[h + 1]) == 0 ? b->matern->request->value : 0;
      break;
    default: r = 0; break;
  }
  return r * sigma2;
}

}  // namespace

// Walks forward over adjacent records, so a flagged one has to exist at or after rec. Null comes
// back as null.
TvlRandomEffect* tvlStatementBlock(TvlRandomEffect* rec) {
  while (rec && !rec->lastOfStatement) rec++;
  return rec;
}

// parmCount covers all groups together: with 6 parameters and 3 groups, each owns 2 consecutive
// entries and group 2 starts 4 past firstParm.
const double* tvlBlockTheta(const TvlProcState* s, const TvlRandomEffect* b, int32_t g) {
  const int32_t levels = b->groupLevels > 0 ? b->groupLevels : 1;
  return s->covParmVector + b->firstParm + (int64_t)g * (b->parmCount / levels);
}

// Rescales d linearly over the block's distance range: for a range of 1 to 5, delta 2 and d 3, the
// exponent is 1 + 2 * 2 / 4 = 2. A range too narrow to divide by yields dmin.
double tvlLearExponent(const TvlProcState* s, const TvlRandomEffect* b, double delta, double d) {
  const double dmin = b->learRange ? b->learRange[0] : 0, dmax = b->learRange ? b->learRange[1] : 0;
  return dmax - dmin > 10000 * s->epsTol ? dmin + delta * (d - dmin) / (dmax - dmin) : dmin;
}

// UN can read the same theta in place: loading rows below q start at r(r+1)/2, exactly as in the
// packed triangle, so entries are taken as covariances instead of factors.
int32_t tvlEffectiveCode(const TvlProcState* s, const TvlRandomEffect* b) {
  const int32_t code = b->structure;
  if (s->unParmMode &&
      (code == TVL_COV_CHOL || (code == TVL_COV_FA && b->faVariant == 0 && b->order == b->dim)))
    return TVL_COV_UN;
  return code;
}

double tvlcov(TvlProcState* s, TvlRandomEffect* b, const double* theta, int32_t i, int32_t j, int32_t ri, int32_t rj,
              int32_t base, int32_t) {
  const int32_t code = tvlEffectiveCode(s, b);
  const int32_t U = b->dim, q = b->order, h = b->hasVariance ? 1 : 0;
  const int32_t d = std::abs(i - j);
  const int32_t m = i > j ? i : j, n = i > j ? j : i;
  const double tol = s->epsTol;
  // A lambda, so that theta[i] and theta[j] are read only by the structures that keep one variance
  // per position.
  auto S = [&] { return std::sqrt(std::fabs(theta[i] * theta[j])); };
  switch (code) {
    case TVL_COV_VC: case TVL_COV_RSMOOTH: case TVL_COV_PSPLINE:
      return i == j ? theta[0] : 0;
    case TVL_COV_CS:
      return h ? theta[1] + (i == j ? theta[0] : 0) : theta[0];
    case TVL_COV_UN:
      return d >= q ? 0 : theta[tvlPacked(m, n)];
    case TVL_COV_AR: case TVL_COV_SP:
      return spatial(s, b, theta, code, i, j, ri, rj, base);
    case TVL_COV_ARH:
      return i == j ? theta[i] : S() * tvlSignedPower(TvlPower(theta[U], tol), d);
    case TVL_COV_TOEP:
      if (i == j) return h ? theta[0] : 1;
      return d >= q ? 0 : theta[h + d - 1];
    case TVL_COV_ARMA: {
      const double sigma2 = h ? theta[0] : 1;
      if (i == j) return sigma2;
      const double gamma = theta[h + 1];
      // Lag 1 is gamma itself and later lags decay from it: lag 3 is gamma * rho^2.
      return (d == 1 ? gamma : gamma * tvlSignedPower(TvlPower(theta[h], tol), d - 1)) * sigma2;
    }
    case TVL_COV_FA: {
      const int32_t nf = b->faVariant;
      // Row r has loadings in columns 0 to r at most, so the sum stops with the shorter row. With
      // q = 2, rows 0 to 3 start at 0, 1, 3 and 5 after the nf specific variances.
      const int32_t columns = std::min(q, n + 1);
      double sum = 0;
      for (int32_t c = 0; c < columns; c++)
        sum += theta[nf + tvlLoadingStart(i, q) + c] * theta[nf + tvlLoadingStart(j, q) + c];
      if (i == j) {
        if (nf == 1) sum += theta[0];
        else if (nf > 1) sum += theta[i];
      }
      return sum;
    }
    case TVL_COV_LIN: {
      const TvlLinData* lin = b->lin;
      if (!lin || !lin->matrices || q < 1) return 0;
      const int64_t size = (int64_t)lin->matrixOrder * (lin->matrixOrder + 1) / 2;
      double sum = 0;
      for (int32_t k = 0; k < q; k++) sum += theta[k] * lin->matrices[k * size + tvlPacked(m, n)];
      return sum;
    }
    case TVL_COV_HF:
      return i == j ? theta[i] : (theta[i] + theta[j]) * 0.5 - theta[U];
    case TVL_COV_CSH:
      return i == j ? theta[i] : S() * theta[U];
    case TVL_COV_TOEPH:
      if (i == j) return theta[i];
      return d >= q ? 0 : S() * theta[U + d - 1];
    case TVL_COV_ANTE: {
      if (i == j) return theta[i];
      double product = S();
      // One factor per adjacent pair between the two positions: elements 1 and 3 use theta[U + 1]
      // and theta[U + 2].
      for (int32_t k = n; k < m; k++) product *= theta[U + k];
      return product;
    }
    case TVL_COV_UNR:
      if (i == j) return theta[i];
      // The correlations form a strict lower triangle, without a diagonal: (2, 1) is at U + 1 + 1.
      return d >= q ? 0 : S() * theta[U + m * (m - 1) / 2 + n];
    case TVL_COV_UN_AR: case TVL_COV_UN_CS: case TVL_COV_UN_UN: {
      const int32_t a = b->kronDimA, bb = b->kronDimB;
      if (bb < 1) return 0;
      // Splits each index into outer and inner position: with bb = 3, index 4 becomes 1 and 1. The
      // outer factor's M parameters come first in theta.
      const int32_t i1 = i / bb, i2 = i % bb, j1 = j / bb, j2 = j % bb;
      const int32_t M = a * (a + 1) / 2;
      const double first = theta[tvlPacked(std::max(i1, j1), std::min(i1, j1))];
      const int32_t e = std::abs(i2 - j2);
      if (code == TVL_COV_UN_UN) return first * theta[M + tvlPacked(std::max(i2, j2), std::min(i2, j2))];
      if (e == 0) return first;
      if (code == TVL_COV_UN_CS) return first * theta[M];
      const TvlPower p(theta[M], tol);
      return first * (p.usable ? std::exp(e * p.logAbs) : 0);
    }
    case TVL_COV_CHOL: {
      double sum = 0;
      for (int32_t k = 0; k <= n; k++) sum += theta[tvlPacked(i, k)] * theta[tvlPacked(j, k)];
      return sum;
    }
    default:
      return 0;
  }
}
