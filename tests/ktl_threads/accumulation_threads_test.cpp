// The crossproducts of a Ktl fit accumulated by 1, 2 and 8 threads: the XPX
// table is the single-threaded one to the bit, the sums of squares agree with
// the single-threaded ones, and the timing table says the threads were used.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <random>
#include <string>

#include "core/extensions.h"
#include "driver/ktl_driver.h"
#include "failing_reads.h"
#include "output/document.h"
#include "qor/runtime/step_output.h"
#include "qor/status.h"
#include "qor_test.h"
#include "state/ktl_context.h"

namespace {

using qor::host::OutputTable;

std::string dataPath() {
  static std::string path;
  if (path.empty()) {
    path = ::testing::TempDir() + "/ktl_threads_" + std::to_string(getpid()) + ".csv";
    std::ofstream f(path);
    std::mt19937_64 rng(11);
    std::normal_distribution<double> normal(0, 1);
    f.precision(17);
    f << "y,x1,x2,g\n";
    for (int i = 0; i < 20000; i++) {
      const double x1 = normal(rng), x2 = 100 + normal(rng);
      const int g = (int)(rng() % 7);
      f << 3 + x1 - 0.5 * x2 + g + normal(rng) << "," << x1 << "," << x2 << "," << g << "\n";
    }
  }
  return path;
}

struct Fit {
  int64_t rc;
  qor::host::Document doc;
};

Fit run(const std::string& performance) {
  static std::FILE* listing = std::fopen("/dev/null", "w");
  qortest::session().setListingStream(listing);
  qortest::clearLog();
  qor::host::currentDocument().clear();
  Fit f;
  f.rc = qortest::session().runStep(
      "KTL",
      [] {
        xinit(nullptr);
        ktl();
      },
      "KTL DATA='" + dataPath() + "'; class g; model y = x1 x2 g g*x1 / ss1 ss2 xpx; performance " + performance +
          " details nrecmax=1500; run; quit;",
      1);
  f.doc = qor::host::currentDocument();
  return f;
}

double number(const qor::host::OutputCell& c) {
  return c.kind == qor::host::OutputCell::Integer ? (double)c.integer : c.number;
}
double cell(const OutputTable* t, size_t r, size_t c) { return number(t->rows[r][c]); }

TEST(KtlThreads, AccumulationByThreadsEqualsTheSerialOne) {
  Fit serial = run("nothreads");
  ASSERT_EQ(serial.rc, 0);
  const OutputTable* x0 = serial.doc.findTable("XPX");
  ASSERT_NE(x0, nullptr);
  for (const char* settings : {"cpucount=2 threadaccum=yes", "cpucount=8 threadaccum=yes", "cpucount=8"}) {
    SCOPED_TRACE(settings);
    Fit threaded = run(settings);
    ASSERT_EQ(threaded.rc, 0);
    const OutputTable* timing = threaded.doc.findTable("ScalableTiming");
    ASSERT_NE(timing, nullptr);
    bool threadedAccumulation = false;
    for (const auto& row : timing->rows)
      threadedAccumulation |= row[0].text.rfind("Accumulation", 0) == 0 && number(row[1]) >= 2;
    EXPECT_TRUE(threadedAccumulation);
    const OutputTable* x = threaded.doc.findTable("XPX");
    ASSERT_NE(x, nullptr);
    ASSERT_EQ(x->rows.size(), x0->rows.size());
    // Every element is summed in the observations' order on any thread: the bits of one thread.
    for (size_t r = 0; r < x0->rows.size(); r++)
      for (size_t c = 1; c < x0->rows[r].size(); c++)
        EXPECT_EQ(qorDoubleBits(cell(x, r, c)), qorDoubleBits(cell(x0, r, c))) << r << "," << c;
    for (int nth = 0; nth < 2; nth++) {
      const OutputTable* a = serial.doc.findTable("ModelANOVA", nth);
      const OutputTable* b = threaded.doc.findTable("ModelANOVA", nth);
      ASSERT_NE(b, nullptr);
      for (size_t r = 0; r < a->rows.size(); r++)
        EXPECT_NEAR(number(b->rows[r][3]), number(a->rows[r][3]), 1e-10 * std::fabs(number(a->rows[r][3])));
    }
  }
}

// A read of the input that fails while the workers add the rows into X'X:
// the step ends with the error and its workers with it, once and again.
bool accumulating(const void* record) { return static_cast<const KtlContext*>(record)->accumulationPuddle; }

TEST(KtlThreads, StepEndedInTheAccumulationEndsItsWorkers) {
  static std::FILE* listing = std::fopen("/dev/null", "w");
  qortest::session().setListingStream(listing);
  const int64_t before = qor::host::livePuddleObjects();
  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    qortest::clearLog();
    bool ended = false;
    const int64_t rc = qortest::runStepWithFailingReads(
        "KTL",
        [] {
          xinit(nullptr);
          ktl();
        },
        "KTL DATA='" + dataPath() + "'; class g; model y = x1 x2 g g*x1; performance cpucount=4 threadaccum=yes " +
            "nrecmax=1500; run; quit;",
        accumulating, 5000, &ended);
    EXPECT_EQ(rc, QOR_RC_ERROR);
    EXPECT_TRUE(ended) << "the read did not fail during the accumulation";
    EXPECT_EQ(qor::host::livePuddleObjects(), before);
  }
}

}  // namespace
