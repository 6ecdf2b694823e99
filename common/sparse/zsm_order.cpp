// Minimum-degree ordering of a closed symmetric AVL matrix and the symmetric
// reordering of its compressed rows for factorization.
#include <algorithm>
#include <vector>

#include "qor/sparse/permutation.h"
#include "zsm_internal.h"

using namespace zsm;

namespace {

// (Re)allocates the workspace for the ordering: 0 or 105.
int32_t orderingWorkspace(ZsmMatrix* m) {
  const double n = (double)m->nRows, s = (double)m->nStored;
  if (m->workWords == 0) {
    const double w = 4 * n + s * (double)(4 / m->indexPerWord);
    if (w >= kTwo53) return ZSM_TOO_MANY;
    m->workWords = (int64_t)w;
  }
  const double grown = (double)m->workWords + s;
  if ((double)m->indexPerWord * grown >= kTwo53) return ZSM_TOO_MANY;
  m->workWords = (int64_t)grown;
  give(m->pool, m->workspace);
  m->workspace = takeArray<int64_t>(m->pool, m->workWords, false);
  if (!m->perm) m->perm = takeArray<int64_t>(m->pool, m->nRows, false);
  if (!m->invPerm) m->invPerm = takeArray<int64_t>(m->pool, m->nRows, false);
  return ZSM_OK;
}

// A vertex with more neighbours than this in the pattern is heavy.
constexpr int64_t kHeavyAbove = 64;

// The element-model minimum-degree elimination on the workspace. Vertices are
// 1..n; cell 0 ends every list. prev/next live in perm/invPerm (shifted by one).
struct Md {
  int64_t n = 0, cells = 0;
  int64_t* entry = nullptr;  // cells 1..n: the vertex tags
  int64_t* link = nullptr;
  int64_t* head = nullptr;   // head[d], d = 1..n
  int64_t* prv = nullptr;    // prv[x], x = 1..n
  int64_t* nxt = nullptr;
  // Deferred degrees. A vertex whose degree would take long to count is
  // queued under a lower bound instead and counted only when that bound
  // could make it the next pivot. Its degree cannot change before then: a
  // degree changes only when the vertex is on a new element's boundary, and
  // then it is queued afresh. Every insertion carries a running stamp, so
  // "most recently put at the front of its degree list" stays decidable.
  int64_t* stamp = nullptr;  // stamp[x]: when x was last queued
  int64_t* where = nullptr;  // 0 none, 1 degree list, 2 deferred, 3 counted late
  int64_t* bound = nullptr;  // bound[x] <= degree of x
  int64_t* cost = nullptr;   // cells a degree count of x would walk
  int64_t* mark = nullptr;   // marks of the late counts
  int64_t clock = 0, markStamp = 0;
  // Removal without a walk. Vertex lists are doubly linked (back[c] is the
  // cell or header before c); a cell of an element's boundary remembers the
  // cell of the vertex's list that holds the element (mate), and the two
  // cells of one off-diagonal pair are neighbours. A vertex list holds its
  // elements first, then its vertices from vfirst on.
  int64_t* back = nullptr;
  int64_t* mate = nullptr;
  int64_t* vfirst = nullptr;
  int64_t* nV = nullptr;     // vertex cells in x's list
  int64_t* esum = nullptr;   // boundary sizes of x's elements
  int64_t* freed = nullptr;  // a cell of x's list removed in this step
  // The pairs of two heavy vertices (more than kHeavyAbove neighbours in the
  // pattern) also sit on a second doubly linked list per vertex, so that two
  // long lists meeting on one boundary are purged without walking either.
  // hprev[c] is the cell before c, 0 at the head, -1 off every such list.
  int64_t* hhead = nullptr;
  int64_t* hprev = nullptr;
  int64_t* hnext = nullptr;

