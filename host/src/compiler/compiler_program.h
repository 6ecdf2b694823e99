// What the compiler keeps for one compiler context: the symbol table, the
// symbol lists, the kept programming statements and the data vector.
#pragma once
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "compiler/program_code.h"
#include "qor/services.h"

struct CompilerProgram {
  struct Symbol {
    CmpSymbol record{};
    std::string name;
    double number = 0;            // own storage of a numeric symbol
    std::vector<char> text;       // own storage of a character symbol
    std::string definition;       // the text of its last assignment
    int32_t ordinal = 0;          // its place in the table
  };
  struct List {
    CmpSymbolList record{};
    std::vector<CmpSymbol*> items;
  };
  struct Statement {
    std::string text;
    CmpSymbol* target = nullptr;  // the assigned symbol, null for other statements
    std::vector<qor::host::compiler::ProgramToken> tokens;  // ending with ";"
    bool generated = false;       // pushed by the procedure, not written by the user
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
  std::deque<std::string> attributeTexts;
  std::deque<CmpSymbolAttributes> attributeRecords;
  // The syntax tree (built at the first check, dependency query or
  // derivative request) and the generated code.
  std::unique_ptr<qor::host::compiler::ProgramTree> tree;
  std::unique_ptr<qor::host::compiler::ProgramCode> code;
  qor::host::compiler::ProblemCounts problems;
  int32_t treeStatements = 0;      // statements the tree was built from
  // Derivative symbols: (function, variable) -> d<function>/d<variable>, and back.
  std::map<std::pair<CmpSymbol*, CmpSymbol*>, CmpSymbol*> derivativeSymbols;
  std::map<CmpSymbol*, std::pair<CmpSymbol*, CmpSymbol*>> derivativeOrigin;
  std::map<std::pair<qor::host::compiler::ArrayDecl*, CmpSymbol*>, qor::host::compiler::ArrayDecl*> derivativeArrays;
  int32_t derivativeTemps = 0;
  std::vector<CmpSymbol*> requestedDerivatives;  // the symbols of every derivative record
  std::vector<CmpSymbol*> dependencyScratch;  // of cmpdeps and cmpndep
  CmpSymbol* dependencyOf = nullptr;

  Symbol* find(const char* name, int32_t length);
  Symbol* add(const char* name, int32_t length, uint8_t type);
};

namespace qor::host::compiler {
// The program of a context, null when it has none (or it was released).
CompilerProgram* programOf(CmpContext* context);
// The last context that cmpinit prepared in the running step.
CmpContext* lastContext();
// The syntax tree of the program's statements (built when needed).
ProgramTree* treeOf(CompilerProgram* program);
// The symbols a symbol depends on (through values and conditions).
int32_t dependencies(CompilerProgram* program, CmpSymbol* symbol, std::vector<CmpSymbol*>* out);
// Marks the derivative assignments that no requested derivative needs.
void markUnusedDerivatives(CompilerProgram* program);
// Logs the totals of the run problems that cmppxrc was told of.
void reportProblemTotals(CompilerProgram* program);
// Keeps one programming statement given as tokens ending with ";".
// insertAt: the index the statement takes, -1 after the others.
void keepStatement(CompilerProgram* program, const std::vector<ProgramToken>& tokens, const std::string& text,
                   bool generated, int32_t insertAt, const std::string* definition);
// Keeps the programming statements of a text (tests and tools): the host
// tokenizer with the punctuation of a grammar. Returns the statements kept,
// or -1 when a statement is refused (message given).
int32_t keepProgramText(CmpContext* context, const GrammarRecord* grammar, const std::string& text);
}  // namespace qor::host::compiler
