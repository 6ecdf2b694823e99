// Derivatives of the heterogeneous factor sqrt(|v[a] v[b]|), a != b, of the
// covariance structures with separate variances, both absolute values raised
// to the variance floor first (A = max(|v[a]|, floor), B likewise). The
// callers handle a = b themselves.
#pragma once
#include <cstdint>

// d/dv[k]: 0.5 sqrt(B/A) for k = a, 0.5 sqrt(A/B) for k = b, else 0.
double Hetd(const double* v, int32_t a, int32_t b, int32_t k, double floor);
// d2/dv[k]dv[l]: 0 unless k and l are both a or b; -0.25 sqrt(B/A^3) for
// k = l = a, -0.25 sqrt(A/B^3) for k = l = b, else 0.25 / sqrt(A B).
double Hetdd1(const double* v, int32_t a, int32_t b, int32_t k, int32_t l, double floor);
// The variance factor of a cross second derivative: the same value as Hetd.
double Hetdd2(const double* v, int32_t a, int32_t b, int32_t k, double floor);
