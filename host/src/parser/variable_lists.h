// Expansion of variable-list shorthands against a data set: x1-x5, a--d,
// a-NUMERIC-d, a-CHARACTER-d, prefix x:, _NUMERIC_, _CHARACTER_, _ALL_.
#pragma once
#include <string>
#include <vector>

#include "parser/parse_env.h"

namespace qor::host::parser {

enum : int {
  LIST_NUMBERED = 2, LIST_POSITIONAL = 3, LIST_NUMERIC_RANGE = 4, LIST_CHARACTER_RANGE = 5,
  LIST_PREFIX = 6, LIST_NUMERIC = 7, LIST_CHARACTER = 8, LIST_ALL = 9,
};

enum class ListError { None, NoDataSet, NotFound, BadRange, TooLong, Empty };

// The names of a numbered range x1-x5, in the order written (stem as in first).
ListError numberedNames(const std::string& first, const std::string& last,
                        std::vector<std::string>* out);

// first/last are the two names of a range (kinds 2 to 5) or the prefix (6).
// Variable numbers (1-based) go to *out; *missing names the variable not found.
ListError expandVariableList(const ParserDataHooks& h, void* ds, int kind, const std::string& first,
                             const std::string& last, std::vector<int32_t>* out, std::string* missing);

}  // namespace qor::host::parser
