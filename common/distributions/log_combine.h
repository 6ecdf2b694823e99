// Adding a signed correction to a probability held as a logarithm.
#pragma once
#include <cmath>

#include "qor/distributions/elementary_functions.h"

// log(exp(u) + s exp(v)) for a log tail u and a signed correction s e^v (s is
// +1 or -1), with the larger exponent factored out; false when the sum is not
// positive or not a number.
inline bool CombineLog(double u, double v, double s, double* out) {
  double r;
  if (u <= v) {
    double t = std::exp(u - v) + s;
    if (!(t > 0.0)) return false;
    r = v + std::log(t);
  } else {
    double t = s * std::exp(v - u);
    if (!(t > -1.0)) return false;
    r = u + zln1px(t);
  }
  if (r != r) return false;
  *out = r;
  return true;
}