  int64_t partner(int64_t c) const { return ((c - n - 1) & 1) ? c - 1 : c + 1; }
  void unlinkCell(int64_t c, int64_t x) {
    const int64_t p = back[c], q = link[c];
    link[p] = q;
    if (q) back[q] = p;
    if (vfirst[x] == c) vfirst[x] = q;
    back[c] = -1;
    freed[x] = c;
    if (hprev[c] >= 0) {
      const int64_t hp = hprev[c], hq = hnext[c];
      if (hp) {
        hnext[hp] = hq;
      } else {
        hhead[x] = hq;
      }
      if (hq) hprev[hq] = hp;
      hprev[c] = -1;
    }
  }
  void prepend(int64_t c, int64_t x) {
    const int64_t q = link[x];
    link[c] = q;
    back[c] = x;
    if (q) back[q] = c;
    link[x] = c;
  }
  void linkHeavy(int64_t c, int64_t x) {
    const int64_t q = hhead[x];
    hnext[c] = q;
    hprev[c] = 0;
    if (q) hprev[q] = c;
    hhead[x] = c;
  }
  // Takes the still-linked pair of x and z out of both lists.
  void dropPair(int64_t c, int64_t x, int64_t z) {
    unlinkCell(c, x);
    unlinkCell(partner(c), z);
    nV[x] -= 1;
    nV[z] -= 1;
  }
  struct Key {
    int64_t d, ts, x;
  };
  // Heap order: the smaller degree first, then the later stamp.
  static bool later(const Key& a, const Key& b) { return a.d > b.d || (a.d == b.d && a.ts < b.ts); }
  std::vector<Key> deferred, counted;

  int64_t& tag(int64_t x) { return entry[x]; }
  bool isVertex(int64_t y) const { return nxt[y] >= 0; }

