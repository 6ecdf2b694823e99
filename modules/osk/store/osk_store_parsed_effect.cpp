// The parsed effect of a stored effect ("KTLEF"): what the effect was built
// from, so that a restore can name the effect and its variables again.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "qor/effects/levelize_effect.h"
#include "qor/effects/parsed_effect.h"
#include "qor/status.h"
#include "store/osk_store.h"

namespace {

// Stores and restores the parsed form of one effect as a single item. The records run in a fixed
// order: effect index, name, four variable lists, three integers, then the optional values of 16
// bytes each. The reader has to take them in that same order, checks the counts against the record
// before allocating, and publishes the result in the slot given by the stored index.
constexpr int32_t kValueBytes = 16;

QorStatus writeList(void* item, const EffectIndexList& list) {
  return list.count > 0 && list.items ? xyswrit(item, "*i", list.count, list.items) : xyswrit(item, "i", 0);
}

bool readList(OskContext* b, void* item, MemPool* pool, EffectIndexList* list) {
  // A negative result means the count was refused. A zero count is valid and leaves items null.
  const int64_t n = oskReadCheckedCount(item, 4);
  if (n < 0) return false;
  list->count = list->capacity = (int32_t)n;
  list->items = nullptr;
  if (n == 0) return true;
  list->items = static_cast<int32_t*>(oskAlloc(b, pool, 4 * n, 8196));
  return xysread(item, "*i", (int32_t)n, list->items) == 0;
}

}  // namespace

QorStatus oskWriteParsedEffect(OskStoreHandle* h, void* dir, const LevelizeEffect* e, int32_t i) {
  const EffectSpec* p = e->parsedEffect;
  // An effect without a parsed form gets no item and still succeeds; the reader likewise returns 0
  // when the item is absent.
  if (!p) return 0;
  void* item = nullptr;
  QorStatus s = oskOpenItem(dir, &item, "KTLEF", 16, 2);
  if (s != 0) return s;
  const char* name = e->name ? e->name : "";
  s = xyswrit(item, "i", i);
  if (s == 0) s = xyswrit(item, "*c", (int32_t)std::strlen(name), name);
  for (const EffectIndexList* list : {&p->contVars, &p->crossVars, &p->nestVars, &p->nestvVars})
    if (s == 0) s = writeList(item, *list);
  const int32_t values = p->nestvValues.items ? p->nestvValues.count : 0;
  if (s == 0) s = xyswrit(item, "iii", p->workIndex, p->kind, values);
  if (s == 0 && values > 0) {
    // Three values print "48c", since the format counts characters, not values.
    std::snprintf(h->textBuffer, (size_t)h->textBufferSize, "%dc", values * kValueBytes);
    s = xyswrit(item, h->textBuffer, p->nestvValues.items);
  }
  xysclos(item, 0);
  return s;
}

int32_t oskReadParsedEffect(OskContext* b, OskStoreHandle* h, void* dir, MemPool* pool, int32_t count,
                            EffectSpec** specs) {
  void* item = nullptr;
  if (oskOpenItem(dir, &item, "KTLEF", 16, 1) != 0) return 0;
  EffectSpec* p = static_cast<EffectSpec*>(oskAlloc(b, pool, sizeof(EffectSpec), 8198));
  std::memset(p, 0, sizeof *p);
  int32_t index = -1, values = 0;
  // The index must be in range and its slot still empty, so a second record for the same effect is
  // refused.
  bool ok = xysread(item, "i", &index) == 0 && index >= 0 && index < count && specs && !specs[index];
  if (ok) {
    const int64_t n = oskReadCheckedCount(item, 1);
    ok = n >= 0;
    if (ok) {
      // One byte more than the stored length leaves room for the terminator, which the record does
      // not hold.
      p->name = static_cast<char*>(oskAlloc(b, pool, n + 1, 8196));
      ok = n == 0 || xysread(item, "*c", (int32_t)n, p->name) == 0;
      p->name[n] = 0;
      p->nameLength = (int32_t)n;
    }
  }
  for (EffectIndexList* list : {&p->contVars, &p->crossVars, &p->nestVars, &p->nestvVars})
    ok = ok && readList(b, item, pool, list);
  // There are either no values or one per nestvVars entry, and their bytes, computed in 64 bits,
  // must fit what is left of the record.
  ok = ok && xysread(item, "iii", &p->workIndex, &p->kind, &values) == 0 && values >= 0 &&
       (values == 0 || values == p->nestvVars.count) && (int64_t)values * kValueBytes <= oskRecordLeft(item);
  if (ok && values > 0) {
    p->nestvValues.count = p->nestvValues.capacity = values;
    p->nestvValues.items = static_cast<char(*)[kValueBytes]>(oskAlloc(b, pool, (int64_t)values * kValueBytes, 8196));
    std::snprintf(h->textBuffer, (size_t)h->textBufferSize, "%dc", values * kValueBytes);
    ok = xysread(item, h->textBuffer, p->nestvValues.items) == 0;
  }
  xysclos(item, 0);
  if (!ok) return oskStoreDamaged(h, "KTLEF");
  // Reached only after the whole record was read and checked, so a damaged one leaves the slot
  // null.
  specs[index] = p;
  return 0;
}
