// The per-observation arrays of a handle (values, levels and formatted texts
// of the current observation), for a pass and for callers that read
// observations through a handle without one.
#include "qor/effects/levelize.h"
#include "qor/effects/levelize_handle.h"
#include "levelize_internal.h"
#include "qor/runtime/pool_handlers.h"

namespace {

void* Alloc(MemPool* pool, int64_t size) { return vmalcp_handler(pool, size > 0 ? size : 8, 0x3006); }

}  // namespace

void zlevAllocObservationArrays(LevelizeHandle* h, MemPool* pool) {
  LevelizeModel* m = h->model;
  h->contValues = static_cast<double*>(Alloc(pool, 8 * (int64_t)m->contCount));
  h->levels = static_cast<int32_t*>(Alloc(pool, 4 * (int64_t)m->classCount));
  h->formatted = static_cast<char**>(Alloc(pool, sizeof(char*) * (int64_t)m->classCount));
  for (int32_t j = 0; j < m->classCount; j++)
    h->formatted[j] = static_cast<char*>(Alloc(pool, m->classVars[j].formatWidth));
  h->responseLevelSlots = static_cast<int32_t**>(Alloc(pool, sizeof(int32_t*) * (int64_t)h->responseCount));
  // The design columns of a crossed effect under fixed levels are formed in a
  // row as long as the widest variable's levels; a restored model's handle
  // has none of its own.
  if (!h->scratch) {
    int32_t widest = h->maxLevelCount;
    for (int32_t j = 0; j < m->classCount; j++)
      if (m->classVars[j].levelCount > widest) widest = m->classVars[j].levelCount;
    h->maxLevelCount = widest;
    h->scratch = static_cast<double*>(Alloc(pool, 8 * (int64_t)widest));
  }
  FindYonClass(h);
}

int32_t zlevseci(LevelizeHandle* h, MemPool* pool) {
  if (!h || !h->model) return 1;
  if (!h->source) {
    h->source = static_cast<LevelizeSource*>(Alloc(pool, sizeof(LevelizeSource)));
    h->source->pool = pool;
  }
  zlevAllocObservationArrays(h, pool);
  h->fetchFormatted = 1;
  if (!h->fetchValues) zlevInstallGate<LevelizeFetchFn>(GetVals, &h->fetchValues);
  if (!h->iterInit) zlevInstallGate<LevelizeIterFn>(GetInit, &h->iterInit);
  if (!h->iterNext) zlevInstallGate<LevelizeIterFn>(GetNext, &h->iterNext);
  return 0;
}
