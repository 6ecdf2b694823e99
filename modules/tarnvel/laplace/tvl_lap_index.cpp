// Index routines of the nested (level by level) quadrature: rows and
// columns of a packed matrix, and entries of a vector, taken in a given order.
#include "laplace/tvl_lap_internal.h"
#include "laplace/tvl_laplace.h"
#include "state/tvl_state.h"

void submatSym(const double* S, double* out, const int64_t* idx, int64_t m) {
  for (int64_t i = 0; i < m; i++)
    for (int64_t j = 0; j <= i; j++) out[lapAt(i, j)] = S[lapAt(idx[i], idx[j])];
}

void Sortvec(const TvlProcState* s, const double* in, double* out, const int64_t* idx) {
  subvec(in, out, idx, s->q);
}

void subvec(const double* in, double* out, const int64_t* idx, int64_t m) {
  for (int64_t i = 0; i < m; i++) out[i] = in[idx[i]];
}
