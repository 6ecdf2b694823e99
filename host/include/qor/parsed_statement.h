// The statement nodes the host parser builds, one per statement, and the
// records it shares with the callbacks of the modules.
//
// What the semantic actions of a grammar do (action type, arguments):
//   1  proc(d)        the statement is the procedure statement; slot d is its
//                     DATA= slot, which gets the host's default data set when
//                     the statement closes without one
//   2  continue       the statement stores into the procedure statement's node
//   3  open(n[,kw])   a new node with slots 0..n; its keyword is the spelling of
//                     terminal kw, else of the statement's first token ("$" dropped)
//   4  close          ends the node
//   5  bit(k)         sets option bit k
//   6  value(s[,k])   the last token into slot s: k 1 number (default), 2 number
//                     or name (a name sets kind 2), 5 text, 6 a name list of that
//                     one name (packed, read with zgetnmr)
//   7  append(s,k)    appends the last number (k 1) or text (k 5) to list s
//   8  list(s,k)      opens list s (k 1 int32 codes, 3 variables, 4 doubles,
//                     5 texts, 15 effects); reopening continues it; it becomes
//                     the open list
//   9  variable(c)    the last name is a variable of the look-up data set,
//                     appended to the open list (1-based number)
//   10 varlist(k)     expands a shorthand into the open list: 2 x1-x5, 3 a--d,
//                     4 a-NUMERIC-b, 5 a-CHARACTER-b (between the last two names),
//                     4 -NUMERIC-, 5 -CHARACTER-, 6 prefix x:, 7 _NUMERIC_,
//                     8 _CHARACTER_/_CHAR_, 9 _ALL_
//   11 dsname         the last token names the data set of the next reference
//   13 access(c)      the last token is a password (1 READ=, 2 PROTECT=): masked
//                     in statement texts, never logged
//   16, 25, 39 effect(e[,a])  calls the effect-list callback with event e,
//                     argument a and the last token
//   17 dsref(s[,o])   opens the named data set (o 1: output) into slot s
//   18 procdata(s)    the procedure's DATA=: as 17, and names are looked up in it
//   19 numlist(c)     number lists: 1 element v, 2 TO w, 3 BY s, 4 end of element,
//                     5 BY ALT, 6 BY name
//   20 check(lo[,hi]) the last number must lie in [lo, hi]; lo -1: no lower bound
//   21 negate         the next number stored is negated
//   22 code(k)        appends -k to the open list
//   23 codestmt(n)    marks the node as the CODE statement
//   26 effslot(s)     the effects of the list that follows go to list slot s
//   29 by(c)          BY lists: 0 the open list is the BY list, 1 the next variable
//                     is descending (stored as -v), 2 NOTSORTED (mark byte of the
//                     slot); a complete BY statement is attached to the input data set
//   30 dsmode(c)      1: data-set options in parentheses after the name just read
//                     are taken as they stand
//   31 ends(a,b)      appends the element count of list b to list a
//   32 lookup(s)      names are looked up in the data set of the procedure
//                     node's slot s
//   33 const(s,v)     stores the constant v in slot s
//   35 itemstore(s)   the last token, a one-element text list in slot s
//   36 labels(c)      1/0: quoted strings are read as labels (no name literals)
//   38 flag(a,b)      sets bit a to b
//   15, 27            do nothing
#pragma once
#include <cstddef>
#include <cstdint>

#include "qor/mempool.h"

// One value slot of a node.
//   value:  present 1, kind 1 (2 when given as a name: name8 holds its first
//           8 characters, items the NUL-terminated name), value the number
//   text:   present 1, kind 1, list.count the length, items the text (NUL-ended)
//   list:   present = the list kind (1, 3, 4, 5, 15), kind 1 (11 for variable
//           lists), isList 1, list.count / list.capacity, items the elements: int32 (1, 3),
//           double (4), const char* (5), EffectSpec* (15); mark 1 = NOTSORTED
//   data set: present 1, kind 1, ref the host data-set handle, items the
//           ParsedDataSetRef
//   name list: present 1, kind 1, list.count the names, items the packed name
//           list (blocks: +8 next block, +0x18 0-based index of the block's last
//           name, from +0x20 each name as a length byte and its bytes)
struct OptionSlot {
  uint8_t present;  // 0
  uint8_t kind;     // 1
  uint8_t mark;     // 2
  uint8_t isList;   // 3: 1 when the slot holds a list
  uint8_t form;     // 4: QOR_SLOT_NUMBER, _NAME, _TEXT, _DATASET or _LIST
  uint8_t pad[3];
  union {
    double value;   // 8
    struct {
      int32_t count;
      int32_t capacity;
    } list;
    char name8[8];
    void* ref;
  };
  void* items;      // 16
};
static_assert(sizeof(OptionSlot) == 24, "option slot is 24 bytes");
static_assert(offsetof(OptionSlot, value) == 8, "option slot layout");
static_assert(offsetof(OptionSlot, items) == 16, "option slot layout");

