// Eigenvalues and eigenvectors of a symmetric tridiagonal matrix held as
// dee = d (diagonal), e (subdiagonal, e[i] couples rows i-1 and i), e2 (squares
// of e; e2[0] is the order flag: 0 ascending, 2 descending).
#pragma once
#include <cstdint>

extern "C" {

// All eigenvalues by implicit QL, descending, with submatrix tags; 0 or -(l+1).
int32_t zimtqlv(int32_t n, double* dee, double* w, int32_t* ind, double* rv1);
// m > 0: the m largest (descending); m < 0: the |m| smallest (ascending).
// Returns the number of eigenvalues stored in w; rv: 2n doubles.
int32_t zbisect(int32_t n, int32_t m, double* dee, double* w, int32_t* ind, double* rv, double eps1);
// Eigenvectors of w[0 .. m-1] by inverse iteration; 0, -10, -20 or -30.
int32_t ztinvit(int32_t n, int32_t m, double* dee, const double* w, int32_t* ind, double* z,
                double* scratch);

}  // extern "C"
