// One call of the posterior sampler: the options of the PRIOR statement, the
// state the driver keeps between the set-up and the sampling loop, and the
// entries of the two halves.
#pragma once
#include <cstdint>

#include "posterior/nrv_post_work.h"

struct ParsedStatement;
struct QorDataSet;

enum NrvPostAlg : int32_t { nrvAlgRejection = 1, nrvAlgImportance = 2, nrvAlgIndChain = 3, nrvAlgRwChain = 4 };

struct NrvPostRun {
  NrvPostWork w;
  ParsedStatement* stmt;
  int32_t n;              // sampled parameters
  int32_t Q;              // index of the residual variance
  int32_t alg;            // NrvPostAlg
  int32_t trans;          // 1 MIVQUE0, 2 EXPECTED, 3 OBSERVED
  int32_t maxIter;
  int32_t progress;       // progress notes on
  int32_t oneChain;
  int32_t vcdf;
  int32_t printTrans;
  int32_t acceptMin;
  int32_t restarts;
  int32_t boundReturn;    // znewrap's code of the last bound optimization
  double nSample;
  double logNoteEvery;
  double sFactor;
  double scale;
  double fuzz;
  double acceptLow;
  double startMin;
  double logBound;        // B
  double fitScale;        // the fit's residual scale (evaluations change the context's)
  int32_t haveLogRBound;
  int32_t stopped;        // set-up ended the work (915): no sampling
  double* theta0;         // the fit's estimate
  double* startBlock;     // 5n doubles: center, theta0 adjusted, low, high, spare
  double* startX;         // start point of the bound search (theta scale)
  double initLogF, initLogG, initLogRatio;
  double* mdata;          // MDATA=: packed order p + 1, the fixed pivots swept
  QorDataSet* out;
  QorDataSet* tdata;
  QorDataSet* bdata;
};

// Dimensions, structure and residual checks, options, the Posterior and
// Prior tables and the data sets; 1 when the sampler stops before any
// evaluation (nothing to restore).
int32_t nrvPostStart(NrvContext* ctx, ParsedStatement* stmt, NrvPostRun& run);
// The fit prepared for repeated evaluation, set-up, sampling and restore.
void nrvPostRunSampler(NrvContext* ctx, NrvPostRun& run);
// Transformation, base densities, grids and bound (after the options).
void nrvPostSetup(NrvPostRun* run);
// The bound optimization from run->startX and its Bound table.
void nrvPostOptimizeBound(NrvPostRun* run);
// Sample data set, sampling loop and the AccRates table.
void nrvPostSample(NrvPostRun* run);
// A table of density records (Prior, Base): Type and Parm1..K, and with
// numbered the record's number in a Density column first.
void nrvPostDensityTable(NrvContext* ctx, const char* name, const char* path, const NrvDensityRec* recs,
                         int32_t count, int32_t K, bool numbered);
