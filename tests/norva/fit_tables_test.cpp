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
#include "output/nrv_fit_tables.h"
#include "tables/nrv_matrix_tables.h"
#include "tables/nrv_table_helpers.h"
#include "qor/effects/levelize_model.h"
#include "qor/hk_handle.h"
#include "qor/hypotheses/lmatrix.h"
#include "qor/services.h"
#include "qor_test.h"
#include "state/linference_rec.h"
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

// What the tables asked of the inference, row by row, and the known values
// it answers with: estimate = the record's element i, the others from i.
struct Seen {
  int32_t index, dfMethod, tTest, clRequested;
  double denDf, alpha, variance;
};
std::vector<Seen> seen;

void KnownInference(LInferenceRec* r, int32_t i) {
  seen.push_back({i, r->dfMethod, r->tTest, r->clRequested, r->denDf, r->alpha,
                  r->covMatrix ? r->covMatrix[(int64_t)i * (i + 3) / 2] : std::nan("")});
  r->estimate = r->estimates ? r->estimates[i] : std::nan("");
  r->stdErr = 10 + i;
  r->statValue = 20 + i;
  r->probStat = 0.01 * (i + 1);
  r->ordStat = 0.5 + i;
  r->lowerLimit = -1.0 - i;
  r->upperLimit = 100 + i;
}

struct UseKnownInference {
  void (*saved)(LInferenceRec*, int32_t) = nrvTableInference;
  UseKnownInference() {
    nrvTableInference = KnownInference;
    seen.clear();
  }
  ~UseKnownInference() { nrvTableInference = saved; }
};

std::string Header(const OutputTable& t, const char* column) {
  const int c = t.columnIndex(column);
  return c < 0 ? std::string("<none>") : t.columns[(size_t)c].label;
}

// The variance of u and the residual: bounded rows (lower bound 0, or the
// sparse form's own variance bound) get the variance-component inference (df
// method 2), free rows the Wald one, and the ProbZ label says which kinds the
// table holds.
TEST(FitTables, CovParmsKindsOfRowsAndTheirProbZLabel) {
  struct Case {
    double lowerU;
    int16_t sparse;
    int32_t residualMethod, rows;
    const char* probLabel;
    std::vector<int32_t> dfMethods;
  };
  const double free = -1e300;
  const std::vector<Case> cases = {
      {0, 0, 2, 2, "Pr Z", {2, 2}},       // both bounded ("Residual" always is)
      {free, 0, 2, 2, "Pr > Z", {0, 2}},  // both kinds
      {free, 0, 0, 1, "Pr > |Z|", {0}},   // only the free variance
      {1e-4, 1, 2, 2, "Pr Z", {2, 2}},    // the sparse equations' variance bound
      {1e-4, 0, 2, 2, "Pr > Z", {0, 2}},  // the same bound given to a dense fit
  };
  for (const Case& k : cases) {
    Model m;
    Step st;
    UseKnownInference known;
    double theta[2] = {4, 2}, ratio[2] = {2, 1}, lower[3] = {k.lowerU, 0, 0};
    double asy[3] = {0.25, 0.01, 0.09}, clDf[2] = {3.5, 40};
    ASSERT_EQ(st.Run([&](NrvContext& c) {
      m.Install(c);
      m.d.nParms = 1;
      c.residualMethod = k.residualMethod;
      c.sparseMme = k.sparse;
      c.nCovParms = 1;
      c.nCovParmsAll = 2;
      c.theta = theta;
      c.thetaPrev = ratio;
      c.optLower = lower;
      c.asyCovParms = asy;
      c.covParmClDf = clDf;
      c.converged = 1;
      c.covTestOption = 1;
      c.clOption = 1;
      c.printRatio = 1;
      c.alpha = 0.1;
      nrvoutc(&c);
    }), 0) << k.probLabel;
    const OutputTable* t = currentDocument().findTable("CovParms");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->label, "Covariance Parameter Estimates");
    ASSERT_EQ((int)t->rows.size(), k.rows) << k.probLabel;
    EXPECT_EQ(Header(*t, "ProbZ"), k.probLabel);
    EXPECT_EQ(Text(*t, 0, "CovParm").substr(0, 1), "u");
    if (k.rows == 2) {
      EXPECT_EQ(Text(*t, 1, "CovParm"), "Residual");
    }
    ASSERT_EQ(seen.size(), (size_t)k.rows);
    for (int r = 0; r < k.rows; r++) {
      EXPECT_EQ(seen[(size_t)r].dfMethod, k.dfMethods[(size_t)r]) << k.probLabel << " row " << r;
      EXPECT_EQ(seen[(size_t)r].tTest, 0);
      EXPECT_EQ(seen[(size_t)r].clRequested, 1);
      EXPECT_EQ(seen[(size_t)r].alpha, 0.1);
      EXPECT_EQ(seen[(size_t)r].denDf, clDf[r]);
      EXPECT_EQ(seen[(size_t)r].variance, asy[r == 0 ? 0 : 2]);
      EXPECT_EQ(Number(*t, (size_t)r, "Estimate"), theta[r]);
      EXPECT_EQ(Number(*t, (size_t)r, "StdErr"), 10.0 + r);
      EXPECT_EQ(Number(*t, (size_t)r, "ZValue"), 20.0 + r);
      EXPECT_EQ(Number(*t, (size_t)r, "ProbZ"), 0.01 * (r + 1));
      EXPECT_EQ(Number(*t, (size_t)r, "Lower"), -1.0 - r);
      EXPECT_EQ(Number(*t, (size_t)r, "Upper"), 100.0 + r);
    }
    // Ratio: profiled, the context's ratios; none without a residual variance.
    if (k.residualMethod >= 2) {
      EXPECT_EQ(Number(*t, 0, "Ratio"), 2.0);
      EXPECT_EQ(Number(*t, 1, "Ratio"), 1.0);
    } else {
      EXPECT_LT(t->columnIndex("Ratio"), 0);
    }
    EXPECT_LT(t->columnIndex("OrdZ"), 0);
  }
}

