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
