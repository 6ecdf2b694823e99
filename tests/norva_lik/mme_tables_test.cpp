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
#include "output/nrv_table_helpers.h"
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

TEST(MmeTables, GTablesOfTheFinalPass) {
  CovFixture fx;
  NrvCovStruct* un = fx.add({3, 2}, {2.0, -0.7, 1.5});
  un->order = NRV_UNBANDED;
  fx.publishStructures();
  fx.setupG(false);
  MmeFixture mf(fx, 2, mmetest::makeSubjects(2, 4, 2, 2, 61));
  NrvContext* c = mf.ctx();
  // Names of the rows: two fixed effects and one random effect of two columns.
  std::vector<LevelizeEffect> fe(2), re(1);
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
  LevelizeModel fixed{}, random{};
  fixed.effectCount = 2;
  fixed.effects = fe.data();
  random.effectCount = 1;
  random.effects = re.data();
  int32_t effect[1] = {0};
  c->covStructs[0].nEffects = 1;
  c->covStructs[0].effects = effect;
  c->levelizer.model = &fixed;
  c->randomModel = &random;
  c->nColsMme = 4;
  std::vector<double> gWork(8, 0.0);
  c->gWork = gWork.data();
  char names[3][64];
  c->nameWidth = 64;
  c->nameBuf = names[0];
  c->subjectNameBuf = names[1];
  c->groupNameBuf = names[2];
  c->singresTol = 1e-20;
  NrvTableRec rec;
  c->printGMatrix = c->printGI = c->printGC = c->printGCI = c->printGCorr = 1;
  c->gPosDef = 1;
  qortest::clearLog();
  currentDocument().clear();
  int64_t rc = qortest::runInStep([&] {
    std::memset(&rec, 0, sizeof rec);
    ASSERT_EQ(xobinit(&rec, 0), 0);
    nrvtvep(&rec);
    c->tableRec = &rec;
    ASSERT_EQ(mf.likelihoodPass(), 0);
    mf.sweepFixedDensely();
    c->finalPass = 1;
    c->finalAfterEval = 1;
    ASSERT_EQ(mf.likelihoodPass(), 0);
  });
  ASSERT_EQ(rc, 0);
  c->tableRec = nullptr;
  Dense G = mf.G();
  Dense Gi = covtest::inverse(G);
  Dense L = lowerRoot(G);
  Dense Li = covtest::inverse(L);
  Dense corr = G;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) corr[i][j] = G[i][j] / std::sqrt(G[i][i] * G[j][j]);
  const std::pair<const char*, Dense*> want[] = {{"G", &G}, {"InvG", &Gi}, {"CholG", &L}, {"InvCholG", &Li}, {"GCorr", &corr}};
  for (const auto& w : want) {
    SCOPED_TRACE(w.first);
    const OutputTable* t = currentDocument().findTable(w.first);
    ASSERT_NE(t, nullptr);
    Dense got = cells(*t, 2);
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) EXPECT_NEAR(got[i][j], (*w.second)[i][j], 1e-12 * (1 + std::fabs((*w.second)[i][j])));
  }
}
