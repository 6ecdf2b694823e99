// Storage from triplets, the minimum-degree order and the symbolic factors.
#include <gtest/gtest.h>

#include "sparse_fixtures.h"

using namespace sparsetest;

namespace {

// Pattern from a list of edges, unit-free values (diagonal n, off-diagonal -1).
Dense graph(int64_t n, const std::vector<std::pair<int64_t, int64_t>>& edges) {
  Dense A(n);
  for (int64_t i = 0; i < n; i++) A(i, i) = (double)n;
  for (auto e : edges) A(e.first, e.second) = A(e.second, e.first) = -1.0;
  return A;
}

struct MdgRun {
  int64_t result, capacity;
  std::vector<int64_t> order, position;
};
MdgRun runOrdering(const Stored& s, int64_t capacity) {
  MdgRun r;
  const size_t n = (size_t)std::max<int64_t>(s.n, 1);
  r.order.assign(n, -7);
  r.position.assign(n, -7);
  std::vector<int64_t> degree(n), head(n), node((size_t)std::max<int64_t>(capacity, 1)), next(node.size());
  r.capacity = capacity;
  r.result = zslumdg(s.n, &r.capacity, s.index.data(), r.order.data(), r.position.data(), degree.data(),
                     head.data(), node.data(), next.data(), 0);
  return r;
}

// The pattern of the dense Cholesky factor of P A P' (values as given).
std::vector<int64_t> densePattern(const Dense& A, const std::vector<int64_t>& order) {
  Dense R;
  EXPECT_TRUE(denseCholesky(permuted(A, order), R));
  std::vector<int64_t> F((size_t)A.n + 1);
  F[0] = A.n + 1;
  for (int64_t s = 0; s < A.n; s++) {
    for (int64_t t = s + 1; t < A.n; t++)
      if (R(s, t) != 0.0) F.push_back(t);
    F[s + 1] = (int64_t)F.size();
  }
  return F;
}

std::vector<int64_t> leftLookingStructure(const Stored& s, const std::vector<int64_t>& order) {
  std::vector<int64_t> position((size_t)s.n), work((size_t)s.n + 1);
  std::vector<int64_t> F((size_t)(s.n * (s.n + 1) / 2 + s.n + 1));
  int64_t cap = (int64_t)F.size();
  EXPECT_EQ(zslusfp(s.n, &cap, s.index.data(), order.data(), position.data(), work.data(), F.data()), 0);
  F.resize((size_t)cap);
  return F;
}

}  // namespace

TEST(SparseOrdering, EdgeCases) {
  {  // n = 0 touches nothing.
    Stored s;
    s.index = {1};
    MdgRun r = runOrdering(s, 5);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.capacity, 5);
    EXPECT_EQ(r.order[0], -7);
    EXPECT_EQ(r.position[0], -7);
  }
  {  // Diagonal: natural order, capacity 2n+1, then n+1 from the symbolic factor.
    Stored s = toStored(graph(5, {}));
    Structure st = analyse(s);
    EXPECT_EQ(st.order, (std::vector<int64_t>{0, 1, 2, 3, 4}));
    MdgRun r = runOrdering(s, 20);
    EXPECT_EQ(r.capacity, 11);
    EXPECT_EQ((int64_t)st.F.size(), 6);
  }
  {  // Star with centre 0: leaves first, centre last, no fill.
    Stored s = toStored(graph(6, {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}}));
    Structure st = analyse(s);
    EXPECT_EQ(st.order, (std::vector<int64_t>{1, 2, 3, 4, 5, 0}));
    EXPECT_EQ((int64_t)st.F.size(), 7 + 5);
  }
  {  // Capacity one entry short of the initial lists, then short of the fill of step 1.
    Stored s = toStored(graph(5, {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {1, 4}}));
    const int64_t initial = 2 * s.nnz() + 1;
    MdgRun shortInitial = runOrdering(s, initial - 1);
    EXPECT_EQ(shortInitial.result, 1);
    EXPECT_EQ(shortInitial.capacity, initial - 1);
    // Step 0 eliminates the leaf 4 (no fill); step 1 eliminates 0 and links 1 and 3.
    MdgRun shortFill = runOrdering(s, initial);
    EXPECT_EQ(shortFill.result, -2);
    EXPECT_EQ(shortFill.capacity, initial);
    MdgRun enough = runOrdering(s, initial + 2);
    EXPECT_EQ(enough.result, 0);
    EXPECT_EQ(enough.order[0], 4);
    EXPECT_EQ(enough.order[1], 0);
  }
  {  // Given identity order: upper triangle plus natural-order fill, both symbolic routines alike.
    Dense A = graph(5, {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {1, 4}});
    Stored s = toStored(A);
    std::vector<int64_t> identity{0, 1, 2, 3, 4};
    Structure st = analyse(s, &identity);
    EXPECT_EQ(st.position, identity);
    // Eliminating 0 links 1 and 3; eliminating 1 then links 3 and 4 as well as 2.
    std::vector<int64_t> expected{6, 8, 11, 13, 14, 14, 1, 3, 2, 3, 4, 3, 4, 4};
    EXPECT_EQ(st.F, expected);
    EXPECT_EQ(leftLookingStructure(s, identity), expected);
  }
}

