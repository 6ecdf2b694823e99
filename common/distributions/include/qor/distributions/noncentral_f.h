// Noncentral F distribution on the log scale: tails, density and moments,
// quantiles for a lower- or upper-tail target, and the noncentrality at which
// the distribution function at a given F value reaches a target.
//
// The caller zero-fills an NcfRequest, sets its inputs and `flags` and calls
// zlogfnc (or zncf). Status 0 success, 1 failure; nothing is logged and no
// state is kept between calls.
#pragma once
#include <cstddef>
#include <cstdint>

struct TrapezoidRecord;

enum : int32_t {
  NCF_TAILS = 1,           // log_cdf and log_sf at x
  NCF_DENSITY = 2,         // log_density at x
  NCF_QUANTILE_LOWER = 4,  // x with P(F <= x) = lower_target
  NCF_QUANTILE_UPPER = 8,  // x with P(F > x) = upper_target (wins over 4)
};

struct NcfRequest {
  double x;                  // F value; the result of a quantile request
  double df1;
  double df2;
  double noncentrality;      // lambda >= 0; the result of zncf
  double log_cdf;            // log P(F <= x)
  double log_sf;             // log P(F > x)
  double log_density;
  double tolerance;          // relative tolerance of the series and beta routine
  double upper_target;
  int32_t lower_first;       // working: the integral forms the lower tail directly
  int32_t flags;             // NCF_* bits; only 1 to 15 are valid
  // Working terms of the integral.
  double gamma_scale;        // df2 / (2 x df1)
  double bessel_order;       // df1/2 - 1
  double half_bessel_order;  // (df1/2 - 1) / 2
  double half_df2;           // df2 / 2
  double half_df2_minus_one; // df2/2 - 1
  double root_noncentrality; // sqrt(lambda)
  double log_gamma_half_df2; // log Gamma(df2/2)
  double log_noncentrality;  // log lambda
  double step_up;            // bracketing factors of the lower-tail quantile search
  double step_down;
  double lower_target;       // lower-tail target of a quantile request or of zncf
  TrapezoidRecord* integration;  // the integral under way, for the integrand
  int32_t skip_moments;      // 0: a tails request also fills mean and std_dev
  double mean;               // or the missing value
  double std_dev;            // or the missing value
  double x_floor;            // set to 1.110223024625157e-16
  double x_tolerance;        // relative x tolerance of the lower-tail search
};

static_assert(offsetof(NcfRequest, x) == 0, "NcfRequest layout");
static_assert(offsetof(NcfRequest, upper_target) == 64, "NcfRequest layout");
static_assert(offsetof(NcfRequest, lower_first) == 72, "NcfRequest layout");
static_assert(offsetof(NcfRequest, flags) == 76, "NcfRequest layout");
static_assert(offsetof(NcfRequest, gamma_scale) == 80, "NcfRequest layout");
static_assert(offsetof(NcfRequest, log_noncentrality) == 136, "NcfRequest layout");
static_assert(offsetof(NcfRequest, step_up) == 144, "NcfRequest layout");
static_assert(offsetof(NcfRequest, lower_target) == 160, "NcfRequest layout");
static_assert(offsetof(NcfRequest, integration) == 168, "NcfRequest layout");
static_assert(offsetof(NcfRequest, skip_moments) == 176, "NcfRequest layout");
static_assert(offsetof(NcfRequest, mean) == 184, "NcfRequest layout");
static_assert(offsetof(NcfRequest, x_tolerance) == 208, "NcfRequest layout");
static_assert(sizeof(NcfRequest) == 216, "NcfRequest layout");

// The dispatcher: flag 8 the upper-tail quantile, else flag 4 the lower-tail
// quantile, else flag 1 the tails and flag 2 the log density. 0 or 1 (the
// quantile solver's status for an upper-tail quantile request).
int32_t zlogfnc(NcfRequest* request);
// Log density at x; 0, or 1 on invalid arguments or failure.
int32_t zldnfnc(double* result, double x, double df1, double df2, double lambda);
// P(F <= x), not on the log scale; 0, or 1 on invalid arguments or failure.
int32_t zplbfnc(double* result, double x, double df1, double df2, double lambda);
// Log tails, falling back to the large-df limits and a normal approximation
// where the exact computation fails; 0, 1234567 for invalid arguments, or the
// status of the approximation used.
int32_t zlogFNCApproxLarge(double* logLower, double* logUpper, double x, double df1, double df2,
                           double lambda);
// The noncentrality lambda with P(F <= x) = lower_target, left in
// `noncentrality`: 0 found (or lambda 0 when the central distribution function
// already equals the target, or lambda = 1.7976931348623157e308 for target 0);
// 1 failure or a target above 0.999999999999; 2 the target exceeds the central
// distribution function, so no lambda >= 0 reaches it.
int32_t zncf(NcfRequest* request);
