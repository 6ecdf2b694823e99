// The effect-list parser: parse contexts, effect chains and the callback that
// the host statement parser calls at the effect actions of a grammar.
#pragma once
#include <cstdint>

#include "qor/effects/effect_parse_context.h"
#include "qor/effects/parsed_effect.h"
#include "qor/parsed_statement.h"

// Events of the parse callback.
enum : int16_t {
  QOR_EFEV_BEGIN_TERM = 0, QOR_EFEV_ADD_VARIABLE = 1, QOR_EFEV_ADD_NESTED = 2,
  QOR_EFEV_ADD_TERM = 4, QOR_EFEV_CLOSE_BAR_ITEM = 5, QOR_EFEV_CLOSE_GROUP = 6,
  QOR_EFEV_BEGIN_LIST = 7, QOR_EFEV_EFFECT_STATEMENT_FLAG = 8, QOR_EFEV_COUNT_OPERATOR = 10,
  QOR_EFEV_CLASS_STATEMENT = 11, QOR_EFEV_SET_LIMIT = 12, QOR_EFEV_EFFECT_STATEMENT = 14,
};
// Operator kinds of event 10.
enum : int32_t {
  QOR_EFOP_BAR = 0, QOR_EFOP_NUMBERED = 1, QOR_EFOP_POSITIONAL = 2, QOR_EFOP_NUMERIC_RANGE = 3,
  QOR_EFOP_CHARACTER_RANGE = 4, QOR_EFOP_PREFIX = 5, QOR_EFOP_NUMERIC = 6, QOR_EFOP_CHARACTER = 7,
};
// List types of FindListElem and InsertElemInList.
enum : int32_t {
  QOR_EFLIST_CONT = 1, QOR_EFLIST_CROSS = 2, QOR_EFLIST_NEST = 3, QOR_EFLIST_NESTV = 4,
  QOR_EFLIST_UNKNOWN = 5, QOR_EFLIST_CONSTRUCTED = 6,
};

// Contexts and the callback.
EffectParseContext* zefprsi(int32_t nameLimit, int32_t defaultList);
EffectParseContext* zefprss(int32_t nameLimit, int32_t defaultList, EffectParseContext* context);
int32_t zefprsf(StatementParseState* state);
void zeffect(StatementParseState* state, TokenRecord* token, ParseActionRecord* action);

// Effect records and chains.
EffectSpec* zefNewEffect(EffectParseContext* context);  // zero-filled, with its name buffer
void zeffre(EffectSpec** link, EffectSpec* effect);
void InsertElemInList(int32_t code, EffectSpec* effect, int32_t listType, const char* valueText);
int32_t EqualEffects(const EffectSpec* a, const EffectSpec* b, int32_t flag, int32_t* result);
int32_t FindListElem(int32_t variable, int32_t defaultList, int32_t* position, int32_t constructed);
void AddEffToList(ParsedStatement* statement, int32_t slot, EffectSpec* effect);
void TruncDfltList(EffectSpec* effect, int32_t position, int32_t variable);
int32_t MaxCharWidth();

// Bar groups.
int32_t AddBarEffects();

// Names and the debug listing.
void FillEffName(EffectSpec* effect);
void PrintEffect(const EffectSpec* effect);
