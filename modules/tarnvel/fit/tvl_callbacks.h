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
// The ordering rows of an ordinal response's thresholds in a Laplace or
// quadrature run (kind its method): C - 2 inequalities, row r requiring
// threshold r + 1 not below threshold r; 0 rows for another response or
// method, or a binary one.
int32_t tvlThresholdOrderRows(const TvlProcState* state, int32_t kind);
// Row r of them over width parameters: -1 at r, +1 at r + 1, right-hand side 0.
void tvlThresholdOrderRow(int64_t r, int64_t width, double* row, double* rhs);
// The bridge's options of the run tvloptr set up last (null before one).
const struct NloOptions* tvlRunOptions(const TvlProcState* state);
// The relative gradient criterion (GCONV) of that run's later runs: 0 turns
// it off; a negative value gives the technique's default. 0, or 1 when the
// runs cannot be set up again.
int32_t tvlRunRelativeGradient(TvlProcState* state, double gconv);
// Constraint row i of that run as the bridge reads it: 0, or nonzero when
// there is no such row.
int32_t tvlRunConstraintRow(TvlProcState* state, int64_t i, double* row, double* rhs);
