// A hash of a CLASS variable's level texts, for the lookup of every CLASS
// value of every observation: one probe sequence where the byte-sorted search
// compares about log2(levels) texts. It answers exactly as that search does:
// it is made only over texts that are all different, and a text is a level
// only when all its formatWidth bytes match.
#include <pthread.h>

#include <climits>
#include <cstring>

#include "levelize_internal.h"
#include "qor/runtime/byte_strings.h"
#include "qor/runtime/pool_handlers.h"

namespace {

// The texts met as the data deliver them (before their leading blanks are
// taken off), each with its answer: a numeric level comes right-justified, so
// most texts would otherwise be justified and hashed again at every
// observation. A cell is the answer plus two (0 empty), the text as met and
// the text as the lookup leaves it. The cells belong to the thread that made
// the lookup; other threads take the plain path.
struct SeenTexts {
  pthread_t owner;
  bool justify;  // the answers hold for this setting only
  uint32_t mask;
  int32_t count;
  int32_t limit;
  int32_t stride;
  unsigned char* cells;
};

// The level of each observation of one data set, once it was looked up
// (kUnknownLevel before), for passes that read the same observations again.
// Kept only where the caller asked for it, by the thread that made the lookup.
struct RowLevels {
  bool on;
  const void* dataSet;
  int32_t* levels;  // by observation number minus one
  int64_t capacity;
};

const int32_t kUnknownLevel = INT32_MIN;

struct TextLookup {
  char** sortedTexts;  // the arrays the hash was made over
  int32_t count;
  int32_t width;
  uint32_t mask;
  int32_t* slots;  // position in sortedTexts plus one; 0 is empty
  SeenTexts seen;
  MemPool* pool;
  RowLevels rows;
};

// Texts wider than this are looked up without the cells.
const int32_t kSeenWidth = 64;

uint64_t Word(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

// The cells' own hash and comparison: whole words, the last one overlapping
// the one before it, so that no call sits on the path.
uint32_t SeenHash(const char* text, int32_t w) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ (uint64_t)w;
  int32_t k = 0;
  for (; k + 8 <= w; k += 8) {
    h = (h ^ Word(text + k)) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  if (k < w) {
    uint64_t x = 0;
    if (w >= 8) x = Word(text + w - 8);
    else
      for (int32_t i = w - 1; i >= 0; i--) x = (x << 8) | (unsigned char)text[i];
    h = (h ^ x) * 0xC4CEB9FE1A85EC53ull;
  }
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return (uint32_t)h;
}

bool SameText(const unsigned char* a, const char* b, int32_t w) {
  const char* x = reinterpret_cast<const char*>(a);
  int32_t k = 0;
  for (; k + 8 <= w; k += 8)
    if (Word(x + k) != Word(b + k)) return false;
  if (k == w) return true;
  if (w >= 8) return Word(x + w - 8) == Word(b + w - 8);
  for (; k < w; k++)
    if (x[k] != b[k]) return false;
  return true;
}

SeenTexts MakeSeen(MemPool* pool, int32_t levels, int32_t w, bool justify) {
  SeenTexts x{};
  if (w > kSeenWidth) return x;
  uint32_t size = 64;
  while (size < 4u * (uint32_t)levels && size < (1u << 16)) size *= 2;
  const int32_t stride = (int32_t)((4 + 2 * (int64_t)w + 7) / 8 * 8);
  unsigned char* cells = static_cast<unsigned char*>(vmalcp_handler(pool, (int64_t)stride * size, 0x3006));
  if (!cells) return x;
  std::memset(cells, 0, (size_t)stride * size);
  x.owner = pthread_self();
  x.justify = justify;
  x.mask = size - 1;
  x.limit = (int32_t)(size / 2);
  x.stride = stride;
  x.cells = cells;
  return x;
}

}  // namespace

extern "C" uint32_t zlevHashText(const char* text, int32_t w) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ (uint64_t)w;
  int32_t k = 0;
  for (; k + 8 <= w; k += 8) {
    uint64_t x;
    std::memcpy(&x, text + k, 8);
    h = (h ^ x) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  if (k < w) {
    // The last 1 to 7 bytes, low byte first (as a copy into a zeroed word on
    // a little-endian machine), without a call for a copy of variable size.
    uint64_t x = 0;
    for (int32_t i = w - 1; i >= k; i--) x = (x << 8) | (unsigned char)text[i];
    h = (h ^ x) * 0xC4CEB9FE1A85EC53ull;
  }
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return (uint32_t)h;
}

extern "C" {

void* zlevBuildTextLookup(MemPool* pool, const LevelizeClassVar* v) {
  const int32_t n = v->levelCount, w = v->formatWidth;
  if (n <= 0 || w <= 0 || !v->sortedTexts || n > (1 << 28)) return nullptr;
  for (int32_t k = 1; k < n; k++)
    if (std::memcmp(v->sortedTexts[k - 1], v->sortedTexts[k], (size_t)w) == 0) return nullptr;
  uint32_t size = 16;
  while (size < 2u * (uint32_t)n) size *= 2;
  TextLookup* t = static_cast<TextLookup*>(vmalcp_handler(pool, sizeof(TextLookup), 0x3006));
  int32_t* slots = static_cast<int32_t*>(vmalcp_handler(pool, 4 * (int64_t)size, 0x3006));
  if (!t || !slots) return nullptr;
  std::memset(slots, 0, 4 * (size_t)size);
  t->sortedTexts = v->sortedTexts;
  t->count = n;
  t->width = w;
  t->mask = size - 1;
  t->slots = slots;
  t->seen = MakeSeen(pool, n, w, !v->keepLeadingBlanks);
  t->pool = pool;
  t->rows = RowLevels{};
  for (int32_t k = 0; k < n; k++) {
    uint32_t s = zlevHashText(v->sortedTexts[k], w) & t->mask;
    while (slots[s]) s = (s + 1) & t->mask;
    slots[s] = k + 1;
  }
  return t;
}

int32_t zlevFindTextPosition(const LevelizeClassVar* v, const char* text) {
  if (v->levelCount <= 0) return -2;
  const TextLookup* t = static_cast<const TextLookup*>(v->textLookup);
  if (!t || t->sortedTexts != v->sortedTexts || t->count != v->levelCount || t->width != v->formatWidth)
    return -2;
  const int32_t w = t->width;
  for (uint32_t s = zlevHashText(text, w) & t->mask; t->slots[s]; s = (s + 1) & t->mask) {
    const int32_t k = t->slots[s] - 1;
    if (std::memcmp(text, t->sortedTexts[k], (size_t)w) == 0) return k;
  }
  return -1;
}

int32_t zlevLookupText(const LevelizeClassVar* v, char* text, bool justify) {
  if (v->levelCount <= 0) return -2;
  TextLookup* t = static_cast<TextLookup*>(v->textLookup);
  if (!t || t->sortedTexts != v->sortedTexts || t->count != v->levelCount || t->width != v->formatWidth)
    return -2;
  const int32_t w = t->width;
  SeenTexts& x = t->seen;
  unsigned char* cell = nullptr;
  if (x.cells && pthread_equal(x.owner, pthread_self()) && x.justify == justify) {
    uint32_t s = SeenHash(text, w) & x.mask;
    for (;; s = (s + 1) & x.mask) {
      unsigned char* c = x.cells + (size_t)s * x.stride;
      int32_t state;
      std::memcpy(&state, c, 4);
      if (state == 0) {
        cell = x.count < x.limit ? c : nullptr;
        break;
      }
      if (SameText(c + 4, text, w)) {
        std::memcpy(text, c + 4 + w, (size_t)w);
        return state - 2;
      }
    }
  }
  unsigned char* met = cell ? cell + 4 : nullptr;
  if (met) std::memcpy(met, text, (size_t)w);
  if (justify && w > 0 && text[0] == ' ') wzstjls(text, w, 'l', nullptr, nullptr);
  const int32_t at = zlevFindTextPosition(v, text);
  if (met) {
    const int32_t state = at + 2;
    std::memcpy(met + w, text, (size_t)w);
    std::memcpy(cell, &state, 4);
    x.count++;
  }
  return at;
}

void zlevKeepRowLevels(LevelizeModel* m, int32_t on) {
  for (int32_t j = 0; j < m->classCount; j++) {
    const LevelizeClassVar& v = m->classVars[j];
    TextLookup* t = static_cast<TextLookup*>(v.textLookup);
    if (!on) {
      if (t) t->rows.on = false;
      continue;
    }
    // Only a variable of the data set has its texts from the row alone.
    if (!t || !v.hostVar || v.hostVar->number <= 0 || t->sortedTexts != v.sortedTexts || t->count != v.levelCount ||
        t->width != v.formatWidth || !t->seen.cells || !pthread_equal(t->seen.owner, pthread_self()))
      continue;
    t->rows.on = true;
  }
}

}  // extern "C"

namespace {

void ReadKey(LevelizeHandle* h, ZlevRowKey* key) {
  if (key->read) return;
  key->read = true;
  key->self = pthread_self();
  key->dataSet = h->source ? h->source->dataSet : nullptr;
  const QorDataReader* r = h->source && h->source->reader ? h->source->reader
                           : key->dataSet                      ? xoreadr(key->dataSet)
                                                               : nullptr;
  key->obs = r && r->currentRow ? r->obsNumber : 0;
}

// The variable's lookup when it keeps its levels by row for this thread.
TextLookup* KeepingLookup(LevelizeHandle* h, const LevelizeClassVar* v, ZlevRowKey* key) {
  TextLookup* t = static_cast<TextLookup*>(v->textLookup);
  if (!t || !t->rows.on || t->sortedTexts != v->sortedTexts || t->count != v->levelCount || t->width != v->formatWidth)
    return nullptr;
  ReadKey(h, key);
  return pthread_equal(t->seen.owner, key->self) ? t : nullptr;
}

// The kept level of the observation, kUnknownLevel when there is none.
int32_t KeptLevel(const TextLookup* t, const ZlevRowKey* key) {
  const RowLevels& x = t->rows;
  if (key->obs <= 0 || !key->dataSet || x.dataSet != key->dataSet || key->obs > x.capacity) return kUnknownLevel;
  return x.levels[key->obs - 1];
}

}  // namespace

extern "C" {

int32_t zlevRowLevelsKnown(LevelizeHandle* h, const LevelizeModel* m, ZlevRowKey* key, int32_t* levels) {
  bool any = false;
  for (int32_t j = 0; j < m->classCount; j++) {
    const LevelizeClassVar& v = m->classVars[j];
    if (!v.hostVar || v.levelCount <= 0) continue;
    const TextLookup* t = KeepingLookup(h, &v, key);
    if (!t) return 0;
    levels[j] = KeptLevel(t, key);
    if (levels[j] == kUnknownLevel) return 0;
    any = true;
  }
  return any ? 1 : 0;
}

int64_t zlevKeptLevelTables(LevelizeHandle* h, const int32_t** tables) {
  const LevelizeModel* m = h->model;
  ZlevRowKey key{};
  key.read = true;
  key.self = pthread_self();
  key.dataSet = h->source ? h->source->dataSet : nullptr;
  int64_t covered = -1;
  for (int32_t j = 0; j < m->classCount; j++) {
    const LevelizeClassVar& v = m->classVars[j];
    tables[j] = nullptr;
    if (!v.hostVar || v.levelCount <= 0) continue;
    const TextLookup* t = KeepingLookup(h, &v, &key);
    // As KeptLevel reads them.
    if (!t || !key.dataSet || t->rows.dataSet != key.dataSet || t->rows.capacity <= 0) return 0;
    tables[j] = t->rows.levels;
    if (covered < 0 || t->rows.capacity < covered) covered = t->rows.capacity;
  }
  return covered > 0 ? covered : 0;
}

int64_t zlevRowObservation(const LevelizeHandle* h) {
  ZlevRowKey key{};
  ReadKey(const_cast<LevelizeHandle*>(h), &key);
  return key.obs;
}

int32_t zlevRowLevel(LevelizeHandle* h, LevelizeClassVar* v, ZlevRowKey* key, char* text) {
  TextLookup* t = KeepingLookup(h, v, key);
  if (!t) return zlevlwh(v, text);
  const int32_t kept = KeptLevel(t, key);
  if (kept != kUnknownLevel) return kept;
  RowLevels& x = t->rows;
  if (key->obs <= 0 || !key->dataSet) return zlevlwh(v, text);
  if (!x.dataSet) x.dataSet = key->dataSet;
  if (x.dataSet != key->dataSet) return zlevlwh(v, text);
  if (key->obs > x.capacity) {
    int64_t capacity = x.capacity > 0 ? 2 * x.capacity : 1024;
    if (capacity < key->obs) capacity = key->obs;
    int32_t* grown = static_cast<int32_t*>(vmalcp_handler(t->pool, 4 * capacity, 0x3006));
    if (!grown) {
      x.on = false;
      return zlevlwh(v, text);
    }
    if (x.capacity > 0) std::memcpy(grown, x.levels, 4 * (size_t)x.capacity);
    for (int64_t k = x.capacity; k < capacity; k++) grown[k] = kUnknownLevel;
    if (x.levels) vmfree_handler(t->pool, x.levels, -1, 4);
    x.levels = grown;
    x.capacity = capacity;
  }
  return x.levels[key->obs - 1] = zlevlwh(v, text);
}

void* zlevNodeIndexFind(const ZlevNodeIndex* x, const void* key) {
  if (!x->slots) return nullptr;
  const char* k = static_cast<const char*>(key);
  for (uint32_t s = zlevHashText(k, x->keyLength) & x->mask; x->slots[s]; s = (s + 1) & x->mask)
    if (std::memcmp(static_cast<const char*>(x->slots[s]) + x->keyOffset, k, (size_t)x->keyLength) == 0)
      return x->slots[s];
  return nullptr;
}

static void PlaceNode(ZlevNodeIndex* x, void* node) {
  uint32_t s = zlevHashText(static_cast<const char*>(node) + x->keyOffset, x->keyLength) & x->mask;
  while (x->slots[s]) s = (s + 1) & x->mask;
  x->slots[s] = node;
}

void zlevNodeIndexAdd(MemPool* pool, ZlevNodeIndex* x, void* node) {
  // Doubles when half full.
  if (!x->slots || 2 * ((int64_t)x->count + 1) > (int64_t)x->mask + 1) {
    const uint32_t size = x->slots ? 2 * (x->mask + 1) : 64;
    void** old = x->slots;
    const uint32_t oldSize = old ? x->mask + 1 : 0;
    x->slots = static_cast<void**>(vmalcp_handler(pool, (int64_t)sizeof(void*) * size, 0x3006));
    std::memset(x->slots, 0, sizeof(void*) * size);
    x->mask = size - 1;
    for (uint32_t k = 0; k < oldSize; k++)
      if (old[k]) PlaceNode(x, old[k]);
    if (old) vmfree_handler(pool, old, -1, 4);
  }
  PlaceNode(x, node);
  x->count++;
}

void zlevNodeIndexFree(MemPool* pool, ZlevNodeIndex* x) {
  if (x->slots) vmfree_handler(pool, x->slots, -1, 4);
  x->slots = nullptr;
  x->mask = 0;
  x->count = 0;
}

}  // extern "C"

extern "C" {

ZlevRowNodes* zlevRowNodesNew(MemPool* pool, LevelizeHandle* h, const LevelizeModel* m) {
  QorDataSet* ds = h && h->source ? h->source->dataSet : nullptr;
  if (!ds || m->classCount <= 0) return nullptr;
  ZlevRowNodes* x = static_cast<ZlevRowNodes*>(vmalcp_handler(pool, sizeof(ZlevRowNodes), 0x3006));
  int32_t** ids = static_cast<int32_t**>(vmalcp_handler(pool, (int64_t)sizeof(int32_t*) * m->classCount, 0x3006));
  if (!x || !ids) return nullptr;
  *x = ZlevRowNodes{h, ds, pool, m->classCount, ids, 0, 0};
  for (int32_t j = 0; j < m->classCount; j++) ids[j] = nullptr;
  return x;
}

bool zlevRowNodesAt(ZlevRowNodes* x) {
  x->obs = 0;
  if (!x->ids) return false;
  ZlevRowKey key{};
  ReadKey(x->handle, &key);
  if (key.obs <= 0 || key.dataSet != x->dataSet) return false;
  if (key.obs > x->capacity) {
    int64_t capacity = x->capacity > 0 ? 2 * x->capacity : 1024;
    if (capacity < key.obs) capacity = key.obs;
    for (int32_t j = 0; j < x->classCount; j++) {
      // Not cleared by the pool: what is not copied is cleared here, once.
      int32_t* grown = static_cast<int32_t*>(vmalcp_handler(x->pool, 4 * capacity, 0x3004));
      if (!grown) {
        // No more noting: what was noted stays good.
        x->ids = nullptr;
        return false;
      }
      const int64_t kept = x->ids[j] ? x->capacity : 0;
      if (kept > 0) {
        std::memcpy(grown, x->ids[j], 4 * (size_t)kept);
        vmfree_handler(x->pool, x->ids[j], -1, 4);
      }
      std::memset(grown + kept, 0, 4 * (size_t)(capacity - kept));
      x->ids[j] = grown;
    }
    x->capacity = capacity;
  }
  x->obs = key.obs;
  return true;
}

void zlevSettleRowNodes(ZlevRowNodes* x, LevelizeReader* r, LevelizeModel* m) {
  if (!x || x->capacity == 0) return;
  int32_t** ids = x->ids;
  for (int32_t j = 0; j < m->classCount && ids; j++) {
    LevelizeClassVar& v = m->classVars[j];
    TextLookup* t = static_cast<TextLookup*>(v.textLookup);
    if (!ids[j] || !t || !t->rows.on || t->sortedTexts != v.sortedTexts || t->count != v.levelCount ||
        t->width != v.formatWidth || !pthread_equal(t->seen.owner, pthread_self()) || t->rows.capacity > 0)
      continue;
    const int32_t n = r->levelCounts[j], w = v.formatWidth;
    int32_t* level = static_cast<int32_t*>(vmalcp_handler(x->pool, 4 * (int64_t)(n > 0 ? n : 1), 0x3006));
    char* text = static_cast<char*>(vmalcp_handler(x->pool, w > 0 ? w : 1, 0x3006));
    int32_t* rows = static_cast<int32_t*>(vmalcp_handler(t->pool, 4 * x->capacity, 0x3006));
    if (!level || !text || !rows) continue;
    for (int32_t k = 0; k < n; k++) level[k] = kUnknownLevel;
    // Each node's level as the lookup of its text gives it (the walk runs to its end).
    for (void* p = ztreord(r->levelTrees[j]); p; p = ztreord(r->levelTrees[j])) {
      const LevelNode* node = static_cast<const LevelNode*>(p);
      if (node->firstAppearance < 0 || node->firstAppearance >= n) continue;
      std::memcpy(text, node->formattedText, (size_t)w);
      level[node->firstAppearance] = zlevlwh(&v, text);
    }
    for (int64_t k = 0; k < x->capacity; k++) {
      const int32_t id = ids[j][k];
      rows[k] = id > 0 && id <= n ? level[id - 1] : kUnknownLevel;
    }
    t->rows.levels = rows;
    t->rows.capacity = x->capacity;
    t->rows.dataSet = x->dataSet;
    vmfree_handler(x->pool, level, -1, 4);
    vmfree_handler(x->pool, text, -1, 4);
  }
}

}  // extern "C"
