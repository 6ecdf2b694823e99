// The random part of the df pass's crossproduct by its nonzeros (see the
// header).
#include "inference/tvl_sparse_crossproduct.h"

#include <algorithm>
#include <utility>

namespace {

// The mask must be a power of two less one, so that the AND keeps the slot inside the table.
inline size_t slotOf(uint64_t key, size_t mask) { return (size_t)((key * 0x9E3779B97F4A7C15ull) >> 17) & mask; }

// Starts at 1024 slots and doubles, which keeps the size a power of two. Every pair is placed
// again because its slot depends on the mask.
void grow(TvlSparseCrossproduct* c) {
  std::vector<uint64_t> keys(c->keys.empty() ? 1024 : 2 * c->keys.size(), 0);
  std::vector<double> sums(keys.size(), 0.0);
  const size_t mask = keys.size() - 1;
  for (size_t e = 0; e < c->keys.size(); e++) {
    if (!c->keys[e]) continue;
    size_t at = slotOf(c->keys[e], mask);
    while (keys[at]) at = (at + 1) & mask;
    keys[at] = c->keys[e];
    sums[at] = c->sums[e];
  }
  c->keys.swap(keys);
  c->sums.swap(sums);
}

void addPair(TvlSparseCrossproduct* c, int64_t i, int64_t j, double v) {
  // At most half the slots are ever filled, so the probe below always meets its key or an empty
  // slot. This comes before the mask is taken, since growing changes it.
  if (2 * (size_t)(c->used + 1) > c->keys.size()) grow(c);
  // The 1 added keeps 0 free to mean empty: with m = 10, row 2 of column 3 has key 33, and the end
  // step takes 32 apart into column 3 and row 2.
  const uint64_t key = (uint64_t)j * (uint64_t)c->m + (uint64_t)i + 1;
  const size_t mask = c->keys.size() - 1;
  size_t at = slotOf(key, mask);
  while (c->keys[at] && c->keys[at] != key) at = (at + 1) & mask;
  if (!c->keys[at]) {
    c->keys[at] = key;
    c->used++;
  }
  c->sums[at] += v;
}

}  // namespace

void tvlSparseCrossproductBegin(TvlSparseCrossproduct* c, int64_t p, int64_t m) {
  *c = TvlSparseCrossproduct();
  c->p = p;
  c->m = m;
  c->zx.assign((size_t)(m * p), 0.0);
}

void tvlSparseCrossproductAdd(TvlSparseCrossproduct* c, const double* x, const int64_t* columns,
                              const double* values, int64_t count) {
  const int64_t p = c->p;
  for (int64_t a = 0; a < count; a++) {
    const double za = values[a];
    if (za == 0) continue;
    double* row = c->zx.data() + columns[a] * p;
    for (int64_t j = 0; j < p; j++) row[j] += za * x[j];
    for (int64_t b = 0; b < count; b++) {
      // Each pair once, at the larger column.
      if (values[b] == 0 || columns[b] > columns[a] || (columns[b] == columns[a] && b != a)) continue;
      addPair(c, columns[b], columns[a], za * values[b]);
    }
  }
}

void tvlSparseCrossproductEnd(TvlSparseCrossproduct* c) {
  std::vector<std::pair<uint64_t, double>> entries;
  entries.reserve((size_t)c->used);
  for (size_t e = 0; e < c->keys.size(); e++)
    if (c->keys[e]) entries.emplace_back(c->keys[e] - 1, c->sums[e]);
  // Swapping with an empty vector releases the memory, which clear() would keep.
  std::vector<uint64_t>().swap(c->keys);
  std::vector<double>().swap(c->sums);
  // Key order is column first, then row, as rows are below m; with i <= j this puts a diagonal
  // entry last in its column.
  std::sort(entries.begin(), entries.end(),
            [](const std::pair<uint64_t, double>& a, const std::pair<uint64_t, double>& b) { return a.first < b.first; });
  const uint64_t m = (uint64_t)c->m;
  c->start.assign((size_t)c->m + 1, 0);
  c->row.resize(entries.size());
  c->value.resize(entries.size());
  for (size_t e = 0; e < entries.size(); e++) {
    c->start[(size_t)(entries[e].first / m) + 1]++;
    c->row[e] = (int64_t)(entries[e].first % m);
    c->value[e] = entries[e].second;
  }
  // Counts were stored one place up, so running sums turn them into starts: columns of 2, 0 and 3
  // entries give 0, 2, 2, 5.
  for (int64_t j = 0; j < c->m; j++) c->start[(size_t)j + 1] += c->start[(size_t)j];
}
