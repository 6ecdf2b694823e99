// Ridge Newton-Raphson minimisation with an active set of simple bounds or of
// linear equality and inequality constraints. The caller supplies the objective,
// the derivatives (gradient and packed Hessian at the current parameters) and a
// convergence test; the optimizer keeps no state beyond its two records.
//
// Storage (doubles; n parameters, m = equalityCount + inequalityCount rows):
//   bounds mode:      n(n+1)/2 + 2n, plus ceil(n/2) when no activeList is
//                     given, plus n;
//   constraint mode:  max(n*n, n(n+1)/2 + n) + n + m*n + m + n + ceil(m/2).
#pragma once
#include <cstdint>

#include "qor/optimize/optimizer_records.h"

// Objective at the current parameters.
typedef double (*OptimizerObjectiveFn)(void* ctx);
// Writes gradient and hessian at the current parameters (from them alone: the
// last objective call may have been at a rejected trial point); result ignored.
typedef int (*OptimizerDerivativesFn)(void* ctx);
// 0 converged; positive, continue; -(j+1), release active constraint j (bounds
// mode: parameter j; constraint mode: active row j of the permuted matrix).
typedef int (*OptimizerTestFn)(void* ctx);

// Results of znewrap.
enum {
  ZNEWRAP_CONVERGED = 0,
  ZNEWRAP_NO_PROGRESS = 1,  // iteration limit, or more than n+1 zero steps in a row
  ZNEWRAP_RIDGE_LIMIT = 3,  // parameters restored to the start of the iteration
  ZNEWRAP_HESSIAN_NOT_PD = 4,
  ZNEWRAP_INFEASIBLE_START = 5,
};

extern "C" {

// Minimises from work->parameters. *ridge receives the ridge factor of the last
// factorization (0 when none was needed).
int znewrap(void* ctx, OptimizerWork* work, OptimizerControl* ctl, double* ridge,
            OptimizerObjectiveFn objective, OptimizerDerivativesFn derivatives, OptimizerTestFn test);

// Doubles of storage that znewrap needs (the sizes above).
int64_t znewrapStorageSize(const OptimizerControl* ctl, int callerActiveList);

// Steps of the optimizer.
int zbinit(OptimizerControl* ctl, OptimizerWork* work);
int zcinit(OptimizerControl* ctl, OptimizerWork* work, double* ridge);
void zhproj(const OptimizerControl* ctl, OptimizerWork* work);
double zridgit(const OptimizerControl* ctl, OptimizerWork* work, double ridge);
void zgproj(const OptimizerControl* ctl, OptimizerWork* work, double* direction);
double znewstp(void* ctx, OptimizerWork* work, OptimizerControl* ctl, double* ridge, const double* direction,
               OptimizerObjectiveFn objective);
void zconadd(OptimizerControl* ctl, OptimizerWork* work, int64_t j, double* ridge);
void zcondrp(OptimizerControl* ctl, OptimizerWork* work, int64_t j, double* ridge);

// Householder reflection k from elements k..n-1 of v (stride): stores vector k
// of U and its scale, leaves (-sigma g, 0, ..., 0) in v; 1 (scale 0) for a zero
// vector. zhh2 applies reflection k to v; 1 when its scale is 0 (nothing done).
int zhh1(double* v, double* U, double* scale, int64_t k, int64_t stride, int64_t n);
int zhh2(double* v, const double* U, int64_t k, int64_t stride, int64_t n, double scale);

}  // extern "C"