  void pushFront(int64_t x, int64_t d) {
    stamp[x] = ++clock;
    where[x] = 1;
    bound[x] = d;
    nxt[x] = head[d];
    if (head[d]) prv[head[d]] = x;
    head[d] = x;
    prv[x] = -d;
  }
  void queue(std::vector<Key>& h, int64_t x, int64_t d, int64_t ts, int64_t w) {
    where[x] = w;
    stamp[x] = ts;
    h.push_back({d, ts, x});
    std::push_heap(h.begin(), h.end(), later);
  }
  // Drops stale entries from the top of a heap; false when it is empty.
  bool top(std::vector<Key>& h, int64_t w) {
    while (!h.empty()) {
      const Key& k = h.front();
      if (where[k.x] == w && stamp[k.x] == k.ts) return true;
      std::pop_heap(h.begin(), h.end(), later);
      h.pop_back();
    }
    return false;
  }
  // The degree of x from its list as it stands: its vertices plus the union
  // of its elements' boundaries (x itself is on every one of them).
  int64_t countDegree(int64_t x) {
    markStamp += 1;
    int64_t d = 0;
    for (int64_t c = link[x]; c; c = link[c]) {
      const int64_t y = entry[c];
      if (isVertex(y)) {
        d += 1;
        continue;
      }
      int64_t c3 = link[y];
      for (int64_t left = prv[y]; c3 && left > 0; left--, c3 = link[c3]) {
        const int64_t w = entry[c3];
        if (mark[w] != markStamp) {
          mark[w] = markStamp;
          d += 1;
        }
      }
    }
    return d;
  }
  void unlinkDegree(int64_t x) {
    const int64_t p = prv[x], q = nxt[x];
    if (p < 0) {
      head[-p] = q;
      if (q) prv[q] = p;
    } else {
      nxt[p] = q;
      if (q) prv[q] = p;
    }
  }
};

// Set-up; false when the cells do not suffice.
bool mdSetup(ZsmMatrix* m, Md& g) {
  const int64_t n = m->nRows;
  g.n = n;
  g.cells = (m->indexPerWord * m->workWords - n) / 2;
  g.entry = m->workspace;
  g.link = m->workspace + g.cells;
  g.head = m->workspace + 2 * g.cells - 1;  // head[1] is word 2c
  g.prv = m->perm - 1;
  g.nxt = m->invPerm - 1;
  g.clock = 0;
  g.markStamp = 0;
  g.deferred.clear();
  g.counted.clear();
  for (int64_t x = 1; x <= n; x++) {
    g.where[x] = 0;
    g.mark[x] = 0;
    g.tag(x) = 1;
    g.link[x] = 0;
    g.head[x] = 0;
  }
  g.link[0] = 0;
  int64_t f = n + 1;
  for (int64_t r = 0; r < n; r++)
    for (int64_t p = m->rowStart[r]; p < m->rowStart[r + 1]; p++) {
      const int64_t c = m->colIndex[p];
      if (c <= r) continue;
      if (f + 1 >= g.cells) return false;
      const int64_t R = r + 1, C = c + 1;
      g.tag(R) += 1;
      g.entry[f] = C;
      g.link[f] = g.link[R];
      g.link[R] = f;
      g.tag(C) += 1;
      g.entry[f + 1] = R;
      g.link[f + 1] = g.link[C];
      g.link[C] = f + 1;
      f += 2;
    }
  for (int64_t x = 1; x <= n; x++) {
    g.vfirst[x] = g.link[x];
    g.nV[x] = g.tag(x) - 1;
    g.esum[x] = 0;
    g.hhead[x] = 0;
    int64_t before = x;
    for (int64_t c = g.link[x]; c; c = g.link[c]) {
      g.back[c] = before;
      before = c;
    }
  }
  for (int64_t c = n + 1; c < f; c += 2) {
    g.hprev[c] = g.hprev[c + 1] = -1;
    const int64_t R = g.entry[c + 1], C = g.entry[c];
    if (g.nV[R] <= kHeavyAbove || g.nV[C] <= kHeavyAbove) continue;
    g.linkHeavy(c, R);
    g.linkHeavy(c + 1, C);
  }
  for (int64_t x = 1; x <= n; x++) {
    g.pushFront(x, g.tag(x));
    g.tag(x) = 0;
  }
  return true;
}

// Degree counts that would walk more cells than this are deferred.
constexpr int64_t kDeferAbove = 64;

void mdEliminate(Md& g) {
  const int64_t n = g.n;
  int64_t k = 0, dmin = 1, T = 0;
  while (k < n) {
    // The pivot: the smallest degree, ties to the latest stamp, over the
    // degree lists, the late counts and (once counted) the deferred ones.
    int64_t vk = 0, deg = 0;
    for (;;) {
      while (dmin <= n && g.head[dmin] == 0) dmin++;
      Md::Key best{n + 1, 0, 0};
      if (dmin <= n) best = {dmin, g.stamp[g.head[dmin]], g.head[dmin]};
      if (g.top(g.counted, 3) && Md::later(best, g.counted.front())) best = g.counted.front();
      if (g.top(g.deferred, 2) && (best.x == 0 || Md::later(best, g.deferred.front()))) {
        const Md::Key q = g.deferred.front();
        std::pop_heap(g.deferred.begin(), g.deferred.end(), Md::later);
        g.deferred.pop_back();
        const int64_t d = g.countDegree(q.x);
        g.bound[q.x] = d;
        g.queue(g.counted, q.x, d, q.ts, 3);
        continue;
      }
      vk = best.x;
      deg = best.d;
      break;
    }
    if (vk == 0) break;  // defensive: every vertex should be reachable
    if (g.where[vk] == 1) {
      g.head[dmin] = g.nxt[vk];
      if (g.nxt[vk]) g.prv[g.nxt[vk]] = -dmin;
    } else {
      std::pop_heap(g.counted.begin(), g.counted.end(), Md::later);
      g.counted.pop_back();
    }
    g.where[vk] = 0;
    k += 1;
    g.nxt[vk] = -k;
    const int64_t e = vk;
    g.prv[e] = deg - 1;
    T += deg - 1;
    g.tag(e) = T;

    // The boundary list of e from vk's own list.
    int64_t cell = g.link[e], tail = e;
    g.link[e] = 0;
    while (cell) {
      const int64_t after = g.link[cell], y = g.entry[cell];
      if (g.isVertex(y)) {
        g.tag(y) = T;
        g.link[tail] = cell;
        tail = cell;
        g.unlinkCell(g.partner(cell), y);
        g.nV[y] -= 1;
      } else {
        int64_t c2 = g.link[y];
        for (int64_t left = g.prv[y]; c2 && left > 0; left--) {
          const int64_t after2 = g.link[c2], z = g.entry[c2];
          if (z != vk) {
            g.unlinkCell(g.mate[c2], z);
            g.esum[z] -= g.prv[y];
          }
          if (g.tag(z) < T) {
            g.tag(z) = T;
            g.link[tail] = c2;
            tail = c2;
          }
          c2 = after2;
        }
        g.tag(y) = T;
      }
      cell = after;
    }
    g.link[tail] = 0;

    // Purge and mass elimination.
    const int64_t boundary = g.prv[e];
    int64_t prototypes = 0;
    // Pairs of vertices of e (tagged T): found from the shorter list of each
    // pair. A list longer than the boundary and than kHeavyAbove is heavy,
    // and so is its partner in a pair of two such lists: that pair is found
    // on the heavy lists.
    {
      int64_t cur = g.link[e];
      for (int64_t visits = boundary; cur && visits > 0; visits--, cur = g.link[cur]) {
        const int64_t x = g.entry[cur];
        if (g.nV[x] == 0) continue;
        const bool longList = g.nV[x] > boundary && g.nV[x] > kHeavyAbove;
        for (int64_t c = longList ? g.hhead[x] : g.vfirst[x]; c;) {
          const int64_t nc = longList ? g.hnext[c] : g.link[c], z = g.entry[c];
          if (g.tag(z) == T) g.dropPair(c, x, z);
          c = nc;
        }
      }
    }
    {
      int64_t before = e, cur = g.link[e];
      for (int64_t visits = g.prv[e]; cur && visits > 0; visits--) {
        const int64_t after = g.link[cur], x = g.entry[cur];
        if (g.where[x] == 1) g.unlinkDegree(x);
        g.where[x] = 0;
        const int64_t freeCell = g.freed[x];
        g.cost[x] = g.nV[x] + g.esum[x];
        if (g.link[x] == 0) {
          g.link[before] = after;
          if (tail == cur) tail = before;
          k += 1;
          g.nxt[x] = -k;
          g.prv[e] -= 1;
          cur = after;
          continue;
        }
        bool moved = false;
        const int64_t only = g.link[x];
        if (g.link[only] == 0 && !g.isVertex(g.entry[only])) {
          const int64_t y = g.entry[only];
          if (g.tag(y) >= 0) {
            g.prv[x] = y;
            g.tag(y) = -1;
            prototypes += 1;
            if (after) {
              g.link[before] = after;
              g.link[tail] = cur;
              g.link[cur] = 0;
              tail = cur;
              moved = true;
            }
          } else {
            g.prv[x] = 0;
            g.tag(y) -= 1;
          }
        } else {
          g.prv[x] = -e;
        }
        g.entry[freeCell] = e;
        g.prepend(freeCell, x);
        g.mate[cur] = freeCell;
        if (!moved) before = cur;
        cur = after;
      }
    }
    const int64_t interior = boundary - g.prv[e];

    // Degree update.
    int64_t T2 = g.tag(e) - g.prv[e];
    int64_t cur = g.link[e];
    for (int64_t visits = g.prv[e]; cur && visits > 0; visits--, cur = g.link[cur]) {
      const int64_t x = g.entry[cur];
      // A lower bound of x's degree: it lost at most the pivot and the
      // interior vertices, and it counts e's boundary and x's own vertices.
      g.bound[x] = std::max(g.bound[x] - 1 - interior, g.prv[e] + g.nV[x]);
      g.esum[x] += g.prv[e];
      int64_t d;
      if (g.prv[x] < 0) {
        T2 += 1;
        // Outmatched: another element of x has a prototype in this step.
        // Every such element counts x.
        bool outmatched = false;
        if (prototypes > 0)
          for (int64_t c = g.link[g.link[x]]; c; c = g.link[c]) {
            const int64_t z = g.entry[c];
            if (!g.isVertex(z) && g.tag(z) < 0) {
              outmatched = true;
              g.tag(z) -= 1;
            }
          }
        if (outmatched) {
          g.prv[x] = 0;
          g.nxt[x] = 0;
          continue;
        }
        if (g.cost[x] > kDeferAbove) {
          g.prv[x] = 0;
          g.nxt[x] = 0;
          g.queue(g.deferred, x, g.bound[x], ++g.clock, 2);
          continue;
        }
        d = g.prv[e];
        for (int64_t c = g.link[g.link[x]]; c; c = g.link[c]) {
          const int64_t z = g.entry[c];
          if (g.isVertex(z)) {
            g.tag(z) = T2;
            d += 1;
          } else {
            int64_t c3 = g.link[z];
            for (int64_t left = g.prv[z]; c3 && left > 0; left--, c3 = g.link[c3]) {
              const int64_t w = g.entry[c3];
              if (g.tag(w) < T2) {
                g.tag(w) = T2;
                d += 1;
              }
            }
          }
        }
      } else if (g.prv[x] == 0) {
        continue;
      } else {
        const int64_t y = g.prv[x];
        d = g.prv[e] + g.prv[y] + g.tag(y);
        g.tag(y) = 0;
      }
      if (d < 1) d = 1;
      if (d > n) d = n;
      g.pushFront(x, d);
      if (d < dmin) dmin = d;
    }
  }
  // Defensive completion: vertices never reached keep their row order.
  for (int64_t x = 1; x <= n; x++)
    if (g.nxt[x] >= 0) g.nxt[x] = -(++k);
}

}  // namespace

