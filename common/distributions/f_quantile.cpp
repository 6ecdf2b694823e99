#include "qor/distributions/f_quantile.h"

#include <cfloat>

#include "qor/distributions/incomplete_gamma_beta.h"

double zqunf(double p, double a, double b) {
  if (!(p > 0.0 && p <= 1.0 && a > 0.0 && b > 0.0)) return -1.0;
  // P(F > f) = I_x(b/2, a/2) with x = b / (b + a f).
  double x = 0.0;
  if (zprobin(&x, p, b / 2.0, a / 2.0) != 0) return -1.0;
  if (x == 0.0) return DBL_MAX;
  return b * (1.0 - x) / (a * x);
}
