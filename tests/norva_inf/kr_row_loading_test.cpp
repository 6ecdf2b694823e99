// Kenward-Roger and Satterthwaite over the dense equations of one subject
// (or of subjects with a diagonal G) are formed from the crossproducts: the
// design rows are never read, so they are neither written to UTDATA nor
// loaded. KR2's second-order terms, OUTP= and the residuals still read them.
#include <unistd.h>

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
      {"sleepstudy.csv", "class Subject; model Reaction = Days / ddfm=kr; random intercept Days / subject=Subject;",
       false, false},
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
