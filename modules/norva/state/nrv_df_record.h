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
  double* krDerivs;
  double* krPairs;
  double* krSquare;
  double* krWork;
  double* kr2Work;     // filled by the Kenward-Roger computation of the second kind
  int16_t krNonlinear; // some structure is not linear in its parameters
  int16_t pad2[3];
};
