// Model building: continuous and CLASS variables with their defaults and
// formatted widths, then one effect record per parsed effect, the intercept
// in front, constructed-effect references resolved and expanded.
#include <cstring>

#include "qor/effects/model_building.h"
#include "qor/effects/effect_parse_context.h"
#include "qor/gcb.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"

namespace {

MemPool* sessionPool() {
  Gcb* g = qorGcb();
  return g ? g->sessionPool : nullptr;
}

// Asks for at least one byte, so a zero size still yields a block. Callers leave fields and string
// terminators unwritten and rely on the block arriving zero-filled.
void* zalloc(MemPool* pool, int64_t bytes) {
  void* p = vmalcp_handler(pool, bytes > 0 ? bytes : 1, 0x3006);
  if (!p) qorOutOfMemory();
  return p;
}
// Accepts null, so the grow routines can release an array that was not allocated yet.
void release(MemPool* pool, void* block) {
  if (block) vmfree_handler(pool, block, -1, 4);
}

QorVarDesc* describe(QorDataSet* ds, int32_t number) {
  QorVarDesc* d = static_cast<QorVarDesc*>(zalloc(sessionPool(), sizeof(QorVarDesc)));
  // When the lookup fails, the number is stored by hand, because zlevPosOnClassList and
  // zlevAddContVars identify a variable by hostVar->number.
  if (xvname(ds, number, d) != 0) d->number = number;
  return d;
}

// An option of 0 gives 16, and a value other than -1 is used as it stands. With -1 the variable
// decides: a named format gives its own width if positive, else formattedWidth; a character
// variable without a format gives its length; the rest get 12. A character variable of length 8
// without a format thus takes 8, but 20 when the option is 20.
int32_t formattedWidth(const LevelizeModel* m, const QorVarDesc* d) {
  if (m->formatWidthOption == 0) return 16;
  if (m->formatWidthOption != -1) return m->formatWidthOption;
  if (d && d->formatNameLength > 0) return d->formatWidth > 0 ? d->formatWidth : d->formattedWidth;
  if (d && d->type == QOR_VAR_CHARACTER) return (int32_t)d->length;
  return 12;
}

// A negative index, a null table or a slot that is not a list gives null with a count of 0, so
// callers can loop over the count without testing the pointer.
const int32_t* listItems(const OptionSlot* lists, int32_t k, int32_t* count) {
  *count = 0;
  if (k < 0 || !lists || !lists[k].isList) return nullptr;
  *count = lists[k].list.count;
  return static_cast<const int32_t*>(lists[k].items);
}

int32_t* copyInts(MemPool* pool, const int32_t* from, int32_t n) {
  // An empty list becomes a null pointer with no block behind it.
  if (n <= 0) return nullptr;
  int32_t* p = static_cast<int32_t*>(zalloc(pool, 4 * (int64_t)n));
  std::memcpy(p, from, 4 * (size_t)n);
  return p;
}

// Trailing blanks are dropped and OR with 0x20 folds ASCII capitals to lower case, so "INTERCEPT
// " with length 11 is trimmed to 9 and matches.
bool isInterceptName(const char* s, int32_t n) {
  while (n > 0 && s[n - 1] == ' ') n--;
  static const char kWord[] = "intercept";
  if (n != 9) return false;
  for (int i = 0; i < 9; i++)
    if ((char)(s[i] | 0x20) != kWord[i]) return false;
  return true;
}

// The lists and the name of an effect from a parsed effect.
char* fillFromParsedEffect(LevelizeEffect* e, EffectSpec* parsed, MemPool* pool) {
  // The parsed effect is kept by pointer, not copied, and zlevMatchKTLEfToEf reads it later, so it
  // must outlive this record.
  e->parsedEffect = parsed;
  e->contCount = parsed->contVars.count;
  e->contVars = copyInts(pool, parsed->contVars.items, parsed->contVars.count);
  e->crossedCount = parsed->crossVars.count;
  e->nestedCount = parsed->nestVars.count;
  // Crossed and nested variables share one block, crossed first. For A*B(C) the counts are 2 and
  // 1, classVars holds A, B, C, and nested points at the third entry.
  e->classCount = e->crossedCount + e->nestedCount;
  e->classVars = nullptr;
  if (e->classCount > 0) {
    e->classVars = static_cast<int32_t*>(zalloc(pool, 4 * (int64_t)e->classCount));
    if (e->crossedCount) std::memcpy(e->classVars, parsed->crossVars.items, 4 * (size_t)e->crossedCount);
    if (e->nestedCount)
      std::memcpy(e->classVars + e->crossedCount, parsed->nestVars.items, 4 * (size_t)e->nestedCount);
  }
  // These two point into classVars and own nothing; they must be set again whenever classVars is
  // packed or freed.
  e->crossed = e->classVars;
  e->nested = e->classVars ? e->classVars + e->crossedCount : nullptr;
  e->name = nullptr;
  // A length of -1 means the effect has no name, which differs from a length of 0: that gives an
  // empty string.
  if (parsed->nameLength == -1) return nullptr;
  int32_t n = parsed->nameLength > 0 ? parsed->nameLength : 0;
  if (parsed->name && isInterceptName(parsed->name, n)) {
    // The intercept gets one fixed spelling whatever the input's case. The tenth byte is the
    // terminator and comes from the zeroed block.
    e->name = static_cast<char*>(zalloc(pool, 10));
    std::memcpy(e->name, "Intercept", 9);
  } else {
    e->name = static_cast<char*>(zalloc(pool, n + 1));
    if (n) std::memcpy(e->name, parsed->name, (size_t)n);
  }
  return e->name;
}

// Extra-variable codes -2 - k become base + k.
void mapExtraCodes(LevelizeEffect* e, int32_t base) {
  // With base 5, code -4 stands for k = 2 and becomes 5 + 4 - 2 = 7. Codes at or below
  // QOR_EFFECT_CONSTRUCTED_BASE are left for takeConstructed.
  auto map = [base](int32_t* v, int32_t n) {
    for (int32_t k = 0; k < n; k++)
      if (v[k] <= QOR_EFFECT_UNKNOWN_NAME_BASE && v[k] > QOR_EFFECT_CONSTRUCTED_BASE) v[k] = base - v[k] - 2;
  };
  map(e->contVars, e->contCount);
  map(e->classVars, e->classCount);
}

// Moves the constructed-effect entries out of classVars into efts.
void takeConstructed(LevelizeModel* m, LevelizeEffect* e, MemPool* pool) {
  int32_t n = 0;
  for (int32_t k = 0; k < e->classCount; k++)
    if (e->classVars[k] <= QOR_EFFECT_CONSTRUCTED_BASE) n++;
  if (n == 0) return;
  e->eftCount = n;
  e->efts = static_cast<int32_t*>(zalloc(pool, 4 * (int64_t)n));
  int32_t kept = 0, taken = 0;
  for (int32_t k = 0; k < e->classCount; k++) {
    int32_t v = e->classVars[k];
    // The distance below the base is a statement index, which the last loop of this function turns
    // into an index into m->efts.
    if (v <= QOR_EFFECT_CONSTRUCTED_BASE) e->efts[taken++] = QOR_EFFECT_CONSTRUCTED_BASE - v;
    else e->classVars[kept++] = v;
  }
  // All n entries are taken off the crossed count, so constructed entries have to be among the
  // crossed variables; zlevmodef likewise looks for them in crossVars alone.
  e->crossedCount -= n;
  e->classCount = kept;
  if (kept == 0) {
    release(pool, e->classVars);
    e->classVars = nullptr;
  }
  e->crossed = e->classVars;
  e->nested = e->classVars ? e->classVars + e->crossedCount : nullptr;
  e->eftTable = m;
  // Each reference starts at the first eft of its statement. The expansion in zlevmodef adds its
  // offsets to this value.
  for (int32_t g = 0; g < n; g++) e->efts[g] = m->eftStatements[e->efts[g]].firstEft;
}

// Leaves a '*' after each name. The caller overwrites or drops the last one.
void appendName(char* buffer, int32_t* at, const char* text, int32_t n) {
  std::memcpy(buffer + *at, text, (size_t)n);
  *at += n;
  buffer[(*at)++] = '*';
}

// Builds the union of the class variables used inside the constructed effects and those named
// directly, the direct ones last. With {2, 5} from an eft and {5, 1} direct, 5 is skipped in the
// first part and the result is {2, 5, 1}.
void allClassVars(LevelizeModel* m, LevelizeEffect* e) {
  int32_t extra = 0;
  for (int32_t g = 0; g < e->eftCount; g++) extra += m->efts[e->efts[g]].classCount;
  if (e->eftCount == 0 || extra == 0) {
    // Here allClassVars is the same block as classVars, so freeing both would free it twice.
    e->allClassVars = e->classVars;
    e->allClassCount = e->classCount;
    return;
  }
  // The size is an upper bound; duplicates leave the tail unused.
  int32_t* all = static_cast<int32_t*>(zalloc(sessionPool(), 4 * (int64_t)(extra + e->classCount)));
  int32_t n = 0;
  for (int32_t g = 0; g < e->eftCount; g++) {
    const LevelizeEft& t = m->efts[e->efts[g]];
    for (int32_t k = 0; k < t.classCount; k++) {
      int32_t v = t.classVars[k];
      bool seen = false;
      for (int32_t i = 0; i < n && !seen; i++) seen = all[i] == v;
      for (int32_t i = 0; i < e->classCount && !seen; i++) seen = e->classVars[i] == v;
      if (!seen) all[n++] = v;
    }
  }
  if (e->classCount) std::memcpy(all + n, e->classVars, 4 * (size_t)e->classCount);
  e->allClassVars = all;
  e->allClassCount = n + e->classCount;
}

}  // namespace

