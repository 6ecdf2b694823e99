// Golub-Reinsch SVD in the manner of EISPACK SVD/MINFIT, with guards against
// tiny divisors, a bounded QR iteration and canonical ordering and signs.
#include "qor/linalg/svd.h"

#include <cmath>

#include "qor/linalg/vector_kernels.h"

namespace {
constexpr double kEps = 1.110223024625157e-16;
constexpr double kTiny = 2.225073858507202e-308;

double Hyp(double f, double h) {
  double af = std::fabs(f), ah = std::fabs(h);
  if (af > ah) return af * std::sqrt(1.0 + (h / f) * (h / f));
  if (ah > kTiny) return ah * std::sqrt(1.0 + (f / h) * (f / h));
  return 0.0;
}
}  // namespace

extern "C" {

double zsvd1(int32_t withu, int32_t m, int32_t n, int32_t p, int32_t lda, int32_t ldb, int32_t ldv, double* a,
             double* b, double* v, double* w, double* rv1) {
  auto A = [&](int64_t r, int64_t c) -> double& { return a[r * lda + c]; };
  double g = 0.0, scale = 0.0, anorm = 0.0;
  for (int32_t i = 0; i < n; i++) {
    rv1[i] = scale * g;
    g = scale = 0.0;
    if (i < m) {
      double* ci = &A(i, i);
      const int64_t len = m - i;
      scale = zvasumj(ci, lda, len);
      if (scale <= kTiny) {
        scale = g = 0.0;
      } else {
        double s = 0.0;
        for (int64_t r = 0; r < len; r++) {
          ci[r * lda] /= scale;
          s += ci[r * lda] * ci[r * lda];
        }
        double f = ci[0];
        g = f >= 0.0 ? -std::sqrt(s) : std::sqrt(s);
        double h = f * g - s;
        ci[0] = f - g;
        if (std::fabs(h) > kTiny) {
          for (int32_t j = i + 1; j < n; j++) {
            double* cj = &A(i, j);
            zvxayjj(cj, lda, ci, lda, len, zvdotjj(ci, lda, cj, lda, len) / h);
          }
          for (int32_t c = 0; c < p; c++) {
            double* bc = b + (int64_t)i * ldb + c;
            zvxayjj(bc, ldb, ci, lda, len, zvdotjj(ci, lda, bc, ldb, len) / h);
          }
        }
        for (int64_t r = 0; r < len; r++) ci[r * lda] *= scale;
      }
    }
    w[i] = scale * g;
    g = scale = 0.0;
    if (i < m && i + 1 < n) {
      double* ri = &A(i, i + 1);
      const int32_t len = n - i - 1;
      for (int32_t k = 0; k < len; k++) scale += std::fabs(ri[k]);
      if (scale <= kTiny) {
        scale = g = 0.0;
      } else {
        double s = 0.0;
        for (int32_t k = 0; k < len; k++) {
          ri[k] /= scale;
          s += ri[k] * ri[k];
        }
        double f = ri[0];
        g = f >= 0.0 ? -std::sqrt(s) : std::sqrt(s);
        double h = f * g - s;
        ri[0] = f - g;
        if (std::fabs(h) > kTiny) {
          for (int32_t k = 0; k < len; k++) rv1[i + 1 + k] = ri[k] / h;
          for (int32_t j = i + 1; j < m; j++) {
            double* rj = &A(j, i + 1);
            hzvxay11(rj, rv1 + i + 1, len, hzinner(rj, ri, len));
          }
        }
        for (int32_t k = 0; k < len; k++) ri[k] *= scale;
      }
    }
    double t = std::fabs(w[i]) + std::fabs(rv1[i]);
    if (t > anorm) anorm = t;
  }

  const int32_t mn = m < n ? m : n;
  if (v) {
    auto V = [&](int64_t r, int64_t c) -> double& { return v[r * ldv + c]; };
    for (int32_t i = n - 1; i >= 0; i--) {
      const int32_t l = i + 1;
      double gg = i == n - 1 ? 0.0 : rv1[i + 1];
      if (i < mn && l < n && std::fabs(gg) > kTiny) {
        double G = A(i, l);
        for (int32_t j = l; j < n; j++) {
          double aij = A(i, j);
          if (std::fabs(G) > kTiny) V(j, i) = (aij / G) / gg;
          else if (std::fabs(G) < 1.0 && std::fabs(gg * G) > kTiny) V(j, i) = aij / (gg * G);
          else V(j, i) = 0.0;
        }
        for (int32_t j = l; j < n; j++) {
          double s = zvdotj1(&V(l, j), ldv, &A(i, l), n - l);
          zvxayjj(&V(l, j), ldv, &V(l, i), ldv, n - l, s);
        }
      }
      for (int32_t j = l; j < n; j++) V(i, j) = V(j, i) = 0.0;
      V(i, i) = 1.0;
    }
  }
  if (withu) {
    for (int32_t i = mn - 1; i >= 0; i--) {
      const int32_t l = i + 1;
      double gg = w[i];
      for (int32_t j = l; j < n; j++) A(i, j) = 0.0;
      if (std::fabs(gg) > kTiny) {
        if (i + 1 < m) {
          for (int32_t j = l; j < mn; j++) {
            double s = zvdotjj(&A(l, i), lda, &A(l, j), lda, m - l);
            double K = A(i, i), f;
            if (std::fabs(K) > kTiny) f = (s / K) / gg;
            else if (std::fabs(K) < 1.0 && std::fabs(gg * K) > kTiny) f = s / (gg * K);
            else f = 0.0;
            zvxayjj(&A(i, j), lda, &A(i, i), lda, m - i, f);
          }
        }
        for (int32_t r = i; r < m; r++) A(r, i) /= gg;
      } else {
        for (int32_t r = i; r < m; r++) A(r, i) = 0.0;
      }
      A(i, i) += 1.0;
    }
  }
  return anorm;
}

int32_t zsvd2(int32_t withu, int32_t m, int32_t n, int32_t p, int32_t lda, int32_t ldb, int32_t ldv, double* a,
              double* b, double* v, double* w, double* rv1, double anorm) {
  if (v && v == a) {
    withu = 0;
    ldv = lda;
  }
  const double tol = (m > n ? m : n) * kEps * anorm;
  for (int32_t k = n - 1; k >= 0; k--) {
    for (int32_t its = 0;;) {
      int32_t l = k;
      bool cancel = false;
      for (; l >= 0; l--) {
        if (l == 0 || std::fabs(rv1[l]) <= tol) break;
        if (std::fabs(w[l - 1]) <= tol) {
          cancel = true;
          break;
        }
      }
      if (cancel) {
        double c = 0.0, s = 1.0;
        for (int32_t i = l; i <= k; i++) {
          double f = s * rv1[i];
          rv1[i] = c * rv1[i];
          if (std::fabs(f) <= tol) break;
          double g = w[i], h;
          if (std::fabs(f) > std::fabs(g)) {
            h = std::fabs(f) * std::sqrt(1.0 + (g / f) * (g / f));
          } else {
            if (std::fabs(g) <= kTiny) return -(k + 1);
            h = std::fabs(g) * std::sqrt(1.0 + (f / g) * (f / g));
          }
          if (h == 0.0) return -(k + 1);
          w[i] = h;
          c = g / h;
          s = -f / h;
          if (withu)
            for (int32_t r = 0; r < m; r++) {
              double y = a[(int64_t)r * lda + l - 1], z = a[(int64_t)r * lda + i];
              a[(int64_t)r * lda + l - 1] = y * c + z * s;
              a[(int64_t)r * lda + i] = z * c - y * s;
            }
          for (int32_t cc = 0; cc < p; cc++) {
            double y = b[(int64_t)(l - 1) * ldb + cc], z = b[(int64_t)i * ldb + cc];
            b[(int64_t)(l - 1) * ldb + cc] = y * c + z * s;
            b[(int64_t)i * ldb + cc] = z * c - y * s;
          }
        }
      }
      double z = w[k];
      if (l == k) {
        if (z < 0.0) {
          w[k] = -z;
          if (v)
            for (int32_t r = 0; r < n; r++) v[(int64_t)r * ldv + k] = -v[(int64_t)r * ldv + k];
        }
        break;
      }
      if (its == 50) return -(k + 1);
      its++;
      double x = w[l], y = w[k - 1], g = rv1[k - 1], h = rv1[k];
      double f = ((y - z) * (y + z) + (g - h) * (g + h)) / ((h + h) * y);
      if (std::fabs(f) > 1.0) g = f * std::sqrt(1.0 + 1.0 / (f * f));
      else g = f >= 0.0 ? std::sqrt(f * f + 1.0) : -std::sqrt(f * f + 1.0);
      f = ((x - z) * (x + z) + h * (y / (f + g) - h)) / x;
      double c = 1.0, s = 1.0;
      for (int32_t i1 = l; i1 < k; i1++) {
        const int32_t i = i1 + 1;
        g = rv1[i];
        y = w[i];
        h = s * g;
        g = c * g;
        z = Hyp(f, h);
        rv1[i1] = z;
        if (std::fabs(z) > kTiny) {
          c = f / z;
          s = h / z;
        } else {
          c = 1.0;
          s = 0.0;
        }
        f = x * c + g * s;
        g = g * c - x * s;
        h = y * s;
        y = y * c;
        if (v) zvrotg(v + i1, ldv, v + i, ldv, n, c, s);
        z = Hyp(f, h);
        w[i1] = z;
        if (std::fabs(z) > kTiny) {
          c = f / z;
          s = h / z;
        } else {
          c = 1.0;
          s = 0.0;
        }
        f = c * g + s * y;
        x = c * y - s * g;
        if (withu) zvrotg(a + i1, lda, a + i, lda, m, c, s);
        if (p > 0) zvrotg(b + (int64_t)i1 * ldb, 1, b + (int64_t)i * ldb, 1, p, c, s);
      }
      rv1[l] = 0.0;
      rv1[k] = f;
      w[k] = x;
    }
  }
  return std::sqrt(tol) < zvamx(rv1, n) ? 1 : 0;
}

void zsvdsor(int32_t withu, int32_t m, int32_t n, int32_t lda, int32_t ldv, double* a, double* v, double* w) {
  if (v && v == a) {
    withu = 0;
    ldv = lda;
  }
  const double ftol = n * 1.110223024625157e-14;
  const bool hasU = withu && m >= 1;
  for (int32_t i = 0; i < n; i++) {
    double s = 0.0;
    if (hasU)
      for (int32_t r = 0; r < m; r++) {
        double& x = a[(int64_t)r * lda + i];
        if (std::fabs(x) <= ftol) x = 0.0;
        s += x;
      }
    if (v)
      for (int32_t r = 0; r < n; r++) {
        double& x = v[(int64_t)r * ldv + i];
        if (std::fabs(x) <= ftol) x = 0.0;
        s += x;
      }
    if (std::fabs(s) < 1.053671212772351e-8) {
      double leader = 0.0, mag = 0.0;
      auto scan = [&](const double* col, int64_t stride, int32_t rows) {
        for (int32_t r = 0; r < rows; r++) {
          double x = col[r * stride];
          if (std::fabs(x) > mag + 1.053671212772351e-8) {
            leader = x;
            mag = std::fabs(x);
          }
        }
      };
      if (hasU) scan(a + i, lda, m);
      if (v) scan(v + i, ldv, n);
      s = leader;
    }
    if (s < 0.0) {
      if (hasU)
        for (int32_t r = 0; r < m; r++) a[(int64_t)r * lda + i] = -a[(int64_t)r * lda + i];
      if (v)
        for (int32_t r = 0; r < n; r++) v[(int64_t)r * ldv + i] = -v[(int64_t)r * ldv + i];
    }
  }
  for (int32_t o = 0; o + 1 < n; o++) {
    int32_t best = o;
    for (int32_t j = o + 1; j < n; j++)
      if (w[j] > w[best]) best = j;
    if (best == o) continue;
    double t = w[o];
    w[o] = w[best];
    w[best] = t;
    auto swapCols = [&](double* x, int64_t stride, int32_t rows) {
      for (int32_t r = 0; r < rows; r++) {
        double tt = x[r * stride + o];
        x[r * stride + o] = x[r * stride + best];
        x[r * stride + best] = tt;
      }
    };
    if (hasU) swapCols(a, lda, m);
    if (v) swapCols(v, ldv, n);
  }
}

int32_t zsvd(int32_t m, int32_t n, double* a, double* v, double* w, double* rv1) {
  if (n < 1 || m < n || !a || !w || !rv1) return 99;
  // A missing or infinite element would come back as a "converged" NaN.
  for (int64_t i = 0; i < (int64_t)m * n; i++)
    if (!std::isfinite(a[i])) return 99;
  const int32_t withu = v != a ? 1 : 0;
  double anorm = zsvd1(withu, m, n, 0, n, 0, n, a, nullptr, v, w, rv1);
  int32_t st = zsvd2(withu, m, n, 0, n, 0, n, a, nullptr, v, w, rv1, anorm);
  if (st != 0) return st;
  zsvdsor(withu, m, n, n, n, a, v, w);
  return 0;
}

}  // extern "C"
