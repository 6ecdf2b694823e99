// What the compiler keeps for one compiler context: the symbol table, the
// symbol lists, the kept programming statements and the data vector.
#pragma once
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "qor/services.h"

struct CompilerProgram {
  struct Symbol {
    CmpSymbol record{};
    std::string name;
    double number = 0;            // own storage of a numeric symbol
    std::vector<char> text;       // own storage of a character symbol
    std::string definition;       // the text of its last assignment
  };
  struct List {
    CmpSymbolList record{};
    std::vector<CmpSymbol*> items;
  };
  struct Statement {
    std::string text;
    CmpSymbol* target = nullptr;  // the assigned symbol, null for other statements
  };

  CmpContext* context = nullptr;
  std::deque<Symbol> symbols;
  std::unordered_map<std::string, Symbol*> byName;  // upper-case name
  std::unordered_map<const CmpSymbolList*, std::unique_ptr<List>> lists;
  std::deque<CmpNameEntry> names;  // collected names and their texts
  std::deque<std::string> nameTexts;
  std::vector<Statement> statements;
  QorDataSet* dataSet = nullptr;   // of the data vector
  std::vector<CmpSymbol*> dataVector;
  int64_t observations = 0;        // _N_ of the run
  Symbol* counter = nullptr;       // the symbol _N_, once added

  Symbol* find(const char* name, int32_t length);
  Symbol* add(const char* name, int32_t length, uint8_t type);
};

namespace qor::host::compiler {
// The program of a context, null when it has none (or it was released).
CompilerProgram* programOf(CmpContext* context);
// The last context that cmpinit prepared in the running step.
CmpContext* lastContext();
}  // namespace qor::host::compiler
