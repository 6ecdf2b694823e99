// The saved fit of the iterative influence analysis: what every refit starts
// from and what the context holds again after each refit and after the last.
#pragma once
#include <cstdint>

struct NrvContext;
struct InfluenceOptions;

// One array of the context that a refit rewrites: the field, its length and
// the saved values.
struct SavedArray {
  double** field;
  int64_t length;
  double* values;
};

struct SavedFitState {
  // Every scalar, flag, count and pointer of the context as the fit left it.
  unsigned char* image;
  int64_t imageSize;
  // The arrays behind those pointers: theta, beta, covb, the bounds,
  // asyCovParms, G and its derivative, the swept mixed model equations, the
  // model-based covb, the default denominator df, the cross-products and the
  // Kenward-Roger derivative and pair matrices.
  SavedArray arrays[48];
  int32_t arrayCount;
  uint8_t* excluded;  // obsExcluded, numObsRead bytes
  unsigned char* dfRecordImage;
  // Full-data quantities of the statistics.
  double objective, residualVariance, covbLogDet;
  int32_t rankX, numObsUsed, numObsRead;
  double *beta, *covbInverse;
};

// Fills the saved state from the context; 0, or 1 when a work area is refused.
int32_t SaveFitState(NrvContext* ctx, InfluenceOptions* opt, SavedFitState* saved);
// After each refit: the saved fit comes back, with a profiled residual
// variance's other parameters as ratios to it, where every refit starts.
void RestoreMx(NrvContext* ctx, const SavedFitState* saved);
// After the last refit: the saved fit as it was, theta on its own scale.
void RestoreMxFinal(NrvContext* ctx, const SavedFitState* saved);
