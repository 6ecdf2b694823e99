// Waller-Duncan k-ratio critical value: the Bayesian t_B at which the ratio of
// the expected losses of declaring and not declaring a difference equals K.
#pragma once
#include <cstdint>

// q numerator df and f error df of the effect's F statistic, K the k-ratio.
// Status 0 with *tB stored; -1 the same, but q or f was above 1e8 (or f was
// missing) and was replaced by 1e8; 1 failure (K <= 1, a failed integral or
// no convergence) with *tB untouched. Callers treat status <= 0 as success.
int32_t zbayest(int64_t q, double* tB, double K, double F, double f);
