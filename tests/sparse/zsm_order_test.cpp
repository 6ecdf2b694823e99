// The minimum-degree order against its step-by-step oracle, and the selected-
// inverse diagonal, the trace of A^-B and the sparse B A B' against the
// operations written out as described (one substitution per column or row).
#include <fstream>
#include <map>
#include <sstream>

#include "md_oracle.h"
#include "zsm_fixtures.h"

using namespace zsmtest;

namespace {

std::vector<int64_t> closedRowStart(const ZsmMatrix& m) {
  return std::vector<int64_t>(m.rowStart, m.rowStart + m.nRows + 1);
}
std::vector<int64_t> closedCols(const ZsmMatrix& m) { return std::vector<int64_t>(m.colIndex, m.colIndex + m.nStored); }

void expectOracleOrder(int64_t n, const std::vector<Entry>& e) {
  ZsmMatrix m{};
  symmetricAvl(&m, n, e);
  const std::vector<int64_t> expected = quotientGraphMinimumDegree(n, closedRowStart(m), closedCols(m));
  ASSERT_EQ(zsmmd(&m), 0);
  ASSERT_EQ(m.stage, ZSM_STAGE_ORDERED);
  const std::vector<int64_t> got(m.perm, m.perm + n);
  EXPECT_EQ(got, expected);
  for (int64_t k = 0; k < n; k++) ASSERT_EQ(m.invPerm[m.perm[k]], k);
  zsmdelete(&m);
}

bool readReference(const std::string& name, int64_t* n, std::vector<Entry>* e) {
  std::ifstream in(qortest::sharedPath("reference/tarnvel-cov/sparse/" + name + ".csv"));
  if (!in) return false;
  std::string line;
  std::getline(in, line);
  *n = 0;
  while (std::getline(in, line)) {
    Entry x;
    if (std::sscanf(line.c_str(), "%lld,%lld,%lf", (long long*)&x.i, (long long*)&x.j, &x.v) != 3) continue;
    e->push_back(x);
    *n = std::max(*n, x.j + 1);
  }
  return true;
}

}  // namespace

TEST(MinimumDegree, EqualsTheOracleOnRandomPatterns) {
  struct Case {
    int64_t n;
    double density;
    int denseRows, parts;
  };
  const Case cases[] = {{50, 0.05, 0, 1},    {50, 0.001, 0, 1},  {200, 0.02, 2, 1},  {500, 0.01, 0, 3},
                        {800, 0.005, 3, 2},  {1500, 0.002, 1, 1}, {2000, 0.001, 0, 4}, {3000, 0.001, 2, 1},
                        {3000, 0.003, 0, 5}, {400, 0.05, 1, 1}};
  uint64_t seed = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " density=" << c.density << " dense=" << c.denseRows
                                    << " parts=" << c.parts);
    qortest::runInStep([&] { expectOracleOrder(c.n, randomPattern(c.n, c.density, c.denseRows, c.parts, seed++)); });
  }
}

TEST(MinimumDegree, EqualsTheOracleOnTheReferenceCases) {
  for (const char* name : {"tridiag3", "lap20", "lap100", "penicillin", "crossed_singular", "glmm2k"}) {
    SCOPED_TRACE(name);
    int64_t n;
    std::vector<Entry> e;
    if (!readReference(name, &n, &e)) GTEST_SKIP() << "reference folder not present";
    qortest::runInStep([&] { expectOracleOrder(n, e); });
  }
}

namespace {

// The pattern of Z'Z + I for two crossed factors of a and b levels over obs
// observations, optionally with links among the b levels (a third factor
// that joins them): few long rows, the heavy levels, among many short ones.
std::vector<Entry> crossedPattern(int64_t a, int64_t b, int64_t obs, int64_t links, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::map<int64_t, double>> rows((size_t)(a + b));
  for (int64_t r = 0; r < obs; r++) {
    const int64_t i = (int64_t)(rng() % (uint64_t)a), j = a + (int64_t)(rng() % (uint64_t)b);
    rows[i][j] += 1.0;
    rows[i][i] += 1.0;
    rows[j][j] += 1.0;
  }
  for (int64_t l = 0; l < links; l++) {
    int64_t i = a + (int64_t)(rng() % (uint64_t)b), j = a + (int64_t)(rng() % (uint64_t)b);
    if (i == j) continue;
    if (i > j) std::swap(i, j);
    rows[i][j] += 1.0;
    rows[i][i] += 1.0;
    rows[j][j] += 1.0;
  }
  std::vector<Entry> e;
  for (int64_t i = 0; i < a + b; i++) {
    rows[i][i] += 1.0;
    for (auto& c : rows[i]) e.push_back({i, c.first, c.second});
  }
  return e;
}

}  // namespace

