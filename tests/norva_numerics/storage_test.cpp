// Block sizes, the hybrid layout and the in-place storage conversions.
#include "la_fixtures.h"

// Each row pairs a thread count, storage, schedule and order with the block size expected for it.
// Several neighbours sit one apart across a threshold: with one thread and storage and schedule
// both 1, order 1500 gives 464 and 1501 gives 968.
TEST(LaStorage, BlockSizeTable) {
  struct Case { int threads, storage, schedule, n, nb; };
  const Case cases[] = {
      {1, 0, 1, 50, 50},     {8, 1, 0, 50, 50},     {1, 0, 0, 100000, 1936}, {1, 1, 1, 1500, 464},
      {1, 1, 1, 1501, 968},  {1, 1, 0, 4001, 1936}, {2, 1, 1, 2000, 232},    {2, 1, 1, 2001, 464},
      {2, 0, 0, 4001, 464},  {4, 1, 1, 1800, 136},  {3, 0, 1, 2501, 232},    {4, 1, 0, 5300, 272},
      {8, 1, 1, 2600, 80},   {8, 1, 1, 2601, 232},  {5, 0, 1, 19501, 968},   {8, 0, 0, 6501, 168},
      {16, 1, 0, 18001, 464}, {9, 0, 0, 12000, 272}, {9, 0, 0, 12001, 464},  {16, 1, 1, 3000, 80},
      {17, 1, 1, 4200, 80},  {17, 0, 1, 8201, 320}, {17, 0, 0, 9501, 232},   {17, 1, 0, 6900, 200},
  };
  latest::SetCoreCount(32);
  for (const Case& c : cases) {
    latest::Env e(1, c.schedule);
    // The setter takes no environment, so the count is repeated after Env is built, and the query
    // then sees 32 cores whatever that constructor did.
    latest::SetCoreCount(32);
    // Env starts with one thread; parameter 0 then carries the case's own thread count.
    LA_SetIntParam(e.env, 0, c.threads);
    EXPECT_EQ(LA_GetOptimalBlockSizeDenseChol(c.n, c.storage, e.env), c.nb)
        << "T " << c.threads << " storage " << c.storage << " static " << c.schedule << " n " << c.n;
  }
  latest::SetCoreCount(8);
}

// Order 10 with blocks of 4 gives block columns 4, 4 and 2 wide with 10, 6 and 2 rows: 40 + 24 + 4
// = 68, so columns 1 and 2 start at 40 and 64.
TEST(LaStorage, HybridLayoutOfTenByFour) {
  EXPECT_EQ(laHybridSize(10, 4), 68);
  EXPECT_EQ(laHybridColumnOffset(10, 4, 1), 40);
  EXPECT_EQ(laHybridColumnOffset(10, 4, 2), 64);
  EXPECT_EQ(laHybridSize(8, 4), 48);
  EXPECT_EQ(laHybridSize(7, 1), 28);
  for (int64_t nb : {80, 464, 1000}) {
    // The smallest order whose square passes 2^31 - 1 (46341^2 = 2147488281): the sizes still fit
    // in 32 bits, but products formed on the way need 64.
    const int64_t n = 46341;
    int64_t sum = 0;
    for (int64_t c = 0; c < n; c += nb) sum += std::min(nb, n - c) * (n - c);
    EXPECT_EQ(laHybridSize(n, nb), sum);
  }
  // Beyond 2^31 doubles the offsets stay exact.
  EXPECT_EQ(laHybridColumnOffset(46341, 80, 579), 1075596720);  // k nb n alone passes 2^31
  // Element (i, j) of the layout: transposed diagonal block, then rows of w.
  const int n = 10, nb = 4;
  std::vector<double> A((size_t)n * n), work((size_t)n * nb);
  // The value 100 i + j identifies its element. The -1 above the diagonal must not reach the
  // layout, where those places are expected to hold 0.
  for (int j = 0; j < n; j++)
    for (int i = 0; i < n; i++) A[i + (size_t)j * n] = i >= j ? 100 * i + j : -1;
  int32_t size = 0;
  LA_ConvertSymLapackToHybrid(n, nb, A.data(), &size, work.data());
  EXPECT_EQ(size, 68);
  for (int i = 0; i < n; i++)
    for (int j = 0; j <= i; j++) {
      const int k = j / nb, c = k * nb, w = std::min(nb, n - c);
      // Both branches reduce to (i - c) w + (j - c), so the diagonal block runs into the rows
      // below it without a gap. Element (9, 5) has k = 1, c = 4, w = 4 and lands at 40 + 5 * 4 + 1
      // = 61.
      const int64_t pos = laHybridColumnOffset(n, nb, k) +
                          (i < c + w ? (int64_t)(i - c) * w + (j - c) : (int64_t)w * w + (int64_t)(i - c - w) * w + (j - c));
      EXPECT_EQ(A[pos], 100 * i + j) << i << "," << j;
    }
  EXPECT_EQ(A[1], 0.0);  // upper half of the first diagonal block
}

