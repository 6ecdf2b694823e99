// The stored BY values of a group ("ByValues" in "By.%d"): the writer that
// stores the current group's values, the BY area of the context (two slots
// per BY variable, raw and formatted) and the reader that fills it from the
// input store's current group. A stored value is never
// copied past its slot, and a stored BY variable that the data does not have
// fails the read.
#include <cstring>

#include "qor/dataset.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services/store_types.h"
#include "qor/status.h"
#include "store/osk_store.h"

namespace {

int64_t roundUp8(int64_t n) { return (n + 7) / 8 * 8; }

// Width of the raw (k even) or formatted (k odd) slot of a BY variable.
int32_t slotWidth(const QorVarDesc* d, bool formatted) {
  if (!d) return 0;
  int64_t w;
  if (!formatted) w = d->type == QOR_VAR_NUMERIC ? 8 : d->length;
  else if (d->formatNameLength != 0 || d->formatLength2 != 0) w = d->formatWidth;
  else w = d->type == QOR_VAR_CHARACTER ? d->displayLength : 12;
  return w < 0 ? 0 : w > kOskByValueLimit ? kOskByValueLimit : (int32_t)w;
}

// Reads one counted value into its slot; false when the stored length is
// more than the record holds or than the slot takes (logged).
bool readSlot(OskStoreHandle* h, void* item, const QorVarDesc* d, char* slot, int32_t width, int32_t* length) {
  const int64_t n = oskReadCheckedCount(item, 1);
  if (n < 0) return false;
  if (n > width) {
    xpmlog(505, 1110, d->nameLength, d->name, h->nameLength, h->storeName, (long long)n, width);
    return false;
  }
  if (n > 0 && xysread(item, "*b", (int32_t)n, slot) != 0) return false;
  *length = (int32_t)n;
  return true;
}

}  // namespace

QorStatus oskWriteByValues(OskContext* b, OskStoreHandle* out) {
  void* values = nullptr;
  QorStatus s = oskOpenItem(out->groupItem, &values, "ByValues", 4, 2);
  if (s != 0) return s;
  MemPool* pool = static_cast<MemPool*>(b->servicePool);
  char* raw = static_cast<char*>(oskAlloc(b, pool, 2 * (int64_t)kOskByValueLimit, 8196));
  char* formatted = raw + kOskByValueLimit;
  for (int32_t j = 0; s == 0 && j < out->byVarCount; j++) {
    QorVarDesc d;
    std::memset(&d, 0, sizeof d);
    const int32_t number = out->byVars[j] < 0 ? -out->byVars[j] : out->byVars[j];
    if (xvname(out->dataSet, number, &d) != 0 || d.nameLength <= 0) continue;
    int32_t nr = 0, nf = 0;
    if (xbyvalue(out->dataSet, j, raw, slotWidth(&d, false), &nr, formatted, slotWidth(&d, true), &nf) != 0) continue;
    char name[33] = {};
    std::memcpy(name, d.name, (size_t)(d.nameLength > 32 ? 32 : d.nameLength));
    void* dir = nullptr;
    void* item = nullptr;
    if ((s = oskOpenItem(values, &dir, name, 4, 2)) != 0) break;
    if ((s = oskOpenItem(dir, &item, "Values", 16, 2)) == 0) {
      s = xyswrit(item, "*b", nr, raw);
      if (s == 0) s = xyswrit(item, "*b", nf, formatted);
      xysclos(item, 0);
    }
    xysclos(dir, 0);
  }
  vmfree_handler(pool, raw, -1, 4);
  xysclos(values, 0);
  return s;
}

