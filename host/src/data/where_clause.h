// A WHERE clause: the row condition of the WHERE statement and of the WHERE=
// data-set option. Parsed once from its text, bound to a table's columns, then
// evaluated row by row.
//
//   clause     := or
//   or         := and { OR and }
//   and        := not { AND not }
//   not        := NOT not | "(" or ")" | condition
//   condition  := name op constant
//               | name [NOT] IN "(" constant { [","] constant } ")"
//               | name IS [NOT] MISSING
//   op         := = ^= ~= EQ NE < > <= >= LT GT LE GE
//   constant   := number | missing value (. ._ .A-.Z) | 'text' | "text"
//   name       := a variable name, or a name literal 'any text'n
//
// Parentheses and NOTs nest at most 100 deep. Keywords compare without case. Missing numbers order below every number
// (._ < . < .A < ... < .Z), so "x < 0" holds for a missing x; a blank character
// value is missing. Character values compare blank-padded (trailing blanks do
// not count).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qor::host {

struct Table;

// A refused clause: a data-set catalog number and its arguments.
struct WhereError {
  int number = 0;
  std::string arg1, arg2;
};

class WhereClause {
 public:
  // Parses text; false with *error (50) when it is not a clause.
  bool parse(const std::string& text, WhereError* error);
  // Resolves the names against the table: false with *error when a name is
  // not a variable (28, with the data set's name) or a constant is not of its
  // variable's type (51, 52). The table must outlive the evaluation.
  bool bind(const Table& table, const std::string& dataSetName, WhereError* error);
  // Whether physical row `row` of the bound table satisfies the clause.
  bool matches(int64_t row) const;
  // The clause as written, its blanks outside quotes reduced to single ones.
  const std::string& text() const { return text_; }

  enum Op { EQ, NE, LT, GT, LE, GE };
  struct Constant {
    bool isText = false;
    double number = 0;
    std::string text;  // trailing blanks removed
  };
  struct Node {
    enum Kind { Compare, In, IsMissing, And, Or, Not } kind = Compare;
    Op op = EQ;
    bool negated = false;          // NOT IN, IS NOT MISSING
    std::string name;              // the variable as written
    int column = -1;               // bound column
    std::vector<Constant> values;  // one for Compare, the list for In
    std::vector<int> operands;     // of And, Or and Not
  };

 private:
  std::string text_;
  std::vector<Node> nodes_;
  int root_ = -1;
  const Table* table_ = nullptr;

  bool eval(int node, int64_t row) const;
  friend class WhereParser;
};

}  // namespace qor::host