char* zlevktl(LevelizeEffect* effect, EffectSpec* parsed) { return fillFromParsedEffect(effect, parsed, sessionPool()); }

// Needs resolved positions in contVars, classVars and efts, so it runs after mapExtraCodes and
// takeConstructed. The previous name is not released, because baseName may still point to it.
void zlevMakeEffectName(LevelizeModel* m, LevelizeEffect* e) {
  int64_t size = 1;
  // The three loops reserve one separator per name and must cover the same names as the appends
  // below; classCount equals crossed plus nested.
  for (int32_t k = 0; k < e->contCount; k++) size += m->contVars[e->contVars[k]].hostVar->nameLength + 1;
  for (int32_t g = 0; g < e->eftCount; g++) size += m->efts[e->efts[g]].nameLength + 1;
  for (int32_t k = 0; k < e->classCount; k++) size += m->classVars[e->classVars[k]].hostVar->nameLength + 1;
  char* buffer = static_cast<char*>(zalloc(sessionPool(), size + 1));
  int32_t at = 0;
  for (int32_t k = 0; k < e->contCount; k++) {
    const QorVarDesc* d = m->contVars[e->contVars[k]].hostVar;
    appendName(buffer, &at, d->name, d->nameLength);
  }
  for (int32_t g = 0; g < e->eftCount; g++) {
    const LevelizeEft& t = m->efts[e->efts[g]];
    appendName(buffer, &at, t.name, t.nameLength);
  }
  for (int32_t k = 0; k < e->crossedCount; k++) {
    const QorVarDesc* d = m->classVars[e->crossed[k]].hostVar;
    appendName(buffer, &at, d->name, d->nameLength);
  }
  if (e->nestedCount > 0) {
    // The '*' after the last outer name turns into '(' and the one after the last nested name into
    // ')': "x*A*B*" becomes "x*A*B(", then "x*A*B(C*" becomes "x*A*B(C)".
    if (at > 0) buffer[at - 1] = '(';
    for (int32_t k = 0; k < e->nestedCount; k++) {
      const QorVarDesc* d = m->classVars[e->nested[k]].hostVar;
      appendName(buffer, &at, d->name, d->nameLength);
    }
    buffer[at - 1] = ')';
  } else if (at > 0) {
    at--;
  }
  // The cut is by length alone, so a long name can lose its closing parenthesis.
  if (m->maxEffectNameLength > 0 && at > m->maxEffectNameLength) at = m->maxEffectNameLength;
  buffer[at] = 0;
  e->name = buffer;
}

