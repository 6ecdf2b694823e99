// The per-subject records of the passes over the subjects: one vector of
// doubles per subject (the fixed-effect crossproducts, the subject's
// random-effect block and further blocks), kept on utility members between
// passes. A record whose leading part is mostly exact zeros is written as
// index/value pairs of its nonzero leading values, then its trailing part.
//
//   type  leading count      values      indexes     directory
//   0     fixedCrossCount    "UTWTR"     "UTWTRI"    pairCounts02
//   1     fixedCrossCount    "UTWTRS"    "UTWTRIS"   pairCounts13
//   2     mmeBlockSize       "UTWTR"     "UTWTRI"    pairCounts02
//   3     thirdBlockSize     "UTWTRS"    "UTWTRIS"   pairCounts13
//
// Records follow one another without headers: record k is found by reading
// records 0 to k-1 of the same pass in order; k = 0 rewinds.
#pragma once
#include <cstdint>

struct TvlProcState;
struct ZcthreadJob;

struct TvlSubjectRecordIndex {
  int64_t* pairCounts02;    // per subject: -1 dense, else the pairs of its type-0/2 record
  int64_t* pairCounts13;    // the same for types 1 and 3
  double* scratchValues;    // the reader's buffers for a compressed record
  int64_t* scratchIndexes;
  int64_t scratchCapacity;
};

enum : int32_t { TVL_RECORD_IO_FAILED = 6 };

// Writes record k of the type (bytes = 8n, n at least the leading count);
// 0, or 6 when a write fails.
int32_t tvlwspr(TvlProcState* state, int32_t type, const double* values, int64_t k, int64_t bytes);
// Reads record k into destination (n doubles). With keepLeading (type 1 only)
// the leading part of a compressed record is left as it is and its pairs are
// only consumed. 0, or 6 when a read fails or the record does not fit.
int32_t tvlrspr(TvlProcState* state, int32_t type, double* destination, int64_t k, int64_t bytes,
                int32_t keepLeading);
// Subject k's random-effect block (packed lower triangle of order q) into
// block; work holds a whole type-1 record. 0, or the read's status.
int32_t tvlrmi(TvlProcState* state, double* block, double* work, int64_t k, int64_t bytes);

extern "C" {
// Before a threaded pass over the subjects: resets the pass counters and the
// job record, and (unless keepSubSubject) processes the data all at once.
void tvlthri(TvlProcState* state, ZcthreadJob* job, int32_t keepSubSubject);
// After it: releases the per-thread buffers.
void tvlthrf(TvlProcState* state);
}
