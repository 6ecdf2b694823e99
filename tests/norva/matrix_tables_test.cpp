// The R and G matrix tables read back from the output document: the five
// forms of the orthodont AR(1) block against R's chol(), solve() and
// cov2cor(), with the residual variance profiled out of the stored forms;
// correlations clamped to [-1, 1]; a diagonal G.
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "names/nrv_names.h"
#include "output/document.h"
#include "tables/nrv_matrix_tables.h"
#include "tables/nrv_table_helpers.h"
#include "qor/effects/levelize_model.h"
#include "qor/hk_handle.h"
#include "qor/services.h"
#include "qor_test.h"
#include "state/nrv_context.h"

namespace norva_matrix_tables_test {

namespace {

using qor::host::OutputTable;
using qor::host::currentDocument;

using Matrix = std::vector<std::vector<double>>;

// Scalar rows go through the pointers and stay out of the map, so the map's size counts matrices
// only. Other rows fill 4 x 4 matrices by zero-based i and j, which must lie in 0 to 3. Cells the
// CSV leaves out stay 0. If the file cannot be opened the map is empty and s2 and rho keep the
// caller's values.
std::map<std::string, Matrix> Reference(double* s2, double* rho) {
  std::ifstream in(QOR_SHARED_DIR "/reference/norva-data/orthodont_ar1_block.csv");
  std::string line;
  std::getline(in, line);
  std::map<std::string, Matrix> m;
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string name, i, j, v;
    std::getline(ss, name, ',');
    std::getline(ss, i, ',');
    std::getline(ss, j, ',');
    std::getline(ss, v, ',');
    if (name == "sigma2") *s2 = std::stod(v);
    else if (name == "rho") *rho = std::stod(v);
    else {
      Matrix& a = m[name];
      if (a.empty()) a.assign(4, std::vector<double>(4, 0.0));
      a[(size_t)std::stoi(i)][(size_t)std::stoi(j)] = std::stod(v);
    }
  }
  return m;
}

// Walks the lower triangle row by row, so element (i, j) lands at i(i+1)/2 + j: (2, 1) is at index
// 4, and a 4 x 4 matrix gives 10 values. The upper triangle is ignored.
std::vector<double> PackLower(const Matrix& a, double scale) {
  std::vector<double> p;
  for (size_t i = 0; i < a.size(); i++)
    for (size_t j = 0; j <= i; j++) p.push_back(a[i][j] * scale);
  return p;
}

// A step with the output manager, a second work pool and a context for the writers.
struct Step {
  std::unique_ptr<NrvContext> c = std::make_unique<NrvContext>();
  NrvTableRec rec;
  char names[3][64];
  // Log and document are cleared first, so lookups after the call see only this run's tables. The
  // body runs between the creation and the destruction of the pools, so nothing taken from them
  // may be kept. A failed ASSERT in the lambda leaves only the lambda; gtest still records the
  // failure.
  int64_t Run(const std::function<void(NrvContext&)>& body) {
    qortest::clearLog();
    currentDocument().clear();
    return qortest::runInStep([&] {
      std::memset(&rec, 0, sizeof rec);
      ASSERT_EQ(xobinit(&rec, 0), 0);
      nrvtvep(&rec);
      static const uint32_t options[4] = {1, 0, 0, 0};
      c->workPool = hkPoolCreate(Exported_HKHandle, options, 0, nullptr);
      c->workPool2 = hkPoolCreate(Exported_HKHandle, options, 0, nullptr);
      c->tableRec = &rec;
      // Must equal the length of each of the three name buffers.
      c->nameWidth = 64;
      c->nameBuf = names[0];
      c->subjectNameBuf = names[1];
      c->groupNameBuf = names[2];
      // Defaults that a body can override, since it runs after they are set.
      c->singresTol = 1e-20;
      c->singularTol = 1e-12;
      body(*c);
      c->workPool->ops->destroy(c->workPool);
      c->workPool2->ops->destroy(c->workPool2);
    });
  }
};

// Finds the value columns by name, so label columns may stand anywhere. A wrong row count or a
// missing column is a non-fatal failure, and the cells concerned stay 0.
Matrix Cells(const OutputTable& t, int n) {
  Matrix m((size_t)n, std::vector<double>((size_t)n));
  EXPECT_EQ((int)t.rows.size(), n) << t.name;
  for (int i = 0; i < n && i < (int)t.rows.size(); i++)
    for (int j = 0; j < n; j++) {
      const int col = t.columnIndex("Col" + std::to_string(j + 1));
      EXPECT_GE(col, 0);
      if (col >= 0) m[(size_t)i][(size_t)j] = t.rows[(size_t)i][(size_t)col].number;
    }
  return m;
}

// With R = s2 * stored, the Cholesky factor scales by s and its inverse by 1/s, hence the factors
// 1/s2, 1/s and s below. Form 1 gets the inverse factor but is expected to show the full inverse,
// so the writer has to form the product itself. In RCorr the scale cancels.
TEST(MatrixTables, FormsOfTheAr1Block) {
  double s2 = 0, rho = 0;
  std::map<std::string, Matrix> ref = Reference(&s2, &rho);
  // Checked before the lookups below, because operator[] would silently add an empty matrix for a
  // missing name.
  ASSERT_EQ(ref.size(), 5u);
  // The stored forms are per unit residual variance.
  const double s = std::sqrt(s2);
  const Matrix& L = ref["CholR"];
  const Matrix& Li = ref["InvCholR"];
  struct Form {
    int form;
    std::vector<double> stored;
    const char* table;
    const char* expected;
  };
  const Form forms[] = {
      {0, PackLower(ref["R"], 1 / s2), "R", "R"},
      {1, PackLower(Li, s), "InvR", "InvR"},
      {2, PackLower(L, 1 / s), "CholR", "CholR"},
      {3, PackLower(Li, s), "InvCholR", "InvCholR"},
      {4, PackLower(ref["R"], 1 / s2), "RCorr", "RCorr"},
  };
  Step st;
  ASSERT_EQ(st.Run([&](NrvContext& c) {
    c.residualMethod = 2;
    c.residualVariance = s2;
    c.fitForm = 0;
    for (const Form& f : forms) {
      // A copy for each form: rBlock takes a writable pointer, and the table of forms is const. It
      // lives for one pass only, so the next pass must set rBlock again.
      std::vector<double> block = f.stored;
      c.rBlock = block.data();
      nrvoutv(&c, f.form, 0, 0, 4, 1);
    }
  }), 0);
  for (const Form& f : forms) {
    const OutputTable* t = currentDocument().findTable(f.table);
    ASSERT_NE(t, nullptr) << f.table;
    EXPECT_EQ(t->templatePath, std::string("Anvo.Norva.") + f.table);
    const Matrix got = Cells(*t, 4);
    const Matrix& want = ref[f.expected];
    // The tolerance follows the first diagonal element of the reference: for RCorr, where that is
    // 1, it is 1.01e-13. Zeros are held to the same absolute bound.
    for (int i = 0; i < 4; i++)
      for (int j = 0; j < 4; j++)
        EXPECT_NEAR(got[(size_t)i][(size_t)j], want[(size_t)i][(size_t)j], 1e-13 * std::fabs(want[0][0]) + 1e-15)
            << f.table << " " << i << " " << j;
    // Both label columns count from 1: the only block has Index 1 and its fourth row has Row 4.
    ASSERT_GE(t->columnIndex("Index"), 0);
    EXPECT_EQ(t->rows[0][(size_t)t->columnIndex("Index")].number, 1);
    EXPECT_EQ(t->rows[3][(size_t)t->columnIndex("Row")].number, 4);
  }
  // Without a REPEATED subject a block of several rows has the title without a label.
  EXPECT_EQ(currentDocument().findTable("R")->label, "Estimated R Matrix");
}

TEST(MatrixTables, CorrelationsAreClampedAndTinyCellsPrintZero) {
  Step st;
  ASSERT_EQ(st.Run([&](NrvContext& c) {
    c.residualMethod = 1;
    c.singresTol = 1e-10;
    // A 3 x 3 block whose first correlation rounds above 1, one tiny entry,
    // and a zero variance.
    std::vector<double> block = {1, 1.0000001, 1, 1e-12, 0.5, 0};
    c.rBlock = block.data();
    // Both forms read the same block. The 0.5 expected in R below also shows that the correlation
    // form did not overwrite its input, as that cell's correlation involves the zero variance.
    nrvoutv(&c, 4, 0, 0, 3, 1);
    nrvoutv(&c, 0, 0, 0, 3, 1);
  }), 0);
  const Matrix corr = Cells(*currentDocument().findTable("RCorr"), 3);
  EXPECT_EQ(corr[0][1], 1.0);
  EXPECT_EQ(corr[1][0], 1.0);
  // The diagonal is 1 even where the variance is 0; only the off-diagonal cells of such a row
  // become 0.
  EXPECT_EQ(corr[2][2], 1.0);
  EXPECT_EQ(corr[2][0], 0.0);  // a zero variance
  const Matrix r = Cells(*currentDocument().findTable("R"), 3);
  EXPECT_EQ(r[2][0], 0.0);  // below singresTol
  EXPECT_EQ(r[1][2], 0.5);
}

TEST(MatrixTables, DiagonalG) {
  Step st;
  std::vector<LevelizeEffect> fe(1), re(1);
  fe[0] = LevelizeEffect{};
  fe[0].name = const_cast<char*>("Intercept");
  fe[0].columnCount = 1;
  fe[0].levelCount = 1;
  re[0] = LevelizeEffect{};
  re[0].name = const_cast<char*>("Machine");
  re[0].columnCount = 5;
  re[0].levelCount = 5;
  LevelizeModel fixed{}, random{};
  fixed.effectCount = 1;
  fixed.effects = fe.data();
  random.effectCount = 1;
  random.effects = re.data();
  int32_t effect[1] = {0};
  NrvCovStruct d{};
  d.code = 1;
  d.dim = 5;
  d.blockSubjects = 1;
  d.nEffects = 1;
  d.effects = effect;
  ASSERT_EQ(st.Run([&](NrvContext& c) {
    c.levelizer.model = &fixed;
    c.randomModel = &random;
    c.covStructs = &d;
    c.nCovStructs = 1;
    // The columns of the mixed model equations are the fixed ones followed by the random ones: 1 +
    // 5 = 6.
    c.nFixedColumns = 1;
    c.nColsZ = 5;
    c.nColsMme = 6;
    c.gDiagonal = 1;
    c.residualMethod = 2;
    c.residualVariance = 2;
    // With gDiagonal set, g holds just the 5 diagonal values, not a packed triangle. Both arrays
    // are locals of the body, so the context must not be used for G after Run.
    double g[5] = {1, 2, 3, 4, 5}, work[5];
    c.gMatrix = g;
    c.gWork = work;
    printG(&c);
    EXPECT_EQ(c.gMatrixForm, -1);  // now G itself
  }), 0);
  const OutputTable* t = currentDocument().findTable("G");
  ASSERT_NE(t, nullptr);
  const Matrix m = Cells(*t, 5);
  // Each value is doubled by the residual variance of 2, giving 2, 4, 6, 8, 10. These are exact in
  // binary, so equality is tested without a tolerance.
  for (int i = 0; i < 5; i++)
    for (int j = 0; j < 5; j++) EXPECT_EQ(m[(size_t)i][(size_t)j], i == j ? 2.0 * (i + 1) : 0.0);
  const int effectColumn = t->columnIndex("Effect");
  ASSERT_GE(effectColumn, 0);
  // Only the leading characters are compared, so padding after the name does not matter.
  EXPECT_EQ(t->rows[4][(size_t)effectColumn].text.substr(0, 7), "Machine");
}

// Four fixed columns without CLASS variables, and the response "distance".
struct FixedModel {
  std::vector<LevelizeEffect> effects = std::vector<LevelizeEffect>(4);
  LevelizeModel model{};
  QorVarDesc depVar{};
  LevelizeClassVar dep{};
  FixedModel() {
    const char* names[] = {"Intercept", "age", "age2", "age3"};
    for (int i = 0; i < 4; i++) {
      effects[(size_t)i] = LevelizeEffect{};
      effects[(size_t)i].name = const_cast<char*>(names[i]);
      effects[(size_t)i].columnCount = 1;
      effects[(size_t)i].levelCount = 1;
    }
    model.effectCount = 4;
    // Points into the vector's own storage: effects must not be resized afterwards, and a copied
    // FixedModel would still refer to the effects of the one it was copied from.
    model.effects = effects.data();
    depVar.name = "distance";
    depVar.nameLength = 8;
    dep.hostVar = &depVar;
  }
  // The context only borrows these pointers, so the object must outlive the step. Without random
  // effects the equations have the 4 fixed columns, and 5 with the response.
  void Install(NrvContext& c) {
    c.levelizer.model = &model;
    c.levelizer.responses = &dep;
    c.nFixedColumns = 4;
    c.nColsXY = 5;
    c.nColsMme = 4;
    c.nColsMmeY = 5;
  }
};

TEST(MatrixTables, CovBCorrBAndInvCovB) {
  double s2 = 0, rho = 0;
  std::map<std::string, Matrix> ref = Reference(&s2, &rho);
  FixedModel fm;
  Step st;
  std::vector<double> cov = PackLower(ref["R"], 1.0);
  // InvCovB: order p + 1, the response last.
  std::vector<double> inv = cov;
  // The fifth packed row is 0.5, 1.5, 2.5, 3.5, 4.5, which is why cell (4, 2) is expected to be
  // 2.5.
  for (int j = 0; j < 5; j++) inv.push_back(j + 0.5);
  ASSERT_EQ(st.Run([&](NrvContext& c) {
    fm.Install(c);
    c.printCovB = c.printCorrB = c.printCovBI = 1;
    c.solutionCov = cov.data();
    c.outmMode = 1;
    nrvoutm(&c);
    // Order 5 needs 15 packed values and cov holds 10, so the pointer has to change before the
    // second mode is run.
    c.solutionCov = inv.data();
    c.outmMode = 2;
    nrvoutm(&c);
  }), 0);
  const OutputTable* covB = currentDocument().findTable("CovB");
  const OutputTable* corrB = currentDocument().findTable("CorrB");
  const OutputTable* invB = currentDocument().findTable("InvCovB");
  ASSERT_TRUE(covB && corrB && invB);
  EXPECT_EQ(covB->label, "Covariance Matrix for Fixed Effects");
  const Matrix c4 = Cells(*covB, 4), r4 = Cells(*corrB, 4);
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) {
      EXPECT_EQ(c4[(size_t)i][(size_t)j], ref["R"][(size_t)i][(size_t)j]);
      EXPECT_NEAR(r4[(size_t)i][(size_t)j], ref["RCorr"][(size_t)i][(size_t)j], 1e-15);
    }
  const int effect = covB->columnIndex("Effect");
  EXPECT_EQ(covB->rows[1][(size_t)effect].text.substr(0, 3), "age");
  // One row and column more, the last row the response's.
  const Matrix i5 = Cells(*invB, 5);
  EXPECT_EQ(i5[4][2], 2.5);
  EXPECT_EQ(invB->rows[4][(size_t)invB->columnIndex("Effect")].text.substr(0, 8), "distance");
}

