// Grammar text -> the fifteen LL(1) parse tables of a GrammarRecord.
//
// Grammar text:
//   # comment to end of line
//   %grammar NAME                  C identifier of the emitted symbols
//   %punct ( ) * + , - / : = @     punctuation terminals (also found from use)
//   %keywords ABS ALL "NONE  " THREADEDSWEEP$ ...   vocabulary not used in rules
//   %cost default delete 10 insert 10
//   %cost NAMEX delete 50 insert 1  per terminal (name or quoted spelling)
//   %parselist long                the record's long parse-list form, whatever the size
//   %%
//   statement : procstmt | modelstmt ;
//   modelstmt : MODEL @open(22) NAMEX @value(4, 5) '=' opts ENDJB @close ;
//   opts : '/' optlist | ;          an empty alternative derives nothing
// Nonterminals start with a lower-case letter; terminals are upper-case words
// (token classes ENDJB NAMEX QS INT NBR COMPOUND FMT DATE TIME DATETIME MISSING
// VLITERAL CATNAME QORDS RESERVED1-5, or keywords, a trailing "$" marks a hidden
// keyword) or quoted spellings. Actions are @name(args) or @tN(args); an
// argument may be a terminal, which stands for its symbol number.
// The first rule's left side is the statement nonterminal; the start
// production  start -> statement "$$$"  is added as production 0.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qor::grammar {

struct Tables {
  std::string name;
  int terminals = 0, nonterminals = 0, productions = 0, actions = 0;
  std::vector<int16_t> prdlst;
  std::vector<uint16_t> prdndx, lhstbl;
  std::vector<int16_t> prslst;
  std::vector<int32_t> prsndx;     // written 16-bit unless the long form is needed
  std::vector<uint16_t> actmap;
  std::vector<int16_t> argndx, argtbl;
  std::vector<uint8_t> symtbl;
  std::vector<uint16_t> symndx, symmap;
  std::vector<uint8_t> delcost, inscost;
  std::vector<uint16_t> insndx, instbl;
  bool forceLongForm = false;      // %parselist long: the long form whatever the size
  bool longForm() const { return forceLongForm || prslst.size() > 32767; }
  std::vector<std::string> symbolNames;  // terminals then nonterminals, 1-based in use
};

// Compiles grammar text. Returns false with one message per problem in *errors
// (each naming the rule, nonterminal and lookahead where it applies).
bool compileGrammar(const std::string& text, Tables* out, std::vector<std::string>* errors);

// The C++ source defining <name>GrammarTemplate, <name>GrammarCounts and
// <name>GrammarFill(GrammarRecord*).
std::string emitCpp(const Tables& t);

}  // namespace qor::grammar
