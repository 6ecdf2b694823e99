// k-d tree over a point file: median splits on the dimension of largest spread,
// the point file reordered so that every node's points are contiguous, and
// k-nearest (by weight) and fixed-radius searches. Nodes whose points do not
// fit in the buffer are partitioned by streaming through two scratch files.
#include "qor/runtime/kd_tree.h"

#include <cfloat>
#include <cstring>

#include "qor/gcb.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/runtime/sort_driver.h"
#include "qor/services.h"
#include "qor/utility_file.h"

namespace {

// Slack for ties, relative to a squared distance. It decides which points go back into the heap in
// consider and widens the search bound by S.
constexpr double kTieTolerance = 1.110223024625157e-13;
// Stands for a cell side that no split has bounded yet. Its square, about 4.5e307, is still a
// finite double.
constexpr double kOpenSide = 6.7039039649715e153;
constexpr int kSmallPart = 10;

MemPool* sessionPool() {
  Gcb* g = qorGcb();
  return g ? g->sessionPool : nullptr;
}

inline double coord(const void* record, int32_t d) {
  double v;
  std::memcpy(&v, static_cast<const char*>(record) + 8 * (size_t)d, 8);
  return v;
}

// ---- utility-file access with the runtime's messages
bool readRecords(void* file, int64_t first, int64_t count, int64_t size, void* into) {
  if (count <= 0) return true;
  if (xcpntd(file, (double)(first * size)) != 0 || xcread(file, into, count * size) != 0) {
    xpmlog(210, 8);
    return false;
  }
  return true;
}

bool writeAt(void* file, int64_t first, int64_t count, int64_t size, const void* from) {
  if (count <= 0) return true;
  if (xcpntd(file, (double)(first * size)) != 0 || xcwrite(file, from, count * size) != 0) {
    xpmlog(210, 9);
    return false;
  }
  return true;
}

// Builds the nodes for both the in-memory and the streamed path. Node 0 is the root and children
// are handed out in pairs from nextFree, so the high child is always the low child plus one. Once
// failed is set, the remaining recursion returns at once.
struct Builder {
  KdTree* t;
  KdPointFile* pf;
  void** ptrs;
  int64_t rs;
  int64_t nextFree = 1;
  void* scratch[2] = {nullptr, nullptr};  // "equal" and "above" of a streamed pass
  bool failed = false;

  void fail() { failed = true; }

  // ---- in memory: ptrs[i - base] is record i
  int32_t splitDimension(void** p, int64_t count) {
    // The spread is the sum of squared deviations from the mean, sum(x*x) - sum(x)^2 / count. A
    // missing coordinate makes it NaN, which fails the comparison, so such a dimension is never
    // chosen and select meets no missing value. The result is -1 when no dimension has a positive
    // spread, as when all points coincide at 0.
    int32_t best = -1;
    double bestSpread = 0;
    for (int32_t d = 0; d < t->dim; ++d) {
      double s = 0, ss = 0;
      for (int64_t i = 0; i < count; ++i) {
        double x = coord(p[i], d);
        s += x;
        ss += x * x;
      }
      double spread = ss - s * s / (double)count;
      if (spread > bestSpread) bestSpread = spread, best = d;
    }
    return best;
  }

