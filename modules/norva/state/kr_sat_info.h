// The derivative matrices of the fixed-effects information that the
// Satterthwaite and Kenward-Roger computations need, one set per fit. The fit
// leaves P_k = X'V^-1 (dV/dtheta_k) V^-1 X in firstDer and the pair matrices
// in pairDer; after the equations are solved firstDer holds C P_k C, the
// derivative of the fixed-effects covariance C.
//
// Other names of the record and its fields:
//
//   alias               field here
//   DfDerivativeRec     KRSatInfo
//   numDer              parmCount
//   secondDer           pairDer
//
// pairDer holds, for the pair (i, j) with j <= i at i(i+1)/2 + j, the packed
// Q_ii = X'V^-1 V_i V^-1 V_i V^-1 X on the diagonal and Q_ij + Q_ji below it
// (each unordered pair is added once).
#pragma once
#include <cstdint>

struct KRSatInfo {
  int16_t pairTermsOnly;  // the pair matrices receive the product terms only
  int16_t kr2Wanted;      // the second-order terms are to be computed
  int16_t pad[2];
  int64_t order;          // p, the order of every matrix
  int64_t matrixElems;    // p(p+1)/2
  int64_t parmCount;      // q
  double** firstDer;      // q packed matrices
  double** pairDer;       // q(q+1)/2 packed matrices
  void* storage;
  double* kr2Terms;       // q second-order terms R_j, or null
};
typedef KRSatInfo DfDerivativeRec;
