// The lik fixture of the covariance and likelihood tests, compiled into this program too.
#include "../norva_lik/lik_fixture.cpp"
