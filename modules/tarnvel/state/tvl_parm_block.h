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
  int32_t iterations;    // -1 before the first iteration
  int32_t iterTotal;
  int32_t scoringStopIter;
  int32_t evalKind;
  int16_t keepSolutions;
  int16_t pseudoDataRun;   // the model is linearized (pseudo-likelihood driver)
  int16_t subjectNoteDone; // the subject note was written in this run
  int16_t pad;
};

// The objective of a failed evaluation.
const double kTvlFailedObjective = 1.3407807929943e154;

struct TvlProcState;

// The state's link to the outside optimization bridge. The optimizer set-up
// fills the callbacks that evaluate at the parameter block's point (derivative
// levels 1, 2 and 3) and the run's technique; the covariance operation leaves
// its matrix and the gradient at the solution in the result record.
struct TvlBridgeLink {
  TvlProcState* state;
  int32_t (*objective)(TvlProcState*);
  int32_t (*gradient)(TvlProcState*);
  int32_t (*hessian)(TvlProcState*);
  int32_t technique;
  int32_t requestMode;      // covariance operation: 1 the Hessian, 2 its inverse
  double runOption;         // the run's iteration option (the pre-fit limit)
  int32_t iterations;
  int32_t pad;
  double* resultMatrix;     // packed
  double* resultVector;
  double maxGradient;       // the run's largest (projected) gradient element at its last iterate
  const double* iterateGradient;  // the run's gradient at its last iterate (parmCount values)
};

// The bridge's operations by slot: 1 runs the optimizer (its code: 1 to 10
// converged, negative a failure), 10 the covariance operation (0 success).
typedef int32_t (*NloOperation)(TvlBridgeLink* area);
struct TvlNloOps {
  NloOperation slot[16];
};