enum : uint8_t {
  QOR_SLOT_NUMBER = 1, QOR_SLOT_NAME = 2, QOR_SLOT_TEXT = 3, QOR_SLOT_DATASET = 4, QOR_SLOT_LIST = 5,
  QOR_SLOT_NAMELIST = 6,
};
enum : uint8_t {
  QOR_LIST_CODES = 1, QOR_LIST_VARIABLES = 3, QOR_LIST_NUMBERS = 4, QOR_LIST_TEXTS = 5,
  QOR_LIST_EFFECTS = 15,
};

// A data-set reference as written in a statement.
struct ParsedDataSetRef {
  const char* name;     // as written (quotes removed from physical names)
  const char* options;  // the parenthesised options as written, or ""
  void* handle;         // the host data-set handle, null when the open failed
  int32_t output;       // 1 for output data sets
  int32_t hasPassword;  // READ=/PROTECT= were given (the values are not kept here)
};

struct ParsedStatement {
  ParsedStatement* next;   // 0: statement order, the procedure statement first
  char keyword[32];        // 8: blank-padded
  uint8_t flags[40];       // 40: bit b = 0x80 >> (b % 8) of flags[b / 8]
  OptionSlot* slots;       // 80
  int32_t slotCount;       // 88
  int32_t pad;             // 92
  // Host-private below.
  const char* text;        // 96: the statement as written, passwords masked, ending in ";"
  int32_t textLength;      // 104
  int32_t line;            // 108: program line of the first token
  uint8_t isProcedure;     // 112
  uint8_t isCode;          // 113
  uint8_t failed;          // 114: a syntax or semantic error was reported
  uint8_t pad2[13];
};
static_assert(offsetof(ParsedStatement, keyword) == 8, "parsed statement layout");
static_assert(offsetof(ParsedStatement, flags) == 40, "parsed statement layout");
static_assert(offsetof(ParsedStatement, slots) == 80, "parsed statement layout");
static_assert(offsetof(ParsedStatement, slotCount) == 88, "parsed statement layout");
static_assert(offsetof(ParsedStatement, text) == 96, "parsed statement layout");
static_assert(sizeof(ParsedStatement) == 128, "parsed statement size");

inline bool qorStatementBit(const ParsedStatement* s, int b) {
  return b >= 0 && b < 320 && (s->flags[b / 8] & (0x80 >> (b % 8))) != 0;
}
inline const OptionSlot* qorStatementSlot(const ParsedStatement* s, int k) {
  return (s && k >= 0 && k < s->slotCount) ? &s->slots[k] : nullptr;
}
// Keyword compare: the first letters of the field are the word, followed by a
// blank or the end of the field.
inline bool qorKeywordIs(const ParsedStatement* s, const char* word) {
  int i = 0;
  for (; word[i]; i++) {
    if (i >= 32 || s->keyword[i] != word[i]) return false;
  }
  return i == 32 || s->keyword[i] == ' ';
}

// The token record handed to callbacks (the first 16 bytes of QorToken).
struct TokenRecord {
  int16_t length;
  const char* text;
};
// The action record of an effect-list event.
struct ParseActionRecord {
  int16_t event;
  int16_t arg;
};

struct StatementParseState;
typedef void (*QorEffectCallback)(StatementParseState* state, TokenRecord* token,
                                  ParseActionRecord* action);

// Per task: the statement being parsed, as the effect-list callbacks see it.
// The step lists are the procedure node's list slots 1 (continuous) and 2 (CLASS).
struct StatementParseState {
  ParsedStatement* first;         // 0: the procedure statement
  ParsedStatement* current;       // 8
  int16_t status;                 // 16: 0, 2000 parse error, 1012 resource error
  int16_t effectSlot;             // 18: list slot of the current node that takes the effects
  int32_t pad;
  void* inputDataSet;             // 24: look-up data set or null
  void* effectContext;            // 32: EffectParseContext*
  uint8_t debug;                  // 40
  uint8_t pad2[7];
  QorEffectCallback callback;     // 48: installed by zefprsf
  void* anchor;                   // 56: the token anchor (look-ahead for callbacks)
  MemPool* pool;                  // 64: where the node's lists grow
};
static_assert(offsetof(StatementParseState, status) == 16, "parse state layout");
static_assert(offsetof(StatementParseState, callback) == 48, "parse state layout");
