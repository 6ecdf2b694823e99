// The coefficient matrices of the CONTRAST and ESTIMATE statements that the
// posterior sampling of the same BY group evaluates: priorContrasts and
// priorEstimates of the state record are arrays of pointers into one block
// of these records; priorContrastCols and priorEstimateCols hold the column
// count of each.
#pragma once
#include <cstdint>

struct NrvKeptCoef {
  int32_t rows;     // rows of L (1 for ESTIMATE)
  int32_t pad;
  double* values;   // rows x columns, row after row (workPool)
};
