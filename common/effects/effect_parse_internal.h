// Helpers shared by the effect-list parser's files.
#pragma once
#include <cstdint>

#include "qor/effects/effect_parser.h"
#include "qor/mempool.h"

namespace qor::effects {

constexpr int32_t kCountLimit = 2147483647;

MemPool* sessionPool();
// The step list k (1 continuous, 2 CLASS) of the procedure statement, or null.
OptionSlot* stepList(StatementParseState* state, int32_t k);
int32_t stepListCount(StatementParseState* state, int32_t k);
const int32_t* stepListItems(StatementParseState* state, int32_t k);
// The name of a data-set variable (from the context's hook or the data set):
// its length, 0 when unknown. name receives at most 32 bytes.
int32_t variableName(EffectParseContext* ctx, StatementParseState* state, int32_t number, char* name,
                     int32_t* type);
// The text of an entry of an effect's lists (list type of InsertElemInList).
int32_t entryName(EffectParseContext* ctx, StatementParseState* state, int32_t code, int32_t listType,
                  char* name, const char** text);
// Continuous, crossed and nested entries together.
int32_t termEntryCount(const EffectSpec* e);
// Some statement of the step is named EFFECT (first six bytes, any case).
bool stepHasEffectStatement(StatementParseState* state);
// Ends the step with 174/21 when count has reached the limit.
void checkCountLimit(double count);
// The "ADDEFF:" lines of the debug listing.
void debugAddEffHeader(const EffectSpec* term, EffectSpec* const* head, EffectSpec** const* tail);
void debugLine(const char* text);
void debugName(const EffectSpec* e);
// Looks a term up in a chain: the first equal effect or null; *passed the
// effects compared before it (all of them when none is equal).
EffectSpec* searchChain(EffectSpec* head, const EffectSpec* term, bool debug, double* passed);
// Releases a term that was current/ on no chain.
void releaseTerm(EffectSpec* e);

}  // namespace qor::effects
