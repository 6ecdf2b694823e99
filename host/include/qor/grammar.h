// The grammar record a procedure module hands to the host statement parser:
// fifteen generated tables of an LL(1) grammar with semantic actions, the
// keyword table and the costs of the least-cost error repair.
//
// Table meanings (symbols are numbered from 1: terminals 1..T, nonterminals
// T+1..; nonterminal index = symbol - T - 1; productions from 0; actions from 1):
//   prdlst  per production: count n, then its n right-hand-side entries last
//           first; an entry -a is semantic action a
//   prdndx  index in prdlst of each production's count word
//   lhstbl  nonterminal index of each production's left-hand side
//   prslst  parse table in row-displacement form: entry e at prsndx[A] + t is
//           valid only when lhstbl[|e| - 1] == A; e > 0 expand by e - 1 (t in
//           FIRST), e < 0 expand by -e - 1 (t in FOLLOW), otherwise an error
//   prsndx  per nonterminal index: base into prslst (16-bit; 32-bit in the
//           long form, see longPrsndx)
//   actmap  per action: its type (1..39); argndx: -1 or the index in argtbl
//           of its argument list (count, values)
//   symtbl  spellings, each a length byte and the characters; symndx: offset
//           of each terminal's spelling; symmap: token number of each spelling
//   delcost per terminal; inscost per symbol (terminals, then nonterminals)
//   insndx  per nonterminal index: index in instbl of its cheapest terminal
//           string (count, terminals)
// Production 0 is the start production: start -> statement "$$$".
#pragma once
#include <cstddef>
#include <cstdint>

struct GrammarRecord {
  uint16_t format;               // 0: 1
  uint16_t firstNonterminal;     // 2: terminals + 1
  uint16_t terminalCount;        // 4
  uint16_t parseListCount;       // 6: prslst entries, 0 when above 15 bits
  const int16_t* prdlst;         // 8
  const uint16_t* prdndx;        // 16
  const uint16_t* lhstbl;        // 24
  const int16_t* prslst;         // 32
  const int16_t* prsndx;         // 40: null in the long form
  const uint16_t* actmap;        // 48
  const int16_t* argndx;         // 56
  const int16_t* argtbl;         // 64
  const uint8_t* symtbl;         // 72
  const uint16_t* symndx;        // 80
  const uint16_t* symmap;        // 88
  const uint8_t* delcost;        // 96
  const uint8_t* inscost;        // 104
  const uint16_t* insndx;        // 112
  const uint16_t* instbl;        // 120
  uint16_t maxRepairCost;        // 128: 127, the cost of what is never inserted or deleted
  uint16_t repairConstant;       // 130: 63, the dearest repair the parser applies
  uint32_t instblLength;         // 132: 16-bit words of instbl
  uint8_t reserved1[192 - 136];
  uint32_t tokenClassCount;      // 192: 19
  uint8_t reserved2[320 - 196];
  uint64_t longParseListCount;   // 320: prslst entries in the long form, else 0
  const int32_t* longPrsndx;     // 328: the parse index of the long form
};
static_assert(offsetof(GrammarRecord, format) == 0, "grammar record layout");
static_assert(offsetof(GrammarRecord, firstNonterminal) == 2, "grammar record layout");
static_assert(offsetof(GrammarRecord, terminalCount) == 4, "grammar record layout");
static_assert(offsetof(GrammarRecord, parseListCount) == 6, "grammar record layout");
static_assert(offsetof(GrammarRecord, prdlst) == 8, "grammar record layout");
static_assert(offsetof(GrammarRecord, prsndx) == 40, "grammar record layout");
static_assert(offsetof(GrammarRecord, instbl) == 120, "grammar record layout");
static_assert(offsetof(GrammarRecord, maxRepairCost) == 128, "grammar record layout");
static_assert(offsetof(GrammarRecord, repairConstant) == 130, "grammar record layout");
static_assert(offsetof(GrammarRecord, instblLength) == 132, "grammar record layout");
static_assert(offsetof(GrammarRecord, tokenClassCount) == 192, "grammar record layout");
static_assert(offsetof(GrammarRecord, longParseListCount) == 320, "grammar record layout");
static_assert(offsetof(GrammarRecord, longPrsndx) == 328, "grammar record layout");
static_assert(sizeof(GrammarRecord) == 336, "grammar record is 336 bytes");

// The nineteen token classes, symbols 1..19 of every grammar.
enum QorTokenClass : int32_t {
  QOR_TK_ENDJB = 1,     // ";" end of statement
  QOR_TK_NAMEX = 2,     // name
  QOR_TK_QS = 3,        // quoted string
  QOR_TK_INT = 4,
  QOR_TK_NBR = 5,
  QOR_TK_COMPOUND = 6,  // two-level name a.b
  QOR_TK_FMT = 7,       // format name w.d
  QOR_TK_DATE = 8,      // 'ddMONyyyy'd
  QOR_TK_TIME = 9,      // 'hh:mm:ss't
  QOR_TK_DATETIME = 10, // 'ddMONyyyy:hh:mm:ss'dt
  QOR_TK_MISSING = 11,  // "." ".A".."Z" "._"
  QOR_TK_VLITERAL = 12, // name literal 'text'n
  QOR_TK_CATNAME = 13,  // three-level name a.b.c
  QOR_TK_QORDS = 14,
  QOR_TK_RESERVED1 = 15,
  QOR_TK_RESERVED5 = 19,
  QOR_TOKEN_CLASS_COUNT = 19,
};

// Semantic action types the host parser interprets (actmap values). What each
// does to the statement node is in parsed_statement.h.
enum QorActionType : int32_t {
  QOR_ACT_PROC = 1, QOR_ACT_CONTINUE = 2, QOR_ACT_OPEN = 3, QOR_ACT_CLOSE = 4,
  QOR_ACT_BIT = 5, QOR_ACT_VALUE = 6, QOR_ACT_APPEND = 7, QOR_ACT_LIST = 8,
  QOR_ACT_VARIABLE = 9, QOR_ACT_VARLIST = 10, QOR_ACT_DSNAME = 11, QOR_ACT_ACCESS = 13,
  QOR_ACT_UNUSED15 = 15, QOR_ACT_EFFECT16 = 16, QOR_ACT_DSREF = 17, QOR_ACT_PROCDATA = 18,
  QOR_ACT_NUMLIST = 19, QOR_ACT_CHECK = 20, QOR_ACT_NEGATE = 21, QOR_ACT_CODE = 22,
  QOR_ACT_CODESTMT = 23, QOR_ACT_EFFECT25 = 25, QOR_ACT_EFFSLOT = 26, QOR_ACT_UNUSED27 = 27,
  QOR_ACT_BY = 29, QOR_ACT_DSMODE = 30, QOR_ACT_ENDS = 31, QOR_ACT_LOOKUP = 32,
  QOR_ACT_CONST = 33, QOR_ACT_ITEMSTORE = 35, QOR_ACT_LABELS = 36, QOR_ACT_FLAG = 38,
  QOR_ACT_EFFECT = 39,
};

// What the generator writes for each grammar, besides the tables.
struct QorGrammarCounts {
  int32_t terminals, nonterminals, productions, actions;
  int32_t prdlst, prslst, argtbl, symtbl, instbl;
};
