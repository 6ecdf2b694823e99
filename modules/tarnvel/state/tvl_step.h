// Small services of the statement parser: step memory, the return code and
// the exit of a failed step, the option readers of parsed statements.
#pragma once
#include <cstdint>
#include <cstring>

#include "qor/parsed_statement.h"

struct TvlProcState;

// Zeroed memory for the step; a failed allocation ends the step with 1016.
void* tvlStepAlloc(int64_t size);
template <class T>
T* tvlNew(int64_t count = 1) {
  return static_cast<T*>(tvlStepAlloc((int64_t)sizeof(T) * (count > 0 ? count : 1)));
}
// Raises the step's return code (never lowers it).
void tvlRaise(TvlProcState* s, int32_t code);
// Ends the step with the code (raised over the one already reached).
[[noreturn]] void tvlStop(TvlProcState* s, int32_t code);
// The failure codes that depend on BY variables: 1008, 1012 or 1020 without
// them, 108, 112 or 120 with them.
int32_t tvlGroupCode(const TvlProcState* s, int32_t withoutBy);
// The name of distribution code dist as messages write it ("binomial").
const char* tvlDistributionName(int32_t dist, char* buffer, int64_t size);

// Option readers.
inline bool tvlBit(const ParsedStatement* s, int k) { return s && qorStatementBit(s, k); }
inline bool tvlHas(const ParsedStatement* s, int k) {
  const OptionSlot* o = qorStatementSlot(s, k);
  return o && o->present && !o->isList;
}
inline double tvlNum(const ParsedStatement* s, int k, double absent) {
  const OptionSlot* o = qorStatementSlot(s, k);
  return o && o->present && !o->isList && o->form == QOR_SLOT_NUMBER ? o->value : absent;
}
inline const char* tvlText(const ParsedStatement* s, int k) {
  const OptionSlot* o = qorStatementSlot(s, k);
  return o && o->present && !o->isList && o->form == QOR_SLOT_TEXT ? static_cast<const char*>(o->items) : nullptr;
}
inline void* tvlRef(const ParsedStatement* s, int k) {
  const OptionSlot* o = qorStatementSlot(s, k);
  return o && o->present && !o->isList && o->form == QOR_SLOT_DATASET ? o->ref : nullptr;
}
inline int32_t tvlCount(const ParsedStatement* s, int k) {
  const OptionSlot* o = qorStatementSlot(s, k);
  return o && o->present && o->isList ? o->list.count : 0;
}
inline bool tvlListGiven(const ParsedStatement* s, int k) {
  const OptionSlot* o = qorStatementSlot(s, k);
  return o && o->present && o->isList;
}
// Element i of a list of numbers or codes, as a double.
double tvlItem(const ParsedStatement* s, int k, int32_t i);
template <class T>
T* const* tvlPointers(const ParsedStatement* s, int k) {
  const OptionSlot* o = qorStatementSlot(s, k);
  return o && o->present && o->isList ? static_cast<T* const*>(o->items) : nullptr;
}
// The statement's keyword begins with word.
inline bool tvlKeyword(const ParsedStatement* s, const char* word) {
  return s && std::strncmp(s->keyword, word, std::strlen(word)) == 0;
}
// Number of the step's statements whose keyword begins with name (compared
// over the name's length); the last of them goes to *statement, which stays
// as it is when none matches.
int32_t tvlfst(const char* name, ParsedStatement** statement);
// The step's first parsed statement (the procedure statement).
ParsedStatement* tvlFirstStatement();
// Fills n ints with value.
void tvlfil(int32_t value, int32_t* array, int64_t n);
