// The status column of the ConvergenceStatus table.
#pragma once
#include <cstdint>

// Status of a convergence code: 0 converged (codes 0 and 4, and 7, the
// optimum reached where the objective is flat to rounding), 2 failed (5 and
// 6), 1 otherwise (1 to 3 and negative codes).
inline int32_t nrvConvergenceStatus(int32_t code) {
  if (code == 0 || code == 4 || code == 7) return 0;
  return code >= 5 ? 2 : 1;
}
// The catalog-337 message that gives the reason of a convergence code.
inline int32_t nrvConvergenceReason(int32_t code) { return 65 + code; }
