// Parsed effect records: contexts, list insertion, comparison, name
// resolution into the step lists and the statement slots.
#include <cstring>

#include "effect_parse_internal.h"
#include "qor/gcb.h"
#include "qor/runtime/byte_strings.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"

namespace qor::effects {

// With no Gcb the result is null, not a failure; callers hand it to the pool handlers as it
// stands.
MemPool* sessionPool() {
  Gcb* g = qorGcb();
  return g ? g->sessionPool : nullptr;
}

// The step lists live in the slots of the first statement, so k is a slot index there. A missing
// state, a step without statements and a k out of range all give null.
OptionSlot* stepList(StatementParseState* state, int32_t k) {
  if (!state || !state->first || k < 0 || k >= state->first->slotCount) return nullptr;
  return &state->first->slots[k];
}
// A slot that holds no list counts as 0, so a loop bounded by this count does not touch the null
// that stepListItems returns for the same slot.
int32_t stepListCount(StatementParseState* state, int32_t k) {
  OptionSlot* s = stepList(state, k);
  return s && s->isList ? s->list.count : 0;
}
const int32_t* stepListItems(StatementParseState* state, int32_t k) {
  OptionSlot* s = stepList(state, k);
  return s && s->isList ? static_cast<const int32_t*>(s->items) : nullptr;
}

// Copies at most 32 bytes and adds no terminator: name needs room for 32, and the caller must use
// the returned length. The context's hook takes precedence over the step's data set; with neither,
// rc stays -1 and the result is 0. type may be null and is not written on failure.
int32_t variableName(EffectParseContext* ctx, StatementParseState* state, int32_t number, char* name,
                     int32_t* type) {
  QorVarDesc d;
  std::memset(&d, 0, sizeof d);
  int32_t rc = -1;
  if (ctx && ctx->variableInfoHook) rc = ctx->variableInfoHook(number, &d);
  else if (state && state->inputDataSet) rc = xvname(static_cast<QorDataSet*>(state->inputDataSet), number, &d);
  if (rc != 0 || !d.name) return 0;
  int32_t n = d.nameLength > 32 ? 32 : d.nameLength;
  std::memcpy(name, d.name, (size_t)n);
  if (type) *type = d.type;
  return n;
}

// Three kinds of code share one integer. Codes at or below the constructed base count downwards
// into effectNames, so base - 2 means entry 2; the unknown base works the same way for
// unknownNames; the rest are positions on step list 1 or 2. In the last case text points at the
// caller's buffer, which is not terminated, so the returned length must be used.
int32_t entryName(EffectParseContext* ctx, StatementParseState* state, int32_t code, int32_t listType,
                  char* name, const char** text) {
  *text = name;
  if (code <= QOR_EFFECT_CONSTRUCTED_BASE) {
    int32_t j = QOR_EFFECT_CONSTRUCTED_BASE - code;
    if (j >= ctx->effectNameCount) return 0;
    *text = ctx->effectNames[j];
    return (int32_t)std::strlen(*text);
  }
  if (code <= QOR_EFFECT_UNKNOWN_NAME_BASE) {
    int32_t j = QOR_EFFECT_UNKNOWN_NAME_BASE - code;
    if (j >= ctx->unknownNameCount) return 0;
    *text = ctx->unknownNames[j];
    return (int32_t)std::strlen(*text);
  }
  int32_t list = listType == QOR_EFLIST_CONT ? 1 : 2;
  if (code >= stepListCount(state, list)) return 0;
  return variableName(ctx, state, stepListItems(state, list)[code], name, nullptr);
}

int32_t termEntryCount(const EffectSpec* e) {
  return e->contVars.count + e->crossVars.count + e->nestVars.count;
}

bool stepHasEffectStatement(StatementParseState* state) {
  for (ParsedStatement* s = state ? state->first : nullptr; s; s = s->next) {
    // Keywords are blank padded, so n stays 6 only when the sixth character is filled; shorter
    // keywords skip the compare.
    int n = 6;
    while (n > 0 && s->keyword[n - 1] == ' ') n--;
    if (n == 6 && wzbcup(s->keyword, "EFFECT", 6) == 0) return true;
  }
  return false;
}

// A double can carry a count beyond the int32 range, so an oversized product can still be tested
// here. Reaching the limit exactly already counts as too many.
void checkCountLimit(double count) {
  if (count >= (double)kCountLimit) {
    xpmlog(174, 21, kCountLimit);
    xexit(1012, 0);
  }
}

// The null link means no chain is searched, so the term must not be linked anywhere when it is
// released.
void releaseTerm(EffectSpec* e) { zeffre(nullptr, e); }

}  // namespace qor::effects

