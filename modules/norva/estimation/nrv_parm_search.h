// The PARMS statement: its grid of covariance-parameter values evaluated
// point by point (the ParmSearch table), the best point as the start of the
// fit, and numerical derivatives of the objective at each point.
#pragma once
#include <cstdint>

#include "estimation/nrv_estimation.h"

struct NrvContext;
struct ParsedStatement;
struct QorDataSet;

// The PARMS statement as the search reads it.
struct NrvParmsRequest {
  int32_t noIter;            // the fit does not iterate after the search
  int32_t ratios;            // values besides the residual variance are ratios to it
  int32_t noTable;           // no ParmSearch table and no stored grid
  int32_t explicitResidual;  // the residual variance is carried as a parameter during the search
  int32_t defaults;          // the values are ignored: default starting values
  const double* values;
  int32_t valueCount;
  const int32_t* groupEnds;  // one past the last value of each parameter's group
  int32_t groupCount;
  QorDataSet* pdata;
  const int32_t* hold;       // 1-based parameter numbers
  int32_t holdCount;
  double step;               // step factor of the numerical derivatives
};

// The search on a request; ThetaParms builds the request from the statement.
int32_t nrvParmSearch(NrvContext* ctx, const NrvParmsRequest* request);

// The objective and derivative callbacks the search evaluates the points
// with (the optimizer callbacks; a test may put in its own).
struct NrvSearchCalls {
  double (*objective)(void* ctx);
  int (*derivatives)(void* ctx);
};
extern NrvSearchCalls nrvSearchCalls;

extern "C" {
// ThetaUpdate, the grid's odometer: qor/optimize/grid_odometer.h.
// Returns 0, or 1 when no usable point was found or the data were refused.
int32_t ThetaParms(NrvContext* ctx, ParsedStatement* parms);
}
