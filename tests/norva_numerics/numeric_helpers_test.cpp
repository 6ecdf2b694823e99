// Missing values by code letter, lmax and the forced overflow.
#include <gtest/gtest.h>

#include <cfenv>
#include <cstring>

#include "qor/numerics/numeric_helpers.h"

namespace {

// Checks the helpers for missing values, maxima and overflow, comparing floating-point results by
// bit pattern. Missing values are NaNs, which compare unequal even to themselves, so Bits copies
// out the representation.
uint64_t Bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

TEST(NumericHelpers, MissingValueOfEachCode) {
  struct Case {
    int code;
    uint64_t bits;
  } cases[] = {
      {'_', 0xFFFFFF0000000000ull}, {'-', 0xFFFFFF0000000000ull}, {'.', 0xFFFFFE0000000000ull},
      {'A', 0xFFFFFD0000000000ull}, {'a', 0xFFFFFD0000000000ull}, {'M', 0xFFFFF10000000000ull},
      {'z', 0xFFFFE40000000000ull}, {'Z', 0xFFFFE40000000000ull}, {'?', 0xFFFFFE0000000000ull},
      {0, 0xFFFFFE0000000000ull},   {0x141, 0xFFFFFE0000000000ull}, {-1, 0xFFFFFE0000000000ull},
  };
  // Letters count down from A regardless of case: M is 12 further, 0xFD - 12 = 0xF1. 0x141 is not
  // cut to 'A'.
  for (const Case& c : cases) EXPECT_EQ(Bits(qkMissVal(c.code)), c.bits) << "code " << c.code;
}

TEST(NumericHelpers, LargerOfTwo) {
  EXPECT_EQ(lmax(-1, -5), -1);
  EXPECT_EQ(lmax(INT64_MIN, INT64_MAX), INT64_MAX);
  EXPECT_EQ(lmax(int64_t(1) << 40, 3), int64_t(1) << 40);
  EXPECT_EQ(Bits(GetMacSqrtBig()), 0x5FF0000000000087ull);
}

TEST(NumericHelpers, CrashRaisesOverflowAndReturnsMissing) {
  // A flag left by earlier code would let the overflow check pass by itself.
  std::feclearexcept(FE_ALL_EXCEPT);
  double r = hkcrash(3);
  EXPECT_NE(std::fetestexcept(FE_OVERFLOW), 0);
  EXPECT_EQ(Bits(r), 0xFFFFFE0000000000ull);
  std::feclearexcept(FE_ALL_EXCEPT);
}

}  // namespace
