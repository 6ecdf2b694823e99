// Coding rows: the worked three-level table, the stored orthogonal matrices
// against an independent package's, and the two cross-multiplications.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "qor/effects/coding_rows.h"
#include "qor/services.h"
#include "qor_test.h"

namespace {

// Returns the n - 1 coded values of level a, with an empty matrix passed on as null and the scale
// factor held at 1.
std::vector<double> Row(int32_t code, int32_t n, int32_t ref, int32_t a, const std::vector<double>& matrix,
                        bool numeric = false, double value = 0) {
  // The fill of 99 is no value any expected row holds, so a column left unwritten fails the
  // comparison.
  std::vector<double> row(n - 1, 99.0);
  zlevCodingRow(code, n, ref, numeric ? 1 : 0, value, matrix.empty() ? nullptr : matrix.data(), row.data(), a,
                n - 1, 1.0);
  return row;
}

// The matrix is stored by rows: level a starts at a * (n - 1), so for three levels the row of
// level 2 begins at cell 4. A null values pointer means the levels have no numeric values to
// offer.
std::vector<double> Matrix(int32_t code, int32_t n, int32_t ref, const double* values = nullptr) {
  std::vector<double> m((size_t)n * (n - 1), 0.0);
  // The pool is made and deleted inside one step; only m, which the caller owns, outlives it.
  qortest::runInStep([&] {
    MemPool* pool = xmpoolc(0, 1024, 0);
    EXPECT_EQ(zlevCodingMatrixFill(pool, code, n, ref, values, m.data()), 0);
    xmpoold(pool);
  });
  return m;
}

TEST(CodingRows, WorkedTableOfThreeLevels) {
  struct Case {
    int32_t code;
    double rows[3][2];
  } cases[] = {
      {0, {{1, 0}, {0, 1}, {-1, -1}}},
      {2, {{1, 0}, {0, 1}, {0, 0}}},
      {4, {{1, 1}, {2, 4}, {3, 9}}},
      {7, {{0, 0}, {1, 0}, {1, 1}}},
      {9, {{-0.75, -0.75}, {0.75, -0.75}, {0.75, 0.75}}},
      {1, {{1.2247, -0.7071}, {0, 1.4142}, {-1.2247, -0.7071}}},
      {3, {{1.4142, 0}, {-0.7071, 1.2247}, {-0.7071, -1.2247}}},
      {5, {{-1.2247, 0.7071}, {0, -1.4142}, {1.2247, 0.7071}}},
      {8, {{-1.4142, 0}, {0.7071, -1.2247}, {0.7071, 1.2247}}},
      {10, {{-1.4142, 0}, {0.7071, -1.2247}, {0.7071, 1.2247}}},
  };
  for (const Case& c : cases) {
    // Only codes with a stored matrix get one; the others reach Row with an empty vector and must
    // be computed from n, ref and a alone.
    std::vector<double> m = zlevCodeHasMatrix(c.code) ? Matrix(c.code, 3, 2) : std::vector<double>();
    for (int a = 0; a < 3; a++) {
      std::vector<double> r = Row(c.code, 3, 2, a, m);
      // The expected values carry four decimals, so the tolerance must cover their rounding:
      // sqrt(1.5) is 1.224745, which is 4.5e-5 away from 1.2247.
      for (int k = 0; k < 2; k++) EXPECT_NEAR(r[k], c.rows[a][k], 6e-5) << "code " << c.code << " level " << a;
    }
  }
  // Reference on the first level under effect coding.
  EXPECT_EQ(Row(0, 3, 0, 0, {}), (std::vector<double>{-1, -1}));
  // With level 0 as reference the later levels move down one column: level 1 fills column 0 and
  // level 2 fills column 1.
  EXPECT_EQ(Row(0, 3, 0, 1, {}), (std::vector<double>{1, 0}));
  EXPECT_EQ(Row(0, 3, 0, 2, {}), (std::vector<double>{0, 1}));
  // Polynomial rows of a numeric variable: its values, and a zero row at value 0.
  EXPECT_EQ(Row(4, 3, 2, 1, {}, true, -2.0), (std::vector<double>{-2, 4}));
  // Level 0 without a value codes as (1, 1) in the table above, so the zeros show that the value
  // is used and not the level number.
  EXPECT_EQ(Row(4, 3, 2, 0, {}, true, 0.0), (std::vector<double>{0, 0}));
  // Scaled by x, and nothing written for no columns.
  std::vector<double> row(2, 5.0);
  // Level 2 is the reference, whose row (-1, -1) times 2.5 gives (-2.5, -2.5).
  zlevCodingRow(0, 3, 2, 0, 0, nullptr, row.data(), 2, 2, 2.5);
  EXPECT_EQ(row, (std::vector<double>{-2.5, -2.5}));
  // One level has n - 1 = 0 columns, so the row keeps the result of the call before.
  zlevCodingRow(0, 1, 0, 0, 0, nullptr, row.data(), 0, 0, 1.0);
  EXPECT_EQ(row, (std::vector<double>{-2.5, -2.5}));
}

TEST(CodingRows, StoredMatricesEqualTheReference) {
  std::ifstream in(qortest::sharedPath("reference/effects/coding_matrices.csv"));
  ASSERT_TRUE(in.good());
  std::string line;
  std::getline(in, line);
  // (code, variable, n) -> values text and the cells.
  std::map<std::tuple<int, std::string, int>, std::pair<std::string, std::map<std::pair<int, int>, double>>> ref;
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string f[7];
    for (auto& x : f) std::getline(ss, x, ',');
    // Lines with the same code, variable and n gather in one entry, one cell per line.
    auto& e = ref[{std::stoi(f[0]), f[1], std::stoi(f[2])}];
    e.first = f[3];
    e.second[{std::stoi(f[4]), std::stoi(f[5])}] = std::stod(f[6]);
  }
  ASSERT_EQ(ref.size(), 12u);  // codes 1, 3, 8, 10 and 5 numeric and character, for 3 and 4 levels
  for (const auto& [key, entry] : ref) {
    const auto& [code, variable, n] = key;
    std::vector<double> values;
    std::stringstream vs(entry.first);
    for (double v; vs >> v;) values.push_back(v);
    const double* numeric = variable == "numeric" ? values.data() : nullptr;
    // Matrix passes on a bare pointer without a length, so the count has to be checked first.
    if (numeric) ASSERT_EQ((int)values.size(), n);
    std::vector<double> m = Matrix(code, n, n - 1, numeric);
    for (const auto& [cell, value] : entry.second)
      EXPECT_NEAR(m[(size_t)cell.first * (n - 1) + cell.second], value, 1e-12)
          << "code " << code << " " << variable << " n " << n << " level " << cell.first << " column " << cell.second;
  }
}

TEST(CodingRows, CrossMultiplicationsOrderTheirBlocks) {
  const double src[3] = {2, 3, 5};
  // The product is formed in place: the first two cells are input and the array needs room for 2 *
  // 3 results.
  double slowest[6] = {7, 11};
  zlevCrossMultiply(slowest, 2, src, 3);  // (ap, aq, ar, bp, bq, br)
  EXPECT_EQ(std::vector<double>(slowest, slowest + 6), (std::vector<double>{14, 21, 35, 22, 33, 55}));
  double fastest[6] = {7, 11};
  zlevEffCrossMultiply(fastest, 2, src, 3);  // (ap, bp, aq, bq, ar, br)
  EXPECT_EQ(std::vector<double>(fastest, fastest + 6), (std::vector<double>{14, 22, 21, 33, 35, 55}));
  double untouched[2] = {7, 11};
  // A count of zero on either side must leave the array as it was.
  zlevCrossMultiply(untouched, 2, src, 0);
  zlevEffCrossMultiply(untouched, 0, src, 3);
  EXPECT_EQ(untouched[0], 7);
  EXPECT_EQ(untouched[1], 11);
}

}  // namespace
