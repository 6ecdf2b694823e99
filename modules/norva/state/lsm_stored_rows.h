// Coefficient rows the LSMEANS statements keep for the posterior sampler:
// per effect with differences its difference rows, per slice test its rows
// (the context's lsmDiffRecords and lsmSliceRecords are arrays of pointers
// to these records).
#pragma once
#include <cstdint>

struct NrvLsmStoredRows {
  int32_t count;  // rows
  int32_t pad;
  double* rows;   // count x p, row after row
};