int32_t zoskisbyalloc(OskContext* b) {
  if (b->bySlotOffsets) return 0;
  const int32_t n = b->byCount > 0 ? b->byCount : 0;
  MemPool* pool = static_cast<MemPool*>(b->servicePool);
  QorVarDesc* const* descs = static_cast<QorVarDesc* const*>(b->byVarDescs);
  int64_t* offsets = static_cast<int64_t*>(oskAlloc(b, pool, 16 * (int64_t)n, 8198));
  int32_t* widths = static_cast<int32_t*>(oskAlloc(b, pool, 12 * (int64_t)n, 8198));
  int32_t* lengths = static_cast<int32_t*>(oskAlloc(b, pool, 8 * (int64_t)n, 8198));
  int32_t* map = widths + 2 * n;
  int64_t at = 0;
  for (int32_t k = 0; k < 2 * n; k++) {
    widths[k] = slotWidth(descs ? descs[k / 2] : nullptr, k % 2 == 1);
    offsets[k] = at;
    lengths[k] = 0;
    at += roundUp8(widths[k]);
  }
  // No stored BY variable is matched to a BY variable of the data yet.
  for (int32_t i = 0; i < n; i++) map[i] = -1;
  char* buffer = static_cast<char*>(oskAlloc(b, pool, at + 1, 8196));
  std::memset(buffer, ' ', (size_t)at);
  buffer[at] = 0;
  b->bySlotOffsets = offsets;
  b->bySlotWidths = widths;
  b->byVarMap = map;
  b->bySlotLengths = lengths;
  b->byBufferSize = at;
  b->byBuffer = buffer;
  return 0;
}

int32_t zoskisbyvals(OskContext* b, int32_t rebuild) {
  OskStoreHandle* in = oskInputHandle(b);
  if (b->byCount <= 0 || !in || !in->groupItem || !b->byVarDescs) return 0;
  zoskisbyalloc(b);
  const int32_t n = b->byCount;
  QorVarDesc* const* descs = static_cast<QorVarDesc* const*>(b->byVarDescs);
  const int64_t* offsets = static_cast<const int64_t*>(b->bySlotOffsets);
  const int32_t* widths = static_cast<const int32_t*>(b->bySlotWidths);
  int32_t* map = static_cast<int32_t*>(b->byVarMap);
  int32_t* lengths = static_cast<int32_t*>(b->bySlotLengths);
  char* buffer = static_cast<char*>(b->byBuffer);
  void* values = nullptr;
  QorStatus s = oskOpenItem(in->groupItem, &values, "ByValues", 4, 1);
  if (s != 0) {
    oskStoreFailed(in, s);
    return 6;
  }
  std::memset(buffer, ' ', (size_t)b->byBufferSize);
  bool ok = true;
  OskDirEntry entry;
  for (int32_t i = 0; ok; i++) {
    s = oskNextEntry(values, &entry);
    if (s == QOR_ST_ITEM_END_OF_LIST) break;
    if (s != 0) {
      oskStoreFailed(in, s);
      ok = false;
      break;
    }
    const int32_t len = entry.length;
    const char* name = entry.name;
    // More stored BY variables than the data has cannot be matched.
    if (i >= n) {
      xpmlog(505, 1109, (int32_t)len, name, in->nameLength, in->storeName);
      ok = false;
      break;
    }
    if (in->byGroup == 1 || rebuild || map[i] < 0) {
      map[i] = -1;
      for (int32_t v = 0; v < n && map[i] < 0; v++)
        if (descs[v] && descs[v]->nameLength == len && std::memcmp(descs[v]->name, name, len) == 0) map[i] = v;
    }
    const int32_t v = map[i];
    if (v < 0 || v >= n) {
      xpmlog(505, 1109, (int32_t)len, name, in->nameLength, in->storeName);
      ok = false;
      break;
    }
    void* dir = nullptr;
    void* item = nullptr;
    ok = oskOpenItem(values, &dir, name, 4, 1) == 0;
    if (ok) {
      ok = oskOpenItem(dir, &item, "Values", 16, 1) == 0;
      if (ok) {
        ok = readSlot(in, item, descs[v], buffer + offsets[2 * v], widths[2 * v], &lengths[2 * v]) &&
             readSlot(in, item, descs[v], buffer + offsets[2 * v + 1], widths[2 * v + 1], &lengths[2 * v + 1]);
        xysclos(item, 0);
      }
      xysclos(dir, 0);
    }
    if (ok) {
      const char* f = buffer + offsets[2 * v + 1];
      while (lengths[2 * v + 1] > 0 && f[lengths[2 * v + 1] - 1] == ' ') lengths[2 * v + 1]--;
    }
  }
  xysclos(values, 0);
  if (!ok) {
    // Nothing of a group read in part stays in the BY area.
    std::memset(buffer, ' ', (size_t)b->byBufferSize);
    for (int32_t k = 0; k < 2 * n; k++) lengths[k] = 0;
    xpmlog(505, 1102, in->nameLength, in->storeName, "ByValues");
    if (in->returnCode < QOR_RC_ERROR) in->returnCode = QOR_RC_ERROR;
    return 6;
  }
  return 0;
}
