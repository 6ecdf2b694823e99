// The programming-statement language as the compiler holds it: the tokens of
// the kept statements, the syntax tree the parser builds from them, and the
// problem counters of the runs.
#pragma once
#include <cstdint>
#include <deque>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "qor/services.h"

namespace qor::host::compiler {

// One token of a programming statement, copied from the host's tokens.
struct ProgramToken {
  enum Kind : uint8_t { Name, Number, String, Missing, Punct, End, NameLiteral };
  Kind kind = End;
  std::string text;  // names as written, strings without quotes, punctuation
  double value = 0;  // numbers and missing values
  int32_t line = 0;
  int32_t column = 0;
};

enum class ExprOp : uint8_t {
  Number, String, Var, Element, Neg, Not, Add, Sub, Mul, Div, Pow, MinOp, MaxOp,
  Lt, Le, Gt, Ge, Eq, Ne, And, Or, Concat, In, Call
};

struct ArrayDecl;

struct Expr {
  ExprOp op = ExprOp::Number;
  char type = 'n';            // 'n' numeric, 'c' character
  double number = 0;
  std::string text;           // string constants
  CmpSymbol* symbol = nullptr;
  ArrayDecl* array = nullptr;  // Element
  int32_t function = -1;      // Call: index into the function table
  int32_t length = 0;         // character result length
  std::vector<Expr*> args;    // operands; In: subject first, then the list
};

struct ArrayDecl {
  std::string name;
  std::vector<CmpSymbol*> elements;  // _TEMPORARY_ arrays get hidden symbols
  char type = 'n';
  int32_t lower = 1;
};

enum class StmtKind : uint8_t { Assign, If, Do, Select, Block, Leave, Continue, Abort, Nop };

struct Stmt;

// One specification of an iterative DO: var = from [TO to [BY by]].
struct DoRange {
  Expr* from = nullptr;
  Expr* to = nullptr;
  Expr* by = nullptr;
};

struct WhenClause {
  std::vector<Expr*> values;  // compared with the subject, or conditions without one
  Stmt* body = nullptr;
};

struct Stmt {
  StmtKind kind = StmtKind::Nop;
  int32_t line = 0;
  int32_t order = 0;        // 0 user code; 1..3 a derivative assignment of that order
  bool unused = false;      // a derivative assignment no requested derivative needs
  // Assign: target symbol, or array element, or SUBSTR(target, pos[, n]).
  CmpSymbol* target = nullptr;
  ArrayDecl* array = nullptr;
  Expr* index = nullptr;
  Expr* substrPos = nullptr;
  Expr* substrLen = nullptr;
  bool substr = false;
  Expr* value = nullptr;    // Assign value; If condition; Select subject
  Stmt* thenPart = nullptr;
  Stmt* elsePart = nullptr;
  // Do: the loop variable (null for DO; and DO WHILE/UNTIL), its ranges, the conditions.
  CmpSymbol* loopVar = nullptr;
  std::vector<DoRange> ranges;
  Expr* whileCond = nullptr;
  Expr* untilCond = nullptr;
  std::vector<Stmt*> body;  // Block and Do
  std::vector<WhenClause> whens;
  Stmt* otherwise = nullptr;
  bool hasOtherwise = false;
  // (variable, order) pairs whose derivative assignments this assignment has.
  std::set<std::pair<CmpSymbol*, int>> derivedFor;
};

// The kinds of problem a run can count.
enum ProblemKind : int { kMissingOperand = 0, kDivisionByZero = 1, kInvalidArgument = 2, kProblemKinds = 3 };

struct ProblemCounts {
  int64_t count[kProblemKinds] = {};
  int64_t firstObservation[kProblemKinds] = {};
  bool reported[kProblemKinds] = {};
};

// Run limits.
constexpr int64_t kStatementBudget = 10000000;
constexpr int64_t kArrayLimit = int64_t(1) << 24;
constexpr int32_t kCharacterLimit = 32767;
constexpr int32_t kNestingLimit = 256;
// Operators on the longest path from an expression's root to an operand:
// the walks of the tree (the derivatives the deepest) recurse that deep, and
// a sanitizer build's frames are large (its derivative walk overflows the
// stack near 2,000). Flat chains are built balanced, so only nesting counts.
constexpr int32_t kExpressionHeightLimit = 1000;

}  // namespace qor::host::compiler
