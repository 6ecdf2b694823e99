// Permutations, postorder and storage conversions of compressed sparse
// symmetric matrices.
#include "qor/numerics/sparse_compressed.h"

#include <cstring>

#include "qor/numerics/la_env.h"

namespace {

// One triangle of P A P' from a matrix holding both. Rows inside a column keep
// the order of the old column. An input whose pattern is not symmetric gives
// more entries than expected: writing stops at the expected count.
int permuteTriangle(int32_t n, const int32_t* start, const int32_t* rows, const double* values,
                    SparsePermutedMatrix* out, const int32_t* perm, const int32_t* inv, bool lower) {
  int32_t count = 0;
  out->start[0] = 0;
  for (int32_t j = 0; j < n; j++) {
    const int32_t c = perm[j];
    for (int32_t k = start[c]; k < start[c + 1]; k++) {
      // perm maps a new index to the old one and inv maps old to new, so the two must be inverse
      // to each other.
      const int32_t f = inv[rows[k]];
      if (lower ? f < j : f > j) continue;
      // out->count is set by the caller to the expected number of entries and bounds the writes to
      // rows and values.
      if (count == out->count) return 2;
      out->rows[count] = f;
      out->values[count] = values[k];
      count++;
    }
    out->start[j + 1] = count;
  }
  // Too few entries are an error as well, so 0 means that the count matched exactly.
  return count == out->count ? 0 : 2;
}

}  // namespace

