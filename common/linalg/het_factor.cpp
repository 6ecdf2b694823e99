// Derivatives of the heterogeneous factor sqrt(|v[a] v[b]|).
#include "qor/linalg/het_factor.h"

#include <cmath>

// Both magnitudes are raised to the floor before any quotient is formed, so a positive floor rules
// out division by zero; the indices then select a closed form by which of a and b they match.
double Hetd(const double* v, int32_t a, int32_t b, int32_t k, double floor) {
  const double A = std::fmax(std::fabs(v[a]), floor), B = std::fmax(std::fabs(v[b]), floor);
  if (k == a) return 0.5 * std::sqrt(B / A);
  if (k == b) return 0.5 * std::sqrt(A / B);
  return 0.0;
}

double Hetdd1(const double* v, int32_t a, int32_t b, int32_t k, int32_t l, double floor) {
  const double A = std::fmax(std::fabs(v[a]), floor), B = std::fmax(std::fabs(v[b]), floor);
  const bool ka = k == a, kb = k == b, la = l == a, lb = l == b;
  if (!(ka || kb) || !(la || lb)) return 0.0;
  if (ka && la) return -0.25 * std::sqrt(B / (A * A * A));
  if (kb && lb) return -0.25 * std::sqrt(A / (B * B * B));
  // What remains is one index at a and the other at b, in either order: A = 4 and B = 9 give 0.25
  // / 6.
  return 0.25 / std::sqrt(A * B);
}

double Hetdd2(const double* v, int32_t a, int32_t b, int32_t k, double floor) { return Hetd(v, a, b, k, floor); }
