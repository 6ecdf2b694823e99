// The first trial and the range of a one-sided likelihood-ratio search.
#include <gtest/gtest.h>

#include <limits>

#include "state/tvl_cov_codes.h"
#include "covtest/tvl_covlimits.h"

namespace tarnvel_covtest_covlimits_range_test {

namespace {

// Stands for "no bound" in the cases, negated for the lower end.
const double kBig = std::numeric_limits<double>::max();

TEST(CovtestLimitSearch, TheFirstTrialLiesOnTheSearchedSideAndInsideTheBound) {
  struct Case {
    const char* what;
    // sv is a variance, so the step is its square root: 0.25 gives 0.5 and the trial 2 + 0.5 =
    // 2.5. When usable is false the step comes from the size of e instead, and from a small
    // constant when e is 0.
    double e, sv;
    bool usable;
    int32_t side;
    // A trial past a bound is replaced by the midpoint of estimate and bound: 0.9 + 1 exceeds 1,
    // so (0.9 + 1) / 2 = 0.95 is expected.
    double lower, upper, want;
  } cases[] = {
      {"a standard error above", 2, 0.25, true, 1, 0, kBig, 2.5},
      {"a standard error below", 2, 0.25, true, -1, 0, kBig, 1.5},
      {"no variance, upper: e + |e|", 2, 0, false, 1, 0, kBig, 4},
      {"no variance, lower: e - |e|/2", 2, 0, false, -1, 0, kBig, 1},
      // A negative covariance: the upper trial above it, the lower one below.
      {"negative estimate, upper", -0.4, 0, false, 1, -kBig, kBig, 0.0},
      {"negative estimate, lower", -0.4, 0, false, -1, -kBig, kBig, -0.6},
      {"zero estimate", 0, 0, false, 1, -kBig, kBig, 1e-4},
      {"beyond the upper bound: the midpoint", 0.9, 1, true, 1, -1, 1, 0.95},
      {"beyond the lower bound: the midpoint", 0.2, 1, true, -1, 0, kBig, 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const double start = tvlCovLimitStart(c.e, c.sv, c.usable, c.side, c.lower, c.upper);
    EXPECT_DOUBLE_EQ(start, c.want);
    // Strict on purpose: a trial equal to the estimate would not move the search to its side. The
    // zero estimate shows the need, as e + |e| would stay at 0.
    EXPECT_TRUE(c.side > 0 ? start > c.e : start < c.e);
  }
}

TEST(CovtestLimitSearch, CorrelationsAreSearchedInsideTheOpenUnitInterval) {
  // The expected tightened end, used with both signs; it lies slightly inside the bounds passed
  // in.
  const double c = 0.9999989463287873;
  struct Case {
    const char* what;
    // The two flags matter along with the code: TOEP is tightened with ownVariance 0 but left
    // alone with 1, and AR is left alone when isVariance is 1.
    int32_t code, isVariance, ownVariance;
    double lower, upper, wantLower, wantUpper;
  } cases[] = {
      {"AR(1) correlation", TVL_COV_AR, 0, 1, -0.9999999999999999, 0.9999999999999999, -c, c},
      {"TOEP without its own variance: the lower end tightened too", TVL_COV_TOEP, 0, 0, -0.9999999999999999,
       0.9999999999999999, -c, c},
      {"a tighter user bound stays", TVL_COV_ARH, 0, 1, -0.5, 0.5, -0.5, 0.5},
      {"TOEP covariance with its own variance: unchanged", TVL_COV_TOEP, 0, 1, -kBig, kBig, -kBig, kBig},
      {"a variance: unchanged", TVL_COV_AR, 1, 1, 0, kBig, 0, kBig},
      {"UN covariance: unchanged", TVL_COV_UN, 0, 1, -kBig, kBig, -kBig, kBig},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The call rewrites both bounds through pointers, so it gets copies.
    double lower = k.lower, upper = k.upper;
    tvlCovLimitRange(k.code, k.isVariance, k.ownVariance, &lower, &upper);
    // Compared without a tolerance, since bounds that do not need tightening must come back
    // exactly as given.
    EXPECT_EQ(lower, k.wantLower);
    EXPECT_EQ(upper, k.wantUpper);
  }
}

}  // namespace

}  // namespace tarnvel_covtest_covlimits_range_test
