// Whether a stored model fits the current one: its sizes and options, its
// effects by name and position; a fitting model takes the stored column
// layout of its effects.
#include <cstdio>
#include <cstring>

#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_handle.h"
#include "qor/effects/levelize_model.h"
#include "qor/services/store_types.h"
#include "qor/status.h"
#include "store/osk_store.h"

namespace {

// Bit 0x40 of the first option byte means the model has no intercept, so 0x00 gives true and 0x40
// gives false.
bool hasIntercept(uint8_t options) { return (options & 0x40) == 0; }

// The directory "name.i" of effect i under the effects' pass level.
QorStatus openEffect(void* pass, const LevelizeEffect* e, int32_t i, void** dir) {
  // Effect 2 named A*B is looked for as "A*B.2". The name part is cut to 24 characters; with the
  // period, at most 11 characters of number and the terminator that is 37, which fits the buffer.
  char name[48];
  std::snprintf(name, sizeof name, "%.*s.%d", 24, e->name ? e->name : "", i);
  return oskOpenItem(pass, dir, name, 4, 1);
}

}  // namespace

// The descriptor is const, but the model it points to is not: the last loop writes the stored
// column layout into its effects. Once "Model" has been opened, every return closes it and clears
// h->modelItem, so that a later oskOpenModel opens it again.
int32_t zoskisModCompare(const LevelizeHandle* descriptor, OskStoreHandle* h) {
  LevelizeModel* M = descriptor ? descriptor->model : nullptr;
  if (!M) {
    xpmlog(505, 22, h->nameLength, h->storeName);
    return 0;
  }
  if (oskOpenModel(h, 1) != 0) return 0;
  void* item = nullptr;
  int32_t v[14] = {};
  uint8_t options[9] = {};
  char c1 = 0, c2 = 0;
  // The reads must follow the order of the record: the integers, then the option bytes and the two
  // label bytes. A failed read can leave the item open, so the close below tests item and not the
  // result.
  bool read = oskOpenItem(h->modelItem, &item, "ZLEVMOD", 16, 1) == 0 && xysread(item, "14i", v) == 0 &&
              xysread(item, "9ccc", options, &c1, &c2) == 0;
  if (item) xysclos(item, 0);
  if (!read) {
    xpmlog(505, 22, h->nameLength, h->storeName);
    xysclos(h->modelItem, 1);
    h->modelItem = nullptr;
    return 0;
  }
  // Only the first two option bytes come from the current model; the other seven must be zero in
  // the store to compare equal.
  const uint8_t mine[9] = {M->flags, M->flags2, 0, 0, 0, 0, 0, 0, 0};
  const bool same = v[1] == M->effectCount && v[2] == M->defaultOrder && v[3] == M->defaultParam &&
                    v[6] == M->formatWidthOption && v[7] == M->maxFormatWidth && v[8] == M->totalFormatWidth &&
                    v[5] == M->defaultDescending && v[4] == M->defaultRef && std::memcmp(options, mine, 9) == 0;
  bool fits = true, named = false;
  void* effects = nullptr;
  void* pass = nullptr;
  // Without a pass level the "Effects" directory itself is searched. pass can still be null here,
  // which is why the loops below test it.
  if (oskOpenItem(h->modelItem, &effects, "Effects", 4, 1) != 0 || zoskisHandlePass(h, effects, &pass, 1) != 0 ||
      !pass)
    pass = effects;
  if (!same) {
    // These checks form a chain, so only the first difference found is logged.
    if (!hasIntercept(mine[0]) && hasIntercept(options[0])) {
      xpmlog(505, 24, h->nameLength, h->storeName);
      fits = false, named = true;
    } else if (hasIntercept(mine[0]) && !hasIntercept(options[0])) {
      xpmlog(505, 25, h->nameLength, h->storeName);
      fits = false, named = true;
    } else if (v[2] != M->defaultOrder) {
      xpmlog(505, 26, h->nameLength, h->storeName);
      fits = false, named = true;
    } else if (v[3] != M->defaultParam) {
      xpmlog(505, 27, h->nameLength, h->storeName);
      fits = false, named = true;
    }
    if (v[1] > M->effectCount) {
      // The stored effects the current model lacks, then the counts without the intercepts.
      const int32_t stored = v[1] - (hasIntercept(options[0]) ? 1 : 0);
      const int32_t current = M->effectCount - (hasIntercept(mine[0]) ? 1 : 0);
      OskDirEntry entry;
      while (pass && oskNextEntry(pass, &entry) == 0) {
        const int32_t n = entry.length;
        const char* name = entry.name;
        // Cuts the index off the entry name: "A*B.2" has length 5, the scan stops at 4, just after
        // the period, and base becomes 3. A name without a period is kept whole.
        int32_t base = n;
        while (base > 0 && name[base - 1] != '.') base--;
        base = base > 0 ? base - 1 : n;
        bool known = false;
        for (int32_t i = 0; i < M->effectCount && !known; i++) {
          const char* en = M->effects[i].name ? M->effects[i].name : "";
          known = (int32_t)std::strlen(en) == base && std::memcmp(en, name, (size_t)base) == 0;
        }
        if (!known) xpmlog(505, 29, base, name, h->nameLength, h->storeName);
      }
      xpmlog(505, 28, stored, h->nameLength, h->storeName, current);
      fits = false, named = true;
    }
  }
  // Every effect of the current model by name, then at its stored position.
  for (int32_t i = 0; pass && i < M->effectCount; i++) {
    void* dir = nullptr;
    const QorStatus s = openEffect(pass, &M->effects[i], i, &dir);
    if (s == QOR_ST_ITEM_NOT_FOUND) {
      const char* en = M->effects[i].name ? M->effects[i].name : "";
      xpmlog(505, 19, (int32_t)std::strlen(en), en, h->nameLength, h->storeName);
      fits = false, named = true;
    }
    if (dir) xysclos(dir, 0);
  }
  // Positions in the message count from 1 when there is no intercept: index 0 is shown as 1. With
  // an intercept the index is shown unchanged.
  const int32_t shift = hasIntercept(mine[0]) ? 0 : 1;
  // Runs only while nothing has ruled the model out, so a mismatch found above leaves the effects'
  // layout untouched.
  for (int32_t i = 0; fits && pass && i < M->effectCount; i++) {
    void* dir = nullptr;
    void* sizes = nullptr;
    int32_t s[8] = {};
    const bool ok = openEffect(pass, &M->effects[i], i, &dir) == 0 && oskOpenItem(dir, &sizes, "Sizes", 16, 1) == 0 &&
                    xysread(sizes, "8i", s) == 0;
    if (sizes) xysclos(sizes, 0);
    if (dir) xysclos(dir, 0);
    if (!ok) {
      fits = false;
      break;
    }
    if (s[0] != i) {
      const char* en = M->effects[i].name ? M->effects[i].name : "";
      xpmlog(505, 23, h->nameLength, h->storeName, (int32_t)std::strlen(en), en, i + shift, s[0] + shift);
      fits = false, named = true;
      break;
    }
    LevelizeEffect* e = &M->effects[i];
    e->firstColumn = s[1];
    e->columnCount = s[2];
    e->classColumnCount = s[3];
    e->levelCount = s[4];
    e->columnTableWidth = s[5];
  }
  // pass may be the same handle as effects, which must not be closed twice.
  if (pass && pass != effects) xysclos(pass, 1);
  if (effects) xysclos(effects, 1);
  xysclos(h->modelItem, 1);
  h->modelItem = nullptr;
  // The general message is for a failure that logged nothing more specific here, such as an
  // unreadable "Sizes" record.
  if (!fits && !named) xpmlog(505, 22, h->nameLength, h->storeName);
  return fits ? 1 : 0;
}
