// The degrees-of-freedom record of the Satterthwaite and Kenward-Roger
// computations: created by the read-back when they are asked for, sized by the
// work memory, handed to the post-fit service by the driver. The fit leaves
// P_k = X'V^-1 (dV/dtheta_k) V^-1 X in krDerivs and the pair matrices in
// krPairs; once the equations are solved krDerivs holds C P_k C, the
// derivative of the fixed-effects covariance C.
//
// krPairs holds, for the pair (i, j) with j <= i at i(i+1)/2 + j, the packed
// Q_ii = X'V^-1 V_i V^-1 V_i V^-1 X on the diagonal and Q_ij + Q_ji below it
// (each unordered pair is added once).
//
// Other names of the record and its fields:
//
//   alias                      field here
//   KRSatInfo, DfDerivativeRec NrvDfRecord
//   pairTermsOnly              firstOrder
//   order                      krOrder
//   matrixElems                krSize
//   parmCount, numDer          krCount
//   firstDer                   krDerivs
//   pairDer, secondDer         krPairs
//   kr2Terms                   kr2Work
#pragma once
#include <cstdint>

struct NrvDfRecord {
  int16_t firstOrder;  // MODEL KR(FIRSTORDER): the pair matrices get the product terms only
  int16_t pad[3];
  int64_t krOrder;     // order of the derivative matrices
  int64_t krSize;      // elements of one matrix
  int64_t krCount;     // number of matrices
  double** krDerivs;    // krCount matrices of krSize elements
  double** krPairs;     // krCount(krCount+1)/2 matrices of krSize elements
  double* krSquare;
  double* krWork;
  int64_t krOrderCopy, krSizeCopy;
  double** krSparseRows; // sparse equations: one row per parameter, then the off-diagonal part
  double** krSparseCols;
  double* krSquareWork;
  double* krWorkArea;
  double* krGWork;
  double* kr2Work;     // krCount second-order terms R_j of the Kenward-Roger computation of the second kind
  int16_t krNonlinear; // some structure is not linear in its parameters
  int16_t kr2Wanted;   // the second-order terms are to be computed
  int16_t pad2[2];
  // Without Kenward-Roger most fits read only the rows of the fixed effects
  // of C P_k C: then only the leading krLeadRows rows are formed (0: all),
  // the rest of each matrix still holds P_k, and nrvKrDerivsOver forms the
  // whole from the leading blocks of P_k kept in krLeadKept, with the C, W,
  // method and threads of the first call.
  int64_t krLeadRows;
  double* krLeadKept;
  double* krLeadC;
  const double* krLeadW;
  int32_t krLeadMethod;
  int32_t krLeadThreads;
};
