// The optimizer's parameter block: the point, its bounds, the objective and
// its derivatives. The likelihood passes add into gradient and hessian; the
// optimizer callbacks zero them before an evaluation and finish them after.
#pragma once
#include <cstdint>

struct TvlParmBlock {
  double objective;
  double change;
  double* point;         // parmCount values
  double* lower;
  double* upper;
  double* gradient;      // parmCount values
  double* prevGradient;  // the gradient at the solution as the bridge reports it
  double* hessian;       // packed lower triangle by rows, parmCount(parmCount+1)/2
  int32_t parmCount;
  int32_t iterations;
  int32_t iterTotal;
  int32_t scoringStopIter;
  int32_t evalKind;
  int16_t keepSolutions;
  int16_t pad;
};

// The objective of a failed evaluation.
const double kTvlFailedObjective = 1.3407807929943e154;
