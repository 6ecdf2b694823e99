// What is missing or out of range in the current observation of a
// levelization handle, as the bit flags the data pass reads.
#include "families/tvl_family_codes.h"

#include "qor/effects/levelize_handle.h"
#include "qor/services.h"
#include "state/tvl_state.h"

extern "C" int32_t tvldmsy(TvlProcState* s, LevelizeHandle* h) {
  const LevelizeModel* m = h ? h->model : nullptr;
  if (!m) return 0;
  const TvlResponseDesc* r = s ? s->response : nullptr;
  const int32_t responseAt = r && r->levelCount > 0 ? r->classPosition : m->classCount;
  int32_t flags = 0;
  if (h->levels) {
    for (int32_t i = 0; i < m->classCount; i++) {
      if (h->levels[i] >= 0) continue;
      flags |= i == responseAt ? 0x04 : 0x0A;
    }
  }
  if (h->contValues) {
    for (int32_t i = 0; i < m->contCount; i++)
      if (qorIsMissing(h->contValues[i])) flags |= 0x32;
  }
  if (m->effectValues) {
    for (int32_t i = 0; i < m->effectCount; i++) {
      const int32_t bound = m->effects[i].levelCount;
      if (bound > 0 && m->effectValues[i].level >= bound) flags |= 0x22;
    }
  }
  return flags;
}
