// The limits of SCORE's per-observation statistics on a levelized fixture
// (Intercept and x, estimates 1 and 2, a fixed covariance): the t quantile of
// the fit's error df, of DF=, and the normal quantile whenever the service
// asks for infinite degrees of freedom, DF= or not (quantiles from tables).
#include <cmath>

#include "../effects/levelize_fixture.h"
#include "core/osk_model_state.h"
#include "inference/osk_linear.h"
#include "qor/runtime/osk_bridge.h"
#include "qor_test.h"
#include "scoring/score_request.h"

namespace osk_scoring_score_quantiles_test {

TEST(ScoreQuantiles, InfiniteDfGivesNormalQuantilesEvenWithDf) {
  levtest::Table t;
  t.columns.resize(2);
  t.columns[0].name = "x";
  t.columns[1].name = "y";
  t.columns[0].numbers = {1.5, -0.5};
  t.columns[1].numbers = {3, 1};
  t.rows = 2;
  const double M = qorMissing();
  const struct {
    int16_t infinite;
    double df;
    double quantile;
  } cases[] = {
      {0, M, 2.085963447},   // t, 20 error df
      {0, 5, 2.570581836},   // t, DF=5
      {1, 5, 1.959963985},   // normal, DF= ignored
      {1, M, 1.959963985},
  };
  for (const auto& c : cases)
    qortest::runInStep([&] {
      levtest::Levelization L;
      L.Build(t, {}, {"x"}, {"y"}, {{"x"}});
      L.model.flags |= QOR_LEV_NO_STANDARDIZE;
      L.source.pool = xmpoolc(0, 1024, 0);
      ASSERT_EQ(zlevrgi(&L.h), 0);
      ASSERT_EQ(L.model.columnCount, 2);
      double beta[2] = {1, 2}, cov[3] = {0.04, 0.01, 0.09}, design[2];
      OskFitStats fs{};
      fs.stats[4] = 20;
      OskStores stores{};
      stores.fitStats = &fs;
      OskContext b{};
      b.stores = &stores;
      b.fixedLinearModel = 1;
      b.asymptotic = c.infinite;
      OskModelState ms{};
      ms.parameterCount = 2;
      OskLinear lin{};
      lin.beta = beta;
      lin.covB = cov;
      lin.limitsWanted = 1;
      ScoreRequest r{};
      r.linear = &lin;
      r.designRow = design;
      r.alpha = 0.05;
      r.df = c.df;
      L.row = 0;
      ASSERT_EQ(StatsForObs(&b, &ms, &r, &L.h), 0);
      const double x = 1.5, se = std::sqrt(0.04 + 2 * x * 0.01 + x * x * 0.09);
      EXPECT_NEAR(lin.linPred, 1 + 2 * x, 1e-14);
      EXPECT_NEAR(lin.StdErr, se, 1e-14);
      EXPECT_NEAR(lin.Upper - lin.Estimate, c.quantile * se, 1e-8) << c.infinite << " " << c.df;
      EXPECT_NEAR(lin.Estimate - lin.Lower, c.quantile * se, 1e-8);
      EXPECT_EQ(lin.UpperMu, lin.Upper);
      xmpoold(L.source.pool);
    });
}

}  // namespace osk_scoring_score_quantiles_test
