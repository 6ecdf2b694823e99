// Entry points of the vector kernels: the processor-dependent ones call the
// table picked once from the processor's features; the rest have one form.
#include "qor/linalg/vector_kernels.h"
#include "qor/runtime/numeric_buffers.h"

#include <atomic>
#include <cmath>
#include <limits>

static std::atomic<const VectorKernels*> gActive{nullptr};

static const VectorKernels* PickKernels() {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  if (zvWideKernels && __builtin_cpu_supports("avx2")) return zvWideKernels;
#endif
  return &zvGenericKernels;
}

const VectorKernels* zvActiveKernels() {
  const VectorKernels* k = gActive.load(std::memory_order_acquire);
  if (!k) {
    k = PickKernels();
    gActive.store(k, std::memory_order_release);
  }
  return k;
}

bool zvWideInUse() { return zvActiveKernels() != &zvGenericKernels; }

extern "C" {

int64_t zisub(int32_t i, int32_t j) {
  int64_t m = i > j ? i : j, l = i > j ? j : i;
  return m * (m + 1) / 2 + l;
}

double hzinner(const double* x, const double* y, int32_t n) { return zvActiveKernels()->hzinner(x, y, n); }
double zvmx(const double* x, int32_t n) {
  double m = std::numeric_limits<double>::quiet_NaN();
  for (int32_t i = 0; i < n; i++)
    if (x[i] == x[i] && !(m >= x[i])) m = x[i];
  return m;
}
double hzvdot11(const double* x, const double* y, int64_t n) { return zvActiveKernels()->hzvdot11(x, y, n); }
double zvdotj1(const double* x, int64_t sx, const double* y, int64_t n) {
  return zvActiveKernels()->zvdotj1(x, sx, y, n);
}
double zvdotjj(const double* x, int64_t sx, const double* y, int64_t sy, int64_t n) {
  return zvActiveKernels()->zvdotjj(x, sx, y, sy, n);
}
double zvdots1(const double* p, int64_t k, const double* y, int64_t n) {
  return zvActiveKernels()->zvdots1(p, k, y, n);
}
double zvdotss(const double* pa, int64_t i, const double* pb, int64_t j, int64_t n) {
  return zvActiveKernels()->zvdotss(pa, i, pb, j, n);
}
void hzvaxpy(double* out, const double* y, const double* x, int32_t n, double a) {
  zvActiveKernels()->hzvaxpy(out, y, x, n, a);
}
void hzvxay11(double* y, const double* x, int64_t n, double a) { zvActiveKernels()->hzvxay11(y, x, n, a); }
void zvscl11(double* y, const double* x, int64_t n, double a) { zvActiveKernels()->zvscl11(y, x, n, a); }
void zvsca11(double* y, const double* x, int64_t n, double a) { zvActiveKernels()->zvsca11(y, x, n, a); }
void zvxy111(double* out, const double* x, const double* y, int64_t n) {
  zvActiveKernels()->zvxy111(out, x, y, n);
}
double zvsum(const double* x, int64_t n) { return zvActiveKernels()->zvsum(x, n); }
double zvasumj(const double* x, int64_t sx, int64_t n) { return zvActiveKernels()->zvasumj(x, sx, n); }
double zvamx(const double* x, int64_t n) { return zvActiveKernels()->zvamx(x, n); }
double zvamxj(const double* x, int64_t sx, int64_t n) { return zvActiveKernels()->zvamxj(x, sx, n); }
double zvenorm(int64_t n, int64_t sx, const double* x) { return zvActiveKernels()->zvenorm(n, sx, x); }

double zvdotsj(const double* p, int64_t k, const double* x, int64_t sx, int64_t n) {
  if (n < 1) return 0.0;
  int64_t head = n - 1 < k ? n : k + 1;
  double s = 0.0;
  for (int64_t j = 0; j < head; j++) s += p[j] * x[j * sx];
  const double* q = p + k;
  for (int64_t j = k + 1; j < n; j++) {
    q += j;
    s += *q * x[j * sx];
  }
  return s;
}

double zvdott1(const double* p, int64_t k, const double* y, int64_t n) {
  if (n <= k) return 0.0;
  double s = p[0] * y[k];
  const double* q = p;
  for (int64_t j = k + 1; j < n; j++) {
    q += j;
    s += *q * y[j];
  }
  return s;
}

void zvxayjj(double* y, int64_t sy, const double* x, int64_t sx, int64_t n, double a) {
  if (a == 0.0) return;
  for (int64_t i = 0; i < n; i++) y[i * sy] += a * x[i * sx];
}

void zvrotg(double* x, int64_t sx, double* y, int64_t sy, int64_t n, double c, double s) {
  for (int64_t i = 0; i < n; i++) {
    double xv = x[i * sx], yv = y[i * sy];
    x[i * sx] = c * xv + s * yv;
    y[i * sy] = c * yv - s * xv;
  }
}

int32_t zscp(const double* x, int32_t n, double* S, double w) {
  // Every missing value of the host is a NaN; the weight is tested the same way.
  if (n > 0 && qkMissArray(x, (uint64_t)n)) return 0;
  if (std::isnan(w) || w == 0.0) return 0;
  double* row = S;
  for (int32_t i = 0; i < n; row += i + 1, i++)
    if (x[i] != 0.0) hzvaxpy(row, row, x, i + 1, x[i] * w);
  return 1;
}

}  // extern "C"

namespace {

// zscpSparse over the places of x that may be nonzero (ascending).
int32_t SparseCrossproduct(const double* x, int32_t n, const int32_t* places, int32_t count, double* S, double w) {
  int32_t at[ZV_AXPY_BLAS_MIN];
  int32_t k = 0;
  bool infinite = false;
  for (int32_t c = 0; c < count; c++) {
    const int32_t i = places ? places[c] : c;
    const double v = x[i];
    if (v == 0.0) continue;
    if (v != v) return 0;  // a missing value (every one is a NaN)
    // An infinite multiplier makes NaNs of the zeros it meets: the dense form.
    infinite = infinite || !std::isfinite(v * w);
    at[k++] = i;
  }
  if (infinite) return zscp(x, n, S, w);
  // Each element as the dense form makes it (y + a x, multiply then add); the
  // zeros it would add leave a sum without negative zeros as it is.
  for (int32_t q = 0; q < k; q++) {
    const int32_t i = at[q];
    const double a = x[i] * w;
    double* row = S + (int64_t)i * (i + 1) / 2;
    for (int32_t r = 0; r <= q; r++) row[at[r]] = row[at[r]] + a * x[at[r]];
  }
  return 1;
}

}  // namespace

extern "C" {

int32_t zscpSparse(const double* x, int32_t n, double* S, double w) {
  if (std::isnan(w) || w == 0.0) return 0;
  // Long rows take the dense form: its long updates may be rounded otherwise.
  if (n >= ZV_AXPY_BLAS_MIN) return zscp(x, n, S, w);
  return SparseCrossproduct(x, n, nullptr, n, S, w);
}

int32_t zscpSparseAt(const double* x, int32_t n, const int32_t* at, int32_t k, double* S, double w) {
  if (std::isnan(w) || w == 0.0) return 0;
  if (n >= ZV_AXPY_BLAS_MIN || k > n) return zscp(x, n, S, w);
  return SparseCrossproduct(x, n, at, k, S, w);
}

}  // extern "C"
