// Continued fractions of the incomplete gamma and beta shared by the plain
// and the log-scale tails.
#pragma once

// Keeps a three-term recurrence in range: the previous numerator becomes its
// mantissa and the other three values are scaled by the same power of two.
void RescaleRecurrence(double* a1, double* a2, double* b1, double* b2);

// Legendre's fraction 1 / (1 + c1/(1 + c2/(1 + ...))) with Q(a, x) = the
// fraction times the density, at most maxTerms terms. True when successive
// estimates agreed to the relative tolerance; then *estimate is the last one.
bool UpperGammaFraction(double x, double a, double tolerance, int maxTerms, double* estimate);

// Evaluates the incomplete beta's fraction at u = (1 - y) / y for the
// (shifted) first parameter pp and the second parameter q, at most 399 terms.
// True when successive estimates agreed to the relative tolerance; *estimate
// is the last one.
bool IncompleteBetaFraction(double u, double pp, double q, double tolerance, double* estimate);