TEST(MinimumDegree, EqualsTheOracleOnCrossedDesignsWithHeavyLevels) {
  struct Case {
    int64_t a, b, obs, links;
  };
  // Heavy levels alone; heavy levels linked among themselves (pairs of long
  // lists inside one boundary); a few very heavy levels; levels that are
  // eliminated early because few observations reach them.
  const Case cases[] = {{3000, 60, 15000, 0}, {2000, 40, 10000, 300}, {4000, 8, 12000, 20}, {300, 200, 900, 50}};
  uint64_t seed = 31;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " x " << c.b << " levels, " << c.obs << " observations, " << c.links
                                    << " links");
    qortest::runInStep([&] { expectOracleOrder(c.a + c.b, crossedPattern(c.a, c.b, c.obs, c.links, seed++)); });
  }
}

TEST(MinimumDegree, SmallCasesOfTheirOwn) {
  qortest::runInStep([] {
    // No off-diagonal element: reverse row order. Tridiagonal of order 3: (2, 1, 0), no fill.
    ZsmMatrix d{}, t{};
    symmetricAvl(&d, 4, {{0, 0, 1}, {1, 1, 2}, {2, 2, 3}, {3, 3, 4}});
    ASSERT_EQ(zsmfact(&d, 0), 0);
    EXPECT_EQ(std::vector<int64_t>(d.perm, d.perm + 4), (std::vector<int64_t>{3, 2, 1, 0}));
    symmetricAvl(&t, 3, {{0, 0, 2}, {0, 1, -1}, {1, 1, 2}, {1, 2, -1}, {2, 2, 2}});
    ASSERT_EQ(zsmfact(&t, 0), 0);
    EXPECT_EQ(std::vector<int64_t>(t.perm, t.perm + 3), (std::vector<int64_t>{2, 1, 0}));
    EXPECT_EQ(t.factorRowStart[3], 2);  // no fill
    // A second ordering of a reordered matrix does nothing.
    EXPECT_EQ(zsmmd(&t), 0);
    EXPECT_EQ(t.stage, ZSM_STAGE_FACTORED);
    zsmdelete(&d);
    zsmdelete(&t);
  });
}

namespace {

// The diagonal of A^- one factor column at a time, as the column walk reads it.
std::vector<double> inverseDiagonalByColumns(const ZsmMatrix& m) {
  const int64_t n = m.nRows;
  std::vector<double> out((size_t)n, 0.0), w((size_t)n);
  for (int64_t c = n - 1; c >= 0; c--) {
    for (int64_t a = 0; a <= c; a++) w[a] = 0.0;
    if (m.factorDiag[c] > 0) {
      w[c] = std::sqrt(m.factorDiag[c]);
      out[m.perm[c]] += m.factorDiag[c];
    }
    for (int64_t a = c - 1; a >= 0; a--) {
      if (m.factorDiag[a] == 0) continue;
      double s = 0.0;
      const int64_t cnt = m.factorRowStart[a + 1] - m.factorRowStart[a];
      for (int64_t t = 0; t < cnt; t++) {
        const int64_t col = m.factorColIndex[m.factorColPtr[a] + t];
        if (col > c) break;
        s += m.factorValues[m.factorRowStart[a] + t] * w[col];
      }
      w[a] = s;
      out[m.perm[a]] += s * s;
    }
  }
  return out;
}

// Sum over rows i >= start of (A^- p_i)_i with p_i row i of B from start on.
double traceBySubstitution(ZsmMatrix* a, ZsmMatrix* b, int64_t start) {
  const int64_t n = a->nRows;
  std::vector<double> p((size_t)n), q((size_t)n);
  double sum = 0.0;
  for (int64_t i = start; i < n; i++) {
    EXPECT_EQ(zsmrow(b, i, p.data(), start), 0);
    EXPECT_EQ(zsmsubst(a, p.data(), q.data(), 1), 0);
    sum += q[i];
  }
  return sum;
}

// The closed symmetric b as a packed lower triangle by rows.
std::vector<double> packedOf(const ZsmMatrix& b) {
  const int64_t n = b.nRows;
  std::vector<double> out((size_t)(n * (n + 1) / 2), 0.0);
  for (int64_t r = 0; r < n; r++)
    for (int64_t k = b.rowStart[r]; k < b.rowStart[r + 1]; k++) {
      const int64_t c = b.colIndex[k];
      out[(size_t)(c * (c + 1) / 2 + r)] = b.closedValues[k];
    }
  return out;
}

}  // namespace