int32_t zlevmodef(LevelizeModel* m, QorDataSet* ds, const OptionSlot* lists, int32_t effectListIndex,
                  int32_t dataSetContCount, int32_t noIntercept, int32_t fixedLevels) {
  (void)ds;
  MemPool* pool = sessionPool();
  // Without an effect list the existing effects stay and just their combined class lists are
  // rebuilt.
  if (effectListIndex < 0) {
    for (int32_t i = 0; i < m->effectCount; i++) allClassVars(m, &m->effects[i]);
    return 0;
  }
  const OptionSlot& list = lists[effectListIndex];
  int32_t specCount = list.isList ? list.list.count : 0;
  EffectSpec* const* specs = static_cast<EffectSpec* const*>(list.items);
  m->effectSpecCount = specCount;
  m->expansionCounts = static_cast<int32_t*>(zalloc(pool, 4 * (int64_t)(specCount > 0 ? specCount : 1)));
  m->effectCount = 0;
  // A first pass sizes the effect array. Each constructed reference multiplies the count by the
  // efts of its statement, so references with 2 and 3 efts give 6 records, and an effect without
  // any gives 1.
  for (int32_t s = 0; s < specCount; s++) {
    int32_t count = 1;
    const EffectIndexList& cross = specs[s]->crossVars;
    for (int32_t k = 0; k < cross.count; k++)
      if (cross.items[k] <= QOR_EFFECT_CONSTRUCTED_BASE)
        count *= m->eftStatements[QOR_EFFECT_CONSTRUCTED_BASE - cross.items[k]].eftCount;
    m->expansionCounts[s] = count;
    m->effectCount += count;
  }
  // One record is reserved in front for the intercept. Without an intercept, m->effects stays one
  // past the start of the block and is not the address to free.
  LevelizeEffect* all =
      static_cast<LevelizeEffect*>(zalloc(pool, (int64_t)sizeof(LevelizeEffect) * (m->effectCount + 1)));
  m->effects = all + 1;
  int32_t extraCont = m->extraVariables ? m->extraVariables->contCount : 0;
  int32_t next = 0;
  for (int32_t s = 0; s < specCount; s++) {
    LevelizeEffect* r = &m->effects[next];
    zlevktl(r, specs[s]);
    r->model = m;
    if (extraCont > 0) mapExtraCodes(r, dataSetContCount);
    takeConstructed(m, r, pool);
    // Keeps the name as parsed, shared by all records of the expansion, while name becomes
    // specific to each record.
    r->baseName = r->name;
    int32_t expansion = m->expansionCounts[s];
    if (expansion > 1) {
      r->name = nullptr;
      int32_t groups = r->eftCount;
      for (int32_t j = 1; j < expansion; j++) {
        LevelizeEffect* c = &m->effects[next + j];
        *c = *r;
        // The struct copy shares classVars and baseName with the first record, but efts needs its
        // own block because each record selects a different combination.
        c->efts = copyInts(pool, r->efts, r->eftCount);
        c->isCopy = 1;
      }
      // The last component varies fastest.
      for (int32_t j = 0; j < expansion; j++) {
        LevelizeEffect* c = &m->effects[next + j];
        int32_t multiplier = 1;
        for (int32_t g = groups - 1; g >= 0; g--) {
          int32_t radix = m->efts[r->efts[g]].pieceCount;
          // Keeps the modulo and the division from using zero.
          if (radix < 1) radix = 1;
          c->efts[g] = r->efts[g] + (j / multiplier) % radix;
          multiplier *= radix;
        }
        zlevMakeEffectName(m, c);
      }
    } else if (r->eftCount > 0) {
      zlevMakeEffectName(m, r);
    }
    next += expansion;
  }
  if (noIntercept) m->flags |= QOR_LEV_NO_INTERCEPT;
  else m->flags &= (uint8_t)~QOR_LEV_NO_INTERCEPT;
  if (fixedLevels) m->flags |= QOR_LEV_FIXED_LEVELS;
  else m->flags &= (uint8_t)~QOR_LEV_FIXED_LEVELS;
  // Moves the start back onto the reserved record. Its parsedEffect stays null, which makes
  // zlevMatchKTLEfToEf compare it by name.
  if (!noIntercept) {
    m->effects = all;
    LevelizeEffect* in = &all[0];
    in->name = static_cast<char*>(zalloc(pool, 10));
    std::memcpy(in->name, "Intercept", 9);
    in->levelCount = 1;
    in->model = m;
    m->effectCount += 1;
  }
  m->effectValues =
      static_cast<LevelizeEffectValue*>(zalloc(pool, (int64_t)sizeof(LevelizeEffectValue) * (m->effectCount + 1)));
  // Runs last because it needs the final efts of each record and the array start and count after
  // the intercept is added.
  for (int32_t i = 0; i < m->effectCount; i++) allClassVars(m, &m->effects[i]);
  return 0;
}