TEST(LaStorage, ConversionsRoundTripExactly) {
  struct Case { int n, nb, size; };
  // The sizes cover a short last block, an exact split, single columns (9 + 8 + ... + 1 = 45) and
  // one block with nb equal to or above n, which takes the full n * n = 36.
  for (const Case& c : {Case{10, 4, 68}, Case{8, 4, 48}, Case{9, 1, 45}, Case{6, 6, 36}, Case{6, 9, 36}}) {
    const int n = c.n;
    std::vector<double> A((size_t)n * n), work((size_t)n * n);
    for (auto& x : A) x = std::sin(1.7 * (&x - A.data())) * 1e3;
    auto M = A;
    int32_t size = 0;
    LA_ConvertSymLapackToHybrid(n, c.nb, M.data(), &size, work.data());
    EXPECT_EQ(size, c.size);
    if (c.nb >= n) {
      // One block: the transposed lower triangle with zeros below.
      for (int j = 0; j < n; j++)
        for (int i = 0; i < n; i++) EXPECT_EQ(M[i + (size_t)j * n], i <= j ? A[j + (size_t)i * n] : 0.0);
      // With a single block the way back is expected to leave M as it is, so the lower triangle of
      // A is not restored here.
      auto H = M;
      LA_ConvertSymHybridToLapack(n, c.nb, M.data(), work.data());
      EXPECT_EQ(M, H);
      continue;
    }
    LA_ConvertSymHybridToLapack(n, c.nb, M.data(), work.data());
    // Just the lower triangle is compared, since the layout does not keep the strict upper one.
    for (int j = 0; j < n; j++)
      for (int i = j; i < n; i++) EXPECT_EQ(M[i + (size_t)j * n], A[i + (size_t)j * n]) << n << " " << c.nb;
  }
  // Blocked: the diagonal block, then a 4 x 4 and a 2 x 4 block.
  {
    const int n = 10, nb = 4;
    std::vector<double> A((size_t)n * n), work((size_t)n * nb);
    for (int j = 0; j < n; j++)
      for (int i = 0; i < n; i++) A[i + (size_t)j * n] = 100 * i + j;
    int32_t size = 0;
    // Each block is stored by columns with its own row count as stride: (5, 1) lies 4 + 1 = 5 into
    // a block of 4 rows, (9, 1) lies 2 + 1 = 3 into one of 2 rows. The source is not symmetric, so
    // A[4] = 1 shows the upper half copied, not mirrored.
    LA_ConvertSymLapackToBlocked(n, nb, A.data(), &size, work.data());
    EXPECT_EQ(size, 68);
    EXPECT_EQ(A[1], 100);        // (1, 0)
    EXPECT_EQ(A[4], 1);          // (0, 1): both triangles of the diagonal block
    EXPECT_EQ(A[16], 400);       // block (1, 0) starts with (4, 0)
    EXPECT_EQ(A[16 + 5], 501);   // (5, 1)
    EXPECT_EQ(A[32], 800);       // block (2, 0), 2 x 4
    EXPECT_EQ(A[32 + 3], 901);   // (9, 1)
    EXPECT_EQ(A[40], 404);       // block column 1 starts at 40
  }
  // Packed, both forms.
  for (int lower : {1, 0}) {
    const int n = 7;
    std::vector<double> A((size_t)n * n);
    for (int j = 0; j < n; j++)
      for (int i = 0; i < n; i++) A[i + (size_t)j * n] = 10 * i + j;
    auto M = A;
    LA_ConvertSymLapackToPacked(n, lower, M.data());
    for (int j = 0; j < n; j++)
      for (int i = 0; i < n; i++) {
        if (lower ? i < j : i > j) continue;
        // Lower column j starts after n + (n - 1) + ... entries: for n = 7, column 2 starts at 2 *
        // 13 / 2 = 13. Upper column j starts after 1 + 2 + ... + j entries.
        const int64_t pos = lower ? i - j + (int64_t)j * (2 * n - j + 1) / 2 : i + (int64_t)j * (j + 1) / 2;
        EXPECT_EQ(M[pos], A[i + (size_t)j * n]);
      }
    LA_ConvertPackedToSymLapack(n, lower, M.data());
    for (int j = 0; j < n; j++)
      for (int i = 0; i < n; i++)
        if (lower ? i >= j : i <= j) EXPECT_EQ(M[i + (size_t)j * n], A[i + (size_t)j * n]);
  }
  std::vector<double> U = {0, 1, 2, 3, 4, 5, 6, 7, 8};  // (i, j) at i + 3j
  LA_ConvertSymLapackToPacked(3, 0, U.data());
  EXPECT_EQ(std::vector<double>(U.begin(), U.begin() + 6), (std::vector<double>{0, 3, 4, 6, 7, 8}));
  std::vector<double> F = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  LA_ConvertDenseSymLowerToFullLapack(3, F.data(), 3);
  EXPECT_EQ(F, (std::vector<double>{1, 2, 3, 2, 5, 6, 3, 6, 9}));
  std::vector<double> G = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  LA_ConvertDenseSymUpperToFullLapack(3, G.data(), 3);
  EXPECT_EQ(G, (std::vector<double>{1, 4, 7, 4, 5, 8, 7, 8, 9}));
}

