// The rows of a multinomial observation in the OUTPUT data set: one per
// response category, the cumulative model's last one excepted. Each row has
// its design row in the fit's parameter layout (the category's threshold,
// or the category's block of the generalized logit) and its linear
// predictor; the generalized logit's mean is the category's probability,
// with a delta-method standard error and limits clipped to [0, 1].
#pragma once
#include <cstdint>

struct TvlProcState;
struct TvlOutPass;
struct TvlOutRow;

struct TvlOutMulti {
  int32_t categories;  // C
  int32_t rows;        // C - 1 cumulative, C generalized logit
  int32_t reference;   // the generalized logit's category without a predictor
  int32_t pad;
  int64_t columns;     // the fit's parameters
  double* x;           // rows x columns
  double* eta;         // per row, the offset included
  double* pi;          // generalized logit: per row the probability
  double* V;           // generalized logit: packed rows x rows covariance of the predictors
  double* xv;          // work: columns
  double* z;           // work: a generalized logit category's random-effect row (the Laplace set-up's q)
};

// The work of the run's multinomial rows; null for other models.
TvlOutMulti* tvlOutMultiNew(TvlProcState* s);
// The rows of the observation whose unexpanded design row is row->x: false
// when a linear predictor or the probabilities cannot be formed (the rows
// keep their statistics missing).
bool tvlOutMultiPrepare(TvlOutPass* pass, TvlOutMulti* m, const TvlOutRow* row);
// The statistics of row k into st (missing on entry).
void tvlOutMultiRow(TvlOutPass* pass, TvlOutMulti* m, const TvlOutRow* row, int32_t k, double* st);
