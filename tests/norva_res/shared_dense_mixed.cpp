// The dense mixed model of the inference tests, compiled into this program too.
#include "../norva_inf/dense_mixed.cpp"
