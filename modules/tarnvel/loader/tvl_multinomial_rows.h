// The category rows of a multinomial observation: C - 1 rows, one per
// category but the reference one, in the loader's per-row arrays.
#pragma once
#include <cstdint>

struct TvlProcState;

// The state's multinomial record.
struct TvlMultinomialRec {
  int32_t categories;   // C
  int32_t reference;    // the category without a linear predictor of its own
  double* linp;         // C + 1: per category, then the normalizer
  double* probability;  // C
  int32_t* indicator;   // C
  // ---- The likelihood's part (created by tvlMultiSetup)
  int16_t cumulative;   // cumulative links, else generalized logits
  int16_t allColumns;   // the Hessian covers every design column and goes to ownHessian
  int32_t pad;
  int64_t fullOrder;    // multinomial parameters over all design columns
  double* thresholdDesign;  // (C-1) x (C-1): row k, the thresholds' coefficients in predictor k
  double* ownHessian;   // packed, fullOrder rows
  double* work;         // C + 4
  double* columnValues; // the loaded row's parameter columns (xColumns)
};

// The largest linear predictor whose exponential is finite.
const double kTvlLinpLimit = 709.782712893384;
// The bound of an identity link's predictor (the root of the largest double:
// its square, a residual's, stays finite).
const double kTvlIdentityLinpLimit = 1.3407807929943e154;

// The rows of one multinomial observation whose base row (p columns) is row,
// starting at row *k of the per-row arrays (s->rowX with the expanded width,
// rowResponse, rowMean, rowPseudoY, rowPseudoScale, rowWeight, rowOffset,
// rowTrials, rowCategoryLinp), for a linearized fit without random effects:
// the generalized logit fills its category indicators, linear predictors and
// normalizer; the cumulative model its cumulative indicators, design rows,
// means, pseudo-responses and pseudo-scales. The response is __Y__ (the
// category index), the weight __W__, the offset __O__. 0, or 2 when a linear
// predictor exceeds kTvlLinpLimit, the program fails, the category means sum
// below the tolerance or a derivative is NaN or too small; rows already
// written stay as they are. *k advances by C - 1.
int32_t LoadMultinomialData(TvlProcState* s, const double* row, int64_t i, int64_t subject, int64_t* k,
                            int32_t expand);
