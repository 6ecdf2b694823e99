/*
 * Binds numbered columns to a caller's row buffer and starts a table's rows under its template.
 */
#include "output/nrv_matrix_cells.h"

#include <cstdio>

#include "tables/nrv_table_helpers.h"

void nrvMatrixColumns(NrvTableRec* rec, double* row, int64_t n, int32_t maxName) {
  for (int64_t c = 1; c <= n; c++) {
    char name[24];
    std::snprintf(name, sizeof name, "Col%lld", (long long)c);
    // With maxName 7, column 12345 becomes Col1234; a negative maxName leaves names whole.
    if (maxName >= 0 && maxName < (int32_t)sizeof name) name[maxName] = 0;
    nrvtadg(rec, row + (c - 1), nullptr, 247, (int32_t)c, name, "Col");
  }
}

void nrvBindTemplate(NrvTableRec* rec, const char* table) {
  nrvtini(rec);
  char path[48];
  std::snprintf(path, sizeof path, "Anvo.Norva.%.30s", table);
  nrvtout(rec, path);
}
