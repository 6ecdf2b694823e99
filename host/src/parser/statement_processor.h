// One grammar's statement processor and the step-wide parse that runs it.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "parser/grammar_view.h"
#include "parser/parse_env.h"
#include "parser/token_anchor.h"
#include "qor/services/parser_types.h"

namespace qor::host::parser {
class StatementBuilder;

// Statements that the grammar leaves to another reader: the programming
// statements that the compiler keeps.
struct ProgramStatementHook {
  virtual ~ProgramStatementHook() = default;
  // Whether the statement opened by head (second: the token after it) is one;
  // grammarStarts tells whether the grammar could begin it.
  virtual bool claims(const QorToken& head, const QorToken& second, bool grammarStarts) = 0;
  // Reads the statement through its ";".
  virtual void take(TokenAnchor& anchor) = 0;
};
}

struct StatementProcessor {
  const GrammarRecord* grammar = nullptr;
  qor::host::parser::GrammarView view;
  QorTokenRoutine tokenRoutine = nullptr;      // null: the host tokenizer
  QorSemanticRoutine semanticRoutine = nullptr;  // null: the host interpreter
  QorNameRoutine nameRoutine = nullptr;
  qor::host::parser::ProgramStatementHook* programHook = nullptr;  // null: none
  TokenAnchor* anchor = nullptr;               // tracking anchor
  // While a parse runs:
  qor::host::parser::StatementBuilder* builder = nullptr;
  qor::host::parser::ScannerControl* scanner = nullptr;
};

namespace qor::host::parser {

// Creates a processor (null with the reason in *why when the record is unusable).
std::unique_ptr<StatementProcessor> makeProcessor(const GrammarRecord* g, std::string* why);

struct StepParseResult {
  ParsedStatement* first = nullptr;
  int failedStatements = 0;
  bool stopped = false;     // a callback asked to stop
};

// Parses every statement of the anchor's text: host statements (RUN, QUIT,
// WHERE, FORMAT, LABEL, ATTRIB) call their callbacks; the others are parsed
// against the processor's grammar. callbacks may be null. onStatement, when
// given, sees each statement's node after it is linked.
StepParseResult parseStep(StatementProcessor* sp, TokenAnchor* anchor, ParseEnv& env,
                          ParserCallbackEntry* callbacks,
                          const std::function<void(ParsedStatement* first)>& onProgress = {});

// The default semantic routine: runs the action on the processor's node.
int32_t defaultSemantic(StatementProcessor* sp, int32_t action, QorToken* last);

}  // namespace qor::host::parser
