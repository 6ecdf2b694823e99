// The leading random factor's pivots of the elimination shared out over the
// threads: every table of a crossed fit at 8 threads is the one-thread fit's,
// bit for bit, with the second factor's rows held apart from the
// crossproduct (the lead store) or in it, weighted or not, REML or ML; and
// the BLAS's own threads follow the step's thread count.
#include <cblas.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "crossprod/nrv_lead_store.h"
#include "driver/nrv_driver.h"
#include "driver/nrv_stages.h"
#include "likelihood/nrv_mme_internal.h"
#include "output/document.h"
#include "qor_test.h"
#include "table_cells.h"

namespace norva_inf_lead_threads_test {

namespace {

using qor::host::Document;

// 1600 rows: a of 320 levels crossed with b of 12, a fixed class t, a
// covariate x and a weight w.
const std::string& Data() {
  static const std::string path = [] {
    const std::string p = ::testing::TempDir() + "/lead_threads_" + std::to_string(::getpid()) + ".csv";
    std::mt19937_64 rng(9101);
    std::normal_distribution<double> z(0, 1);
    std::vector<double> ea(320), eb(12);
    for (double& v : ea) v = z(rng);
    for (double& v : eb) v = 0.7 * z(rng);
    std::ofstream f(p);
    f << "a,b,t,x,w,y\n";
    char line[128];
    for (int i = 0; i < 1600; i++) {
      const int a = (int)(rng() % 320), b = (int)(rng() % 12), t = (int)(rng() % 3);
      const double x = (double)(rng() % 1000) / 100.0, w = i % 7 == 0 ? 2.0 : 1.0;
      const double y = 1 + 0.4 * t + 0.2 * x + ea[(size_t)a] + eb[(size_t)b] + z(rng);
      std::snprintf(line, sizeof line, "a%04d,b%02d,%d,%.4f,%.1f,%.12g\n", a, b, t, x, w, y);
      f << line;
    }
    return p;
  }();
  return path;
}

Document Fit(const std::string& statements, int threads, bool storeOff) {
  nrvLeadStoreTestOff = storeOff ? 1 : 0;
  qortest::clearLog();
  qor::host::currentDocument().clear();
  const int64_t rc = qortest::session().runStep(
      "NORVA", [] { nrvmain(nullptr); },
      "NORVA DATA='" + Data() + "'" + statements + " performance cpucount=" + std::to_string(threads) + ";", 1);
  nrvLeadStoreTestOff = 0;
  EXPECT_EQ(rc, 0);
  return qor::host::currentDocument();
}

TEST(NorvaThreads, LeadingPivotsOnEightThreadsGiveTheTablesOfOne) {
  struct Case {
    const char* what;
    const char* statements;
    bool storeOff;
  };
  const Case cases[] = {
      {"REML, weighted, solutions", "; class a b t; model y = t x / solution; random a b / solution; weight w;", false},
      {"ML, least-squares means", " method=ml; class a b t; model y = t x; random a b; lsmeans t / diff;", false},
      {"the rows kept in the crossproduct", "; class a b t; model y = t x / solution ddfm=kr; random a b;", true},
      {"no fixed effects", "; class a b; model y = / noint; random a b;", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Document one = Fit(c.statements, 1, c.storeOff);
    const int64_t before = nrvLeadThreadedTestRuns;
    const Document eight = Fit(c.statements, 8, c.storeOff);
    // The leading factor's 320 pivots went over the threads.
    EXPECT_GT(nrvLeadThreadedTestRuns, before);
    ASSERT_NE(one.findTable("CovParms"), nullptr);
    qortest::expectSameTables(one, eight);
  }
}

int gBlasThreadsInFit = -1;
int32_t (*gSeq)(NrvContext*) = nullptr;
int32_t SeqNotingBlasThreads(NrvContext* c) {
  gBlasThreadsInFit = openblas_get_num_threads();
  return gSeq(c);
}

// The BLAS's own threads follow the step's thread count while it fits, and
// have their count back once it ends.
TEST(NorvaThreads, TheStepBoundsTheBlasThreadsAndGivesThemBack) {
  const int before = openblas_get_num_threads();
  openblas_set_num_threads(4);
  gSeq = nrvStages.seq;
  nrvStages.seq = SeqNotingBlasThreads;
  for (int threads : {1, 2, 8}) {
    SCOPED_TRACE(threads);
    gBlasThreadsInFit = -1;
    Fit("; class a b; model y = / noint; random a b;", threads, false);
    EXPECT_EQ(gBlasThreadsInFit, std::min(threads, 4));
    EXPECT_EQ(openblas_get_num_threads(), 4);
  }
  nrvStages.seq = gSeq;
  openblas_set_num_threads(before);
}

}  // namespace

}  // namespace norva_inf_lead_threads_test
