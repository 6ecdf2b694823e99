// The data models of the covariance and likelihood tests, compiled into this program too.
#include "../norva_lik/data_models.cpp"
