// Satterthwaite and Kenward-Roger denominator degrees of freedom of the rows
// of a coefficient matrix L, from the asymptotic covariance W of the
// covariance parameters and the derivative matrices D_j of the covariance of
// the fixed effects. The procedures fill a plain view of their inference
// records and hand in the work areas (sizes from the *Work functions).
#pragma once
#include <cstdint>

#include "qor/linalg/sweep.h"

struct DdfView {
  int32_t rowCount;             // k, rows of L
  int32_t fixedCount;           // p, columns of L
  int32_t covParmCount;         // m, derivative matrices and order of W
  int32_t clampAlways;          // nonzero: a df above maxDf becomes maxDf even when maxDf < 1
  const double* lRows;          // L, k rows of p
  const double* rowVariance;    // packed L C L' (Satterthwaite)
  const double* modelCov;       // packed unadjusted covariance Phi (Kenward-Roger)
  const double* const* derivs;  // D_1..D_m, packed p x p (a null one counts as 0)
  const double* covParmCov;     // W, packed m x m
  double* gradient;             // m doubles: receives g_j = l' D_j l of the last direction
  double tolerance;
  double maxDf;
};

// The clamp both approximations end with: above maxDf gives maxDf, below 1 gives 1.
double ddfClamp(const DdfView* view, double df);
// g' W g of the gradient of one row (the row's variance of its variance).
double ddfRowGradientVariance(const DdfView* view, const double* row);

int64_t ddfSatterthwaiteWork(int32_t k, int32_t p);
double ddfSatterthwaite(const DdfView* view, double* work);

// status: k bytes. fScale receives the scale of the F statistic (0 for none).
int64_t ddfKenwardRogerWork(int32_t k, int32_t m);
double ddfKenwardRoger(const DdfView* view, double* work, SweepStatus* status, double* fScale);
