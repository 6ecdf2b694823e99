// CONTROL values of LS-means differences: the level of an effect that a list
// of formatted values names, component by component.
#include "qor/hypotheses/mc_control.h"

#include <cstring>

#include "qor/effects/levelize_model.h"
#include "qor/gcb.h"
#include "qor/mempool.h"
#include "qor/parsed_statement.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"

namespace {

// Finds which level of an effect a list of formatted values names. zmccntl checks the list against
// the number of values the effect takes, copies and trims them, then walks the effect's components
// in order with the plain class variables last. For each part zlevEftClValN tells how many values
// it consumes and zlevEftClValParm turns those values into a zero-based level, and the levels are
// combined into one index. A result of -1 means that no level could be named.
const int32_t kCatalog = 183;

// A text of n bytes without its leading and trailing blanks.
void Trim(const char** text, int64_t* n) {
  while (*n > 0 && **text == ' ') {
    (*text)++;
    (*n)--;
  }
  while (*n > 0 && (*text)[*n - 1] == ' ') (*n)--;
}

// Both texts stripped of blanks, then equal byte for byte (as blank-padded
// texts of one width compare); case and formats are not changed.
bool Matches(const char* level, int64_t width, const char* value) {
  // The level text ends at its first NUL or at width, so one that fills the whole width needs no
  // terminator. A blank level equals an empty value.
  int64_t lw = 0;
  while (lw < width && level[lw]) lw++;
  int64_t vw = (int64_t)std::strlen(value);
  Trim(&level, &lw);
  Trim(&value, &vw);
  return lw == vw && std::memcmp(level, value, (size_t)lw) == 0;
}

// Component indexes refer to eftTable when the effect has one and otherwise to its model, so
// component lookups go through here.
const LevelizeModel* EftModel(const LevelizeEffect* e) { return e->eftTable ? e->eftTable : e->model; }

const LevelizeEft* Component(const LevelizeEffect* e, int32_t i) {
  const LevelizeModel* m = EftModel(e);
  if (!m || i < 0 || i >= e->eftCount || !e->efts) return nullptr;
  const int32_t x = e->efts[i];
  return x >= 0 && x < m->eftCount ? &m->efts[x] : nullptr;
}

const LevelizeClassVar* ClassVar(const LevelizeModel* m, int32_t index) {
  return m && index >= 0 && index < m->classCount ? &m->classVars[index] : nullptr;
}

bool Empty(const char* v) {
  for (; *v; v++)
    if (*v != ' ') return false;
  return true;
}

int32_t NameLength(const LevelizeEffect* e) { return e->name ? (int32_t)std::strlen(e->name) : 0; }

}  // namespace

// Position eftCount, one past the last component, stands for the effect's plain class variables
// and takes a value for each.
int32_t zlevEftClValN(const LevelizeEffect* e, int32_t i) {
  if (!e) return 0;
  if (i == e->eftCount) return e->classCount;
  const LevelizeEft* t = Component(e, i);
  if (!t) return 0;
  switch (t->type) {
    case QOR_EFT_MULTIMEMBER:
    case QOR_EFT_LAG: return 1;
    case QOR_EFT_COLLECTION: return t->classCount;
    default: return 0;
  }
}

int32_t zlevEfClValN(const LevelizeEffect* e) {
  int32_t n = 0;
  for (int32_t i = 0; e && i <= e->eftCount; i++) n += zlevEftClValN(e, i);
  return n;
}

