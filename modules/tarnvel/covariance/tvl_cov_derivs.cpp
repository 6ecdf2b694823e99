// First and second derivatives of the element (i, j) of a covariance block
// with respect to the block's parameters, by structure code. They are the
// derivatives of the elements tvlcov forms: the sign rule of a power of a
// negative correlation is differentiated with it, the Kronecker form with
// AR(1) carries sign(rho) from |rho|^lag, and CHOL differentiates the full
// L L' that its element is.
#include <cmath>
#include <cstdlib>

#include "covariance/tvl_cov.h"
#include "covariance/tvl_cov_power.h"
#include "params/tvl_gcoords.h"
#include "qor/distributions/bessel_k_matern.h"
#include "qor/linalg/het_factor.h"
#include "state/tvl_state.h"

namespace {

// The distance of two rows of a spatial block, or |i - j| for AR(1).
double distanceOf(const TvlRandomEffect* b, int32_t code, int32_t i, int32_t j, int32_t ri, int32_t rj,
                  int32_t base) {
  // Lag is counted in positions i and j of the block, so AR(1) reads no coordinates; the spatial
  // subtypes use rows ri and rj, offset by base, of the block's coordinate table.
  if (code == TVL_COV_AR) return std::abs(i - j);
  const int32_t c = b->coordinateCount;
  // The table is stored row by row with c values in a row. The row number is widened before the
  // multiplication so that the offset is formed in 64 bits.
  const double* xi = tvlBlockCoords(b) + (int64_t)(base + ri) * c;
  const double* xj = tvlBlockCoords(b) + (int64_t)(base + rj) * c;
  double sum = 0;
  for (int32_t t = 0; t < c; t++) sum += (xi[t] - xj[t]) * (xi[t] - xj[t]);
  return std::sqrt(sum);
}

const double* rowOf(const TvlRandomEffect* b, int32_t r, int32_t base) {
  return tvlBlockCoords(b) + (int64_t)(base + r) * b->coordinateCount;
}

// Zero counts as positive, so the derivative at lag 1 of the Kronecker AR(1) form is +U1 at rho =
// 0.
double signOf(double x) { return x < 0 ? -1.0 : 1.0; }

// SP(POWA): the m-th derivative (m = 0, 1, 2) of rho^a with the sign rule in
// rho, a = |x_i - x_j| of one coordinate.
double powaFactor(double a, const TvlPower& p, int32_t m) {
  // rho^0 is the constant 1, so both derivatives vanish. Returning here also keeps a - 1 and a - 2
  // from becoming negative exponents.
  if (a == 0) return m == 0 ? 1 : 0;
  // The derivative of rho itself is 1 whatever rho is, so distance 1 is settled before the usable
  // test, which would turn it into 0. The second derivative at distance 2 is constant for the same
  // reason.
  if (a == 1) return m == 0 ? (p.usable ? p.rho : 0) : (m == 1 ? 1 : 0);
  if (a == 2 && m == 2) return 2;
  if (!p.usable) return 0;
  if (m == 0) return tvlSignedPower(p, a);
  if (m == 1) return a * tvlSignedPower(p, a - 1);
  // For a = 3 and rho = 0.5 this gives 3 * 2 * 0.5 = 3.
  return a * (a - 1) * tvlSignedPower(p, a - 2);
}

// The product of the coordinates' factors, derivativesIn(t) the order of the
// derivative in coordinate t's rho; it stops at the first 0.
template <class F>
double powaProduct(const TvlRandomEffect* b, const double* theta, int32_t h, int32_t ri, int32_t rj, int32_t base,
                   double tol, F derivativesIn) {
  const double *xi = rowOf(b, ri, base), *xj = rowOf(b, rj, base);
  double product = 1;
  for (int32_t t = 0; t < b->coordinateCount && product != 0; t++)
    product *= powaFactor(std::fabs(xi[t] - xj[t]), TvlPower(theta[h + t], tol), derivativesIn(t));
  return product;
}

// LEAR: C = |rho|^e c(e), c = cos(pi e) for rho < 0 (else 1), e = dmin + delta s.
struct Lear {
  double A, L, s, e, c, c1, c2;  // |rho|^e, log|rho|, s, e, c(e), c'(e), c''(e)
  Lear(const TvlProcState* st, const TvlRandomEffect* b, const TvlPower& p, double delta, double D) {
    const double dmin = b->learRange ? b->learRange[0] : 0, dmax = b->learRange ? b->learRange[1] : 0;
    // s is the derivative of the exponent e in delta: the distance rescaled to run from 0 at dmin
    // to 1 at dmax. A range that is nearly zero would blow up the division, so s becomes 0 and
    // with it each derivative that involves delta.
    s = dmax - dmin > 10000 * st->epsTol ? (D - dmin) / (dmax - dmin) : 0;
    e = tvlLearExponent(st, b, delta, D);
    L = p.logAbs;
    A = std::exp(e * L);
    // The cosine replaces the sign that a negative base has at whole exponents: e = 2 gives 1, e =
    // 3 gives -1. It depends on e, so c1 and c2 enter the delta derivatives through the chain
    // rule.
    if (p.rho < 0) {
      c = std::cos(M_PI * e);
      c1 = -M_PI * std::sin(M_PI * e);
      c2 = -M_PI * M_PI * c;
    } else {
      c = 1;
      c1 = c2 = 0;
    }
  }
  double dDelta() const { return s * A * (L * c + c1); }
  double dRho(const TvlPower& p) const { return e * A / p.rho * c; }
  double dRhoRho(const TvlPower& p) const { return e * (e - 1) * A / (p.rho * p.rho) * c; }
  // This is the delta derivative of e * A * c / rho. All three factors e, A and c depend on delta,
  // which yields the terms c, e * L * c and e * c1, each scaled by s.
  double dRhoDelta(const TvlPower& p) const { return s * A / p.rho * ((1 + e * L) * c + e * c1); }
  double dDeltaDelta() const { return s * s * A * (L * L * c + 2 * L * c1 + c2); }
};

// Parameter order is the variance first if the block has one (h = 1), then the correlation or
// range at h, then a second shape parameter at h + 1 for LEAR and MAT. SP(POWA) instead has one
// rho for each coordinate from h on. Without a variance parameter sigma2 is 1 and k = 0 is already
// the correlation.
double spatialFirst(TvlProcState* st, TvlRandomEffect* b, const double* theta, int32_t code, int32_t k, int32_t i,
                    int32_t j, int32_t ri, int32_t rj, int32_t base) {
  const int32_t h = b->hasVariance ? 1 : 0;
  const bool varianceParm = h == 1 && k == 0;
  const double sigma2 = h ? theta[0] : 1;
  const double tol = st->epsTol;
  // The diagonal is the variance alone, so no correlation parameter moves it.
  if (i == j) return varianceParm ? 1 : 0;
  // AR(1) is SP(POW) with the lag as distance, so it shares those formulas; b->order is read as a
  // subtype for spatial blocks only.
  const int32_t subtype = code == TVL_COV_AR ? TVL_SP_POW : b->order;
  if (subtype == TVL_SP_POWA) {
    // For the variance k = 0 matches no h + t, so the product stays undifferentiated and is the
    // correlation itself, which is the variance derivative. For a rho, one factor is
    // differentiated and sigma2 is put back.
    const double product = powaProduct(b, theta, h, ri, rj, base, tol, [&](int32_t t) { return k == h + t ? 1 : 0; });
    return h == 1 && k > 0 ? sigma2 * product : product;
  }
  const double D = distanceOf(b, code, i, j, ri, rj, base);
  // Two different rows at the same place have correlation 1 whatever the parameters are. Leaving
  // here also protects the logarithm of D used by LINL.
  if (D == 0) return varianceParm ? 1 : 0;
  const TvlPower p(theta[h], tol);
  switch (subtype) {
    case TVL_SP_POW:
      // At distance 1 the element is sigma2 * rho, so its rho derivative is sigma2 even when rho
      // is too small for powers.
      if (D == 1) return varianceParm ? (p.usable ? p.rho : 0) : sigma2;
      if (!p.usable) return 0;
      if (varianceParm) return tvlSignedPower(p, D);
      return sigma2 * D * tvlSignedPower(p, D - 1);
    case TVL_SP_LEAR: {
      if (!p.usable) return 0;
      const Lear l(st, b, p, theta[h + 1], D);
      if (varianceParm) return l.A * l.c;
      if (k == h) return sigma2 * l.dRho(p);
      if (k == h + 1) return sigma2 * l.dDelta();
      return 0;
    }
    case TVL_SP_SPH: case TVL_SP_EXP: case TVL_SP_GAU: case TVL_SP_LIN: case TVL_SP_LINL: case TVL_SP_MAT: break;
    default: return 0;
  }
  const double rho = p.rho;
  // The remaining subtypes need a positive theta[h], since it divides D below. A negative or tiny
  // value gives 0 for each parameter, the variance included.
  if (rho < tol) return 0;
  const double v = D / rho;
  switch (subtype) {
    case TVL_SP_SPH:
      // Beyond the range the spherical correlation is 0 and flat. At v = 1 the two branches meet,
      // since 1 - 0.5 * (3 - 1) = 0 and the range derivative has the factor 1 - v * v = 0.
      if (v > 1) return 0;
      if (v < 1.110223024625157e-16) return varianceParm ? 1 : 0;
      if (varianceParm) return 1 - 0.5 * v * (3 - v * v);
      return sigma2 * 1.5 * (v / rho) * (1 - v * v);
    case TVL_SP_EXP:
      if (varianceParm) return std::exp(-v);
      return sigma2 * v * std::exp(-v) / rho;
    case TVL_SP_GAU:
      if (varianceParm) return std::exp(-v * v);
      return sigma2 * 2 * v * v * std::exp(-v * v) / rho;
    case TVL_SP_LIN: case TVL_SP_LINL: {
      const double x = subtype == TVL_SP_LIN ? D : std::log(D);
      const double w = 1 - rho * x;
      // Where the line has dropped below 0 the correlation is cut off at 0, so both derivatives
      // vanish. With rho = 0.1 and D = 4, w is 0.6 and the slope derivative is -4 * sigma2.
      if (w < 0) return 0;
      return varianceParm ? w : sigma2 * -x;
    }
    default: {  // MAT
      // The third argument is the derivative order wanted: 1 here, 2 in spatialSecond. Results are
      // read from the block's request record right after the call, and a nonzero return gives 0
      // instead of reading them.
      if (!b->matern || MaternClass(st, b->matern, 1, D, rho, theta[h + 1]) != 0) return 0;
      const MaternRecord* r = b->matern->request;
      if (h == 0) return k == 0 ? r->dX : r->dNu;
      if (k == 0) return r->value;
      return sigma2 * (k == 1 ? r->dX : r->dNu);
    }
  }
}

// The pair kA, kB may come in either order; kmin and kmax let the cases below test one order only.
double spatialSecond(TvlProcState* st, TvlRandomEffect* b, const double* theta, int32_t code, int32_t kA,
                     int32_t kB, int32_t i, int32_t j, int32_t ri, int32_t rj, int32_t base) {
  // The diagonal is linear in the variance and free of the other parameters, so it has no second
  // derivative.
  if (i == j) return 0;
  const int32_t h = b->hasVariance ? 1 : 0;
  const double sigma2 = h ? theta[0] : 1;
  const double tol = st->epsTol;
  const int32_t kmin = kA < kB ? kA : kB, kmax = kA < kB ? kB : kA;
  const int32_t subtype = code == TVL_COV_AR ? TVL_SP_POW : b->order;
  if (subtype == TVL_SP_POWA) {
    // The count is 2 in a coordinate whose rho is both parameters, and 1 in two coordinates when
    // they differ. If one parameter is the variance, a single factor is differentiated and sigma2
    // drops out of the result.
    const double product =
        powaProduct(b, theta, h, ri, rj, base, tol, [&](int32_t t) { return (kA == h + t) + (kB == h + t); });
    if (h == 1) {
      if (kmax == 0) return 0;
      return kmin == 0 ? product : sigma2 * product;
    }
    return product;
  }
  const double D = distanceOf(b, code, i, j, ri, rj, base);
  if (D == 0) return 0;
  // The variance with another parameter: the correlation's first derivative.
  if (h == 1 && kmin == 0) {
    if (kmax == 0) return 0;
    const bool two = subtype == TVL_SP_MAT || subtype == TVL_SP_LEAR;
    // With the variance set to 1, spatialFirst returns the derivative of the bare correlation.
    // theta[2] is read just for the subtypes that have a second shape parameter, as the others may
    // end at theta[1].
    const double unit[3] = {1, theta[1], two ? theta[2] : 0};
    return spatialFirst(st, b, unit, code, kmax, i, j, ri, rj, base);
  }
  const TvlPower p(theta[h], tol);
  const double rho = p.rho;
  switch (subtype) {
    case TVL_SP_POW:
      // rho is linear at distance 1 and rho^2 has the constant second derivative 2, so neither
      // case depends on rho being usable.
      if (D == 1) return 0;
      if (D == 2) return 2 * sigma2;
      if (!p.usable) return 0;
      return sigma2 * D * (D - 1) * tvlSignedPower(p, D - 2);
    case TVL_SP_LEAR: {
      if (!p.usable) return 0;
      const Lear l(st, b, p, theta[h + 1], D);
      if (kmin == h && kmax == h) return sigma2 * l.dRhoRho(p);
      if (kmin == h && kmax == h + 1) return sigma2 * l.dRhoDelta(p);
      if (kmin == h + 1 && kmax == h + 1) return sigma2 * l.dDeltaDelta();
      return 0;
    }
    case TVL_SP_SPH: case TVL_SP_EXP: case TVL_SP_GAU: case TVL_SP_LIN: case TVL_SP_LINL: case TVL_SP_MAT: break;
    default: return 0;
  }
  if (rho < tol) return 0;
  const double v = D / rho;
  // For the subtypes with a single range or slope this is the one pair left, because pairs with
  // the variance were answered above.
  const bool rhoRho = kmin == h && kmax == h;
  switch (subtype) {
    case TVL_SP_SPH:
      if (v > 1 || v < 1.110223024625157e-16 || !rhoRho) return 0;
      return sigma2 * -3 * v * (1 - 2 * v * v) / (rho * rho);
    case TVL_SP_EXP:
      return rhoRho ? sigma2 * v * (v - 2) * std::exp(-v) / (rho * rho) : 0;
    case TVL_SP_GAU:
      return rhoRho ? sigma2 * 2 * v * v * (2 * v * v - 3) * std::exp(-v * v) / (rho * rho) : 0;
    case TVL_SP_LIN: case TVL_SP_LINL:
      return 0;
    default: {  // MAT
      if (!b->matern || MaternClass(st, b->matern, 2, D, rho, theta[h + 1]) != 0) return 0;
      const MaternRecord* r = b->matern->request;
      if (rhoRho) return sigma2 * r->dXX;
      if (kmin == h && kmax == h + 1) return sigma2 * r->dNuX;
      if (kmin == h + 1 && kmax == h + 1) return sigma2 * r->dNuNu;
      return 0;
    }
  }
}

// FA loading k (k >= nf): its row and column.
void loadingOf(int32_t k, int32_t nf, int32_t q, int32_t* r, int32_t* c) {
  // The first q rows of the loading matrix form a packed lower triangle, and later rows are full
  // with q entries. With q = 2 the triangle takes e = 0 to 2, so e = 3 is row 2, column 0 and e =
  // 4 is row 2, column 1.
  const int32_t e = k - nf;
  if (e < q * (q + 1) / 2) {
    tvlUnpack(e, r, c);
  } else {
    const int32_t e2 = e - q * (q + 1) / 2;
    *r = q + e2 / q;
    *c = e2 % q;
  }
}

}  // namespace

