// Handle reset and release, one bit of the flag word per piece.
#include <cstring>

#include "levelize_internal.h"
#include "qor/gcb.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"

namespace {

void FreeTo(MemPool* pool, void* block) {
  if (pool && block) vmfree_handler(pool, block, -1, 4);
}

}  // namespace

extern "C" {

void zlevReleaseWorkers(LevelizeHandle* h);

int32_t zlevtrm(LevelizeHandle* h, int32_t flags) {
  if (!h) return 0;
  LevelizeModel* m = h->model;
  MemPool* pool = h->source ? h->source->pool : nullptr;
  if ((flags & ZLEV_RESET_LEVELS) && m) {
    m->columnCount = 0;
    for (int32_t e = 0; e < m->effectCount; e++) {
      LevelizeEffect& eff = m->effects[e];
      eff.levelTable = nullptr;
      if (eff.columnTable != eff.codedTable) FreeTo(pool, eff.columnTable);
      FreeTo(pool, eff.codedTable);
      eff.columnTable = eff.codedTable = nullptr;
      FreeTo(pool, eff.means);
      eff.means = nullptr;
    }
    // A variable's text lookup lives with its levels (a variable without
    // levels in the next BY group must not keep this group's).
    for (int32_t j = 0; j < m->classCount; j++) {
      m->classVars[j].levelCount = 0;
      m->classVars[j].textLookup = nullptr;
    }
    for (int32_t i = 0; i < m->contCount; i++) m->contVars[i].rangeKind = 0;
    for (int32_t k = 0; k < m->eftCount; k++) {
      LevelizeEft& x = m->efts[k];
      if (x.type == QOR_EFT_POLYNOMIAL && !x.isPiece) continue;
      if (!(flags & ZLEV_RESET_POOL) && x.levelNames) {
        for (int32_t l = 0; l < x.levelCount; l++) FreeTo(pool, x.levelNames[l]);
        FreeTo(pool, x.levelNames);
        FreeTo(pool, x.levelNameLengths);
      }
      x.levelNames = nullptr;
      x.levelNameLengths = nullptr;
    }
    h->maxLevelCount = 0;
  }
  if (flags & ZLEV_RESET_WORK_ARRAYS) {
    FreeTo(pool, h->levels);
    FreeTo(pool, h->contValues);
    FreeTo(pool, h->formatted);
    FreeTo(pool, h->scratch);
    FreeTo(pool, h->responseLevelSlots);
    h->levels = nullptr;
    h->contValues = nullptr;
    h->formatted = nullptr;
    h->scratch = nullptr;
    h->responseLevelSlots = nullptr;
  }
  if (flags & ZLEV_RESET_CALLBACKS) {
    h->fit.getResponses = nullptr;
    h->fit.getWeight = nullptr;
    for (auto& op : h->fit.operations) op = nullptr;
    h->iterInit = h->iterNext = nullptr;
    h->fetchValues = nullptr;
    h->levelFilter = nullptr;
    h->marginsCheck = nullptr;
    h->rowHook = nullptr;
  }
  if (flags & ZLEV_RESET_FIT) std::memset(&h->fit, 0, sizeof h->fit);
  if ((flags & ZLEV_RESET_VARIABLE_LISTS) && h->source) {
    for (int k = 0; k < 2; k++) {
      if (h->source->buffers[k]) vmfree_handler(qorGcb()->sessionPool, h->source->buffers[k], -1, 4);
      h->source->buffers[k] = nullptr;
      if (h->source->lists[k]) xvgett(h->source->lists[k]);
      h->source->lists[k] = nullptr;
    }
    h->callerWord = 0;
  }
  if ((flags & ZLEV_RESET_POOL) && h->source && h->source->pool) {
    if (m) m->usage = nullptr;
    xmpoold(h->source->pool);
    h->source->pool = nullptr;
  }
  if (flags & ZLEV_RESET_WORKERS) zlevReleaseWorkers(h);
  return 0;
}

}  // extern "C"
