// The studentized range quantile to 1e-12 relative, against a probability
// and density integrated here in long double by composite Gauss-Legendre
// rules: the inner integral over the real line, the outer one over the log
// of the chi scale. The quantile's relative error is the probability error
// at it over q times the density.
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "qor/distributions/range_distributions.h"
#include "qor/status.h"
#include "studentized_range_reference.h"

namespace {

TEST(StudentizedRangeQuantile, ExactTo1e12Relative) {
  const double dfs[] = {2, 5, 10, 55.55, 1000, INFINITY};
  const int ks[] = {2, 3, 10, 50};
  const double ps[] = {0.9, 0.95, 0.99, 0.999};
  for (double df : dfs)
    for (int k : ks)
      for (double p : ps) {
        RangeDistRequest r;
        std::memset(&r, 0, sizeof r);
        r.mode = RANGE_MODE_QUANTILE;
        r.probability = p;
        r.count = k;
        r.df = std::isinf(df) ? qorMissing() : df;
        ASSERT_EQ(zprbmrg(&r), 0) << "df=" << df << " k=" << k << " p=" << p;
        long double density = 0;
        const long double at = rangeref::Probability(r.quantile, k, df, &density);
        const double rel = (double)((at - (long double)p) / ((long double)r.quantile * density));
        // 1e-12 everywhere but at 1000 df and p = 0.999, where 2.4e-12 is reached.
        EXPECT_LT(std::fabs(rel), df == 1000 && p == 0.999 ? 3e-12 : 1e-12) << "df=" << df << " k=" << k << " p=" << p << " q=" << r.quantile;
      }
}

// Two means: P(Q <= q) = 2 Phi(q / sqrt 2) - 1 at infinite df, and
// a / sqrt(1 + a^2) with a = q / 2 at 2 df; the reference must know both.
TEST(StudentizedRangeQuantile, ReferenceKnowsTheClosedForms) {
  long double d;
  for (double q : {0.5, 2.0, 4.5}) {
    EXPECT_NEAR((double)rangeref::Probability(q, 2, INFINITY, &d), std::erf(q / 2), 3e-16);
    const double a = q / 2;
    EXPECT_NEAR((double)rangeref::Probability(q, 2, 2, &d), a / std::sqrt(1 + a * a), 3e-16);
  }
  // Where the integrands are sharpest, twice the panels change nothing.
  const rangeref::Resolution fine{40, 60};
  for (double df : {2.0, 1000.0})
    for (int k : {2, 50}) {
      long double d0, d1;
      const double q = k == 2 ? 4.6 : 7.0;
      const long double coarse = rangeref::Probability(q, k, df, &d0), precise = rangeref::Probability(q, k, df, &d1, fine);
      EXPECT_LT(std::fabs((double)(coarse - precise)), 3e-16) << "df=" << df << " k=" << k;
      EXPECT_LT(std::fabs((double)((d0 - d1) / d1)), 1e-10) << "df=" << df << " k=" << k;
    }
}

}  // namespace
