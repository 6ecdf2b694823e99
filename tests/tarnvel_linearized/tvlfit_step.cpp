#include "tvlfit_step.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "driver/tvl_driver.h"
#include "driver/tvl_stages.h"
#include "qor_test.h"
#include "state/tvl_state.h"

namespace {

const std::function<void(TvlProcState*)>* gAtFit = nullptr;
int gFits = 0;
int64_t gReturnCode = 0;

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
  gReturnCode =
      qortest::session().runStep("TARNVEL", [] { tvlmain(nullptr); }, "TARNVEL DATA='" + path + "' " + rest, 1);
  tvlStages = tvlDefaultStages();
  gAtFit = nullptr;
  return gFits;
}

int64_t lastReturnCode() { return gReturnCode; }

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

void OwnParmBlock::install(TvlProcState* s, int32_t n) {
  for (auto* v : {&point, &gradient, &prevGradient, &parms}) v->assign((size_t)n + 1, 0.0);
  lower.assign((size_t)n + 1, -HUGE_VAL);
  upper.assign((size_t)n + 1, HUGE_VAL);
  hessian.assign((size_t)n * (n + 1) / 2 + 1, 0.0);
  // The fixed effects over all design columns: a multinomial model has them
  // per threshold or category.
  int64_t order = s->xColumns;
  if (s->distCode == 14 && s->response && s->response->levelCount > 1) {
    const int64_t K = s->response->levelCount;
    order = s->cumulative ? s->xColumns + K - 2 : s->xColumns * (K - 1);
  }
  fixed.assign((size_t)order + 1, 0.0);
  mme.assign((size_t)(order * (order + 1) / 2 + 1), 0.0);
  std::memset(&pb, 0, sizeof pb);
  pb.parmCount = n;
  pb.point = point.data();
  pb.lower = lower.data();
  pb.upper = upper.data();
  pb.gradient = gradient.data();
  pb.hessian = hessian.data();
  pb.prevGradient = prevGradient.data();
  s->parmBlock = &pb;
  s->curParms = parms.data();
  s->fixedSolution = fixed.data();
  s->mme = mme.data();
  s->scaleUnit = 1;
}

void OwnParmBlock::remove(TvlProcState* s) {
  s->parmBlock = nullptr;
  s->curParms = s->fixedSolution = s->mme = s->covbPrint = nullptr;
}
