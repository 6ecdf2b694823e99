// The recursive-descent parser of the programming statements: the kept
// tokens of a program into its syntax tree.
#pragma once
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "compiler/program_tree.h"

struct CompilerProgram;

namespace qor::host::compiler {

// The syntax tree of a program and the nodes it owns.
struct ProgramTree {
  std::deque<Expr> exprs;
  std::deque<Stmt> stmts;
  std::deque<ArrayDecl> arrays;
  std::unordered_map<std::string, ArrayDecl*> arrayByName;  // upper-case name
  std::vector<Stmt*> top;             // the program's statements in order
  std::vector<CmpSymbol*> retained;   // RETAIN symbols
  std::vector<std::pair<CmpSymbol*, double>> retainInitial;
  std::vector<std::pair<CmpSymbol*, std::string>> retainInitialText;
  int32_t errors = 0;                 // syntax and type errors (logged)
  int32_t limits = 0;                 // of them, limits of nesting, array size or character length
  int32_t warnings = 0;

  Expr* expr(ExprOp op) {
    exprs.emplace_back();
    exprs.back().op = op;
    return &exprs.back();
  }
  Expr* number(double v) {
    Expr* e = expr(ExprOp::Number);
    e->number = v;
    return e;
  }
  Stmt* stmt(StmtKind k) {
    stmts.emplace_back();
    stmts.back().kind = k;
    return &stmts.back();
  }
};

// Parses the program's tokens; errors are logged (catalog 130) and counted
// in tree->errors.
void parseProgram(CompilerProgram* program, const std::vector<ProgramToken>& tokens, ProgramTree* tree);

// Words that may not open a programming statement: they would read or write
// files, load code or jump.
bool isRefusedStatement(const std::string& upperWord);

// Logs message number of catalog 130 (the compiler's).
void compilerMessage(int32_t number, ...);

}  // namespace qor::host::compiler
