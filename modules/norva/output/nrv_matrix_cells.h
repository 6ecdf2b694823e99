// Shared pieces of the matrix tables: packed symmetric access, the "Col"
// columns bound to one row, and the template binding "Anvo.Norva.<table>".
#pragma once
#include <cstdint>

struct NrvTableRec;

// Element (i, j) of a packed symmetric matrix (lower triangle by rows).
inline double nrvPackedAt(const double* a, int64_t i, int64_t j) {
  return i >= j ? a[i * (i + 1) / 2 + j] : a[j * (j + 1) / 2 + i];
}
// "Col1" .. "Coln" (names cut to maxName characters), label 247, bound to row[0 .. n-1].
void nrvMatrixColumns(NrvTableRec* rec, double* row, int64_t n, int32_t maxName);
// Starts the rows and binds the template of the table (name cut to 30 characters).
void nrvBindTemplate(NrvTableRec* rec, const char* table);
