// The multinomial fit in the expanded column layout (see the header).
#include "inference/tvl_multinomial_layout.h"

#include <cstring>

#include "inference/tvl_krst.h"
#include "state/tvl_state.h"

namespace {

// Moves multinomial results from the fit's parameter order to the expanded one.
// tvlMultinomialColumn defines the mapping, tvlMultinomialLayout applies it to the solution and
// covariance, and tvlMultinomialCrossproduct builds a matrix directly in the expanded order.
// Symmetric matrices are packed lower triangles addressed through packedAt, which accepts its
// indices in either order.
inline int64_t packedAt(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }

int32_t categoriesOf(const TvlProcState* s) { return s->response ? s->response->levelCount : 0; }

}  // namespace

extern "C" int64_t tvlMultinomialColumn(const TvlProcState* s, int64_t i) {
  const int32_t C = categoriesOf(s);
  const int64_t p = s->xColumns;
  if (s->cumulative || C < 3 || p <= 0) return i;
  // With p = 3 and C = 4, entry 5 is column 2 of block 1 and moves to 2 * 3 + 1 = 7.
  return (i % p) * (C - 1) + i / p;
}

extern "C" int32_t tvlMultinomialLayout(TvlProcState* s) {
  // Cleared first, so an early return leaves no pointers from an earlier call.
  s->multinomialSolution = nullptr;
  s->multinomialCov = nullptr;
  const int32_t C = categoriesOf(s);
  const int64_t u = s->designColumns;
  const double* b = s->fixedSolution;
  const double* V = s->method == TVL_METHOD_NONE && s->covbPrint ? s->covbPrint : s->covB;
  if (s->distCode != 14 || C < 2 || u <= 0 || !b || !V) return 0;
  double* solution = tvlKrGroupDoubles(s, u);
  double* cov = tvlKrGroupDoubles(s, u * (u + 1) / 2);
  for (int64_t i = 0; i < u; i++) {
    const int64_t a = tvlMultinomialColumn(s, i);
    solution[a] = b[i];
    // The mapping can reverse a pair: with p = 3 and C = 4, entries 3 and 1 move to 1 and 3.
    for (int64_t j = 0; j <= i; j++) cov[packedAt(a, tvlMultinomialColumn(s, j))] = V[packedAt(i, j)];
  }
  s->multinomialSolution = solution;
  s->multinomialCov = cov;
  return (int32_t)u;
}

extern "C" void tvlMultinomialCrossproduct(const TvlProcState* s, const double* xpx, double* out) {
  const int32_t C = categoriesOf(s);
  const int64_t p = s->xColumns, L = C - 1;
  if (C < 2 || p <= 0) return;
  if (s->cumulative) {
    // One design row per threshold: its indicator, then the columns after
    // the first.
    const int64_t u = L + p - 1;
    std::memset(out, 0, 8 * (size_t)(u * (u + 1) / 2));
    for (int64_t t = 0; t < L; t++) {
      out[packedAt(t, t)] = xpx[0];
      for (int64_t j = 1; j < p; j++) out[packedAt(L - 1 + j, t)] = xpx[packedAt(j, 0)];
    }
    // All L threshold rows repeat the same covariates, hence the factor L.
    for (int64_t i = 1; i < p; i++)
      for (int64_t j = 1; j <= i; j++) out[packedAt(L - 1 + i, L - 1 + j)] = (double)L * xpx[packedAt(i, j)];
    return;
  }
  // One design row per category but the reference, its columns in that
  // category's places.
  const int64_t u = p * L;
  std::memset(out, 0, 8 * (size_t)(u * (u + 1) / 2));
  // Columns of different categories share no design row, so their products keep the zero from the
  // memset.
  for (int64_t i = 0; i < p; i++)
    for (int64_t j = 0; j <= i; j++)
      for (int64_t c = 0; c < L; c++) out[packedAt(i * L + c, j * L + c)] = xpx[packedAt(i, j)];
}
