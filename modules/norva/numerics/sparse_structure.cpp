// Row-indexed storage from triplets, the minimum-degree elimination order and the
// two symbolic factorizations of the sparse symmetric package.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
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
  int64_t listCapacity = *capacity, factorLength = 0;
  const int64_t rc = zslumdgGrowing(n, &listCapacity, &factorLength, index, order, position, degree, head,
                                    &entryNode, &entryNext, givenOrder, nullptr, nullptr);
  if (rc == 0 && n >= 1) *capacity = factorLength;
  return rc;
}

int64_t zslumdgGrowing(int64_t n, int64_t* listCapacity, int64_t* factorLength, const int64_t* index,
                       int64_t* order, int64_t* position, int64_t* degree, int64_t* head, int64_t** entryNodes,
                       int64_t** entryNexts, int32_t givenOrder, ZsluListGrow grow, void* context) {
  if (n < 1) return 0;
  int64_t* entryNode = *entryNodes;
  int64_t* entryNext = *entryNexts;
  int64_t limit = *listCapacity - 1;
  int64_t used = 0;
  // Room for entries up to number last: the caller's grow keeps the entries
  // written so far, so the ordering goes on from where the room ran out.
  auto room = [&](int64_t last) {
    if (last <= limit) return true;
    if (!grow || grow(context, used, last + 1, entryNodes, entryNexts, listCapacity) != 0 ||
        *listCapacity <= last)
      return false;
    entryNode = *entryNodes;
    entryNext = *entryNexts;
    limit = *listCapacity - 1;
    return true;
  };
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
  for (int64_t i = 0; i < n; i++) {
    auto append = [&](int64_t node) {
      if (used == limit && !room(used + 1)) return false;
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
  // eliminated nodes as it is read. An edge is symmetric, so each unordered
  // pair of p's open neighbours is tested once; the new entries of every
  // neighbour are then linked in the order the list-scanning form links them
  // (neighbour after neighbour in list order, each one's new entries in list
  // order), which keeps the entry numbers and lists the same.
  std::vector<std::vector<int32_t>> active((size_t)n);
  for (int64_t i = 0; i < n; i++) {
    std::vector<int32_t>& act = active[(size_t)i];
    act.reserve((size_t)degree[i]);
    for (int64_t e = head[i]; e != 0; e = entryNext[e]) act.push_back((int32_t)entryNode[e]);
  }
  // act keeps a node's first entries in list order and its later ones in
  // the order they were linked; leading[i] of act[i] are first entries.
  std::vector<int64_t> leading(degree, degree + n);
  std::vector<uint8_t> alive((size_t)n, 1);
  std::vector<uint32_t> mark((size_t)n, 0);
  std::vector<int32_t> open;
  std::vector<std::vector<int32_t>> added;  // per open neighbour, its new entries in list order
  uint32_t stamp = 0;
  // The last nodes form a small dense graph: once at most denseLimit remain,
  // their adjacency is a bit matrix over compact numbers, and a neighbour's
  // new entries are the open set without its row, found a word at a time.
  const int64_t denseLimit = std::min<int64_t>(8192, std::max<int64_t>(64, n / 8));
  int64_t liveCount = n;
  bool dense = false;
  int64_t words = 0;
  std::vector<uint64_t> adjacency, openMask;
  std::vector<int32_t> compact, nodeOf, openPlace;
  int64_t factorCount = 0;  // per step the neighbours eliminated later: the open ones
  for (int64_t s = 0; s < n; s++) {
    if (dense && liveCount >= 64 && liveCount * 2 <= words * 64) {
      // Half the compact numbers are gone: renumber the live nodes into a
      // matrix of half the width.
      const int64_t narrow = (liveCount + 63) / 64;
      std::vector<uint64_t> smaller((size_t)(narrow * liveCount), 0);
      std::vector<int32_t> keptNodes;
      for (size_t k = 0; k < nodeOf.size(); k++)
        if (alive[(size_t)nodeOf[k]]) keptNodes.push_back(nodeOf[k]);
      std::vector<int32_t> renumber((size_t)nodeOf.size(), -1);
      for (size_t k = 0; k < keptNodes.size(); k++) renumber[(size_t)compact[(size_t)keptNodes[k]]] = (int32_t)k;
      for (size_t k = 0; k < keptNodes.size(); k++) {
        const uint64_t* from = adjacency.data() + (int64_t)compact[(size_t)keptNodes[k]] * words;
        uint64_t* to = smaller.data() + (int64_t)k * narrow;
        for (int64_t w = 0; w < words; w++)
          for (uint64_t x = from[w]; x; x &= x - 1) {
            const int32_t f = renumber[(size_t)(w * 64 + __builtin_ctzll(x))];
            if (f >= 0) to[f >> 6] |= uint64_t(1) << (f & 63);
          }
      }
      for (size_t k = 0; k < keptNodes.size(); k++) compact[(size_t)keptNodes[k]] = (int32_t)k;
      nodeOf.swap(keptNodes);
      adjacency.swap(smaller);
      words = narrow;
      openMask.assign((size_t)words, 0);
    }
    if (!dense && liveCount <= denseLimit) {
      dense = true;
      words = (liveCount + 63) / 64;
      compact.assign((size_t)n, -1);
      nodeOf.clear();
      for (int64_t i = 0; i < n; i++)
        if (alive[(size_t)i]) {
          compact[(size_t)i] = (int32_t)nodeOf.size();
          nodeOf.push_back((int32_t)i);
        }
      adjacency.assign((size_t)(words * liveCount), 0);
      openMask.assign((size_t)words, 0);
      openPlace.assign((size_t)n, 0);
      for (size_t k = 0; k < nodeOf.size(); k++) {
        uint64_t* row = adjacency.data() + (int64_t)k * words;
        for (int32_t b : active[(size_t)nodeOf[k]])
          if (alive[(size_t)b]) row[compact[(size_t)b] >> 6] |= uint64_t(1) << (compact[(size_t)b] & 63);
      }
    }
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
    alive[(size_t)p] = 0;
    // p's entries not yet eliminated, in list order (the order new edges
    // take): the linked ones newest first, then the first ones.
    open.clear();
    {
      const std::vector<int32_t>& act = active[(size_t)p];
      for (size_t k = act.size(); k-- > (size_t)leading[(size_t)p];)
        if (alive[(size_t)act[k]]) open.push_back(act[k]);
      for (size_t k = 0; k < (size_t)leading[(size_t)p]; k++)
        if (alive[(size_t)act[k]]) open.push_back(act[k]);
    }
    const size_t m = open.size();
    factorCount += (int64_t)m;
    if (added.size() < m) added.resize(m);
    for (size_t i = 0; i < m; i++) added[i].clear();
    int64_t fresh = 0;
    liveCount--;
    if (dense) {
      int64_t low = words, high = 0;  // the words that hold open nodes
      for (size_t j = 0; j < m; j++) {
        const int32_t c = compact[(size_t)open[j]];
        openMask[(size_t)(c >> 6)] |= uint64_t(1) << (c & 63);
        openPlace[(size_t)open[j]] = (int32_t)j;
        low = std::min<int64_t>(low, c >> 6);
        high = std::max<int64_t>(high, (c >> 6) + 1);
      }
      for (size_t i = 0; i < m; i++) {
        const int32_t c = compact[(size_t)open[i]];
        uint64_t* row = adjacency.data() + (int64_t)c * words;
        row[c >> 6] |= uint64_t(1) << (c & 63);  // not its own neighbour
        std::vector<int32_t>& got = added[i];
        for (int64_t w = low; w < high; w++) {
          uint64_t x = openMask[(size_t)w] & ~row[w];
          row[w] |= openMask[(size_t)w];
          while (x) {
            got.push_back(nodeOf[(size_t)(w * 64 + __builtin_ctzll(x))]);
            x &= x - 1;
          }
        }
        std::sort(got.begin(), got.end(),
                  [&](int32_t u, int32_t v) { return openPlace[(size_t)u] < openPlace[(size_t)v]; });
        fresh += (int64_t)got.size();
      }
      for (size_t j = 0; j < m; j++) openMask[(size_t)(compact[(size_t)open[j]] >> 6)] = 0;
    }
    for (size_t i = 0; i < m && !dense; i++) {
      const int32_t a = open[i];
      if (++stamp == 0) {  // the stamps wrapped: start the marks again
        std::fill(mark.begin(), mark.end(), 0u);
        stamp = 1;
      }
      std::vector<int32_t>& act = active[(size_t)a];
      // Without branches: an eliminated node's mark is never read (open
      // holds live nodes only) and its slot is written over.
      size_t kept = 0;
      int32_t* at = act.data();
      const size_t count = act.size(), first = (size_t)leading[(size_t)a];
      for (size_t k = 0; k < first; k++) {
        const int32_t b = at[k];
        mark[(size_t)b] = stamp;
        at[kept] = b;
        kept += alive[(size_t)b];
      }
      leading[(size_t)a] = (int64_t)kept;
      for (size_t k = first; k < count; k++) {
        const int32_t b = at[k];
        mark[(size_t)b] = stamp;
        at[kept] = b;
        kept += alive[(size_t)b];
      }
      act.resize(kept);
      for (size_t j = i + 1; j < m; j++) {
        const int32_t b = open[j];
        if (mark[(size_t)b] == stamp) continue;
        added[i].push_back(b);
        added[j].push_back(a);
        fresh += 2;
      }
    }
    // Past the capacity the list-scanning form stops within this step.
    if (fresh > limit - used && !room(used + fresh)) return -(s + 1);
    for (size_t i = 0; i < m; i++) {
      if (added[i].empty()) continue;
      const int32_t a = open[i];
      std::vector<int32_t>& act = active[(size_t)a];
      for (int32_t b : added[i]) {
        used++;
        entryNode[used] = b;
        entryNext[used] = head[a];
        head[a] = used;
        act.push_back(b);
      }
      degree[a] += (int64_t)added[i].size();
      if (givenOrder == 0) least.push(Key(degree[a], a));
    }
    std::vector<int32_t>().swap(active[(size_t)p]);
    degree[p] += n;
  }
  for (int64_t i = 0; i < n; i++) degree[i] -= n;
  if (givenOrder == 0)
    for (int64_t k = 0; k < n; k++) order[position[k]] = k;

  *factorLength = factorCount + 2 * n + 1;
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
