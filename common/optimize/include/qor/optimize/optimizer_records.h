// The two records of the ridge Newton-Raphson optimizer (znewrap): the control
// record (settings and counts; the Norva state record embeds one) and the work
// record (the caller's arrays and the storage the optimizer carves).
//
// Other names used for these fields elsewhere in the system:
//   OptimizerControl  parameterCount "number of parameters"; boundsMode "bounds
//                     flag"; useDefaults "defaults flag"; maxIterations
//                     "iteration limit"; ridgeMax "largest ridge", "ridge
//                     maximum", "ridge limit"; ridgeFactor "ridge growth
//                     factor"; acceptFirstStep "the flag that forbids
//                     lengthening a step"
//   OptimizerWork     storage "work area for the Hessian copy and projections",
//                     "matrix work area"; reducedVector "a second work area";
//                     previousParameters thetaPrev; parameters theta;
//                     activeList "integer work area of the active bounds"
#pragma once
#include <cstddef>
#include <cstdint>

struct OptimizerControl {
  int64_t parameterCount;   // n
  int64_t activeCount;      // active rows or fixed parameters (set by the optimizer)
  int64_t equalityCount;    // equality rows (constraint mode)
  int64_t inequalityCount;  // inequality rows (constraint mode)
  int32_t boundsMode;       // 1 simple bounds, 0 linear constraints
  int32_t useDefaults;      // nonzero: the settings below are replaced by their defaults
  int32_t maxIterations;    // default 50
  int32_t refreshAtEnd;     // derivatives again before the final check; default 0
  int32_t acceptFirstStep;  // 1 take the first sufficient step, 0 try longer ones; default 1
  double tolerance;         // relative pivot tolerance; default 1e-6
  double ridgeMax;          // largest ridge factor; default 1024
  double initialRidge;      // first ridge factor of an iteration; default 0.3125
  double ridgeFactor;       // ridge growth; default 4
};

// Pointers supplied by the caller unless marked "set" (carved from storage).
struct OptimizerWork {
  double* storage;             // work storage (size: ridge_optimizer.h)
  double* hessian;             // packed Hessian, written by the derivative callback
  double* gradient;            // n, written by the derivative callback
  double* reducedVector;       // n: free gradient (bounds) or null-space step (constraints)
  double* previousParameters;  // n: parameters at the start of the iteration
  double* parameters;          // n: current parameters; the callbacks evaluate here
  double* constraintMatrix;    // m rows of n, equalities first; active rows moved first
  double* constraintRhs;       // m right-hand sides, permuted with the rows
  double* factor;              // set: reduced ridged Hessian, then its packed factor
  double* freeFlags;           // set: 1.0 free / 0.0 fixed (bounds); scratch row (constraints)
  double* lowerBounds;         // n; -DBL_MAX means none
  double* upperBounds;         // n; DBL_MAX means none
  double* householderVectors;  // set: vector k has n-k values from k n - k(k-1)/2
  double* householderScales;   // set: one per active row; 0 = zero row, no reflection
  double objective;            // objective at parameters
  double previousObjective;    // objective before the last step
  int32_t* activeList;         // bounds: fixed parameters in order fixed, -1 after
                               // (the caller's when not null on entry, else set);
                               // constraints (set): original number of each row
  // Optional (null: none): called after every accepted step, before the
  // derivatives; may move parameters to a lower point of its own, within the
  // bounds, leaving objective at it and the last objective call there.
  int (*refineStep)(void* ctx, OptimizerWork* work);
};

static_assert(offsetof(OptimizerControl, boundsMode) == 32, "control counts are 64-bit");
static_assert(offsetof(OptimizerControl, tolerance) == 56, "settings follow the flags");
static_assert(sizeof(OptimizerControl) == 88, "control record size");
static_assert(offsetof(OptimizerWork, objective) == 14 * sizeof(double*), "pointer entries first");
static_assert(offsetof(OptimizerWork, refineStep) == 17 * sizeof(double*), "the refinement follows the active list");
