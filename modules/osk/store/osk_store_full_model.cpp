// The full model of a store ("FullModel" at the store's top level): the
// counts and options of a levelized model, its EFFECT texts, and its
// constructed effects and effects by name and structure, written once per
// store and read back whatever the current BY group.
#include <cstdio>
#include <cstring>

#include "qor/effects/levelize_eft.h"
#include "qor/effects/levelize_effect.h"
#include "qor/effects/levelize_model.h"
#include "qor/effects/parsed_effect.h"
#include "qor/services/store_types.h"
#include "qor/status.h"
#include "store/osk_store.h"

namespace {

// Bounds both stored counts before zoskisReadFullModel sizes its arrays with them.
constexpr int32_t kMaxEffects = 1 << 20;
constexpr int32_t kFullModelKind = 23;

MemPool* servicePool(OskContext* b) { return static_cast<MemPool*>(b->servicePool); }

// The comparison is between pointers, not texts: a primary name counts as the effect's own only
// when both share one string. readEftVars restores that sharing when no other name is stored.
bool ownPrimaryName(const LevelizeEft* e) {
  return e->primaryNameLength == 0 || e->primaryName == e->name;
}

QorStatus writeEftEntry(OskStoreHandle* h, void* eftVars, const LevelizeEft* e, int32_t i) {
  // The base is cut to 24 characters, so base, dot and index fit the buffer. The index keeps the
  // entries apart: "age" at position 3 becomes "age.3".
  char name[48];
  std::snprintf(name, sizeof name, "%.*s.%d", e->nameLength < 24 ? (e->nameLength > 0 ? e->nameLength : 0) : 24,
                e->name ? e->name : "", i);
  void* dir = nullptr;
  QorStatus s = oskOpenItem(eftVars, &dir, name, 4, 2);
  if (s != 0) return s;
  void* item = nullptr;
  if ((s = oskOpenItem(dir, &item, "Sizes", 16, 2)) == 0) {
    // The index is also stored as a number, and the reader takes it from here rather than from the
    // entry name.
    s = xyswrit(item, "i", i);
    xysclos(item, 0);
  }
  if (s == 0 && (s = oskOpenItem(dir, &item, "Flags", 16, 2)) == 0) {
    s = xyswrit(item, "ccc", (int)e->isPiece, (int)e->isContinuation, ownPrimaryName(e) ? 1 : 0);
    xysclos(item, 0);
  }
  if (s == 0 && !ownPrimaryName(e) && e->primaryName)
    s = oskWriteBytesRecord(dir, "primaryName", e->primaryName, e->primaryNameLength);
  (void)h;
  xysclos(dir, 0);
  return s;
}

QorStatus writeEffectEntry(OskStoreHandle* h, void* parent, const LevelizeEffect* e, int32_t i) {
  char name[48];
  std::snprintf(name, sizeof name, "%.*s.%d", 24, e->name ? e->name : "", i);
  void* dir = nullptr;
  QorStatus s = oskOpenItem(parent, &dir, name, 4, 2);
  if (s != 0) return s;
  void* item = nullptr;
  if ((s = oskOpenItem(dir, &item, "Sizes", 16, 2)) == 0) {
    // The index comes first, then the three counts; readEffects reads them in two steps, "i" and
    // "iii".
    s = xyswrit(item, "iiii", i, e->classCount, e->contCount, e->eftCount);
    xysclos(item, 0);
  }
  if (s == 0 && e->parsedEffect) s = oskWriteParsedEffect(h, dir, e, i);
  xysclos(dir, 0);
  return s;
}

// A full model without "EftVars" is accepted and leaves the table zeroed. Entries may come in any
// order, because each one carries its index; seen rejects an index that comes twice.
int32_t readEftVars(OskContext* b, OskStoreHandle* h, LevelizeModel* m) {
  void* dir = nullptr;
  if (oskOpenItem(h->fullModelItem, &dir, "EftVars", 4, 1) != 0) return 0;
  MemPool* pool = servicePool(b);
  bool* seen = m->eftCount > 0 ? static_cast<bool*>(oskAlloc(b, pool, m->eftCount, 8196)) : nullptr;
  if (seen) std::memset(seen, 0, (size_t)m->eftCount);
  OskDirEntry entry;
  int32_t rc = 0;
  while (rc == 0 && oskNextEntry(dir, &entry) == 0) {
    const char* name = entry.name;
    void* eft = nullptr;
    void* item = nullptr;
    if (oskOpenItem(dir, &eft, name, 4, 1) != 0) {
      rc = oskStoreDamaged(h, "EftVars");
      break;
    }
    int32_t index = -1;
    char flags[3] = {};
    if (oskOpenItem(eft, &item, "Sizes", 16, 1) != 0 || xysread(item, "i", &index) != 0) rc = oskStoreDamaged(h, "EftVars");
    if (item) xysclos(item, 0);
    item = nullptr;
    // The range tests must stand before seen[index]. With no constructed effects seen is null, and
    // every index fails the range test first.
    if (rc == 0 && (index < 0 || index >= m->eftCount || seen[index])) rc = oskStoreDamaged(h, "a constructed-effect index");
    if (rc == 0 && (oskOpenItem(eft, &item, "Flags", 16, 1) != 0 ||
                    xysread(item, "ccc", &flags[0], &flags[1], &flags[2]) != 0))
      rc = oskStoreDamaged(h, "EftVars");
    if (item) xysclos(item, 0);
    item = nullptr;
    if (rc == 0) {
      seen[index] = true;
      LevelizeEft* e = &m->efts[index];
      e->isPiece = (uint8_t)flags[0];
      e->isContinuation = (uint8_t)flags[1];
      // The ".n" that writeEftEntry appended is removed again, so "age.3" becomes "age" with
      // length 3.
      e->nameLength = oskEntryBaseLength(name, entry.length);
      e->name = static_cast<char*>(oskAlloc(b, pool, e->nameLength + 1, 8196));
      std::memcpy(e->name, name, (size_t)e->nameLength);
      e->name[e->nameLength] = 0;
      // Until a separate primary name turns up, both pointers share one string, which is what
      // ownPrimaryName looks for.
      e->primaryName = e->name;
      e->primaryNameLength = e->nameLength;
      if (oskOpenItem(eft, &item, "primaryName", 16, 1) == 0) {
        // The length is checked against the bytes left in the record before it sizes the
        // allocation. A length of zero keeps the effect's own name.
        const int64_t length = oskReadCheckedCount(item, 1);
        if (length < 0) {
          rc = oskStoreDamaged(h, "primaryName");
        } else if (length > 0) {
          e->primaryName = static_cast<char*>(oskAlloc(b, pool, length + 1, 8196));
          if (xysread(item, "*c", (int32_t)length, e->primaryName) != 0) rc = oskStoreDamaged(h, "primaryName");
          e->primaryName[length] = 0;
          e->primaryNameLength = (int32_t)length;
        }
        xysclos(item, 0);
      }
    }
    xysclos(eft, 0);
  }
  xysclos(dir, 1);
  return rc;
}

// Fills the effects by their stored index and then reads each parsed effect. A missing "Effects"
// directory gives 0, and the effects stay zeroed.
int32_t readEffects(OskContext* b, OskStoreHandle* h, LevelizeModel* m) {
  void* effects = nullptr;
  if (oskOpenItem(h->fullModelItem, &effects, "Effects", 4, 1) != 0) return 0;
  void* pass = nullptr;
  int32_t rc = zoskisHandlePass(h, effects, &pass, 1) == 0 ? 0 : oskStoreDamaged(h, "Effects");
  MemPool* pool = servicePool(b);
  EffectSpec** specs = static_cast<EffectSpec**>(h->effectSpecs);
  OskDirEntry entry;
  while (rc == 0 && oskNextEntry(pass, &entry) == 0) {
    void* dir = nullptr;
    void* item = nullptr;
    // An entry that cannot be opened is passed over here, while readEftVars treats the same case
    // as damage.
    if (oskOpenItem(pass, &dir, entry.name, 4, 1) != 0) continue;
    if (oskOpenItem(dir, &item, "Sizes", 16, 1) == 0) {
      int32_t index = -1, v[3] = {};
      if (xysread(item, "i", &index) != 0 || xysread(item, "iii", &v[0], &v[1], &v[2]) != 0)
        rc = oskStoreDamaged(h, "Sizes");
      xysclos(item, 0);
      if (rc == 0 && (index < 0 || index >= m->effectCount)) rc = oskStoreDamaged(h, "an effect index");
      // An effect cannot use more constructed effects than the model has, so its count is held
      // against eftCount.
      if (rc == 0 && (v[0] < 0 || v[1] < 0 || v[2] < 0 || v[2] > m->eftCount)) rc = oskStoreDamaged(h, "Sizes");
      if (rc == 0) {
        LevelizeEffect* e = &m->effects[index];
        e->model = m;
        e->eftTable = m;
        e->classCount = v[0];
        e->contCount = v[1];
        e->eftCount = v[2];
      }
    }
    // This runs even for an entry without "Sizes". The specs table has one pointer per effect and
    // was allocated by zoskisReadFullModel.
    if (rc == 0) rc = oskReadParsedEffect(b, h, dir, pool, m->effectCount, specs);
    xysclos(dir, 0);
  }
  // The pass can be the effects directory itself, which is closed just below.
  if (pass && pass != effects) xysclos(pass, 1);
  xysclos(effects, 1);
  return rc;
}

}  // namespace

