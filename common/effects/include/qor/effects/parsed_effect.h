// One parsed term of an effect list, and the integer lists it is made of.
#pragma once
#include <cstdint>

// Entry codes of the lists:
//   0 or more          position in the continuous list (contVars) or the CLASS
//                      list (crossVars, nestVars, nestvVars)
//   -2 - j             the j-th name that is not a data-set variable
// (A step's lists of variables may also hold the code of a variable that its
// programming statements compute, qorCmpIsComputedCode.)
//   -10000000 - j      the j-th constructed-effect (EFFECT statement) name
enum : int32_t {
  QOR_EFFECT_UNKNOWN_NAME_BASE = -2,
  QOR_EFFECT_CONSTRUCTED_BASE = -10000000,
};

struct EffectIndexList {
  int32_t count;     // entries in use
  int32_t capacity;  // entries allocated (0: nothing allocated); grows 10, then doubling
  int32_t* items;
};

// Fixed-value nesting texts, one 16-byte blank-padded entry per nestvVars entry.
struct EffectValueList {
  int32_t count;
  int32_t capacity;
  char (*items)[16];
};

struct EffectSpec {
  EffectSpec* next;          // next effect of the chain the record is on
  EffectIndexList contVars;  // continuous entries
  EffectIndexList crossVars; // crossed CLASS entries and constructed-effect entries
  EffectIndexList nestVars;  // nesting CLASS entries, A(B C)
  EffectIndexList nestvVars; // nesting variables with a fixed value
  EffectValueList nestvValues;
  int32_t workIndex;         // list position of the nesting variable handled last
  int32_t kind;              // 0 for an ordinary term
  char* name;                // display name, NUL-terminated
  int32_t nameLength;        // bytes of the name; -1 means no name
};
