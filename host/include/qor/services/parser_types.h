// Types used in the signatures of the parser services.
#pragma once
#include <cstdint>

#include "qor/grammar.h"
#include "qor/parsed_statement.h"

struct StepOutputContext;
struct TokenAnchor;          // the task's token stream (host-owned)
struct StatementProcessor;   // one grammar's statement processor (host-owned)

// A token as the tokenizer hands it out. The first 16 bytes are the
// TokenRecord {length, text} that callbacks receive.
struct QorToken {
  int16_t length;      // 0: bytes of text
  int16_t pad0;
  int32_t pad1;
  const char* text;    // 8: names as written, quoted strings without their quotes
  int32_t symbol;      // 16: terminal number: a token class, punctuation or keyword
  int32_t tokenClass;  // 20: the lexical class (QOR_TK_*), 0 for punctuation
  int32_t line;        // 24: program line
  int32_t column;      // 28: 1-based
  double value;        // 32: numbers, dates, times, missing values
  uint8_t isVariable;  // 40: a name that the parser may take as keyword or name
  uint8_t secret;      // 41: a password: masked in statement texts
  uint8_t pad2[2];
  int32_t keyword;     // 44: the keyword of that spelling, 0 when none; clear it to keep a name
  int32_t offset;      // 48: byte offset in the step text
  int32_t rawLength;   // 52: bytes of the token as written
};
static_assert(sizeof(QorToken) == 56, "token record size");

enum : int32_t { QOR_TOKEN_STATEMENT_END = -69 };  // xttkpk: the statement ends here

// Routines a processor calls. The token routine fills the next token and
// returns its symbol; the default is xttk.
typedef int32_t (*QorTokenRoutine)(TokenAnchor* anchor, QorToken* token);
// The semantic routine runs action `action` (1-based) of the grammar; the
// default is the host's interpreter. Non-zero marks the statement failed.
typedef int32_t (*QorSemanticRoutine)(StatementProcessor* processor, int32_t action,
                                      QorToken* lastToken);
// Called when a statement has been parsed, with the node (the name routine).
typedef int32_t (*QorNameRoutine)(StatementProcessor* processor, ParsedStatement* node);

// Parser callback routine: the current token and the node of the statement.
// Before-routines of entry 1 that return a value above 2 ask the parser to stop.
typedef int32_t (*QorParserCallback)(StatementProcessor* processor, QorToken* current,
                                     ParsedStatement* node);

// One of the eight 24-byte entries of a callback table. The host calls:
//   0 before: QUIT and the end of the step; 1 before: a statement begins (the
//   current token is its keyword), 1 after: the statement has been parsed;
//   2 before: RUN; 3 before: a statement failed (error recovery); 4 after:
//   attribute statements (FORMAT, LABEL, ATTRIB); 5 before: WHERE.
struct ParserCallbackEntry {
  int32_t eventWord;
  int32_t pad;
  QorParserCallback after;
  QorParserCallback before;
};
static_assert(sizeof(ParserCallbackEntry) == 24, "callback entry is 24 bytes");
enum : int32_t { QOR_PARSER_CALLBACKS = 8 };
