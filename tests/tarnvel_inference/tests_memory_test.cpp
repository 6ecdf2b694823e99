// The df pass and the tests inside a whole step: whichever of their work
// areas cannot be had, the step ends with 1016, never with a crash or a
// table built on a missing area; and what they hand to the post-fit service.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "driver/tvl_driver.h"
#include "state/tvl_stages.h"
#include "inference/tvl_df.h"
#include "inference/tvl_tests.h"
#include "qor/gcb.h"
#include "qor/runtime/osk_bridge.h"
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

// The post-fit service's records of a fit with random effects, in the order
// the df pass and the tests make them: the crossproduct [X Z]'[X Z] (kind 7)
// and the sweep status of the fixed-effect columns (kind 11), both written
// to the output store (mode 'C').
struct Registration {
  int32_t kind, mode;
  std::string status;
};
std::vector<Registration> gRegistered;
int64_t gColumns = 0;

int32_t record(OskContext*, int32_t kind, void* data, int32_t mode) {
  std::string status;
  if (kind == OSK_SWEEP_PIVOTS) status.assign(static_cast<const char*>(data), (size_t)gColumns);
  gRegistered.push_back({kind, mode, status});
  return 0;
}

OskOps gOps{};
OskContext gBridge{};
OskContext* gSavedBridge = nullptr;
int16_t gSavedUnused = 0;

int32_t recordingDf(TvlProcState* s) {
  gOps.zoskreg = record;
  gBridge.ops = &gOps;
  gSavedBridge = s->oskContext;
  gSavedUnused = s->serviceUnused;
  s->oskContext = &gBridge;
  s->serviceUnused = 0;
  gColumns = s->xColumns;
  return tvldf(s);
}

int32_t recordingTest(TvlProcState* s) {
  const int32_t rc = tvltest(s);
  s->oskContext = gSavedBridge;
  s->serviceUnused = gSavedUnused;
  return rc;
}

TEST(TarnvelTestsService, CrossproductThenSweepStatusAreRegistered) {
  const std::string path = writeData("service", data());
  gRegistered.clear();
  qortest::clearLog();
  tvlStages = tvlDefaultStages();
  tvlStages.df = recordingDf;
  tvlStages.test = recordingTest;
  const int64_t rc = qortest::session().runStep(
      "TARNVEL", [] { tvlmain(nullptr); },
      "TARNVEL DATA='" + path + "'; class s a; model y = a; random intercept / subject=s;", 1);
  tvlStages = tvlDefaultStages();
  EXPECT_EQ(rc, 0) << logText();
  ASSERT_EQ(gRegistered.size(), 2u);
  EXPECT_EQ(gRegistered[0].kind, OSK_XPX);
  EXPECT_EQ(gRegistered[0].mode, 'C');
  EXPECT_EQ(gRegistered[1].kind, OSK_SWEEP_PIVOTS);
  EXPECT_EQ(gRegistered[1].mode, 'C');
  // Intercept, a = 0 swept; a = 1 aliased with them.
  EXPECT_EQ(gRegistered[1].status, "110");
}

}  // namespace

}  // namespace tarnvel_inference_tests_memory_test
