// Whichever work area of the df pass, the Kenward-Roger preparation or the
// tests of the fixed effects cannot be had, the step ends with 1016 and the
// memory message, never with a crash or a table built on a missing area.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

#include "driver/tvl_driver.h"
#include "driver/tvl_stages.h"
#include "inference/tvl_df.h"
#include "inference/tvl_tests.h"
#include "qor/gcb.h"
#include "qor/runtime/pool_handlers.h"
#include "qor_test.h"
#include "state/tvl_state.h"
#include "tvlfit_step.h"

namespace tarnvel_inference_tests_memory_test {

namespace {

struct RefusingPool {
  MemPool ops;
  MemPool* real;
};
RefusingPool gPool;
int64_t gCountdown = -1, gRequests = 0;
bool gActive = false;

void* refuse(MemPool* p, int64_t size, int64_t flags) {
  RefusingPool* r = reinterpret_cast<RefusingPool*>(p);
  if (gActive && flags == 0x3006) {
    gRequests++;
    if (--gCountdown == 0) return nullptr;
  }
  return r->real->allocate(r->real, size, flags);
}
int64_t pass(MemPool* p, void* block, int64_t size, int64_t flags) {
  RefusingPool* r = reinterpret_cast<RefusingPool*>(p);
  return r->real->free(r->real, block, size, flags);
}

// The session pool refuses its countdown-th request from the df pass on.
int32_t dfStage(TvlProcState* s) {
  Gcb* g = qorGcb();
  gPool = {{refuse, pass}, g->sessionPool};
  g->sessionPool = &gPool.ops;
  gActive = true;
  return tvldf(s);
}

int32_t testStage(TvlProcState* s) {
  const int32_t rc = tvltest(s);
  gActive = false;
  return rc;
}

std::string data() {
  std::ostringstream o;
  o << "s,a,y\n";
  for (int i = 0; i < 24; i++) o << i / 6 << "," << i % 2 << "," << 10 + std::sin(i * 1.7) + (i / 6) * 0.8 + (i % 2) << "\n";
  return o.str();
}

int64_t runStep(const std::string& path, int64_t countdown) {
  gCountdown = countdown;
  gRequests = 0;
  qortest::clearLog();
  tvlStages = tvlDefaultStages();
  tvlStages.df = dfStage;
  tvlStages.test = testStage;
  const int64_t rc = qortest::session().runStep(
      "TARNVEL", [] { tvlmain(nullptr); },
      "TARNVEL DATA='" + path + "'; class s a; model y = a / ddfm=kr htype=1,2,3 e solution; random intercept / subject=s;",
      1);
  gActive = false;
  Gcb* g = qorGcb();
  if (g && g->sessionPool == &gPool.ops) g->sessionPool = gPool.real;
  tvlStages = tvlDefaultStages();
  return rc;
}

TEST(TarnvelTestsMemory, AFailedWorkAreaEndsTheStepWith1016) {
  const std::string path = writeData("memory", data());
  ASSERT_EQ(runStep(path, -1), 0) << logText();
  const int64_t total = gRequests;
  ASSERT_GT(total, 10);  // the df pass, the preparation and the tests all take areas
  // Every request would run the step again as many times; a spread of them
  // keeps the test short.
  const int64_t step = total > 40 ? total / 40 : 1;
  for (int64_t k = 1; k <= total; k += step) {
    EXPECT_EQ(runStep(path, k), 1016) << "request " << k << " of " << total << "\n" << logText();
  }
}

}  // namespace

}  // namespace tarnvel_inference_tests_memory_test
