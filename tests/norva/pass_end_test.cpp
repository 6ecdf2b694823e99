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

#include "core/extensions.h"
#include "driver/nrv_driver.h"
#include "failing_reads.h"
#include "qor/status.h"
#include "qor_test.h"
#include "state/nrv_context.h"

namespace {

// Both kinds of the pass's threads at work: the second read.
bool inThePass(const void* record) {
  const NrvContext* c = static_cast<const NrvContext*>(record);
  return c->passRowsAhead.owner && c->passSparseRows.owner;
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

TEST(NorvaPassEnd, StepEndedInTheDataPassEndsItsThreads) {
  static std::FILE* listing = std::fopen("/dev/null", "w");
  std::FILE* const shown = qortest::session().listingStream();
  qortest::session().setListingStream(listing);
  const int64_t before = qor::host::livePuddleObjects();
  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    qortest::clearLog();
    bool ended = false;
    // The 100th row of the second read fails.
    EXPECT_EQ(qortest::runStepWithFailingReads(
                  "NORVA", [] { nrvmain(nullptr); },
                  "NORVA DATA='" + dataPath() + "'; class a; model y = x; random a; performance cpucount=4;",
                  inThePass, 100, &ended),
              QOR_RC_ERROR);
    EXPECT_TRUE(ended) << "the read did not fail inside the pass";
    EXPECT_EQ(qor::host::livePuddleObjects(), before);
  }
  qortest::session().setListingStream(shown);
}

}  // namespace
