// The random part of [X Z]'[X Z] kept by its nonzeros: Z'X as m rows of p
// (m = q S random columns) and Z'Z by columns, so that a design whose random
// effects are crossed (one block of every row) holds its crossproduct in
// memory in proportion to the pairs of effects that meet in a row, not to m^2.
// X'X itself stays packed in the state's xzpxz.
#pragma once
#include <cstdint>
#include <vector>

struct TvlSparseCrossproduct {
  int64_t p = 0, m = 0;
  std::vector<double> zx;  // m x p: row j is Z_j' X
  // Z'Z by columns: column j's entries at rows i <= j, ascending (the
  // diagonal, when it is there, last), start m + 1 long.
  std::vector<int64_t> start, row;
  std::vector<double> value;

  // While the rows are added: the sums of Z'Z by (row, column) pair, an
  // open-addressed table (key 0 empty).
  std::vector<uint64_t> keys;
  std::vector<double> sums;
  int64_t used = 0;
};

// An empty crossproduct of p fixed and m random columns.
void tvlSparseCrossproductBegin(TvlSparseCrossproduct* c, int64_t p, int64_t m);
// Adds the row (x: p scaled values; the random columns' nonzeros, count of
// them: columns and scaled values) to Z'X and Z'Z. Each element is summed in
// the order of the rows, so the sums equal those of a dense crossproduct.
void tvlSparseCrossproductAdd(TvlSparseCrossproduct* c, const double* x, const int64_t* columns,
                              const double* values, int64_t count);
// Z'Z into its columns (the table is let go).
void tvlSparseCrossproductEnd(TvlSparseCrossproduct* c);
