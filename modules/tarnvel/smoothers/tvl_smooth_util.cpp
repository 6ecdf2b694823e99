#include "smoothers/tvl_smooth_util.h"

#include <cstring>

#include "driver/tvl_driver.h"
#include "qor/gcb.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"
#include "random/tvl_random.h"
#include "state/tvl_state.h"

namespace {
const int64_t kMaxElements = (int64_t)1 << 53;

[[noreturn]] void noMemory(TvlProcState* s) {
  xmemmsg(nullptr);
  tvlexit(QOR_RC_NO_MEMORY, 0, s->compilerContext);
}
}  // namespace

void* tvlSmoothBytes(TvlProcState* s, MemPool* pool, int64_t bytes) {
  if (!pool) pool = s->byGroupPool ? s->byGroupPool : qorGcb()->sessionPool;
  if (bytes < 0 || bytes / 8 > kMaxElements) noMemory(s);
  void* p = vmalcp_handler(pool, bytes > 0 ? bytes : 8, 0x3006);
  if (!p) noMemory(s);
  return p;
}

double* tvlSmoothDoubles(TvlProcState* s, MemPool* pool, int64_t count) {
  if (count < 0 || count > kMaxElements) noMemory(s);
  return static_cast<double*>(tvlSmoothBytes(s, pool, count * 8));
}

MemPool* tvlSmoothPool(TvlProcState* s) {
  MemPool* pool = xmpoolc(0, 65536, 2);
  if (!pool) noMemory(s);
  return pool;
}

int32_t tvlSmoothFirstVariable(const TvlProcState* s, const TvlRandomEffect* lead) {
  int32_t j = 0;
  for (const TvlRandomEffect* r = s->randomRecords; r && r < lead; r++)
    if (r->structure == TVL_COV_RSMOOTH || r->structure == TVL_COV_PSPLINE) j++;
  return j;
}

bool tvlSmoothBoxed(const TvlProcState* s, int32_t j, int32_t d) {
  const TvlSmoothInfo* info = s->smoothers;
  for (int32_t k = j; k < j + d && k < info->effectCount; k++)
    if (!qorIsMissing(info->knotMin[k]) || !qorIsMissing(info->knotMax[k])) return true;
  return false;
}

double tvlSmoothTol(const TvlProcState* s) { return s->singular; }