  // Puts the point of rank target (0-based, by coordinate d) at p[target],
  // smaller ones before it and larger ones after it.
  void select(void** p, int64_t count, int64_t target, int32_t d) {
    int64_t a = 0, b = count - 1;
    while (a < b) {
      // Short ranges are simply sorted, which also puts the target in its place.
      if (b - a + 1 < kSmallPart) {
        zbubles(p + a, (int32_t)(b - a + 1), -2, 8 * d);
        return;
      }
      double xa = coord(p[a], d), xt = coord(p[target], d), xb = coord(p[b], d);
      // Median of the first, target and last coordinates. It is a value present in the range, so
      // the equal part is never empty and each pass shortens the range.
      double pivot = xa < xt ? (xt < xb ? xt : (xa < xb ? xb : xa)) : (xa < xb ? xa : (xt < xb ? xb : xt));
      // Three-way partition: below | equal | above.
      int64_t lt = a, i = a, gt = b;
      while (i <= gt) {
        double x = coord(p[i], d);
        if (x < pivot) {
          void* s = p[i];
          p[i++] = p[lt];
          p[lt++] = s;
        } else if (x > pivot) {
          void* s = p[i];
          p[i] = p[gt];
          p[gt--] = s;
        } else {
          ++i;
        }
      }
      // Only the part that holds the target is worked on further. When the target falls among the
      // equal values, it is already in place.
      if (target < lt) b = lt - 1;
      else if (target > gt) a = gt + 1;
      else return;
    }
  }

  bool newChildren(int64_t* lowChild) {
    if (nextFree + 2 > t->capacity) {
      xebug("kdtree : level > depth");
      return false;
    }
    *lowChild = nextFree;
    nextFree += 2;
    return true;
  }

  // p[0] is record first, so p moves along with the range while first and last stay absolute
  // record numbers. A leaf has splitDim -1 and keeps its record range in low and high; an inner
  // node keeps its two child numbers there instead.
  void buildMemory(int64_t node, int64_t first, int64_t last, int32_t level, void** p) {
    if (failed) return;
    if (level >= t->depth) {
      xebug("kdtree : level > depth");
      return fail();
    }
    t->low[node] = first;
    t->high[node] = last;
    t->splitDim[node] = -1;
    int64_t count = last - first + 1;
    if (count <= t->bucket) return;
    int32_t d = splitDimension(p, count);
    // Points that cannot be told apart stay together in one leaf, even when there are more of them
    // than the bucket size.
    if (d < 0) return;
    // The low child takes w + 1 points, including the median, and the high child the rest: 9
    // points give w = 4 and a split of 5 and 4. The low child is never the smaller one, which the
    // node count in zkdinit relies on.
    int64_t w = (last - first) / 2;
    select(p, count, w, d);
    int64_t child;
    if (!newChildren(&child)) return fail();
    t->split[node] = coord(p[w], d);
    t->splitDim[node] = d;
    t->low[node] = child;
    t->high[node] = child + 1;
    buildMemory(child, first, first + w, level + 1, p);
    buildMemory(child + 1, first + w + 1, last, level + 1, p + w + 1);
  }

  // ---- on file
  bool scratchFile(int k) {
    if (!scratch[k]) scratch[k] = zutcre8();
    return scratch[k] != nullptr;
  }

  // Reads records first..last (they fit), builds their subtree, writes them back.
  bool nodeInBuffer(int64_t node, int64_t first, int64_t last, int32_t level) {
    int64_t count = last - first + 1;
    char* buf = static_cast<char*>(pf->buffer);
    if (!readRecords(pf->file, first, count, rs, buf)) return false;
    for (int64_t i = 0; i < count; ++i) ptrs[i] = buf + i * rs;
    buildMemory(node, first, last, level, ptrs);
    if (failed) return false;
    // Only the pointers were reordered, so the buffer still holds every record unchanged and the
    // file range can be overwritten record by record.
    for (int64_t i = 0; i < count; ++i)
      if (!writeAt(pf->file, first + i, 1, rs, ptrs[i])) return false;
    return true;
  }

