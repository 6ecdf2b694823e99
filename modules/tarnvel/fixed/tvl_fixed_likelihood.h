// The likelihood of a model without random effects: the log likelihood of
// all observations with its gradient and Hessian over the fixed effects of
// the non-singular columns and the scale parameters. The caller zeroes the
// gradient, the Hessian and the statistics records' logLik, pearson and
// weightedSsr before a call and turns the sums into the objective after it:
// these passes add the gradient of the log likelihood and the Hessian of the
// negative log likelihood (observed, or the expected information when
// expHessian is set or the statements assign _VARIANCE_ but not _LOGL_).
#pragma once
#include <cstdint>

struct TvlProcState;
struct HKPool;

// One worker slot of the threaded Hessian pass.
struct TvlLikeSlot {
  int64_t records;        // in the buffer
  int64_t capacity;       // records the buffer holds
  int32_t used;           // buffers filled in this pass
  int32_t pad;
  double* buffer;
  double* cursor;
  double* hessian;        // packed, parmCount(parmCount+1)/2
  double* gradient;       // parmCount
  struct TvlLikeSlots* set;
  TvlProcState* state;
  HKPool* pool;
};

// The slots, kept from one pass to the next (pools, accumulators, buffers).
struct TvlLikeSlots {
  uint8_t buffersReady;
  uint8_t expected;
  uint8_t scaleEstimated;
  uint8_t failed;          // an observation failed while a buffer was filled
  int32_t derivLevel;
  int32_t parmCount;
  int32_t count;
  int32_t scaleIndex;      // position of the scale parameter in the parameter vector
  int32_t rank;            // design values per record
  int64_t allocatedRecordSize;  // bytes
  int64_t requestedRecords;     // per buffer; 0 when not given
  int64_t recordSize;           // bytes
  int64_t filled;               // observations taken in this pass
  int64_t accumulatorLength;    // doubles of gradient and Hessian accumulators
  TvlLikeSlot* slots;
  void** jobBuffers;
};

extern "C" {
// One pass over all observations (every distribution but the multinomial):
// 0, or 12, 13, 14 by derivative level after setting the objective to
// kTvlFailedObjective.
int32_t tvlliki(TvlProcState* s);
// The multinomial pass: the same codes; always sequential.
int32_t tvlmlik(TvlProcState* s);
// One multinomial observation of category index category (0-based) with
// weight w*f; hessianOut receives the Hessian terms (none below derivative
// level 3). 0, or the derivative level when its probabilities are refused.
int32_t tvllikmi(TvlProcState* s, int32_t category, double* hessianOut, double w, double f);
}

// The multinomial record of the likelihood from the response's levels (the
// reference category the CLASS statement's, else the last; the thresholds
// given directly: an identity threshold design). Made once per step.
struct TvlMultinomialRec* tvlMultiSetup(TvlProcState* s);

// The slots of the threaded pass for the state's worker count (none with
// fewer than two workers); created once per step.
TvlLikeSlots* tvlLikeSlots(TvlProcState* s);
// Releases the slots' pools (their buffers and accumulators with them).
void tvlLikeSlotsRelease(TvlProcState* s);
// Runs the pipeline over the slots with the observations in file order and
// gives the loader its subject structure back. A thread failure from 43 to
// lastFatal is logged (catalog 174, the result as the message) and ends the
// step (1012) after the slots are released; other results are returned.
int32_t tvlRunSlots(TvlProcState* s, TvlLikeSlots* t, void (*fill)(void*, int32_t*), int32_t (*process)(void*),
                    int32_t lastFatal);
