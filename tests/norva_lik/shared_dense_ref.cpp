// The dense references of the covariance tests, compiled into this program too.
#include "../norva_cov/dense_ref.cpp"