  int32_t streamedSplitDimension(int64_t first, int64_t last) {
    const int32_t dim = t->dim;
    // The cell bounds serve as accumulators here, lower for the sums and upper for the sums of
    // squares. This is possible because zkdfind sets both arrays anew for every search. The result
    // -2 means a read failed, -1 that no dimension has a spread.
    for (int32_t d = 0; d < dim; ++d) t->lower[d] = t->upper[d] = 0;
    char* buf = static_cast<char*>(pf->buffer);
    for (int64_t at = first; at <= last; at += pf->capacity) {
      int64_t m = last - at + 1 < pf->capacity ? last - at + 1 : pf->capacity;
      if (!readRecords(pf->file, at, m, rs, buf)) return -2;
      for (int64_t i = 0; i < m; ++i)
        for (int32_t d = 0; d < dim; ++d) {
          double x = coord(buf + i * rs, d);
          t->lower[d] += x;
          t->upper[d] += x * x;
        }
    }
    int32_t best = -1;
    double bestSpread = 0, count = (double)(last - first + 1);
    for (int32_t d = 0; d < dim; ++d) {
      double spread = t->upper[d] - t->lower[d] * t->lower[d] / count;
      if (spread > bestSpread) bestSpread = spread, best = d;
    }
    return best;
  }

  bool readCoord(int64_t record, int32_t d, double* x) {
    // Overwrites the start of the shared buffer, so it may only be called while no records in the
    // buffer are still needed.
    char* buf = static_cast<char*>(pf->buffer);
    if (!readRecords(pf->file, record, 1, rs, buf)) return false;
    *x = coord(buf, d);
    return true;
  }

  // Copies count records of a scratch file to the main file from record 'to'.
  bool copyBack(void* from, int64_t count, int64_t to) {
    char* buf = static_cast<char*>(pf->buffer);
    for (int64_t done = 0; done < count; done += pf->capacity) {
      int64_t m = count - done < pf->capacity ? count - done : pf->capacity;
      if (!readRecords(from, done, m, rs, buf) || !writeAt(pf->file, to + done, m, rs, buf)) return false;
    }
    return true;
  }

  // Quickselect over records a..b of the file for rank target (absolute record number).
  bool streamedSelect(int64_t a, int64_t b, int64_t target, int32_t d) {
    char* buf = static_cast<char*>(pf->buffer);
    while (a < b) {
      int64_t count = b - a + 1;
      // Once the range fits the buffer, the selection is finished in memory and the range written
      // back. Here target - a turns the absolute record number into a position in ptrs.
      if (count <= pf->capacity) {
        if (!readRecords(pf->file, a, count, rs, buf)) return false;
        for (int64_t i = 0; i < count; ++i) ptrs[i] = buf + i * rs;
        select(ptrs, count, target - a, d);
        for (int64_t i = 0; i < count; ++i)
          if (!writeAt(pf->file, a + i, 1, rs, ptrs[i])) return false;
        return true;
      }
      double xa, xt, xb;
      if (!readCoord(a, d, &xa) || !readCoord(target, d, &xt) || !readCoord(b, d, &xb)) return false;
      double pivot = xa < xt ? (xt < xb ? xt : (xa < xb ? xb : xa)) : (xa < xb ? xa : (xt < xb ? xb : xt));
      if (!scratchFile(0) || !scratchFile(1)) return false;
      // The scratch files are reused from pass to pass. Each pass writes them from record 0 again,
      // and copyBack reads only the number of records counted in this pass.
      if (xcpntd(scratch[0], -2.0) != 0 || xcpntd(scratch[1], -2.0) != 0) {
        xpmlog(210, 9);
        return false;
      }
      int64_t below = 0, equal = 0, above = 0;
      for (int64_t at = a; at <= b; at += pf->capacity) {
        int64_t m = b - at + 1 < pf->capacity ? b - at + 1 : pf->capacity;
        if (!readRecords(pf->file, at, m, rs, buf)) return false;
        // The write cursor (a + below) never passes the records still to read.
        for (int64_t i = 0; i < m; ++i) {
          const char* r = buf + i * rs;
          double x = coord(r, d);
          bool ok;
          if (x < pivot) ok = writeAt(pf->file, a + below++, 1, rs, r);
          else if (x > pivot) ok = writeAt(scratch[1], above++, 1, rs, r);
          else ok = writeAt(scratch[0], equal++, 1, rs, r);
          if (!ok) return false;
        }
      }
      // The smaller records already lie at the front of the range. The equal ones follow and then
      // the larger ones, so the file is partitioned in the same way as the pointers in select.
      if (!copyBack(scratch[0], equal, a + below) || !copyBack(scratch[1], above, a + below + equal)) return false;
      int64_t lt = a + below, gt = a + below + equal - 1;
      if (target < lt) b = lt - 1;
      else if (target > gt) a = gt + 1;
      else return true;
    }
    return true;
  }

