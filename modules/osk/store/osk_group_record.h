// The description of one stored group of fitted objects within a BY group:
// a title and label, and either a named column entry or a list of variables
// with their values.
#pragma once
#include <cstdint>

struct QorVarDesc;

// The value of one group variable: the number of a numeric variable, or the
// text pointer and length of a character one.
struct OskGroupValue {
  union {
    double number;
    const char* text;
  };
  int32_t length;
  int32_t pad;
};
static_assert(sizeof(OskGroupValue) == 16, "group values are 16-byte entries");

struct OskGroupRecord {
  const char* title;
  const char* label;
  int32_t titleLength;       // 0: none
  int32_t labelLength;       // 0: none
  int32_t varCount;
  int16_t flag1;             // tables show the title
  int16_t flag2;             // tables carry the group's columns
  char colName[32];          // NUL-terminated
  char* colEntry;
  int32_t colEntryLength;
  char kindMarks[27];        // per object kind, '1' when read from the group's own items
  QorVarDesc** varDescs;     // by stored position
  OskGroupValue** varValues;
};
