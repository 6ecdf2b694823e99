// The containment ranks' factor by panels of rows, which serves past the
// order whose factor is copied into a square: the same pivots as the row by
// row factor on triangles with dependent and zero rows across panels, the
// same bits at any number of threads, and, reached on a small crossed design
// by lowering that order, the df of the design's components.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "driver/nrv_driver.h"
#include "inference/nrv_row_panels.h"
#include "output/document.h"
#include "qor/linalg/factorizations.h"
#include "qor_test.h"
#include "table_cells.h"

namespace norva_inf_row_panels_test {

namespace {

using qor::host::Document;

// A = B B' packed, B of order n with rows that are zero or combinations of
// earlier ones (so A's rank is n less their count).
std::vector<double> Gram(int64_t n, const std::vector<int64_t>& zero, const std::vector<int64_t>& sums,
                         uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> z(0, 1);
  std::vector<double> B((size_t)(n * n));
  for (double& v : B) v = z(rng);
  for (int64_t i : zero) std::fill(B.begin() + i * n, B.begin() + (i + 1) * n, 0.0);
  // Row i = row i/3 - 2 row i/2 (both before it).
  for (int64_t i : sums)
    for (int64_t c = 0; c < n; c++) B[(size_t)(i * n + c)] = B[(size_t)(i / 3 * n + c)] - 2 * B[(size_t)(i / 2 * n + c)];
  std::vector<double> A((size_t)nrvRowPanelsArea(n), -7.0);
  for (int64_t i = 0; i < n; i++)
    for (int64_t j = 0; j <= i; j++) {
      double s = 0;
      for (int64_t c = 0; c < n; c++) s += B[(size_t)(i * n + c)] * B[(size_t)(j * n + c)];
      A[(size_t)(i * (i + 1) / 2 + j)] = s;
    }
  return A;
}

int32_t RowByRow(double* A, int64_t first, int64_t end, const double* diag, double tol) {
  int32_t r = 0;
  for (int64_t k = first; k < end; k++) {
    const double t = diag[k] != 0.0 ? tol * std::fabs(diag[k]) : tol;
    if (zchol((int32_t)k, A, t) > t) ++r;
  }
  return r;
}

TEST(RowPanels, PivotsAndFactorOfTheRowByRowFactorAtAnyThreads) {
  struct Case {
    const char* what;
    int64_t n, first;
    std::vector<int64_t> zero, sums;
  };
  const Case cases[] = {
      {"full rank, from row 0", 300, 0, {}, {}},
      {"zero and dependent rows, from row 0", 457, 0, {5, 260}, {131, 200, 399, 456}},
      {"rows before first factored row by row", 457, 139, {5, 300}, {100, 200, 420}},
      {"first past the last whole panel", 400, 290, {291}, {150, 399}},
  };
  const double tol = 1e-9;
  qortest::session();  // the threads are the host's
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<double> A0 = Gram(c.n, c.zero, c.sums, 99 + (uint64_t)c.n);
    std::vector<double> diag((size_t)c.n);
    for (int64_t k = 0; k < c.n; k++) diag[(size_t)k] = A0[(size_t)(k * (k + 3) / 2)];
    std::vector<double> ref = A0;
    RowByRow(ref.data(), 0, c.first, diag.data(), tol);
    const int32_t rank = RowByRow(ref.data(), c.first, c.n, diag.data(), tol);
    int64_t deps = 0;
    for (int64_t i : c.zero) deps += i >= c.first;
    for (int64_t i : c.sums) deps += i >= c.first;
    EXPECT_EQ(rank, c.n - c.first - deps);
    std::vector<double> one = A0;
    RowByRow(one.data(), 0, c.first, diag.data(), tol);
    std::vector<double> three = one;
    EXPECT_EQ(nrvFactorRowPanels(one.data(), c.first, c.n, diag.data(), tol, 1), rank);
    EXPECT_EQ(nrvFactorRowPanels(three.data(), c.first, c.n, diag.data(), tol, 3), rank);
    EXPECT_EQ(std::memcmp(one.data(), three.data(), sizeof(double) * one.size()), 0);
    // Packed again: a pivot row agrees with the row by row factor, a row
    // whose pivot did not count has a zero pivot in both.
    double worst = 0;
    for (int64_t k = 0; k < c.n; k++) {
      const double* x = one.data() + k * (k + 1) / 2;
      const double* y = ref.data() + k * (k + 1) / 2;
      if (y[k] == 0.0) {
        EXPECT_EQ(x[k], 0.0) << "row " << k;
        continue;
      }
      for (int64_t j = 0; j <= k; j++) worst = std::max(worst, std::fabs(x[j] - y[j]) / std::sqrt(diag[(size_t)k]));
    }
    EXPECT_LT(worst, 1e-8);
  }
}

// a of 150 levels crossed with b of 130 in two halves that share no row (a
// 1..75 with b 1..65, a 76..150 with b 66..130), or one whole; each a level
// meets the b levels i and i+1 of its half (so each half is connected and
// every level seen) and four more at random.
std::string Data(bool halves) {
  const std::string p =
      ::testing::TempDir() + "/row_panels_" + std::to_string(::getpid()) + (halves ? "_h" : "_w") + ".csv";
  std::mt19937_64 rng(77);
  std::normal_distribution<double> z(0, 1);
  std::ofstream f(p);
  f << "a,b,x,y\n";
  char line[160];
  for (int a = 0; a < 150; a++) {
    const int half = halves ? a / 75 : 0, nb = halves ? 65 : 130, i = halves ? a % 75 : a;
    for (int t = 0; t < 6; t++) {
      const int b = half * 65 + (t < 2 ? (i + t) % nb : (int)(rng() % (uint64_t)nb));
      const double x = (double)(rng() % 1000) / 100.0;
      std::snprintf(line, sizeof line, "%d,%d,%.4f,%.12g\n", a + 1, b + 1, x,
                    1 + 0.3 * x + 0.01 * (a % 17) + 0.02 * (b % 13) + z(rng));
      f << line;
    }
  }
  return p;
}

Document Fit(const std::string& data, const std::string& statements, int64_t squareMax) {
  nrvDfSquareOrderMax = squareMax;
  qortest::clearLog();
  qor::host::currentDocument().clear();
  const int64_t rc = qortest::session().runStep("NORVA", [] { nrvmain(nullptr); },
                                                "NORVA DATA='" + data + "'" + statements, 1);
  nrvDfSquareOrderMax = 6144;
  EXPECT_EQ(rc, 0);
  return qor::host::currentDocument();
}

// The intercept's containment df is b's rank past a's, its levels less the
// components of the design; the panels (past order 100) give every table of
// the square's factor.
TEST(RowPanels, CrossedDesignsDfThroughThePanels) {
  struct Case {
    bool halves;
    const char* statements;
    double df;
  };
  const Case cases[] = {
      {true, "; class a b; model y = / solution; random a b;", 128},
      {false, "; class a b; model y = x / solution; random a b; performance cpucount=3;", 129},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statements);
    const std::string data = Data(c.halves);
    const Document square = Fit(data, c.statements, 6144);
    const Document panels = Fit(data, c.statements, 100);
    const auto* t = panels.findTable("SolutionF");
    ASSERT_NE(t, nullptr);
    ASSERT_GE(t->columnIndex("DF"), 0);
    EXPECT_EQ(t->rows[0][(size_t)t->columnIndex("DF")].number, c.df);
    qortest::expectSameTables(square, panels);
  }
}

}  // namespace

}  // namespace norva_inf_row_panels_test
