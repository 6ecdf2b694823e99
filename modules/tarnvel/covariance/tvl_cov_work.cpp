// The builders' scratch areas, the data-side services they call, and the
// cache's per-G-block arrays.
#include <cstring>

#include "covariance/tvl_cov.h"
#include "covariance/tvl_rgv.h"
#include "state/tvl_memory.h"
#include "state/tvl_stages.h"
#include "loader/tvl_subject_positions.h"
#include "qor/gcb.h"
#include "qor/runtime/pool_handlers.h"
#include "state/tvl_state.h"

namespace {

MemPool* areaPool(TvlProcState* s) { return s->byGroupPool ? s->byGroupPool : qorGcb()->sessionPool; }

void* cleared(TvlProcState* s, int64_t bytes) {
  void* p = vmalcp_handler(areaPool(s), bytes > 0 ? bytes : 8, 0x3006);
  if (!p) qorOutOfMemory();
  return p;
}

const TvlCovLoaders kDefaults = {tvlload, tvlssn, tvlssld, tvldss, tvlmem};

}  // namespace

TvlCovLoaders tvlCovLoaders = kDefaults;
const TvlCovLoaders& tvlCovDefaultLoaders() { return kDefaults; }

double* tvlCovArea(TvlProcState* s, int32_t which, int64_t count) {
  if (!s->covWork) s->covWork = static_cast<TvlCovWork*>(cleared(s, sizeof(TvlCovWork)));
  TvlCovWork* w = s->covWork;
  if (w->size[which] < count || !w->area[which]) {
    // The V of all rows (random effects not nested in a subject) is sized
    // here, not ahead: the area's guard ends the step when it is too large.
    TVL_Intoflow(s, (double)count);
    if (w->area[which]) vmfree_handler(areaPool(s), w->area[which], -1, 4);
    const int64_t n = count > 1 ? count : 1;
    w->area[which] = static_cast<double*>(cleared(s, 8 * n));
    w->size[which] = n;
  }
  return w->area[which];
}

void tvlCacheGBlocks(TvlProcState* s) {
  TvlMatrixCache* c = s->matrixCache;
  if (!c) return;
  int32_t count = 0;
  bool direct = true;
  for (int32_t k = 0; k < s->randomRecordCount; k++) {
    const TvlRandomEffect* r = s->randomRecords + k;
    if (r->side || !r->lastOfStatement) continue;
    count++;
    if (r->structure != TVL_COV_CHOL && r->structure != TVL_COV_PSPLINE) direct = false;
  }
  c->gBlockCount = count;
  c->gDirectRoot = (count > 0 && direct) || s->diagonalW ? 1 : 0;
  if (count == 0) return;
  c->gDiagStored = static_cast<int16_t*>(cleared(s, 2 * count));
  c->gBlockDims = static_cast<int32_t*>(cleared(s, 4 * count));
  c->gBlockFlags = static_cast<int32_t*>(cleared(s, 4 * count));
  c->gSet2Blocks = static_cast<double**>(cleared(s, 8 * count));
  c->gSet1Blocks = static_cast<double**>(cleared(s, 8 * count));
  c->zBlocks = static_cast<double**>(cleared(s, 8 * count));
  c->gBlockRecords = static_cast<TvlRandomEffect**>(cleared(s, 8 * count));
  c->gLogDets = static_cast<double*>(cleared(s, 8 * count));
  int32_t j = 0, widest = 0;
  for (int32_t k = 0; k < s->randomRecordCount; k++) {
    TvlRandomEffect* r = s->randomRecords + k;
    if (r->side || !r->lastOfStatement) continue;
    const int64_t o = r->zColsTotal;
    const int64_t stored = r->singleColumn ? o : o * (o + 1) / 2;
    c->gBlockRecords[j] = r;
    c->gBlockDims[j] = (int32_t)o;
    c->gDiagStored[j] = r->singleColumn;
    c->gSet2Blocks[j] = static_cast<double*>(cleared(s, 8 * stored));
    // Made for every BY group: the records are carried over from the last
    // group, whose pool is gone, and the block's order may differ.
    r->derivBuffer = static_cast<double*>(cleared(s, 8 * stored));
    c->gSet1Blocks[j] = r->derivBuffer;
    if (o > widest) widest = (int32_t)o;
    j++;
  }
  if (widest > s->maxGBlockWidth) s->maxGBlockWidth = widest;
  c->gStateA = c->gStateB = 17;
}
