/*
 * Evaluates one spatial correlation, or a first or second derivative of it, for a single pair of
 * points. MaternClass scales the distance to x, searches a small list of earlier x values, and on
 * a miss calls the Bessel kernel, converts its derivatives by the chain rule and stores the result
 * in a ring. GeometricAnisotropy evaluates quadratic forms in the coordinate differences, built
 * once per parameter set. Both rely on the caller raising the stale flag when parameters or
 * structure change, and MaternClass results must be read before the next call overwrites the
 * request record.
 */
#include "covariance/nrv_cov_kernels.h"

#include <cmath>
#include <cstring>

#include "qor/linalg/matrix_kernels.h"
#include "qor/services.h"
#include "qor/status.h"

namespace {

const double kMaternKeyTol = 1.053671212772351e-8;

// Moves the Bessel results from (nu, x) to the structure's (rho, nu).
void toStructureParms(MaternRecord* r, int32_t kind, double d, double rho, double nu, bool second) {
  // Copied first because the fields are overwritten below while the formulas still need the
  // derivatives in x.
  double Mx = r->dX, Mxx = r->dXX, Mxn = r->dNuX;
  if (kind == 10) {
    // Here x = d/rho, so dx/drho = -h and nu does not move x; dNu and dNuNu stay as they are.
    double h = d / (rho * rho);
    r->dX = -h * Mx;
    if (second) {
      r->dXX = (2.0 * h / rho) * Mx + h * h * Mxx;
      r->dNuX = -h * Mxn;
    }
    return;
  }
  double sn = std::sqrt(nu);
  // Here x = 2 d sqrt(nu)/rho depends on both parameters. With d = 1, rho = 2, nu = 4: x = 2, xr =
  // -1, xn = 0.5.
  double xr = -2.0 * d * sn / (rho * rho);
  double xn = d / (rho * sn);
  r->dX = xr * Mx;
  double Mn = r->dNu;
  r->dNu = Mn + xn * Mx;
  if (second) {
    double xrr = 4.0 * d * sn / (rho * rho * rho);
    double xrn = -d / (rho * rho * sn);
    double xnn = -d / (2.0 * rho * nu * sn);
    r->dXX = xr * xr * Mxx + xrr * Mx;
    r->dNuX = (Mxn + xn * Mxx) * xr + xrn * Mx;
    r->dNuNu = (2.0 * Mxn + xn * Mxx) * xn + xnn * Mx + r->dNuNu;
  }
}

}  // namespace

int64_t nrvMaternCacheCapacity(int64_t n, double capFraction) {
  double pairs = 0.5 * (double)n * (double)(n - 1);
  // 14 points give 91 pairs and no cache; 15 give 105, which at a fraction of 0.5 means 52
  // entries.
  if (pairs < 101) return 0;
  double c = std::floor(pairs * capFraction);
  return c > 500 ? 500 : (int64_t)c;
}

void MaternClass(MaternCache* cache, int32_t order, int16_t* stale, int32_t kind, double d, double rho,
                 double nu) {
  MaternRecord* r = cache->request;
  double x = kind == 11 ? 2.0 * d * std::sqrt(nu) / rho : d / rho;
  // The floor keeps x above zero, which as a key would mark an empty slot.
  if (x < 1e-7) x = 1e-7;
  if (cache->cacheOn) {
    // Keys hold x alone, so entries fit just one rho and nu; a change of these must arrive through
    // the flag. A higher derivative order also empties the cache.
    if (order > cache->cachedOrder || *stale) {
      *stale = 0;
      cache->cachedOrder = order;
      cache->cacheRange = rho;
      cache->cacheSmooth = nu;
      cache->ringPos = 0;
      std::memset(cache->keys, 0, sizeof(double) * cache->capacity);
      std::memset(cache->values, 0, sizeof(double) * 6 * cache->capacity);
    } else {
      // Slots fill from 0 without gaps, so the first zero key ends the search.
      for (int64_t s = 0; s < cache->capacity && cache->keys[s] != 0.0; ++s) {
        if (std::fabs(cache->keys[s] - x) <= kMaternKeyTol) {
          const double* e = cache->values[s];
          r->value = e[0];
          r->dNu = e[1];
          r->dX = e[2];
          r->dNuNu = e[3];
          r->dNuX = e[4];
          r->dXX = e[5];
          return;
        }
      }
      // Advances on a miss only; once the ring is full the oldest entry is replaced.
      if (++cache->ringPos >= cache->capacity) cache->ringPos = 0;
    }
  }
  r->order = order;
  r->nu = nu;
  r->x = x;
  r->asNeeded = 0;
  if (zkbessMatern(r) != 0) {
    xpmlog(337, 913, nu, x);
    xexit(QOR_RC_ERROR, 0);
  }
  if (cache->cacheOn || order == 2) {
    toStructureParms(r, kind, d, rho, nu, true);
  } else if (order == 1) {
    toStructureParms(r, kind, d, rho, nu, false);
  }
  if (cache->cacheOn) {
    int64_t s = cache->ringPos;
    cache->keys[s] = x;
    double* e = cache->values[s];
    e[0] = r->value;
    e[1] = r->dNu;
    e[2] = r->dX;
    e[3] = r->dNuNu;
    e[4] = r->dNuX;
    e[5] = r->dXX;
  }
}

