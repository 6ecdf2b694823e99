// The quasi-likelihood objective of fits whose variance comes from the
// programming statements: the variance form of the observations, and each
// observation's term (the negative quasi-likelihood, minimized).
#pragma once
#include <cstdint>

// Variance forms with closed-form terms: 1 V = 1, 2 mu, 3 mu^2, 4 mu^3,
// 5 mu(1 - mu), 6 mu^2 (1 - mu)^2; 8 any other (numerical integration).
enum : int32_t { TVL_QL_NUMERIC = 8 };
const double kTvlQlFormTol = 1.053671212772351e-8;

// The closed form V matches at mu (1 to 6), or 8 when none does.
int32_t tvlQlCase(double variance, double mu);
// The term and its slope d q / d mu of a closed form; near the boundary
// (mu <= eps, and for forms 5 and 6 also 1 - mu <= eps) the first-order
// expansion at eps (or 1 - eps); expanded, when given, says which.
double tvlQlTerm(int32_t form, double y, double mu, double eps, double* slope, bool* expanded = nullptr);
// The integrand (y - t) / V(t) of the numerical form.
typedef double (*TvlQlVariance)(void* data, double t);
// The integral of (y - t)/V(t) from mu to y (form 8); 0 on success, or the
// integration's code above 4.
int32_t tvlQlIntegral(TvlQlVariance variance, void* data, double y, double mu, double* term);
