// One evaluation routine serves the element and both derivative functions:
// the preparation (MIVQUE0 rule, the correlation parameter and its
// logarithm, the POWA logarithms, the kernel records' owners, the coordinate
// loop) runs once, then one switch on the structure code.
#include "covariance/nrv_covelem.h"

#include <cfloat>
#include <cmath>
#include <utility>

#include "covariance/nrv_cov_kernels.h"
#include "qor/linalg/het_factor.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/linalg/vector_kernels.h"
#include "state/nrv_context.h"

namespace {

// Natural logarithm of DBL_MAX: from here on the exponential is replaced by DBL_MAX instead of
// becoming infinite.
const double kExpMax = 709.782712893384;
// Square root of DBL_MAX, the bound up to which a square stays finite.
const double kSqrtDblMax = 1.3407807929943e154;
const double kTinyRatio = 1.110223024625157e-16;

// Row-wise lower triangle, valid for a >= b only: (2, 1) is at 3 + 1 = 4.
inline int64_t packed(int a, int b) { return (int64_t)a * (a + 1) / 2 + b; }

// The correlation parameter rho of the power structures, prepared once.
struct Power {
  double rho;
  double lnAbs;
  // When false, P(e) is 0 for every e, even e = 0. Callers therefore write out the cases where
  // rho^0 = 1 matters.
  bool nonzero;
  // P(rho, e): signed power, 0 when |rho| is at or below the tolerance.
  double operator()(double e) const {
    if (!nonzero) return 0.0;
    double r = std::exp(e * lnAbs);
    if (rho < 0 && r != 0.0) {
      double w = std::floor(e);
      // Whole exponents take their sign from parity: rho = -0.5 gives P(2) = 0.25 and P(3) =
      // -0.125. A fractional exponent uses cos(pi e), the real part of the complex power.
      r *= (w == e) ? (std::fmod(std::fabs(w), 2.0) == 1.0 ? -1.0 : 1.0) : std::cos(M_PI * e);
    }
    return r;
  }
};

Power preparePower(double rho, double tol) {
  Power p{rho, 0.0, std::fabs(rho) > tol};
  // The logarithm is taken only above the tolerance, so log(0) cannot arise.
  if (p.nonzero) p.lnAbs = std::log(std::fabs(rho));
  return p;
}

// A request: order 0 value, 1 derivative in k, 2 in (k, l).
struct Req {
  int order, k, l;
};

// Combines a correlation term C(c) of the correlation parameters with the
// structure's own variance s2 = p_0 (v = 1): the value s2*C, the variance
// derivatives C and its first derivatives, the other pairs scaled by s2.
// corr(order, a, b) returns C, dC/dc_a or d2C/dc_a dc_b (indices after v).
template <class F>
double scaledByVariance(const Req& q, int v, const double* p, F corr) {
  double s2 = v ? p[0] : 1.0;
  if (q.order == 0) return s2 * corr(0, -1, -1);
  bool kv = v && q.k == 0;
  if (q.order == 1) return kv ? corr(0, -1, -1) : s2 * corr(1, q.k - v, -1);
  bool lv = v && q.l == 0;
  // The variance enters linearly, so its own second derivative vanishes, and a pair with it leaves
  // the other parameter's first derivative: k = 2, l = 0, v = 1 gives corr(1, 1, -1).
  if (kv && lv) return 0.0;
  if (kv) return corr(1, q.l - v, -1);
  if (lv) return corr(1, q.k - v, -1);
  return s2 * corr(2, q.k - v, q.l - v);
}

double weightFactor(const NrvContext* ctx, int row) {
  // Without weights or with mode 0 the factor is 1. A weight of 4 gives 0.25 in mode 1 and 4 in
  // any other mode. The row is a data row, not a block position.
  if (!ctx->haveWeight || !ctx->weightMode || !ctx->weights) return 1.0;
  double w = ctx->weights[row];
  return ctx->weightMode == 1 ? 1.0 / w : w;
}

// Position of FA loading (r, c) in the parameters.
inline int faLoading(int B, int q, int r, int c) {
  // The first q rows form a packed triangle, the later ones are full rows of q. With B = 0 and q =
  // 2, (1, 1) is at 2 and (3, 0) at 3 + 2 = 5.
  return r < q ? B + r * (r + 1) / 2 + c : B + q * (q + 1) / 2 + (r - q) * q + c;
}

// Row and column of the FA loading at parameter k.
void faLocate(int B, int q, int k, int* r, int* c) {
  // Inverse of faLoading, for k >= B: with B = 0 and q = 2, k = 5 lies 2 past the triangle, hence
  // row 3, column 0.
  int pos = k - B, tri = q * (q + 1) / 2;
  if (pos < tri) {
    int32_t col = 0, row = 0;
    zmxun(pos, &col, &row);
    *r = row;
    *c = col;
  } else {
    *r = q + (pos - tri) / q;
    *c = (pos - tri) % q;
  }
}

// Heterogeneous-variance structures: element h_ij * C(corr) off the diagonal,
// p_i on it. C and its derivatives by parameter are given by cfun:
// cfun(order, a, b) with a, b parameter indices (>= m), -1 none.
template <class F>
double heterogeneous(const Req& q, double floor, const double* p, int m, int i, int j, F cfun) {
  // The diagonal is the variance parameter itself, so no correlation parameter affects it and cfun
  // is never called with i == j.
  if (i == j) {
    if (q.order == 0) return p[i];
    if (q.order == 1) return q.k == i ? 1.0 : 0.0;
    return 0.0;
  }
  // The absolute value keeps the root real if the product of two variances is negative.
  double h = std::sqrt(std::fabs(p[i] * p[j]));
  if (q.order == 0) return h * cfun(0, -1, -1);
  if (q.order == 1) {
    if (q.k < m) return Hetd(p, i, j, q.k, floor) * cfun(0, -1, -1);
    return h * cfun(1, q.k, -1);
  }
  int k = q.k, l = q.l;
  if (k < m && l < m) return Hetdd1(p, i, j, k, l, floor) * cfun(0, -1, -1);
  if (k < m || l < m) {
    // Sorts the mixed pair into its variance and its correlation, so either order of k and l
    // works.
    int var = k < m ? k : l, cor = k < m ? l : k;
    return Hetdd2(p, i, j, var, floor) * cfun(1, cor, -1);
  }
  return h * cfun(2, k, l);
}

// POW correlation and its rho derivatives at distance d (> 0).
double powCorr(const Power& P, int order, double d) {
  if (order == 0) return P(d);
  if (order == 1) {
    // rho^0 is 1 even at rho = 0, where P(0) would return 0; the same holds for d = 2 in the
    // second derivative. With rho = 0.5 and d = 3 the three orders give 0.125, 0.75 and 3.
    if (d == 1.0) return 1.0;
    return P.nonzero ? d * P(d - 1) : 0.0;
  }
  if (d == 1.0) return 0.0;
  if (d == 2.0) return 2.0;
  return P.nonzero ? d * (d - 1) * P(d - 2) : 0.0;
}

// POWA factor of one coordinate: value (0), first (1) or second (2) derivative.
double powaFactor(double rho, double lnAbs, double a, int order) {
  // DBL_MAX in place of the logarithm is evaluate's mark for a parameter within the tolerance of
  // zero.
  bool zero = lnAbs == DBL_MAX;
  Power P{rho, zero ? 0.0 : lnAbs, !zero};
  if (order == 0) {
    if (a == 0) return 1.0;
    if (zero) return 0.0;
    if (a == 1) return rho;
    if (a == 2) return rho * rho;
    return P(a);
  }
  if (order == 1) {
    if (a == 0) return 0.0;
    if (a == 1) return 1.0;
    if (a == 2) return zero ? 0.0 : 2 * rho;
    return a * P(a - 1);
  }
  if (a == 0 || a == 1) return 0.0;
  if (a == 2) return 2.0;
  return a * (a - 1) * P(a - 2);
}

// Coordinates of the two points, null when i == j. sumSq is the squared Euclidean distance and
// stays 0 for POWA and EXPA, which take the differences coordinate by coordinate.
struct SpPair {
  double sumSq;
  const double* xi;
  const double* xj;
};

double spCorr(NrvContext* ctx, NrvCovStruct* cs, const double* p, int v, int order, int a, int b, int i, int j,
              const SpPair& pr, const Power& P) {
  int t = cs->order, nc = cs->nCoords;
  double tol = ctx->singularTol;
  if (order == 2 && a < b) std::swap(a, b);  // one evaluation order for (k, l) and (l, k)
  if (t == 8) {  // POWA
    if (i == j) return order == 0 ? 1.0 : 0.0;
    double prod = 1.0;
    // The correlation is a product over coordinates, so a derivative only changes the factors it
    // touches, and a zero factor settles the result.
    for (int c = 0; c < nc && prod != 0.0; ++c) {
      double dlt = std::fabs(pr.xi[c] - pr.xj[c]);
      int o = 0;
      if (order == 1) o = c == a ? 1 : 0;
      else if (order == 2) o = a == b ? (c == a ? 2 : 0) : ((c == a || c == b) ? 1 : 0);
      prod *= powaFactor(p[v + c], ctx->powaLogs[c], dlt, o);
    }
    return prod;
  }
  if (t == 9) {  // EXPA
    if (i == j) return order == 0 ? 1.0 : 0.0;
    double sum = 0.0;
    for (int c = 0; c < nc; ++c) {
      double dlt = std::fabs(pr.xi[c] - pr.xj[c]);
      // The scales come first in the parameters, then the nc powers. Equal coordinates contribute
      // nothing and are skipped, as log(0) is not finite.
      if (dlt != 0.0) sum += p[v + c] * std::exp(p[v + nc + c] * std::log(dlt));
    }
    double E = std::exp(-sum);
    if (order == 0) return E;
    // T_c, L_c of the differentiated coordinates.
    auto TL = [&](int idx, double* T, double* L, double* th, bool* isPow) {
      // With nc = 2, idx 1 is the scale and idx 3 the power of coordinate 1.
      int c = idx % nc;
      *isPow = idx >= nc;
      double dlt = std::fabs(pr.xi[c] - pr.xj[c]);
      *th = p[v + c];
      // T = 0 makes every derivative in this coordinate's parameters vanish.
      if (dlt == 0.0) { *T = 0.0; *L = 0.0; return c; }
      *L = std::log(dlt);
      *T = std::exp(p[v + nc + c] * *L);
      return c;
    };
    double Ta, La, tha, Tb, Lb, thb;
    bool pa, pb;
    int ca = TL(a, &Ta, &La, &tha, &pa);
    if (order == 1) return pa ? -tha * Ta * La * E : -Ta * E;
    int cb = TL(b, &Tb, &Lb, &thb, &pb);
    if (!pa && !pb) return Ta * Tb * E;
    if (pa && pb) {
      double r = tha * thb * Ta * Tb * La * Lb * E;
      // Two powers of the same coordinate add the second derivative of that coordinate's own term.
      if (ca == cb) r -= tha * Ta * La * La * E;
      return r;
    }
    // The mixed formula below expects the power in a and the scale in b.
    if (pb) { std::swap(Ta, Tb); std::swap(La, Lb); std::swap(tha, thb); std::swap(ca, cb); }
    double r = tha * Ta * La * Tb * E;
    if (ca == cb) r -= Ta * La * E;
    return r;
  }
  double d = std::sqrt(pr.sumSq);
  // Returning here also keeps a zero distance away from log(d) further down.
  if (i == j || d == 0.0) {
    if (t >= 13 && t <= 15 && i != j) {
      // Coincident points: the anisotropic kernel's own rule.
    } else {
      return order == 0 ? 1.0 : 0.0;
    }
  }
  // Must come before the test on rho < tol, because a power correlation may have a negative rho.
  if (t == 1) return powCorr(P, order, d);
  double rho = p[v];
  if (t == 12) {  // LEAR
    if (!P.nonzero || (order == 0 && rho < tol)) return 0.0;
    // The exponent runs from dmin upwards by the share of the distance span. With dmin 1, dmax 5,
    // d = 3 and p[v + 1] = 2: rL = 0.5, e = 2, so rho = 0.5 gives 0.25. With no span, e is dmin.
    double dmin = cs->learWork[0], dmax = cs->learWork[1], span = dmax - dmin;
    double rL = span < tol ? 0.0 : (d - dmin) / span;
    double e = span < tol ? dmin : dmin + p[v + 1] * rL;
    double lr = P.lnAbs;
    if (order == 0) return P(e);
    if (order == 1) return a == 0 ? e * P(e - 1) : lr * rL * P(e);
    if (a == 0 && b == 0) return e * (e - 1) * P(e - 2);
    if (a == 1 && b == 1) return lr * rL * lr * rL * P(e);
    return rL * P(e - 1) * (1 + e * lr);
  }
  if (rho < tol) return 0.0;
  if (t == 10 || t == 11) {
    MaternCache* mc = static_cast<MaternCache*>(ctx->maternWork);
    MaternClass(mc, order, &ctx->maternStale, t, d, rho, p[v + 1]);
    // The request record is shared by all calls, so the result is taken out at once.
    const MaternRecord* r = mc->request;
    if (order == 0) return r->value;
    if (order == 1) return a == 0 ? r->dX : r->dNu;
    if (a == 0 && b == 0) return r->dXX;
    if (a == 1 && b == 1) return r->dNuNu;
    return r->dNuX;
  }
  if (t >= 13 && t <= 15) {
    AnisotropyRec* ar = static_cast<AnisotropyRec*>(ctx->anisoWork);
    // Replaces the order evaluate stored: a derivative pair that includes the variance asks here
    // only for a first derivative.
    ar->derivOrder = order;
    // Indices within the structure without the variance.
    return GeometricAnisotropy(a, b, 0, ar, &ctx->anisoStale, t);
  }
  double r = d / rho;
  switch (t) {
    case 2:
      // Beyond the range the value and both derivatives are zero. Inside it, r = 0.5 gives 1 - 0.5
      // x 2.75 / 2 = 0.3125.
      if (r > 1.0) return 0.0;
      if (r < kTinyRatio) return order == 0 ? 1.0 : 0.0;
      if (order == 0) return 1.0 - r * (3.0 - r * r) / 2.0;
      if (order == 1) return (1.5 * r / rho) * (1.0 - r * r);
      return -(3.0 * d / (rho * rho * rho)) * (1.0 - 2.0 * r * r);
    case 3: {
      double e = std::exp(-r);
      if (order == 0) return e;
      if (order == 1) return (r / rho) * e;
      return (r / (rho * rho)) * (r - 2.0) * e;
    }
    case 4: {
      double e = std::exp(-r * r);
      if (order == 0) return e;
      if (order == 1) return (2.0 * r * r / rho) * e;
      return (2.0 * r * r / (rho * rho)) * (2.0 * r * r - 3.0) * e;
    }
    case 5: {
      // Here rho multiplies the distance instead of dividing it, and the line is cut at zero: rho
      // = 0.25 gives 0.25 at d = 3 and 0 at d = 5.
      double y = 1.0 - rho * d;
      if (order == 0) return y > 0 ? y : 0.0;
      if (order == 1) return y < 0 ? 0.0 : -d;
      return 0.0;
    }
    case 6: {
      double y = 1.0 - rho * std::log(d);
      if (order == 0) return y > 0 ? y : 0.0;
      if (order == 1) return y < 0 ? 0.0 : -std::log(d);
      return 0.0;
    }
    default:
      return 0.0;
  }
}

// Common path of all three entry points. It first refreshes what the kernels share through ctx
// (flags, owners, differences, logarithms), then the switch computes the element; the SP kernels
// rely on that preparation.
double evaluate(NrvContext* ctx, NrvCovStruct* cs, Req q, int i, int j, int ri, int rj, int base, int rSide) {
  int code = cs->code;
  int m = cs->dim, t = cs->order, v = cs->hasVariance ? 1 : 0;
  double tol = ctx->singularTol;
  double* p = ctx->theta + cs->parmOffset;
  int B = cs->faKind;
  // With a full triangle of loadings the parameter positions equal those of a packed symmetric
  // matrix, so code 3 can read the same parameters and the element becomes linear in them.
  if (code == 14 && ctx->mivque0Pending && B == 0 && t == m) {
    code = 3;
  }
  int a = i > j ? i : j, b = i > j ? j : i, l = a - b;
  if (q.order > 0 && (q.k < 0 || q.k >= cs->nParms)) return 0.0;
  if (q.order == 2 && (q.l < 0 || q.l >= cs->nParms)) return 0.0;
  // One flag is passed on to two, because a kernel not used in this call must still rebuild at its
  // next use.
  if (ctx->covCacheStale) {
    // A new parameter vector: every kernel rebuilds, each on its own flag.
    ctx->maternStale = 1;
    ctx->anisoStale = 1;
    ctx->covCacheStale = 0;
  }

  // The correlation parameter of the power structures.
  Power P{0.0, 0.0, false};
  SpPair pr{0.0, nullptr, nullptr};
  if (code == 4 || code == 5 || code == 13 || code == 19 || code == 22) {
    // rho follows the m variances in codes 5 and 19 and the first factor's packed triangle in code
    // 22 (p[6] for dimA = 3); otherwise only the optional variance precedes it.
    double rho = code == 5 || code == 19 ? p[m] : code == 22 ? p[cs->dimA * (cs->dimA + 1) / 2] : p[v];
    P = preparePower(rho, tol);
  } else if (code == 7) {
    int nc = cs->nCoords;
    if (t == 8) {
      for (int c = 0; c < nc; ++c) {
        double r = p[v + c];
        ctx->powaLogs[c] = std::fabs(r) <= tol ? DBL_MAX : std::log(std::fabs(r));
      }
    } else if (t != 9) {
      P = preparePower(p[v], tol);
    }
    if (t >= 13 && t <= 15) {
      AnisotropyRec* ar = static_cast<AnisotropyRec*>(ctx->anisoWork);
      ar->parms = p + v;
      ar->diffs = ar->diffStore;
      // Zero differences make the quadratic form 0 when i == j, where no coordinates are read.
      ar->diffStore[0] = ar->diffStore[1] = 0.0;
      ar->derivOrder = q.order;
      // The forms belong to one structure. Without this test a second structure would be evaluated
      // with the first one's scale and angle; the Matern cache below needs the same guard.
      if (ar->owner != cs) {
        ar->owner = cs;
        ctx->anisoStale = 1;
      }
    } else if (t == 10 || t == 11) {
      MaternCache* mc = static_cast<MaternCache*>(ctx->maternWork);
      if (mc->owner != cs) {
        mc->owner = cs;
        ctx->maternStale = 1;
      }
    }
    if (i != j) {
      // Coordinates are stored by data row, nc values each; the cast makes the product 64-bit.
      pr.xi = cs->coordValues + (int64_t)(base + ri) * nc;
      pr.xj = cs->coordValues + (int64_t)(base + rj) * nc;
      if (t != 8 && t != 9) {
        for (int c = 0; c < nc; ++c) {
          double dlt = pr.xi[c] - pr.xj[c];
          pr.sumSq += dlt * dlt;
          if (t >= 13 && t <= 15 && c < 2) static_cast<AnisotropyRec*>(ctx->anisoWork)->diffStore[c] = dlt;
        }
      }
    }
  }

  double floor = ctx->residVarMin;
  switch (code) {
    case 1:
      if (i != j) return 0.0;
      return q.order == 0 ? p[0] : q.order == 1 ? 1.0 : 0.0;
    case 2:
      // With a variance, p = (2, 1) gives 3 on the diagonal and 1 elsewhere.
      if (q.order == 0) return p[v] + (v && i == j ? p[0] : 0.0);
      if (q.order == 1) return (v && q.k == 0) ? (i == j ? 1.0 : 0.0) : 1.0;
      return 0.0;
    case 3: {
      // The order t is the number of bands kept, the diagonal included.
      if (l >= t) return 0.0;
      int64_t pos = packed(a, b);
      if (q.order == 0) return p[pos];
      return q.order == 1 && q.k == pos ? 1.0 : 0.0;
    }
    case 4:
      // Lag 0 is settled here because powCorr expects a positive distance.
      return scaledByVariance(q, v, p, [&](int o, int, int) { return l == 0 ? (o == 0 ? 1.0 : 0.0) : powCorr(P, o, l); });
    case 5:
      return heterogeneous(q, floor, p, m, i, j, [&](int o, int, int) { return powCorr(P, o, l); });
    case 6: {
      if (q.order == 2) return 0.0;
      if (l == 0) {
        if (q.order == 0) return v ? p[0] : 1.0;
        return v && q.k == 0 ? 1.0 : 0.0;
      }
      // Lag l has its own parameter, not scaled by the variance; from lag t on the element is
      // zero.
      if (l >= t) return 0.0;
      if (q.order == 0) return p[v + l - 1];
      return q.k == v + l - 1 ? 1.0 : 0.0;
    }
    case 7:
      return scaledByVariance(q, v, p, [&](int o, int ka, int kb) {
        return spCorr(ctx, cs, p, v, o, ka, kb, i, j, pr, P);
      });
    case 8: {
      if (i != j || q.order == 2) return 0.0;
      double x0 = cs->coordValues[(int64_t)(base + ri) * cs->dataStride];
      return (q.order == 0 ? p[0] * x0 : x0) * weightFactor(ctx, base + i);
    }
    case 9: {
      if (i != j) return 0.0;
      const double* x = cs->coordValues + (int64_t)(base + ri) * cs->dataStride;
      double s = 0.0;
      // Log-linear variance: the diagonal is s2 exp(x'p) times the weight factor.
      for (int c = 0; c < m; ++c) s += x[c] * p[v + c];
      double s2 = v ? p[0] : 1.0, w = weightFactor(ctx, base + i);
      double c = 1.0;
      if (q.order == 0) {
        if (s >= kExpMax) return DBL_MAX;
        return s2 * std::exp(s) * w;
      }
      bool kv = v && q.k == 0;
      if (q.order == 1) {
        // c collects what multiplies exp(s) in the derivative: a column value for each model
        // parameter, and s2 unless the variance itself is differentiated.
        c = kv ? 1.0 : x[q.k - v] * s2;
      } else {
        bool lv = v && q.l == 0;
        if (kv && lv) return 0.0;
        if (kv || lv) c = x[(kv ? q.l : q.k) - v];
        else c = x[q.k - v] * x[q.l - v] * s2;
      }
      // Also keeps the logarithm on the next line away from zero.
      if (c == 0.0) return 0.0;
      // Lowering the limit by log|c| bounds the product c exp(s), not just the exponential.
      if (s >= kExpMax - std::log(std::fabs(c))) return DBL_MAX;
      return c * std::exp(s) * w;
    }
    case 10: {
      if (i != j) return 0.0;
      double mu = ctx->pomMeans[base + i], pw = p[v];
      // |mu|^pw, with a zero mean handled apart: 1 for power 0, else 0. L = 0 then makes the
      // derivatives in the power vanish.
      double T = mu == 0.0 ? (pw == 0.0 ? 1.0 : 0.0) : std::exp(pw * std::log(std::fabs(mu)));
      double L = mu == 0.0 ? 0.0 : std::log(std::fabs(mu));
      return weightFactor(ctx, base + i) * scaledByVariance(q, v, p, [&](int o, int, int) {
               return o == 0 ? T : o == 1 ? T * L : T * L * L;
             });
    }
    case 11: {
      if (i != j) return 0.0;
      const double* x = cs->coordValues + (int64_t)(base + ri) * cs->dataStride;
      // The sum starts at 1, so the variance is (1 + x'p)^2: x'p = 2 gives 9.
      double s = 1.0;
      for (int c = 0; c < m; ++c) s += x[c] * p[v + c];
      if (q.order == 0 && s >= kSqrtDblMax) return DBL_MAX;
      return weightFactor(ctx, base + i) * scaledByVariance(q, v, p, [&](int o, int ka, int kb) {
               return o == 0 ? s * s : o == 1 ? 2.0 * x[ka] * s : 2.0 * x[ka] * x[kb];
             });
    }
    case 13:
      return scaledByVariance(q, v, p, [&](int o, int ka, int kb) {
        double g = p[v + 1];
        // ka, kb: 0 rho, 1 gamma.
        if (o == 0) return l == 0 ? 1.0 : l == 1 ? g : g * P(l - 1);
        if (l == 0) return 0.0;
        if (o == 1) {
          if (l == 1) return ka == 1 ? 1.0 : 0.0;
          // Lag l has correlation gamma rho^(l - 1), so rho = 0.5, gamma = 0.4 gives 0.1 at lag 3.
          // Lags 1 and 2 are written out because P(0) is 0 for a vanishing rho.
          if (l == 2) return ka == 0 ? g : P.rho;
          if (!P.nonzero) return 0.0;
          return ka == 0 ? (l - 1) * g * P(l - 2) : P(l - 1);
        }
        if (l == 1) return 0.0;
        if (ka == 1 && kb == 1) return 0.0;
        if (l == 2) return (ka != kb) ? 1.0 : 0.0;
        if (!P.nonzero) return 0.0;
        if (ka == 0 && kb == 0) return (l - 1.0) * (l - 2.0) * g * P(l - 3);
        return (l - 1) * P(l - 2);
      });
    case 14: {
      int qf = t;
      if (q.order == 0) {
        // Row b of the loadings has no stored entry beyond column b, so the product stops at the
        // shorter row.
        int n = (b + 1) < qf ? b + 1 : qf;
        double r = hzinner(p + faLoading(B, qf, i, 0), p + faLoading(B, qf, j, 0), n);
        // B counts the diagonal parameters ahead of the loadings: one shared by all rows, or one
        // per row.
        if (i == j && B == 1) r += p[0];
        else if (i == j && B == m && B > 0) r += p[i];
        return r;
      }
      if (q.order == 1) {
        if (q.k < B) return (i == j && (B == 1 || q.k == i)) ? 1.0 : 0.0;
        int r, c;
        faLocate(B, qf, q.k, &r, &c);
        if (r != i && r != j) return 0.0;
        if (i == j) return 2.0 * p[q.k];
        int o = r == i ? j : i;
        // Differentiating the product of rows i and j by a loading of one leaves the other row's
        // loading in that column, which is zero above the triangle.
        return c <= o ? p[faLoading(B, qf, o, c)] : 0.0;
      }
      if (q.k < B || q.l < B) return 0.0;
      int r1, c1, r2, c2;
      faLocate(B, qf, q.k, &r1, &c1);
      faLocate(B, qf, q.l, &r2, &c2);
      // Loadings of different columns never multiply each other.
      if (c1 != c2) return 0.0;
      if (i == j) return (r1 == i && r2 == i) ? 2.0 : 0.0;
      return ((r1 == i && r2 == j) || (r1 == j && r2 == i)) ? 1.0 : 0.0;
    }
    case 15: {
      if (q.order == 2) return 0.0;
      int dimL = rSide ? ctx->linRDim : m;
      const double* A = rSide ? ctx->linRMatrices : ctx->linMatrices[cs->linIndex];
      int64_t sz = (int64_t)dimL * (dimL + 1) / 2, pos = packed(a, b);
      // The element is linear in p, so the derivative is the k-th matrix's own entry. The packed
      // matrices follow each other: dimension 3 means 6 values each, and k = 2 starts at 12.
      if (q.order == 1) return A[q.k * sz + pos];
      double r = 0.0;
      for (int k = 0; k < t; ++k) r += p[k] * A[k * sz + pos];
      return r;
    }
    case 16:
      if (q.order == 2) return 0.0;
      // Off the diagonal, the mean of the two variances less p[m]: variances 4 and 2 with p[m] = 1
      // give 2.
      if (q.order == 0) return i == j ? p[i] : (p[i] + p[j]) / 2.0 - p[m];
      if (q.k == m) return i == j ? 0.0 : -1.0;
      if (q.k == i || q.k == j) return i == j ? 1.0 : 0.5;
      return 0.0;
    case 17:
      return heterogeneous(q, floor, p, m, i, j, [&](int o, int, int) {
        return o == 0 ? p[m] : o == 1 ? 1.0 : 0.0;
      });
    case 18:
    case 21: {
      if (i != j && l >= t) return 0.0;
      // Code 18 has one correlation per lag, code 21 one per pair. With m = 4, a = 3, b = 1 these
      // are p[5] and p[8]. On the diagonal c is meaningless, but heterogeneous does not use it
      // there.
      int c = code == 18 ? m + l - 1 : m + a * (a - 1) / 2 + b;
      return heterogeneous(q, floor, p, m, i, j, [&](int o, int ka, int) {
        return o == 0 ? p[c] : o == 1 ? (ka == c ? 1.0 : 0.0) : 0.0;
      });
    }
    case 20:
      return heterogeneous(q, floor, p, m, i, j, [&](int o, int ka, int kb) {
        double prod = 1.0;
        // The correlation is the product of the parameters from b to a - 1. A derivative leaves
        // its factor out instead of dividing by it, so a zero parameter does no harm.
        int skipA = o >= 1 ? ka - m : -1, skipB = o == 2 ? kb - m : -1;
        if (o >= 1 && (skipA < b || skipA >= a)) return 0.0;
        if (o == 2 && (skipB < b || skipB >= a || skipA == skipB)) return 0.0;
        for (int kk = b; kk < a; ++kk)
          if (kk != skipA && kk != skipB) prod *= p[m + kk];
        return prod;
      });
    case 22:
    case 23:
    case 24: {
      int bb = cs->dimB, na = cs->dimA;
      // Splits a position into its place in the first factor and in the second: with bb = 2, i = 5
      // is (2, 1). The element is U(I, J) S(u, u2).
      int I = i / bb, J = j / bb, u = i % bb, u2 = j % bb;
      int64_t upos = packed(I > J ? I : J, I > J ? J : I);
      int64_t nU = (int64_t)na * (na + 1) / 2;
      int lu = u > u2 ? u - u2 : u2 - u;
      double U = p[upos];
      // S and its derivatives in the second factor's parameter (index after nU).
      auto S = [&](int o, int kk) -> double {
        if (code == 24) {
          int64_t spos = packed(u > u2 ? u : u2, u > u2 ? u2 : u);
          if (o == 0) return p[nU + spos];
          return (o == 1 && kk == spos) ? 1.0 : 0.0;
        }
        if (code == 23) {
          if (lu == 0) return o == 0 ? 1.0 : 0.0;
          return o == 0 ? p[nU] : o == 1 ? 1.0 : 0.0;
        }
        if (lu == 0) return o == 0 ? 1.0 : 0.0;
        if (!P.nonzero) return (o == 1 && lu == 1) ? 1.0 : 0.0;
        double ar = std::fabs(P.rho), sg = P.rho < 0 ? -1.0 : 1.0;
        if (o == 0) return std::exp(lu * P.lnAbs);
        if (o == 1) return sg * (lu == 1 ? 1.0 : lu * std::pow(ar, lu - 1));
        return lu < 2 ? 0.0 : lu * (lu - 1.0) * std::pow(ar, lu - 2);
      };
      if (q.order == 0) return U * S(0, -1);
      if (q.order == 1) {
        // Only the parameter that is this element's own U matters, and it leaves S.
        if (q.k < nU) return q.k == upos ? S(0, -1) : 0.0;
        return U == 0.0 ? 0.0 : U * S(1, (int)(q.k - nU));
      }
      int k = q.k, l2 = q.l;
      if (k < nU && l2 < nU) return 0.0;
      // U is linear in its parameters, and so is S for codes 23 and 24; only the power form of
      // code 22 has a second derivative within a factor.
      if (k >= nU && l2 >= nU) return (code == 22 && U != 0.0) ? U * S(2, 0) : 0.0;
      int ku = k < nU ? k : l2, ks = k < nU ? l2 : k;
      return ku == upos ? S(1, (int)(ks - nU)) : 0.0;
    }
    default:
      return 0.0;
  }
}

}  // namespace

double nrvv(NrvContext* ctx, NrvCovStruct* cs, int i, int j, int ri, int rj, int base, int rSide) {
  return evaluate(ctx, cs, Req{0, 0, 0}, i, j, ri, rj, base, rSide);
}

double nrvvd(NrvContext* ctx, NrvCovStruct* cs, int k, int i, int j, int ri, int rj, int base, int rSide) {
  return evaluate(ctx, cs, Req{1, k, 0}, i, j, ri, rj, base, rSide);
}

double nrvvdd(NrvContext* ctx, NrvCovStruct* cs, int k, int l, int i, int j, int ri, int rj, int base,
              int rSide) {
  return evaluate(ctx, cs, Req{2, k, l}, i, j, ri, rj, base, rSide);
}
