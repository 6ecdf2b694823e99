#include "tvlfit_step.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "driver/tvl_driver.h"
#include "driver/tvl_stages.h"
#include "qor_test.h"

namespace {

const std::function<void(TvlProcState*)>* gAtFit = nullptr;
int gFits = 0;

int32_t capture(TvlProcState* s) {
  gFits++;
  if (gAtFit && *gAtFit) (*gAtFit)(s);
  return 1;  // no fit follows
}

}  // namespace

int fitStep(const std::string& path, const std::string& rest, const std::function<void(TvlProcState*)>& atFit) {
  gAtFit = &atFit;
  gFits = 0;
  tvlStages = tvlDefaultStages();
  tvlStages.tarn = capture;
  qortest::clearLog();
  qortest::session().runStep("TARNVEL", [] { tvlmain(nullptr); }, "TARNVEL DATA='" + path + "' " + rest, 1);
  tvlStages = tvlDefaultStages();
  gAtFit = nullptr;
  return gFits;
}

std::string writeData(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + "/tvlfit_" + std::to_string(getpid()) + "_" + name + ".csv";
  std::ofstream(path) << text;
  return path;
}

std::string logText() {
  std::string all;
  for (const auto& e : qortest::logEntries()) all += e.text + "\n";
  return all;
}