TEST(SparseOrdering, SymbolicFactorsAgreeWithDenseCholeskyPattern) {
  struct Case {
    const char* name;
    Dense A;
  };
  std::vector<Case> cases;
  cases.push_back({"laplacian 20x20", laplacian(20)});
  cases.push_back({"penicillin", penicillin()});
  const double densities[] = {0.01, 0.02, 0.05};
  for (int k = 0; k < 3; k++) cases.push_back({"random order 200", randomSparse(200, densities[k], 11 + k)});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Random values on the pattern: the dense factor then has no accidental zeros.
    Dense V = c.A;
    std::mt19937_64 g(5);
    std::uniform_real_distribution<double> u(0.1, 1.0);
    for (int64_t i = 0; i < V.n; i++)
      for (int64_t j = i + 1; j < V.n; j++)
        if (V(i, j) != 0.0) V(i, j) = V(j, i) = -u(g);
    for (int64_t i = 0; i < V.n; i++) {
      double s = 1.0;
      for (int64_t j = 0; j < V.n; j++) s += i == j ? 0.0 : std::fabs(V(i, j));
      V(i, i) = s;
    }
    Stored s = toStored(V);
    Structure st = analyse(s);
    for (int64_t i = 0; i < s.n; i++) EXPECT_EQ(st.order[st.position[i]], i);
    EXPECT_EQ(leftLookingStructure(s, st.order), st.F);
    EXPECT_EQ(densePattern(V, st.order), st.F);
  }
}