TEST(SelectedInverse, DiagonalAndTraceEqualTheColumnAndRowSolves) {
  struct Case {
    const char* what;
    int64_t n;
    std::vector<Entry> e;
  };
  std::vector<Case> cases;
  cases.push_back({"random 60", 60, randomPattern(60, 0.05, 1, 1, 3)});
  cases.push_back({"random 150 in parts", 150, randomPattern(150, 0.03, 0, 3, 4)});
  cases.push_back({"crossed 12 x 7 (singular)", 19, crossedZtZ(12, 7, 60, 5)});
  cases.push_back({"crossed 25 x 4 (singular)", 29, crossedZtZ(25, 4, 90, 6)});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    qortest::runInStep([&] {
      ZsmMatrix a{}, b{}, g{};
      symmetricAvl(&a, c.n, c.e);
      ASSERT_EQ(zsmfact(&a, 0), 0);
      std::vector<double> d((size_t)c.n);
      ASSERT_EQ(zsminvdiag(&a, d.data()), 0);
      const std::vector<double> ref = inverseDiagonalByColumns(a);
      for (int64_t i = 0; i < c.n; i++) EXPECT_LE(relDiff(d[i], ref[i]), 1e-12) << i;
      // B: a symmetric matrix inside the factor's pattern (A itself), one
      // outside it (a random band), and a general AVL matrix.
      std::vector<Entry> band;
      for (int64_t i = 0; i < c.n; i++) {
        band.push_back({i, i, 1.0 + (double)(i % 3)});
        if (i + 5 < c.n) band.push_back({i, i + 5, 0.25 * (double)((i % 4) - 1)});
      }
      symmetricAvl(&b, c.n, c.e);
      for (int64_t start : {0, 3}) {
        const double got = zsmtraceinvAB(&a, &b, start);
        EXPECT_LE(relDiff(got, traceBySubstitution(&a, &b, start)), 1e-12) << "A, start " << start;
      }
      if (c.n == 19 || c.n == 29) {
        EXPECT_NEAR(zsmtraceinvAB(&a, &b, 0), (double)a.rank, 1e-9);
      }
      // The same B packed: the same sum, bit for bit, without the copy.
      int32_t inPattern = -1;
      EXPECT_EQ(zsmtraceinvpacked(&a, packedOf(b).data(), c.n, &inPattern), zsmtraceinvAB(&a, &b, 0));
      EXPECT_EQ(inPattern, 1);
      zsmdelete(&b);
      symmetricAvl(&b, c.n, band);
      for (int64_t start : {0, 2})
        EXPECT_LE(relDiff(zsmtraceinvAB(&a, &b, start), traceBySubstitution(&a, &b, start)), 1e-12) << "band";
      // A band element off the factor's pattern is refused (the caller then
      // takes the copy).
      const double packedBand = zsmtraceinvpacked(&a, packedOf(b).data(), c.n, &inPattern);
      if (inPattern) EXPECT_EQ(packedBand, zsmtraceinvAB(&a, &b, 0));
      else EXPECT_TRUE(std::isnan(packedBand));
      ASSERT_EQ(zsmnew(&context(), &g, ZSM_GENERAL, ZSM_AVL), 0);
      ASSERT_EQ(zsmresize(&g, c.n, c.n), 0);
      for (int64_t i = 0; i < c.n; i++) {
        zsmassign(&g, i, (i * 7) % c.n, 0, 0.5 + (double)(i % 5));
        zsmassign(&g, i, i, 0, 1.0);
      }
      EXPECT_LE(relDiff(zsmtraceinvAB(&a, &g, 0), traceBySubstitution(&a, &g, 0)), 1e-12) << "general";
      zsmdelete(&g);
      // A general matrix with rows left empty, and one row emptied again.
      ASSERT_EQ(zsmnew(&context(), &g, ZSM_GENERAL, ZSM_AVL), 0);
      ASSERT_EQ(zsmresize(&g, c.n, c.n), 0);
      for (int64_t i = 0; i < c.n; i += 3) {
        zsmassign(&g, i, (i * 5 + 1) % c.n, 0, 1.0 + (double)(i % 4));
        zsmassign(&g, i, c.n - 1 - i, 1, -0.5);
      }
      ASSERT_EQ(zsmremove(&g, 3, (3 * 5 + 1) % c.n), 0);
      ASSERT_EQ(zsmremove(&g, 3, c.n - 4), 0);
      for (int64_t start : {0, 4})
        EXPECT_LE(relDiff(zsmtraceinvAB(&a, &g, start), traceBySubstitution(&a, &g, start)), 1e-12)
            << "general with empty rows, start " << start;
      zsmdelete(&g);
      zsmdelete(&b);
      zsmdelete(&a);
    });
  }
}

