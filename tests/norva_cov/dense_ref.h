// Dense reference computations for the G and V tests, independent of the
// packed kernels: full matrices, Gauss-Jordan inverse, log determinant by
// elimination. Out of line, so that the sanitizer builds compile them once
// with optimization (their loops were most of some tests' time there).
#pragma once
#include <vector>

namespace covtest {

using Dense = std::vector<std::vector<double>>;

Dense unpack(const double* S, int n);
Dense diagonalMatrix(const double* d, int n);
Dense multiply(const Dense& A, const Dense& B);
Dense transpose(const Dense& A);
// Inverse and log|det| by Gauss-Jordan elimination with partial pivoting.
Dense inverse(Dense A, double* logAbsDet = nullptr);

}  // namespace covtest
