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
                      s->threads = threads;
                      own.remove(s);
                    }),
            1)
      << logText();
}

// A distribution variable: each observation goes to its own distribution's
// record, and the pass is sequential even at derivative level 3 with workers.
TEST(TarnvelLikelihood, DistributionByObservationRunsSequentially) {
  const std::string data = writeData("byobs",
                                     "y,n,x,d\n1,5,1,binomial\n2,4,2,poisson\n3,6,3,binomial\n0,1,4,poisson\n"
                                     "4,7,5,binomial\n5,1,6,poisson\n");
  ASSERT_EQ(fitStep(data, "; model y/n = x / dist=byobs(d);",
                    [](TvlProcState* s) {
                      OwnParmBlock own;
                      own.install(s, 2);
                      own.point[0] = 0.1;
                      own.point[1] = 0.2;
                      TvlThreadBuffers* threads = s->threads;
                      TvlThreadBuffers four;
                      std::memset(&four, 0, sizeof four);
                      four.count = 4;
                      s->threads = &four;
                      s->fitDerivLevel = 3;
                      tvldpp(s, 1);
                      ASSERT_EQ(tvlliki(s), 0);
                      // The kernels: binomial y log mu + (n - y) log(1 - mu), Poisson y log mu - mu.
                      const double rows[6][4] = {{1, 5, 1, 3}, {2, 4, 2, 2}, {3, 6, 3, 3}, {0, 1, 4, 2}, {4, 7, 5, 3}, {5, 1, 6, 2}};
                      double want[2] = {0, 0};
                      for (const auto& r : rows) {
                        const double eta = 0.1 + 0.2 * r[2];
                        if (r[3] == 3) {
                          const double mu = 1 / (1 + std::exp(-eta));
                          want[0] += r[0] * std::log(mu) + (r[1] - r[0]) * std::log(1 - mu);
                        } else {
                          want[1] += r[0] * eta - std::exp(eta);
                        }
                      }
                      const TvlDistTable* t = s->distTable;
                      ASSERT_EQ(t->count, 2);
                      for (int32_t i = 0; i < 2; i++) {
                        const int32_t k = t->summaries[i].distCode == 3 ? 0 : 1;
                        EXPECT_NEAR(t->summaries[i].logLik, want[k], 1e-12 * std::fabs(want[k])) << i;
                      }
                      s->threads = threads;
                      own.remove(s);
                    }),
            1)
      << logText();
}

// Means below 1e-13: the program's log likelihood is its floor -1e20; with
// the boundary guard (the default) each such contribution is replaced by the
// native boundary value, without it the floor is summed.
TEST(TarnvelLikelihood, BoundaryGuardReplacesTheFloor) {
  ASSERT_EQ(fitStep(qortest::sharedPath("data/cbpp.csv"), "; class period; model incidence/size = period / dist=binomial;",
                    [](TvlProcState* s) {
                      ASSERT_NE(s->fitCriterion, nullptr);
                      OwnParmBlock own;
                      own.install(s, 4);
                      own.point[0] = -40;
                      double sums[2] = {0, 0};
                      TvlFitCriterion* guard = s->fitCriterion;
                      for (int pass = 0; pass < 2; pass++) {
                        s->fitCriterion = pass ? nullptr : guard;
                        s->fitDerivLevel = 1;
                        tvldpp(s, 1);
                        EXPECT_EQ(tvlliki(s), 0);
                        sums[pass] = s->distTable->summaries[0].logLik;
                      }
                      s->fitCriterion = guard;
                      EXPECT_GT(sums[0], -1e20);
                      EXPECT_LE(sums[1], -1e20 * s->recordsWritten);
                      own.remove(s);
                    }),
            1)
      << logText();
}

}  // namespace
