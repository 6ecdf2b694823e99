// The coordinates of the levels of a spatial G-side effect, collected from
// its observations, and the smallest and largest distance between two of its
// levels (which start and bound the spatial structures' range parameters).
#pragma once
#include <cstdint>

// How an observation's coordinates go into its level's row.
enum TvlGCoordRule : int32_t { TVL_GCOORD_FIRST = 1, TVL_GCOORD_LAST = 2, TVL_GCOORD_MEAN = 3 };

// The collection of one block: levels rows of d coordinates, missing until
// an observation gives them; for the mean rule the sums and counts.
struct TvlGCoordTable {
  int32_t rule;
  int32_t d;
  int64_t levels;
  double* rows;     // levels x d
  int32_t* counts;  // levels (the mean rule)
};

// Starts the collection: every row missing, every count 0.
void tvlGCoordStart(TvlGCoordTable* t);
// One observation at level (0-based) with its d coordinate values; an
// observation with a missing coordinate, or outside the levels, is passed
// over.
void tvlGCoordAdd(TvlGCoordTable* t, int64_t level, const double* values);
// Finishes the collection into the block's table (levels x d): its missing
// entries take the collected values, the mean rule's sums become means (a
// level without observations stays missing).
void tvlGCoordMerge(TvlGCoordTable* t, double* table);
// The smallest and largest Euclidean distance between two levels of the
// table (pairs with a missing coordinate are passed over); range[0] >
// range[1] when no pair has both.
void tvlGCoordRange(const double* table, int64_t levels, int32_t d, double range[2]);

struct TvlProcState;
struct TvlRandomEffect;

// GCOORD: for every spatial G-side block of a linearized fit whose levels
// are not processed subject by subject, the coordinates of its columns from
// the observations (each row's coordinates go to the column its Z row
// places it in, by the block's rule), and the range of their distances
// into the block's distance record when it keeps one.
void CheckGCoords(TvlProcState* s);
// The coordinates the covariance elements of block b read: the level table
// of a G-side block once collected, else the loaded rows'.
const double* tvlBlockCoords(const TvlRandomEffect* b);
