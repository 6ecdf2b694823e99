// The covariance tests' fixture, shared by this program: G and its forms come
// from the RANDOM structures exactly as in those tests.
#include "../norva_cov/cov_fixture.cpp"  // NOLINT(bugprone-suspicious-include)