// The order matters: defaults first, as class variables copy them; then the variables; then the
// effect statements; then the effects, which refer to all of these by position.
int32_t zlevmod(LevelizeModel* m, QorDataSet* ds, int32_t contListIndex, int32_t classListIndex,
                const OptionSlot* lists, int32_t effectListIndex, int32_t noIntercept, int32_t fixedLevels) {
  MemPool* pool = sessionPool();
  StatementParseState* st = xspstate();
  EffectParseContext* ctx = st ? static_cast<EffectParseContext*>(st->effectContext) : nullptr;
  m->maxEffectNameLength = ctx ? ctx->nameLimit : 20;
  m->status = 0;
  m->defaultDescending = 0;
  m->levelSeparator = ' ';
  m->defaultOrder = QOR_ORDER_INTERNAL_FORMATTED;
  m->defaultParam = 0;
  m->defaultMissingIsLevel = 0;
  m->defaultRef = QOR_REF_NONE;
  ExtraVariableProvider* extra = m->extraVariables;

  int32_t contListCount = 0;
  const int32_t* contItems = listItems(lists, contListIndex, &contListCount);
  if (contListIndex >= 0 || (extra && extra->contCount > 0)) {
    int32_t extraCount = extra ? extra->contCount : 0;
    m->contCount = contListCount + extraCount;
    m->contVars = static_cast<LevelizeClassVar*>(
        zalloc(pool, (int64_t)sizeof(LevelizeClassVar) * (m->contCount > 0 ? m->contCount : 1)));
    // Listed variables come first and extra ones follow, which is why the list count serves as the
    // base for extra-variable codes.
    for (int32_t k = 0; k < contListCount; k++) m->contVars[k].hostVar = describe(ds, contItems[k]);
    for (int32_t k = 0; k < extraCount; k++)
      extra->lookup(extra->contContext, ds, &m->contVars[contListCount + k], k);
  }

  int32_t classListCount = 0;
  const int32_t* classItems = listItems(lists, classListIndex, &classListCount);
  if (classListIndex >= 0 || (extra && extra->classCount > 0)) {
    // Only data-set variables are read (a procedure's program computes the others).
    if (classListCount > 0) {
      int32_t* read = static_cast<int32_t*>(zalloc(pool, 4 * (int64_t)classListCount));
      int32_t n = 0;
      for (int32_t k = 0; k < classListCount; k++)
        if (classItems[k] > 0) read[n++] = classItems[k];
      // The read list holds the positive numbers alone, but classVars below keeps an entry for
      // each listed item, so positions match the original list.
      if (n > 0) xffile(ds, 70, read, n);
      release(pool, read);
    }
    int32_t extraCount = extra ? extra->classCount : 0;
    m->classCount = classListCount + extraCount;
    m->maxFormatWidth = 0;
    m->totalFormatWidth = 0;
    m->classVars = m->classCount > 0 ? static_cast<LevelizeClassVar*>(
                                           zalloc(pool, (int64_t)sizeof(LevelizeClassVar) * m->classCount))
                                     : nullptr;
    for (int32_t k = 0; k < m->classCount; k++) {
      LevelizeClassVar* v = &m->classVars[k];
      v->orderCode = QOR_ORDER_UNSET;
      v->paramCode = m->defaultParam;
      v->missingIsLevel = m->defaultMissingIsLevel;
      v->refLevel = m->defaultRef;
      v->descending = m->defaultDescending;
      v->cprefix = -1;
      v->lprefix = -1;
      if (k < classListCount) v->hostVar = describe(ds, classItems[k]);
      else extra->lookup(extra->classContext, ds, v, k - classListCount);
      v->formatWidth = formattedWidth(m, v->hostVar);
      // Offsets are running sums of the widths: widths 8, 12 and 16 give offsets 0, 8 and 20, a
      // total of 36 and a maximum of 16.
      v->bufferOffset = m->totalFormatWidth;
      m->totalFormatWidth += v->formatWidth;
      if (v->formatWidth > m->maxFormatWidth) m->maxFormatWidth = v->formatWidth;
    }
  }

  // Must come before zlevmodef, which reads eftStatements and efts to count and expand effects. A
  // nonzero code returns before any effect is built.
  if (!m->effectStatementsDone) {
    int32_t rc = zlevProcessEffectStatements(m, ds);
    if (rc != 0) return rc;
  }
  return zlevmodef(m, ds, lists, effectListIndex, contListCount, noIntercept, fixedLevels);
}

