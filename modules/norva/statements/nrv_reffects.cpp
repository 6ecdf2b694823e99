// Effect models of RANDOM, REPEATED and LOCAL=: they share the fixed model's
// variables, so the levelization of any of them uses the same CLASS levels.
#include "statements/nrv_reffects.h"

#include <cstring>

#include "qor/effects/levelize_handle.h"
#include "qor/effects/model_building.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "state/subject_effect_list.h"
#include "statements/stmt_access.h"

namespace {

// A size of zero or less becomes one byte, so an empty request still gets a block. It is also
// handed to zlevAppendEffects as its allocator.
void* stepAlloc(int64_t size) {
  void* p = vmalcp_handler(qorGcb()->sessionPool, size > 0 ? size : 1, 0x3006);
  if (!p) qorOutOfMemory();
  std::memset(p, 0, (size_t)(size > 0 ? size : 1));
  return p;
}

// Copies bytes, so T must be a plain type. Entries past oldCount are zero, and the old block is
// not freed here.
template <class T>
T* grow(T* old, int32_t oldCount, int32_t newCount) {
  T* fresh = static_cast<T*>(stepAlloc((int64_t)sizeof(T) * newCount));
  if (old && oldCount > 0) std::memcpy(fresh, old, sizeof(T) * (size_t)oldCount);
  return fresh;
}

// In REPEATED the length of this list is the number of residual effects to add.
const int32_t kResidualItemsSlot = 7;

// The variables the effect models share with the fixed model: the fixed
// model's pass collects the group's levels, the others use them.
void shareVariables(LevelizeModel* m, const LevelizeModel* fixed) {
  if (!fixed) return;
  // Counts and array pointers are copied together and the arrays stay shared, so a change to an
  // array through one model shows in the others.
  m->classCount = fixed->classCount;
  m->classVars = fixed->classVars;
  m->contCount = fixed->contCount;
  m->contVars = fixed->contVars;
  m->maxFormatWidth = fixed->maxFormatWidth;
  m->totalFormatWidth = fixed->totalFormatWidth;
  m->maxEffectNameLength = fixed->maxEffectNameLength;
  m->formatWidthOption = fixed->formatWidthOption;
  m->defaultOrder = fixed->defaultOrder;
  m->defaultRef = fixed->defaultRef;
  m->levelSeparator = fixed->levelSeparator;
  m->eftCount = fixed->eftCount;
  m->efts = fixed->efts;
  m->eftStatements = fixed->eftStatements;
  m->effectStatementsDone = 1;
}

// Grows the effect array by k records, keeping the present ones; the array
// keeps one spare record in front, as the model builder makes it.
bool isIntercept(const LevelizeEffect* e) {
  // The two counts matter: an effect built on a variable that happens to be called Intercept has a
  // class or continuous variable and does not match.
  return e->name && std::strcmp(e->name, "Intercept") == 0 && e->classCount == 0 && e->contCount == 0;
}

// One entry of a SUBJECT= or GROUP= list.
void addEntry(SubjectEffectList* list, int32_t effectIndex, int32_t statementIndex) {
  // Both index arrays grow by one per entry and hold 16-bit values.
  int32_t n = list->count;
  list->effectIndex = grow(list->effectIndex, n, n + 1);
  list->statementIndex = grow(list->statementIndex, n, n + 1);
  list->effectIndex[n] = (int16_t)effectIndex;
  list->statementIndex[n] = (int16_t)statementIndex;
  list->count = n + 1;
  // One zeroed block serves two arrays: with three entries, integers 0 to 2 are continuous and 3
  // to 5 are levelCount. It is made anew for each entry without copying, so values may be filled
  // in only after the last entry is added.
  int32_t* block = static_cast<int32_t*>(stepAlloc(8 * (int64_t)list->count));
  list->continuous = block;
  list->levelCount = block + list->count;
}

EffectSpec* const* effectsOf(const ParsedStatement* s, int slot) {
  const OptionSlot* o = qorStatementSlot(s, slot);
  // Anything but a written list gives null, so test the result or the list count before indexing.
  return o && o->present && o->isList ? static_cast<EffectSpec* const*>(o->items) : nullptr;
}

// The fixed model, which the effect models share variables with.
LevelizeModel* fixedOf(LevelizeHandle* h) { return h ? h->model : nullptr; }

}  // namespace

LevelizeModel* nrvNewEffectModel() {
  LevelizeModel* m = static_cast<LevelizeModel*>(stepAlloc(sizeof(LevelizeModel)));
  m->flags = QOR_LEV_NO_NAMES | QOR_LEV_NO_STANDARDIZE;
  return m;
}

SubjectEffectList* nrvNewEffectList() {
  return static_cast<SubjectEffectList*>(stepAlloc(sizeof(SubjectEffectList)));
}

