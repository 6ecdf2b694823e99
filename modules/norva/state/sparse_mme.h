// The mixed-model equations of the sparse option: [X Z y]'W[X Z y] of order
// N = nColsMmeY in modified sparse row form, 0-based. value[i], i < N, is the
// diagonal of row i; value[N] holds the count of off-diagonal entries (as a
// double); index[0..N] are the row pointers (index[0] = N + 1) and the
// off-diagonal entries of row i, right of the diagonal only, sit at positions
// index[i] .. index[i+1] - 1 with their column in index and their value in
// value. The response row has no off-diagonal entry.
//
// Other names of the fields:
//
//   alias                     field here
//   sparseIndex               index
//   sparseValue               value
//   sparseLength              length (also in the context's sparseLength)
//   sparseWork                work
//   sparseFactorIndex         factorIndex
//   sparseFactorLength        factorLength
//   sparseValueWork           valueWork
//   sparseFactorValues        factorValues
//   sparseVector              vector
//   sweepStatus               status
#pragma once
#include <cstdint>

struct SparseMme {
  int64_t order;          // N
  int64_t length;         // N + 1 + off-diagonal entries
  int64_t* index;         // length entries (workPool)
  double* value;          // length entries (workPool)
  int64_t* work;          // six arrays of N entries; the sixth counts the row pointers
  int64_t factorLength;
  int64_t* factorIndex;   // factorLength entries (groupPool)
  double* valueWork;      // length + 1
  double* factorValues;   // four arrays of factorLength
  double* vector;         // N
  char* status;           // length bytes
};
