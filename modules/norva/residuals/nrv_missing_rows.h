// Prediction of the rows without response from the observed rows of their
// subject (best linear unbiased predictor) with its prediction-error
// variance, per storage position of the BY group.
#pragma once
#include <cstdint>

struct NrvContext;
struct LInferenceRec;
struct HKPool;

struct NrvMissingRowResults {
  double* pred;   // nObsRead values, missing where the row has a response or is not used
  double* var;
  void* pool;     // where they came from
  int32_t dfMethod;  // the record's df method while a row of this pass is inferred
};

// C: the packed p x p covariance of the fixed effects on the data scale;
// the work areas come from pool. The context is as before on return.
void nrvPredictMissingRows(NrvContext* ctx, bool derivDf, const double* C, HKPool* pool, NrvMissingRowResults* out);
// The inference inputs of record r's prediction.
void nrvMissingRowInference(NrvContext* ctx, NrvMissingRowResults* results, int64_t r, LInferenceRec* rec);
void nrvMissingRowRelease(NrvContext* ctx, NrvMissingRowResults* results);
