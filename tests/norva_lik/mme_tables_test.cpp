// The G tables of the final pass read back from the output document: G, its
// inverse, root, inverse root and correlation form against the dense
// computation from the parameters.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mme_fixture.h"
#include "output/document.h"
#include "tables/nrv_table_helpers.h"
#include "qor/effects/levelize_model.h"
#include "qor/hk_handle.h"
#include "qor/services.h"
#include "qor_test.h"
#include "likelihood/nrv_likelihood.h"
#include "state/nrv_context.h"

using covtest::CovFixture;
using covtest::Dense;
using mmetest::MmeFixture;
using qor::host::OutputTable;
using qor::host::currentDocument;

namespace {

// Columns are found by label, Col1 to Coln, so their order in the table does not matter. EXPECT
// goes on after a failure, so the second loop bound and the test on col keep a short or narrow
// table from being indexed out of range; cells that are not found stay 0.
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

// Cholesky root, row by row: element (i,j) uses the columns before j of rows i and j, which are
// already done. A must be positive definite, or a pivot becomes NaN or a zero divisor. For the
// lower triangle 2, -0.7, 1.5 the root is 1.41421, -0.494975 and sqrt(1.5 - 0.245) = 1.12027.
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

}  // namespace

// The names the table writers need: two fixed effects and one random
// effect of two columns.
struct Names {
  std::vector<LevelizeEffect> fe = std::vector<LevelizeEffect>(2), re = std::vector<LevelizeEffect>(1);
  LevelizeModel fixed{}, random{};
  int32_t effect[1] = {0};
  std::vector<double> gWork = std::vector<double>(16, 0.0);
  char names[3][64];
  // The context receives pointers to members of this object, so the object has to stay in place
  // and outlive the passes that write the tables.
  void install(NrvContext* c) {
    const char* fixedNames[] = {"Intercept", "x"};
    for (int i = 0; i < 2; ++i) {
      fe[(size_t)i] = LevelizeEffect{};
      fe[(size_t)i].name = const_cast<char*>(fixedNames[i]);
      fe[(size_t)i].columnCount = 1;
      fe[(size_t)i].levelCount = 1;
    }
    re[0] = LevelizeEffect{};
    re[0].name = const_cast<char*>("u");
    re[0].columnCount = 2;
    re[0].levelCount = 2;
    fixed.effectCount = 2;
    fixed.effects = fe.data();
    random.effectCount = 1;
    random.effects = re.data();
    c->covStructs[0].nEffects = 1;
    c->covStructs[0].effects = effect;
    c->levelizer.model = &fixed;
    c->randomModel = &random;
    c->nColsMme = 4;
    c->gWork = gWork.data();
    // Has to match the second dimension of names, the room in each of the three buffers below.
    c->nameWidth = 64;
    c->nameBuf = names[0];
    c->subjectNameBuf = names[1];
    c->groupNameBuf = names[2];
    c->singresTol = 1e-20;
  }
};

// A final pass inside a step with the output manager.
int64_t finalPassWithTables(MmeFixture& mf) {
  NrvContext* c = mf.ctx();
  NrvTableRec rec;
  qortest::clearLog();
  // Empties the document so that expectTable cannot pick up a table of an earlier test.
  currentDocument().clear();
  int64_t rc = qortest::runInStep([&] {
    std::memset(&rec, 0, sizeof rec);
    ASSERT_EQ(xobinit(&rec, 0), 0);
    nrvtvep(&rec);
    c->tableRec = &rec;
    static const uint32_t options[4] = {1, 0, 0, 0};
    c->workPool2 = hkPoolCreate(Exported_HKHandle, options, 0, nullptr);
    ASSERT_EQ(mf.likelihoodPass(), 0);
    mf.sweepFixedDensely();
    // Raised after the first evaluation and the dense sweep, so that the second likelihoodPass is
    // the one run as the final pass.
    c->finalPass = 1;
    c->finalAfterEval = 1;
    ASSERT_EQ(mf.likelihoodPass(), 0);
    c->workPool2->ops->destroy(c->workPool2);
  });
  // The record is a local of this function and the pool is destroyed by now, so neither pointer
  // may stay in the context.
  c->workPool2 = nullptr;
  c->tableRec = nullptr;
  return rc;
}

