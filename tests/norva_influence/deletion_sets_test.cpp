// The set lists, tuple enumeration and ranking, and the V^-1 rows of a
// subject, against direct computations in the test.
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "influence/nrv_influence.h"
#include "qor/mempool.h"
#include "qor/status.h"

namespace {

// A pool over the C heap that counts its blocks.
struct CountingPool {
  MemPool base{};
  std::vector<std::unique_ptr<char[]>> blocks;
  CountingPool() {
    base.allocate = [](MemPool* p, int64_t size, int64_t) -> void* {
      auto* self = reinterpret_cast<CountingPool*>(p);
      self->blocks.emplace_back(new char[(size_t)size]());
      return self->blocks.back().get();
    };
  }
};

}  // namespace

TEST(DeletionSets, CombinationsInLexicographicOrder) {
  int32_t m[2];
  TupleCombination c{m, 4, 2};
  CombInit(&c);
  std::vector<std::pair<int, int>> seen{{m[0], m[1]}};
  while (CombNext(&c) == 0) seen.push_back({m[0], m[1]});
  const std::vector<std::pair<int, int>> want{{1, 2}, {1, 3}, {1, 4}, {2, 3}, {2, 4}, {3, 4}};
  EXPECT_EQ(seen, want);
  TupleCombination none{m, 4, 0};
  EXPECT_EQ(CombNext(&none), 1);
  // C(7, 3) combinations, each increasing.
  int32_t t[3];
  TupleCombination c3{t, 7, 3};
  CombInit(&c3);
  int count = 1;
  while (CombNext(&c3) == 0) {
    EXPECT_TRUE(t[0] < t[1] && t[1] < t[2] && t[2] <= 7);
    count++;
  }
  EXPECT_EQ(count, 35);
}

TEST(DeletionSets, MemberBlocksAndSubjects) {
  CountingPool pool;
  DeletionSet sets[2] = {};
  SetMember* block = nullptr;
  int32_t used = 0;
  for (int r = 0; r < 101; r++) ASSERT_EQ(AddObsToList(&pool.base, r, sets, &block, &used, 100, r % 2), 0);
  EXPECT_EQ(pool.blocks.size(), 2u);  // the 101st member starts a block
  EXPECT_EQ(sets[0].count, 51);
  EXPECT_EQ(sets[1].count, 50);
  int expect = 0;
  for (auto* s = static_cast<SetMember*>(sets[0].head); s; s = s->next, expect += 2) EXPECT_EQ(s->record, expect);
  EXPECT_EQ(expect, 102);

  // Members without a subject are listed but not counted.
  DeletionSet levels[1] = {};
  DeletionObs* nodes = nullptr;
  used = 0;
  AddLevSubList(&pool.base, 7, 3, 0, 0, levels, &nodes, &used, 100, 0);
  AddLevSubList(&pool.base, 8, -1, 1, 1, levels, &nodes, &used, 100, 0);
  AddLevSubList(&pool.base, 9, 4, 2, 0, levels, &nodes, &used, 100, 0);
  AddLevSubList(&pool.base, 10, 3, 3, 2, levels, &nodes, &used, 100, 0);
  AddLevSubList(&pool.base, 11, 3, 4, 0, levels, &nodes, &used, 100, 0);
  EXPECT_EQ(levels[0].count, 4);
  // Subject 3's usable members: positions less the skipped rows, and their
  // ordinals among all usable members (the one of subject 4 counts too).
  const int32_t skipped[5] = {0, 0, 0, 1, 1};
  int32_t index[4 * 5] = {};
  const int32_t found = LoadSubObs(static_cast<DeletionObs*>(levels[0].head), 3, index, 5, 0, skipped);
  ASSERT_EQ(found, 2);
  EXPECT_EQ(index[0], 0);
  EXPECT_EQ(index[1], 3);
  EXPECT_EQ(index[10], 0);
  EXPECT_EQ(index[11], 2);

  SubjectList list{};
  for (int s : {5, 2, 5, 9, 2}) AddSubList(&pool.base, s, &list);
  EXPECT_EQ(list.count, 3);
  std::vector<int> order;
  for (SubjectNode* n = list.head; n; n = n->next) order.push_back(n->subject);
  EXPECT_EQ(order, (std::vector<int>{5, 2, 9}));
}

