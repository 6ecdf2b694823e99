// The terms of the one-sided derivative at a free variance component 0
// that need only the subject's first and second derivatives in u.
#include <vector>

#include "laplace/tvl_lap_internal.h"
#include "laplace/tvl_laplace.h"
#include "state/tvl_state.h"

double tvlLapNullVarianceTerms(const TvlProcState* s, const double* dGDiag, const double* g, const double* A,
                               const int64_t* column, const double* Hinv, double* du) {
  const int64_t q = s->lapWork->q;
  std::vector<char> other((size_t)q), inJ((size_t)q);
  for (int64_t a = 0; a < q; a++) {
    const bool null = tvlLapIsNullEffect(s, a);
    other[(size_t)a] = !null;
    inJ[(size_t)a] = null && dGDiag[a] != 0;
    du[a] = 0;
  }
  // The sums run over the nonzero elements of A's columns alone: the terms
  // of the others are 0 and leave them as they are (crossed effects have a
  // few hundred of thousands).
  double value = 0;
  std::vector<double> c((size_t)q, 0.0);
  std::vector<char> reached((size_t)q, 0);
  std::vector<int64_t> nz;
  for (int64_t b = 0; b < q; b++) {
    if (!inJ[(size_t)b]) continue;
    const double D = dGDiag[b];
    const double* Ab = A + column[b] * q;  // A(., b)
    du[b] = D * g[b];
    nz.clear();
    for (int64_t x = 0; x < q; x++)
      if (other[(size_t)x] && Ab[x] != 0) nz.push_back(x);
    double aHa = 0;
    for (int64_t x : nz)
      for (int64_t y : nz) aHa += Ab[x] * Hinv[lapAt(x, y)] * Ab[y];
    value += D * (-g[b] * g[b] + Ab[b] - aHa);
    for (int64_t x : nz) {
      c[(size_t)x] += Ab[x] * du[b];
      reached[(size_t)x] = 1;
    }
  }
  nz.clear();
  for (int64_t y = 0; y < q; y++)
    if (reached[(size_t)y] && c[(size_t)y] != 0) nz.push_back(y);
  for (int64_t x = 0; x < q; x++) {
    if (!other[(size_t)x]) continue;
    double sum = 0;
    for (int64_t y : nz) sum += Hinv[lapAt(x, y)] * c[(size_t)y];
    du[x] = -sum;
  }
  return value;
}
