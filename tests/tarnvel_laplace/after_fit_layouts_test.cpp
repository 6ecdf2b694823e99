// After a Laplace fit of cbpp with a bridge double whose covariance is half
// the reference's: the covariances between different herds' predictions
// against the movement of the EBEs by central differences, and a failing
// MBN correction (fewer herds than parameters, a covariance its singular
// values cannot be taken of) falling back to the plain sandwich without the
// factor of the weighted one.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "../tarnvel_linearized/tvlfit_step.h"
#include "cbpp_optimum.h"
#include "laplace/tvl_lap_internal.h"
#include "laplace/tvl_laplace.h"
#include "state/tvl_requests.h"
#include "qor_test.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace tarnvel_laplace_after_fit_layouts_test {

namespace {

using nlohmann::json;

// The step on the data at the reference optimum of cbpp, the bridge double
// installed; body runs where tvllpaf would.
void atOptimum(const std::string& data, const std::function<void(TvlProcState*, TvlLapWork*, const json&)>& body) {
  tvllaptest::cbppAtOptimum(data, "random intercept / subject=herd;", body);
}

TEST(AfterFitLayouts, CrossedPredictionsCovaryThroughTheEbesMovement) {
  atOptimum(qortest::sharedPath("data/cbpp.csv"), [](TvlProcState* s, TvlLapWork* w, const json& at) {
    const int64_t n = 5, N = w->subjects, p = 5;
    ASSERT_EQ(w->q, 1);
    // du_i / dtheta_j by central differences of the solved EBEs.
    std::vector<std::vector<double>> D((size_t)n);
    for (int64_t j = 0; j < n; j++) {
      const double h = 1e-5 * std::max(1.0, std::fabs(at["point"][(size_t)j].get<double>()));
      std::vector<double> side[2];
      for (int k = 0; k < 2; k++) {
        for (int i = 0; i < 5; i++) s->parmBlock->point[i] = at["point"][i].get<double>();
        s->parmBlock->point[j] += k ? h : -h;
        ASSERT_EQ(tvllp(s), 0);
        side[k].assign(w->ebe, w->ebe + N);
      }
      for (int64_t i = 0; i < N; i++) D[(size_t)j].push_back((side[1][(size_t)i] - side[0][(size_t)i]) / (2 * h));
    }
    for (int i = 0; i < 5; i++) s->parmBlock->point[i] = at["point"][i].get<double>();
    ASSERT_EQ(tvllp(s), 0);
    for (int pass = 0; pass < 2; pass++) {
      w->fullMme = 1;
      w->crossPredCov = (int16_t)pass;
      ASSERT_EQ(tvllpaf(s), 0);
      for (int64_t i = 1; i < N; i++)
        for (int64_t k = 0; k < i; k++) {
          double want = 0;
          for (int64_t a = 0; a < n; a++)
            for (int64_t b = 0; b < n; b++)
              want += D[(size_t)a][(size_t)i] * at["cov"][(size_t)a][(size_t)b].get<double>() * D[(size_t)b][(size_t)k];
          const double got = w->mme[lapAt(p + i, p + k)];
          if (pass) {
            EXPECT_NEAR(got, want, 1e-5 * std::fabs(want) + 1e-9) << i << "," << k;
          } else {
            EXPECT_EQ(got, 0) << i << "," << k;
          }
        }
    }
  });
}

// cbpp's first four herds: fewer subjects than the five parameters.
std::string fourHerds() {
  std::istringstream in(qortest::readFile(qortest::sharedPath("data/cbpp.csv")));
  std::string line, out;
  for (int row = 0; std::getline(in, line); row++)
    if (row == 0 || line.rfind("\"1\"", 0) == 0 || line.rfind("\"2\"", 0) == 0 || line.rfind("\"3\"", 0) == 0 ||
        line.rfind("\"4\"", 0) == 0)
      out += line + "\n";
  return writeData("cbpp_four_herds.csv", out);
}

TEST(AfterFitLayouts, AFailingMbnCorrectionLeavesThePlainSandwichWithoutTheWeightFactor) {
  // kind 0 unweighted, kind 5 weighted with the MBN request.
  std::vector<double> plain, fallback;
  TvlMbnRequest mbn{};
  mbn.deltaBound = 2;
  mbn.phiFloor = 1;
  mbn.sampleFactor = 1;
  const std::string data = fourHerds();
  for (int pass = 0; pass < 2; pass++)
    atOptimum(data, [&](TvlProcState* s, TvlLapWork* w, const json&) {
      ASSERT_EQ(w->subjects, 4);
      // The singular values of C times the meat cannot be taken.
      tvllaptest::cbppHalfCovariance()[0] = std::nan("");
      w->empiricalRequested = 1;
      w->empiricalKind = pass ? 5 : 0;
      w->weighted = (int16_t)pass;
      s->mbnSettings = pass ? &mbn : nullptr;
      qortest::clearLog();
      ASSERT_EQ(tvllpaf(s), 0);
      (pass ? fallback : plain).assign(w->cov, w->cov + 15);
      if (pass) {
        EXPECT_NE(qortest::findMessage(839, 752), nullptr) << logText();
        EXPECT_EQ(w->empiricalKind, 5);
      } else {
        EXPECT_EQ(qortest::findMessage(839, 752), nullptr);
      }
      s->mbnSettings = nullptr;
    });
  ASSERT_EQ(plain.size(), 15u);
  ASSERT_EQ(fallback.size(), 15u);
  int finite = 0;
  for (int e = 0; e < 15; e++) {
    if (std::isnan(plain[(size_t)e])) {
      EXPECT_TRUE(std::isnan(fallback[(size_t)e])) << e;
      continue;
    }
    finite++;
    EXPECT_NEAR(fallback[(size_t)e], plain[(size_t)e], 1e-14 * std::fabs(plain[(size_t)e])) << e;
  }
  // The parameters besides the intercept keep finite sandwich entries.
  EXPECT_EQ(finite, 10);
}

}  // namespace

}  // namespace tarnvel_laplace_after_fit_layouts_test
