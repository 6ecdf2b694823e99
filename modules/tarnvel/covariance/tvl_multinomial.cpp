// Multinomial covariance blocks, their factors and inverses, in closed form
// where the structure allows.
#include "covariance/tvl_multinomial.h"

#include <cmath>

#include "covariance/tvl_packed.h"
#include "qor/linalg/matrix_kernels.h"

namespace {

// Builds packed multinomial covariance blocks in the caller's out array, then factors or inverts
// them there. tvlrnm and tvlrcm fill the block; the factor and inverse-factor routines call them
// first and overwrite the result in place. tvlrni uses a direct formula for unweighted
// probabilities inside its bounds and otherwise multiplies up the inverse factor, while tvlrcmi
// writes its tridiagonal result without forming the block at all.
inline int64_t rowAt(int64_t i) { return i * (i + 1) / 2; }
inline double weight(const double* w, int32_t i) { return w ? w[i] : 1.0; }

// Replaces a block by the inverse of its Cholesky factor. A single element
// v becomes 1/sqrt(v) when v > tol, else 0, and the result tells whether it
// is nonzero; larger blocks give 1.
int32_t inverseFactor(double* out, int32_t k, double tol) {
  if (k > 1) {
    tvlicho(out, k, nullptr, tol);
    return 1;
  }
  const double v = out[0];
  out[0] = v > tol ? 1.0 / std::sqrt(v) : 0.0;
  return out[0] != 0.0;
}

template <int Wide>
inline void inverse(double* out, const double* p, const double* w, int32_t k, double tol) {
  if (k < 1) return;
  if (!w) {
    double sum = 0.0, smallest = p[0];
    for (int32_t i = 0; i < k; i++) {
      sum += p[i];
      if (p[i] < smallest) smallest = p[i];
    }
    // The inverse of diag(p) - pp' is diag(1/p) plus 1/(1 - sum) in every element: p = (0.2, 0.3)
    // gives f = 2 and the packed result 7, 2, 5.33. With a positive tol the bounds keep both
    // divisions away from zero; a NaN sum fails them and takes the factor path.
    if (sum <= 1.0 - tol && sum >= tol && smallest >= tol) {
      const double f = 1.0 / (1.0 - sum);
      for (int32_t i = 0; i < k; i++) {
        double* row = out + rowAt(i);
        for (int32_t j = 0; j < i; j++) row[j] = f;
        row[i] = 1.0 / p[i] + f;
      }
      return;
    }
  }
  tvlrnic(out, p, w, k, tol);
  // out holds the inverse factor here, and its transpose times itself is the wanted inverse. A
  // lone element holds 1/sqrt(v), so its square is 1/v, or 0 when v was not above tol.
  if (k > 1) zmxltl(out, k);
  else out[0] *= out[0];
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void inverseWide(double* out, const double* p, const double* w, int32_t k,
                                                  double tol) {
  inverse<1>(out, p, w, k, tol);
}
#endif

}  // namespace

void tvlrniGeneric(double* out, const double* p, const double* w, int32_t k, double tol) {
  inverse<0>(out, p, w, k, tol);
}
#if defined(__x86_64__) && defined(__GNUC__)
// A non-null pointer only says that this build exists; a direct caller must check for AVX2 first,
// as tvlrni does.
void (*const tvlrniWide)(double*, const double*, const double*, int32_t, double) = inverseWide;
#else
void (*const tvlrniWide)(double*, const double*, const double*, int32_t, double) = nullptr;
#endif

extern "C" {

void tvlrnm(double* out, const double* p, const double* w, int32_t k) {
  for (int32_t i = 0; i < k; i++) {
    double* row = out + rowAt(i);
    const double wi = weight(w, i);
    for (int32_t j = 0; j < i; j++) row[j] = -wi * p[i] * weight(w, j) * p[j];
    row[i] = wi * wi * p[i] * (1.0 - p[i]);
  }
}

void tvlrcm(double* out, const double* F, const double* w, int32_t k) {
  for (int32_t i = 0; i < k; i++) {
    double* row = out + rowAt(i);
    // As j <= i, F[j] is the smaller cumulative probability: without weights, F = (0.2, 0.5) gives
    // 0.16, 0.1, 0.25.
    for (int32_t j = 0; j <= i; j++)
      row[j] = w ? (1.0 - F[i]) * F[j] * w[i] * w[j] : (1.0 - F[i]) * F[j];
  }
}

void tvlrnc(double* out, const double* p, const double* w, int32_t k, double tol) {
  if (k < 1) return;
  tvlrnm(out, p, w, k);
  // A single element is compared with tol itself, while tvlchol scales tol by each row's original
  // diagonal, which it saves in d.
  if (k == 1) {
    out[0] = out[0] > tol ? std::sqrt(out[0]) : 0.0;
    return;
  }
  double diag[64];
  double* d = k <= 64 ? diag : new double[k];
  tvlchol(out, k, d, nullptr, 1, tol);
  if (d != diag) delete[] d;
}

int32_t tvlrnic(double* out, const double* p, const double* w, int32_t k, double tol) {
  if (k < 1) return 0;
  tvlrnm(out, p, w, k);
  return inverseFactor(out, k, tol);
}

int32_t tvlrcic(double* out, const double* F, const double* w, int32_t k, double tol) {
  if (k < 1) return 0;
  tvlrcm(out, F, w, k);
  return inverseFactor(out, k, tol);
}

void tvlrni(double* out, const double* p, const double* w, int32_t k, double tol) {
#if defined(__x86_64__) && defined(__GNUC__)
  static void (*const body)(double*, const double*, const double*, int32_t, double) =
      __builtin_cpu_supports("avx2") ? inverseWide : tvlrniGeneric;
#else
  static void (*const body)(double*, const double*, const double*, int32_t, double) = tvlrniGeneric;
#endif
  body(out, p, w, k, tol);
}

int32_t tvlrcmi(double* out, const double* F, const double* w, int32_t k, double tol) {
  if (k < 1) return 0;
  if (k == 1) {
    if (F[0] < tol || F[0] > 1.0 - tol) {
      out[0] = 0.0;
      return 0;
    }
    out[0] = 1.0 / (w[0] * w[0] * F[0] * (1.0 - F[0]));
    return 1;
  }
  // delta_j: the category probabilities, k + 1 of them.
  auto delta = [&](int32_t j) { return j == 0 ? F[0] : j == k ? 1.0 - F[k - 1] : F[j] - F[j - 1]; };
  // All categories are tested before the first write, which keeps out untouched on return 0. Only
  // an exact zero is refused; tol plays no part for k > 1.
  for (int32_t j = 0; j <= k; j++)
    if (delta(j) == 0.0) return 0;
  // With unit weights, F = (0.2, 0.5) has delta = 0.2, 0.3, 0.5 and gives the packed result 8.33,
  // -3.33, 5.33.
  for (int32_t j = 0; j < k; j++) {
    double* row = out + rowAt(j);
    for (int32_t l = 0; l < j; l++) row[l] = 0.0;
    if (j > 0) row[j - 1] = -1.0 / (delta(j) * w[j] * w[j - 1]);
    row[j] = (1.0 / delta(j) + 1.0 / delta(j + 1)) / (w[j] * w[j]);
  }
  return 1;
}

}  // extern "C"