extern "C" {

int PermuteSymMatrixLower(int32_t n, const int32_t* start, const int32_t* rows, const double* values,
                          SparsePermutedMatrix* out, const int32_t* perm, const int32_t* inv) {
  return permuteTriangle(n, start, rows, values, out, perm, inv, true);
}

int PermuteSymMatrixUpper(int32_t n, const int32_t* start, const int32_t* rows, const double* values,
                          SparsePermutedMatrix* out, const int32_t* perm, const int32_t* inv) {
  return permuteTriangle(n, start, rows, values, out, perm, inv, false);
}

// Each off-diagonal pair must be stored once in the input, in either triangle, since every entry
// is copied. The new column is the smaller of the two new indices, which puts the result in the
// lower triangle. This is a counting sort by column: count, sum, place. Rows inside a column come
// out in the order they are met, not sorted.
void LA_SymPermuteSymLowerMatrix(int32_t n, const int32_t* start, const int32_t* rows, const double* values,
                                 const int32_t* inv, int32_t* outStart, int32_t* outRows, double* outValues) {
  std::memset(outStart, 0, sizeof(int32_t) * (n + 1));
  for (int32_t i = 0; i < n; i++) {
    const int32_t k = inv[i];
    for (int32_t e = start[i]; e < start[i + 1]; e++) {
      const int32_t l = inv[rows[e]];
      outStart[l < k ? l : k]++;
    }
  }
  int32_t total = 0;
  for (int32_t j = 0; j < n; j++) {
    const int32_t c = outStart[j];
    outStart[j] = total;
    total += c;
  }
  outStart[n] = total;
  for (int32_t i = 0; i < n; i++) {
    const int32_t k = inv[i];
    for (int32_t e = start[i]; e < start[i + 1]; e++) {
      const int32_t l = inv[rows[e]];
      const int32_t column = l >= k ? k : l;
      // outStart serves as the write cursor here, so after the loop outStart[j] is the end of
      // column j.
      const int32_t at = outStart[column]++;
      outRows[at] = l >= k ? l : k;
      outValues[at] = values[e];
    }
  }
  // The end of a column is the start of the next, so shifting by one restores the starts. Column
  // counts 2, 0, 1 give starts 0, 2, 2; placing turns them into 2, 2, 3, and the shift gives 0, 2,
  // 2 again, with the total 3 untouched in outStart[n].
  for (int32_t j = n - 1; j > 0; j--) outStart[j] = outStart[j - 1];
  if (n > 0) outStart[0] = 0;
}

// Splits the permuted pattern by side: in column k, indices below k go to first and those above k
// go to second, while the diagonal is dropped. Unless mode is 1, second is not touched and may be
// null. No values are written.
void PermuteSymMatrixPattern(int32_t n, const int32_t* start, const int32_t* rows, int32_t mode,
                             SparsePermutedMatrix* first, SparsePermutedMatrix* second, const int32_t* perm,
                             const int32_t* inv) {
  int32_t c1 = 0, c2 = 0;
  first->start[0] = 0;
  if (mode == 1) second->start[0] = 0;
  for (int32_t k = 0; k < n; k++) {
    const int32_t c = perm[k];
    for (int32_t e = start[c]; e < start[c + 1]; e++) {
      const int32_t u = inv[rows[e]];
      if (u < k)
        first->rows[c1++] = u;
      else if (u > k && mode == 1)
        second->rows[c2++] = u;
    }
    first->start[k + 1] = c1;
    if (mode == 1) second->start[k + 1] = c2;
  }
  first->count = c1;
  if (mode == 1) second->count = c2;
}

// Walks each tree without recursion and writes a node after all its children. firstChild is used
// up: it acts as the cursor over the children and is -1 for each visited node at the end. For root
// 2 with children 0 and 1, it goes 0, 1, -1 at the root and the order is 0, 1, 2. stack must hold
// the deepest path.
int32_t LA_PostorderForestDFS(int32_t rootCount, const int32_t* roots, int32_t* firstChild,
                              const int32_t* nextSibling, int32_t* order, int32_t* stack) {
  int32_t written = 0;
  for (int32_t r = 0; r < rootCount; r++) {
    int32_t top = 0;
    stack[top++] = roots[r];
    while (top > 0) {
      const int32_t node = stack[top - 1];
      const int32_t child = firstChild[node];
      if (child == -1) {
        order[written++] = node;
        top--;
      } else {
        firstChild[node] = nextSibling[child];
        stack[top++] = child;
      }
    }
  }
  return written;
}

int LA_ConvertSparseSymUpperCSCToFull(int32_t n, const int32_t* start, const int32_t* rows, const double* values,
                                      int32_t** startOut, int32_t** rowsOut, double** valuesOut, int32_t* count,
                                      LinearAlgebraEnv* allocator) {
  for (int32_t i = 0; i < n; i++) count[i] = 0;
  for (int32_t i = 0; i < n; i++)
    for (int32_t k = start[i]; k < start[i + 1]; k++) {
      count[i]++;
      // An off-diagonal entry appears in two columns of the full matrix, a diagonal one in only
      // one.
      if (rows[k] != i) count[rows[k]]++;
    }
  int64_t total = 0;
  for (int32_t i = 0; i < n; i++) total += count[i];
  // Bytes in 64 bits before the comparison.
  const int64_t bytes = (4 * (int64_t)n + 4) + 12 * total;
  if (bytes > 2147483647) return 1;
  // One block holds all three arrays, with the doubles first so that they are aligned. For n = 3
  // and total = 5 it has 76 bytes: values at 0, rows at 40, starts at 60. The block begins at
  // valuesOut, so that is the pointer to free, once for all three.
  unsigned char* block = static_cast<unsigned char*>(laAlloc(allocator, bytes));
  if (!block) return 1;
  double* outValues = reinterpret_cast<double*>(block);
  int32_t* outRows = reinterpret_cast<int32_t*>(block + 8 * total);
  int32_t* outStart = reinterpret_cast<int32_t*>(block + 12 * total);
  outStart[0] = 0;
  for (int32_t i = 0; i < n; i++) outStart[i + 1] = outStart[i] + count[i];
  for (int32_t i = 0; i < n; i++) count[i] = outStart[i];
  // With sorted upper-triangle input the rows stay sorted: column i first receives its own rows up
  // to i, then the mirrored rows from later columns in increasing order.
  for (int32_t i = 0; i < n; i++)
    for (int32_t k = start[i]; k < start[i + 1]; k++) {
      const int32_t r = rows[k];
      outRows[count[i]] = r;
      outValues[count[i]++] = values[k];
      if (r != i) {
        outRows[count[r]] = i;
        outValues[count[r]++] = values[k];
      }
    }
  *startOut = outStart;
  *rowsOut = outRows;
  *valuesOut = outValues;
  return 0;
}

// Entries above the diagonal are skipped, so the input may hold both triangles. The strict upper
// part of dense is not written and keeps its old contents.
void LA_ConvertSparseSymToLowerDenseLAPACK(int32_t n, const int32_t* start, const int32_t* indices,
                                           const double* values, double* dense) {
  for (int32_t i = 0; i < n; i++) {
    double* column = dense + (int64_t)i * n;
    for (int32_t r = i; r < n; r++) column[r] = 0.0;
    for (int32_t k = start[i]; k < start[i + 1]; k++)
      if (indices[k] >= i) column[indices[k]] = values[k];
  }
}

void LA_ConvertSparseSymToLowerDensePacked(int32_t n, const int32_t* start, const int32_t* indices,
                                           const double* values, double* packed) {
  for (int32_t j = 0; j < n; j++) {
    // Row j follows the 1 + 2 + ... + j elements of the earlier rows; row 3 starts at element 6.
    double* row = packed + (int64_t)j * (j + 1) / 2;
    for (int32_t c = 0; c <= j; c++) row[c] = 0.0;
    for (int32_t k = start[j]; k < start[j + 1]; k++)
      if (indices[k] <= j) row[indices[k]] = values[k];
  }
}

// Works in place: kept never runs ahead of the read position k, so no unread entry is overwritten.
// Entries right of the diagonal are dropped, and a diagonal missing from the input stays 0.
int32_t LA_ConvertSparseSymCSRToSSS(int32_t n, int32_t* start, int32_t* columns, double* values,
                                    double* diagonal) {
  for (int32_t j = 0; j < n; j++) diagonal[j] = 0.0;
  int32_t kept = 0;
  for (int32_t j = 0; j < n; j++) {
    // Both bounds are read before start[j] is replaced; start[j + 1] still has its old value when
    // the next row reads it.
    const int32_t begin = start[j], end = start[j + 1];
    start[j] = kept;
    for (int32_t k = begin; k < end; k++) {
      if (columns[k] < j) {
        columns[kept] = columns[k];
        values[kept] = values[k];
        kept++;
      } else if (columns[k] == j) {
        diagonal[j] = values[k];
      }
    }
  }
  start[n] = kept;
  return kept;
}

// Each stored entry is used twice, for its own place and for its mirror image. y needs no
// clearing, because c < j means that y[c] was already set by its own row; y must not overlap x.
// For diagonal 2, 3, off-diagonal 1 and x = (1, 1), y[0] goes from 2 to 3 and y[1] is 3 + 1 = 4.
void LA_SparseSymMatVecMultSSS(int32_t n, const int32_t* start, const int32_t* columns, const double* values,
                               const double* diagonal, const double* x, double* y) {
  for (int32_t j = 0; j < n; j++) {
    double s = diagonal[j] * x[j];
    for (int32_t k = start[j]; k < start[j + 1]; k++) {
      const int32_t c = columns[k];
      y[c] += values[k] * x[j];
      s += values[k] * x[c];
    }
    y[j] = s;
  }
}

}  // extern "C"
