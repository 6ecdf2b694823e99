// Types of the programming-statement compiler services: the compiler context
// a procedure allocates, the symbols of a program, symbol lists, and the
// records the step parse fills.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qor/grammar.h"
#include "qor/parsed_statement.h"

struct QorToken;
struct CompilerProgram;  // host-private: the symbol table and the kept statements

// A variable list of the step parse names a symbol that the program assigns
// (and that is not a variable of the data set) by a code at or below
// QOR_CMP_COMPUTED_BASE and above QOR_CMP_COMPUTED_BASE - QOR_CMP_COMPUTED_LIMIT
// (cmpsymn gives a symbol's code, cmpsymk the symbol of a code).
enum : int32_t { QOR_CMP_COMPUTED_BASE = -5000000, QOR_CMP_COMPUTED_LIMIT = 4000000 };
inline bool qorCmpIsComputedCode(int32_t v) {
  return v <= QOR_CMP_COMPUTED_BASE && v > QOR_CMP_COMPUTED_BASE - QOR_CMP_COMPUTED_LIMIT;
}

// One symbol of a program. The host owns the record; the procedure may set the
// flags byte and point the value at storage of its own (cmpsyma, cmplstg).
struct CmpSymbol {
  const char* name;    // 0: NUL-terminated, as first written
  int32_t length;      // 8: bytes of the name
  uint8_t type;        // 12: 'n' numeric, 'c' character
  uint8_t assigned;    // 13: the program assigns it
  uint8_t used;        // 14: the program or a statement refers to it
  uint8_t flags;       // 15: marks of the procedure
  int32_t variable;    // 16: variable number in the resolved data set, below 1 when computed
  int32_t size;        // 20: bytes of value storage
  void* value;         // 24: value storage (a double for numeric symbols)
  const struct CmpSymbolAttributes* attributes;  // 32: label and format, null when none was given
  // 40: the kind letter of a derivative symbol (cmpder): 'l' when the
  // derivative does not depend on the variable (the function is linear in
  // it), 'n' when it does; 0 for every other symbol.
  uint8_t derivativeKind;
  uint8_t pad[7];
};
static_assert(offsetof(CmpSymbol, variable) == 16, "symbol layout");
static_assert(offsetof(CmpSymbol, derivativeKind) == 40, "symbol layout");
static_assert(offsetof(CmpSymbol, value) == 24, "symbol layout");
static_assert(offsetof(CmpSymbol, attributes) == 32, "symbol layout");

// The label, format and declared length a program gives a symbol.
struct CmpSymbolAttributes {
  const char* label;
  int32_t labelLength;
  int32_t declaredLength;  // LENGTH of a character symbol; 0 none
  const char* formatName;  // as written, e.g. "BEST12." or "DOLLAR10.2"
  int32_t formatNameLength;
  int32_t formatWidth;     // 0: the width the name gives
  int32_t formatDecimals;
  int32_t pad;
};

// A symbol list: the count first, then the element array.
struct CmpSymbolList {
  int32_t count;       // 0
  int32_t capacity;    // 4
  CmpSymbol** items;   // 8
};

// A derivative record filled by cmpder: the derivatives of a list of
// functions with respect to a list of variables, function-major
// (list->items[f * variables->count + v]). A structural zero is the
// compiler's zero symbol and is not counted.
struct CmpDerivative {
  int32_t count;             // 0: the derivatives that are not structurally zero
  int32_t order;             // 4: the order code requested (101 to 303)
  CmpSymbolList* list;       // 8: the derivative symbols, the next order's input
  CmpSymbolList* functions;  // 16
  CmpSymbolList* variables;  // 24
};
static_assert(offsetof(CmpDerivative, list) == 8, "derivative record layout");

// A name of a program symbol that a MODEL or RANDOM statement uses.
struct CmpNameEntry {
  CmpNameEntry* next;
  const char* name;
  int32_t length;
  char tag[4];         // "MODE" or "RAND"
};

// The parse anchor: what cmppars leaves behind.
struct CmpParseAnchor {
  ParsedStatement* first;  // the parsed statements, the procedure statement first
  int32_t status;          // non-zero when a statement failed to parse
  int32_t failedStatements;
};

// The compiler context. The procedure allocates it (zero-filled) and sets the
// owner; cmpinit prepares the rest.
struct CmpContext {
  void* owner;                   // 0: back pointer to the procedure's state
  CompilerProgram* program;      // 8: host-private
  int32_t memoryError;           // 16: set when a symbol or list could not be stored
  int32_t compileError;          // 20: set when the program cannot be compiled
  const char* errorText;         // 24: the compiler's problem, or null
  CmpNameEntry* collectedNames;  // 32: names used by the last MODEL or RANDOM statement
  int32_t collectedCount;        // 40
  int32_t programStatements;     // 44: programming statements kept so far
  int32_t compilingGenerated;    // 48: the procedure is compiling generated text
  int32_t pad;
  uint8_t reserved[64];
};
static_assert(sizeof(CmpContext) == 120, "compiler context size");

// Called once, after the procedure statement, with the context as third argument.
typedef void* (*CmpOptionCallback)(void* reserved1, void* reserved2, CmpContext* context);
// Called at the start of every statement (programming statements included)
// with the first token; a negative result stops the parse.
typedef int32_t (*CmpStatementCallback)(CmpContext* context, QorToken* token);

enum : int32_t {
  QOR_CMP_MODULE_ID = 458900,  // wiinstl id of the compiler module "QORCMPA "
  QOR_CMP_NUMERIC = 110,       // type argument of cmpsyma: 'n'
  QOR_CMP_CHARACTER = 99,      // 'c'
};
