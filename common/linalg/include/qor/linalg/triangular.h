// Solves with a packed lower triangle (by rows).
#pragma once
#include <cstdint>

extern "C" {
// L' x = b in place; a zero diagonal gives a zero component.
void zbaksub(int n, const double* L, double* b);
// L y = b in place; a zero diagonal gives a zero component.
int zchol2(int n, const double* L, double* b);
}
