// Leaf helpers of the numerical library.
#include "qor/numerics/numeric_helpers.h"

#include "qor/status.h"

extern "C" {

double qkMissVal(int code) {
  // Codes outside one byte are "every other character", not a letter by truncation.
  if (code < 0 || code > 0xFF) return qorMissing();
  return qorMissingOf((char)code);
}

int64_t lmax(int64_t a, int64_t b) { return a > b ? a : b; }

double GetMacSqrtBig(void) { return qorBitsToDouble(0x5FF0000000000087ull); }

double hkcrash(int code) {
  (void)code;
  // Stored through a volatile cell so that the product is really formed.
  volatile double s = GetMacSqrtBig();
  volatile double cell = s * (s * 0.1 * s);
  (void)cell;
  return qorMissing();
}

}  // extern "C"
