// Subject effects are nested when they form a chain under containment. A
// chain is found directly: containment is transitive, so in any accepted order
// an effect comes after every effect it strictly contains. Sorting by the
// number of strictly contained effects, equal effects by index, gives the
// chain (the first accepted order in lexicographic order), and one pass over
// consecutive pairs confirms it: n(n - 1) containment tests in all.
#include "levels/tvl_nesting.h"

#include <algorithm>
#include <vector>

#include "qor/effects/levelize_effect.h"
#include "qor/hypotheses/containment.h"

namespace {
bool follows(const LevelizeEffect* next, const LevelizeEffect* current) {
  const int32_t code = zlevefc(next, current);
  return code == ZLEV_SAME || code == ZLEV_CONTAINS;
}
}  // namespace

extern "C" int32_t tvlNestingOrder(const LevelizeEffect* effects, int32_t n, int32_t* order) {
  if (n <= 0 || !effects || !order) return 0;
  std::vector<int32_t> inner((size_t)n, 0), sorted((size_t)n);
  for (int32_t i = 0; i < n; i++) {
    sorted[(size_t)i] = i;
    for (int32_t j = 0; j < n; j++)
      if (j != i && zlevefc(&effects[i], &effects[j]) == ZLEV_CONTAINS) inner[(size_t)i]++;
  }
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](int32_t a, int32_t b) { return inner[(size_t)a] < inner[(size_t)b]; });
  for (int32_t k = 1; k < n; k++)
    if (!follows(&effects[sorted[(size_t)k]], &effects[sorted[(size_t)k - 1]])) return 0;
  std::copy(sorted.begin(), sorted.end(), order);
  return 1;
}