// Positions i and j count from 0 and may come in either order; m and n are the larger and the
// smaller for formulas that need the lower triangle. The rows ri, rj and base matter to the
// spatial code only. A parameter that does not enter the element gives 0.
double tvlcvd(TvlProcState* st, TvlRandomEffect* b, const double* theta, int32_t k, int32_t i, int32_t j, int32_t ri,
              int32_t rj, int32_t base, int32_t) {
  const int32_t code = tvlEffectiveCode(st, b);
  const int32_t U = b->dim, q = b->order, h = b->hasVariance ? 1 : 0;
  const int32_t d = std::abs(i - j);
  const int32_t m = i > j ? i : j, n = i > j ? j : i;
  const double tol = st->epsTol, floor = st->floorTol;
  // This is a function, not a value, because theta[i] and theta[j] are variances only in the
  // heterogeneous structures. Evaluating it for CS, for instance, could read past the parameters.
  auto S = [&] { return std::sqrt(std::fabs(theta[i] * theta[j])); };
  switch (code) {
    case TVL_COV_VC: case TVL_COV_RSMOOTH: case TVL_COV_PSPLINE:
      return i == j ? 1 : 0;
    case TVL_COV_CS:
      if (h == 0) return 1;
      return k == 0 ? (i == j ? 1 : 0) : 1;
    case TVL_COV_UN:
      if (d >= q) return 0;
      return k == tvlPacked(m, n) ? 1 : 0;
    case TVL_COV_AR: case TVL_COV_SP:
      return spatialFirst(st, b, theta, code, k, i, j, ri, rj, base);
    case TVL_COV_ARH: {
      if (i == j) return k == i ? 1 : 0;
      const TvlPower p(theta[U], tol);
      if (k >= U) {
        // The scale times rho is linear in rho, so lag 1 needs no power and works for an unusable
        // rho too.
        if (d == 1) return S();
        if (!p.usable) return 0;
        return S() * d * tvlSignedPower(p, d - 1);
      }
      // Hetd supplies the derivative of the scale sqrt(|theta[i] * theta[j]|) in variance k. The
      // correlation does not depend on k and is multiplied on.
      const double H = Hetd(theta, i, j, k, floor);
      return H == 0 ? 0 : H * tvlSignedPower(p, d);
    }
    case TVL_COV_TOEP:
      if (i == j) return h == 1 && k == 0 ? 1 : 0;
      if (d >= q) return 0;
      // Each off-diagonal band has its own parameter, a covariance not scaled by the variance.
      // With h = 1, lag 2 is parameter 2; lags from q on are outside the band.
      return k == h + d - 1 ? 1 : 0;
    case TVL_COV_ARMA: {
      const double sigma2 = h ? theta[0] : 1;
      const bool varianceParm = h == 1 && k == 0;
      if (d == 0) return varianceParm ? 1 : 0;
      const TvlPower p(theta[h], tol);
      const double gamma = theta[h + 1], rho = theta[h];
      // The element is sigma2 * gamma * rho^(d - 1). Lag 1 is free of rho and lag 2 is linear in
      // it, so both are written out and stay right where rho cannot be raised to a power.
      if (d == 1) return varianceParm ? gamma : (k == h ? 0 : sigma2);
      if (d == 2) return varianceParm ? gamma * rho : (k == h ? sigma2 * gamma : sigma2 * rho);
      if (!p.usable) return 0;
      if (varianceParm) return gamma * tvlSignedPower(p, d - 1);
      if (k == h) return sigma2 * gamma * (d - 1) * tvlSignedPower(p, d - 2);
      return sigma2 * tvlSignedPower(p, d - 1);
    }
    case TVL_COV_FA: {
      const int32_t nf = b->faVariant;
      if (k < nf) {
        if (i != j) return 0;
        // When nf equals the dimension, each diagonal element has its own added variance;
        // otherwise such a parameter is shared by the whole diagonal.
        return nf != U || k == i ? 1 : 0;
      }
      int32_t r, c;
      loadingOf(k, nf, q, &r, &c);
      if (r != i && r != j) return 0;
      // The element is the sum over columns of loading(i, c) * loading(j, c). On the diagonal the
      // loading is squared, hence the 2; off it the derivative is the other row's loading in the
      // same column.
      if (i == j) return 2 * theta[k];
      const int32_t o = r == i ? j : i;
      // Row o has no loading right of its diagonal, so there is no parameter to read and the
      // factor is 0.
      if (o < c) return 0;
      return theta[nf + tvlLoadingStart(o, q) + c];
    }
    case TVL_COV_LIN: {
      const TvlLinData* lin = b->lin;
      if (!lin || !lin->matrices) return 0;
      // The element is linear in the parameters, so the derivative is the coefficient itself.
      // Matrices lie one after another as packed triangles: order 4 takes 10 values, so k = 2
      // starts at 20.
      const int64_t size = (int64_t)lin->matrixOrder * (lin->matrixOrder + 1) / 2;
      return lin->matrices[k * size + tvlPacked(m, n)];
    }
    case TVL_COV_HF:
      // The element is (theta[i] + theta[j]) / 2 - theta[U] off the diagonal and theta[i] on it.
      if (k == i || k == j) return i == j ? 1 : 0.5;
      if (k == U) return i == j ? 0 : -1;
      return 0;
    case TVL_COV_CSH:
      if (i == j) return k == i ? 1 : 0;
      if (k >= U) return S();
      return Hetd(theta, i, j, k, floor) * theta[U];
    case TVL_COV_TOEPH: case TVL_COV_UNR: {
      if (i == j) return k == i ? 1 : 0;
      if (d >= q) return 0;
      // TOEPH shares one correlation along a band, while UNR has one for each pair. The row is
      // shifted by one because the correlations have no diagonal: pair (1, 0) maps to packed (0,
      // 0), the first one after the variances.
      const int32_t c = code == TVL_COV_TOEPH ? U + d - 1 : U + tvlPacked(m - 1, n);
      if (k >= U) return k == c ? S() : 0;
      const double H = Hetd(theta, i, j, k, floor);
      return H == 0 ? 0 : H * theta[c];
    }
    case TVL_COV_ANTE: {
      if (i == j) return k == i ? 1 : 0;
      if (k < U) {
        const double H = Hetd(theta, m, n, k, floor);
        if (H == 0) return 0;
        double product = H;
        for (int32_t t = n; t < m; t++) product *= theta[U + t];
        return product;
      }
      // The correlation between positions n and m is the product of the adjacent ones U + n to U +
      // m - 1. Element (3, 1) uses U + 1 and U + 2, so other correlations do not move it.
      if (k < U + n || k >= U + m) return 0;
      double product = std::sqrt(std::fabs(theta[m] * theta[n]));
      for (int32_t t = n; t < m; t++)
        if (U + t != k) product *= theta[U + t];
      return product;
    }
    case TVL_COV_UN_AR: case TVL_COV_UN_CS: case TVL_COV_UN_UN: {
      const int32_t a = b->kronDimA, bb = b->kronDimB;
      if (bb < 1) return 0;
      // The first M parameters are the packed unstructured factor; those of the second factor
      // start at M. With a = 2, M is 3.
      const int32_t M = a * (a + 1) / 2;
      // The position splits into a level of the first factor and one of the second: with bb = 3, i
      // = 7 gives i1 = 2 and i2 = 1.
      const int32_t i1 = i / bb, j1 = j / bb, i2 = i % bb, j2 = j % bb;
      const int32_t lag = std::abs(i2 - j2);
      const int32_t first = tvlPackedPair(i1, j1), second = tvlPackedPair(i2, j2);
      const double U1 = theta[first];
      if (code == TVL_COV_UN_AR) {
        const TvlPower p(theta[M], tol);
        if (k < M) {
          if (k != first) return 0;
          return lag == 0 ? 1 : tvlAbsPower(p, lag);
        }
        if (U1 == 0 || lag == 0) return 0;
        if (lag == 1) return U1 * signOf(p.rho);
        if (!p.usable) return 0;
        return U1 * lag * tvlAbsPower(p, lag - 1) * signOf(p.rho);
      }
      if (code == TVL_COV_UN_CS) {
        if (k < M) return k != first ? 0 : (lag == 0 ? 1 : theta[M]);
        return U1 == 0 || lag == 0 ? 0 : U1;
      }
      if (k < M) return k != first ? 0 : theta[M + second];
      if (U1 == 0) return 0;
      return k == M + second ? U1 : 0;
    }
    case TVL_COV_CHOL: {
      // A diagonal element is the sum of squares of row i of L, so just that row's entries count,
      // each with 2 * theta[k].
      if (i == j) return k >= tvlPacked(i, 0) && k <= tvlPacked(i, i) ? 2 * theta[k] : 0;
      // Columns stop at n because row n of L ends there; later products would be zero. Each
      // entry's derivative is its partner in the other row.
      for (int32_t c = 0; c <= n; c++) {
        if (k == tvlPacked(i, c)) return theta[tvlPacked(j, c)];
        if (k == tvlPacked(j, c)) return theta[tvlPacked(i, c)];
      }
      return 0;
    }
    default:
      return 0;
  }
}