// Not converged: the values only, under the other title; a last estimate
// below the tolerance leaves every ratio but the last missing.
TEST(FitTables, CovParmsBeforeConvergenceAndAVanishingLastEstimate) {
  Model m;
  Step st;
  UseKnownInference known;
  double theta[2] = {4, 0}, lower[2] = {0, 0};
  ASSERT_EQ(st.Run([&](NrvContext& c) {
    m.Install(c);
    m.d.nParms = 1;
    c.residualMethod = 1;
    c.nCovParms = 2;
    c.nCovParmsAll = 2;
    c.theta = theta;
    c.optLower = lower;
    c.covTestOption = 1;
    c.printRatio = 1;
    c.singresTol = 1e-10;
    nrvoutc(&c);
  }), 0);
  const OutputTable* t = currentDocument().findTable("CovParms");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->label, "Covariance Parameter Values");
  EXPECT_LT(t->columnIndex("StdErr"), 0);
  EXPECT_TRUE(seen.empty());
  ASSERT_EQ(t->rows.size(), 2u);
  EXPECT_EQ(Number(*t, 0, "Estimate"), 4.0);
  EXPECT_TRUE(std::isnan(Number(*t, 0, "Ratio")));
  EXPECT_EQ(Number(*t, 1, "Ratio"), 1.0);
}

// SolutionF: one row per fixed column with the df of its effect; SolutionR
// after it from the swept equations (solution in the response row, variances
// on the diagonal), with the random-effect df.
TEST(FitTables, SolutionsOfTheFixedAndRandomEffects) {
  Model m;
  Step st;
  UseKnownInference known;
  // Swept equations of order 5 bordered by the response: diagonal 1..5, the
  // solution 0.1 .. 0.5 in the response row.
  std::vector<double> mme(21, 0.0);
  for (int i = 0; i < 5; i++) mme[(size_t)(i * (i + 3) / 2)] = i + 1;
  for (int i = 0; i < 5; i++) mme[(size_t)(15 + i)] = 0.1 * (i + 1);
  std::vector<double> cov = {1, 0, 2, 0, 0, 3}, beta = {7, 8, 9}, df = {11, 12, 13};
  ASSERT_EQ(st.Run([&](NrvContext& c) {
    m.Install(c);
    c.printSolution = c.printRandomSolution = 1;
    c.modelCL = 1;
    c.modelAlpha = 0.2;
    c.randomAlpha = 0.3;
    c.randomSolutionDf = 40;
    c.effectDenDf = df.data();
    c.mmeMatrix = mme.data();
    c.outmMode = 1;
    c.solutionCov = cov.data();
    c.fixedSolution = beta.data();
    nrvoutm(&c);
  }), 0);
  const OutputTable* f = currentDocument().findTable("SolutionF");
  const OutputTable* r = currentDocument().findTable("SolutionR");
  ASSERT_TRUE(f && r);
  ASSERT_EQ(f->rows.size(), 3u);
  ASSERT_EQ(r->rows.size(), 2u);
  ASSERT_EQ(seen.size(), 5u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(seen[(size_t)i].index, i);
    EXPECT_EQ(seen[(size_t)i].tTest, 1);
    EXPECT_EQ(seen[(size_t)i].denDf, df[(size_t)i]) << "one effect per column";
    EXPECT_EQ(seen[(size_t)i].alpha, 0.2);
    EXPECT_EQ(Number(*f, (size_t)i, "StdErr"), 10.0 + i);
    EXPECT_EQ(Number(*f, (size_t)i, "DF"), df[(size_t)i]);
    EXPECT_EQ(Number(*f, (size_t)i, "Lower"), -1.0 - i);
  }
  EXPECT_EQ(Text(*f, 1, "Effect").substr(0, 1), "x");
  for (int i = 3; i < 5; i++) {
    EXPECT_EQ(seen[(size_t)i].index, i);
    EXPECT_EQ(seen[(size_t)i].variance, i + 1.0) << "the diagonal of the swept equations";
    EXPECT_EQ(seen[(size_t)i].denDf, 40.0);
    EXPECT_EQ(seen[(size_t)i].clRequested, 0);
    EXPECT_NEAR(Number(*r, (size_t)(i - 3), "Estimate"), 0.1 * (i + 1), 1e-15);
    EXPECT_EQ(Number(*r, (size_t)(i - 3), "StdErrPred"), 10.0 + i);
  }
  EXPECT_EQ(Header(*r, "StdErrPred"), "Std Err Pred");
  EXPECT_LT(r->columnIndex("Lower"), 0);
  EXPECT_EQ(Text(*r, 0, "Effect").substr(0, 1), "u");
}

}  // namespace
