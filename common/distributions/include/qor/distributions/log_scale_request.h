// Request bits shared by the log-scale gamma, beta and noncentral chi-square records.
#pragma once
#include <cstdint>

enum : uint32_t {
  ZLOG_REQ_TAILS = 1,       // log lower and upper tails at x
  ZLOG_REQ_DENSITY = 2,     // log density at x
  ZLOG_REQ_QUANTILE_P = 4,  // x for a lower-tail probability p
  ZLOG_REQ_QUANTILE_Q = 8,  // x for an upper-tail probability q
  ZLOG_REQ_ALL = 15,
};

// Checks a record's request bits, lifts its tolerance to at least 4 units in
// the last place of 1 and its step floor to at least smallest / tolerance.
// False for an empty request or one with unknown bits.
inline bool AcceptLogScaleRequest(uint32_t request, double* tolerance, double* stepFloor, double smallest) {
  if (request == 0 || (request & ~ZLOG_REQ_ALL) != 0) return false;
  if (!(*tolerance >= 8.881784197001256e-16)) *tolerance = 8.881784197001256e-16;
  double floor = smallest / *tolerance;
  if (!(*stepFloor >= floor)) *stepFloor = floor;
  return true;
}
