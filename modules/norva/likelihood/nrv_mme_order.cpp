// The order in which the elimination of a diagonal G takes its random-effect
// pivots. With G diagonal each pivot adds one random effect's variance to V,
// so any order gives the same Z'V^-1Z, [X y]'V^-1[X y] and log det M; the
// order only decides the fill. Taken in index order, an effect written in
// front of one nested in it (`lea school(lea)`) fills each outer level's
// block of inner levels and every inner pivot then works over that block.
// Its inner levels form a run of columns with no nonzero between them: taken
// first, each of them touches only its outer level and fills nothing.
#include <cstddef>

#include "likelihood/nrv_mme_internal.h"

namespace {

// A run whose columns touch more Z columns than this is not a nested effect:
// eliminating it first would fill among the columns it touches.
constexpr int64_t kNestedDegreeMax = 2;

}  // namespace

void mmePivotOrder(const std::vector<int64_t>& rowLast, const std::vector<int64_t>& degree, MmePivotOrder* out) {
  const int64_t q = (int64_t)rowLast.size();
  out->pivots.clear();
  out->runFirst = out->runCount = out->indexFrom = 0;
  // Runs from the left: column t opens a new run when its row holds a nonzero
  // in a column of the current run.
  int64_t bestFirst = 0, bestCount = 0;
  for (int64_t first = 0, t = 0; t <= q; ++t) {
    if (t == q || (t > first && rowLast[(std::size_t)t] >= first)) {
      if (t - first > bestCount) bestFirst = first, bestCount = t - first;
      first = t;
    }
  }
  if (bestFirst == 0) return;
  for (int64_t t = bestFirst; t < bestFirst + bestCount; ++t)
    if (degree[(std::size_t)t] > kNestedDegreeMax) return;
  // The run, then the columns in front of it, then those behind it.
  out->pivots.reserve((std::size_t)q);
  for (int64_t t = bestFirst; t < bestFirst + bestCount; ++t) out->pivots.push_back(t);
  for (int64_t t = 0; t < bestFirst; ++t) out->pivots.push_back(t);
  for (int64_t t = bestFirst + bestCount; t < q; ++t) out->pivots.push_back(t);
  out->runFirst = bestFirst;
  out->runCount = bestCount;
  out->indexFrom = bestFirst + bestCount;
}