  void buildFile(int64_t node, int64_t first, int64_t last, int32_t level) {
    if (failed) return;
    if (level >= t->depth) {
      xebug("kdtree : level > depth");
      return fail();
    }
    int64_t count = last - first + 1;
    // From here down the whole subtree is built in memory, with level carried on so that the depth
    // check still counts from the root.
    if (count <= pf->capacity) {
      if (!nodeInBuffer(node, first, last, level)) fail();
      return;
    }
    t->low[node] = first;
    t->high[node] = last;
    t->splitDim[node] = -1;
    if (count <= t->bucket) return;
    int32_t d = streamedSplitDimension(first, last);
    if (d == -2) return fail();
    if (d < 0) return;
    int64_t w = (last - first) / 2;
    double s;
    if (!streamedSelect(first, last, first + w, d) || !readCoord(first + w, d, &s)) return fail();
    int64_t child;
    if (!newChildren(&child)) return fail();
    t->split[node] = s;
    t->splitDim[node] = d;
    t->low[node] = child;
    t->high[node] = child + 1;
    buildFile(child, first, first + w, level + 1);
    buildFile(child + 1, first + w + 1, last, level + 1);
  }
};

// ---- search
struct Searcher {
  // State of one search. The current cell lies in the tree's lower and upper arrays, and a
  // streamed tree also uses the point file's buffer, position and count, so two searches must not
  // run on one tree at the same time.
  KdTree* t;
  void** ptrs;
  KdSearch* q;
  // B is the current squared search limit, S its slack for ties, r2 the squared radius and total
  // the weight of the points now in the heap.
  double B, S, r2, total = 0;
  HeapNode* heap;

  double bound() const { return B == DBL_MAX ? B : B + S; }

  // Squared distance, abandoned once above limit.
  double distance(const void* record, double limit) const {
    double sum = 0;
    for (int32_t d = 0; d < t->dim; ++d) {
      double e = coord(record, d) - q->query[d];
      sum += e * e;
      // The terms are never negative, so once the sum passes the limit the point is out, whatever
      // the other dimensions add.
      if (sum > limit) return sum;
    }
    return sum;
  }

  void freeList(HeapNode* n) {
    while (n) {
      HeapNode* next = n->left;
      vmfree_handler(q->pool, n, -1, 4);
      n = next;
    }
  }

