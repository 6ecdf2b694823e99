// The levelized least-squares fit: crossproducts of the design and the
// responses, their sweep, the Cholesky root, sums of squares and tests of
// L beta, each computed on first demand and cached in the handle's fit block.
#pragma once
#include <cstdint>

#include "qor/effects/levelize_handle.h"

// Request codes of zlevfit.
enum : int32_t {
  ZLEV_FIT_XPX = 0, ZLEV_FIT_SWEPT = 1, ZLEV_FIT_BETA = 2, ZLEV_FIT_FREE = 3, ZLEV_FIT_ROOT = 4,
  ZLEV_FIT_ROOT_INVERSE = 5, ZLEV_FIT_SSE = 6, ZLEV_FIT_SST = 7, ZLEV_FIT_MODEL_SS = 8, ZLEV_FIT_TEST = 9,
  ZLEV_FIT_INSTALL = 10, ZLEV_FIT_DEPENDENCIES = 12,
};

// Result of request 12.
struct SweepDependencies {
  LevelizeModel* model;
  double* H;          // C x C, column-major with the model's columnCount as leading dimension
  int32_t* swept;     // per column: 1 when its pivot was swept
  double tolerance;   // 1e-8, for the users of H
};

// L of a test: m rows of p coefficients, one row after another.
struct LMatrix {
  LevelizeModel* model;
  int32_t rows;
  const double* coefficients;
};

struct TestResult {
  double* ss;                // packed l x l hypothesis sums of squares and crossproducts
  int64_t rank;
  int64_t coefficientCount;  // entries of estimates
  double* estimates;         // L beta, m per tested response
  double* variance;          // packed m x m L G L'
};

extern "C" {

int32_t zlevfx(LevelizeFitBlock* fit);
// request 2, 6, 7, 8: (int32 response); 9: (const LMatrix*, int32 index, const char* letters);
// 10: (int32 code, void* pointer).
void* zlevfit(LevelizeHandle* h, int32_t request, ...);

double* GetXpX(LevelizeHandle* h);
double* GetR(LevelizeHandle* h);
double* GetBeta(LevelizeHandle* h);
double* GetSSE(LevelizeHandle* h);
double* GetSST(LevelizeHandle* h);
TestResult* Test(LevelizeHandle* h, const LMatrix* L, int32_t index, const char* letters);

// One observation into the crossproducts (order p + r) with weight w.
int32_t XpX1Nonsing(LevelizeHandle* h, LevelizeFitBlock* fit, LevelizeModel* model, double* row, double* P, double w);
int32_t XpX1Perm(LevelizeHandle* h, LevelizeFitBlock* fit, LevelizeModel* model, double* row, double* P, double w);
int32_t XpX1Noperm(LevelizeHandle* h, LevelizeFitBlock* fit, LevelizeModel* model, double* row, double* P, double w);

int32_t zlevswp(double* A, int32_t k, int32_t C, char* status, double* work, SweepDependencies* deps, double t);
void invlo(double* R, int32_t n, double* work, double t);

}  // extern "C"
