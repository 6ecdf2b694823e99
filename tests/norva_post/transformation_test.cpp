// The transformation of two variance components from the MIVQUE0
// information, on machines with some rows left out (unbalanced): the
// information tr(P V_i P V_j), P the projection off the fixed effects at
// G = 0, is written densely here, and T's rows are M[k][i] / M[Q][i] with 1
// in the residual's column.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/nrv_driver.h"
#include "output/document.h"
#include "post_fixture.h"
#include "qor_test.h"

namespace {

using Matrix = std::vector<std::vector<double>>;

// A dense product: the columns of the result come from B[0], so B needs at least one row. Skipping
// a zero in A drops only terms that add nothing when B is finite.
Matrix product(const Matrix& A, const Matrix& B) {
  const size_t n = A.size(), m = B[0].size(), k = B.size();
  Matrix C(n, std::vector<double>(m, 0.0));
  for (size_t i = 0; i < n; ++i)
    for (size_t l = 0; l < k; ++l)
      if (A[i][l] != 0)
        for (size_t j = 0; j < m; ++j) C[i][j] += A[i][l] * B[l][j];
  return C;
}

// The trace of A B without forming the product: tr(AB) is the sum of A[i][j] B[j][i], which takes
// n^2 steps where a product takes n^3. Both matrices are square and of the same size.
double traceOf(const Matrix& A, const Matrix& B) {
  double t = 0;
  for (size_t i = 0; i < A.size(); ++i)
    for (size_t j = 0; j < A.size(); ++j) t += A[i][j] * B[j][i];
  return t;
}

}  // namespace

TEST(PosteriorTransformation, VarianceComponentRowsFromTheMivqueInformation) {
  const auto rows = qortest::readCsvRows(qortest::sharedPath("data/machines.csv"));
  std::string text = "Worker,Machine,score\n";
  struct Obs {
    std::string w, m;
  };
  std::vector<Obs> kept;
  for (size_t i = 1; i < rows.size(); ++i) {
    // Row 0 is the header, so i == 2 is the second observation. Unequal cell counts keep the
    // traces from reducing to simple multiples of one cell size.
    if (i == 2 || i == 5 || i == 6 || i == 20 || i == 31) continue;  // unbalanced
    std::string line;
    for (size_t c = 0; c < 3; ++c) {
      std::string v = rows[i][c];
      if (!v.empty() && v.back() == '\r') v.pop_back();
      line += (c ? "," : "") + v;
    }
    text += line + "\n";
    // The cells are kept as read. Quotes do no harm in the comparisons of one cell with another,
    // but the machine is also compared with B and C below and loses its quotes there.
    kept.push_back({rows[i][0], rows[i][1]});
  }
  const std::string data = posttest::writeCsv("machines_unbalanced", text);
  qor::host::currentDocument().clear();
  const int64_t rc = qortest::session().runStep(
      "NORVA", [] { nrvmain(nullptr); },
      "NORVA DATA='" + data + "'; class Worker Machine; model score = Machine; random Worker Worker*Machine; "
                              "prior flat / nsample=1 ptrans out='" + ::testing::TempDir() + "/post" + std::to_string(getpid()) + "_machines_trans.csv';",
      1);
  ASSERT_EQ(rc, 0);
  const qor::host::OutputTable* trans = qor::host::currentDocument().findTable("Trans");
  ASSERT_NE(trans, nullptr);
  ASSERT_EQ(trans->rows.size(), 3u);

  // P = I - Q Q', Q an orthonormal basis of the columns 1, B, C.
  const size_t n = kept.size();
  Matrix Qb(n, std::vector<double>(3, 0.0));
  for (size_t i = 0; i < n; ++i) {
    std::string m = kept[i].m;
    m.erase(std::remove(m.begin(), m.end(), '"'), m.end());
    Qb[i] = {1.0, m == "B" ? 1.0 : 0.0, m == "C" ? 1.0 : 0.0};
  }
  for (size_t c = 0; c < 3; ++c) {
    // Gram-Schmidt: column c loses its part along the finished columns before it. Those already
    // have length 1, so r needs no divisor, and c is scaled after its last subtraction.
    for (size_t d = 0; d < c; ++d) {
      double r = 0;
      for (size_t i = 0; i < n; ++i) r += Qb[i][c] * Qb[i][d];
      for (size_t i = 0; i < n; ++i) Qb[i][c] -= r * Qb[i][d];
    }
    double s = 0;
    for (size_t i = 0; i < n; ++i) s += Qb[i][c] * Qb[i][c];
    for (size_t i = 0; i < n; ++i) Qb[i][c] /= std::sqrt(s);
  }
  Matrix P(n, std::vector<double>(n, 0.0)), V1 = P, V2 = P;
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) {
      double q = 0;
      for (size_t c = 0; c < 3; ++c) q += Qb[i][c] * Qb[j][c];
      P[i][j] = (i == j ? 1.0 : 0.0) - q;
      V1[i][j] = kept[i].w == kept[j].w ? 1.0 : 0.0;
      V2[i][j] = kept[i].w == kept[j].w && kept[i].m == kept[j].m ? 1.0 : 0.0;
    }
  const Matrix PV1 = product(P, V1), PV2 = product(P, V2);
  const double M00 = traceOf(PV1, PV1), M10 = traceOf(PV2, PV1), M11 = traceOf(PV2, PV2);
  double M20 = 0, M21 = 0;
  for (size_t i = 0; i < n; ++i) M20 += PV1[i][i], M21 += PV2[i][i];
  // A row is divided by its own residual entry: (M00, M10, M20) / M20 ends in 1.
  const double want[3][3] = {{M00 / M20, M10 / M20, 1}, {0, M11 / M21, 1}, {0, 0, 1}};
  for (size_t r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      const int k = trans->columnIndex("CovP" + std::to_string(c + 1));
      ASSERT_GE(k, 0);
      EXPECT_NEAR(trans->rows[r][(size_t)k].number, want[r][c], 1e-9 * (1 + std::fabs(want[r][c]))) << r << "," << c;
    }
}
