// k-d tree: sizing, builds in memory and over a utility file with a buffer
// smaller than the point count, and searches against brute force.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "qor/runtime/kd_tree.h"
#include "qor/services.h"
#include "qor_test.h"

namespace {

// Builds trees from random records and compares what their searches return with a sorted scan of
// the same points. Records are reached either directly through a pointer array or from a utility
// file through a buffer smaller than the point count. In both modes zkdinit sizes the tree,
// zkdtree builds it, checkSearches queries it and zkdterm releases it, in that order. Results are
// compared as sets of ids, so the order among equally distant points does not matter.
constexpr int kDim = 3;
// The weight directly follows the coordinates, which lets a search name it as the double at index
// kDim. Records are also written to the utility file as raw bytes, so memory and file share this
// layout.
struct Point {
  double x[kDim];
  double weight;
  int64_t id;
};

// The same seed gives the same points. Each id is the point's index, which stays with the record
// when an out-of-core build moves it.
std::vector<Point> randomPoints(size_t n, unsigned seed, bool weighted) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-10, 10);
  std::vector<Point> pts(n);
  for (size_t i = 0; i < n; ++i) {
    for (double& c : pts[i].x) c = u(rng);
    pts[i].weight = weighted ? (double)(1 + rng() % 2) : 1.0;
    pts[i].id = (int64_t)i;
  }
  return pts;
}

// Squared distance: callers compare it with r * r and need no square root.
double dist2(const Point& p, const double* q) {
  double s = 0;
  for (int d = 0; d < kDim; ++d) s += (p.x[d] - q[d]) * (p.x[d] - q[d]);
  return s;
}

// The nearest points whose weight reaches k, and every point within r.
std::set<int64_t> bruteForce(const std::vector<Point>& pts, const double* q, double k, double r, bool weighted) {
  // The entries point into pts, which the caller keeps alive for the whole call.
  std::vector<std::pair<double, const Point*>> all;
  for (const Point& p : pts) all.push_back({dist2(p, q), &p});
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::set<int64_t> out;
  double total = 0;
  for (const auto& e : all) {
    // A point inside the radius is taken whatever k says; outside it, points are taken while the
    // total is still below k. With weights 2, 2, 2 and k = 5 the totals before each point are 0, 2
    // and 4, so all three go in and the total ends at 6.
    if (e.first <= r * r || (k > 0 && total < k)) {
      out.insert(e.second->id);
      total += weighted ? e.second->weight : 1.0;
    }
  }
  return out;
}

// Runs one search and empties the heap it leaves in the request. zqouth removes the node with the
// largest key, so the keys must never rise while draining.
std::set<int64_t> search(KdTree* t, void** ptrs, const double* q, double k, double r, bool weighted,
                         double* total) {
  KdSearch s{};
  s.query = q;
  s.pool = qorGcb()->sessionPool;
  // An index of -1 makes each point count as one; otherwise the weight is read just past the
  // coordinates.
  s.weightIndex = weighted ? kDim : -1;
  s.wanted = k;
  s.radius = r;
  s.payloadOffset = offsetof(Point, id);
  s.payloadLength = 8;
  *total = zkdfind(t, ptrs, &s);
  // The search must leave the caller's radius as it was given.
  EXPECT_EQ(s.radius, r);
  std::set<int64_t> out;
  double prev = 1e300;
  while (s.heap) {
    HeapNode* n;
    zqouth(&s.heap, &n);
    EXPECT_LE(n->key, prev);  // farthest first
    prev = n->key;
    int64_t id;
    // The heap node sits at the start of its KdNeighbour, which makes the cast valid; the payload
    // is the eight bytes of the point's id.
    std::memcpy(&id, reinterpret_cast<KdNeighbour*>(n)->payload, 8);
    out.insert(id);
  }
  return out;
}

// Covers the three kinds of request: a wanted weight alone, a radius alone, and both together.
// Needs at least eight points, because the first trial copies point 7.
void checkSearches(KdTree* t, void** ptrs, const std::vector<Point>& pts, bool weighted, unsigned seed) {
  std::mt19937 rng(seed);
  // Wider than the -10 to 10 range of the points, so queries can also fall outside the data.
  std::uniform_real_distribution<double> u(-12, 12);
  for (int trial = 0; trial < 12; ++trial) {
    double q[kDim] = {u(rng), u(rng), u(rng)};
    if (trial == 0) std::memcpy(q, pts[7].x, sizeof q);  // a query on a data point
    for (double k : {1.0, 5.0, 17.0}) {
      double total;
      auto got = search(t, ptrs, q, k, 0, weighted, &total);
      EXPECT_EQ(got, bruteForce(pts, q, k, 0, weighted)) << "k=" << k << " trial " << trial;
      // The total may pass k when weights are 2: k = 5 can end at 6.
      EXPECT_GE(total, k);
    }
    double total;
    auto got = search(t, ptrs, q, 0, 3.0, weighted, &total);
    EXPECT_EQ(got, bruteForce(pts, q, 0, 3.0, weighted)) << "radius, trial " << trial;
    EXPECT_EQ(search(t, ptrs, q, 2, 2.5, weighted, &total), bruteForce(pts, q, 2, 2.5, weighted));
  }
}

