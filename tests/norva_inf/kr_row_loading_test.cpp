// Kenward-Roger and Satterthwaite over the dense equations of one subject
// with a diagonal G are formed from the crossproducts: the
// design rows are never read, so they are neither written to UTDATA nor
// loaded. KR2's second-order terms, OUTP= and the residuals still read them.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "driver/nrv_driver.h"
#include "driver/nrv_stages.h"
#include "estimation/nrv_fit_passes.h"
#include "output/document.h"
#include "qor_test.h"
#include "state/nrv_context.h"

using qor::host::currentDocument;
using qor::host::OutputTable;

namespace {

struct Loads {
  int64_t rows = 0;     // records the loader read
  bool utData = false;  // UTDATA existed at a load
  bool zRows = false;   // the loader had a Z row area
};
Loads gLoads;

int32_t CountingLoad(NrvContext* c) {
  const int64_t before = c->nextStoragePosition;
  const int32_t rc = nrvload(c);
  gLoads.rows += c->nextStoragePosition - before;
  gLoads.utData = gLoads.utData || c->utData != nullptr;
  gLoads.zRows = gLoads.zRows || c->zRows != nullptr;
  return rc;
}

int64_t RunCounted(const std::string& data, const std::string& statements) {
  const NrvStages savedStages = nrvStages;
  const NrvFitPasses savedPasses = nrvFitPasses;
  nrvStages.load = CountingLoad;
  nrvFitPasses.load = CountingLoad;
  gLoads = Loads();
  const std::string text = "NORVA DATA='" + qortest::sharedPath("data/" + data) + "'; " + statements;
  qortest::clearLog();
  currentDocument().clear();
  const int64_t rc = qortest::session().runStep("NORVA", [] { nrvmain(nullptr); }, text, 1);
  nrvStages = savedStages;
  nrvFitPasses = savedPasses;
  return rc;
}

}  // namespace

TEST(KrRowLoading, RowsAreLoadedOnlyWhereAStageReadsThem) {
  const std::string outp = ::testing::TempDir() + "/kr_rows_" + std::to_string(::getpid()) + ".csv";
  const std::string crossed = "random Worker Worker*Machine;";
  struct Case {
    const char* data;
    std::string statements;
    bool rowsLoaded, utData;
  } cases[] = {
      {"machines.csv", "class Worker Machine; model score = Machine / ddfm=kr; " + crossed, false, false},
      {"machines.csv", "class Worker Machine; model score = Machine / ddfm=satterthwaite; " + crossed, false, false},
      // Subject by subject, the terms come from each subject's rows.
      {"sleepstudy.csv", "class Subject; model Reaction = Days / ddfm=kr; random intercept Days / subject=Subject;",
       true, true},
      {"machines.csv", "class Worker Machine; model score = Machine / ddfm=kr2; " + crossed, true, true},
      // OUTP= reads its records from UTDATA; its residuals go through the loader.
      {"machines.csv", "class Worker Machine; model score = Machine / ddfm=kr outp='" + outp + "'; " + crossed, false,
       true},
      {"machines.csv",
       "class Worker Machine; model score = Machine / ddfm=kr outp='" + outp + "' residual; " + crossed, true, true},
      // A G that is not diagonal is fitted from the rows.
      {"sleepstudy.csv",
       "class Subject; model Reaction = Days / ddfm=kr; random intercept Days / subject=Subject type=un;", true,
       true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.statements);
    ASSERT_EQ(RunCounted(k.data, k.statements), 0);
    const OutputTable* t = currentDocument().findTable("Tests3");
    ASSERT_NE(t, nullptr);
    const int den = t->columnIndex("DenDF");
    ASSERT_GE(den, 0);
    EXPECT_GT(t->rows[0][(size_t)den].number, 0.0);
    EXPECT_EQ(gLoads.rows > 0, k.rowsLoaded);
    EXPECT_EQ(gLoads.zRows, k.rowsLoaded);
    EXPECT_EQ(gLoads.utData, k.utData);
  }
  std::remove(outp.c_str());
}

// The same split-plot model coded with and without SUBJECT=: the terms
// formed subject by subject from the rows and those of the whole equations
// give the same tests.
TEST(KrRowLoading, SubjectWiseTermsMatchTheWholeEquations) {
  const std::string model = "class Block Variety nitro; model yield = nitro Variety nitro*Variety / ddfm=";
  for (const char* ddfm : {"kr", "satterthwaite"}) {
    SCOPED_TRACE(ddfm);
    ASSERT_EQ(RunCounted("oats.csv", model + ddfm + "; random Block Block*Variety;"), 0);
    EXPECT_EQ(gLoads.rows, 0);
    const OutputTable whole = *currentDocument().findTable("Tests3");
    ASSERT_EQ(RunCounted("oats.csv", model + ddfm +
                                         "; random intercept / subject=Block; random intercept / subject=Block*Variety;"),
              0);
    EXPECT_GT(gLoads.rows, 0);
    const OutputTable* bySubject = currentDocument().findTable("Tests3");
    ASSERT_NE(bySubject, nullptr);
    ASSERT_EQ(bySubject->rows.size(), 3u);
    ASSERT_EQ(whole.rows.size(), 3u);
    for (const char* column : {"DenDF", "FValue"}) {
      const int a = whole.columnIndex(column), b = bySubject->columnIndex(column);
      ASSERT_GE(a, 0);
      ASSERT_GE(b, 0);
      for (size_t r = 0; r < 3; r++)
        EXPECT_NEAR(bySubject->rows[r][(size_t)b].number, whole.rows[r][(size_t)a].number,
                    1e-6 * std::fabs(whole.rows[r][(size_t)a].number))
            << column << " row " << r;
    }
  }
}