// Returns 0 without writing when there is no output store, no model, or the kind is not selected,
// and 5 on failure. The item is opened beneath the store and not beneath the current group, so BY
// processing does not affect where it goes.
extern "C" int32_t zoskisWriteFullModel(OskContext* b, void* fullModel) {
  OskStoreHandle* h = oskOutputHandle(b);
  const LevelizeModel* m = static_cast<const LevelizeModel*>(fullModel);
  if (!h || !m) return 0;
  QorStatus s = 0;
  if (h->openMode != 8 && (s = zoskisOpen(h, 8)) != 0) {
    oskStoreFailed(h, s);
    oskRaise(b, h->returnCode);
    return 5;
  }
  if (!oskKindSelected(h->kindMask, kFullModelKind)) return 0;
  if (!h->fullModelItem) s = oskOpenItem(h->store, &h->fullModelItem, "FullModel", 4, 8);
  void* item = nullptr;
  if (s == 0 && (s = oskOpenItem(h->fullModelItem, &item, "ZLEVMOD", 16, 2)) == 0) {
    s = xyswrit(item, "ii", m->effectCount, m->eftCount);
    // Two of the nine bytes carry flags and the rest are zero. The reader expects all nine, so the
    // record keeps its length.
    uint8_t options[9] = {m->flags, m->flags2, 0, 0, 0, 0, 0, 0, 0};
    if (s == 0) s = xyswrit(item, "9ccc", options, (int)m->labelNaming, (int)m->numberedNames);
    xysclos(item, 0);
  }
  if (s == 0) s = oskWriteEffectTexts(h, h->fullModelItem);
  if (s == 0 && (s = oskOpenItem(h->fullModelItem, &item, "EftVars", 4, 2)) == 0) {
    for (int32_t i = 0; s == 0 && i < m->eftCount; i++) s = writeEftEntry(h, item, &m->efts[i], i);
    xysclos(item, 0);
  }
  if (s == 0) {
    void* effects = nullptr;
    void* pass = nullptr;
    s = oskOpenItem(h->fullModelItem, &effects, "Effects", 4, 8);
    if (s == 0) s = (QorStatus)zoskisHandlePass(h, effects, &pass, 8);
    // Reaching the effects marks the full model written: it is not tried again.
    b->fullModelWritten = 1;
    for (int32_t i = 0; s == 0 && i < m->effectCount; i++) s = writeEffectEntry(h, pass, &m->effects[i], i);
    if (pass && pass != effects) xysclos(pass, 1);
    if (effects) xysclos(effects, 1);
  }
  // The pointer is cleared after the close, so the next write or read opens the item anew instead
  // of using a closed one.
  if (h->fullModelItem) xysclos(h->fullModelItem, 0);
  h->fullModelItem = nullptr;
  if (s != 0) oskStoreFailed(h, s);
  oskRaise(b, h->returnCode);
  return s == 0 ? 0 : 5;
}

