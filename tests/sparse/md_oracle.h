// The minimum-degree elimination written out step by step, one statement per
// step of its description, on plain vectors: the oracle of the package's
// ordering. Input: the closed upper rows (diagonal first); output: perm.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

namespace zsmtest {

// Nodes are numbered from 1 and 0 ends a list. While x is uneliminated, next and previous link it
// into a degree list; once eliminated, next[x] is minus its position. For a pivot, previous then
// holds the size of its boundary, the nodes it connects.
inline std::vector<int64_t> quotientGraphMinimumDegree(int64_t n, const std::vector<int64_t>& rowStart,
                                                       const std::vector<int64_t>& colIndex) {
  const int64_t m = (int64_t)colIndex.size();
  // The lists use n + 2(m - n) cells, and this bound is larger: n = 3 and m = 5 use 7 of 17.
  const int64_t cells = (3 * n + 5 * m) / 2;
  std::vector<int64_t> entry((size_t)cells + 1, 0), link((size_t)cells + 1, 0), head((size_t)n + 2, 0);
  std::vector<int64_t> previous((size_t)n + 1, 0), next((size_t)n + 1, 0);
  auto tag = [&](int64_t x) -> int64_t& { return entry[(size_t)x]; };
  // Set-up.
  for (int64_t x = 1; x <= n; x++) {
    // Starting at 1 makes each count the number of neighbours plus one. The degree lists use the
    // same scale, hence dmin starts at 1 and a boundary has dmin - 1 nodes.
    tag(x) = 1;
    link[x] = 0;
    head[x] = 0;
  }
  int64_t f = n + 1;
  for (int64_t r = 0; r < n; r++)
    for (int64_t p = rowStart[r]; p < rowStart[r + 1]; p++) {
      const int64_t c = colIndex[p];
      if (c <= r) continue;
      const int64_t R = r + 1, C = c + 1;
      tag(R) += 1;
      entry[f] = C;
      link[f] = link[R];
      link[R] = f;
      tag(C) += 1;
      entry[f + 1] = R;
      link[f + 1] = link[C];
      link[C] = f + 1;
      f += 2;
    }
  auto putFront = [&](int64_t x, int64_t d) {
    next[x] = head[d];
    // A negative link marks the first node of a list and names the list, so takeOut can find the
    // head to update.
    previous[x] = -d;
    if (head[d] != 0) previous[head[d]] = x;
    head[d] = x;
  };
  auto takeOut = [&](int64_t x) {
    if (previous[x] < 0) {
      const int64_t d = -previous[x];
      head[d] = next[x];
      if (next[x] != 0) previous[next[x]] = -d;
    } else {
      next[previous[x]] = next[x];
      if (next[x] != 0) previous[next[x]] = previous[x];
    }
  };
  for (int64_t x = 1; x <= n; x++) {
    putFront(x, tag(x));
    // From here the tag is no longer a degree but a visit stamp.
    tag(x) = 0;
  }
  auto uneliminated = [&](int64_t y) { return next[y] >= 0; };
  // Elimination.
  int64_t k = 0, dmin = 1, T = 0;
  while (k < n) {
    while (head[dmin] == 0) dmin++;
    const int64_t vk = head[dmin];
    head[dmin] = next[vk];
    if (head[dmin] != 0) previous[head[dmin]] = -dmin;
    k += 1;
    // Overwrites the list link, so the head must have been advanced first.
    next[vk] = -k;
    const int64_t e = vk;
    previous[e] = dmin - 1;
    T += dmin - 1;
    tag(e) = T;
    // Step 7: the boundary list.
    std::vector<int64_t> own;
    for (int64_t c = link[vk]; c != 0; c = link[c]) own.push_back(c);
    std::vector<int64_t> boundary;
    for (int64_t c : own) {
      const int64_t y = entry[c];
      if (uneliminated(y)) {
        // Direct neighbours need no stamp test: step 8 strips the links between members of one
        // boundary, so none can have arrived through an element already.
        tag(y) = T;
        boundary.push_back(c);
      } else {
        std::vector<int64_t> ycells;
        int64_t c2 = link[y];
        for (int64_t left = previous[y]; left > 0; left--, c2 = link[c2]) ycells.push_back(c2);
        for (int64_t c3 : ycells) {
          const int64_t z = entry[c3];
          if (tag(z) < T) {
            tag(z) = T;
            boundary.push_back(c3);
          }
        }
        tag(y) = T;
      }
    }
    auto relink = [&]() {
      int64_t at = e;
      for (int64_t c : boundary) {
        link[at] = c;
        at = c;
      }
      link[at] = 0;
    };
    relink();
    // Step 8: purge and mass elimination, over the cells as they stand now.
    const std::vector<int64_t> walk = boundary;
    std::vector<int64_t> moved;
    // Walks a copy because the body erases from boundary and reorders it.
    for (int64_t cur : walk) {
      const int64_t x = entry[cur];
      if (previous[x] != 0) takeOut(x);
      std::vector<int64_t> keep;
      int64_t freeCell = 0;
      for (int64_t c = link[x]; c != 0; c = link[c]) {
        if (tag(entry[c]) >= tag(e)) {
          if (freeCell == 0) freeCell = c;
        } else {
          keep.push_back(c);
        }
      }
      int64_t at = x;
      for (int64_t c : keep) {
        link[at] = c;
        at = c;
      }
      link[at] = 0;
      // Nothing is left outside this boundary, so x can be numbered right after the pivot without
      // new fill.
      if (keep.empty()) {
        boundary.erase(std::find(boundary.begin(), boundary.end(), cur));
        k += 1;
        next[x] = -k;
        previous[e] -= 1;
        continue;
      }
      // Nodes left with just the same one other element y are interchangeable. The first stands
      // for them and the others stay off the lists; tag(y) counts them as -1, -2, -3.
      if (keep.size() == 1 && !uneliminated(entry[keep[0]])) {
        const int64_t y = entry[keep[0]];
        if (tag(y) >= 0) {
          previous[x] = y;
          tag(y) = -1;
          boundary.erase(std::find(boundary.begin(), boundary.end(), cur));
          // The representative goes last because the degree update still lowers tag(y) for other
          // nodes touching y, and its own degree needs the final count.
          boundary.push_back(cur);
        } else {
          previous[x] = 0;
          tag(y) -= 1;
        }
      } else {
        previous[x] = -e;
      }
      entry[freeCell] = e;
      link[freeCell] = link[x];
      link[x] = freeCell;
    }
    relink();
    // Step 9: degree update.
    int64_t T2 = tag(e) - previous[e];
    for (int64_t cur : boundary) {
      const int64_t x = entry[cur];
      if (previous[x] < 0) {
        // Each node gets a fresh stamp that never exceeds tag(e). With tag(e) = 10 and four
        // boundary nodes the stamps are 7 to 10, so boundary members, stamped 10, are not counted
        // twice.
        T2 += 1;
        int64_t d = previous[e];
        bool outmatched = false;
        // Skips the first cell, which step 8 pointed at e; its boundary is already in d.
        for (int64_t c = link[link[x]]; c != 0; c = link[c]) {
          const int64_t z = entry[c];
          if (uneliminated(z)) {
            if (!outmatched) {
              tag(z) = T2;
              d += 1;
            }
          } else if (tag(z) < 0) {
            // The walk goes on after x is outmatched, since every later element with a negative
            // tag must still count x.
            if (!outmatched) previous[x] = 0;
            outmatched = true;
            tag(z) -= 1;
          } else if (!outmatched) {
            int64_t c3 = link[z];
            for (int64_t left = previous[z]; left > 0; left--, c3 = link[c3])
              if (tag(entry[c3]) < T2) {
                tag(entry[c3]) = T2;
                d += 1;
              }
          }
        }
        if (!outmatched) {
          putFront(x, d);
          if (d < dmin) dmin = d;
        }
      } else if (previous[x] > 0) {
        const int64_t y = previous[x];
        // Size of the union of two boundaries: 6 and 5 nodes sharing 3 give 6 + 5 - 3 = 8.
        const int64_t d = previous[e] + previous[y] + tag(y);
        tag(y) = 0;
        putFront(x, d);
        if (d < dmin) dmin = d;
      }
    }
  }
  std::vector<int64_t> perm((size_t)n);
  // A node with next[3] = -1 was eliminated first, so perm[0] = 2, counted from 0 again.
  for (int64_t x = 1; x <= n; x++) perm[(size_t)(-next[x] - 1)] = x - 1;
  return perm;
}

}  // namespace zsmtest