// Structures that fall to the default, such as CS, UN, TOEP, LIN and HF, are linear in their
// parameters, so their second derivatives are 0. The remaining cases sort the pair by the kind of
// parameter: both scale, mixed, or both correlation.
double tvlcvdd(TvlProcState* st, TvlRandomEffect* b, const double* theta, int32_t kA, int32_t kB, int32_t i, int32_t j,
               int32_t ri, int32_t rj, int32_t base, int32_t) {
  const int32_t code = b->structure;
  const int32_t U = b->dim, q = b->order, h = b->hasVariance ? 1 : 0;
  const int32_t d = std::abs(i - j);
  const int32_t m = i > j ? i : j, n = i > j ? j : i;
  const int32_t kmin = kA < kB ? kA : kB, kmax = kA < kB ? kB : kA;
  const double tol = st->epsTol, floor = st->floorTol;
  auto S = [&] { return std::sqrt(std::fabs(theta[i] * theta[j])); };
  switch (code) {
    case TVL_COV_AR: case TVL_COV_SP:
      return spatialSecond(st, b, theta, code, kA, kB, i, j, ri, rj, base);
    case TVL_COV_ARH: {
      if (d == 0) return 0;
      const TvlPower p(theta[U], tol);
      if (kmin >= U) {
        if (d == 1) return 0;
        if (d == 2) return 2 * S();
        return p.usable ? S() * d * (d - 1) * tvlSignedPower(p, d - 2) : 0;
      }
      if (kmax >= U) {
        // A scale and a correlation parameter enter as separate factors, so the mixed derivative
        // is the product of the two first derivatives. Two variances instead need the second
        // derivative of the scale, from Hetdd1 below.
        const double H = Hetdd2(theta, i, j, kmin, floor);
        if (d == 1) return H;
        return p.usable ? H * d * tvlSignedPower(p, d - 1) : 0;
      }
      const double H = Hetdd1(theta, i, j, kmin, kmax, floor);
      return H == 0 ? 0 : H * tvlSignedPower(p, d);
    }
    case TVL_COV_ARMA: {
      if (d == 0) return 0;
      const double sigma2 = h ? theta[0] : 1;
      // Without a variance parameter iv is -1, which matches no index, so the variance cases below
      // drop out without a test of their own.
      const int32_t iv = h ? 0 : -1, ir = h, ig = h + 1;
      const TvlPower p(theta[ir], tol);
      const double gamma = theta[ig], rho = theta[ir];
      if (d >= 3 && !p.usable) return 0;
      if (kmin == iv && kmax == ir) return d == 1 ? 0 : d == 2 ? gamma : (d - 1) * gamma * tvlSignedPower(p, d - 2);
      if (kmin == iv && kmax == ig) return d == 1 ? 1 : d == 2 ? rho : tvlSignedPower(p, d - 1);
      if (kmin == ir && kmax == ig) return d == 1 ? 0 : d == 2 ? sigma2 : sigma2 * (d - 1) * tvlSignedPower(p, d - 2);
      if (kmin == ir && kmax == ir)
        return d <= 2 ? 0 : sigma2 * (d - 1) * (d - 2) * gamma * tvlSignedPower(p, d - 3);
      return 0;
    }
    case TVL_COV_FA: {
      const int32_t nf = b->faVariant;
      // The added variances enter linearly and apart from the loadings, so a pair with one of them
      // has no second derivative.
      if (kmin < nf) return 0;
      int32_t rA, cA, rB, cB;
      loadingOf(kA, nf, q, &rA, &cA);
      loadingOf(kB, nf, q, &rB, &cB);
      // Loadings are multiplied within a column only, so two from different columns never meet in
      // a product.
      if (cA != cB) return 0;
      if ((rA != i && rA != j) || (rB != i && rB != j)) return 0;
      if (i == j) return 2;
      const int32_t o = rA == i ? j : i;
      if (o < cA) return 0;
      // Off the diagonal, kA and kB must be the two partners of one product, one in row i and one
      // in row j. The same loading twice gives 0.
      return o == rB ? 1 : 0;
    }
    case TVL_COV_CSH:
      if (i == j || kmin >= U) return 0;
      if (kmax < U) return Hetdd1(theta, i, j, kmin, kmax, floor) * theta[U];
      return Hetdd2(theta, i, j, kmin, floor);
    case TVL_COV_TOEPH: case TVL_COV_UNR: {
      if (d == 0 || d >= q || kmin >= U) return 0;
      const int32_t c = code == TVL_COV_TOEPH ? U + d - 1 : U + tvlPacked(m - 1, n);
      if (kmax >= U) return kmax == c ? Hetdd2(theta, i, j, kmin, floor) : 0;
      const double H = Hetdd1(theta, i, j, kmax, kmin, floor);
      return H == 0 ? 0 : H * theta[c];
    }
    case TVL_COV_ANTE: {
      if (i == j) return 0;
      auto productWithout = [&](int32_t x, int32_t y) {
        double product = 1;
        for (int32_t t = n; t < m; t++)
          if (U + t != x && U + t != y) product *= theta[U + t];
        return product;
      };
      // No U + t equals -1, so nothing is left out and this is the full correlation.
      if (kmax < U) return Hetdd1(theta, m, n, kmax, kmin, floor) * productWithout(-1, -1);
      if (kmax < U + n || kmax >= U + m) return 0;
      if (kmin < U) return Hetdd2(theta, m, n, kmin, floor) * productWithout(kmax, -1);
      // The product is linear in each single correlation, so a second derivative needs two
      // different ones within the span. For element (3, 0) with U = 4, the pair 4 and 6 leaves
      // theta[5].
      if (m - n == 1 || kmin == kmax || kmin < U + n || kmin >= U + m) return 0;
      return std::sqrt(std::fabs(theta[m] * theta[n])) * productWithout(kmin, kmax);
    }
    case TVL_COV_UN_AR: case TVL_COV_UN_CS: case TVL_COV_UN_UN: {
      const int32_t a = b->kronDimA, bb = b->kronDimB;
      if (bb < 1) return 0;
      const int32_t M = a * (a + 1) / 2;
      const int32_t i1 = i / bb, j1 = j / bb, i2 = i % bb, j2 = j % bb;
      const int32_t lag = std::abs(i2 - j2);
      const int32_t first = tvlPackedPair(i1, j1), second = tvlPackedPair(i2, j2);
      // Elements are linear in the unstructured factor, so two of its parameters give 0.
      if (kmax < M) return 0;
      if (code == TVL_COV_UN_AR) {
        const TvlPower p(theta[M], tol);
        if (kmin >= M) {
          const double U1 = theta[first];
          if (U1 == 0 || lag <= 1 || !p.usable) return 0;
          // Differentiating |rho| twice brings in the sign of rho twice, and the square is 1, so
          // no sign appears here.
          return U1 * lag * (lag - 1) * tvlAbsPower(p, lag - 2);
        }
        if (kmin != first || lag == 0) return 0;
        if (lag == 1) return signOf(p.rho);
        if (!p.usable) return 0;
        return lag * tvlAbsPower(p, lag - 1) * signOf(p.rho);
      }
      // The second factor of the CS and UN forms is linear too, which leaves only the mixed pairs.
      if (kmin >= M) return 0;
      if (kmin != first) return 0;
      if (code == TVL_COV_UN_CS) return lag == 0 ? 0 : 1;
      return kmax == M + second ? 1 : 0;
    }
    case TVL_COV_CHOL: {
      if (i == j) return kA == kB && kA >= tvlPacked(i, 0) && kA <= tvlPacked(i, i) ? 2 : 0;
      if (kA == kB) return 0;
      int32_t rA, cA, rB, cB;
      tvlUnpack(kA, &rA, &cA);
      tvlUnpack(kB, &rB, &cB);
      // Element (2, 1) is L20 * L10 + L21 * L11, so the pair L21 and L11 gives 1, while L20 and
      // L11 lie in different columns and give 0.
      return cA == cB && ((rA == i && rB == j) || (rA == j && rB == i)) ? 1 : 0;
    }
    default:
      return 0;
  }
}
