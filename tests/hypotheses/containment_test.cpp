// Containment codes of effects by their variable lists, the numeric span test
// of effects with constructed components and the cache of the information
// record; the effect hierarchy.
#include <gtest/gtest.h>

#include "hyp_fixture.h"
#include "qor/hypotheses/containment.h"
#include "qor/hypotheses/hierarchy.h"

namespace {

struct Lists {
  levtest::Table table;
  levtest::Levelization L;
  Lists() {
    table.columns.resize(3);
    table.columns[0].name = "a";
    table.columns[1].name = "b";
    table.columns[2].name = "x";
    L.Build(table, {"a", "b"}, {"x"}, {},
            {{"a"}, {"a", "b"}, {"b", "a"}, {"b", "(", "a"}, {"a", "x"}, {"x"}, {"x", "a"}, {"x", "x"}});
  }
  const LevelizeEffect* E(int32_t k) const { return &L.effects[k]; }
};

TEST(Containment, CodesFromVariableLists) {
  Lists s;
  enum { I, A, AB, BA, BinA, AX, X, XA, XX };
  const struct {
    int first, second, code;
  } cases[] = {
      {A, AB, -1}, {AB, A, 1}, {AB, BA, 0}, {BinA, AB, 0}, {AX, A, 999}, {X, XA, -1},
      {A, A, 0},   {I, A, -1}, {X, XX, 999}, {I, X, 999},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zlevefc(s.E(c.first), s.E(c.second)), c.code) << c.first << " " << c.second;
}

// Two constructed effects over the columns of a small design: effect 1 spans
// columns 0 and 1, effect 2 columns 2 and 3 with the same span, effect 3 the
// column 4 outside it; a lag effect and the intercept-like effect.
TEST(Containment, TheNumericTestAndTheCache) {
  qortest::runInStep([&] {
    LevelizeModel m{};
    LevelizeEft efts[4] = {};
    efts[0].type = efts[1].type = efts[2].type = QOR_EFT_COLLECTION;
    efts[3].type = QOR_EFT_LAG;
    m.eftCount = 4;
    m.efts = efts;
    int32_t comps[4] = {0, 1, 2, 3};
    LevelizeEffect e[5] = {};
    for (int k = 1; k < 5; k++) {
      e[k].eftCount = 1;
      e[k].efts = &comps[k - 1];
      e[k].eftTable = &m;
    }
    e[1].firstColumn = 0, e[1].columnCount = 2;
    e[2].firstColumn = 2, e[2].columnCount = 2;
    e[3].firstColumn = 4, e[3].columnCount = 1;
    e[4].firstColumn = 5, e[4].columnCount = 1;
    e[0].firstColumn = 6, e[0].columnCount = 1;
    m.effectCount = 5;
    m.effects = e;
    m.columnCount = 7;
    // X rows: c0, c1, c0 + c1, c0 - c1, independent, lag, ones.
    const double X[4][7] = {{1, 0, 1, 1, 1, 1, 1}, {0, 1, 1, -1, 0, 2, 1}, {1, 0, 1, 1, 0, 0, 1}, {0, 1, 1, -1, 0, 1, 1}};
    std::vector<double> xpx(28, 0.0);
    for (int i = 0; i < 7; i++)
      for (int j = 0; j <= i; j++)
        for (int r = 0; r < 4; r++) xpx[zisub(i, j)] += X[r][i] * X[r][j];
    EXPECT_EQ(EFTContain(&e[1], &e[2], nullptr), 999);
    EXPECT_EQ(zlevefc(&e[1], &e[2]), 999);  // no record yet
    MemPool* pool = xmpoolc(0, 4096, 0);
    ASSERT_EQ(zlevefi(&m, xpx.data(), 7, 0, pool), 0);
    ASSERT_NE(e[1].containInfo, nullptr);
    EXPECT_EQ(e[1].containInfo, e[4].containInfo);
    EXPECT_EQ(e[0].containInfo, nullptr);
    EXPECT_EQ(EFTContain(&e[1], &e[2], e[1].containInfo), 0);
    EXPECT_EQ(EFTContain(&e[1], &e[3], e[1].containInfo), 999);
    EXPECT_EQ(zlevefc(&e[1], &e[2]), 0);
    // The lag effect contains the effect without variables.
    EXPECT_EQ(zlevefc(&e[4], &e[0]), 1);
    EXPECT_EQ(zlevefc(&e[0], &e[4]), -1);
    // The cache stores each code with its mirror and never hands back the unknown mark.
    int32_t** cache = e[1].containInfo->cache;
    EXPECT_EQ(cache[4][0], ZLEV_CONTAIN_UNKNOWN);
    EXPECT_EQ(zlevEffectCompareCached(&m, 4, 0), 1);
    EXPECT_EQ(cache[4][0], 1);
    EXPECT_EQ(cache[0][4], -1);
    EXPECT_EQ(zlevEffectCompareCached(&m, 0, 4), -1);
    EXPECT_EQ(zlevEffectCompareCached(&m, 1, 3), 999);
    EXPECT_EQ(cache[3][1], 999);
    zleveft(&m);
    for (auto& x : e) EXPECT_EQ(x.containInfo, nullptr);
    xmpoold(pool);
  });
}

HierarchyRequest Request(levtest::Levelization& L, MemPool* pool, int32_t rule, int32_t selector,
                         std::vector<int32_t>* by, std::vector<int32_t>* has, std::vector<int32_t*>* ing,
                         std::vector<int32_t*>* ed) {
  const size_t E = L.effects.size();
  by->assign(E, 0);
  has->assign(E, 0);
  ing->assign(E, nullptr);
  ed->assign(E, nullptr);
  return HierarchyRequest{&L.h, pool, nullptr, 1, rule, selector, by->data(), has->data(), ing->data(), ed->data()};
}

TEST(Hierarchy, ContainedAndContainingLists) {
  qortest::runInStep([&] {
    Lists s;
    MemPool* pool = xmpoolc(0, 4096, 0);
    enum { I, A, AB, BA, BinA, AX, X, XA, XX };
    std::vector<int32_t> by, has;
    std::vector<int32_t*> ing, ed;
    HierarchyRequest q = Request(s.L, pool, 1, 0, &by, &has, &ing, &ed);
    ASSERT_EQ(zlevhier(&q), 0);
    EXPECT_EQ(by[I], 0);
    EXPECT_EQ(has[I], 0);  // the intercept takes no part
    ASSERT_EQ(has[AB], 1);
    EXPECT_EQ(ed[AB][0], A);
    ASSERT_EQ(by[A], 5);  // a*b, b*a, b(a), a*x, x*a
    EXPECT_EQ(std::vector<int32_t>(ing[A], ing[A] + 5), (std::vector<int32_t>{AB, BA, BinA, AX, XA}));
    ASSERT_EQ(has[XX], 1);  // x*x contains x under the all-variables rule
    EXPECT_EQ(ed[XX][0], X);
    // Effects without CLASS variables are unrelated under the CLASS rule.
    HierarchyRequest c = Request(s.L, pool, 2, 0, &by, &has, &ing, &ed);
    ASSERT_EQ(zlevhier(&c), 0);
    EXPECT_EQ(has[XX], 0);
    EXPECT_EQ(by[A], 5);
    // Rule 0 works only with selector 3.
    HierarchyRequest none = Request(s.L, pool, 0, 1, &by, &has, &ing, &ed);
    ASSERT_EQ(zlevhier(&none), 0);
    EXPECT_EQ(by[A], 0);
    HierarchyRequest three = Request(s.L, pool, 0, 3, &by, &has, &ing, &ed);
    ASSERT_EQ(zlevhier(&three), 0);
    EXPECT_EQ(has[XX], 1);
    xmpoold(pool);
  });
}

// A polynomial component in x compares as the variable x.
TEST(Hierarchy, APolynomialInXIsTheEffectX) {
  qortest::runInStep([&] {
    Lists s;
    LevelizeEft poly{};
    poly.type = QOR_EFT_POLYNOMIAL;
    int32_t xVar = 0;
    poly.contCount = 1;
    poly.contVars = &xVar;
    s.L.model.eftCount = 1;
    s.L.model.efts = &poly;
    int32_t comp = 0;
    LevelizeEffect p{};
    p.eftCount = 1;
    p.efts = &comp;
    p.name = const_cast<char*>("p");
    s.L.effects.push_back(p);
    s.L.model.effects = s.L.effects.data();
    s.L.model.effectCount = (int32_t)s.L.effects.size();
    const int32_t P = s.L.model.effectCount - 1, X = 6, XX = 8;
    MemPool* pool = xmpoolc(0, 4096, 0);
    std::vector<int32_t> by, has;
    std::vector<int32_t*> ing, ed;
    HierarchyRequest q = Request(s.L, pool, 1, 0, &by, &has, &ing, &ed);
    ASSERT_EQ(zlevhier(&q), 0);
    ASSERT_EQ(has[XX], 2);
    EXPECT_EQ(std::vector<int32_t>(ed[XX], ed[XX] + 2), (std::vector<int32_t>{X, P}));
    EXPECT_EQ(has[P], 0);
    EXPECT_EQ(has[X], 0);
    xmpoold(pool);
  });
}

}  // namespace
