// A test-side evaluator of the programming-statement language the scoring
// programs are written in, for the subset they use: assignments, arithmetic,
// IF/THEN/ELSE, DO blocks, SELECT/WHEN/OTHERWISE, GOTO and labels, and the
// functions nmiss, missing, left, trim, put, exp, log, sqrt, abs, probnorm.
// DROP, LENGTH, LABEL and FORMAT statements and comments are read and ignored.
// It shares nothing with the generator: it reads the language as written.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace scoreeval {

struct Value {
  bool text = false;
  double number = 0;  // NaN: missing
  std::string chars;
  static Value missing();
  static Value of(double x);
  static Value of(const std::string& s);
  bool isMissing() const;
};

class Program {
 public:
  // Parses the program; throws std::runtime_error with the reason on a syntax error.
  explicit Program(const std::string& source);
  ~Program();
  // Runs the program once on the variables of one observation (updated in place).
  void run(std::map<std::string, Value>& row) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace scoreeval
