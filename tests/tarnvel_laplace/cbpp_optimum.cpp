/*
 * Runs one cbpp fit step up to a solved Laplace evaluation at the reference optimum, then hands
 * the state to the caller's body. The covariance double and the bodies share one static vector,
 * which is refilled on each call.
 */
#include "cbpp_optimum.h"

#include <gtest/gtest.h>

#include "../tarnvel_linearized/tvlfit_step.h"
#include "laplace/tvl_lap_internal.h"
#include "laplace/tvl_laplace.h"
#include "qor_test.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace tvllaptest {

namespace {

int32_t halfCovariance(TvlBridgeLink* area) {
  // Hands out the shared vector's own storage, not a copy, so an entry that body overwrites is
  // what the next covariance operation returns.
  area->resultMatrix = cbppHalfCovariance().data();
  return 0;
}

}  // namespace

std::vector<double>& cbppHalfCovariance() {
  static std::vector<double> half;
  return half;
}

void cbppAtOptimum(const std::string& data, const std::string& random,
                   const std::function<void(TvlProcState*, TvlLapWork*, const nlohmann::json&)>& body) {
  const nlohmann::json at = nlohmann::json::parse(qortest::readFile(
      qortest::sharedPath("reference/tarnvel-fit/laplace.json")))["cbpp_laplace"]["at"][0];
  std::vector<double>& half = cbppHalfCovariance();
  // Refilling undoes what an earlier body changed; 15 is 5 * 6 / 2, the lower triangle for five
  // parameters.
  half.assign(15, 0.0);
  for (int i = 0; i < 5; i++)
    for (int j = 0; j <= i; j++) half[(size_t)lapAt(i, j)] = 0.5 * at["cov"][i][j].get<double>();
  const int fits = fitStep(data,
                           " method=laplace; class herd period; model incidence/size = period / dist=binomial "
                           "link=logit; " + random,
                           [&](TvlProcState* s) {
                             OwnParmBlock own;
                             // Four estimated fixed effects (intercept, three periods) and the
                             // herd variance.
                             own.install(s, 5);
                             ASSERT_EQ(tvlLapSetup(s), 0);
                             for (int i = 0; i < 5; i++) s->parmBlock->point[i] = at["point"][i].get<double>();
                             s->fitDerivLevel = 1;
                             // Evaluating here gives body the EBEs solved at the optimum.
                             ASSERT_EQ(tvllp(s), 0);
                             static TvlNloOps ops;
                             ops.slot[10] = halfCovariance;
                             TvlBridgeLink area{};
                             area.state = s;
                             s->nloOps = &ops;
                             s->nloBridge = &area;
                             body(s, s->lapWork, at);
                             // area lives on this lambda's stack, so its pointer must not outlast
                             // it; a fatal assertion inside body returns only from body and still
                             // reaches this.
                             s->nloOps = nullptr;
                             s->nloBridge = nullptr;
                             tvlLapReset(s);
                             own.remove(s);
                           });
  EXPECT_EQ(fits, 1) << logText();
}

}  // namespace tvllaptest
