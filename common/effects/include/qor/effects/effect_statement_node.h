// The parsed EFFECT statement: the node slot of every item and the bit of every
// option, as every procedure grammar with an EFFECT statement fills them.
//
// Presence: an item is present when its slot's present byte is nonzero (for a
// list it holds the list kind). Numbers are number slots; variables are variable
// lists (1-based variable numbers); knot and percentile values are number lists;
// texts are text slots, NUL-terminated, list.count their length without the NUL.
#pragma once
#include <cstdint>

#include "qor/parsed_statement.h"

enum : int32_t {
  QOR_EFST_NAME = 1,              // name list of the one effect name (as the parser needs it)
  QOR_EFST_TYPE = 2,              // 1 multimember .. 5 lag (QOR_EFT_*)
  QOR_EFST_VARIABLES = 3,         // variable list
  QOR_EFST_WEIGHTS = 4,           // variable list: multimember weights
  QOR_EFST_DEGREE = 5,            // spline degree (3)
  QOR_EFST_KNOT_MIN = 6,          // B-spline outer boundary ends (missing)
  QOR_EFST_KNOT_MAX = 7,
  QOR_EFST_KNOT_COUNT = 8,        // equal spacing / equally spaced percentiles (3)
  QOR_EFST_KNOT_LIST = 9,         // number list: values, fractions, full vector or percentiles
  QOR_EFST_BASIS = 10,            // 1 B-spline, 2 truncated power, 3 automatic (3)
  QOR_EFST_START_SCALE = 11,      // multiscale (0)
  QOR_EFST_END_SCALE = 12,        // multiscale (7)
  QOR_EFST_KNOT_METHOD = 13,      // 1 .. 6 (1)
  QOR_EFST_SEPARATOR = 14,        // text: details separator
  QOR_EFST_POLY_DEGREE = 15,      // (1)
  QOR_EFST_STD_FORM = 16,         // 0 .. 3 (3 when standardizing, else 0)
  QOR_EFST_PREFIX = 17,           // text: standardized-name prefix ("s_")
  QOR_EFST_POWER_TEXT = 18,       // text ("^")
  QOR_EFST_PRODUCT_TEXT = 19,     // text ("*")
  QOR_EFST_STD_METHOD = 20,       // 1 moments, 2 weighted moments, 3 range (3)
  QOR_EFST_POWER_LIMIT = 21,      // (the polynomial degree)
  QOR_EFST_LAG = 22,              // (1)
  QOR_EFST_WITHIN = 23,           // variable list
  QOR_EFST_PERIOD = 24,           // variable list of one
  QOR_EFST_ROLE = 25,             // variable list of one
  QOR_EFST_PERCENTILE_MODE = 26,  // 2: equally spaced percentiles (count in QOR_EFST_KNOT_COUNT)
  QOR_EFST_LAST_SLOT = 26,
};

// Option bits of the node.
enum : int32_t {
  QOR_EFST_BIT_DATA_BOUNDARY = 0,   // spline: boundary knots at the data limits
  QOR_EFST_BIT_NO_POLYNOMIAL = 1,   // spline: no polynomial part
  QOR_EFST_BIT_POWERS_ONLY = 2,     // spline: powers without the intercept
  QOR_EFST_BIT_DETAILS = 3,
  QOR_EFST_BIT_SPLIT = 4,
  QOR_EFST_BIT_SEPARATE = 5,
  QOR_EFST_BIT_NATURAL = 6,         // spline: natural cubic; lag: level numbers shown
  QOR_EFST_BIT_KEEP_MISSING = 7,    // multimember: keep observations with all members missing
  QOR_EFST_BIT_NORMALIZE = 8,       // multimember: weights divided by their sum
  QOR_EFST_BIT_POWER_FORM = 9,      // polynomial labels
  QOR_EFST_BIT_NO_PREFIX = 10,
  QOR_EFST_BIT_STANDARDIZE = 11,
  QOR_EFST_BIT_NO_SEPARATE = 12,
  QOR_EFST_BIT_NO_PRODUCT_TEXT = 13,
  QOR_EFST_BIT_NAME_PREFIX = 14,
  QOR_EFST_BIT_EXPANDED_FORM = 15,
};

inline const OptionSlot* qorEfstItem(const ParsedStatement* s, int32_t k) {
  const OptionSlot* sl = qorStatementSlot(s, k);
  return sl && sl->present ? sl : nullptr;
}
inline double qorEfstNumber(const ParsedStatement* s, int32_t k, double absent) {
  const OptionSlot* sl = qorEfstItem(s, k);
  return sl && !sl->isList && sl->form == QOR_SLOT_NUMBER ? sl->value : absent;
}
// Elements of a list item (variables: int32, numbers: double); 0 when absent.
inline int32_t qorEfstListCount(const ParsedStatement* s, int32_t k) {
  const OptionSlot* sl = qorEfstItem(s, k);
  return sl && sl->isList ? sl->list.count : 0;
}
inline const int32_t* qorEfstVariables(const ParsedStatement* s, int32_t k) {
  const OptionSlot* sl = qorEfstItem(s, k);
  return sl && sl->isList && sl->present == QOR_LIST_VARIABLES ? static_cast<const int32_t*>(sl->items) : nullptr;
}
inline const double* qorEfstNumbers(const ParsedStatement* s, int32_t k) {
  const OptionSlot* sl = qorEfstItem(s, k);
  return sl && sl->isList && sl->present == QOR_LIST_NUMBERS ? static_cast<const double*>(sl->items) : nullptr;
}
// A text item and its length with the terminating byte; null and 0 when absent.
inline const char* qorEfstText(const ParsedStatement* s, int32_t k, int32_t* lengthWithNul) {
  const OptionSlot* sl = qorEfstItem(s, k);
  if (!sl || sl->isList || sl->form != QOR_SLOT_TEXT) {
    *lengthWithNul = 0;
    return nullptr;
  }
  *lengthWithNul = sl->list.count + 1;
  return static_cast<const char*>(sl->items);
}
