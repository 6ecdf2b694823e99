// Scalar special functions: log gamma and log beta (also multivariate),
// log1p/expm1, log-sum-exp, digamma, trigamma and a guarded power.
// Pure functions, safe in any thread.
#pragma once
#include <cstdint>

#include "qor/status.h"

// The host's missing double, the failure value of the status routines.
inline double zMissingValue() { return qorMissing(); }

double zlgamma(double x);                    // ln Gamma(x); -99 for x out of range
double zlgbern(double x);                    // Stirling correction of ln Gamma (x >= 10)
int32_t zlgammaMV(int32_t p, double* out, double x);   // ln Gamma_p(x); 0 or 1
double zlbeta(double a, double b);           // ln B(a, b); 99 when a <= 0 or b <= 0
int32_t zlbetaMV(int32_t p, double* out, double a, double b);  // ln B_p(a, b); 0 or 1
double zln1px(double x);                     // ln(1 + x)
double zexpm1(double x);                     // exp(x) - 1
double zlnSumOfExp(double a, double b);      // ln(exp(a) + exp(b))
int32_t zdigama(double* out, double x);      // psi(x); 0 or 1 (out missing)
int32_t zdigamadiff(double* out, double a, double b);  // psi(a) - psi(b); 0 or 1
double ztigama(int32_t* error, double x);    // psi'(x); error 1 with -1e35 at a pole
// base^exponent; status 0, 1 overflow, 2 negative base with non-integer
// exponent, 3 zero base with exponent <= 0 (1 to 3 give the missing value).
double zpower(int32_t* status, double base, double exponent);
// psi''(x), the third derivative of ln Gamma; error 1 with the missing value
// at a pole (0, -1, -2, ...) or far below 0.
double ztetragama(int32_t* error, double x);
