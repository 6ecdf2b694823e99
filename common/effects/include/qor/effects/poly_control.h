// Control record of one polynomial EFFECT statement, shared by all its pieces.
#pragma once
#include <cstdint>

// Names used elsewhere for these fields:
//   statement item / option          field
//   ------------------------------   --------------------
//   polynomial degree                degree
//   power limit                      powerLimit
//   number of terms of each degree   termsPerDegree[k - 1]
//   their cumulative sums            cumulativeTerms[k - 1] (terms of degree <= k)
//   concatenated term lists          termVars
//   standardization form / method    standardizeForm / standardizeMethod
//   standardized values of the obs   standardizedValues
//   standardized-name prefix         prefix
//   label-style bits                 powerForm, expandedForm, noPrefix, noProductText, namePrefix

enum : uint8_t { QOR_STD_NONE = 0, QOR_STD_CENTER = 1, QOR_STD_SCALE = 2, QOR_STD_BOTH = 3 };
enum : uint8_t { QOR_STD_MOMENTS = 1, QOR_STD_MOMENTS_WEIGHTED = 2, QOR_STD_RANGE = 3 };

struct PolyControl {
  int32_t variableCount;
  int32_t degree;
  int32_t powerLimit;           // largest exponent of one variable in a term
  int32_t termCount;
  int32_t* termsPerDegree;      // degree entries
  int32_t* cumulativeTerms;     // degree entries: terms of degree 1 .. k
  // Terms in order, each the list of its variables (positions 0 .. variableCount - 1 in the
  // statement's list), a variable repeated for its exponent; a term of degree k has k entries.
  int32_t* termVars;
  // termStarts[(k - 1) * variableCount + j]: among the terms of degree k, the first whose first
  // variable is at or after j (termsPerDegree[k - 1] when none).
  int32_t* termStarts;
  uint8_t standardizeForm;      // QOR_STD_NONE .. QOR_STD_BOTH
  uint8_t standardizeMethod;    // QOR_STD_MOMENTS .. QOR_STD_RANGE
  double* centers;              // per variable, when the form centers
  double* scales;               // per variable, when the form scales
  double* standardizedValues;   // per variable, current observation, when standardizing
  char* prefix;                 // texts are NUL-terminated; lengths exclude the NUL
  int32_t prefixLength;
  char* powerText;
  int32_t powerTextLength;
  char* productText;
  int32_t productTextLength;
  uint8_t powerForm;
  uint8_t expandedForm;
  uint8_t noPrefix;
  uint8_t noProductText;
  uint8_t namePrefix;           // piece labels start with the effect name and "_"
};