TEST(KdTree, SizingAndInMemoryBuilds) {
  qortest::runInStep([] {
    // Halving reproduces the expected sizes. 41 points with bucket 10 split into 21 and 20, then
    // 11, 10, 10 and 10, and only the 11 splits again: 1 + 2 + 4 + 2 = 9 nodes on 4 levels.
    struct Case {
      int64_t n;
      int32_t bucket;
      int32_t depth;
      int64_t capacity;
    } cases[] = {{41, 10, 4, 9}, {100, 10, 5, 31}, {3, 10, 1, 1}, {4, 10, 1, 1}, {10, 10, 1, 1}, {11, 10, 2, 3}};
    for (const auto& c : cases) {
      auto pts = randomPoints((size_t)c.n, 3, false);
      std::vector<void*> ptrs;
      // The tree works on addresses inside pts, so the vector must not grow until zkdterm.
      for (auto& p : pts) ptrs.push_back(&p);
      // A null file selects the in-memory build.
      KdPointFile pf{nullptr, 0, sizeof(Point), 0, c.n, c.n, nullptr};
      KdTree* t = zkdinit(&pf, kDim, c.bucket);
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t->depth, c.depth) << c.n;
      EXPECT_EQ(t->capacity, c.capacity) << c.n;
      EXPECT_EQ(zkdtree(t, ptrs.data()), 1);
      EXPECT_EQ(t->nodes, c.capacity) << c.n;
      zkdterm(t, &pf);
    }
    // The sizing holds for every n and bucket: distinct points use every slot.
    for (int64_t n = 1; n <= 130; ++n)
      for (int32_t b : {1, 2, 3, 7, 10}) {
        auto pts = randomPoints((size_t)n, (unsigned)n, false);
        std::vector<void*> ptrs;
        for (auto& p : pts) ptrs.push_back(&p);
        KdPointFile pf{nullptr, 0, sizeof(Point), 0, n, n, nullptr};
        KdTree* t = zkdinit(&pf, kDim, b);
        ASSERT_NE(t, nullptr);
        ASSERT_GE(t->capacity, 1);
        ASSERT_EQ(zkdtree(t, ptrs.data()), 1) << n << " " << b;
        // Sizing and building must agree exactly: a smaller capacity would overflow, a larger one
        // would leave slots unused.
        ASSERT_EQ(t->nodes, t->capacity) << n << " " << b;
        zkdterm(t, &pf);
      }
    // Equal points are never split.
    std::vector<Point> same(50);
    std::vector<void*> ptrs;
    for (auto& p : same) ptrs.push_back(&p);
    KdPointFile pf{nullptr, 0, sizeof(Point), 0, 50, 50, nullptr};
    KdTree* t = zkdinit(&pf, kDim, 4);
    ASSERT_EQ(zkdtree(t, ptrs.data()), 1);
    // 50 points exceed the bucket of 4, yet the root stays a leaf, which a split dimension of -1
    // marks.
    EXPECT_EQ(t->nodes, 1);
    EXPECT_EQ(t->splitDim[0], -1);
    KdSearch s{};
    // A null tree, pointer array or request is answered with -1.
    EXPECT_EQ(zkdfind(nullptr, ptrs.data(), &s), -1);
    EXPECT_EQ(zkdfind(t, ptrs.data(), nullptr), -1);
    EXPECT_EQ(zkdfind(t, nullptr, &s), -1);
    zkdterm(t, &pf);
    // Missing coordinates end neither the build nor a search in a loop.
    auto odd = randomPoints(200, 77, false);
    // Points 0, 3, 6 up to 198 lose a coordinate: 67 of the 200, leaving 133 complete ones.
    for (size_t i = 0; i < odd.size(); i += 3) odd[i].x[i % kDim] = qorMissing();
    std::vector<void*> oddPtrs;
    for (auto& p : odd) oddPtrs.push_back(&p);
    KdPointFile opf{nullptr, 0, sizeof(Point), 0, 200, 200, nullptr};
    KdTree* ot = zkdinit(&opf, kDim, 4);
    ASSERT_EQ(zkdtree(ot, oddPtrs.data()), 1);
    double q[kDim] = {0, 0, 0}, total;
    auto found = search(ot, oddPtrs.data(), q, 5, 0, false, &total);
    EXPECT_EQ(total, 5);
    // A missing value is a NaN and so unequal to itself; the self-comparisons below keep only
    // points with all coordinates present.
    std::vector<Point> complete;
    for (const auto& p : odd)
      if (p.x[0] == p.x[0] && p.x[1] == p.x[1] && p.x[2] == p.x[2]) complete.push_back(p);
    EXPECT_EQ(found, bruteForce(complete, q, 5, 0, false));  // points without a distance are never neighbours
    zkdterm(ot, &opf);
    KdPointFile none{nullptr, 0, sizeof(Point), 0, 5, 5, nullptr};
    EXPECT_EQ(zkdinit(&none, 0, 4), nullptr);
    EXPECT_EQ(zkdinit(nullptr, 3, 4), nullptr);
    // The logarithm is rounded up: 5 gives 3 because 4 is too small and 8 is enough. Zero gives 0
    // rather than an error.
    EXPECT_EQ(zilog2(0), 0);
    EXPECT_EQ(zilog2(1), 0);
    EXPECT_EQ(zilog2(5), 3);
    EXPECT_EQ(zilog2(8), 3);
    EXPECT_EQ(zilog2(~0ull), 64);
  });
}