using namespace qor::effects;

namespace {

// The parser's own membership test for 4-byte items.
int32_t zlstmem(const int32_t* items, int32_t count, int32_t key) {
  // A miss returns count, so callers compare the result with count and not with -1. With count 0
  // items is not read and may be null.
  for (int32_t k = 0; k < count; k++)
    if (items[k] == key) return k;
  return count;
}

EffectIndexList* listOf(EffectSpec* e, int32_t type) {
  // Two pairs of types share a list, so the type matters beyond this choice: InsertElemInList
  // refuses repeats for CROSS but not for CONSTRUCTED, though both land in crossVars.
  switch (type) {
    case QOR_EFLIST_CONT:
    case QOR_EFLIST_UNKNOWN: return &e->contVars;
    case QOR_EFLIST_CROSS:
    case QOR_EFLIST_CONSTRUCTED: return &e->crossVars;
    case QOR_EFLIST_NEST: return &e->nestVars;
    case QOR_EFLIST_NESTV: return &e->nestvVars;
    default: return nullptr;
  }
}

// Makes room for one more entry of `width` bytes (10, then doubling).
void* grow(void* items, int32_t* capacity, int32_t count, int32_t width) {
  // Capacity runs 10, 20, 40 and so on. When the block is replaced the old one is freed, so
  // callers must store the result and drop older pointers into the list.
  if (count < *capacity) return items;
  int32_t cap = *capacity ? *capacity * 2 : 10;
  void* fresh = vmalcp_handler(sessionPool(), (int64_t)cap * width, 0x3006);
  if (!fresh) qorOutOfMemory();
  if (items && count) std::memcpy(fresh, items, (size_t)count * width);
  if (items) vmfree_handler(sessionPool(), items, -1, 4);
  *capacity = cap;
  return fresh;
}

// a comes before c: two codes below -1 larger first, otherwise smaller first.
bool before(int32_t a, int32_t c) { return (a < -1 && c < -1) ? a > c : a < c; }

// The shorter list sorts first whatever it holds: {9} comes before {1, 2}. Entries are compared as
// plain integers, not by before().
int32_t compareLists(const EffectIndexList& a, const EffectIndexList& b) {
  if (a.count != b.count) return a.count < b.count ? -1 : 1;
  for (int32_t k = 0; k < a.count; k++)
    if (a.items[k] != b.items[k]) return a.items[k] < b.items[k] ? -1 : 1;
  return 0;
}

}  // namespace

EffectSpec* zefNewEffect(EffectParseContext* ctx) {
  MemPool* pool = sessionPool();
  EffectSpec* e = static_cast<EffectSpec*>(vmalcp_handler(pool, sizeof(EffectSpec), 0x3006));
  if (!e) qorOutOfMemory();
  int32_t limit = ctx ? ctx->nameLimit : 20;
  // The buffer holds at least 25 characters, terminator included, at the session's widest
  // character. A limit of 32 with 3-byte characters gives 33 * 3 = 99 bytes.
  int64_t bytes = (int64_t)MaxCharWidth() * (limit + 1 > 25 ? limit + 1 : 25);
  e->name = static_cast<char*>(vmalcp_handler(pool, bytes, 0x3006));
  if (!e->name) qorOutOfMemory();
  return e;
}

EffectParseContext* zefprss(int32_t nameLimit, int32_t defaultList, EffectParseContext* c) {
  if (c) {
    c->nameLimit = nameLimit;
    c->defaultList = defaultList;
    c->chainHead = nullptr;
    // The tail holds the address of the link to fill next, so appending to an empty chain needs no
    // special case. As it points into the context itself, a context must not be copied by plain
    // assignment.
    c->chainTail = &c->chainHead;
    c->barHead = nullptr;
    c->barTail = &c->barHead;
    c->mode = 0;
    c->needEffectStatement = 0;
    c->current = nullptr;
    c->barLimit = 0;
    c->savedListCount = 0;
    c->event = 0;
  }
  // Runs for a null context too, so the callback gets set even when there is nothing to reset.
  zefprsf(xspstate());
  return c;
}

