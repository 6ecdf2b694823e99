// The covariance tests' fixture builder, compiled into this program too.
#include "../norva_cov/cov_fixture.cpp"