// Works out how many effects the statement needs, appends them in one go, then fills them in
// order: listed, residual, subject, group. Calls for one pair of lists must come with j rising
// from 1 without gaps, since blocksPerStatement is extended from j - 1 entries to j.
void REffects(LevelizeModel* m, LevelizeHandle* levelizer, const char* keyword, ParsedStatement* s,
              SubjectEffectList* subjects, SubjectEffectList* groups, int32_t j) {
  const bool repeated = std::strncmp(keyword, "REPEAT", 6) == 0;
  const int32_t e = nrvListCount(s, 1);
  int32_t r = repeated ? nrvListCount(s, kResidualItemsSlot) : 0;
  // A RANDOM statement needs effects; a REPEATED one falls back on residual effects. With two in
  // slot 7 and bit 19 set, r is 3. Without slot 7, a given type makes it 1, or 2 with bit 19.
  // Local effects alone leave it 0, or 1 with bit 19, and with none of these it is 1.
  if (e == 0) {
    if (!repeated) {
      xpmlog(337, 324, "RANDOM");
      xexit(QOR_RC_SYNTAX, 0);
    }
    const bool pom = nrvBit(s, 19) != 0;
    const bool typeGiven = nrvHas(s, 4);
    const bool localEffects = nrvListCount(s, 16) || nrvListCount(s, 18) || nrvListCount(s, 20);
    if (r != 0) r += pom;
    else if (typeGiven) r = 1 + pom;
    else if (localEffects) r = pom ? 1 : 0;
    else r = 1;
  }
  const int32_t nSubject = nrvListCount(s, 2), nGroup = nrvListCount(s, 3);
  if (nSubject > 1 || nGroup > 1) {
    xpmlog(337, 325, nSubject > 1 ? "SUBJECT=" : "GROUP=");
    xexit(QOR_RC_SYNTAX, 0);
  }
  // True once per model, so variables are shared once and the no-intercept flag is set only at the
  // start.
  const bool first = m->effectCount == 0 && j == 1;
  if (first) shareVariables(m, fixedOf(levelizer));
  LevelizeEffect* at = zlevAppendEffects(m, e + r + nSubject + nGroup, stepAlloc);

  EffectSpec* const* listed = effectsOf(s, 1);
  bool intercept = false;
  for (int32_t k = 0; k < e && listed; k++) {
    zlevEffectFromParsed(m, &at[k], listed[k]);
    if (isIntercept(&at[k])) intercept = true;
  }
  // An intercept in any statement clears the flag for the whole model, and a later statement
  // without one does not set it again.
  if (intercept) m->flags &= (uint8_t)~QOR_LEV_NO_INTERCEPT;
  else if (first) m->flags |= QOR_LEV_NO_INTERCEPT;
  for (int32_t k = 0; k < r; k++) {
    LevelizeEffect* x = &at[e + k];
    // Eight letters and the terminating zero, which the allocation has already supplied.
    x->name = static_cast<char*>(stepAlloc(9));
    std::memcpy(x->name, "Residual", 8);
    x->model = m;
  }
  int32_t next = e + r;
  if (nSubject) {
    zlevEffectFromParsed(m, &at[next], effectsOf(s, 2)[0]);
    // effectCount already includes the appended effects. With 5 before and 2 listed, a subject and
    // a group it is 9, giving index 7 for the subject and 8 for the group.
    addEntry(subjects, m->effectCount - nGroup - 1, j - 1);
    next++;
  }
  if (nGroup) {
    zlevEffectFromParsed(m, &at[next], effectsOf(s, 3)[0]);
    addEntry(groups, m->effectCount - 1, j - 1);
  }
  subjects->statementCount = groups->statementCount = (int16_t)j;
  groups->blocksPerStatement = grow(groups->blocksPerStatement, j - 1, j);
  const int code = nrvHas(s, 4) ? (int)nrvNum(s, 4, 1) : 1;
  // A type code other than 1 treats the statement's effects as one block; otherwise each listed or
  // residual effect is its own, so three effects without a type give 3.
  groups->blocksPerStatement[j - 1] = nrvHas(s, 4) && code != 1 ? 1 : e + r;
}

// Fills the model passed in and returns the same pointer, so callers can create and fill it in one
// expression.
LevelizeModel* LEffects(LevelizeModel* m, LevelizeHandle* levelizer, ParsedStatement* s, int32_t slot) {
  shareVariables(m, fixedOf(levelizer));
  if (slot == 0) return m;
  const int32_t n = nrvListCount(s, slot);
  if (n == 0) {
    xpmlog(337, 324, "LOCAL");
    xexit(QOR_RC_SYNTAX, 0);
  }
  LevelizeEffect* at = zlevAppendEffects(m, n, stepAlloc);
  EffectSpec* const* listed = effectsOf(s, slot);
  for (int32_t k = 0; k < n; k++) zlevEffectFromParsed(m, &at[k], listed[k]);
  return m;
}
