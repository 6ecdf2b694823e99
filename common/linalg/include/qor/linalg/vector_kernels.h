// Packed symmetric storage and the vector kernels every numerical routine uses.
//
// A packed symmetric matrix holds its lower triangle row after row: element
// (i, j), j <= i, at i(i+1)/2 + j. Dense m x n matrices are row after row.
// A length below 1 makes a kernel do nothing (and return 0).
#pragma once
#include <cstdint>

typedef double PackedSymMatrix;  // element type of a packed symmetric matrix

extern "C" {

// Packed position of (i, j) for either order of the indices, in 64 bits.
int64_t zisub(int32_t i, int32_t j);

double hzinner(const double* x, const double* y, int32_t n);
// The largest of n elements, passing over missing ones; missing when all are.
double zvmx(const double* x, int32_t n);
double hzvdot11(const double* x, const double* y, int64_t n);
double zvdotj1(const double* x, int64_t sx, const double* y, int64_t n);
double zvdotjj(const double* x, int64_t sx, const double* y, int64_t sy, int64_t n);
// p is row k of a packed symmetric matrix: sum over j < n of S(k, j) y[j].
double zvdots1(const double* p, int64_t k, const double* y, int64_t n);
double zvdotsj(const double* p, int64_t k, const double* x, int64_t sx, int64_t n);
// p is the diagonal (k, k) of a packed lower triangle: sum over k <= j < n of L(j, k) y[j].
double zvdott1(const double* p, int64_t k, const double* y, int64_t n);
// pa is row i of packed A, pb row j of packed B: sum over l < n of A(i, l) B(j, l).
double zvdotss(const double* pa, int64_t i, const double* pb, int64_t j, int64_t n);

void hzvaxpy(double* out, const double* y, const double* x, int32_t n, double a);
void hzvxay11(double* y, const double* x, int64_t n, double a);
void zvxayjj(double* y, int64_t sy, const double* x, int64_t sx, int64_t n, double a);
void zvscl11(double* y, const double* x, int64_t n, double a);
void zvsca11(double* y, const double* x, int64_t n, double a);
void zvxy111(double* out, const double* x, const double* y, int64_t n);

double zvsum(const double* x, int64_t n);
double zvasumj(const double* x, int64_t sx, int64_t n);
double zvamx(const double* x, int64_t n);
double zvamxj(const double* x, int64_t sx, int64_t n);
double zvenorm(int64_t n, int64_t sx, const double* x);
void zvrotg(double* x, int64_t sx, double* y, int64_t sy, int64_t n, double c, double s);

// S += w x x' for one observation; 0 (S unchanged) on a missing value or w = 0.
int32_t zscp(const double* x, int32_t n, double* S, double w);
// The same sums for a mostly zero x, touching only the elements of its
// nonzeros: S must hold no negative zero (a dense update would make it +0).
int32_t zscpSparse(const double* x, int32_t n, double* S, double w);
// zscpSparse when the caller knows where x may be nonzero: the k ascending
// places at; every other element of x is +0.0.
int32_t zscpSparseAt(const double* x, int32_t n, const int32_t* at, int32_t k, double* S, double w);

}  // extern "C"

// The kernels that exist in a generic and a processor-specific form. The entry
// points above pick one table on first use; tests reach both tables directly.
struct VectorKernels {
  double (*hzinner)(const double*, const double*, int32_t);
  double (*hzvdot11)(const double*, const double*, int64_t);
  double (*zvdotj1)(const double*, int64_t, const double*, int64_t);
  double (*zvdotjj)(const double*, int64_t, const double*, int64_t, int64_t);
  double (*zvdots1)(const double*, int64_t, const double*, int64_t);
  double (*zvdotss)(const double*, int64_t, const double*, int64_t, int64_t);
  void (*hzvaxpy)(double*, const double*, const double*, int32_t, double);
  void (*hzvxay11)(double*, const double*, int64_t, double);
  void (*zvscl11)(double*, const double*, int64_t, double);
  void (*zvsca11)(double*, const double*, int64_t, double);
  void (*zvxy111)(double*, const double*, const double*, int64_t);
  double (*zvsum)(const double*, int64_t);
  double (*zvasumj)(const double*, int64_t, int64_t);
  double (*zvamx)(const double*, int64_t);
  double (*zvamxj)(const double*, int64_t, int64_t);
  double (*zvenorm)(int64_t, int64_t, const double*);
};

extern const VectorKernels zvGenericKernels;
// Null when the processor-specific form was not built for this platform.
extern const VectorKernels* const zvWideKernels;
// The table the entry points use: the wide one when the processor has AVX2.
const VectorKernels* zvActiveKernels();
// True when the processor-specific forms are in use.
bool zvWideInUse();

// BLAS hand-off thresholds (same in both forms).
enum : int64_t { ZV_DOT_BLAS_MIN = 500, ZV_AXPY_BLAS_MIN = 250, ZV_XAY_BLAS_MIN = 1000 };
// The longest dot product given to BLAS in one call (OpenBLAS keeps up to
// 10000 elements on the calling thread).
enum : int64_t { ZV_DOT_BLAS_PIECE = 8192 };
