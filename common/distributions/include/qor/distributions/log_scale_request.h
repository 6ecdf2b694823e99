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
