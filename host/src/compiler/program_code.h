// The compiled form of a program: a stack bytecode per derivative level
// (level 0 is the fast run without derivative code) and its interpreter.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "compiler/program_parse.h"

namespace qor::host::compiler {

struct Instr {
  uint8_t op;
  int32_t a;
  int32_t b;
  double k;
  void* p;
  void* q = nullptr;  // a second symbol of a fused instruction
  double k2 = 0;      // a second constant of a fused instruction
};

struct ProgramCode {
  std::vector<Instr> code[4];          // by the highest derivative order run
  std::vector<std::string> strings;    // character constants
  int32_t temps = 0;                   // hidden loop and SELECT cells
  int32_t stringTemps = 0;
  std::vector<CmpSymbol*> resetNumeric;    // computed symbols that start each run missing
  std::vector<CmpSymbol*> resetCharacter;  // and those that start blank
  int32_t maxStack = 0;               // bound of the value stack
  bool characterValues = false;  // the code has character values (a stack of strings)
  // The last argument and value of each one-argument EXP and LOG (the
  // instruction's b indexes its pair): an argument met again is not
  // computed again. Runs of one program do not overlap.
  mutable std::vector<double> lastValues;
};

struct RunState {
  ProblemCounts* problems = nullptr;
  int64_t observation = 0;
  int64_t budget = kStatementBudget;
  int32_t status = 0;
  // Where a fatal status came from, for its message.
  int32_t fatalKind = 0;  // 1 budget, 2 array index, 3 ABORT
  int32_t fatalLine = 0;
  double fatalIndex = 0;
  const char* fatalArray = nullptr;
};

// Whether the code generator reuses the values of repeated pure expressions
// within straight-line stretches (on by default; off to compare the codes).
void setCommonSubexpressions(bool on);
// Whether the code generator fuses instruction sequences into single
// instructions (on by default; off gives the plain stack code to compare).
void setPeephole(bool on);

// Compiles the tree into code for each level; false on a compiler problem.
bool generateCode(ProgramTree* tree, ProgramCode* out);
// Runs the code of a level (0..3) once.
int32_t runCode(const ProgramCode& code, int level, RunState* state);

}  // namespace qor::host::compiler
