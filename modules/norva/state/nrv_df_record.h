// The degrees-of-freedom record of the Satterthwaite and Kenward-Roger
// computations: created by the read-back when they are asked for, sized by the
// work memory, handed to the post-fit service by the driver.
#pragma once
#include <cstdint>

struct NrvDfRecord {
  int16_t firstOrder;  // MODEL KR(FIRSTORDER)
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
  double* kr2Work;     // filled by the Kenward-Roger computation of the second kind
  int16_t krNonlinear; // some structure is not linear in its parameters
  int16_t pad2[3];
};