// Two limits meet here. The second variance counts as zero, so its correlations are 0; dividing
// anyway would give 0.3 / sqrt(1e-13), about 949,000. The third covariance gives 2.000000000000002
// / sqrt(4 * 1), just above 1, and must come out as exactly 1.
TEST(MatrixTables, CorrBOfAVanishingVarianceAndRounding) {
  FixedModel fm;
  Step st;
  // Variances 4, 1e-13 (below singularTol) and 1; a covariance that makes r = 1 + 1e-15.
  std::vector<double> cov = {4, 1e-9, 1e-13, 2.000000000000002, 0.3, 1};
  ASSERT_EQ(st.Run([&](NrvContext& c) {
    fm.Install(c);
    // These replace the counts from Install, leaving three of the model's four effects in use.
    c.nFixedColumns = 3;
    c.nColsXY = 4;
    c.nColsMme = 3;
    c.nColsMmeY = 4;
    c.printCorrB = 1;
    c.solutionCov = cov.data();
    c.outmMode = 1;
    nrvoutm(&c);
  }), 0);
  const Matrix r = Cells(*currentDocument().findTable("CorrB"), 3);
  EXPECT_EQ(r[1][1], 1.0);
  EXPECT_EQ(r[1][0], 0.0);
  EXPECT_EQ(r[2][1], 0.0);
  EXPECT_EQ(r[2][0], 1.0);
  EXPECT_EQ(r[0][2], 1.0);
}

}  // namespace

}  // namespace norva_matrix_tables_test
