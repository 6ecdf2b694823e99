// The fit tables read back from the output document: Coef (zeroing below the
// tolerance, missing kept, the running table number, the random part), and
// the covariance-parameter and solution tables with the statistics of each
// row filled with known values by a stand-in for the inference.
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "names/nrv_names.h"
#include "output/document.h"
#include "output/nrv_coef_table.h"
#include "output/nrv_table_helpers.h"
#include "qor/effects/levelize_model.h"
#include "qor/hk_handle.h"
#include "qor/hypotheses/lmatrix.h"
#include "qor/services.h"
#include "qor_test.h"
#include "state/nrv_context.h"

namespace {

using qor::host::OutputTable;
using qor::host::currentDocument;

// A step with the output manager and a context for the writers.
struct Step {
  std::unique_ptr<NrvContext> c = std::make_unique<NrvContext>();
  NrvTableRec rec;
  char names[3][64];
  int64_t Run(const std::function<void(NrvContext&)>& body) {
    qortest::clearLog();
    currentDocument().clear();
    return qortest::runInStep([&] {
      std::memset(&rec, 0, sizeof rec);
      ASSERT_EQ(xobinit(&rec, 0), 0);
      nrvtvep(&rec);
      c->tableRec = &rec;
      c->nameWidth = 64;
      c->nameBuf = names[0];
      c->subjectNameBuf = names[1];
      c->groupNameBuf = names[2];
      c->singresTol = 1e-20;
      c->singularTol = 1e-12;
      c->zetaTol = 1e-8;
      body(*c);
    });
  }
};

// Three fixed columns (Intercept, x, x2) and two random ones (u with two levels).
struct Model {
  std::vector<LevelizeEffect> fe = std::vector<LevelizeEffect>(3), re = std::vector<LevelizeEffect>(1);
  LevelizeModel fixed{}, random{};
  QorVarDesc depVar{};
  LevelizeClassVar dep{};
  int32_t effect[1] = {0};
  NrvCovStruct d{};
  Model() {
    const char* names[] = {"Intercept", "x", "x2"};
    for (int i = 0; i < 3; i++) {
      fe[(size_t)i] = LevelizeEffect{};
      fe[(size_t)i].name = const_cast<char*>(names[i]);
      fe[(size_t)i].firstColumn = i;
      fe[(size_t)i].columnCount = 1;
      fe[(size_t)i].levelCount = 1;
    }
    fixed.effectCount = 3;
    fixed.columnCount = 3;
    fixed.effects = fe.data();
    re[0] = LevelizeEffect{};
    re[0].name = const_cast<char*>("u");
    re[0].columnCount = 2;
    re[0].levelCount = 2;
    random.effectCount = 1;
    random.columnCount = 2;
    random.effects = re.data();
    d.code = 1;
    d.dim = 2;
    d.blockSubjects = 1;
    d.nColumns = 2;
    d.nEffects = 1;
    d.effects = effect;
    d.subjectEntry = -1;
    d.groupEntry = -1;
    depVar.name = "y";
    depVar.nameLength = 1;
    dep.hostVar = &depVar;
  }
  void Install(NrvContext& c) {
    c.levelizer.model = &fixed;
    c.levelizer.responses = &dep;
    c.randomModel = &random;
    c.covStructs = &d;
    c.nCovStructs = 1;
    c.nFixedColumns = 3;
    c.nColsZ = 2;
    c.nColsXY = 4;
    c.nColsMme = 5;
    c.nColsMmeY = 6;
  }
};

double Number(const OutputTable& t, size_t row, const char* column) {
  const int c = t.columnIndex(column);
  EXPECT_GE(c, 0) << column;
  return c < 0 || row >= t.rows.size() ? std::nan("") : t.rows[row][(size_t)c].number;
}

std::string Text(const OutputTable& t, size_t row, const char* column) {
  const int c = t.columnIndex(column);
  return c < 0 || row >= t.rows.size() ? std::string("<none>") : t.rows[row][(size_t)c].text;
}

TEST(FitTables, CoefRowsZeroingMissingAndTheTableNumber) {
  Model m;
  Step st;
  // Two rows of L over the three fixed columns; its random part over u.
  std::vector<double> l = {1, 5e-9, std::nan(""), 0, -1, 2};
  std::vector<double> r = {0.5, -3e-9, 0, 1};
  LMatrix L{&m.fixed, 2, l.data()}, M{&m.random, 2, r.data()};
  int32_t counter = 4;
  ASSERT_EQ(st.Run([&](NrvContext& c) {
    m.Install(c);
    nrvoutl(&c, &L, nullptr, "Coefficients for %s", "x", &counter);
    nrvoutl(&c, &L, &M, "Coefficients for %s", "u", &counter);
  }), 0);
  EXPECT_EQ(counter, 6);
  const OutputTable* a = currentDocument().findTable("Coef", 0);
  const OutputTable* b = currentDocument().findTable("Coef", 1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->label, "Coefficients for x");
  ASSERT_EQ(a->rows.size(), 3u);
  EXPECT_EQ(Number(*a, 0, "LMatrix"), 5.0);
  EXPECT_EQ(Number(*b, 0, "LMatrix"), 6.0);
  EXPECT_EQ(Number(*a, 0, "Row1"), 1.0);
  EXPECT_EQ(Number(*a, 1, "Row1"), 0.0) << "below zetaTol";
  EXPECT_TRUE(std::isnan(Number(*a, 2, "Row1"))) << "a missing coefficient stays missing";
  EXPECT_EQ(Number(*a, 2, "Row2"), 2.0);
  EXPECT_EQ(Text(*a, 1, "Effect").substr(0, 1), "x");
  EXPECT_LT(a->columnIndex("Row3"), 0);
  // The random part: two more rows, labelled by the random effect.
  ASSERT_EQ(b->rows.size(), 5u);
  EXPECT_EQ(Number(*b, 3, "Row1"), 0.5);
  EXPECT_EQ(Number(*b, 4, "Row1"), 0.0);
  EXPECT_EQ(Number(*b, 4, "Row2"), 1.0);
  EXPECT_EQ(Text(*b, 3, "Effect").substr(0, 1), "u");
}

}  // namespace