// Reads only from the input store and returns 0 or 2. The model is built completely before it
// becomes visible in b->stores.
extern "C" int32_t zoskisReadFullModel(OskContext* b) {
  OskStoreHandle* h = oskInputHandle(b);
  if (!h) return 2;
  MemPool* pool = servicePool(b);
  if (h->openMode != 1) {
    const QorStatus s = zoskisOpen(h, 1);
    if (s != 0) {
      oskStoreFailed(h, s);
      return 2;
    }
  }
  if (!oskKindSelected(h->kindMask, kFullModelKind)) return 2;
  if (!h->fullModelItem && oskOpenItem(h->store, &h->fullModelItem, "FullModel", 4, 1) != 0) {
    h->fullModelItem = nullptr;
    return 2;
  }
  int32_t rc = 0;
  void* item = nullptr;
  int32_t counts[2] = {};
  uint8_t options[9] = {};
  char naming = 0, numbered = 0;
  // The tests run in order and stop at the first failure, so counts and options are used only
  // after the whole record was read.
  if (oskOpenItem(h->fullModelItem, &item, "ZLEVMOD", 16, 1) != 0 || xysread(item, "ii", &counts[0], &counts[1]) != 0 ||
      xysread(item, "9ccc", options, &naming, &numbered) != 0)
    rc = oskStoreDamaged(h, "FullModel");
  if (item) xysclos(item, 0);
  if (rc == 0 && (counts[0] < 0 || counts[0] > kMaxEffects || counts[1] < 0 || counts[1] > kMaxEffects))
    rc = oskStoreDamaged(h, "FullModel");
  // A full model without effects counts as none.
  if (rc == 0 && counts[0] == 0) rc = -1;
  LevelizeModel* m = nullptr;
  if (rc == 0) {
    m = static_cast<LevelizeModel*>(oskAlloc(b, pool, sizeof(LevelizeModel), 8198));
    // The model and its arrays are zeroed because the readers below fill only the entries they
    // find in the store.
    std::memset(m, 0, sizeof *m);
    m->effectCount = counts[0];
    m->eftCount = counts[1];
    m->flags = options[0];
    m->flags2 = options[1];
    m->labelNaming = (uint8_t)naming;
    m->numberedNames = (uint8_t)numbered;
    if (m->eftCount > 0) {
      m->efts = static_cast<LevelizeEft*>(oskAlloc(b, pool, (int64_t)sizeof(LevelizeEft) * m->eftCount, 8198));
      std::memset(m->efts, 0, sizeof(LevelizeEft) * (size_t)m->eftCount);
    }
    m->effects = static_cast<LevelizeEffect*>(oskAlloc(b, pool, (int64_t)sizeof(LevelizeEffect) * m->effectCount, 8198));
    std::memset(m->effects, 0, sizeof(LevelizeEffect) * (size_t)m->effectCount);
    EffectSpec** specs = static_cast<EffectSpec**>(oskAlloc(b, pool, 8 * (int64_t)m->effectCount, 8198));
    std::memset(specs, 0, 8 * (size_t)m->effectCount);
    // readEffects takes the table from the handle, so it has to be set before that call.
    h->effectSpecs = specs;
    // The stored EFFECT texts must each be one EFFECT statement.
    char** texts = nullptr;
    int32_t textCount = 0;
    if (oskReadEffectTexts(b, h, h->fullModelItem, pool, &texts, &textCount) != 0) rc = 2;
  }
  if (rc == 0) rc = readEftVars(b, h, m);
  if (rc == 0) rc = readEffects(b, h, m);
  xysclos(h->fullModelItem, 0);
  h->fullModelItem = nullptr;
  oskRaise(b, h->returnCode);
  // This also covers the -1 for a model without effects, which returns 2 without a damage message.
  // Dropping effectSpecs keeps a partly filled table from being used.
  if (rc != 0) {
    h->effectSpecs = nullptr;
    return 2;
  }
  b->stores->fullModel = m;
  return 0;
}
