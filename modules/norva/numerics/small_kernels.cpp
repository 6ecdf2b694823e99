// Entries of the small numeric routines. The ones built twice call the table
// picked once, from the same processor test as the linear-algebra kernels.
#include "qor/numerics/small_kernels.h"

#include <cblas.h>

#include <atomic>
#include <cstring>

#include "qor/linalg/vector_kernels.h"

static std::atomic<const SmallKernels*> gActive{nullptr};

// Threads that arrive together may each make the choice, but they store the same pointer, so no
// lock is needed. nkWideKernels is null on builds without the wide table.
const SmallKernels* nkActiveKernels() {
  const SmallKernels* k = gActive.load(std::memory_order_acquire);
  if (!k) {
    k = (nkWideKernels && zvWideInUse()) ? nkWideKernels : &nkGenericKernels;
    gActive.store(k, std::memory_order_release);
  }
  return k;
}

extern "C" {

// If a dimension is zero or negative, C is left as it was and not cleared.
void hzmmult(double* C, const double* A, const double* B, int m, int n, int p) {
  if (m <= 0 || n <= 0 || p <= 0) return;
  if (m >= 10 && n >= 10 && p >= 10) {
    // The row-major product C = A B is the column-major product C' = B' A'.
    cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, p, m, n, 1.0, B, p, A, n, 0.0, C, p);
    return;
  }
  nkActiveKernels()->directProduct(C, A, B, m, n, p);
}

int getLogDeterminant(double* A, double* out, int n, void* work) {
  return nkActiveKernels()->getLogDeterminant(A, out, n, work);
}

void zvxay1j(double* y, const double* x, int64_t stride, int64_t n, double a) {
  nkActiveKernels()->zvxay1j(y, x, stride, n, a);
}
void zvme111(double* x, const double* y, const double* z, int64_t n) { nkActiveKernels()->zvme111(x, y, z, n); }
void zvz111(double* z, const double* x, const double* y, int64_t n, double a) {
  nkActiveKernels()->zvz111(z, x, y, n, a);
}

void zvxayj1(double* y, int64_t stride, const double* x, int64_t n, double a) {
  if (n <= 0 || a == 0.0) return;
  for (int64_t i = 0; i < n; i++) y[i * stride] += a * x[i];
}

// Adds a times row k of a symmetric matrix stored as a packed lower triangle, with rowK at the
// start of that row. Up to the diagonal the elements are adjacent; beyond it they are column k of
// the later rows, and the step to row i is i elements. For k = 1 the diagonal is packed element 2,
// and the next ones are 2 + 2 = 4 and 4 + 3 = 7.
void zvxay1s(double* y, const double* rowK, int64_t k, int64_t n, double a) {
  if (n <= 0 || a == 0.0) return;
  int64_t head = n < k + 1 ? n : k + 1;
  for (int64_t i = 0; i < head; i++) y[i] += a * rowK[i];
  const double* q = rowK + k;
  for (int64_t i = k + 1; i < n; i++) {
    q += i;
    y[i] += a * *q;
  }
}

// Orders by signed 32-bit words in host byte order, not by characters. Bytes after the last whole
// word are ignored: len = 10 compares 8 bytes.
int Compare(const char* a, const char* b, int len, int offset) {
  for (int i = 0; i < len / 4; i++) {
    int32_t x, y;
    std::memcpy(&x, a + offset + 4 * i, 4);
    std::memcpy(&y, b + offset + 4 * i, 4);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

int wzcichr(int value, char* buf) {
  // Negating in unsigned arithmetic also covers the smallest int, whose magnitude does not fit an
  // int.
  uint32_t mag = value < 0 ? 0u - (uint32_t)value : (uint32_t)value;
  char digits[10];
  int nd = 0;
  do {
    digits[nd++] = (char)('0' + mag % 10);
    mag /= 10;
  } while (mag);
  int len = 0;
  if (value < 0) buf[len++] = '-';
  while (nd) buf[len++] = digits[--nd];
  // No terminating zero is written; the caller needs room for up to 11 characters and must use the
  // returned length.
  return len;
}

int wztxdvep(void) { return 0; }

}  // extern "C"
