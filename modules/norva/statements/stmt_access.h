// Reading the options of a parsed statement: bits, slot values, keywords.
#pragma once
#include <cmath>
#include <cstring>

#include "qor/parsed_statement.h"

inline int16_t nrvBit(const ParsedStatement* s, int k) { return s && qorStatementBit(s, k) ? 1 : 0; }
// A value slot holding a number.
inline bool nrvHas(const ParsedStatement* s, int k) {
  const OptionSlot* o = qorStatementSlot(s, k);
  return o && o->present && !o->isList;
}
inline double nrvNum(const ParsedStatement* s, int k, double absent) {
  const OptionSlot* o = qorStatementSlot(s, k);
  return o && o->present && !o->isList && o->form == QOR_SLOT_NUMBER ? o->value : absent;
}
// Elements of a list slot (0 when the slot holds no list).
inline int32_t nrvListCount(const ParsedStatement* s, int k) {
  const OptionSlot* o = qorStatementSlot(s, k);
  return o && o->present && o->isList ? o->list.count : 0;
}
// A list slot the statement opened (an option given, even with an empty list).
inline bool nrvListGiven(const ParsedStatement* s, int k) {
  const OptionSlot* o = qorStatementSlot(s, k);
  return o && o->present && o->isList;
}
inline const double* nrvNumbers(const ParsedStatement* s, int k) {
  const OptionSlot* o = qorStatementSlot(s, k);
  return o && o->isList && o->present == QOR_LIST_NUMBERS ? static_cast<const double*>(o->items) : nullptr;
}
inline const int32_t* nrvCodes(const ParsedStatement* s, int k) {
  const OptionSlot* o = qorStatementSlot(s, k);
  return o && o->isList && (o->present == QOR_LIST_CODES || o->present == QOR_LIST_VARIABLES)
             ? static_cast<const int32_t*>(o->items) : nullptr;
}
// The statement's keyword begins with word.
inline bool nrvKeyword(const ParsedStatement* s, const char* word) {
  return s && std::strncmp(s->keyword, word, std::strlen(word)) == 0;
}