TEST(SparseQuadForm, EqualsThePairwiseForms) {
  qortest::runInStep([] {
    for (uint64_t seed : {11u, 12u}) {
      const int64_t n = 40, m = 15;
      std::vector<Entry> e = seed == 11 ? randomPattern(n, 0.08, 1, 1, seed) : crossedZtZ(25, 15, 70, seed);
      ZsmMatrix a{}, b{}, c{};
      symmetricAvl(&a, n, e);
      ASSERT_EQ(zsmnew(&context(), &b, ZSM_GENERAL, ZSM_AVL), 0);
      ASSERT_EQ(zsmresize(&b, m, n), 0);
      std::mt19937_64 rng(seed);
      for (int64_t i = 0; i < m; i++)
        for (int k = 0; k < 3; k++) zsmassign(&b, i, (int64_t)(rng() % (uint64_t)n), 0, 1.0 + (double)(rng() % 5));
      ASSERT_EQ(zsmnew(&context(), &c, ZSM_SYMMETRIC, ZSM_AVL), 0);
      ASSERT_EQ(zsmquad(&a, &b, &c, 0), 0);
      ASSERT_EQ(c.stage, ZSM_STAGE_CLOSED);
      // Every pair of rows of B against every stored pair of A.
      std::vector<double> bi((size_t)n), bj((size_t)n);
      int64_t expectedStored = 0;
      for (int64_t i = 0; i < m; i++) {
        zsmrow(&b, i, bi.data(), 0);
        for (int64_t j = i; j < m; j++) {
          zsmrow(&b, j, bj.data(), 0);
          double s = 0.0;
          for (int64_t k = 0; k < n; k++)
            for (int64_t p = a.rowStart[k]; p < a.rowStart[k + 1]; p++) {
              const int64_t t = a.colIndex[p];
              const double v = a.closedValues[p];
              s += bi[k] * v * bj[t];
              if (k != t) s += bj[k] * v * bi[t];
            }
          const bool stored = std::fabs(s) > context().dropTol;
          expectedStored += stored || i == j;
          EXPECT_LE(relDiff(zsmget(&c, i, j), stored ? s : 0.0), 1e-12) << i << "," << j;
        }
      }
      EXPECT_EQ(c.nStored, expectedStored);
      zsmdelete(&c);
      zsmdelete(&b);
      zsmdelete(&a);
    }
  });
}

TEST(SelectedInverse, FollowsEveryChangeOfTheFactor) {
  qortest::runInStep([] {
    ZsmMatrix a{}, id{};
    symmetricAvl(&a, 3, {{0, 0, 2}, {0, 1, -1}, {1, 1, 2}, {1, 2, -1}, {2, 2, 2}});
    symmetricAvl(&id, 3, {{0, 0, 1}, {1, 1, 1}, {2, 2, 1}});
    const double trace = 0.75 + 1.0 + 0.75;  // the inverse of the tridiagonal (2, -1)
    EXPECT_NEAR(zsmtraceinvAB(&a, &id, 0), trace, 1e-14);
    EXPECT_NEAR(zsmtraceinvAB(&a, &id, 0), trace, 1e-14);
    ASSERT_EQ(zsmmults(&a, 2.0), 0);
    EXPECT_NEAR(zsmtraceinvAB(&a, &id, 0), trace / 2, 1e-14);
    double d[3];
    ASSERT_EQ(zsminvdiag(&a, d), 0);
    EXPECT_NEAR(d[1], 0.5, 1e-14);
    // Filling with ones gives the singular all-ones matrix: rank 1.
    ZsmMatrix b{}, b2{}, id2{};
    symmetricAvl(&b, 2, {{0, 0, 2}, {0, 1, 1}, {1, 1, 2}});
    symmetricAvl(&b2, 2, {{0, 0, 2}, {0, 1, 1}, {1, 1, 2}});
    symmetricAvl(&id2, 2, {{0, 0, 1}, {1, 1, 1}});
    EXPECT_NEAR(zsmtraceinvAB(&b, &b2, 0), 2.0, 1e-14);
    EXPECT_TRUE(std::isnan(zsmtraceinvAB(&b, &b, 0)));  // B factored with A: no longer in assembled order
    ASSERT_EQ(zsmsetee(&b, 1.0), 0);
    ASSERT_EQ(zsmfact(&b, 0), 0);
    EXPECT_EQ(b.rank, 1);
    EXPECT_NEAR(zsmtraceinvAB(&b, &id2, 0), 1.0, 1e-14);  // the all-ones case: A^- = diag(0, 1)
    ZsmMatrix c{};
    ASSERT_EQ(zsmnew(&context(), &c, ZSM_SYMMETRIC, ZSM_AVL), 0);
    ASSERT_EQ(zsmclone(&a, &c, 0), 0);
    EXPECT_NEAR(zsmtraceinvAB(&c, &id, 0), trace / 2, 1e-14);
    for (ZsmMatrix* m : {&b, &b2, &id2}) zsmdelete(m);
    for (ZsmMatrix* m : {&a, &id, &c}) zsmdelete(m);
  });
}
