// The cov fixture of the covariance and likelihood tests, compiled into this program too.
#include "../norva_cov/cov_fixture.cpp"