TEST(LaStorage, SymmetryTest) {
  const int32_t start[] = {0, 2, 4};
  const int32_t index[] = {0, 1, 0, 1};
  const double sym[] = {1, 2, 2, 3};
  EXPECT_EQ(LA_IsMatrixSymmetric(2, 2, start, index, sym), 1);
  // The start array has entries for two columns only, so the answer for three must come from the
  // dimensions.
  EXPECT_EQ(LA_IsMatrixSymmetric(2, 3, start, index, sym), 0);
  // One unit in the last place above 1 already counts as unsymmetric: the comparison has no
  // tolerance.
  const double near[] = {1, 1, 1 + std::ldexp(1.0, -52), 3};
  EXPECT_EQ(LA_IsMatrixSymmetric(2, 2, start, index, near), 0);
  // NaN compares unequal to itself, so a mirrored pair of them is not symmetric.
  const double nan[] = {1, NAN, NAN, 3};
  EXPECT_EQ(LA_IsMatrixSymmetric(2, 2, start, index, nan), 0);
  // Entry (1, 0) is stored without its partner (0, 1).
  const int32_t start2[] = {0, 2, 3};
  const int32_t index2[] = {0, 1, 1};
  EXPECT_EQ(LA_IsMatrixSymmetric(2, 2, start2, index2, sym), 0);
  // Row index 5 is outside an order of 2 and must give 0 rather than be followed.
  const int32_t index3[] = {0, 5, 0, 1};
  EXPECT_EQ(LA_IsMatrixSymmetric(2, 2, start, index3, sym), 0);
}