EffectParseContext* zefprsi(int32_t nameLimit, int32_t defaultList) {
  EffectParseContext* c =
      static_cast<EffectParseContext*>(vmalcp_handler(sessionPool(), sizeof(EffectParseContext), 0x3006));
  if (!c) qorOutOfMemory();
  zefprss(nameLimit, defaultList, c);
  StatementParseState* st = xspstate();
  // TruncDfltList finds the context through this field.
  if (st) st->effectContext = c;
  return c;
}

int32_t zefprsf(StatementParseState* state) {
  // A callback that is already set is kept.
  if (state && !state->callback) state->callback = &zeffect;
  return 0;
}

void zeffre(EffectSpec** link, EffectSpec* e) {
  if (!e) return;
  for (EffectSpec** p = link; p && *p; p = &(*p)->next)
    if ((*p)->next == e) {
      (*p)->next = e->next;
      break;
    }
  MemPool* pool = sessionPool();
  EffectIndexList* lists[] = {&e->contVars, &e->crossVars, &e->nestVars, &e->nestvVars};
  // Capacity 0 means grow() never gave the list a block, so there is nothing to free.
  for (EffectIndexList* l : lists)
    if (l->capacity > 0) vmfree_handler(pool, l->items, -1, 4);
  if (e->nestvValues.capacity > 0) vmfree_handler(pool, e->nestvValues.items, -1, 4);
  vmfree_handler(pool, e, -1, 4);
}

// Keeps the list sorted by before(). An equal code that is allowed to repeat goes after the
// existing ones, so a variable crossed with itself can stand twice in contVars.
void InsertElemInList(int32_t code, EffectSpec* e, int32_t type, const char* valueText) {
  EffectIndexList* l = listOf(e, type);
  if (!l) return;
  // Room is made before the search for repeats, so a refused code may still enlarge the capacity;
  // count does not change then.
  l->items = static_cast<int32_t*>(grow(l->items, &l->capacity, l->count, 4));
  if (type == QOR_EFLIST_NESTV) {
    EffectValueList* v = &e->nestvValues;
    v->items = static_cast<char(*)[16]>(grow(v->items, &v->capacity, v->count, 16));
  }
  int32_t n = l->count;  // existing entries
  int32_t at = n;
  for (int32_t k = 0; k < n; k++) {
    int32_t c = l->items[k];
    // Sorting puts an equal code ahead of the insertion point, so the loop meets it before it can
    // break. For NESTV the value stored first is kept.
    if (code == c && code > QOR_EFFECT_CONSTRUCTED_BASE &&
        (type == QOR_EFLIST_CROSS || type == QOR_EFLIST_NEST || type == QOR_EFLIST_NESTV))
      return;  // already there
    if (before(code, c)) {
      at = k;
      break;
    }
  }
  // Inserting 5 into {1, 3, 7} gives at = 2 and moves one entry.
  std::memmove(l->items + at + 1, l->items + at, (size_t)(n - at) * 4);
  l->items[at] = code;
  l->count = n + 1;
  if (type == QOR_EFLIST_NESTV) {
    EffectValueList* v = &e->nestvValues;
    // nestvValues runs parallel to nestvVars: entry k of one belongs to entry k of the other, so
    // both must shift at the same place.
    std::memmove(v->items + at + 1, v->items + at, (size_t)(v->count - at) * 16);
    // Values are 16 bytes, blank padded, cut when longer and never terminated, which lets
    // EqualEffects compare them byte by byte.
    std::memset(v->items[at], ' ', 16);
    if (valueText) {
      size_t len = std::strlen(valueText);
      std::memcpy(v->items[at], valueText, len > 16 ? 16 : len);
    }
    v->count++;
  }
}

// Returns 0 for equal effects, otherwise the sign gives an order. The first difference decides, in
// the sequence lists, values, kind; result may be null.
int32_t EqualEffects(const EffectSpec* a, const EffectSpec* b, int32_t, int32_t* result) {
  int32_t r = compareLists(a->contVars, b->contVars);
  if (!r) r = compareLists(a->crossVars, b->crossVars);
  if (!r) r = compareLists(a->nestVars, b->nestVars);
  if (!r) r = compareLists(a->nestvVars, b->nestvVars);
  if (!r && a->nestvValues.count != b->nestvValues.count)
    r = a->nestvValues.count < b->nestvValues.count ? -1 : 1;
  for (int32_t k = 0; !r && k < a->nestvValues.count; k++)
    for (int32_t i = 0; i < 16; i++) {
      unsigned char x = (unsigned char)a->nestvValues.items[k][i], y = (unsigned char)b->nestvValues.items[k][i];
      if (x != y) {
        // The size tells the place of the difference: "A1" against "A2" gives -2.
        r = x < y ? -(i + 1) : i + 1;
        break;
      }
    }
  if (!r && a->kind != b->kind) r = a->kind < b->kind ? -1 : 1;
  if (result) *result = r;
  return r;
}

