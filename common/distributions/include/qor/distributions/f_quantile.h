// Upper-tail quantile of the F distribution.
#pragma once

// The F value with upper-tail probability p for numerator df a and denominator
// df b: -1 unless 0 < p <= 1, a > 0 and b > 0, or when the inverse incomplete
// beta fails; the largest double when that beta quantile is 0.
double zqunf(double p, double a, double b);
