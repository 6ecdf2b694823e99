// Error function, normal distribution, Mills ratio, log-scale normal tails,
// probit, short-interval probability and the inverse Gaussian distribution.
#pragma once
#include <cstdint>

double zferf(double x);
double zferfc(double x);
double zprbnrm(double x);                       // Phi(x)
int32_t zmillsr(double* out, double x);         // (1 - Phi(x)) / phi(x); 0 or 1
// ln Phi(x), ln(1 - Phi(x)), ln phi(x); 0 or 1 (tails unwritten on 1)
int32_t zlognrm(double* logLower, double* logUpper, double* logDensity, double x);
double zprobit(double p);                       // Phi^-1(p); -37.51776241585513 on failure
double DiffNormal(double upper, double lower, double width);  // Phi(upper) - Phi(lower)
double zprbigs(double x, double shape);         // inverse Gaussian cdf, mean 1

// Cody's erfc tail form exp(-y^2)/y (1/sqrt(pi) - z P(z)/Q(z)) without the
// exponential: returns the bracket divided by y, for y > 4.
double zferfcTailFactor(double y);
