// Symmetric eigen decomposition of a packed matrix: Householder reduction,
// tridiagonal eigenvalues, inverse iteration, back transformation, and a
// canonical basis and sign for the eigenvectors.
#pragma once
#include <cstdint>

extern "C" {

// Values (descending) and the first m vectors; work: 9n doubles (8n when m = 0).
// 99 bad arguments (also a matrix with a missing or infinite element), 98 no
// eigenvalues, 97 dependent group, 0, -1 (QL failed, bisection used),
// -10/-20/-30 weak vectors, -11/-21/-31 both.
int32_t zeigen2(int32_t n, double* a, double* w, int32_t m, double* z, double* work);
// m > 0: the m largest, descending; m < 0: the |m| smallest, ascending; work 6n.
// 99 bad arguments, 98 when neither bisection nor QL delivered the values
// (w is then all missing), 0 otherwise.
int32_t zeigval(int32_t n, double* a, double* w, int32_t m, double* work);

void ztred3(int32_t n, double* a, double* work);
void ztrbak3(int32_t n, int32_t m, const double* a, double* z);
int32_t zeiggrp(int32_t n, int32_t m, const double* dee, const double* w, double* z, double* scratch);
void zeigref(int32_t n, int32_t m, double* z);

}  // extern "C"

enum : int32_t { ZEIG_BAD_ARGS = 99, ZEIG_NO_VALUES = 98, ZEIG_DEPENDENT = 97 };

// The steps the drivers call, as a table so that a caller (a test) can put in
// a step that fails and see how the drivers report it. Null restores ours.
struct EigenSolvers {
  int32_t (*imtqlv)(int32_t n, double* dee, double* w, int32_t* ind, double* rv1);
  int32_t (*bisect)(int32_t n, int32_t m, double* dee, double* w, int32_t* ind, double* rv, double eps1);
  int32_t (*tinvit)(int32_t n, int32_t m, double* dee, const double* w, int32_t* ind, double* z, double* scratch);
  int32_t (*eiggrp)(int32_t n, int32_t m, const double* dee, const double* w, double* z, double* scratch);
};
const EigenSolvers* zeigSolvers();
void zeigUseSolvers(const EigenSolvers* solvers);
