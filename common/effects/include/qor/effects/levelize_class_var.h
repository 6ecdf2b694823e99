// One CLASS variable of a model; continuous variables use the same record.
#pragma once
#include <cstdint>

#include "qor/dataset.h"

// Unformatted value of one level: a double for numeric variables, the text of
// a character value (with its length) otherwise.
struct LevelizeLevelValue {
  union {
    double number;
    const char* text;
  };
  int64_t length;
};
static_assert(sizeof(LevelizeLevelValue) == 16, "level values are 16-byte entries");

// ORDER letters.
enum : int32_t {
  QOR_ORDER_UNSET = 'U', QOR_ORDER_INTERNAL_FORMATTED = 'M', QOR_ORDER_FREQ = 'F',
  QOR_ORDER_DATA = 'D', QOR_ORDER_INTERNAL = 'I', QOR_ORDER_X = 'X', QOR_ORDER_Y = 'Y',
  QOR_ORDER_Z = 'Z',
};
// Reference-level codes.
enum : int32_t { QOR_REF_NONE = -2, QOR_REF_LAST = -1, QOR_REF_TEXT = -3 };
// Range kinds of continuous variables.
enum : int32_t { QOR_RANGE_NONE = 0, QOR_RANGE_CONSTANT = 1, QOR_RANGE_VARYING = 2 };

struct LevelizeClassVar {
  QorVarDesc* hostVar;        // the data set's description of the variable (number, name, ...)
  union {
    int32_t levelCount;       // CLASS: levels, 0 until the pass collected them
    int32_t rangeKind;        // continuous: 0 no nonmissing value, 1 constant, 2 varying
  };
  char** levelTexts;          // per level: formatWidth bytes, blank-padded, level order
  char** sortedTexts;         // the level texts sorted by formatted value
  int32_t* levelIndex;        // per position of sortedTexts, the level index
  int32_t formatWidth;
  int32_t labelWidth;
  int32_t rawLabelWidth;
  int32_t bufferOffset;       // offset in the formatted-value buffer of one observation
  int32_t orderCode;          // ORDER letter, 'U' when not given
  int32_t keepLeadingBlanks;
  int32_t truncWarned;
  int32_t truncMsgCatalog;    // 0: catalog 172
  int32_t truncMsgNumber;     // 0: number 14
  int32_t paramCode;          // parameterization 0..10
  int32_t missingIsLevel;
  int32_t multimemberMember;
  char* refText;              // reference value as text (refLevel -3)
  int32_t refLevel;           // -2 none, -1, -3 text; the pass resolves it to a level
  int32_t savedRef;           // refLevel as the procedure set it
  int32_t optionsGiven;
  int32_t descending;
  int32_t orderChanged;       // set when ORDER=formatted sorted a numeric variable by value
  int32_t cprefix;            // -1: default rule
  int32_t lprefix;            // -1: default rule
  int32_t omitFromLabels;
  double* codingMatrix;       // orthogonal parameterizations, levelCount rows
  LevelizeLevelValue* levelValues;
  // Continuous variables: midrange and half range, set by the pass.
  double center;
  double halfRange;
  // A hash of sortedTexts made with them (null when none serves): the
  // lookup's fast path, checked against the arrays it was built over.
  void* textLookup;
};
