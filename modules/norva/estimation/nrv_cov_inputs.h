// The input data sets of the iteration start: LDATA= matrices of LIN(q)
// structures, the POM estimates and the BDATA= random-effect values.
#pragma once
#include <cstdint>

#include "estimation/nrv_estimation.h"

struct NrvContext;
struct QorDataSet;

extern "C" {
// 0, or 1 after a refused data set (stepReturnCode at least 108).
int32_t nrvCovInputs(NrvContext* ctx);
// q packed m x m matrices from workPool; *error 1 after a missing value.
double* ReadLIN(NrvContext* ctx, QorDataSet* data, int32_t m, int32_t q, int32_t* error);
// The first n values of "Estimate" in the current BY group; failures end the step.
void ReadPB(NrvContext* ctx, QorDataSet* data, const char* label, int32_t n, double* out);
}
