// Row-indexed storage from triplets, the minimum-degree elimination order and the
// two symbolic factorizations of the sparse symmetric package.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <queue>
#include <utility>
#include <vector>

#include "qor/numerics/sparse_symmetric.h"
#include "sparse_kernels.h"

namespace {

constexpr double kSmallestNormal = 2.2250738585072014e-308;

// Duplicate column indices in a sorted row, then the zero-diagonal test of the rows
// with off-diagonal entries.
int64_t checkBuiltRows(int64_t n, const int64_t* index, const double* sa) {
  for (int64_t i = 0; i < n; i++)
    for (int64_t k = index[i] + 1; k < index[i + 1]; k++)
      if (index[k] == index[k - 1]) return 2;
  if (sa)
    for (int64_t i = 0; i < n; i++)
      if (index[i + 1] > index[i] && std::fabs(sa[i]) <= kSmallestNormal) return -(i + 1);
  return 0;
}

}  // namespace

extern "C" {

int64_t zslucon(int32_t mode, int32_t kind, int64_t n, int64_t count, const int64_t* first,
                const int64_t* second, const double* values, int64_t* index, double* sa) {
  if (mode == 1) {
    const int64_t nnz = index[n] - index[0];
    for (int64_t t = 0; t < count; t++) {
      const int64_t a = first[t], b = second[t];
      if (a < b) return 1;
      if (a == b) {
        sa[a] = values[t];
        continue;
      }
      int64_t k = index[b];
      while (k < index[b + 1] && index[k] != a) k++;
      if (k == index[b + 1]) return 3;
      sa[k] = values[t];
      if (kind == 2) sa[k + nnz] = values[t];
    }
    for (int64_t i = 0; i < n; i++)
      if (std::fabs(sa[i]) <= kSmallestNormal) return -(i + 1);
    return 0;
  }

  const bool withValues = mode != 0;
  std::memset(index, 0, sizeof(int64_t) * (n + 1));
  if (withValues) std::memset(sa, 0, sizeof(double) * (n + 1));
  for (int64_t t = 0; t < count; t++) {
    if (first[t] < second[t]) return 1;
    if (first[t] > second[t]) index[second[t] + 1]++;
  }
  index[0] = n + 1;
  for (int64_t i = 0; i < n; i++) index[i + 1] += index[i];
  const int64_t nnz = index[n] - index[0];
  if (withValues) sa[n] = (double)nnz;
  for (int64_t i = 0; i < n; i++) {
    int64_t at = index[i];
    for (int64_t t = 0; t < count; t++) {
      if (second[t] != i) continue;
      if (first[t] == i) {
        if (withValues) sa[i] = values[t];
        continue;
      }
      index[at] = first[t];
      if (withValues) {
        sa[at] = values[t];
        if (kind == 2) sa[at + nnz] = values[t];
      }
      at++;
    }
  }
  for (int64_t i = 0; i < n; i++) {
    const int64_t c = index[i + 1] - index[i];
    if (c < 2) continue;
    zslu::shellSort(index + index[i], c, withValues ? sa + index[i] : nullptr,
                    withValues && kind == 2 ? sa + index[i] + nnz : nullptr);
  }
  return checkBuiltRows(n, index, withValues ? sa : nullptr);
}

int64_t zslumdg(int64_t n, int64_t* capacity, const int64_t* index, int64_t* order, int64_t* position,
                int64_t* degree, int64_t* head, int64_t* entryNode, int64_t* entryNext, int32_t givenOrder) {
  if (n < 1) return 0;
  const int64_t limit = *capacity - 1;
  for (int64_t i = 0; i < n; i++) {
    degree[i] = 0;
    head[i] = 0;
    position[i] = -1;
  }

  // Symmetric initial lists: a node's own row, then every row that lists it
  // (in row order, from the transposed pattern).
  const int64_t nnz = index[n] - index[0];
  std::vector<int64_t> listedStart((size_t)n + 1, 0), listedBy((size_t)(nnz > 0 ? nnz : 1));
  for (int64_t k = index[0]; k < index[n]; k++) listedStart[(size_t)index[k] + 1]++;
  for (int64_t i = 0; i < n; i++) listedStart[(size_t)i + 1] += listedStart[(size_t)i];
  {
    std::vector<int64_t> fill(listedStart.begin(), listedStart.end() - 1);
    for (int64_t j = 0; j < n; j++)
      for (int64_t k = index[j]; k < index[j + 1]; k++) listedBy[(size_t)fill[(size_t)index[k]]++] = j;
  }
  int64_t used = 0;
  for (int64_t i = 0; i < n; i++) {
    auto append = [&](int64_t node) {
      if (used == limit) return false;
      used++;
      entryNode[used] = node;
      entryNext[used] = 0;
      if (degree[i] == 0)
        head[i] = used;
      else
        entryNext[used - 1] = used;
      degree[i]++;
      return true;
    };
    for (int64_t k = index[i]; k < index[i + 1]; k++)
      if (!append(index[k])) return 1;
    for (int64_t t = listedStart[(size_t)i]; t < listedStart[(size_t)i + 1]; t++)
      if (!append(listedBy[(size_t)t])) return 1;
  }

  // The node of least degree, the lowest index among equals; degrees only
  // grow, so stale heap entries are skipped as they come up.
  typedef std::pair<int64_t, int64_t> Key;
  std::priority_queue<Key, std::vector<Key>, std::greater<Key>> least;
  if (givenOrder == 0)
    for (int64_t i = 0; i < n; i++) least.push(Key(degree[i], i));
  // The edge test reads the neighbours not yet eliminated: beside each list
  // (which keeps every entry) a node holds them in an active set, pruned of
  // eliminated nodes as it is read. mark[b] == stamp: b is in the active set
  // of the node being extended.
  std::vector<std::vector<int64_t>> active((size_t)n);
  for (int64_t i = 0; i < n; i++) {
    std::vector<int64_t>& act = active[(size_t)i];
    act.reserve((size_t)degree[i]);
    for (int64_t e = head[i]; e != 0; e = entryNext[e]) act.push_back(entryNode[e]);
  }
  std::vector<int64_t> mark((size_t)n, 0), open;
  int64_t stamp = 0;
  for (int64_t s = 0; s < n; s++) {
    int64_t p;
    if (givenOrder == 0) {
      for (;;) {
        const Key k = least.top();
        least.pop();
        if (position[k.second] == -1 && degree[k.second] == k.first) {
          p = k.second;
          break;
        }
      }
    } else {
      p = order[s];
    }
    position[p] = s;
    // p's entries not yet eliminated, in list order (the order new edges take).
    open.clear();
    for (int64_t e = head[p]; e != 0; e = entryNext[e])
      if (position[entryNode[e]] == -1) open.push_back(entryNode[e]);
    for (int64_t a : open) {
      ++stamp;
      std::vector<int64_t>& act = active[(size_t)a];
      size_t kept = 0;
      for (int64_t b : act)
        if (position[b] == -1) {
          mark[(size_t)b] = stamp;
          act[kept++] = b;
        }
      act.resize(kept);
      bool grew = false;
      for (int64_t b : open) {
        if (b == a || mark[(size_t)b] == stamp) continue;
        if (used == limit) return -(s + 1);
        used++;
        entryNode[used] = b;
        entryNext[used] = head[a];
        head[a] = used;
        degree[a]++;
        mark[(size_t)b] = stamp;
        act.push_back(b);
        grew = true;
      }
      if (grew && givenOrder == 0) least.push(Key(degree[a], a));
    }
    std::vector<int64_t>().swap(active[(size_t)p]);
    degree[p] += n;
  }
  for (int64_t i = 0; i < n; i++) degree[i] -= n;
  if (givenOrder == 0)
    for (int64_t k = 0; k < n; k++) order[position[k]] = k;

  int64_t count = 0;
  for (int64_t s = 0; s < n; s++) {
    const int64_t p = order[s];
    for (int64_t e = head[p]; e != 0; e = entryNext[e])
      if (s < position[entryNode[e]]) count++;
  }
  *capacity = count + 2 * n + 1;
  return 0;
}

int64_t zslussf(int64_t n, int64_t* capacity, const int64_t* order, const int64_t* position,
                const int64_t* degree, const int64_t* head, const int64_t* entryNode, const int64_t* entryNext,
                int64_t* factorIndex) {
  std::memset(factorIndex, 0, sizeof(int64_t) * (n + 1));
  for (int64_t s = 0; s < n; s++) {
    const int64_t p = order[s];
    int64_t e = head[p];
    for (int64_t c = 0; c < degree[p]; c++, e = entryNext[e])
      if (position[entryNode[e]] > s) factorIndex[s + 1]++;
  }
  factorIndex[0] = n + 1;
  for (int64_t s = 0; s < n; s++) factorIndex[s + 1] += factorIndex[s];
  for (int64_t s = 0; s < n; s++) {
    const int64_t p = order[s];
    int64_t at = factorIndex[s];
    int64_t e = head[p];
    for (int64_t c = 0; c < degree[p]; c++, e = entryNext[e]) {
      const int64_t step = position[entryNode[e]];
      if (step <= s) continue;
      if (at >= *capacity) return 1;
      factorIndex[at++] = step;
    }
    zslu::shellSort(factorIndex + factorIndex[s], at - factorIndex[s]);
  }
  *capacity = factorIndex[n];
  return 0;
}

int64_t zslusfp(int64_t n, int64_t* capacity, const int64_t* index, const int64_t* order, int64_t* position,
                int64_t* work, int64_t* factorIndex) {
  for (int64_t s = 0; s < n; s++) position[order[s]] = s;
  int64_t length = n + 1;
  factorIndex[0] = length;
  for (int64_t s = 0; s < n; s++) {
    const int64_t p = order[s];
    int64_t count = 0;
    for (int64_t k = index[p]; k < index[p + 1]; k++)
      if (position[index[k]] > s) work[count++] = position[index[k]];
    for (int64_t k = s + 1; k < n; k++) {
      const int64_t row = order[k];
      for (int64_t e = index[row]; e < index[row + 1]; e++)
        if (index[e] == p) work[count++] = k;
    }
    zslu::shellSort(work, count);
    // Fill from every earlier factor row that reaches step s.
    for (int64_t k = 0; k < s; k++) {
      int64_t e = factorIndex[k];
      const int64_t end = factorIndex[k + 1];
      while (e < end && factorIndex[e] < s) e++;
      if (e == end || factorIndex[e] != s) continue;
      int64_t at = 0;
      for (e++; e < end; e++) {
        const int64_t v = factorIndex[e];
        while (at < count && work[at] < v) at++;
        if (at < count && work[at] == v) continue;
        for (int64_t t = count; t > at; t--) work[t] = work[t - 1];
        work[at] = v;
        count++;
      }
    }
    if (length + count > *capacity) return 1;
    factorIndex[s] = length;
    std::memcpy(factorIndex + length, work, sizeof(int64_t) * count);
    length += count;
    factorIndex[s + 1] = length;
  }
  *capacity = length;
  return 0;
}

}  // extern "C"