// The tolerance is absolute near zero and relative for large values: 3e-11 for an expected 2. A
// missing table ends this call but not the calling test, which goes on to its next table.
void expectTable(const char* name, const Dense& want, int n) {
  SCOPED_TRACE(name);
  const OutputTable* t = currentDocument().findTable(name);
  ASSERT_NE(t, nullptr);
  Dense got = cells(*t, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) EXPECT_NEAR(got[i][j], want[i][j], 1e-11 * (1 + std::fabs(want[i][j]))) << i << "," << j;
}

// Needs a positive diagonal. The diagonal becomes 1, and 2, -0.7, 1.5 gives -0.7 / sqrt(3) =
// -0.404145 off it.
Dense correlations(const Dense& A) {
  Dense c = A;
  for (size_t i = 0; i < A.size(); ++i)
    for (size_t j = 0; j < A.size(); ++j) c[i][j] = A[i][j] / std::sqrt(A[i][i] * A[j][j]);
  return c;
}

TEST(MmeTables, VTablesOfAListedSubject) {
  CovFixture fx;
  NrvCovStruct* un = fx.add({3, 2}, {2.0, -0.7, 1.5});
  un->order = NRV_UNBANDED;
  fx.publishStructures();
  fx.setupG(false);
  MmeFixture mf(fx, 2, mmetest::makeSubjects(3, 4, 2, 2, 67));
  NrvContext* c = mf.ctx();
  Names nm;
  nm.install(c);
  int32_t list[2] = {1, 1};  // subject 1 only
  c->printV = c->printVCorr = c->printVC = c->printVI = c->printVCI = 1;
  c->vPrintSubjects = c->vcorrPrintSubjects = c->vcPrintSubjects = c->viPrintSubjects = c->vciPrintSubjects = list;
  c->maxObsPerSubject = 5;
  ASSERT_EQ(finalPassWithTables(mf), 0);
  EXPECT_EQ(c->gMatrixForm, 2) << "G^-1 is put back after the V tables";
  const int n = mf.subject(1).n;
  Dense V = mf.V(1);
  Dense L = lowerRoot(V);
  // The inverse of the root, which is again lower triangular. It is not the lower root of V^-1:
  // here V^-1 = Li' Li, not Li Li'.
  Dense Li = covtest::inverse(L);
  expectTable("V", V, n);
  expectTable("VCorr", correlations(V), n);
  expectTable("CholV", L, n);
  expectTable("InvV", covtest::inverse(V), n);
  expectTable("InvCholV", Li, n);
}

TEST(MmeTables, GTablesOfTheFinalPass) {
  CovFixture fx;
  NrvCovStruct* un = fx.add({3, 2}, {2.0, -0.7, 1.5});
  un->order = NRV_UNBANDED;
  fx.publishStructures();
  fx.setupG(false);
  MmeFixture mf(fx, 2, mmetest::makeSubjects(2, 4, 2, 2, 61));
  NrvContext* c = mf.ctx();
  Names nm;
  nm.install(c);
  c->printGMatrix = c->printGI = c->printGC = c->printGCI = c->printGCorr = 1;
  ASSERT_EQ(finalPassWithTables(mf), 0);
  Dense G = mf.G();
  Dense L = lowerRoot(G);
  expectTable("G", G, 2);
  expectTable("InvG", covtest::inverse(G), 2);
  expectTable("CholG", L, 2);
  expectTable("InvCholG", covtest::inverse(L), 2);
  expectTable("GCorr", correlations(G), 2);
}