extern "C" {

int32_t zsmmd(ZsmMatrix* m) {
  if (m->type == ZSM_NONE) return ZSM_NO_TYPE;
  if (!isSymAvl(m)) return ZSM_NOT_AVL;
  if (m->stage > ZSM_STAGE_CLOSED) return ZSM_OK;
  if (m->stage == ZSM_STAGE_OPEN) {
    if (m->nStored > 0) return ZSM_STEP_ORDER;
  }
  if (m->nStored <= 0 || m->nRows <= 0) {
    m->stage = ZSM_STAGE_ORDERED;
    return ZSM_OK;
  }
  Md g;
  int64_t* queues = nullptr;
  for (;;) {
    const int32_t rc = orderingWorkspace(m);
    if (rc != ZSM_OK) {
      give(m->pool, queues);
      return rc;
    }
    // Per vertex 10 arrays of n + 2 words, per cell 4.
    const int64_t n1 = m->nRows + 2;
    const int64_t cells = (m->indexPerWord * m->workWords - m->nRows) / 2 + 2;
    give(m->pool, queues);
    queues = takeArray<int64_t>(m->pool, 10 * n1 + 4 * cells, false);
    int64_t** arrays[10] = {&g.stamp, &g.where, &g.bound, &g.cost,  &g.mark,
                            &g.vfirst, &g.nV,   &g.esum,  &g.freed, &g.hhead};
    for (int a = 0; a < 10; a++) *arrays[a] = queues + a * n1;
    g.back = queues + 10 * n1;
    g.mate = g.back + cells;
    g.hprev = g.mate + cells;
    g.hnext = g.hprev + cells;
    if (mdSetup(m, g)) break;
  }
  mdEliminate(g);
  give(m->pool, queues);
  for (int64_t x = 1; x <= g.n; x++) {
    const int64_t k = -g.nxt[x];
    m->invPerm[x - 1] = k - 1;
    m->perm[k - 1] = x - 1;
  }
  m->stage = ZSM_STAGE_ORDERED;
  return ZSM_OK;
}

int32_t zsmreorder(ZsmMatrix* m) {
  if (m->nStored <= 0) return ZSM_OK;
  if (m->type == ZSM_NONE) return ZSM_NO_TYPE;
  if (!isSymAvl(m)) return ZSM_UNSUPPORTED;
  if (m->stage >= ZSM_STAGE_REORDERED) return ZSM_OK;
  if (m->stage != ZSM_STAGE_ORDERED) return ZSM_STEP_ORDER;
  const int64_t n = m->nRows, s = m->nStored;
  if (m->workWords < n + s) {
    give(m->pool, m->workspace);
    m->workWords = n + s;
    m->workspace = takeArray<int64_t>(m->pool, m->workWords, false);
  }
  int64_t* count = m->workspace;
  int64_t* dest = m->workspace + n;
  for (int64_t i = 0; i < n; i++) count[i] = 0;
  // Destination rows; a diagonal element is marked by its complement.
  for (int64_t i = 0; i < n; i++)
    for (int64_t p = m->rowStart[i]; p < m->rowStart[i + 1]; p++) {
      const int64_t c = m->colIndex[p];
      int64_t row = i;
      if (m->invPerm[c] < m->invPerm[i]) {
        row = c;
        m->colIndex[p] = i;
      }
      dest[p] = c == i ? -(row + 1) : row;
      count[row] += 1;
    }
  for (int64_t i = 0; i < n; i++) m->rowStart[i + 1] = m->rowStart[i] + count[i];
  for (int64_t i = 0; i < n; i++) count[i] = m->rowStart[i + 1];
  for (int64_t p = s - 1; p >= 0; p--) {
    if (dest[p] < 0) {
      dest[p] = m->rowStart[-dest[p] - 1];
    } else {
      dest[p] = --count[dest[p]];
    }
  }
  void* arrays[2] = {m->colIndex, m->closedValues};
  zsmPermute("zsmreorder", s, dest, ZSM_PERMUTE_SCATTER, 2, arrays);
  m->stage = ZSM_STAGE_REORDERED;
  return ZSM_OK;
}
}
