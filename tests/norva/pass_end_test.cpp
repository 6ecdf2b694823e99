// A step that ends in the middle of the data pass, while the pass's rows are
// levelized ahead and added into the crossproducts on threads (a read of the
// input that fails there): the threads end with the step, and a second such
// step in the same session finds nothing left of the first.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "core/extensions.h"
#include "driver/nrv_driver.h"
#include "qor/gcb.h"
#include "qor/services.h"
#include "qor/status.h"
#include "qor_test.h"
#include "state/nrv_context.h"

namespace {

const QorServiceTable* gHost = nullptr;
std::thread::id gStepThread;
int gReadsInPass = 0;
bool gEnded = false;

// The host's xoreadr, failing on the step's thread once the second read has
// taken 100 rows with both kinds of the pass's threads at work.
QorDataReader* failingReader(QorDataSet* ds) {
  const Gcb* g = qorGcb();
  const NrvContext* c = g && g->task ? static_cast<const NrvContext*>(g->task->procedureSlot) : nullptr;
  if (std::this_thread::get_id() == gStepThread && c && c->passRowsAhead.owner && c->passSparseRows.owner &&
      ++gReadsInPass == 100) {
    gEnded = true;
    gHost->xexit(QOR_RC_ERROR, 0);
  }
  return gHost->xoreadr(ds);
}

// 20000 rows of y = x + a random intercept of a (40 levels): enough for the
// threads of the pass.
std::string dataPath() {
  static std::string path;
  if (!path.empty()) return path;
  path = ::testing::TempDir() + "/norva_pass_end_" + std::to_string(getpid()) + ".csv";
  std::ofstream f(path);
  std::mt19937_64 rng(3);
  std::normal_distribution<double> z(0, 1);
  f << "y,x,a\n";
  for (int i = 0; i < 20000; i++) {
    const double x = z(rng);
    f << x + 0.1 * (i % 40) + z(rng) << "," << x << ",a" << i % 40 << "\n";
  }
  return path;
}

int64_t runEndingInThePass() {
  static std::FILE* listing = std::fopen("/dev/null", "w");
  std::FILE* const shown = qortest::session().listingStream();
  qortest::session().setListingStream(listing);
  gReadsInPass = 0;
  gEnded = false;
  Gcb* gcb = nullptr;
  QorServiceTable patched;
  const int64_t rc = qortest::session().runStep(
      "NORVA",
      [&] {
        gcb = qorGcb();
        gHost = gcb->services;
        patched = *gHost;
        patched.xoreadr = failingReader;
        gcb->services = &patched;
        gStepThread = std::this_thread::get_id();
        nrvmain(nullptr);
      },
      "NORVA DATA='" + dataPath() + "'; class a; model y = x; random a; performance cpucount=4;", 1);
  if (gcb) gcb->services = gHost;
  qortest::session().setListingStream(shown);
  return rc;
}

TEST(NorvaPassEnd, StepEndedInTheDataPassEndsItsThreads) {
  const int64_t before = qor::host::livePuddleObjects();
  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    qortest::clearLog();
    EXPECT_EQ(runEndingInThePass(), QOR_RC_ERROR);
    EXPECT_TRUE(gEnded) << "the read did not fail inside the pass";
    EXPECT_EQ(qor::host::livePuddleObjects(), before);
  }
}

}  // namespace