namespace {

// Fills A0 and its derivatives: A1 in lambda, A2 in theta, A3 to A5 for the pairs (1,1), (2,1),
// (2,2). With lambda 2 and theta 0, A0 is (1, 0, 4), so differences (3, 2) give q = 9 + 16 = 25.
void anisotropyForms(AnisotropyRec* rec) {
  double lam = rec->parms[1], th = rec->parms[2];
  double c = std::cos(th), s = std::sin(th);
  double l2 = lam * lam, cs = c * s, s2 = s * s, c2 = c * c, o = 1.0 - 2.0 * s2;
  double f[18] = {c2 + l2 * s2,         (l2 - 1) * cs,        l2 * c2 + s2,
                  2 * lam * s2,         2 * lam * cs,         2 * lam * c2,
                  2 * (l2 - 1) * cs,    (l2 - 1) * o,         -2 * (l2 - 1) * cs,
                  2 * s2,               2 * cs,               2 * c2,
                  4 * lam * cs,         2 * lam * o,          -4 * lam * cs,
                  2 * (l2 - 1) * o,     -4 * (l2 - 1) * cs,   -2 * (l2 - 1) * o};
  std::memcpy(rec->forms, f, sizeof f);
}

double quadForm(const AnisotropyRec* rec, int form) {
  const double* a = rec->forms + 3 * form;
  double d0 = rec->diffs[0], d1 = rec->diffs[1];
  return a[0] * d0 * d0 + 2.0 * a[1] * d0 * d1 + a[2] * d1 * d1;
}

// First derivative of the correlation in R (p 0), lambda (1) or theta (2).
double anisoFirst(int32_t kind, int p, double f, double q, double s, double R, const double* qk) {
  if (kind == 13) {
    if (p == 0) return f * s / (R * R);
    return -f * qk[p] / (2 * R * s);
  }
  if (kind == 14) {
    if (p == 0) return 2 * f * q / (R * R * R);
    return -f * qk[p] / (R * R);
  }
  double t = 1 - s * s / (R * R);
  if (p == 0) return (3 * s / (2 * R * R)) * t;
  return -(3 * qk[p] / (4 * R * s)) * t;
}

// Second derivative in the pair (p, p'), p >= p', indices as above.
// qk[1], qk[2] are q1, q2; q11 etc. the second forms for the pair.
double anisoSecond(int32_t kind, int p, int pp, double f, double q, double s, double R, const double* qk,
                   double q2nd) {
  // After the swap a range index is always in pp, so the pp == 0 tests catch each pair that
  // involves it.
  if (p < pp) { int t = p; p = pp; pp = t; }
  double R2 = R * R;
  if (pp == 0 && p == 0) {
    if (kind == 13) return (f * s / (R2 * R)) * (s / R - 2);
    if (kind == 14) return (2 * f * q / (R2 * R2)) * (2 * q / R2 - 3);
    return -(3 * s / (R2 * R)) * (1 - 2 * s * s / R2);
  }
  if (pp == 0) {
    double a = qk[p];
    if (kind == 13) return (f * a / (2 * R2)) * (1 / s - 1 / R);
    if (kind == 14) return (2 * f * a / (R2 * R)) * (1 - q / R2);
    return (3 * a / (4 * s * R2)) * (1 - 3 * s * s / R2);
  }
  double a = qk[p], b = qk[pp];
  if (kind == 13) return f * a * b / (4 * R2 * s * s) - f * q2nd / (2 * R * s) + f * a * b / (4 * R * s * s * s);
  if (kind == 14) return (f / R2) * (a * b / R2 - q2nd);
  return (3 * a * b / (8 * R * s)) * (1 / R2 + 1 / (s * s)) - (3 * q2nd / (4 * R * s)) * (1 - s * s / R2);
}

}  // namespace

double GeometricAnisotropy(int32_t k, int32_t l, int32_t v, AnisotropyRec* rec, int16_t* stale, int32_t kind) {
  if (*stale) {
    anisotropyForms(rec);
    *stale = 0;
  }
  int order = rec->derivOrder;
  double q = quadForm(rec, 0);
  // Coincident points have correlation 1 whatever the parameters, so only the variance derivative
  // is nonzero.
  if (q <= 0) {
    if (order == 0) return 1.0;
    if (order == 1) return (v == 1 && k == 0) ? 1.0 : 0.0;
    return 0.0;
  }
  double R = rec->parms[0];
  double s = std::sqrt(q);
  double f;
  if (kind == 13) f = std::exp(-s / R);
  else if (kind == 14) f = std::exp(-q / (R * R));
  else f = s <= R ? 1 - (s / (2 * R)) * (3 - s * s / (R * R)) : 0.0;
  if (order == 0) return f;
  if (kind == 15 && s > R) return 0.0;
  bool vk = v == 1 && k == 0;
  double qk[3] = {q, 0, 0};
  int pk = k - v;
  if (order == 1) {
    if (vk) return f;
    if (pk > 0) qk[pk] = quadForm(rec, pk);
    return anisoFirst(kind, pk, f, q, s, R, qk);
  }
  bool vl = v == 1 && l == 0;
  int pl = l - v;
  if (vk && vl) return 0.0;
  if (vk || vl) {
    int p = vk ? pl : pk;
    if (p > 0) qk[p] = quadForm(rec, p);
    return anisoFirst(kind, p, f, q, s, R, qk);
  }
  if (pk > 0) qk[pk] = quadForm(rec, pk);
  if (pl > 0) qk[pl] = quadForm(rec, pl);
  double q2nd = 0;
  int hi = pk > pl ? pk : pl, lo = pk > pl ? pl : pk;
  // Pair (1,1) takes form 3, (2,1) form 4 and (2,2) form 5. Pairs with the range need none, as q
  // does not depend on it.
  if (lo > 0) q2nd = quadForm(rec, hi == 1 ? 3 : (lo == 1 ? 4 : 5));
  return anisoSecond(kind, pk, pl, f, q, s, R, qk, q2nd);
}
