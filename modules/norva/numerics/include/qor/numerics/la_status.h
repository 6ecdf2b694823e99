// Status codes of the LA routines, the singular-pivot marker and the BLAS
// entries they call (reference interface: options and integers by address).
#pragma once
#include <cstdint>
#include <cstring>

enum : int {
  LA_OK = 0,
  LA_NO_MEMORY = 1,       // memory, lock, event or thread not available
  LA_WAIT_FAILED = 2,     // waiting for the worker threads failed
  LA_NOT_PD = 5,          // not positive definite
  LA_OVERFLOW = 8,        // a pivot of magnitude 1e38 or more, or the log sum overflows
  LA_BAD_ARGUMENT = 9,
  LA_INTERRUPTED = 13,    // the calling thread was interrupted
  LA_NO_DEVICE = 15
};

// A pivot accepted as singular: the largest double below 2^256 (2^32 in single).
inline double laSingularMarker() {
  const uint64_t bits = 0x4FEFFFFFFFFFFFFFull;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}
inline float laSingularMarkerSingle() {
  const uint32_t bits = 0x4F800000u;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

extern "C" {
void dtrsm_(const char* side, const char* uplo, const char* trans, const char* diag, const int* m,
            const int* n, const double* alpha, const double* a, const int* lda, double* b, const int* ldb);
void dtrmm_(const char* side, const char* uplo, const char* trans, const char* diag, const int* m,
            const int* n, const double* alpha, const double* a, const int* lda, double* b, const int* ldb);
void dsyrk_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha,
            const double* a, const int* lda, const double* beta, double* c, const int* ldc);
void dgemm_(const char* ta, const char* tb, const int* m, const int* n, const int* k, const double* alpha,
            const double* a, const int* lda, const double* b, const int* ldb, const double* beta, double* c,
            const int* ldc);
void dgemv_(const char* trans, const int* m, const int* n, const double* alpha, const double* a,
            const int* lda, const double* x, const int* incx, const double* beta, double* y, const int* incy);
void dtrmv_(const char* uplo, const char* trans, const char* diag, const int* n, const double* a,
            const int* lda, double* x, const int* incx);
void dtrsv_(const char* uplo, const char* trans, const char* diag, const int* n, const double* a,
            const int* lda, double* x, const int* incx);
double ddot_(const int* n, const double* x, const int* incx, const double* y, const int* incy);
void dscal_(const int* n, const double* a, double* x, const int* incx);
void dcopy_(const int* n, const double* x, const int* incx, double* y, const int* incy);
void strsm_(const char* side, const char* uplo, const char* trans, const char* diag, const int* m,
            const int* n, const float* alpha, const float* a, const int* lda, float* b, const int* ldb);
void ssyrk_(const char* uplo, const char* trans, const int* n, const int* k, const float* alpha,
            const float* a, const int* lda, const float* beta, float* c, const int* ldc);
void sgemv_(const char* trans, const int* m, const int* n, const float* alpha, const float* a,
            const int* lda, const float* x, const int* incx, const float* beta, float* y, const int* incy);
}
