// Shared fixture of the parser tests: the test grammar, a heap pool, a small
// stand-in data set, an effect-list callback that records its events, and a
// dump of the statement nodes.
#pragma once
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "parser/parse_env.h"
#include "parser/statement_processor.h"
#include "parser/token_anchor.h"
#include "qor/grammar.h"
#include "qor/parsed_statement.h"

extern const GrammarRecord testgGrammarTemplate;
extern const QorGrammarCounts testgGrammarCounts;
void testgGrammarFill(GrammarRecord* r);

namespace parsertest {

// A pool on the heap that frees what is left when it goes away.
struct HeapPool : MemPool {
  std::set<void*> blocks;
  HeapPool();
  ~HeapPool();
};

// Variables of the stand-in data sets: y a b c x1 x2 x3 wt numeric; sex name character.
struct FakeDataSet {
  std::string name;
  std::string options;
  bool output = false;
};
qor::host::parser::ParserDataHooks fakeDataHooks();
extern std::vector<FakeDataSet*> g_openedDataSets;  // in open order

// Records effect events as "event/arg/token" and puts a marker pointer into the
// statement's effect slot at every AddTerm.
struct EffectRecorder {
  StatementParseState state{};
  std::vector<std::string> events;
  int failAtEvent = -1;  // sets status 2000 at this event code
};

struct ParseRun {
  GrammarRecord grammar{};
  std::unique_ptr<StatementProcessor> processor;
  TokenAnchor anchor;
  HeapPool pool;
  qor::host::parser::ParseEnv env;
  EffectRecorder effects;
  std::vector<qor::host::parser::ParserMessage> messages;
  qor::host::parser::StepParseResult result;
  std::vector<std::string> callbackLog;

  ParseRun();
  // Parses text (first line 1). callbacks may be null.
  ParseRun& parse(const std::string& text, ParserCallbackEntry* callbacks = nullptr, int firstLine = 1);
  std::vector<ParsedStatement*> nodes() const;
  std::string messageText() const;  // "number@line:column near|detail" per message
};

// "KEYWORD bits=1,3 s1=2.5 s5='text' s2=[1,-1] s11=ds(pigs) s4=vars[1,2] ..." of one node.
std::string dump(const ParsedStatement* s);
std::string dumpAll(const ParsedStatement* first);

}  // namespace parsertest
