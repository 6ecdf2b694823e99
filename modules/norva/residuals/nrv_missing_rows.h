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
  // With derivative df: per record the derivatives of its prediction-error
  // variance in the K covariance parameters, and the variance before the
  // Kenward-Roger correction. The inference of a row works on them as
  // matrices of order 1 with L = 1.
  int32_t K;
  double* grad;      // K values per record
  double* base;      // one per record
  double** gradRow;  // K pointers into the current record's grad
  double unit;
};

// C: the packed p x p covariance of the fixed effects on the data scale;
// the work areas come from pool. The context is as before on return.
void nrvPredictMissingRows(NrvContext* ctx, bool derivDf, const double* C, HKPool* pool, NrvMissingRowResults* out);
// The inference inputs of record r's prediction.
void nrvMissingRowInference(NrvContext* ctx, NrvMissingRowResults* results, int64_t r, LInferenceRec* rec);
void nrvMissingRowRelease(NrvContext* ctx, NrvMissingRowResults* results);
