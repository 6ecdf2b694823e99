// The sweep of the tests: the columns of a packed matrix in order, each
// pivot judged against its own diagonal.
#pragma once
#include <cstdint>

struct TvlProcState;
struct LevelizeModel;

extern "C" {
// Sweeps the p columns of A in order with the state's singularity tolerance;
// status gets '1' or '0' per column; H (p x p, an aliased column's
// coefficients on the columns before it, by the leading dimension p) and
// swept (1 or 0 per column) when given.
void tvlSweepInOrder(TvlProcState* state, LevelizeModel* model, double* A, int32_t p, char* status, double* H,
                     int32_t* swept, double estimabilityTol);
// The same sweep of a matrix in units of floorUnit (the absolute floor of a
// pivot, below the tolerance itself, scales with them; the relative test
// does not): the covariance of a fit taken back from a power of two of its
// response, and its inverse.
void tvlSweepInOrderIn(TvlProcState* state, LevelizeModel* model, double* A, int32_t p, char* status, double* H,
                       int32_t* swept, double estimabilityTol, double floorUnit);
// The singularity tolerance of the state, never below 1.110223024625157e-16.
double tvlTestSingularTol(const TvlProcState* state);
}
