// The small numeric rules of the Ktl pass: counted frequencies and the
// memory limit taken from what the host reports.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "driver/ktl_stages.h"
#include "pass/ktl_pass.h"

namespace {

TEST(KtlHelpers, CountedFrequencyIsTruncatedWithinItsRange) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double value, counted;
  } cases[] = {{1, 1}, {2.7, 2}, {0.99, 0}, {0, 0}, {-3, 0}, {nan, 0}, {2147483647.0, 2147483647.0},
               {2147483648.0, 0}, {1e300, 0}};
  for (const auto& c : cases) EXPECT_EQ(ktlCountedFrequency(c.value), c.counted) << c.value;
}

TEST(KtlHelpers, MemoryLimitIsHalfOfWhatIsAvailableWithinBounds) {
  const struct {
    int64_t availableKb, limit;
  } cases[] = {{0, 65536}, {-5, 65536}, {1000000, 500000}, {3, 1}, {int64_t(1) << 50, int64_t(1) << 42}};
  for (const auto& c : cases) EXPECT_EQ(ktlMemoryLimit(c.availableKb), c.limit) << c.availableKb;
}

}  // namespace
