// What the parser needs from its surroundings: a pool for the nodes, a place
// for its messages, the data-set services and the effect-list callback.
#pragma once
#include <functional>
#include <string>

#include "qor/mempool.h"
#include "qor/parsed_statement.h"

namespace qor::host::parser {

// Parser messages (catalog 129).
enum : int32_t {
  MSG_GATE_FAILED = 54,
  MSG_SYNTAX = 100,        // near, line, column, expected
  MSG_RANGE = 101,         // value, line, column, bounds
  MSG_NO_VARIABLE = 102,   // name, line, column
  MSG_DATASET = 103,       // name, line, column, reason
  MSG_NUMBER_LIST = 104,   // line, column, reason
  MSG_NO_DATASET = 105,    // line, column
  MSG_BAD_GRAMMAR = 106,   // reason
  MSG_BAD_TOKEN = 107,     // text, line, column, reason
  MSG_TRACE = 108,         // text
};
enum : int32_t { PARSER_CATALOG = 129 };

struct ParserMessage {
  int32_t number = 0;
  std::string text;   // the token or value concerned
  int32_t line = 0, column = 0;
  std::string detail; // expected symbols, bounds or reason
  std::string hint;   // syntax errors: the nearest keyword, as a sentence of its own
};

// Data-set services as the parser uses them. Handles are opaque.
struct ParserDataHooks {
  void* (*openInput)(const char* name, const char* options, std::string* error) = nullptr;
  void* (*openOutput)(const char* name, const char* options, std::string* error) = nullptr;
  void* (*openDefault)(std::string* error) = nullptr;
  int32_t (*findVariable)(void* ds, const char* name, int32_t length) = nullptr;  // 1-based, 0 absent
  int32_t (*variableCount)(void* ds) = nullptr;
  // Name of variable number (1-based); type 1 numeric, 2 character.
  const char* (*variableName)(void* ds, int32_t number, int32_t* length) = nullptr;
  int32_t (*variableType)(void* ds, int32_t number) = nullptr;
  // The BY statement of the step: variable numbers (negative = descending) of ds.
  int32_t (*attachBy)(void* ds, const int32_t* variables, int32_t count, bool notSorted,
                      std::string* error) = nullptr;
  // The WHERE statement of the step (the clause as written) on its input data
  // set ds (null when there is none); replaces: an earlier WHERE statement of
  // the step; afterRun: a RUN group has run. false when it is refused (the
  // message is logged); the host's own ends the step instead.
  bool (*whereStatement)(void* ds, const std::string& clause, bool replaces, bool afterRun) = nullptr;
};

struct ParseEnv {
  MemPool* pool = nullptr;                       // nodes, lists and texts
  std::function<void(const ParserMessage&)> report;
  ParserDataHooks data;
  StatementParseState* state = nullptr;          // effect-list callback and its state
  void* defaultLookup = nullptr;                 // names are looked up here by default
  // A name that the data set lacks: the code of a variable the step's program
  // computes (see qorCmpIsComputedCode), or 0. Set by the compiler's parse.
  std::function<int32_t(const char* name, int32_t length)> computedVariable;
  bool traceSyntax = false, traceSemantics = false;
  // Counted as each statement fails, before its callbacks run (they may end
  // the step): the step's count of statements in error, or null.
  int* failedStatements = nullptr;
};

}  // namespace qor::host::parser
