// A refit of a fit with sparse equations: the equations hold [X Z y]'W[X Z y]
// of all data in memory, so the members of a deletion set leave them
// product by product, from their observation records. The caller keeps the
// values as the fit left them and puts them back after the refit.
#include "influence/nrv_influence_sparse.h"

#include <cmath>
#include <cstring>

#include "qor/services.h"
#include "reload/nrv_load.h"
#include "state/nrv_context.h"
#include "state/nrv_utility_records.h"

namespace {

// The stored entry (i, j), i < j, of the equations; null when the full data
// left it zero and it was dropped.
double* Entry(NrvContext* c, int64_t i, int64_t j) {
  for (int64_t k = c->spIndex[i]; k < c->spIndex[i + 1]; k++)
    if (c->spIndex[k] == j) return &c->spOrigValues[k];
  return nullptr;
}

}  // namespace

int32_t InfluenceSparseRemove(NrvContext* c, const int32_t* records, int32_t m, double* record, double* row,
                              int32_t* nonZero) {
  const int32_t p = c->nFixedColumns, q = c->nColsZ;
  const int64_t y = (int64_t)p + q;
  const NrvUtDataLayout l = nrvUtDataLayout(c);
  int32_t status = 0;
  for (int32_t k = 0; k < m; k++) {
    const int32_t rec = records[k];
    if (rec < 0 || c->obsExcluded[rec] == 1) continue;
    nrvutRead(c, NRV_UT_DATA, rec, record, (int64_t)l.width * 8);
    const double w = c->haveWeight ? record[l.weightOffset] : 1.0;
    const double response = record[l.responseOffset];
    if (std::isnan(response) || std::isnan(w) || w <= 0) continue;
    std::memcpy(row, record + l.xOffset, sizeof(double) * (size_t)p);
    if (q > 0) nrvPlaceRandomRow(c, rec, record + l.zOffset, row + p);
    row[y] = response - c->responseShift;
    int32_t n = 0;
    for (int64_t j = 0; j <= y; j++)
      if (row[j] != 0) nonZero[n++] = (int32_t)j;
    for (int32_t a = 0; a < n; a++) {
      const int64_t i = nonZero[a];
      c->spOrigValues[i] -= w * row[i] * row[i];
      for (int32_t b = a + 1; b < n; b++) {
        const int64_t j = nonZero[b];
        double* e = Entry(c, i, j);
        if (e) *e -= w * row[i] * row[j];
        else status = 1;
      }
    }
    if (w != 1.0) c->logWeightSum -= std::log(w);
  }
  return status;
}
