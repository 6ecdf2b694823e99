// The likelihood passes at points the reference does not reach: refused
// multinomial probabilities by derivative level, and a negative binomial
// point whose Pearson statistic cannot be formed while its log likelihood,
// guarded at the boundary, goes on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "fit_services_double.h"
#include "fixed/tvl_fixed_likelihood.h"
#include "loader/tvl_multinomial_rows.h"
#include "qor/status.h"
#include "qor_test.h"
#include "state/tvl_dist_table.h"
#include "state/tvl_parm_block.h"
#include "state/tvl_state.h"
#include "tvlfit_step.h"

namespace {

const char kCategories[] = "y,x\n1,1\n2,2\n3,3\n1,4\n2,5\n3,1\n";

// Category values whose probabilities the multinomial observation refuses:
// 12, 13 or 14 by derivative level, the objective set to the sentinel.
TEST(TarnvelLikelihood, RefusedMultinomialProbabilitiesFailByLevel) {
  const struct {
    const char* link;
    std::vector<double> values;  // obsMean: category values or cumulative probabilities
  } rows[] = {
      {"glogit", {1e-20, 1, 1}},   // a probability of 1e-20
      {"cumlogit", {0.3, 0.3}},    // two equal cumulative probabilities
      {"cumlogit", {0.6, 0.4}},    // decreasing ones
  };
  for (const auto& r : rows)
    ASSERT_EQ(fitStep(writeData("multi", kCategories),
                      std::string("; model y = x / dist=multinomial link=") + r.link + ";",
                      [&](TvlProcState* s) {
                        OwnParmBlock own;
                        own.install(s, 4);
                        TvlMultinomialRec* m = tvlMultiSetup(s);
                        ASSERT_NE(m, nullptr);
                        std::vector<double> x(s->xColumns + 1, 1.0), values(r.values), slopes(4, 0.1), second(4, 0.0);
                        s->subjX = x.data();
                        s->obsMean = values.data();
                        s->obsVarRoot = slopes.data();
                        s->catSecond = second.data();
                        for (int32_t level = 1; level <= 3; level++) {
                          s->fitDerivLevel = level;
                          EXPECT_EQ(tvllikmi(s, 0, own.pb.hessian, 1, 1), level) << r.link << " level " << level;
                        }
                        // Without the multinomial record the pass fails as well.
                        s->multinomialRec = nullptr;
                        for (int32_t level = 1; level <= 3; level++) {
                          s->fitDerivLevel = level;
                          own.pb.objective = 0;
                          EXPECT_EQ(tvlmlik(s), 11 + level) << r.link;
                          EXPECT_EQ(own.pb.objective, kTvlFailedObjective);
                        }
                        s->multinomialRec = m;
                        s->subjX = s->obsMean = s->obsVarRoot = s->catSecond = nullptr;
                        own.remove(s);
                      }),
              1)
        << logText();
}

// Means of about 1e-18: mu + k mu^2 is below 1e-13, so the Pearson statistic
// is missing for the rest of the pass, while the log likelihood (its
// boundary values) and the residual sum keep accumulating in both passes.
TEST(TarnvelLikelihood, NegativeBinomialPearsonTurnsMissing) {
  ASSERT_EQ(fitStep(qortest::sharedPath("data/grouseticks.csv"), "; class YEAR; model TICKS = YEAR cHEIGHT / dist=negbin;",
                    [](TvlProcState* s) {
                      OwnParmBlock own;
                      own.install(s, 5);
                      const double point[5] = {-40, 0, 0, 0, 1};
                      std::copy(point, point + 5, own.point.begin());
                      TvlThreadBuffers* threads = s->threads;
                      for (int pass = 0; pass < 2; pass++) {
                        s->threads = pass ? threads : nullptr;
                        s->fitDerivLevel = 3;
                        tvldpp(s, 1);
                        EXPECT_EQ(tvlliki(s), 0) << pass;
                        const TvlDistSummary& R = s->distTable->summaries[0];
                        EXPECT_TRUE(qorIsMissing(R.pearson)) << pass;
                        EXPECT_FALSE(qorIsMissing(R.logLik)) << pass;
                        EXPECT_TRUE(std::isfinite(R.logLik)) << pass;
                        EXPECT_GT(R.weightedSsr, 0) << pass;
                      }
                      tvlLikeSlotsRelease(s);
                      s->threads = threads;
                      own.remove(s);
                    }),
            1)
      << logText();
}

}  // namespace
