// The derivatives of the empirical Bayes estimates in the parameters
// (PrepCovU) against central differences of the EBEs solved at nearby
// points: nested G blocks of different sizes per subject (grouseticks,
// location and brood within location), a distribution scale (negative
// binomial) and an unstructured 2 x 2 G with the residual of a normal
// response; with the G root unavailable the derivatives are 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../tarnvel_linearized/tvlfit_step.h"
#include "laplace/tvl_laplace.h"
#include "qor_test.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"

namespace tarnvel_laplace_prepcovu_test {

namespace {

using nlohmann::json;

struct Case {
  std::string name;
  std::string data, program;
  std::vector<double> point;
};

std::vector<Case> cases() {
  const json ref = json::parse(qortest::readFile(qortest::sharedPath("reference/tarnvel-fit/laplace.json")));
  std::vector<Case> out;
  for (const char* name : {"grouseticks_laplace", "grouseticks_negbin_laplace"}) {
    Case c;
    c.name = name;
    c.program = programOf(ref[name]["program"].get<std::string>(), &c.data);
    c.point = ref[name]["at"][0]["point"].get<std::vector<double>>();
    out.push_back(c);
  }
  Case un;
  un.name = "sleepstudy_un";
  un.data = qortest::sharedPath("data/sleepstudy.csv");
  un.program =
      "method=laplace; class Subject; model Reaction = Days; random intercept Days / subject=Subject type=un;";
  un.point = {251.4, 10.47, 612.1, 9.6, 35.07, 654.9};
  out.push_back(un);
  return out;
}

TEST(PrepCovU, EbeDerivativesEqualCentralDifferencesOfTheEbes) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const int fits = fitStep(c.data, c.program, [&](TvlProcState* s) {
      const int32_t n = (int32_t)c.point.size();
      OwnParmBlock own;
      own.install(s, n);
      ASSERT_EQ(tvlLapSetup(s), 0);
      TvlLapWork* w = s->lapWork;
      ASSERT_EQ(w->parmCount, n);
      const int64_t q = w->q, N = w->subjects;
      std::copy(c.point.begin(), c.point.end(), s->parmBlock->point);
      s->fitDerivLevel = 1;
      ASSERT_EQ(PrepCovU(s), 0);
      const std::vector<double> D(w->ebeDerivs, w->ebeDerivs + N * n * q);
      double largest = 0;
      for (double v : D) largest = std::max(largest, std::fabs(v));
      ASSERT_GT(largest, 0);
      for (int32_t j = 0; j < n; j++) {
        const double h = 1e-5 * std::max(1.0, std::fabs(c.point[(size_t)j]));
        std::vector<double> at[2];
        for (int side = 0; side < 2; side++) {
          std::copy(c.point.begin(), c.point.end(), s->parmBlock->point);
          s->parmBlock->point[j] += side ? h : -h;
          ASSERT_EQ(tvllp(s), 0) << j;
          at[side].assign(w->ebe, w->ebe + N * q);
        }
        for (int64_t i = 0; i < N; i++)
          for (int64_t a = 0; a < q; a++) {
            const double fd = (at[1][(size_t)(i * q + a)] - at[0][(size_t)(i * q + a)]) / (2 * h);
            const double got = D[(size_t)((i * n + j) * q + a)];
            EXPECT_NEAR(got, fd, 1e-6 * std::max(std::fabs(fd), 1e-3 * largest))
                << "subject " << i << " effect " << a << " parameter " << j;
          }
      }
      // Without the G root nothing is known of the derivatives.
      std::copy(c.point.begin(), c.point.end(), s->parmBlock->point);
      w->gRootUnavailable = 1;
      EXPECT_EQ(PrepCovU(s), 0);
      w->gRootUnavailable = 0;
      EXPECT_TRUE(std::all_of(w->ebeDerivs, w->ebeDerivs + N * n * q, [](double v) { return v == 0; }));
      tvlLapReset(s);
      own.remove(s);
    });
    EXPECT_EQ(fits, 1) << logText();
  }
}

}  // namespace

}  // namespace tarnvel_laplace_prepcovu_test
