// The parse context of the effect lists of one statement, or of a group of
// statements that share one chain of distinct effects.
#pragma once
#include <cstdint>

#include "qor/dataset.h"
#include "qor/effects/parsed_effect.h"
#include "qor/parsed_statement.h"

// Statement modes of the begin-list event.
enum : int32_t { QOR_EFFECT_MODE_NEW = 0, QOR_EFFECT_MODE_EXISTING = 1 };
// Values of randomMarker.
enum : int32_t { QOR_EFFECT_RANDOM = 1, QOR_EFFECT_REPEATED = 2 };
enum : int32_t { QOR_EFFECT_OPERATOR_KINDS = 9 };

// Replace the data-set look-ups: variable number of a name (0 when absent), and
// the description of a variable number (0 when found).
typedef int32_t (*EffectNameLookupHook)(const char* name, int32_t length);
typedef int32_t (*EffectVariableInfoHook)(int32_t number, QorVarDesc* desc);

struct EffectParseContext {
  int32_t nameLimit;             // longest display name in columns (NAMELEN, 20)
  int32_t defaultList;           // step list that receives names found on neither list (1)
  int32_t mode;                  // 0 new effects may be made, 1 all must be in the chain
  int32_t needEffectStatement;   // continuous terms need an EFFECT statement in the step
  EffectSpec* current;           // the term being parsed
  EffectSpec* barHead;           // terms of the group being parsed
  EffectSpec** barTail;          // link that receives the next term; starts at &barHead
  EffectSpec* chainHead;         // distinct effects
  EffectSpec** chainTail;        // starts at &chainHead
  int32_t allowUnknownNames;
  int32_t unknownNameCount;
  char** unknownNames;           // NUL-terminated, in order of first use
  int32_t effectNamesReady;
  int32_t effectNameCount;
  char** effectNames;            // names of the step's EFFECT statements
  int32_t barLimit;              // @n of the group; 0 no limit
  int32_t savedListCount;        // continuous list count when the list began
  int32_t event;                 // event being handled
  int32_t operatorCounts[QOR_EFFECT_OPERATOR_KINDS];
  int32_t randomMarker;          // 1 RANDOM, 2 REPEATED, else 0
  EffectNameLookupHook nameLookupHook;
  EffectVariableInfoHook variableInfoHook;
  // Token of a name followed by ":" and the token after the "*" that follows
  // the current term variable; a null text means none.
  TokenRecord prefixToken;
  TokenRecord afterStarToken;
  double chainCount;             // effects checked against the chain limit
};