// Fills a single record from the caller's pool. Constructed references stay at the first eft of
// their statement: no expansion, no generated name and no combined class list.
void zlevktlAddLater(LevelizeModel* m, LevelizeEffect* e, EffectSpec* parsed, MemPool* pool) {
  e->model = m;
  fillFromParsedEffect(e, parsed, pool);
  int32_t extraCont = m->extraVariables ? m->extraVariables->contCount : 0;
  // Subtracting the extra variables gives the position of the first one: 7 continuous variables
  // with 2 extra give base 5.
  if (extraCont > 0) mapExtraCodes(e, m->contCount - extraCont);
  takeConstructed(m, e, pool);
}

// Compares the four lists position by position, so A*B and B*A differ. Names play no part, and a
// null b counts as unequal.
int32_t zlevEqualKtlEfs(const EffectSpec* a, const EffectSpec* b) {
  if (!b) return 0;
  const EffectIndexList* la[4] = {&a->contVars, &a->crossVars, &a->nestVars, &a->nestvVars};
  const EffectIndexList* lb[4] = {&b->contVars, &b->crossVars, &b->nestVars, &b->nestvVars};
  for (int i = 0; i < 4; i++) {
    if (la[i]->count != lb[i]->count) return 0;
    if (la[i]->count && std::memcmp(la[i]->items, lb[i]->items, 4 * (size_t)la[i]->count) != 0) return 0;
  }
  return 1;
}

