// Distributions of the maximum statistics behind multiple comparisons: the
// studentized range (plain and grouped), Dunnett's many-to-one distribution and
// the studentized maximum modulus, with the chi-square averaging integrator that
// turns their infinite-df probabilities into finite-df ones.
//
// Every operation takes a caller-owned, zero-filled request: mode bit 1 asks for
// the probability at `quantile`, bit 2 for the quantile at `probability` (the
// probability wins when both are set; mode 0 only validates). The first valid
// call derives and stores the df terms and marks the record prepared; a record
// whose df or arrays change must be zero-filled again. A missing df, or one above
// 2147483647, means infinite df. Status 0 success, 1 failure.
#pragma once
#include <cstdint>

enum : int32_t { RANGE_MODE_PROBABILITY = 1, RANGE_MODE_QUANTILE = 2 };

struct ChiIntegralRequest;
// Writes h(u) (times the Gamma(df/2) density when method is 1) to *value.
typedef int32_t (*ChiIntegrand)(ChiIntegralRequest* request, double* value, double u);

// E[h(U)], U ~ Gamma(df/2, 1): adaptive trapezoid over (0, inf), or an n-point
// generalized Gauss-Laguerre rule for the weight u^(df/2-1) e^-u.
struct ChiIntegralRequest {
  int32_t method;       // in: -1 adaptive, 0 choose; during calls: 1 adaptive, 2 Gauss-Laguerre
  double* buffer;       // nodes then weights of the Gauss-Laguerre rule (>= 30 doubles)
  void* owner;          // the caller's own request
  ChiIntegrand integrand;
  double result;
  double tolerance;     // adaptive tolerance; <= 0 means 1e-8
  double df;
  double centre;        // adaptive starting point in u
  int32_t passes;       // adaptive step halvings
  int32_t abort_code;   // an integrand may set it to stop
  double* nodes;
  double* free_space;
};

// Working terms of the df shared by the three distributions.
struct RangeDfTerms {
  double effectiveQuantile;  // quantile of the infinite-df integral under way
  double halfDf;             // df / 2
  double rootHalfDfInverse;  // 1 / sqrt(df / 2)
  double alpha;              // df / 2 - 1
  double logGammaHalfDf;     // ln Gamma(df / 2)
  double scaledQuantile;     // q / sqrt(df / 2)
  double target;             // saved target probability
};

struct RangeDistRequest {
  int32_t mode;
  double quantile;
  double probability;
  double df;
  int32_t count;        // number of means (plain) or of groups (group form)
  double* scales;       // group form (infinite df only): standard deviation of each group
  double* sizes;        // group form: number of means of each group
  double* work;         // group form: count doubles of scratch
  RangeDfTerms terms;
  double firstScale;
  int32_t groupForm;
  int32_t prepared;
  int32_t infiniteDf;
};

// Product over groups of the h_i-mean range probability raised to r_i.
struct RangeGroupRequest {
  int32_t mode;
  double quantile;
  double probability;
  double df;
  int32_t count;
  double* sizes;        // h_i
  double* repeats;      // r_i, truncated to integers
  double exponent;      // largest 1/h_i over groups with h_i >= 1
  RangeDfTerms terms;
  int32_t prepared;
  int32_t infiniteDf;
};

struct DunnettRequest {
  int32_t sides;        // 1 two-sided, 2 one-sided (upper)
  int32_t mode;
  double quantile;
  double probability;
  double df;
  int32_t count;        // number of correlation classes
  double* lambdas;      // 3 * count doubles: lambda_i, then a_i, then c_i are written
  double* scaled_lambdas;
  double* inverse_roots;
  double* multiplicities;  // comparisons per class, truncated in place
  RangeDfTerms terms;
  int32_t prepared;
  int32_t infiniteDf;
  double firstA;
  double firstAInverse;
  double logFirstA;
  double total;         // N, the number of comparisons
};

struct MaxModRequest {
  int32_t mode;
  double quantile;
  double probability;
  double df;
  int32_t count;
  double* scales;
  double* multiplicities;  // real exponents
  RangeDfTerms terms;
  int32_t prepared;
  int32_t infiniteDf;
};

int32_t zfstchi(ChiIntegralRequest* request);
int32_t zprbmrg(RangeDistRequest* request);
int32_t zprbmrgGroup(RangeGroupRequest* request);
int32_t zprbmdt(DunnettRequest* request);
int32_t zprbmxm(MaxModRequest* request);