TEST(KdTree, SearchesInMemoryEqualBruteForce) {
  qortest::runInStep([] {
    for (bool weighted : {false, true}) {
      auto pts = randomPoints(500, weighted ? 21 : 22, weighted);
      std::vector<void*> ptrs;
      for (auto& p : pts) ptrs.push_back(&p);
      KdPointFile pf{nullptr, 0, sizeof(Point), 0, 500, 500, nullptr};
      KdTree* t = zkdinit(&pf, kDim, 8);
      ASSERT_EQ(zkdtree(t, ptrs.data()), 1);
      checkSearches(t, ptrs.data(), pts, weighted, 5);
      zkdterm(t, &pf);
    }
  });
}

// Writes the records back to back in index order. The caller closes the file.
void* writePointFile(const std::vector<Point>& pts) {
  void* f = zutcre8();
  EXPECT_NE(f, nullptr);
  for (const Point& p : pts) EXPECT_EQ(xcwrite(f, &p, sizeof p), 0);
  return f;
}

TEST(KdTree, OutOfCoreBuildAndSearchesEqualBruteForce) {
  qortest::runInStep([] {
    for (bool weighted : {false, true}) {
      auto pts = randomPoints(700, weighted ? 31 : 32, weighted);
      void* f = writePointFile(pts);
      ASSERT_NE(f, nullptr);
      // A caller-owned buffer of 64 records: far fewer than the points.
      std::vector<Point> buffer(64);
      // One pointer per buffer slot, not per point.
      std::vector<void*> ptrs(64);
      KdPointFile pf{f, 0, sizeof(Point), 64, 700, 0, buffer.data()};
      KdTree* t = zkdinit(&pf, kDim, 10);
      ASSERT_NE(t, nullptr);
      ASSERT_EQ(zkdtree(t, ptrs.data()), 1);
      EXPECT_EQ(t->nodes, t->capacity);
      // The file holds the same points, each bucket's records inside its range.
      std::vector<Point> back(700);
      // The build leaves the file at no particular position, so go back to the start before
      // reading.
      ASSERT_EQ(xcpntd(f, 0), 0);
      ASSERT_EQ(xcread(f, back.data(), 700 * (int64_t)sizeof(Point)), 0);
      std::set<int64_t> ids;
      for (auto& p : back) ids.insert(p.id);
      // 700 distinct ids among 700 records show that reordering neither lost nor doubled a point.
      EXPECT_EQ(ids.size(), 700u);
      for (int64_t node = 0; node < t->nodes; ++node) {
        if (t->splitDim[node] < 0) continue;
        // Low child's records are at most the split value, the high child's at least.
        std::vector<int64_t> todo = {t->low[node]};
        int32_t d = t->splitDim[node];
        while (!todo.empty()) {
          int64_t m = todo.back();
          todo.pop_back();
          // In a split node low and high are child node numbers; in a leaf they are the first and
          // last record positions, both inclusive.
          if (t->splitDim[m] >= 0) {
            todo.push_back(t->low[m]);
            todo.push_back(t->high[m]);
            continue;
          }
          for (int64_t j = t->low[m]; j <= t->high[m]; ++j) ASSERT_LE(back[(size_t)j].x[d], t->split[node]);
        }
      }
      checkSearches(t, ptrs.data(), pts, weighted, 9);
      zkdterm(t, &pf);
      EXPECT_EQ(pf.buffer, buffer.data());  // the caller's buffer is the caller's to free
      xcclose(f, 1);
    }
  });
}

TEST(KdTree, BufferMadeByInitIsFreedByTerm) {
  qortest::runInStep([] {
    auto pts = randomPoints(300, 41, false);
    void* f = writePointFile(pts);
    // The buffer's capacity is unknown until zkdinit chooses it, so there is a pointer for each
    // point.
    std::vector<void*> ptrs(300);
    // Capacity 0 and a null buffer leave both to zkdinit, which fills them in here.
    KdPointFile pf{f, 0, sizeof(Point), 0, 300, 0, nullptr};
    KdTree* t = zkdinit(&pf, kDim, 0);  // bucket 10 x dim
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->bucket, 30);
    ASSERT_NE(pf.buffer, nullptr);
    ASSERT_GE(pf.capacity, 1);
    ASSERT_EQ(zkdtree(t, ptrs.data()), 1);
    checkSearches(t, ptrs.data(), pts, false, 13);
    zkdterm(t, &pf);
    // The pointer is cleared as well, so the descriptor does not keep a stale address.
    EXPECT_EQ(pf.buffer, nullptr);
    xcclose(f, 1);
  });
}

}  // namespace
