// The optimizer's parameter block: the point, its bounds, the objective and
// its derivatives, and the flags of the run the evaluations read.
#pragma once
#include <cstdint>

struct TvlParmBlock {
  double objective;
  double change;
  double* point;         // parmCount values
  double* lower;
  double* upper;
  double* gradient;      // parmCount values
  double* prevGradient;
  double* hessian;       // packed lower triangle by rows, parmCount(parmCount+1)/2
  int32_t parmCount;
  int32_t iterations;    // -1 before the first iteration
  int32_t iterTotal;
  int32_t scoringStopIter;
  int32_t evalKind;
  int16_t keepSolutions;
  int16_t pseudoDataRun;   // the model is linearized (pseudo-likelihood driver)
  int16_t subjectNoteDone; // the subject note was written in this run
  int16_t pad[3];
};

// The objective of a failed evaluation.
const double kTvlFailedObjective = 1.3407807929943e154;