// values points at the first value of this part, not of the whole list; the result is a level
// within the part, or -1.
int32_t zlevEftClValParm(const LevelizeEffect* e, int32_t i, char** values, int32_t count) {
  if (!e || (count > 0 && !values)) return -1;
  if (i == e->eftCount) {
    if (count < e->classCount) return -1;
    const LevelizeModel* m = e->model;
    for (int32_t level = 0; level < e->levelCount; level++) {
      bool all = true;
      for (int32_t j = 0; all && j < e->classCount; j++) {
        const LevelizeClassVar* v = ClassVar(m, e->classVars[j]);
        // levelTable holds one row of classCount entries per level, each an index into that
        // variable's own levels; an entry of -1 can match nothing.
        const int32_t x = e->levelTable ? e->levelTable[(size_t)level * e->classCount + j] : -1;
        all = v && v->levelTexts && x >= 0 && x < v->levelCount && Matches(v->levelTexts[x], v->formatWidth, values[j]);
      }
      if (all) return level;
    }
    return -1;
  }
  const LevelizeEft* t = Component(e, i);
  if (!t) return -1;
  switch (t->type) {
    case QOR_EFT_MULTIMEMBER:
    case QOR_EFT_LAG:
      if (count < 1 || !t->levelNames) return -1;
      for (int32_t level = 0; level < t->levelCount; level++) {
        const int64_t width = t->levelNameLengths ? t->levelNameLengths[level] : t->maxLevelNameLength;
        if (t->levelNames[level] && Matches(t->levelNames[level], width, values[0])) return level;
      }
      return -1;
    case QOR_EFT_COLLECTION: {
      const int32_t m = count < t->classCount ? count : t->classCount;
      int32_t given = -1, nonEmpty = 0;
      for (int32_t v = 0; v < m; v++)
        if (!Empty(values[v])) {
          given = v;
          nonEmpty++;
        }
      // Exactly one of the collection's values may be filled in, and its position tells which
      // variable is meant.
      if (nonEmpty != 1) return -1;
      const LevelizeModel* model = EftModel(e);
      // The collection's levels run through its variables in turn.
      int32_t before = 0;
      for (int32_t v = 0; v < given; v++) {
        const LevelizeClassVar* cv = ClassVar(model, t->classVars[v]);
        // With variables of 3 and 2 levels, the second level of the second variable gives before =
        // 3 and j = 1, hence level 4.
        before += cv ? cv->levelCount : 0;
      }
      const LevelizeClassVar* cv = ClassVar(model, t->classVars[given]);
      if (!cv || !cv->levelTexts) return -1;
      for (int32_t j = 0; j < cv->levelCount; j++)
        if (Matches(cv->levelTexts[j], cv->formatWidth, values[given])) return j + before;
      return -1;
    }
    default:
      return -1;
  }
}

int32_t zmccntl(int32_t n, const OptionSlot* list, int32_t first, const LevelizeModel* model,
                const LevelizeEffect* e) {
  (void)model;  // the effect knows its model
  // No values at all means level 0, decided before e is looked at.
  if (n <= 0) return 0;
  const int32_t need = zlevEfClValN(e);
  if (n < need) {
    xpmlog(kCatalog, 176, NameLength(e), e->name);
    return -1;
  }
  if (n > need) {
    xpmlog(kCatalog, 177, NameLength(e), e->name);
    n = need;
  }
  MemPool* pool = qorGcb()->sessionPool;
  char** values = (char**)pool->allocate(pool, (int64_t)(n > 0 ? n : 1) * (int64_t)sizeof(char*), 0x3004);
  if (!values) qorOutOfMemory();
  for (int32_t i = 0; i < n; i++) {
    int32_t length = 0;
    const char* text = zparm(list, first + i, &length);
    int64_t len = text ? length : 0;
    if (!text) text = "";
    Trim(&text, &len);
    values[i] = (char*)pool->allocate(pool, len + 1, 0x3004);
    if (!values[i]) qorOutOfMemory();
    std::memcpy(values[i], text, (size_t)len);
    values[i][len] = 0;
  }
  int32_t index = 0, offset = 0;
  bool error = false;
  for (int32_t i = 0; i <= e->eftCount && !error; i++) {
    const int32_t b = zlevEftClValN(e, i);
    const int32_t c = zlevEftClValParm(e, i, values + offset, b);
    if (c < 0) {
      error = true;
      break;
    }
    const LevelizeEft* t = i < e->eftCount ? Component(e, i) : nullptr;
    const int32_t L = i < e->eftCount ? (t ? t->levelCount : 0) : e->levelCount;
    // Mixed-radix step with the last part varying fastest: level 2 of a 4-level component, then
    // level 1 of 3 class levels, give (0 * 4 + 2) * 3 + 1 = 7.
    index = index * L + c;
    offset += b;
  }
  if (error || index == -1) {
    // A single value can be quoted in the message, with an empty one shown as a quoted blank; this
    // has to run before the copies are freed.
    if (n == 1) {
      const bool empty = values[0][0] == 0;
      xpmlog(kCatalog, 100, empty ? 3 : (int32_t)std::strlen(values[0]), empty ? "' '" : values[0], NameLength(e),
             e->name);
    } else {
      xpmlog(kCatalog, 178, NameLength(e), e->name);
    }
    index = -1;
  }
  for (int32_t i = 0; i < n; i++) pool->free(pool, values[i], 0, 0);
  pool->free(pool, values, 0, 0);
  return index;
}