// Returns the list type and stores the entry code for it: the code itself for constructed and
// unknown names, a position on the step list otherwise.
int32_t FindListElem(int32_t variable, int32_t defaultList, int32_t* position, int32_t constructed) {
  if (constructed) {
    *position = variable;
    return QOR_EFLIST_CONSTRUCTED;
  }
  if (variable < 0 && !qorCmpIsComputedCode(variable)) {
    *position = variable;
    return QOR_EFLIST_UNKNOWN;
  }
  StatementParseState* st = xspstate();
  // List 1 is searched first, so a variable on both lists resolves to list 1.
  for (int32_t list = 1; list <= 2; list++) {
    int32_t n = stepListCount(st, list);
    int32_t p = zlstmem(stepListItems(st, list), n, variable);
    if (p < n) {
      *position = p;
      return list;
    }
  }
  // A variable on neither list is added to the default one, so a lookup can change the step lists;
  // TruncDfltList can take the entry back.
  int32_t p = zaddvar(st, defaultList, variable);
  if (p < 0) xexit(p == -1 ? 2000 : 1016, 0);
  *position = p;
  return defaultList;
}

void AddEffToList(ParsedStatement* s, int32_t slot, EffectSpec* e) {
  if (!s || slot < 0 || slot >= s->slotCount) return;
  OptionSlot* sl = &s->slots[slot];
  if (!sl->isList) {
    std::memset(sl, 0, sizeof *sl);
    sl->present = QOR_LIST_EFFECTS;
    sl->kind = 1;
    sl->isList = 1;
    sl->form = QOR_SLOT_LIST;
  }
  EffectSpec** items = static_cast<EffectSpec**>(sl->items);
  // These statements may name the same effect object repeatedly. For others a repeat is dropped,
  // judged by pointer and not by EqualEffects.
  bool always = std::memcmp(s->keyword, "CONTRAST", 8) == 0 || std::memcmp(s->keyword, "ESTIMATE", 8) == 0 ||
                std::memcmp(s->keyword, "SLICE", 5) == 0 || std::memcmp(s->keyword, "RESTRICT", 8) == 0 ||
                std::memcmp(s->keyword, "TEST", 4) == 0;
  if (!always)
    for (int32_t k = 0; k < sl->list.count; k++)
      if (items[k] == e) return;
  if (sl->list.count >= kCountLimit) {
    xpmlog(174, 21, kCountLimit);
    xexit(1012, 0);
  }
  // grow() may move the array, so the items pointer read earlier must not be used after this.
  sl->items = grow(sl->items, &sl->list.capacity, sl->list.count, 8);
  static_cast<EffectSpec**>(sl->items)[sl->list.count++] = e;
}

void TruncDfltList(EffectSpec* effect, int32_t position, int32_t variable) {
  StatementParseState* st = xspstate();
  EffectParseContext* c = st ? static_cast<EffectParseContext*>(st->effectContext) : nullptr;
  if (!c || c->randomMarker) return;
  for (EffectSpec* e = c->chainHead; e; e = e->next) {
    if (e == effect) continue;
    // contVars holds positions on the step list, hence the search for position here, while the
    // step list below holds variable numbers.
    if (c->defaultList == 1 && zlstmem(e->contVars.items, e->contVars.count, position) < e->contVars.count)
      return;  // the variable is in use
  }
  OptionSlot* l = stepList(st, c->defaultList);
  if (!l || !l->isList) return;
  int32_t at = zlstmem(static_cast<const int32_t*>(l->items), l->list.count, variable);
  // Cuts the list at the variable and drops what follows too: {4, 9, 12} with variable 9 leaves
  // {4}. A variable not found gives at = count and changes nothing.
  l->list.count = at;
}

int32_t MaxCharWidth() {
  Gcb* g = qorGcb();
  HKNlsService* nls = g && g->hk ? g->hk->nls : nullptr;
  // One byte per character is assumed when any part of the language service is absent.
  if (!nls || !nls->ops || !nls->ops->maxCharWidth || !nls->ops->sessionEncoding) return 1;
  int w = nls->ops->maxCharWidth(nls, nls->ops->sessionEncoding(nls));
  return w > 0 ? w : 1;
}
