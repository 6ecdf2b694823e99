// The Z rows of the loaded subject by their nonzeros. A subject that is all
// the data (random effects crossed, or not nested in a subject) would hold
// its rows times q doubles dense; this record holds each row's entries of
// the combined row of the G blocks, in column order, and makes a block dense
// only for a reader that needs the block whole (the builders of V).
#pragma once
#include <cstdint>

#include "loader/tvl_z_rows.h"

struct TvlProcState;

struct TvlLoadedZ {
  int64_t* start;        // rowCapacity + 1: each row's first entry
  int32_t* column;       // entryCapacity: the entry's column of the combined row
  double* value;
  int64_t rowCapacity;
  int64_t entryCapacity;
  int64_t rows;          // rows the load has placed
  int64_t serial;        // counts the loads, so that dense blocks know theirs
  void* context;         // the step's, for a stop
  double** dense;        // per G block: its rows made dense, on demand
  int64_t* denseSerial;  // ... the load they were made from (-1: none)
  int64_t* denseSize;    // ... the doubles each has room for
  TvlZEntries entries;   // the row the loader builds by its nonzeros
};

// Whether the loaded subject's rows are kept by their nonzeros: G-side
// blocks of plain effects (one value per effect) and no subject effect, so
// that a loaded subject is all rows.
bool tvlLoadedZWanted(const TvlProcState* s, int64_t rows);
// The record for subjects of up to rows rows (frequency copies counted),
// from the BY group's pool.
TvlLoadedZ* tvlLoadedZReserve(TvlProcState* s, int64_t rows);
// A subject's load starts; then its rows come in order from the combined
// rows the loader builds: row k, after rows that are copies of the row
// before it; the load ends with n rows.
void tvlLoadedZBegin(TvlLoadedZ* z);
void tvlLoadedZAdd(TvlLoadedZ* z, int64_t k, const double* zRow, int64_t q);
// The same from the row's nonzeros (ascending columns).
void tvlLoadedZAddEntries(TvlLoadedZ* z, int64_t k, const TvlZEntries* row);
void tvlLoadedZEnd(TvlLoadedZ* z, int64_t n);
// Row r of the loaded subject's combined Z, q doubles.
void tvlLoadedZRow(const TvlLoadedZ* z, int64_t r, double* row, int64_t q);
// The rows of G block j of the loaded subject, dense by rows (the cache's
// own area unless the rows are kept by their nonzeros).
const double* tvlLoadedZBlock(TvlProcState* s, int32_t j);