  // Returns false when a neighbour record cannot be made.
  bool consider(const void* record, int64_t j) {
    double limit = bound();
    double d2 = distance(record, limit);
    if (!(d2 <= limit)) return true;  // also a point with a missing coordinate: no distance
    KdNeighbour* nb = static_cast<KdNeighbour*>(
        vmalcp_handler(q->pool, 64 + (int64_t)(q->payloadLength > 0 ? q->payloadLength : 0), 0x2002));
    if (!nb) {
      xmemmsg(nullptr);
      return false;
    }
    nb->node.key = d2;
    nb->node.tie = 0;
    nb->record = j;
    nb->weight = q->weightIndex < 0 ? 1.0 : coord(record, q->weightIndex);
    if (q->payloadLength > 0)
      std::memcpy(nb->payload, static_cast<const char*>(record) + q->payloadOffset, (size_t)q->payloadLength);
    total += nb->weight;
    // The heap works on HeapNode pointers that are cast back to KdNeighbour and also freed by that
    // address, so node must remain the first member of the record.
    HeapNode* hn = &nb->node;
    zqinh(&heap, &hn);
    // This trimming is for searches by weight; in a fixed-radius search B equals r2 and every
    // point within it stays. The farthest point goes only if the rest still reach the wanted
    // weight and it lies outside the radius. With wanted 2, weights of 1 and radius 0, keys 1 and
    // 9 are held when 4 arrives: 9 is taken out, 1 and 4 stay, and B becomes 4.
    if (B > r2) {
      HeapNode* top = heap;
      HeapNode* removed = nullptr;  // latest first, linked through left
      while (top && total - reinterpret_cast<KdNeighbour*>(top)->weight >= q->wanted && top->key > r2) {
        HeapNode* out;
        total -= reinterpret_cast<KdNeighbour*>(top)->weight;
        zqouth(&heap, &out);
        out->left = removed;
        removed = out;
        top = heap;
      }
      if (removed && top) {
        // Points tied with the farthest kept one (to the tolerance) come back.
        double tol = kTieTolerance * top->key;
        HeapNode* ref = top;
        while (removed) {
          HeapNode* next = removed->left;
          if (removed->key - ref->key > tol) break;
          total += reinterpret_cast<KdNeighbour*>(removed)->weight;
          HeapNode* back = removed;
          zqinh(&heap, &back);
          // The reference moves to the point just put back, so a run of ties is followed from
          // neighbour to neighbour.
          ref = back;
          removed = next;
        }
      }
      freeList(removed);
      // The limit is tightened only when enough weight has been found, and never below the squared
      // radius.
      if (top && total >= q->wanted) {
        B = top->key > r2 ? top->key : r2;
        S = kTieTolerance * B;
      }
    }
    return true;
  }

  bool scanBucket(int64_t node) {
    int64_t first = t->low[node], last = t->high[node];
    // With the points in memory, ptrs must be the array that zkdtree put in tree order, because
    // the leaf ranges index it directly.
    if (t->inMemory || !t->pointFile->file) {
      for (int64_t j = first; j <= last; ++j)
        if (!consider(ptrs[j], j)) return false;
      return true;
    }
    KdPointFile* pf = t->pointFile;
    pf->position = first;
    pf->count = last - first + 1;
    while (pf->count > 0) {
      int64_t m = zkduin(pf, nullptr);
      if (m <= 0) return false;
      pf->count -= m;
      // zkduin has already moved position past the m records, so position - m + i is the record
      // number of the i-th one.
      for (int64_t i = 0; i < m; ++i)
        if (!consider(static_cast<char*>(pf->buffer) + i * pf->recordSize, pf->position - m + i)) return false;
    }
    return true;
  }

  // Squared distance from the query to the current cell, abandoned above limit.
  double cellDistance(double limit) const {
    double sum = 0;
    for (int32_t d = 0; d < t->dim; ++d) {
      // A coordinate inside the cell's sides adds nothing, so the distance is 0 when the query
      // lies in the cell.
      double x = q->query[d], e = 0;
      if (x < t->lower[d]) e = t->lower[d] - x;
      else if (x > t->upper[d]) e = x - t->upper[d];
      sum += e * e;
      if (sum > limit) return sum;
    }
    return sum;
  }

  // The child on the query's side is searched first, since near points lower the limit early. One
  // side of the cell is replaced by the split value for each child and put back afterwards, also
  // when the visit fails, so the caller finds its own cell unchanged.
  bool visit(int64_t node) {
    int32_t d = t->splitDim[node];
    if (d < 0) return scanBucket(node);
    double s = t->split[node];
    bool highFirst = s < q->query[d];
    int64_t near = highFirst ? t->high[node] : t->low[node];
    int64_t far = highFirst ? t->low[node] : t->high[node];
    double* bnear = highFirst ? &t->lower[d] : &t->upper[d];
    double* bfar = highFirst ? &t->upper[d] : &t->lower[d];
    double keep = *bnear;
    *bnear = s;
    bool ok = visit(near);
    *bnear = keep;
    if (!ok) return false;
    keep = *bfar;
    *bfar = s;
    // The limit is read again only now, because the near side may have lowered it. The far child
    // is skipped when its whole cell lies beyond it.
    double limit = bound();
    if (cellDistance(limit) <= limit) ok = visit(far);
    *bfar = keep;
    return ok;
  }
};

}  // namespace

