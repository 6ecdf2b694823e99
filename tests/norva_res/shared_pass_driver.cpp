// The pass driver of the covariance and likelihood tests, compiled into this program too.
#include "../norva_lik/pass_driver.cpp"
