// The link functions beyond the reference grids: the means at .M and .I by
// link, the ordering of mean-scale limits, the record outputs of multinomial
// and weighted models, the inversion that cannot proceed, and a fatal program
// run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "inference/tvl_inference.h"
#include "state/tvl_stages.h"
#include "links/tvl_links.h"
#include "qor/status.h"
#include "qor_test.h"
#include "state/tvl_state.h"
#include "tvlfit_step.h"

namespace {

const char kData[] = "y,x,w\n0.2,1,2\n0.5,2,2\n0.7,3,2\n0.4,4,2\n";

char letter(double v) { return qorIsMissing(v) ? qorMissingLetter(v) : ' '; }

// The mean at .M and .I: the letter of a special missing value, '.' for the
// ordinary one, ' ' with the number.
TEST(TarnvelLinks, MeansAtInfinitePredictors) {
  const struct {
    const char* link;
    char atMinus, atPlus;
    double minusValue, plusValue;
  } rows[] = {
      {"identity", 'M', 'I', 0, 0}, {"logit", ' ', ' ', 0, 1},         {"log", ' ', 'I', 0, 0},
      {"reciprocal", ' ', ' ', 0, 0}, {"powerminus2", '.', ' ', 0, 0}, {"power(2)", '.', 'I', 0, 0},
      {"power(1)", 'M', 'I', 0, 0},   {"power(-1)", ' ', ' ', 0, 0},   {"cloglog", ' ', ' ', 0, 1},
  };
  for (const auto& r : rows) {
    ASSERT_EQ(fitStep(writeData("inf", kData), std::string("; model y = x / dist=normal link=") + r.link + ";",
                      [&](TvlProcState* s) {
                        double d = 0;
                        const double lo = tvlmuet(s, r.link == std::string("identity") ? &d : nullptr, nullptr,
                                                  qorMinusInfinity());
                        const double hi = tvlmuet(s, nullptr, nullptr, qorPlusInfinity());
                        EXPECT_EQ(letter(lo), r.atMinus) << r.link << " .M";
                        EXPECT_EQ(letter(hi), r.atPlus) << r.link << " .I";
                        if (r.atMinus == ' ') {
                          EXPECT_EQ(lo, r.minusValue) << r.link;
                        }
                        if (r.atPlus == ' ') {
                          EXPECT_EQ(hi, r.plusValue) << r.link;
                        }
                        if (r.link == std::string("identity")) {
                          EXPECT_EQ(d, 1);
                        }
                        EXPECT_TRUE(qorIsMissing(tvlmuet(s, nullptr, nullptr, qorMissing()))) << r.link;
                      }),
              1)
        << logText();
  }
}

TvlInference estimateOf(double estimate, double lower, double upper) {
  TvlInference r;
  std::memset(&r, 0, sizeof r);
  r.estimate = estimate;
  r.stdErr = 0.1;
  r.lower = lower;
  r.upper = upper;
  return r;
}

// The limits come out ascending: for a decreasing link, for an open end,
// and exchanged whatever they are for a programmed mean that decreases.
TEST(TarnvelLinks, MeanScaleLimitsInOrder) {
  const std::string data = writeData("limits", kData);
  fitStep(data, "; model y = x / dist=normal link=reciprocal;", [](TvlProcState* s) {
    TvlInference r = estimateOf(0.5, 0.4, 0.6);
    tvlmust(s, &r, 1, 1);
    EXPECT_NEAR(r.meanLower, 1 / 0.6, 1e-12);
    EXPECT_NEAR(r.meanUpper, 1 / 0.4, 1e-12);
    // convert 0: the mean-scale outputs missing, the derivative untouched.
    r.meanDeriv = 3;
    tvlmust(s, &r, 0, 1);
    for (double v : {r.mean, r.meanStdErr, r.meanLower, r.meanUpper}) EXPECT_TRUE(qorIsMissing(v));
    EXPECT_EQ(r.meanDeriv, 3);
  });
  fitStep(data, "; model y = x / dist=normal link=logit;", [](TvlProcState* s) {
    TvlInference r = estimateOf(0.2, qorMinusInfinity(), 0.5);
    tvlmust(s, &r, 1, 1);
    EXPECT_EQ(r.meanLower, 0);
    EXPECT_NEAR(r.meanUpper, 1 / (1 + std::exp(-0.5)), 1e-12);
    r = estimateOf(0.2, 0.1, qorPlusInfinity());
    tvlmust(s, &r, 1, 1);
    EXPECT_EQ(r.meanUpper, 1);
  });
  fitStep(data, "; _mu_ = exp(-_linp_); model y = x;", [](TvlProcState* s) {
    s->meanSlopeSign = 2;
    TvlInference r = estimateOf(0.2, qorMissing(), 0.5);
    tvlmust(s, &r, 1, 1);
    EXPECT_NEAR(r.meanLower, std::exp(-0.5), 1e-12);
    EXPECT_TRUE(qorIsMissing(r.meanUpper));
  });
}

// The variance terms: mu(1 - mu) for a multinomial model; a missing weight
// leaves the variance and the ratio missing, a weight divides them.
TEST(TarnvelLinks, VarianceTermsOfTheRecord) {
  fitStep(writeData("multi", "y,x\n1,1\n2,2\n3,3\n1,4\n2,5\n"), "; model y = x / dist=multinomial link=cumlogit;",
          [](TvlProcState* s) {
            TvlInference r = estimateOf(0.3, 0.1, 0.5);
            tvlmust(s, &r, 1, 0);
            EXPECT_NEAR(r.meanVariance, r.mean * (1 - r.mean), 1e-15);
          });
  fitStep(writeData("weight", kData), "; weight w; model y = x / dist=poisson;", [](TvlProcState* s) {
    TvlInference r = estimateOf(0.3, 0.1, 0.5);
    *s->cellW = 4;
    tvlmust(s, &r, 1, 0);
    EXPECT_NEAR(r.meanVariance, std::exp(0.3) / 4, 1e-12);
    EXPECT_NEAR(r.meanScaleRatio, std::sqrt(std::exp(0.3)) / std::exp(0.3) / 2, 1e-12);
    *s->cellW = qorMissing();
    tvlmust(s, &r, 1, 0);
    EXPECT_TRUE(qorIsMissing(r.meanVariance));
    EXPECT_TRUE(qorIsMissing(r.meanScaleRatio));
  });
}

// A programmed mean whose slope is below the singularity tolerance has no
// inverse: missing, with _CALCMU_ as it was.
TEST(TarnvelLinks, InversionWithAVanishingSlopeIsMissing) {
  fitStep(writeData("flat", kData), "; _mu_ = 5 + 1e-13 * _linp_; model y = x;", [](TvlProcState* s) {
    s->calcMu = 7;
    EXPECT_TRUE(qorIsMissing(tvletmu(s, 0, 6)));
    EXPECT_EQ(s->calcMu, 7);
  });
}

// A mean proportional to the predictor is inverted by its constant slope,
// without a run; any other programmed mean (an intercept, a data factor
// under a condition on the predictor, a curve) by Newton's method.
TEST(TarnvelLinks, AMeanProportionalToThePredictorNeedsNoRun) {
  const struct {
    const char* program;
    char kind;
    double target, want;
  } rows[] = {
      {"_mu_ = 3 * _linp_;", 'l', 6, 2},
      {"_mu_ = (_linp_ + _linp_ * 2) / 2;", 'l', 6, 4},
      {"_mu_ = 5 + 3 * _linp_;", 'n', 6, 1.0 / 3},
      {"if _linp_ > 0 then _mu_ = 2 * _linp_; else _mu_ = 3 * _linp_;", 'n', 6, 3},
      {"_mu_ = exp(_linp_);", 'n', 6, std::log(6.0)},
  };
  for (const auto& r : rows)
    fitStep(writeData("proportional", kData), std::string("; ") + r.program + " model y = x;",
            [&](TvlProcState* s) {
              const CmpSymbol* entry = s->dMu[0] && s->dMu[0]->record.list ? s->dMu[0]->record.list->items[0] : nullptr;
              ASSERT_NE(entry, nullptr) << r.program;
              EXPECT_EQ(entry->derivativeKind, r.kind) << r.program;
              double d = 0;
              tvlmuet(s, &d, nullptr, 0.5);  // a run with the derivatives
              *s->cellMu = -77;
              const double eta = tvletmu(s, 0, r.target);
              EXPECT_NEAR(eta, r.want, 1e-6 * std::max(1.0, std::fabs(r.want))) << r.program;
              if (r.kind == 'l') {
                EXPECT_EQ(*s->cellMu, -77) << r.program << ": no run";
              }
            });
}

// A fatal run of the program (an array index out of range) ends the step.
TEST(TarnvelLinks, FatalProgramRunEndsTheStep) {
  bool after = false;
  fitStep(writeData("fatal", kData),
          "; array a[2] a1 a2; i = 1; if _linp_ > 50 then i = 5; a1 = a[i]; _mu_ = exp(_linp_); _variance_ = _mu_;"
          " model y = x;",
          [&](TvlProcState* s) {
            tvlmuet(s, nullptr, nullptr, 60);
            after = true;
          });
  EXPECT_FALSE(after);
  EXPECT_EQ(lastReturnCode(), 1012) << logText();
  EXPECT_NE(logText().find("out of range for the array"), std::string::npos) << logText();
}

}  // namespace
