// Regularized incomplete gamma and beta functions and the inverse incomplete beta.
#pragma once
#include <cstdint>

// P(a, x), Q(a, x) and the gamma(a) density at x; 0, or 1 with -2, -2, 0.
int32_t zigamma(double* lower, double* upper, double* density, double x, double a);
// I_x(a, b) and the beta density; 0, 1 (a or b above 2^53, nothing stored),
// -1 (invalid or not converged: result -1, density 0).
int32_t zibeta(double* result, double* density, double x, double a, double b);
// The same with 1 - x supplied by the caller, for arguments formed as ratios
// (t and F tails) whose complement is known to full precision.
int32_t zibetaWithComplement(double* result, double* density, double x, double complement,
                             double a, double b);
// x with I_x(a, b) = p; 0, or 1 with out = -1.
int32_t zprobin(double* out, double p, double a, double b);
