// The posterior sample of a restored model ("ParmSample": the draw count,
// then one record of the model's columns per draw). A store that holds one
// gives the statements the same sample callback a live fit would.
#include <cstdio>
#include <cstring>

#include "core/osk_model_state.h"
#include "store/osk_store.h"
#include "qor/effects/levelize_handle.h"
#include "qor/effects/levelize_model.h"

namespace {

struct StoredSample {
  int64_t draws;
  int32_t columns;
  double* values;  // draws x columns, draw after draw
};

int32_t fetchStoredDraw(void* data, int64_t row, double* buffer) {
  const StoredSample* s = static_cast<const StoredSample*>(data);
  if (!s || row < 0 || row >= s->draws) return 0;
  std::memcpy(buffer, s->values + row * s->columns, 8 * (size_t)s->columns);
  return 1;
}

}  // namespace

int32_t zoskisReadParmSample(OskContext* b) {
  OskStoreHandle* h = oskInputHandle(b);
  OskStores* st = b->stores;
  const LevelizeHandle* lh = st ? static_cast<const LevelizeHandle*>(st->model) : nullptr;
  if (!h || !h->groupItem || !lh || !lh->model) return 0;
  if (st->sampleFetch == fetchStoredDraw) st->sampleFetch = nullptr;
  void* item = nullptr;
  if (oskOpenItem(h->groupItem, &item, "ParmSample", 16, 1) != 0) return 0;
  const int32_t n = lh->model->columnCount;
  int64_t draws = -1;
  int32_t rc = 0;
  if (xysread(item, "l", &draws) != 0 || draws < 0 || n <= 0 || draws > oskRecordLeft(item) / (8 * (int64_t)n)) {
    rc = oskStoreDamaged(h, "ParmSample");
  } else {
    MemPool* pool = static_cast<MemPool*>(b->servicePool);
    StoredSample* s = static_cast<StoredSample*>(oskAlloc(b, pool, sizeof(StoredSample), 8198));
    s->draws = draws;
    s->columns = n;
    s->values = static_cast<double*>(oskAlloc(b, pool, 8 * (draws > 0 ? draws : 1) * n, 8196));
    char format[24];
    std::snprintf(format, sizeof format, "%dd", n);
    for (int64_t i = 0; i < draws && rc == 0; i++)
      if (xysread(item, format, s->values + i * n) != 0) rc = oskStoreDamaged(h, "ParmSample");
    if (rc == 0) {
      st->sampleFetch = fetchStoredDraw;
      st->callbackData = s;
    }
  }
  xysclos(item, 0);
  oskRaise(b, h->returnCode);
  return rc;
}
