// The random-effect design rows of one observation: the Z row of every
// G-side block at the columns of the observation's subject, group and
// sub-subject, the combined Z row of the subject (or its sparse form), the
// R-side positions and groups, and the observation's z'gamma.
#pragma once
#include <cstdint>

struct TvlProcState;
struct LevelizeModel;

// The Z row of the sparse design: entries (column, value), columns counted
// over all subjects (q x subject + column within the subject).
struct TvlSparseZRow {
  int64_t* columns;
  double* values;
  int64_t count;
};

// Builds the rows of the observation at position i of its subject, whose
// rows start at k (frequency copies follow); its G-side effect values are in
// the model g, its subject and group levels in the subject and group
// models. Returns z'gamma, 0 without G-side blocks.
double tvlzld(LevelizeModel* g, int64_t i, int64_t k, int64_t subject, int64_t record, TvlProcState* s);

// The combined row by its nonzeros: each G-side effect's column and value,
// ascending, the values the dense row would hold. The blocks' own rows are
// kept as tvlzld keeps them, cleared by the cells set last (placed) rather
// than whole; stale says another build wrote them since.
struct TvlZEntries {
  int32_t* column;  // capacity: the column of the combined row
  double* value;
  int64_t count;
  int64_t capacity;
  double** placed;  // capacity: the block-row cells the last build set
  int64_t placedCount;
  int32_t stale;
};

// The most entries one row places (one per G-side effect); 0 when a row
// cannot be built by its nonzeros (a smoother or spatial block, or the
// sparse design's own row).
int64_t tvlZEntriesBound(const TvlProcState* s);
// tvlzld with the combined row's nonzeros in out instead of the dense row.
double tvlzldEntries(LevelizeModel* g, int64_t i, int64_t k, int64_t subject, int64_t record, TvlProcState* s,
                     TvlZEntries* out);