// Finds a run of adjacent matching records, since the records of an expansion lie side by side. An
// effect expanded to 3 records gives the index of the first and a count of 3 when selected is
// null.
int32_t zlevMatchKTLEfToEf(const EffectSpec* parsed, const LevelizeModel* m, const int32_t* selected,
                           int32_t* first, int32_t* count) {
  *first = -1;
  *count = 0;
  for (int32_t i = 0; i < m->effectCount; i++) {
    const LevelizeEffect& e = m->effects[i];
    bool match;
    if (e.parsedEffect) {
      match = zlevEqualKtlEfs(parsed, e.parsedEffect) == 1;
    } else {
      // Records without a parsed effect, such as the intercept, match on the exact name, case
      // included.
      const char* n = e.baseName ? e.baseName : e.name;
      match = n && parsed->name && parsed->nameLength >= 0 && (int32_t)std::strlen(n) == parsed->nameLength &&
              std::memcmp(n, parsed->name, (size_t)parsed->nameLength) == 0;
    }
    if (match) {
      // An original record, or a copy marked in selected, can start a run; meeting another such
      // record ends the current one. Unmarked copies just extend the count.
      if (!e.isCopy || (selected && selected[i] > 0)) {
        if (*first >= 0) break;
        *first = i;
      }
      (*count)++;
    } else if (*count > 0) {
      break;
    }
  }
  return *first >= 0 ? 1 : 0;
}

