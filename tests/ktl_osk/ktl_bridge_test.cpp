// The post-fit service bridge of the Ktl procedure with a recording build of
// the service: the load, the store set-up, the reset of every BY group, a new
// pass per missing-value pattern and after the last, and the release at the
// end of the step.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/session.h"
#include "driver/ktl_driver.h"
#include "qor/runtime/step_output.h"
#include "test_output_dir.h"

namespace {

qor::host::Session& recordingSession() {
  static std::unique_ptr<qor::host::Session> s = [] {
    qor::host::SessionOptions o;
    o.moduleDir = QOR_RECORDING_MODULE_DIR;
    o.outDir = qortest::outputDir();
    o.echoLog = false;
    return std::make_unique<qor::host::Session>(o);
  }();
  return *s;
}

// Two BY groups; z is missing in one row of each, so each group has two
// missing-value patterns.
std::string dataPath() {
  std::string path = ::testing::TempDir() + "/ktl_osk_" + std::to_string(getpid()) + ".csv";
  std::ofstream f(path);
  f << "y,z,g,b\n";
  for (int i = 0; i < 12; i++) f << i * 0.5 + (i % 3) << "," << (i % 6 == 2 ? "" : std::to_string(i)) << "," << i % 3 << "," << i / 6 << "\n";
  return path;
}

struct StepRun {
  int64_t rc;
  std::vector<std::string> service;  // the service's log lines, "osk: " removed
  std::vector<std::string> all;
};

StepRun runStep(const std::string& statements) {
  qor::host::Session& s = recordingSession();
  static std::FILE* listing = std::fopen("/dev/null", "w");
  s.setListingStream(listing);
  s.clearLog();
  StepRun r;
  r.rc = s.runStep("KTL",
                   [] {
                     xinit(nullptr);
                     ktl();
                   },
                   "KTL DATA='" + dataPath() + "'; " + statements, 1);
  for (const auto& e : s.logEntries()) {
    r.all.push_back(e.text);
    size_t at = e.text.find("osk: ");
    if (at != std::string::npos) r.service.push_back(e.text.substr(at + 5));
  }
  return r;
}

TEST(KtlServiceBridge, CallsOfAStoreStepInOrder) {
  StepRun r = runStep("by b; class g; model y z = g / ss1; store work.fit; run; quit;");
  // The model export is a stage not built yet: reported, the step ends with an error.
  EXPECT_EQ(r.rc, 1012) << ::testing::PrintToString(r.all);
  const std::string reset = "oskReset group=1 graphics=1 names=0 labels=0";
  const std::vector<std::string> expected = {"entry",   "oskInitStores -1 PROC KTL",
                                             reset,     "NewPass",
                                             "NewPass", "NewPass",
                                             reset,     "NewPass",
                                             "NewPass", "NewPass",
                                             "oskTerminate 0"};
  EXPECT_EQ(r.service, expected);
}

// Without BY groups and with one pattern the statements run interactively:
// no reset and no new pass, and CODE sets up no stores.
TEST(KtlServiceBridge, CodeLoadsTheServiceWithoutStores) {
  StepRun r = runStep("class g; model y = g / ss1; code file='score.txt'; run;");
  EXPECT_EQ(r.rc, 1012) << ::testing::PrintToString(r.all);
  const std::vector<std::string> expected = {"entry", "oskTerminate 0"};
  EXPECT_EQ(r.service, expected);
}

// The service is bound once: a STORE of a later run group is refused.
TEST(KtlServiceBridge, StoreInALaterRunGroupIsRefused) {
  StepRun r = runStep("class g; model y = g / ss1; code file='score.txt'; run; store work.fit; run; quit;");
  int refused = 0;
  for (const auto& line : r.all) refused += line.find("this STORE statement is ignored") != std::string::npos;
  EXPECT_EQ(refused, 1) << ::testing::PrintToString(r.all);
  int stores = 0;
  for (const auto& line : r.service) stores += line.rfind("oskInitStores", 0) == 0;
  EXPECT_EQ(stores, 0);
}

TEST(KtlServiceBridge, NoServiceStatementNoLoad) {
  StepRun r = runStep("class g; model y = g / ss1; run;");
  EXPECT_EQ(r.rc, 0) << ::testing::PrintToString(r.all);
  EXPECT_TRUE(r.service.empty()) << ::testing::PrintToString(r.service);
}

}  // namespace
