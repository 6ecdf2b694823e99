// The crossproduct pass of the df computation for models without random
// effects: X'X of the design rows, weighted as the fit weights them, summed
// in worker slots when the step has workers and sequentially otherwise.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "driver/tvl_driver.h"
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

// What a slot holds for the likelihood pass while this pass borrows it.
struct Saved {
  int64_t records, capacity;
  int32_t used;
  double *buffer, *cursor, *hessian;
};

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

extern "C" {

void FillKTLBuffer(void* buffer, int32_t* status) {
  TvlLikeSlot* slot = static_cast<TvlLikeSlot*>(buffer);
  TvlLikeSlots* t = slot->set;
  TvlProcState* s = slot->state;
  const int64_t p = s->xColumns;
  slot->records = 0;
  *status = 0;
  while (slot->records < slot->capacity && t->filled < s->recordsWritten) {
    if (!loadRow(s, t->filled++, slot->buffer + slot->records * p)) {
      t->failed = 1;
      *status = 1;
      return;
    }
    slot->records++;
  }
  if (slot->records > 0) slot->used++;
  if (t->filled >= s->recordsWritten) *status = -1;
}

int32_t ProcessKTLBuffer(void* buffer) {
  TvlLikeSlot* slot = static_cast<TvlLikeSlot*>(buffer);
  const int64_t p = slot->state->xColumns;
  for (int64_t r = 0; r < slot->records; r++) {
    const double* x = slot->buffer + r * p;
    if (!anyMissing(x, p)) zmxsc1(x, (int32_t)p, slot->hessian);
  }
  slot->records = 0;
  return 0;
}

}  // extern "C"

// 0 when the threaded pass ran (failure set when an observation failed), 1
// when the sequential pass is to run instead.
static int32_t threaded(TvlProcState* s, double* xpx, int32_t* failure) {
  *failure = 0;
  TvlLikeSlots* t = tvlLikeSlots(s);
  if (!t || t->count < 1) return 1;
  const int64_t p = s->xColumns, packed = p * (p + 1) / 2, w = t->count;
  int64_t kb = 0;
  if (wmrlmem(&kb, 0, 0) != 0 || kb <= 0) kb = 1 << 20;
  if (8.0 * (double)packed * (double)w / 512 > (double)kb) return 1;
  const double rowBytes = 8.0 * (double)(p > 0 ? p : 1), figure = (double)kb;
  int64_t n;
  if (t->requestedRecords > 0) {
    n = t->requestedRecords;
    const double cap = 256 * figure / (rowBytes * (double)w);
    if ((double)n > cap) n = (int64_t)cap;
    n = std::max<int64_t>(n, 1);
  } else {
    const int64_t N = s->recordsWritten;
    n = N >= 200000 ? N / (4 * w) : N / (2 * w);
    n = std::min<int64_t>(n, (int64_t)(256 * figure / (5 * rowBytes * (double)w)));
    n = std::max<int64_t>(n, 20);
  }
  if ((double)n * rowBytes * (double)w > 256 * figure) return 1;
  const uint32_t options[3] = {1, 0, 0};
  Saved* saved = static_cast<Saved*>(vmalcp_handler(qorGcb()->sessionPool, (int64_t)sizeof(Saved) * w, 0x3006));
  if (!saved) return 1;
  bool ready = true;
  for (int64_t i = 0; i < w; i++) {
    TvlLikeSlot& r = t->slots[i];
    saved[i] = {r.records, r.capacity, r.used, r.buffer, r.cursor, r.hessian};
    r.buffer = r.hessian = nullptr;
    if (!r.pool && Exported_HKHandle) r.pool = hkPoolCreate(Exported_HKHandle, options, 0, nullptr);
    if (!r.pool) {
      ready = false;
      continue;
    }
    r.hessian = static_cast<double*>(r.pool->ops->allocate(r.pool, 8 * (packed > 0 ? packed : 1), HK_ALLOC_ZERO));
    r.buffer = static_cast<double*>(r.pool->ops->allocate(r.pool, (int64_t)rowBytes * n, 0));
    if (!r.hessian || !r.buffer) ready = false;
    r.capacity = n;
    r.records = 0;
    r.used = 0;
  }
  int32_t rc = 1;
  if (ready) {
    t->filled = 0;
    t->failed = 0;
    const int32_t status = tvlRunSlots(s, t, FillKTLBuffer, ProcessKTLBuffer, 56);
    if (status != 0 || t->failed) {
      *failure = 1;
    } else {
      for (int64_t i = 0; i < w; i++)
        for (int64_t e = 0; e < packed; e++) xpx[e] += t->slots[i].hessian[e];
    }
    rc = 0;
  }
  for (int64_t i = 0; i < w; i++) {
    TvlLikeSlot& r = t->slots[i];
    if (r.pool && r.hessian) r.pool->ops->free(r.pool, r.hessian);
    if (r.pool && r.buffer) r.pool->ops->free(r.pool, r.buffer);
    r.records = saved[i].records;
    r.capacity = saved[i].capacity;
    r.used = saved[i].used;
    r.buffer = saved[i].buffer;
    r.cursor = saved[i].cursor;
    r.hessian = saved[i].hessian;
  }
  vmfree_handler(qorGcb()->sessionPool, saved, -1, 4);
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
  int32_t failure = 0, rc = 0;
  if (threaded(s, s->xzpxz, &failure) == 0) rc = failure ? 2 : 0;
  else rc = sequential(s, s->xzpxz);
  tvlLoadPassEnd(s);
  return rc;
}
