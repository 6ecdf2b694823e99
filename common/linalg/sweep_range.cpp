// The sweep range driver: picks the best remaining row relative to its scale,
// sweeps it, and stops when no row passes the tolerance.
#include "qor/linalg/sweep_range.h"

#include <cmath>
#include <cstring>

#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"

namespace {

// The smallest normal double plus one unit: the one-pivot test only guards
// against a zero pivot, the driver makes the real decision.
constexpr double kSweepGuard = 2.225073858507202e-308;
constexpr double kTieMargin = 1.053671212772351e-8;  // sqrt(2^-53)
constexpr double kNegligibleDiag = 1.110223024625157e-16;
constexpr int64_t kThreadedMinOrder = 250;

int32_t HostThreadCount() {
  static const HKChar kName[] = U"host.cpucount";
  int64_t value = 1, size = 8;
  HKHandle* h = Exported_HKHandle;
  if (!h || hkNameValueGet(h, kName, 13, HKNV_INT64, &value, &size) != 0) return 1;  // single-threaded
  return value > 1 ? (int32_t)(value > 1024 ? 1024 : value) : 1;
}

}  // namespace

extern "C" {

int32_t zsweeprSigned(double* A, int32_t first, int32_t last, int32_t n, SweepStatus* status, double* diag,
                      double tol, double* work, double* logdet, int32_t* sign, const char* options,
                      SweepPool* pool, int32_t threads) {
  // Only rows of the matrix can be pivots.
  if (first < 0) first = 0;
  if (last > n - 1) last = n - 1;
  SweepPool* own = nullptr;
  if (!pool && n > kThreadedMinOrder) {
    int32_t count = threads < 0 ? HostThreadCount() : threads;
    if (count > 1) {
      own = static_cast<SweepPool*>(vmalcp_handler(qorGcb()->sessionPool, sizeof(SweepPool), 0x3006));
      if (own) zpsweepi(count, n, 0, 0, own);  // no memory for the record: sweep single-threaded
    }
  }
  SweepPool* use = pool ? pool : own;
  const char* opt = options ? options : "";
  const bool zeroUnswept = std::strchr(opt, 'z') != nullptr;
  const bool fillDiag = std::strchr(opt, 'd') != nullptr;
  const bool flushTiny = std::strchr(opt, 'f') != nullptr;
  const double threshold0 = std::fabs(tol);
  const double sweepTol = tol >= 0.0 ? std::fmin(tol, kSweepGuard) : -kSweepGuard;

  if (logdet) *logdet = 0.0;
  int32_t negatives = 0;
  if (std::strchr(opt, '0'))
    for (int32_t i = 0; i < n; i++) status[i] = '0';
  if (fillDiag && diag)
    for (int64_t i = 0; i < n; i++) {
      double v = A[i * (i + 3) / 2];
      diag[i] = (flushTiny && std::fabs(v) <= kNegligibleDiag) ? 0.0 : v;
    }

  int32_t swept = 0;
  for (int32_t round = first; round <= last; round++) {
    int32_t best = -1;
    double threshold = threshold0;
    for (int32_t i = first; i <= last; i++) {
      if (status[i] != '0' || (diag && diag[i] == 0.0)) continue;
      double a = A[(int64_t)i * (i + 3) / 2];
      double ratio = diag ? a / std::fabs(diag[i]) : a;
      if (tol < 0.0) ratio = std::fabs(ratio);
      if (ratio > threshold) {
        best = i;
        threshold = ratio + kTieMargin;
      }
    }
    if (best < 0) break;
    const double pivot = A[(int64_t)best * (best + 3) / 2];
    if (use) zpsweep(A, best, status, use, sweepTol);
    else zsweep(A, best, n, status, work, sweepTol);
    // A pivot below the guard passes the ratio test but is not swept: stop
    // rather than count it or pick it again.
    if (status[best] != '1') break;
    if (logdet) *logdet += std::log(std::fabs(pivot));
    if (pivot < 0.0) negatives++;
    swept++;
  }
  if (sign) *sign = (negatives & 1) ? -1 : 1;

  if (zeroUnswept)
    for (int32_t i = first; i <= last; i++) {
      if (status[i] != '0') continue;
      double* row = A + (int64_t)i * (i + 1) / 2;
      for (int32_t j = 0; j <= i; j++) row[j] = 0.0;
      double* q = row + i;
      for (int32_t r = i + 1; r < n; r++) {
        q += r;
        *q = 0.0;
      }
    }
  if (own) {
    zpsweept(own);
    vmfree_handler(qorGcb()->sessionPool, own, 0, 4);
  }
  return swept;
}

int32_t zsweepr(double* A, int32_t first, int32_t last, int32_t n, SweepStatus* status, double* diag, double tol,
                double* work, double* logdet, const char* options, SweepPool* pool, int32_t threads) {
  return zsweeprSigned(A, first, last, n, status, diag, tol, work, logdet, nullptr, options, pool, threads);
}

}  // extern "C"
