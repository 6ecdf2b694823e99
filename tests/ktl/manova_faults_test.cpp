// Failed allocations in a MANOVA or RANDOM step run in this process: every private pool
// of the step fails its n-th request in turn, and the step ends with the
// host's insufficient-memory message and 1016, releasing every pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>

#include "driver/ktl_driver.h"
#include "ktl_program.h"
#include "multivariate/ktl_multivariate.h"
#include "output/document.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "qor_test.h"

namespace {

// A private pool of the step whose allocations count down to a refusal.
struct CountingPool {
  MemPool ops;
  MemPool* real;
};
const QorServiceTable* gHost = nullptr;
int64_t gCountdown = -1;  // the request that fails (never when negative)
int64_t gRequests = 0;
std::set<CountingPool*> gLive;

void* countingAllocate(MemPool* p, int64_t size, int64_t flags) {
  CountingPool* c = reinterpret_cast<CountingPool*>(p);
  if (++gRequests == gCountdown) return nullptr;
  return c->real->allocate(c->real, size, flags);
}
int64_t countingFree(MemPool* p, void* block, int64_t size, int64_t flags) {
  CountingPool* c = reinterpret_cast<CountingPool*>(p);
  return c->real->free(c->real, block, size, flags);
}
MemPool* countingXmpoolc(int64_t hint, int64_t blockSize, int64_t flags) {
  MemPool* real = gHost->xmpoolc(hint, blockSize, flags);
  if (!real) return nullptr;
  CountingPool* c = new CountingPool{{countingAllocate, countingFree}, real};
  gLive.insert(c);
  return &c->ops;
}
void countingXmpoold(MemPool* pool) {
  CountingPool* c = reinterpret_cast<CountingPool*>(pool);
  if (gLive.erase(c)) {
    gHost->xmpoold(c->real);
    delete c;
    return;
  }
  gHost->xmpoold(pool);
}

using ktltest::loggedCount;
using ktltest::loggedText;

// A Ktl step over iris_mv whose private pools fail their countdown-th
// request; the pools left when the step has ended are counted and released.
int64_t runFailing(const std::string& statements, int64_t countdown, size_t* leftPools) {
  static std::FILE* listing = std::fopen("/dev/null", "w");
  qortest::session().setListingStream(listing);
  qortest::clearLog();
  qor::host::currentDocument().clear();
  gCountdown = countdown;
  gRequests = 0;
  Gcb* gcb = nullptr;
  QorServiceTable patched;
  const int64_t rc = qortest::session().runStep(
      "KTL",
      [&] {
        gcb = qorGcb();
        gHost = gcb->services;
        patched = *gHost;
        patched.xmpoolc = countingXmpoolc;
        patched.xmpoold = countingXmpoold;
        gcb->services = &patched;
        xinit(nullptr);
        ktl();
      },
      std::string("KTL DATA='") + QOR_SHARED_DIR "/data/iris_mv.csv'; " + statements, 1);
  if (gcb) gcb->services = gHost;
  *leftPools = gLive.size();
  for (CountingPool* c : gLive) {
    gHost->xmpoold(c->real);
    delete c;
  }
  gLive.clear();
  return rc;
}

TEST(KtlManovaFaults, EveryFailedPrivateAllocationEndsTheStepWith1016) {
  const std::string model =
      "class Species; model Sepal_Length Sepal_Width Petal_Length Petal_Width = Species / nouni; ";
  size_t left = 0;
  ASSERT_EQ(runFailing(model + "run; quit;", -1, &left), 0) << loggedText();
  const int64_t withoutManova = gRequests;
  const struct {
    const char* statement;
    const char* table;  // a table of the statement's run
  } cases[] = {
      {"manova h=Species / printe printh canonical;", "CanCoef"},
      {"manova h=Species m=(1 -1 0 0, 0 0 1 -1) / summary mstat=exact;", "MANOVATransform"},
      // RANDOM's work area is a private pool of the step.
      {"random Species / q test;", "ExpectedMeanSquares"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    const std::string statements = model + c.statement + " run; quit;";
    ASSERT_EQ(runFailing(statements, -1, &left), 0) << loggedText();
    EXPECT_EQ(left, 0u);
    ASSERT_NE(qor::host::currentDocument().findTable(c.table), nullptr);
    const int64_t total = gRequests;
    // The statement draws from the private pools too, after the model's requests.
    ASSERT_GT(total, withoutManova);
    ASSERT_LT(total, 2000);  // one step per request stays fast
    for (int64_t n = 1; n <= total; n++) {
      SCOPED_TRACE("request " + std::to_string(n) + " of " + std::to_string(total));
      const int64_t rc = runFailing(statements, n, &left);
      ASSERT_EQ(rc, 1016) << loggedText();
      EXPECT_EQ(loggedCount(1, 16), 1) << loggedText();
      EXPECT_EQ(left, 0u);
    }
  }
}

// The p-values of partial correlations against the t distribution's closed
// forms on 1 and 2 degrees of freedom; a t probability that cannot be had
// (its incomplete beta refuses half of 1e17 degrees of freedom) is missing,
// not 0.
TEST(KtlManovaFaults, PartialCorrelationPValuesAndAFailedTProbability) {
  const double pi = std::acos(-1.0);
  const double t9 = std::sqrt(0.81 / 0.19);
  const struct {
    double r, df, p;  // NaN: missing
  } cases[] = {
      {0.5, 1, 2.0 / 3},                           // 1 - 2 atan(t) / pi
      {0.9, 1, 1 - 2 * std::atan(t9) / pi},
      {-0.5, 2, 0.5},                              // 1 - t / sqrt(2 + t^2)
      {1, 4, 0},
      {0, 4, std::nan("")},
      {0.5, 0, std::nan("")},
      {0.5, 1e17, std::nan("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.r) + " on " + std::to_string(c.df));
    const double p = ktlPartialCorrProb(c.r, c.df);
    if (std::isnan(c.p)) EXPECT_TRUE(std::isnan(p)) << p;
    else EXPECT_NEAR(p, c.p, 1e-13);
  }
}

}  // namespace
