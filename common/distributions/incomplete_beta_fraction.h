// The continued fraction of the incomplete beta shared by the plain and the
// log-scale tails.
#pragma once

// Evaluates the fraction at u = (1 - y) / y for the (shifted) first parameter
// pp and the second parameter q, at most 399 terms. True when successive
// estimates agreed to the relative tolerance; *estimate is the last one.
bool IncompleteBetaFraction(double u, double pp, double q, double tolerance, double* estimate);
