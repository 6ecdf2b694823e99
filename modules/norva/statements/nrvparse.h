// The Norva statement parse: the grammar's context rules and the statement
// look-up by keyword.
#pragma once
#include <cstdint>

#include "qor/services/parser_types.h"

struct NrvContext;

// The read-back's scan record while the statements are parsed; its first word
// is the effect-name length, as in the step parse's own scan record.
struct NrvParseHelp {
  int32_t effectNameLength;
  int32_t modelSeen;           // a MODEL statement came before
  TokenAnchor* anchor;
  StatementProcessor* processor;
  void* modelEffectContext;    // the MODEL statement's effect-parse context
  void* modelDataSet;          // the MODEL statement's look-up data set
  NrvContext* ctx;
  uint64_t savedWord;
};

int32_t nrvtok(TokenAnchor* anchor, QorToken* token);
int32_t nrvnam(StatementProcessor* processor, ParsedStatement* node);
int32_t nrvnamAfter(StatementProcessor* processor, QorToken* token, ParsedStatement* node);
int32_t nrvchk(StatementProcessor* processor, QorToken* token, ParsedStatement* node);

// Number of the step's statements whose keyword begins with word; the last
// of them goes to *statement (untouched when there is none).
int32_t nrvfst(const char* word, ParsedStatement** statement);
// The step's first parsed statement.
ParsedStatement* nrvFirstStatement();
// The Norva context of the running parse (set by the read-back).
void nrvSetParseContext(NrvContext* ctx);
