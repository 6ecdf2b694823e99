// Appending and removing rows and columns of a Cholesky factor.
#include "la_fixtures.h"

namespace {
// Lower factor of A restricted to the rows and columns kept.
std::vector<double> FactorOf(const std::vector<double>& A, int n, const std::vector<int>& keep) {
  // Serves as the reference: it factors the kept submatrix from scratch, stored by columns with
  // stride d.
  const int d = (int)keep.size();
  std::vector<double> B((size_t)d * d);
  for (int j = 0; j < d; j++)
    for (int i = 0; i < d; i++) B[i + (size_t)j * d] = A[keep[i] + (size_t)keep[j] * n];
  return latest::Potrf(B, d);
}
}  // namespace

// By hand: the new off-diagonal entry is 2 / 2 = 1 and the new pivot sqrt(5 - 1 * 1) = 2. The row
// passed in is overwritten.
TEST(LaUpdate, AppendingARowAndColumn) {
  std::vector<double> L(4, 0.0), v = {2, 5};
  L[0] = 2;
  ASSERT_EQ(LA_AddColumnRowToCholesky(1, L.data(), v.data(), 0.0), 0);
  EXPECT_EQ(v, (std::vector<double>{1, 1}));
  EXPECT_EQ(L[0], 2);
  EXPECT_EQ(L[1], 1);
  EXPECT_EQ(L[3], 2);
  // A singular new row: 5 and L(n, n) keeps a_nn.
  std::vector<double> S(4, 0.0), w = {2, 1};
  S[0] = 2;
  EXPECT_EQ(LA_AddColumnRowToCholesky(1, S.data(), w.data(), 0.0), 5);
  EXPECT_EQ(S[3], 1);
  // Order 30 grown to 31 equals the factor of the whole.
  const int n = 31;
  auto A = latest::RandomSpd(n, 2);
  std::vector<int> first(n - 1);
  for (int i = 0; i < n - 1; i++) first[i] = i;
  auto F = FactorOf(A, n, first);
  // The resize only adds room at the end, so the factor still has stride 30 on entry; the result
  // is read with stride 31.
  F.resize((size_t)n * n);
  std::vector<double> row(n);
  // The last row of A, with the diagonal element at the end.
  for (int j = 0; j < n; j++) row[j] = A[n - 1 + (size_t)j * n];
  ASSERT_EQ(LA_AddColumnRowToCholesky(n - 1, F.data(), row.data(), 1e-12), 0);
  EXPECT_LE(latest::RelFrob(latest::Lower(F, n, n), latest::Potrf(A, n)), 1e-12);
}

TEST(LaUpdate, RemovingRowsAndColumns) {
  std::vector<double> L = {2, 1, 0, 2};  // factor of [[4, 2], [2, 5]]
  ASSERT_EQ(LA_RemoveColumnRowFromCholesky(2, 0, L.data(), 0.0), 0);
  // Removing the first row and column leaves [5], whose factor is sqrt(1 * 1 + 2 * 2).
  EXPECT_DOUBLE_EQ(L[0], std::sqrt(5.0));
  const int n = 24;
  auto A = latest::RandomSpd(n, 6);
  const auto full = latest::Potrf(A, n);
  for (int k : {0, 7, n - 1}) {
    auto F = full;
    ASSERT_EQ(LA_RemoveColumnRowFromCholesky(n, k, F.data(), 1e-12), 0);
    std::vector<int> keep;
    for (int i = 0; i < n; i++)
      if (i != k) keep.push_back(i);
    // The reduced factor is expected with stride n - 1 at the front of the array, so the tail can
    // be dropped.
    F.resize((size_t)(n - 1) * (n - 1));
    EXPECT_LE(latest::RelFrob(latest::Lower(F, n - 1, n - 1), FactorOf(A, n, keep)), 1e-12) << "k " << k;
  }
  // An index out of range is no error: the call returns 0 and leaves the factor alone.
  for (int k : {-1, n}) {
    auto F = full;
    EXPECT_EQ(LA_RemoveColumnRowFromCholesky(n, k, F.data(), 0.0), 0);
    EXPECT_EQ(F, full);
  }
  // Ascending lists with adjacent, scattered, first and last indexes.
  const std::vector<std::vector<int>> lists = {{1, 2}, {0, 5, 6, 20}, {3, 23}, {22, 23}};
  for (const auto& list : lists) {
    auto F = full;
    ASSERT_EQ(LA_RemoveColumnsRowsFromCholesky(n, (int)list.size(), list.data(), F.data(), 1e-12), 0);
    std::vector<int> keep;
    for (int i = 0; i < n; i++)
      if (std::find(list.begin(), list.end(), i) == list.end()) keep.push_back(i);
    const int d = (int)keep.size();
    F.resize((size_t)d * d);
    EXPECT_LE(latest::RelFrob(latest::Lower(F, d, d), FactorOf(A, n, keep)), 1e-12) << "first " << list[0];
  }
  auto F = full;
  std::vector<int> all(n);
  for (int i = 0; i < n; i++) all[i] = i;
  // Removing all rows or none returns 0, and F must be unchanged after both calls.
  EXPECT_EQ(LA_RemoveColumnsRowsFromCholesky(n, n, all.data(), F.data(), 0.0), 0);
  EXPECT_EQ(LA_RemoveColumnsRowsFromCholesky(n, 0, all.data(), F.data(), 0.0), 0);
  EXPECT_EQ(F, full);
}
