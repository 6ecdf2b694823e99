// The routines the iteration state machine sequences. The machine and the
// optimizer callbacks call them through this table so that a test can script
// the passes (a programmed objective and derivatives) and watch the order of
// the calls; the procedure's own routines by default.
#pragma once
#include <cstdint>

#include "qor/optimize/ridge_optimizer.h"

struct NrvContext;

struct NrvFitPasses {
  // Likelihood passes.
  int32_t (*w)(NrvContext*);
  int32_t (*wd)(NrvContext*);
  int32_t (*q)(NrvContext*);
  int32_t (*qd)(NrvContext*);
  int32_t (*qwd)(NrvContext*);
  int32_t (*l)(NrvContext*);
  // Reload of the next subject before a negative state.
  int32_t (*load)(NrvContext*);
  // Estimation steps the machine runs.
  int32_t (*d)(NrvContext*);
  int32_t (*mvq)(NrvContext*);
  int32_t (*aov)(NrvContext*);
  int32_t (*step)(NrvContext*);
  int32_t (*nrp)(NrvContext*);
  int (*c)(void*);
  // The ridge optimizer.
  int (*newrap)(void*, OptimizerWork*, OptimizerControl*, double*, OptimizerObjectiveFn, OptimizerDerivativesFn,
                OptimizerTestFn);
};

extern NrvFitPasses nrvFitPasses;
const NrvFitPasses& nrvDefaultFitPasses();
