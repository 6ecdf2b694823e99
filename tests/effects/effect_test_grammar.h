// Shared fixture of the effect tests: the test grammar of the effect-list
// statements, run through the host parser inside a session step, with CSV
// data sets written to a scratch folder.
//
// The grammar (effect_grammar.txt), procedure EFFPROC:
//   proc effproc data='file.csv';          slot 11 the data set
//   class a b ...;                         event 11; procedure list 2
//   model y = effects [/ noint];           slot 4 the response, slot 5 the effects, bit 13 NOINT
//   random effects;                        slot 1 (randomMarker 1 is set while it is parsed)
//   lsmeans effects;  slice term;          slot 1, mode 1, EFFECT statement needed
//   contrast 'label' term numbers ... [| term numbers ...];  slots 1 and 11
//   effect name = type(vars);              event 14, slot 1 the name list
//   weight w; freq f; by v ...;            procedure lists 18, 19 and 0
// Effect lists: terms A*B, nesting A(B C), INTERCEPT, bars A|B|C @n,
// x1-x3, a--d, a-NUMERIC-d, a-CHARACTER-d, x:, _NUMERIC_, _CHARACTER_, _CHAR_.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "qor/effects/effect_parse_context.h"
#include "qor/parsed_statement.h"

namespace efftest {

// Writes text to a CSV file in the scratch folder; returns its path.
std::string writeCsv(const std::string& name, const std::string& text);

struct ParseOptions {
  int32_t nameLimit = 20;
  int32_t allowUnknownNames = 0;  // the context's allowUnknownNames
  bool debug = false;             // the parse state's debug flag
  // Called with the context before the parse (hooks, options).
  std::function<void(EffectParseContext*)> prepare;
  // The step is expected to reach the body (a failure is reported otherwise).
  bool expectBody = true;
};

// What the parse left, valid inside the step body only (session pool).
struct ParsedStep {
  int32_t parseRc = 0;                  // xsproc's return
  int16_t status = 0;                   // the parse state's status
  ParsedStatement* first = nullptr;     // the procedure statement
  StatementParseState* state = nullptr;
  EffectParseContext* context = nullptr;
  // The statement nodes in order (procedure statement first).
  std::vector<ParsedStatement*> statements() const;
  // The first statement with this keyword ("MODEL"), or null.
  ParsedStatement* find(const std::string& keyword, int nth = 0) const;
  // The procedure's step list k (1 continuous, 2 CLASS) as variable numbers.
  std::vector<int32_t> stepList(int32_t k) const;
  // The data set of DATA=.
  void* dataSet() const;
};

// The effects of slot k of a statement.
std::vector<EffectSpec*> slotEffects(const ParsedStatement* s, int32_t k);
// The names of those effects.
std::vector<std::string> slotNames(const ParsedStatement* s, int32_t k);
// The effect chain's names.
std::vector<std::string> chainNames(const EffectParseContext* c);

// The lists model building takes for the MODEL statement: 0 the continuous
// list, 1 the CLASS list, 2 the MODEL effects (copies of the slots).
std::vector<OptionSlot> modelLists(const ParsedStep& step);

// Parses program (statements of one EFFPROC step, without RUN) inside a step
// and runs body on the result; returns the step's return code.
int64_t parseInStep(const std::string& program, const ParseOptions& options,
                    const std::function<void(ParsedStep&)>& body);

}  // namespace efftest
