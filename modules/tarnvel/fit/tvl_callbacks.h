// What the optimization bridge calls during a run: the objective at
// derivative levels 1 to 3 and the end of each iteration.
#pragma once
#include <cstdint>

struct TvlProcState;
struct TvlBridgeLink;

// Evaluate at the parameter block's point: the objective (tvlobj), with the
// gradient (tvlgrd) or with the gradient and Hessian (tvlhess); 0 or the
// evaluator's failure code.
int32_t tvlobj(TvlBridgeLink* area);
int32_t tvlgrd(TvlBridgeLink* area);
int32_t tvlhess(TvlBridgeLink* area);
// After each bridge iteration: the change of the objective and, for linear
// models, the iteration count and the SCORING= countdown. Returns 0.
int32_t tvlitcb(TvlBridgeLink* area);
// The three evaluation callbacks in the bridge area's form.
void tvlInstallCallbacks(TvlBridgeLink* area);
// The last run's iterate replaced by point (a fit that ran in centered
// columns puts its solution back in the columns' units before the covariance).
void tvlSetRunIterate(TvlProcState* state, const double* point);
// At the step's end: the bridge terminated and the BLAS threads restored.
void tvlNloTerminate(TvlProcState* state);
