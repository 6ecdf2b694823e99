// Helpers the Tarnvel table routines share: bounded text buffers filled from
// catalog 839, buffers of the step pool, and label widths measured from the
// loaded catalog texts.
#pragma once
#include <cstdint>

struct TvlProcState;
struct TvlTableBuilder;

// A blank-filled text buffer that never writes past its size.
struct TvlText {
  char* buffer;
  int32_t size;
  int32_t length;
  void clear();
  void add(const char* text, int64_t n);
  void add(const char* text);
  // Catalog 839 message number with up to four integer or pointer arguments
  // passed as the format asks; returns the length written.
  int32_t message(int32_t number);
  int32_t messageNameArg(int32_t number, int32_t nameLength, const char* name);
};

// n bytes of the step pool (none for n <= 0); ends the procedure when the
// pool is exhausted.
void* tvlTableAlloc(TvlProcState* state, int64_t n);
void tvlTableFree(void* p);

// The length of catalog 839 text number (its arguments unexpanded).
int32_t tvlMessageLength(int32_t number);
// The longest of n catalog texts, at least 1, capped at cap (when cap > 0).
int32_t tvlWidestMessage(const int32_t* numbers, int32_t n, int32_t cap);

// The n value columns of a matrix table, bound to values[0 .. n): named
// prefix1, prefix2, ... in the column group "Col", labelled by message
// labelId with the column number.
void tvlMatrixColumns(TvlTableBuilder* b, double* values, int64_t n, const char* prefix, int32_t labelId);

// Element (r, c) of a packed lower triangle.
inline int64_t tvlPackedAt(int64_t r, int64_t c) { return r >= c ? r * (r + 1) / 2 + c : c * (c + 1) / 2 + r; }
// The correlation of r and c in a packed covariance matrix: 1 on the
// diagonal, 0 when either variance is below tol.
double tvlCorrelation(const double* packed, int64_t r, int64_t c, double tol);
// The singularity tolerance of the correlation forms (the option's value,
// never below 1.110223024625157e-16; 1.110223024625157e-12 unless set).
double tvlSingularTolerance(const TvlProcState* state);