TEST(SparseStorage, TripletConversionResults) {
  // 3 x 3 with (1,0) and (2,1): first >= second, stored in row second.
  const std::vector<int64_t> first{0, 1, 1, 2, 2}, second{0, 0, 1, 1, 2};
  const std::vector<double> vals{4, -1, 5, -2, 6};
  std::vector<int64_t> index(4 + 5);
  std::vector<double> sa(4 + 2 * 5);
  EXPECT_EQ(zslucon(2, 1, 3, 5, first.data(), second.data(), vals.data(), index.data(), sa.data()), 0);
  EXPECT_EQ(std::vector<int64_t>(index.begin(), index.begin() + 6), (std::vector<int64_t>{4, 5, 6, 6, 1, 2}));
  EXPECT_EQ(std::vector<double>(sa.begin(), sa.begin() + 6), (std::vector<double>{4, 5, 6, 2, -1, -2}));

  struct Case {
    const char* name;
    int32_t mode;
    std::vector<int64_t> first, second;
    std::vector<double> values;
    int64_t expected;
  };
  const Case cases[] = {
      {"first below second", 2, {0, 1}, {0, 2}, {1, 1}, 1},
      {"same entry twice", 2, {0, 2, 2}, {0, 0, 0}, {1, 1, 1}, 2},
      {"zero diagonal of a row with entries", 2, {0, 1, 1, 2}, {0, 1, 0, 2}, {0, 2, 3, 1}, -1},
      {"zero diagonal of an empty row passes", 2, {0, 1, 2}, {0, 0, 2}, {1, 3, 1}, 0},
      {"structure only", 0, {1, 2}, {0, 1}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> idx(4 + c.first.size());
    std::vector<double> s(4 + 2 * c.first.size(), 9.0);
    EXPECT_EQ(zslucon(c.mode, 1, 3, (int64_t)c.first.size(), c.first.data(), c.second.data(),
                      c.values.empty() ? nullptr : c.values.data(), idx.data(), c.mode ? s.data() : nullptr),
              c.expected);
  }
  // Mode 1 into the structure built above: a value outside it (row 2 is empty) gives 3,
  // and a zero diagonal anywhere gives -(i+1).
  const std::vector<int64_t> firstMiss{3}, secondMiss{2};
  std::vector<int64_t> idx4{5, 6, 7, 7, 7, 1, 2};  // 4 x 4: (0,1), (1,2); rows 2 and 3 empty
  std::vector<double> s4(7 + 2, 1.0);
  const double one = 7.0;
  EXPECT_EQ(zslucon(1, 1, 4, 1, firstMiss.data(), secondMiss.data(), &one, idx4.data(), s4.data()), 3);
  const std::vector<int64_t> fz{3}, sz{3};
  const double zero = 0.0;
  EXPECT_EQ(zslucon(1, 1, 4, 1, fz.data(), sz.data(), &zero, idx4.data(), s4.data()), -4);
  const std::vector<int64_t> fh{2}, sh{1};
  EXPECT_EQ(zslucon(1, 2, 4, 1, fh.data(), sh.data(), &one, idx4.data(), s4.data()), -4);
  EXPECT_EQ(s4[6], 7.0);
  EXPECT_EQ(s4[6 + 2], 7.0);
}

TEST(SparseStorage, GeneralKindSortsBothHalvesWithTheirIndices) {
  // Row 0 given in descending column order.
  const std::vector<int64_t> first{3, 2, 1, 0, 1, 2, 3}, second{0, 0, 0, 0, 1, 2, 3};
  const std::vector<double> vals{30, 20, 10, 1, 1, 1, 1};
  std::vector<int64_t> index(5 + 3);
  std::vector<double> sa(5 + 6);
  EXPECT_EQ(zslucon(2, 2, 4, 7, first.data(), second.data(), vals.data(), index.data(), sa.data()), 0);
  EXPECT_EQ(std::vector<int64_t>(index.begin() + 5, index.end()), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(std::vector<double>(sa.begin() + 5, sa.end()), (std::vector<double>{10, 20, 30, 10, 20, 30}));
  EXPECT_EQ(sa[4], 3.0);
}

namespace {

// The ordering as first written: each node's lists scanned in full for every
// new edge and the least degree found by a scan over all nodes. Quadratic,
// but plainly the definition; the ordering of the package must keep its
// choices, lists and verdicts.
int64_t scanningOrdering(int64_t n, int64_t* capacity, const int64_t* index, int64_t* order, int64_t* position,
                         int64_t* degree, int64_t* head, int64_t* entryNode, int64_t* entryNext) {
  const int64_t limit = *capacity - 1;
  for (int64_t i = 0; i < n; i++) degree[i] = head[i] = 0, position[i] = -1;
  int64_t used = 0;
  for (int64_t i = 0; i < n; i++) {
    auto append = [&](int64_t node) {
      if (used == limit) return false;
      entryNode[++used] = node;
      entryNext[used] = 0;
      if (degree[i]++ == 0)
        head[i] = used;
      else
        entryNext[used - 1] = used;
      return true;
    };
    for (int64_t k = index[i]; k < index[i + 1]; k++)
      if (!append(index[k])) return 1;
    for (int64_t j = 0; j < n; j++)
      for (int64_t k = index[j]; k < index[j + 1]; k++)
        if (index[k] == i && !append(j)) return 1;
  }
  for (int64_t s = 0; s < n; s++) {
    int64_t p = 0, best = (int64_t)1 << 53;
    for (int64_t i = 0; i < n; i++)
      if (degree[i] < best) best = degree[i], p = i;
    position[p] = s;
    for (int64_t ea = head[p]; ea != 0; ea = entryNext[ea]) {
      const int64_t a = entryNode[ea];
      if (position[a] != -1) continue;
      for (int64_t eb = head[p]; eb != 0; eb = entryNext[eb]) {
        const int64_t b = entryNode[eb];
        if (b == a || position[b] != -1) continue;
        bool present = false;
        for (int64_t e = head[a]; e != 0 && !present; e = entryNext[e]) present = entryNode[e] == b;
        if (present) continue;
        if (used == limit) return -(s + 1);
        entryNode[++used] = b;
        entryNext[used] = head[a];
        head[a] = used;
        degree[a]++;
      }
    }
    degree[p] += n;
  }
  for (int64_t i = 0; i < n; i++) degree[i] -= n;
  for (int64_t k = 0; k < n; k++) order[position[k]] = k;
  return 0;
}

}  // namespace

TEST(SparseOrdering, KeepsTheOrderAndListsOfTheListScanningForm) {
  struct Case {
    const char* name;
    Stored s;
  };
  std::vector<Case> cases = {{"grid 7 x 7", laplacianStored(7)},
                             {"grid 20 x 20", laplacianStored(20)},
                             {"grid 31 x 31", laplacianStored(31)},
                             // the last quarter of the nodes renumbered twice as they go
                             {"grid 45 x 45", laplacianStored(45)},
                             {"random, dense", toStored(randomSparse(60, 0.2, 5))},
                             {"random, sparse", toStored(randomSparse(300, 0.01, 9))}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t n = c.s.n;
    // A roomy capacity, then one too small for the fill (the verdict names
    // the step), then one too small for the first lists.
    for (int64_t capacity : {(int64_t)200000, c.s.nnz() * 2 + 5, c.s.nnz()}) {
      std::vector<int64_t> o1(n), p1(n), d1(n), h1(n), e1(capacity), x1(capacity);
      std::vector<int64_t> o2(n), p2(n), d2(n), h2(n), e2(capacity), x2(capacity);
      int64_t c1 = capacity, c2 = capacity;
      const int64_t want = scanningOrdering(n, &c1, c.s.index.data(), o1.data(), p1.data(), d1.data(), h1.data(),
                                            e1.data(), x1.data());
      const int64_t got = zslumdg(n, &c2, c.s.index.data(), o2.data(), p2.data(), d2.data(), h2.data(), e2.data(),
                                  x2.data(), 0);
      ASSERT_EQ(got, want) << "capacity " << capacity;
      if (want != 0) continue;
      EXPECT_EQ(o2, o1);
      EXPECT_EQ(d2, d1);
      EXPECT_EQ(h2, h1);
      EXPECT_EQ(e2, e1);
      EXPECT_EQ(x2, x1);
    }
  }
}

namespace {

// Lists grown as the driver grows them: fresh arrays that hold only the
// entries the ordering says it wrote (the rest poisoned), or a refusal after
// a given number of growths.
struct GrowingLists {
  std::vector<std::vector<int64_t>> kept;  // every array handed out stays alive
  int growths = 0, refuseAfter = 1 << 30;
};

int32_t growPoisoned(void* context, int64_t used, int64_t least, int64_t** node, int64_t** next,
                     int64_t* capacity) {
  GrowingLists* g = static_cast<GrowingLists*>(context);
  if (g->growths == g->refuseAfter) return 1;
  g->growths++;
  int64_t cap = *capacity;
  while (cap < least) cap *= 2;
  for (int64_t** list : {node, next}) {
    std::vector<int64_t> fresh((size_t)cap, -999999);
    std::copy(*list, *list + used + 1, fresh.begin());
    g->kept.push_back(std::move(fresh));
    *list = g->kept.back().data();
  }
  *capacity = cap;
  return 0;
}

}  // namespace

TEST(SparseOrdering, GrowingListsKeepTheOrderListsAndVerdicts) {
  struct Case {
    const char* name;
    Stored s;
    int32_t given;
  };
  std::vector<Case> cases = {{"grid 20 x 20", laplacianStored(20), 0},
                             {"grid 45 x 45 (dense tail renumbered)", laplacianStored(45), 0},
                             {"random, sparse", toStored(randomSparse(300, 0.01, 9)), 0},
                             {"grid 20 x 20, given reversed order", laplacianStored(20), 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t n = (size_t)c.s.n;
    std::vector<int64_t> given(n);
    for (size_t i = 0; i < n; i++) given[i] = (int64_t)(n - 1 - i);
    // The lists of one roomy call.
    const int64_t roomy = 200000;
    std::vector<int64_t> o1 = given, p1(n), d1(n), h1(n), e1(roomy), x1(roomy);
    int64_t c1 = roomy;
    ASSERT_EQ(zslumdg(c.s.n, &c1, c.s.index.data(), o1.data(), p1.data(), d1.data(), h1.data(), e1.data(),
                      x1.data(), c.given),
              0);
    int64_t used = 0;
    for (int64_t d : d1) used += d;
    // Grown from one entry, and from the driver's start of twice the index.
    for (int64_t start : {(int64_t)1, 2 * (int64_t)c.s.index.size()}) {
      GrowingLists g;
      std::vector<int64_t> e2((size_t)start, -5), x2((size_t)start, -5), o2 = given, p2(n), d2(n), h2(n);
      int64_t *node = e2.data(), *next = x2.data(), cap = start, factorLength = -1;
      ASSERT_EQ(zslumdgGrowing(c.s.n, &cap, &factorLength, c.s.index.data(), o2.data(), p2.data(), d2.data(),
                               h2.data(), &node, &next, c.given, growPoisoned, &g),
                0);
      EXPECT_GT(g.growths, 0);
      EXPECT_EQ(factorLength, c1);
      EXPECT_GT(cap, used);
      EXPECT_EQ(o2, o1);
      EXPECT_EQ(p2, p1);
      EXPECT_EQ(d2, d1);
      EXPECT_EQ(h2, h1);
      EXPECT_TRUE(std::equal(node + 1, node + used + 1, e1.begin() + 1));
      EXPECT_TRUE(std::equal(next + 1, next + used + 1, x1.begin() + 1));
    }
    // A refused growth gives the verdict of the fixed capacity it stopped at:
    // 1 within the first lists, the step otherwise.
    for (int refuse : {0, 1}) {
      GrowingLists g;
      g.refuseAfter = refuse;
      const int64_t start = refuse == 0 ? c.s.nnz() : 2 * c.s.nnz() + 2;
      std::vector<int64_t> e2((size_t)start), x2((size_t)start), o2 = given, p2(n), d2(n), h2(n);
      int64_t *node = e2.data(), *next = x2.data(), cap = start, factorLength = -1;
      const int64_t got = zslumdgGrowing(c.s.n, &cap, &factorLength, c.s.index.data(), o2.data(), p2.data(),
                                         d2.data(), h2.data(), &node, &next, c.given, growPoisoned, &g);
      std::vector<int64_t> e3((size_t)cap), x3((size_t)cap), o3 = given, p3(n), d3(n), h3(n);
      int64_t c3 = cap;
      const int64_t want = zslumdg(c.s.n, &c3, c.s.index.data(), o3.data(), p3.data(), d3.data(), h3.data(),
                                   e3.data(), x3.data(), c.given);
      EXPECT_NE(want, 0);
      EXPECT_EQ(got, want) << "refused after " << refuse << " growths";
      EXPECT_EQ(factorLength, -1);
      if (refuse == 0) {
        EXPECT_EQ(got, 1);
      }
    }
  }
}