// Kept tuples: largest first, a tie stays behind the one found first, the
// list holds keepCount rows and its threshold follows the last of them.
TEST(DeletionSets, RankingOfTuples) {
  InfluenceOptions o{};
  o.tupleSize = 2;
  o.statWidth = 8;
  KeptTuples kept{};
  std::vector<double> rows((size_t)(3 + 1) * (2 + 8));
  kept.rows = rows.data();
  kept.keepCount = 3;
  kept.threshold = -1;
  int32_t m[2];
  TupleCombination c{m, 10, 2};
  const int rankLd = 2 + 7;
  struct Entry {
    int a, b;
    double ld;
  } entries[] = {{1, 2, 0.5}, {1, 3, 2.0}, {1, 4, 0.5}, {2, 3, std::nan("")}, {2, 4, 3.0}, {3, 4, 0.4}, {3, 5, 0.5}};
  for (const Entry& e : entries) {
    InfluenceRow row{};
    DiagInit(&row);
    row.likDistance = e.ld;
    row.nobs = 2;
    m[0] = e.a;
    m[1] = e.b;
    CheckTuples(&kept, rankLd, &o, &row, &c, 0, 0);
  }
  ASSERT_EQ(kept.count, 3);
  EXPECT_EQ(o.skippedTuples, 1);
  const double want[3][3] = {{1, 3, 3.0}, {0, 2, 2.0}, {0, 1, 0.5}};  // positions are 0-based
  for (int r = 0; r < 3; r++) {
    EXPECT_EQ(rows[(size_t)r * 10], want[r][0]);
    EXPECT_EQ(rows[(size_t)r * 10 + 1], want[r][1]);
    EXPECT_EQ(rows[(size_t)r * 10 + rankLd], want[r][2]);
  }
  EXPECT_EQ(kept.threshold, 0.5);
}

TEST(DeletionSets, RowsOfPackedMatricesAndOfVInverse) {
  // S = [[1, 2, 4], [2, 3, 5], [4, 5, 6]] packed by rows of the lower triangle.
  const double S[] = {1, 2, 3, 4, 5, 6};
  double out[2 * 3];
  CopyRows(S, 0, 3, out, 0);
  CopyRows(S, 2, 3, out, 1);
  EXPECT_EQ(std::vector<double>(out, out + 3), (std::vector<double>{1, 2, 4}));
  EXPECT_EQ(std::vector<double>(out + 3, out + 6), (std::vector<double>{4, 5, 6}));

  // V = (Z G Z' + W^-1) sigma2 with M = Z'WZ + G^-1: the rows of V^-1 from
  // M^-1 against the dense inverse of V.
  const int n = 4, q = 2;
  const double Z[] = {1, 0, 1, 1, 1, 2, 0, 3};
  const double w[] = {1, 2, 0.5, 1};
  const double G[2][2] = {{2.0, 0.3}, {0.3, 0.5}};
  const double sigma2 = 1.7;
  double M[2][2] = {};
  const double det = G[0][0] * G[1][1] - G[0][1] * G[1][0];
  M[0][0] = G[1][1] / det;
  M[1][1] = G[0][0] / det;
  M[0][1] = M[1][0] = -G[0][1] / det;
  for (int k = 0; k < n; k++)
    for (int i = 0; i < q; i++)
      for (int j = 0; j < q; j++) M[i][j] += w[k] * Z[k * q + i] * Z[k * q + j];
  const double dm = M[0][0] * M[1][1] - M[0][1] * M[1][0];
  const double Minv[] = {M[1][1] / dm, -M[0][1] / dm, M[0][0] / dm};
  // Dense V and its inverse by Gauss-Jordan.
  double V[4][8] = {};
  for (int a = 0; a < n; a++) {
    for (int b = 0; b < n; b++) {
      double s = 0;
      for (int i = 0; i < q; i++)
        for (int j = 0; j < q; j++) s += Z[a * q + i] * G[i][j] * Z[b * q + j];
      V[a][b] = sigma2 * (s + (a == b ? 1.0 / w[a] : 0.0));
    }
    V[a][n + a] = 1;
  }
  for (int k = 0; k < n; k++) {
    const double d = V[k][k];
    for (int j = 0; j < 2 * n; j++) V[k][j] /= d;
    for (int i = 0; i < n; i++)
      if (i != k) {
        const double f = V[i][k];
        for (int j = 0; j < 2 * n; j++) V[i][j] -= f * V[k][j];
      }
  }
  const int32_t positions[] = {3, 1};
  double rowsOut[2 * 4], work[2];
  FormUpV(Z, n, q, positions, 2, Minv, rowsOut, w, sigma2, work);
  for (int t = 0; t < 2; t++)
    for (int k = 0; k < n; k++) EXPECT_NEAR(rowsOut[t * n + k], V[positions[t]][n + k], 1e-12) << t << "," << k;
  // sigma2 = 1 and no weights: W = I, unscaled.
  FormUpV(Z, n, q, positions, 1, Minv, rowsOut, nullptr, 1.0, work);
  EXPECT_NEAR(rowsOut[3], 1.0 - (Z[6] * (Z[6] * Minv[0] + Z[7] * Minv[1]) + Z[7] * (Z[6] * Minv[1] + Z[7] * Minv[2])),
              1e-12);
}