extern "C" {

// Smallest i with 2^i >= n: 5 gives 3, 8 gives 3, and both 0 and 1 give 0. The test i < 64 comes
// first because a shift by 64 is undefined.
int32_t zilog2(uint64_t n) {
  int32_t i = 0;
  while (i < 64 && ((uint64_t)1 << i) < n) ++i;
  return i;
}

void* zutcre8(void) {
  UtilityOpenRequest r;
  std::memset(&r, 0, sizeof r);
  std::memset(r.library, ' ', sizeof r.library);
  std::memset(reinterpret_cast<char*>(&r) + 50, ' ', 32);
  std::memcpy(r.kind, "UTILITY ", 8);
  r.flags = 0x4000008;
  r.mode = 1;
  void* file = nullptr;
  QorStatus st = xcopen(&file, &r);
  if ((int32_t)st < 0) {
    xprrlog(0, st);
    return nullptr;
  }
  return file;
}

// Reads the next records from position, at most a buffer full, and returns how many: 0 when none
// are asked for, -1 after a failure. It moves position on but leaves count alone, so a caller that
// loops must lower count itself.
int64_t zkduin(KdPointFile* pf, void** pointers) {
  int64_t m = pf->count < pf->capacity ? pf->count : pf->capacity;
  if (m <= 0) return 0;
  if (xcpntd(pf->file, (double)(pf->position * pf->recordSize)) != 0 ||
      xcread(pf->file, pf->buffer, m * pf->recordSize) != 0) {
    xpmlog(210, 8);
    return -1;
  }
  pf->position += m;
  pf->rows = m;
  if (pointers)
    for (int64_t i = 0; i < m; ++i) pointers[i] = static_cast<char*>(pf->buffer) + i * pf->recordSize;
  return m;
}

// The sign of rows tells what the buffer holds: a positive number means that many records side by
// side, a negative one an array of pointers to records, written up to the first null. The file is
// made on the first write. On success rows goes back to 0.
int64_t zkduout(KdPointFile* pf) {
  int64_t m = pf->rows;
  if (m == 0) return 0;
  if (!pf->file) {
    pf->file = zutcre8();
    if (!pf->file) return -1;
    pf->position = 0;
  }
  if (xcpntd(pf->file, (double)(pf->position * pf->recordSize)) != 0) {
    xpmlog(210, 9);
    return -1;
  }
  int64_t written = 0;
  if (m > 0) {
    if (xcwrite(pf->file, pf->buffer, m * pf->recordSize) != 0) {
      xpmlog(210, 9);
      return -1;
    }
    written = m;
  } else {
    void** p = static_cast<void**>(pf->buffer);
    for (int64_t i = 0; i < -m && p[i]; ++i, ++written)
      if (xcwrite(pf->file, p[i], pf->recordSize) != 0) {
        xpmlog(210, 9);
        return -1;
      }
  }
  pf->position += written;
  pf->rows = 0;
  return written;
}

KdTree* zkdinit(KdPointFile* pf, int32_t dim, int32_t bucketSize) {
  if (!pf || dim < 1 || pf->count < 1 || pf->recordSize < 8 * (int64_t)dim) return nullptr;
  MemPool* session = sessionPool();
  KdTree* t = session ? static_cast<KdTree*>(vmalcp_handler(session, sizeof(KdTree), 0x2000)) : nullptr;
  MemPool* pool = t ? xmpoolc(0, 1024, 2) : nullptr;
  if (!t || !pool) {
    xmemmsg(nullptr);
    if (pool) xmpoold(pool);
    if (t) vmfree_handler(session, t, -1, 4);
    return nullptr;
  }
  std::memset(t, 0, sizeof *t);
  const int64_t n = pf->count;
  // Without a bucket size a leaf holds up to ten points per dimension, so 3 dimensions give 30.
  int64_t b = bucketSize >= 1 ? bucketSize : 10 * (int64_t)dim;
  if (b > n) b = n;
  // Sized with the clamped bucket: with the requested one the formula goes
  // negative for n below half the bucket.
  int32_t L = zilog2((uint64_t)((n + b - 1) / b));
  int64_t m = (int64_t)1 << L;
  // The tree has L full levels with m - 1 nodes and at most m nodes below them. For n = 9 and b =
  // 4, L is 2, m is 4 and extra is 2 * (9 - 8) = 2, so the capacity is 3 + 2 = 5: the root, its
  // halves of 5 and 4, and the two parts of the 5.
  int64_t extra = 2 * (n - b * m / 2);
  t->pool = pool;
  t->points = n;
  t->dim = dim;
  t->bucket = (int32_t)b;
  t->depth = L + 1;
  t->capacity = m - 1 + (extra < m ? extra : m);
  if (t->capacity < 1) t->capacity = 1;
  const int64_t c = t->capacity;
  t->split = static_cast<double*>(vmalcp_handler(pool, 8 * c, 0x2000));
  t->low = static_cast<int64_t*>(vmalcp_handler(pool, 8 * c, 0x2000));
  t->high = static_cast<int64_t*>(vmalcp_handler(pool, 8 * c, 0x2000));
  t->splitDim = static_cast<int32_t*>(vmalcp_handler(pool, 4 * c, 0x2000));
  t->lower = static_cast<double*>(vmalcp_handler(pool, 8 * (int64_t)dim, 0x2000));
  t->upper = static_cast<double*>(vmalcp_handler(pool, 8 * (int64_t)dim, 0x2000));
  t->saved = static_cast<double*>(vmalcp_handler(pool, 8 * (int64_t)t->depth, 0x2000));
  t->stack = static_cast<int64_t*>(vmalcp_handler(pool, 8 * (int64_t)t->depth, 0x2000));
  t->state = static_cast<int16_t*>(vmalcp_handler(pool, 2 * (int64_t)t->depth, 0x2000));
  bool failed = xmemdef() > 0 || !t->split || !t->low || !t->high || !t->splitDim || !t->lower || !t->upper ||
                !t->saved || !t->stack || !t->state;
  if (!failed) {
    for (int64_t i = 0; i < c; ++i) t->splitDim[i] = -1;
    // A buffer is needed only for points on file, and only when the caller brought none that can
    // be used.
    if (pf->file && (!pf->buffer || pf->capacity < 1)) {
      int64_t cap;
      if (pf->capacity > 0) {
        cap = pf->capacity < n ? pf->capacity : n;
      } else {
        int64_t kb = 0;
        if (wmrlmem(&kb, 0, 0) != 0 || kb <= 0) {
          cap = n;
        } else {
          // The cap at 2^53 bytes keeps kb * 1024 from overflowing. At most about half the memory
          // goes to the buffer: 1024 KB leave (1048576 - 100) / 2 = 524238 bytes, or 21843 records
          // of 24 bytes. If not even one record fits, the set-up fails.
          int64_t bytes = kb > ((int64_t)1 << 43) ? ((int64_t)1 << 53) : kb * 1024;
          int64_t want = n * pf->recordSize, half = (bytes - 100) / 2;
          cap = (want < half ? want : half) / pf->recordSize;
        }
      }
      if (cap < 1) {
        failed = true;
      } else {
        int64_t bytes = (pf->recordSize * cap + 7) / 8 * 8;
        pf->buffer = vmalcp_handler(session, bytes, 0x2004);
        pf->capacity = cap;
        t->ownsBuffer = 1;
        failed = !pf->buffer || xmemdef() > 0;
      }
    }
  }
  if (failed) {
    xmemmsg(nullptr);
    if (t->ownsBuffer && pf->buffer) {
      vmfree_handler(session, pf->buffer, -1, 4);
      pf->buffer = nullptr;
    }
    xmpoold(pool);
    vmfree_handler(session, t, -1, 4);
    return nullptr;
  }
  t->pointFile = pf;
  return t;
}

// Returns 1 when the tree stands, else 0. The pointer array needs an entry for each point, or for
// a streamed build one for each record the buffer holds. nodes stays 0 after a failure, and
// zkdfind then refuses the tree.
int32_t zkdtree(KdTree* t, void** pointers) {
  if (!t || !t->pointFile) return 0;
  KdPointFile* pf = t->pointFile;
  t->nodes = 0;
  if (!pointers) return 0;
  Builder b{t, pf, pointers, pf->recordSize};
  const int64_t n = t->points;
  bool ok;
  if (!pf->file) {
    // Points only in memory: the pointer array is the point file.
    t->inMemory = 1;
    b.buildMemory(0, 0, n - 1, 0, pointers);
    ok = !b.failed;
  } else if (pf->rows == 0 && n <= pf->capacity) {
    pf->position = 0;
    pf->count = n;
    ok = zkduin(pf, pointers) == n;
    if (ok) {
      t->inMemory = 1;
      b.buildMemory(0, 0, n - 1, 0, pointers);
      ok = !b.failed;
    }
    if (ok) {
      // Write back in tree order; the buffer itself stays in the order read.
      void* buffer = pf->buffer;
      // zkduout is lent the pointer array as its buffer, with a negative row count, so the records
      // go out in tree order. The real buffer is put back even if the write fails, as the pointers
      // lead into it.
      pf->buffer = pointers;
      pf->rows = -n;
      pf->position = 0;
      ok = zkduout(pf) == n;
      pf->buffer = buffer;
      pf->rows = n;
    }
  } else {
    t->inMemory = 0;
    b.buildFile(0, 0, n - 1, 0);
    ok = !b.failed;
  }
  for (void* s : b.scratch)
    if (s) xcclose(s, 1);
  pf->position = 0;
  pf->count = n;
  if (!ok) return 0;
  t->nodes = b.nextFree;
  return 1;
}

// Returns the total weight found, or -1 on failure. With wanted 0 it collects all points within
// the radius; otherwise it looks for the nearest points up to the wanted weight and also keeps
// those inside the radius. The total starts at 0, so the heap should be empty on entry.
double zkdfind(KdTree* t, void** pointers, KdSearch* q) {
  if (!t || !pointers || !q || !q->query || t->nodes < 1) return -1;
  Searcher s{t, pointers, q, 0, 0, q->radius * q->radius, 0, q->heap};
  s.B = q->wanted == 0 ? s.r2 : DBL_MAX;
  for (int32_t d = 0; d < t->dim; ++d) {
    t->lower[d] = -kOpenSide;
    t->upper[d] = kOpenSide;
  }
  bool ok = s.visit(0);
  // The heap is handed back on failure too, so the caller can still reach and free the neighbours
  // made so far.
  q->heap = s.heap;
  return ok ? s.total : -1;
}

void zkdterm(KdTree* t, KdPointFile* pf) {
  MemPool* session = sessionPool();
  // Only a buffer that zkdinit made is freed here; the caller's own stays.
  if (t && pf && t->ownsBuffer && pf->buffer) {
    vmfree_handler(session, pf->buffer, -1, 4);
    pf->buffer = nullptr;
    pf->capacity = 0;
  }
  if (!t) return;
  // The node arrays go with the tree's own pool. The tree record lies in the session pool and is
  // freed last, because the pool's address is read from it.
  if (t->pool) xmpoold(t->pool);
  vmfree_handler(session, t, -1, 4);
}

}  // extern "C"
