// Profiles of -2 log likelihood over the PARMS grid: a series plot per
// parameter that takes several values, a contour plot per pair with enough.
#pragma once
#include <cstdint>

struct NrvContext;
struct NrvTableRec;

// One profile of the grid (P points of width doubles: the parameters, then
// -2 log likelihood or missing). j = -1: the profile of parameter i alone,
// rows (value, smallest objective); else of the pair, rows (value i, value j,
// smallest objective). rows: room for P rows of 3 doubles; returns the row
// count. work: P int32.
int32_t nrvGridProfile(const double* grid, int32_t P, int32_t width, int32_t i, int32_t j, double* rows,
                       int32_t* work);

extern "C" {
void LogLikePlot(NrvContext* ctx, const double* grid, int32_t P);
// Writes one profile into the current table; adds its row count to counts[i]
// (single) or sets counts[N + 1] (pair).
void GetGraphData(const double* grid, int32_t P, int32_t width, int32_t i, int32_t j, int32_t methodCode,
                  int32_t* counts, NrvTableRec* table, double* cells);
}
