// The crossproduct pass of the df computation for models without random
// effects: X'X of the design rows, weighted as the fit weights them, summed
// in file order on the calling thread (as the likelihood passes are), so the
// sums are the same whatever the step's workers.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "state/tvl_exit.h"
#include "fixed/tvl_fixed_likelihood.h"
#include "inference/tvl_df.h"
#include "loader/tvl_loader.h"
#include "qor/gcb.h"
#include "qor/hk_handle.h"
#include "qor/linalg/crossproduct_threads.h"
#include "qor/linalg/matrix_kernels.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "state/tvl_state.h"

namespace {

// The factor of the loaded observation's row: the square root of its
// weight (a weight of 0 adds nothing); false for a negative weight.
bool rowFactor(const TvlProcState* s, double* factor) {
  *factor = 1;
  if (!s->haveWeight || !s->cellW) return true;
  const double w = *s->cellW;
  if (std::isnan(w) || w < 0) return false;
  *factor = w > 0 ? std::sqrt(w) : 0;
  return true;
}

// The scaled design row of the loaded observation; false when it cannot be had.
bool loadRow(TvlProcState* s, int64_t r, double* row) {
  s->obsIndex = r;
  if (tvlObsLoad(s, 0) != 0) return false;
  double f;
  if (!rowFactor(s, &f)) return false;
  for (int64_t j = 0; j < s->xColumns; j++) row[j] = f * s->subjX[j];
  return true;
}

bool anyMissing(const double* x, int64_t n) {
  for (int64_t j = 0; j < n; j++)
    if (std::isnan(x[j])) return true;
  return false;
}

int32_t sequential(TvlProcState* s, double* xpx) {
  const int64_t p = s->xColumns;
  double* row = static_cast<double*>(vmalcp_handler(qorGcb()->sessionPool, 8 * (p > 0 ? p : 1), 0x3006));
  if (!row) tvlexit(1016, 0, nullptr);
  int32_t rc = 0;
  for (int64_t r = 0; r < s->recordsWritten; r++) {
    if (!loadRow(s, r, row)) {
      rc = 2;
      break;
    }
    if (!anyMissing(row, p)) zmxsc1(row, (int32_t)p, xpx);
  }
  vmfree_handler(qorGcb()->sessionPool, row, -1, 4);
  return rc;
}

}  // namespace

extern "C" int32_t tvlDesignColumnMeans(TvlProcState* s, double* means) {
  const int64_t p = s->xColumns;
  std::vector<double> sum((size_t)std::max<int64_t>(p, 1), 0.0);
  double total = 0;
  int32_t rc = 0;
  tvlLoadPassBegin(s);
  for (int64_t r = 0; r < s->recordsWritten; r++) {
    s->obsIndex = r;
    double f;
    if (tvlObsLoad(s, 0) != 0 || !rowFactor(s, &f)) {
      rc = 2;
      break;
    }
    if (anyMissing(s->subjX, p)) continue;
    const double w = f * f;
    for (int64_t j = 0; j < p; j++) sum[(size_t)j] += w * s->subjX[j];
    total += w;
  }
  tvlLoadPassEnd(s);
  for (int64_t j = 0; j < p; j++) means[j] = rc == 0 && total > 0 ? sum[(size_t)j] / total : qorMissing();
  return rc;
}

extern "C" int32_t Buildxzpxz(TvlProcState* s) {
  const int64_t p = s->xColumns, packed = p * (p + 1) / 2;
  // Taken anew in every BY group: the group's pool, and the previous group's
  // crossproduct with it, is released when the next group is levelized.
  MemPool* pool = s->byGroupPool ? s->byGroupPool : qorGcb()->sessionPool;
  s->xzpxz = static_cast<double*>(vmalcp_handler(pool, 8 * (packed > 0 ? packed : 1), 0x3006));
  if (!s->xzpxz) tvlexit(1016, 0, nullptr);
  std::memset(s->xzpxz, 0, 8 * (size_t)(packed > 0 ? packed : 1));
  tvlLoadPassBegin(s);
  const int32_t rc = sequential(s, s->xzpxz);
  tvlLoadPassEnd(s);
  return rc;
}
