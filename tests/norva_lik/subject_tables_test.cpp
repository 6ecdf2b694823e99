// The R tables of the final pass of the subject-wise form, read back from the
// output document: R, its correlations, root, inverse and inverse root of a
// listed block, against the dense R of that block, in each way the pass
// splits a subject.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../norva_cov/dense_ref.h"
#include "models.h"
#include "output/document.h"
#include "tables/nrv_table_helpers.h"
#include "qor/hk_handle.h"
#include "qor/services.h"
#include "qor_test.h"
#include "state/nrv_context.h"

namespace norva_lik_subject_tables_test {

using covtest::Dense;
using namespace liktest;
using qor::host::OutputTable;
using qor::host::currentDocument;

namespace {

// Reads the columns by name, Col1 to Coln, so other columns in the table do not matter. A wrong
// row count or a missing column is recorded as a failure but does not stop the read: those cells
// stay 0 and the row bound keeps the loop inside the table.
Dense cells(const OutputTable& t, int n) {
  Dense m((size_t)n, std::vector<double>((size_t)n));
  EXPECT_EQ((int)t.rows.size(), n) << t.name;
  for (int i = 0; i < n && i < (int)t.rows.size(); i++)
    for (int j = 0; j < n; j++) {
      const int col = t.columnIndex("Col" + std::to_string(j + 1));
      EXPECT_GE(col, 0);
      if (col >= 0) m[(size_t)i][(size_t)j] = t.rows[(size_t)i][(size_t)col].number;
    }
  return m;
}

// Cholesky factor by rows, with A = L L'. Row i uses only finished rows and its own earlier
// elements, so the order of the loops matters. A must be positive definite, or the square root
// fails. For rows (4, 2) and (2, 5) it gives 2, then 2 / 2 = 1 and sqrt(5 - 1) = 2.
Dense lowerRoot(const Dense& A) {
  const int n = (int)A.size();
  Dense L(n, std::vector<double>(n, 0.0));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = A[i][j];
      for (int k = 0; k < j; ++k) s -= L[i][k] * L[j][k];
      L[i][j] = i == j ? std::sqrt(s) : s / L[j][j];
    }
  return L;
}

// Counts the tables of this name before fetching one, because a lookup by name would not reveal
// that further blocks were printed. The fatal assertion leaves only this function, so the caller
// goes on to the other tables.
void expectTable(const char* name, const Dense& want) {
  SCOPED_TRACE(name);
  const int n = (int)want.size();
  int found = 0;
  for (const OutputTable& t : currentDocument().tables) found += t.name == name;
  EXPECT_EQ(found, 1) << "one block listed";
  const OutputTable* t = currentDocument().findTable(name);
  ASSERT_NE(t, nullptr);
  Dense got = cells(*t, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) EXPECT_NEAR(got[i][j], want[i][j], 1e-11 * (1 + std::fabs(want[i][j]))) << i << "," << j;
}

}  // namespace

TEST(SubjectTables, RTablesOfAListedBlock) {
  struct Mode {
    const char* name;
    bool random, positiveG;
    int form;
  };
  const Mode modes[] = {{"REPEATED only", false, false, 0},
                        {"RANDOM + REPEATED, marginal", true, false, 2},
                        {"RANDOM + REPEATED, R-side", true, true, 2}};
  for (const Mode& md : modes) {
    SCOPED_TRACE(md.name);
    ModelSetup m;
    m.twoBlocks = true;
    m.randomUn = md.random;
    // The determinant 0.5 * 0.2 - 0.4^2 = -0.06 is negative, so G is not positive definite and the
    // pass stays in marginal mode.
    if (md.random && !md.positiveG) {
      m.g11 = 0.5;
      m.g21 = 0.4;
      m.g22 = 0.2;
    }
    auto fx = buildModel(m, md.form, 0, 0);
    NrvContext* c = fx->ctx();
    // Block 3 (0-based, counted over all subjects): the second of subject 1,
    // its rows 2 to 4.
    int32_t list[2] = {1, 3};
    c->printR = c->printRCorr = c->printRC = c->printRI = c->printRCI = 1;
    c->rPrintSubjects = c->rcorrPrintSubjects = c->rcPrintSubjects = c->riPrintSubjects = c->rciPrintSubjects = list;
    c->nameWidth = 64;
    c->singresTol = 1e-20;
    NrvTableRec rec;
    currentDocument().clear();
    int64_t rc = qortest::runInStep([&] {
      // The record is zeroed and initialised before the context points to it. It lives in this
      // loop iteration, as the pool does, so both pointers are cleared afterwards.
      std::memset(&rec, 0, sizeof rec);
      ASSERT_EQ(xobinit(&rec, 0), 0);
      nrvtvep(&rec);
      c->tableRec = &rec;
      static const uint32_t options[4] = {1, 0, 0, 0};
      c->workPool2 = hkPoolCreate(Exported_HKHandle, options, 0, nullptr);
      ASSERT_EQ(evaluateObjective(c, fx->loader()), 0);
      EXPECT_EQ(currentDocument().tables.size(), 0u) << "no tables outside the final pass";
      ASSERT_EQ(finalPass(c, fx->loader()), 0);
      c->workPool2->ops->destroy(c->workPool2);
    });
    c->workPool2 = nullptr;
    c->tableRec = nullptr;
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(c->gPosDef, md.positiveG ? 1 : 0);
    // AR(1) depends only on the distance between rows, so the block's starting row plays no part.
    // G does not enter R either, and the same matrix is expected in all three modes, even where
    // the pass works on V = Z G Z' + R.
    Dense R(3, std::vector<double>(3));
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) R[i][j] = m.rVar * std::pow(m.rho, std::abs(i - j));
    Dense corr = R;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) corr[i][j] = R[i][j] / std::sqrt(R[i][i] * R[j][j]);
    Dense L = lowerRoot(R);
    expectTable("R", R);
    expectTable("RCorr", corr);
    expectTable("CholR", L);
    expectTable("InvR", covtest::inverse(R));
    // The inverse of the lower root, not a root of the inverse taken afresh; it is lower
    // triangular as well.
    expectTable("InvCholR", covtest::inverse(L));
  }
}

}  // namespace norva_lik_subject_tables_test