// Appends at the end, so class positions already stored in effects stay valid. The array itself
// moves, and pointers into the old one become stale. Numbers below 1 and variables already listed
// change nothing.
void zlevAddToClassList(QorDataSet* ds, LevelizeModel* m, int32_t* variableNumber) {
  int32_t v = *variableNumber;
  if (v < 1 || zlevPosOnClassList(m, v) >= 0) return;
  MemPool* pool = sessionPool();
  LevelizeClassVar* grown =
      static_cast<LevelizeClassVar*>(zalloc(pool, (int64_t)sizeof(LevelizeClassVar) * (m->classCount + 1)));
  if (m->classCount) std::memcpy(grown, m->classVars, sizeof(LevelizeClassVar) * (size_t)m->classCount);
  release(pool, m->classVars);
  LevelizeClassVar* r = &grown[m->classCount];
  r->hostVar = describe(ds, v);
  r->formatWidth = formattedWidth(m, r->hostVar);
  // The new variable takes the space after the existing widths, so earlier offsets do not shift.
  r->bufferOffset = m->totalFormatWidth;
  m->totalFormatWidth += r->formatWidth;
  if (r->formatWidth > m->maxFormatWidth) m->maxFormatWidth = r->formatWidth;
  m->classVars = grown;
  m->classCount++;
}

int32_t zlevPosOnClassList(const LevelizeModel* m, int32_t variableNumber) {
  for (int32_t k = 0; k < m->classCount; k++)
    if (m->classVars[k].hostVar && m->classVars[k].hostVar->number == variableNumber) return k;
  return -1;
}

int32_t zlevIsOnClassList(const LevelizeModel* m, int32_t n, const int32_t* numbers) {
  for (int32_t k = 0; k < n; k++)
    if (zlevPosOnClassList(m, numbers[k]) >= 0) return 1;
  return 0;
}

// On return, positions holds the place of each positive number. In numbers, only new character
// variables remain positive, and their presence makes the result 1; variables found already or
// added as numeric are set to 0.
int32_t zlevAddContVars(QorDataSet* ds, LevelizeModel* m, int32_t n, int32_t* numbers, int32_t* positions) {
  int32_t fresh = 0;
  for (int32_t k = 0; k < n; k++) {
    if (numbers[k] <= 0) continue;
    int32_t at = -1;
    for (int32_t c = 0; c < m->contCount && at < 0; c++)
      if (m->contVars[c].hostVar && m->contVars[c].hostVar->number == numbers[k]) at = c;
    // A variable listed twice among the new ones takes its first position.
    for (int32_t j = 0; j < k && at < 0; j++)
      if (numbers[j] == numbers[k] && positions[j] >= m->contCount) at = positions[j];
    if (at >= 0) {
      positions[k] = at;
      numbers[k] = 0;
    } else {
      positions[k] = m->contCount + fresh++;
    }
  }
  // With nothing new the array is not reallocated, and pointers into it remain valid.
  if (fresh == 0) return 0;
  MemPool* pool = sessionPool();
  LevelizeClassVar* grown =
      static_cast<LevelizeClassVar*>(zalloc(pool, (int64_t)sizeof(LevelizeClassVar) * (m->contCount + fresh)));
  if (m->contCount) std::memcpy(grown, m->contVars, sizeof(LevelizeClassVar) * (size_t)m->contCount);
  release(pool, m->contVars);
  int32_t result = 0;
  for (int32_t k = 0; k < n; k++) {
    if (numbers[k] <= 0) continue;
    LevelizeClassVar* r = &grown[positions[k]];
    r->hostVar = describe(ds, numbers[k]);
    if (r->hostVar->type == QOR_VAR_CHARACTER) result = 1;
    else numbers[k] = 0;
  }
  m->contVars = grown;
  m->contCount += fresh;
  return result;
}

// Works in place, dropping -1 entries and keeping the first of each repeated value in order: {3,
// -1, 3, 5} returns 2 with 3 and 5 in front. Entries past the returned count are leftovers.
int32_t zlevEliminateListDups(int32_t* list, int32_t n) {
  int32_t kept = 0;
  for (int32_t k = 0; k < n; k++) {
    if (list[k] == -1) continue;
    bool seen = false;
    for (int32_t j = 0; j < kept && !seen; j++) seen = list[j] == list[k];
    if (!seen) list[kept++] = list[k];
  }
  return kept;
}
