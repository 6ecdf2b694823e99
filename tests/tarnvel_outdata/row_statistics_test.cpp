// The OUTPUT stage seen from inside the step: the statistics of one row at
// the edge of their tolerance, on the state of a Poisson fit (log link) at
// that stage (a prediction variance of exactly tolS has no linear-scale
// standard error but a mean-scale one of sqrt(tolS) mu'), and the labels
// of the data set's variables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "driver/tvl_driver.h"
#include "state/tvl_stages.h"
#include "inference/tvl_inference.h"
#include "outdata/tvl_outdata.h"
#include "outdata/tvl_outdata_run.h"
#include "outdata_run.h"
#include "qor/dataset.h"
#include "qor/services.h"
#include "qor/status.h"
#include "qor_test.h"
#include "state/tvl_state.h"

namespace tarnvel_outdata_row_statistics_test {

std::function<void(TvlProcState*)> gAtOutput;

int32_t atOutput(TvlProcState* s, int32_t status) {
  const int32_t rc = tvlDefaultStages().o(s, status);
  if (gAtOutput) gAtOutput(s);
  return rc;
}

// The row statistics of x = (1, 0) at eta with the prediction variance q
// (the covariance diag(q, 0)), as the OUTPUT pass sets them up.
void rowStatistics(TvlProcState* s, double eta, double q, double* st) {
  TvlInference record;
  std::memset(&record, 0, sizeof record);
  tvllini(s, &record);
  double estimate = 0, variance = 0;
  record.rowCount = 1;
  record.fixedCount = 2;
  record.solution = nullptr;
  record.solutionCov = nullptr;
  record.dfMethod = 0;
  record.estimatesOut = &estimate;
  record.varianceOut = &variance;
  double covariance[3] = {q, 0, 0}, packed[3] = {0, 0, 0}, x[2] = {1, 0};
  int16_t requested[TVL_OUT_SLOTS] = {};
  for (int32_t k : {TVL_S_STDERR_PA, TVL_S_STDERRMU_PA, TVL_S_LCL_PA, TVL_S_UCL_PA, TVL_S_LCLMU_PA, TVL_S_UCLMU_PA})
    requested[k] = 1;
  TvlOutPass P;
  std::memset(&P, 0, sizeof P);
  P.s = s;
  P.record = &record;
  P.covariance = covariance;
  P.packedX = packed;
  P.columns = 2;
  P.requested = requested;
  P.df = qorMissing();
  P.alpha = 0.05;
  P.tolS = P.tolR = 1.110223024625157e-12;
  P.needLimits = P.needMeanLimits = 1;
  TvlOutRow row;
  std::memset(&row, 0, sizeof row);
  row.x = x;
  row.etaM = eta;
  row.zGamma = qorMissing();
  row.y = qorMissing();
  row.lpValid = row.varValid = 1;
  for (int32_t k = 0; k < TVL_OUT_SLOTS; k++) st[k] = qorMissing();
  tvlOutRowStatistics(&P, &row, st);
}

TEST(TarnvelRowStatistics, PredictionVarianceAtTheTolerance) {
  const std::string dir = tvloutdata::fixtureDir("p", "x,y\n1,2\n2,3\n3,6\n4,8\n5,11\n");
  const double tolS = 1.110223024625157e-12, eta = 0.7;
  double atTol[TVL_OUT_SLOTS];
  bool reached = false;
  gAtOutput = [&](TvlProcState* s) {
    reached = true;
    rowStatistics(s, eta, tolS, atTol);
  };
  tvlStages = tvlDefaultStages();
  tvlStages.o = atOutput;
  qortest::clearLog();
  qortest::session().runStep("TARNVEL", [] { tvlmain(nullptr); },
                             "TARNVEL DATA='" + dir + "/p.csv' ; model y = x / dist=poisson; output out=o pred; run;",
                             1);
  tvlStages = tvlDefaultStages();
  gAtOutput = nullptr;
  ASSERT_TRUE(reached);
  EXPECT_TRUE(qorIsMissing(atTol[TVL_S_STDERR_PA]));
  EXPECT_NEAR(atTol[TVL_S_STDERRMU_PA], std::sqrt(tolS) * std::exp(eta), 1e-15);
  EXPECT_NEAR(atTol[TVL_S_PREDMU_PA], std::exp(eta), 1e-12);
  // Without random effects the conditional slots are the marginal ones.
  EXPECT_EQ(atTol[TVL_S_STDERRMU], atTol[TVL_S_STDERRMU_PA]);
}

// The labels: ALPHA=2 is out of range, so the limits are 95% ones (with
// its note); an ID variable the statements assign is labelled as modified.
TEST(TarnvelRowStatistics, VariableLabels) {
  const std::string dir = tvloutdata::fixtureDir("p", "g,x,y\n1,1,2\n2,2,3\n1,3,6\n2,4,8\n1,5,11\n");
  std::map<std::string, std::string> labels;
  gAtOutput = [&](TvlProcState* s) {
    const TvlOutdataRun* R = s->outdataRun;
    int64_t count = 0;
    if (!R || !R->outData || xoinfo(R->outData, QOR_INFO_VAR_COUNT, &count) != 0) return;
    for (int32_t k = 1; k <= (int32_t)count; k++) {
      QorVarDesc d;
      std::memset(&d, 0, sizeof d);
      if (xvname(R->outData, k, &d) != 0 || !d.name) continue;
      labels[std::string(d.name, (size_t)d.nameLength)] = d.label ? std::string(d.label, (size_t)d.labelLength) : "";
    }
  };
  tvlStages = tvlDefaultStages();
  tvlStages.o = atOutput;
  qortest::clearLog();
  qortest::session().runStep("TARNVEL", [] { tvlmain(nullptr); },
                             "TARNVEL DATA='" + dir + "/p.csv' ; g = g + 10; model y = x; id g; "
                             "output out=o lcl ucl / alpha=2; run;",
                             1);
  tvlStages = tvlDefaultStages();
  gAtOutput = nullptr;
  EXPECT_TRUE(qortest::findMessage(839, 757)) << labels.size();
  ASSERT_EQ(labels.size(), 3u);
  EXPECT_EQ(labels["g"], "Modified g");
  EXPECT_EQ(labels["LCL"].rfind("Lower 95% Limit", 0), 0u) << labels["LCL"];
  EXPECT_EQ(labels["UCL"].rfind("Upper 95% Limit", 0), 0u) << labels["UCL"];
}

}  // namespace tarnvel_outdata_row_statistics_test
