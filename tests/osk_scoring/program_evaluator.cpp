// The evaluator: the program is tokenized, parsed into expression trees and a
// flat list of instructions (assignments and jumps), and run on one row.
#include "program_evaluator.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>

namespace scoreeval {

// Missing is a NaN in number, so code that handles it has to test with isnan; an equality test on
// NaN is false.
Value Value::missing() {
  Value v;
  v.number = NAN;
  return v;
}
Value Value::of(double x) {
  Value v;
  v.number = x;
  return v;
}
Value Value::of(const std::string& s) {
  Value v;
  v.text = true;
  v.chars = s;
  return v;
}
// A text counts as missing when it is empty or all blanks, a number when it is NaN.
bool Value::isMissing() const {
  if (text) {
    for (char c : chars)
      if (c != ' ') return false;
    return true;
  }
  return std::isnan(number);
}

// Inline and named: the program record below holds these types, and the file
// is compiled with others in one unit.
inline namespace program_evaluator_detail {

// text keeps names and numbers as written and literals already decoded; number is set for NUMBER
// tokens alone. Keywords are not a kind of their own: the parser recognizes them by comparing
// upper-cased names.
struct Token {
  enum Kind { NAME, NUMBER, STRING, OP, END } kind;
  std::string text;
  double number = 0;
};

std::string upper(std::string s) {
  for (char& c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}

// Splits the source into tokens and closes the list with END, which the parser relies on as a
// stop. The one context it tracks is whether a statement is starting, to tell a comment's "*" from
// a multiplication.
std::vector<Token> tokenize(const std::string& src) {
  std::vector<Token> out;
  size_t i = 0;
  const size_t n = src.size();
  bool statementStart = true;
  while (i < n) {
    const char c = src[i];
    if (std::isspace((unsigned char)c)) {
      i++;
      continue;
    }
    // A comment statement: "*" at the start of a statement, up to ";".
    if (c == '*' && statementStart) {
      while (i < n && src[i] != ';') i++;
      // Steps over the ";" and leaves statementStart true, so several comment statements may
      // follow one another.
      i++;
      continue;
    }
    statementStart = false;
    if (std::isalpha((unsigned char)c) || c == '_') {
      size_t j = i;
      while (j < n && (std::isalnum((unsigned char)src[j]) || src[j] == '_')) j++;
      out.push_back({Token::NAME, src.substr(i, j - i)});
      i = j;
      continue;
    }
    // A dot starts a number only when a digit follows; a lone dot becomes an operator token, which
    // primary() reads as the missing value.
    if (std::isdigit((unsigned char)c) || (c == '.' && i + 1 < n && std::isdigit((unsigned char)src[i + 1]))) {
      char* end = nullptr;
      const double x = std::strtod(src.c_str() + i, &end);
      const size_t j = (size_t)(end - src.c_str());
      // The spelling is kept beside the value because PUT rebuilds its format from token texts,
      // where 8.3 is a width and decimals and not a number.
      Token t{Token::NUMBER, src.substr(i, j - i)};
      t.number = x;
      out.push_back(t);
      i = j;
      continue;
    }
    if (c == '\'' || c == '"') {
      std::string s;
      size_t j = i + 1;
      while (j < n) {
        // A doubled quote stands for one quote and does not end the literal: 'O''J' becomes O'J.
        if (src[j] == c) {
          if (j + 1 < n && src[j + 1] == c) {
            s += c;
            j += 2;
            continue;
          }
          break;
        }
        s += src[j++];
      }
      if (j >= n) throw std::runtime_error("unterminated literal");
      j++;
      // An x directly after the closing quote marks a hexadecimal literal, unless a letter or
      // digit follows, in which case the x begins a word.
      if (j < n && (src[j] == 'x' || src[j] == 'X') && !(j + 1 < n && std::isalnum((unsigned char)src[j + 1]))) {
        std::string bytes;
        // Two digits make one byte, so '410942'x becomes A, a tab and B.
        for (size_t k = 0; k + 1 < s.size(); k += 2) bytes += (char)std::strtol(s.substr(k, 2).c_str(), nullptr, 16);
        s = bytes;
        j++;
      }
      out.push_back({Token::STRING, s});
      i = j;
      continue;
    }
    // Pairs are tried before single characters; otherwise "<=" would arrive as "<" and "=" and the
    // comparison would not parse.
    static const char* two[] = {"**", "<=", ">=", "^=", "||", "~="};
    bool matched = false;
    for (const char* t : two)
      if (src.compare(i, 2, t) == 0) {
        out.push_back({Token::OP, t});
        i += 2;
        matched = true;
        break;
      }
    if (matched) continue;
    // Any other character passes as a one-character operator; it is left to the parser to reject
    // those it has no use for.
    out.push_back({Token::OP, std::string(1, c)});
    if (c == ';') statementStart = true;
    i++;
  }
  out.push_back({Token::END, ""});
  return out;
}

struct Expr;
using ExprP = std::shared_ptr<Expr>;
typedef std::map<std::string, Value> Row;

// An expression is a closure over the row. Each node holds its operands by shared pointer, so the
// tree outlives the parser and can be evaluated on many rows.
struct Expr {
  std::function<Value(const Row&)> eval;
};

// A name the row does not hold reads as missing and is not added to it.
Value lookup(const Row& row, const std::string& name) {
  auto it = row.find(upper(name));
  return it == row.end() ? Value::missing() : it->second;
}

// Text is not converted to a number: in arithmetic it counts as missing.
double num(const Value& v) { return v.text ? NAN : v.number; }

// Lowers the number of significant digits from 17 until the text fits in w characters, then
// right-aligns it. For 0.1 and w = 12, 17 digits take 19 characters, 16 digits give "0.1", and
// nine blanks go in front. If even one digit is too long, that longer text is returned.
std::string bestText(double x, int w) {
  if (std::isnan(x)) return std::string((size_t)(w - 1), ' ') + ".";
  char b[64];
  for (int p = 17; p >= 1; p--) {
    std::snprintf(b, sizeof b, "%.*g", p, x);
    if ((int)std::string(b).size() <= w) break;
  }
  std::string s = b;
  if ((int)s.size() < w) s = std::string((size_t)w - s.size(), ' ') + s;
  return s;
}

// put(value, format): $w. BESTw. w.d.
Value putText(const Value& v, const std::string& format) {
  std::string f = upper(format);
  if (!f.empty() && f[0] == '$') {
    const int w = std::atoi(f.c_str() + 1);
    // A number under a character format is first written in BEST12. form, then cut or padded on
    // the right to w.
    std::string s = v.text ? v.chars : bestText(v.number, 12);
    if (w > 0) s.resize((size_t)w, ' ');
    return Value::of(s);
  }
  if (f.rfind("BEST", 0) == 0) return Value::of(bestText(num(v), std::atoi(f.c_str() + 4)));
  const int w = std::atoi(f.c_str());
  const size_t dot = f.find('.');
  // Decimals are the digits after the dot, none for "8.". With 8.2, the value 2.5 becomes four
  // blanks and "2.50".
  const int d = dot == std::string::npos ? 0 : std::atoi(f.c_str() + dot + 1);
  char b[64];
  if (std::isnan(num(v))) std::snprintf(b, sizeof b, "%*s", w, ".");
  else std::snprintf(b, sizeof b, "%*.*f", w, d, num(v));
  return Value::of(b);
}

// Missing, zero and every text count as false, so an IF on a missing value takes its ELSE branch.
bool truth(const Value& v) { return !v.text && !std::isnan(v.number) && v.number != 0; }

// Returns -1, 0 or 1. As soon as one side is text, the chars of both are compared without trailing
// blanks, so 'VC' equals 'VC  '; a number on the other side is not converted.
int compare(const Value& a, const Value& b) {
  if (a.text || b.text) {
    std::string x = a.chars, y = b.chars;
    while (!x.empty() && x.back() == ' ') x.pop_back();
    while (!y.empty() && y.back() == ' ') y.pop_back();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  // Missing sorts below every number.
  const bool ma = std::isnan(a.number), mb = std::isnan(b.number);
  // Two missing values are equal, which a direct comparison of NaNs would deny.
  if (ma || mb) return ma && mb ? 0 : ma ? -1 : 1;
  return a.number < b.number ? -1 : a.number > b.number ? 1 : 0;
}

// One step of the flat program. to is an index into the code, -1 until it is patched, and may
// equal the code's size, which ends the run.
struct Instr {
  enum Kind { ASSIGN, SUBSTR, JUMP, JUMP_IF_FALSE, NOP } kind = NOP;
  std::string target;
  ExprP value;
  ExprP start, length;
  int to = -1;
  std::string label;  // JUMP to a named label, resolved after parsing
};

// A recursive-descent parser in one pass: statements append to code, while expressions become
// closures, with one method per precedence level from orExpr() down to primary(). Unknown syntax
// throws, so a program is either understood completely or refused.
class Parser {
 public:
  explicit Parser(std::vector<Token> t) : t_(std::move(t)) {}
  std::vector<Instr> code;
  // Upper-cased label name to the index of the instruction that follows it.
  std::map<std::string, int> labels;

  void program() {
    while (peek().kind != Token::END) statement();
    // Labels are resolved after the last statement because a GOTO may jump forward to one not yet
    // seen. Jumps from IF and SELECT carry no label and are already patched.
    for (Instr& i : code)
      if (!i.label.empty()) {
        auto it = labels.find(upper(i.label));
        if (it == labels.end()) throw std::runtime_error("no label " + i.label);
        i.to = it->second;
      }
  }

 private:
  std::vector<Token> t_;
  size_t at_ = 0;

  // Clamped to the END token, so looking ahead near the end stays inside the vector.
  const Token& peek(size_t k = 0) const { return t_[std::min(at_ + k, t_.size() - 1)]; }
  // Stays on END once it is reached, and returns a copy that remains valid as the position moves.
  Token next() { return t_[at_ < t_.size() - 1 ? at_++ : at_]; }
  bool isOp(const char* s, size_t k = 0) const { return peek(k).kind == Token::OP && peek(k).text == s; }
  // s must be given in upper case, since only the token's text is converted.
  bool isWord(const char* s, size_t k = 0) const { return peek(k).kind == Token::NAME && upper(peek(k).text) == s; }
  void expect(const char* s) {
    if (!isOp(s)) throw std::runtime_error(std::string("expected ") + s + " before " + peek().text);
    next();
  }
  // A ";" inside a literal does not stop the skip, because the whole literal is a single STRING
  // token.
  void skipStatement() {
    while (!isOp(";") && peek().kind != Token::END) next();
    expect(";");
  }
  // Returns the index, not a reference, so that a jump can be patched later even if the vector has
  // moved its elements.
  int emit(Instr i) {
    code.push_back(std::move(i));
    return (int)code.size() - 1;
  }

  // DO is already consumed. Only the plain form passes, as anything but ";" after it throws.
  // Nested blocks consume their own END through statement().
  void block() {
    // do; ... end;
    expect(";");
    while (!isWord("END")) {
      if (peek().kind == Token::END) throw std::runtime_error("missing end");
      statement();
    }
    next();
    expect(";");
  }

  void statement() {
    if (isOp(";")) {
      next();
      return;
    }
    // Tested before the keywords. A label emits nothing and takes the current code size, so one at
    // the very end simply stops the run.
    if (peek().kind == Token::NAME && isOp(":", 1)) {
      labels[upper(next().text)] = (int)code.size();
      next();
      return;
    }
    // These statements do not change the row: a dropped variable is still there after the run,
    // where a test can read it.
    if (isWord("DROP") || isWord("LENGTH") || isWord("LABEL") || isWord("FORMAT") || isWord("CALL")) {
      skipStatement();
      return;
    }
    if (isWord("DO")) {
      next();
      block();
      return;
    }
    if (isWord("GOTO")) {
      next();
      Instr i;
      i.kind = Instr::JUMP;
      i.label = next().text;
      emit(i);
      expect(";");
      return;
    }
    // An IF becomes a conditional jump around its statement. "if c then a = 1; else a = 2;" gives
    // 0 jump-if-false to 3, 1 assign, 2 jump to 4, 3 assign.
    if (isWord("IF")) {
      next();
      ExprP c = expr();
      if (!isWord("THEN")) throw std::runtime_error("expected then");
      next();
      Instr j;
      j.kind = Instr::JUMP_IF_FALSE;
      j.value = c;
      const int jf = emit(j);
      statement();
      if (isWord("ELSE")) {
        next();
        Instr e;
        e.kind = Instr::JUMP;
        const int je = emit(e);
        // Set after the jump over the ELSE part has been emitted, so the false case lands behind
        // that jump and not on it.
        code[(size_t)jf].to = (int)code.size();
        statement();
        code[(size_t)je].to = (int)code.size();
      } else {
        code[(size_t)jf].to = (int)code.size();
      }
      return;
    }
    // Becomes a chain of tests, each followed by its statement and a jump to the common end. The
    // subject is evaluated again for each WHEN, which is harmless because expressions do not
    // change the row.
    if (isWord("SELECT")) {
      next();
      expect("(");
      ExprP subject = expr();
      expect(")");
      expect(";");
      std::vector<int> ends;
      while (isWord("WHEN")) {
        next();
        expect("(");
        ExprP v = expr();
        expect(")");
        Instr j;
        j.kind = Instr::JUMP_IF_FALSE;
        auto e = std::make_shared<Expr>();
        // Matching goes through compare(), so trailing blanks do not matter and a missing subject
        // matches a missing WHEN value.
        e->eval = [subject, v](const Row& r) { return Value::of(compare(subject->eval(r), v->eval(r)) == 0 ? 1.0 : 0.0); };
        j.value = e;
        const int jf = emit(j);
        statement();
        Instr out;
        out.kind = Instr::JUMP;
        ends.push_back(emit(out));
        code[(size_t)jf].to = (int)code.size();
      }
      if (isWord("OTHERWISE")) {
        next();
        statement();
      }
      if (!isWord("END")) throw std::runtime_error("select without end");
      next();
      expect(";");
      // The end is known only now, so the exit jumps collected from the WHEN branches are patched
      // together.
      for (int e : ends) code[(size_t)e].to = (int)code.size();
      return;
    }
    // SUBSTR on the left of "=" overwrites part of a variable. The two steps pass the word and the
    // parenthesis, and the length is required.
    if (isWord("SUBSTR") && isOp("(", 1)) {
      next();
      next();
      Instr i;
      i.kind = Instr::SUBSTR;
      i.target = upper(next().text);
      expect(",");
      i.start = expr();
      expect(",");
      i.length = expr();
      expect(")");
      expect("=");
      i.value = expr();
      expect(";");
      emit(i);
      return;
    }
    // Only this first "=" assigns; a later one in the same statement is a comparison, so a = b = c
    // stores 1 or 0 in a.
    if (peek().kind == Token::NAME && isOp("=", 1)) {
      Instr i;
      i.kind = Instr::ASSIGN;
      i.target = upper(next().text);
      next();
      i.value = expr();
      expect(";");
      emit(i);
      return;
    }
    throw std::runtime_error("statement not understood at " + peek().text);
  }

  static ExprP make(std::function<Value(const Row&)> f) {
    auto e = std::make_shared<Expr>();
    e->eval = std::move(f);
    return e;
  }

  ExprP expr() { return orExpr(); }
  ExprP orExpr() {
    ExprP a = andExpr();
    while (isWord("OR") || isOp("|")) {
      next();
      ExprP b = andExpr();
      // The closure copies the old a before a is replaced, which makes the chain group from the
      // left; the other binary levels do the same.
      a = make([a, b](const Row& r) { return Value::of(truth(a->eval(r)) || truth(b->eval(r)) ? 1.0 : 0.0); });
    }
    return a;
  }
  ExprP andExpr() {
    ExprP a = notExpr();
    while (isWord("AND") || isOp("&")) {
      next();
      ExprP b = notExpr();
      a = make([a, b](const Row& r) { return Value::of(truth(a->eval(r)) && truth(b->eval(r)) ? 1.0 : 0.0); });
    }
    return a;
  }
  ExprP notExpr() {
    if (isWord("NOT") || isOp("^") || isOp("~")) {
      next();
      ExprP a = notExpr();
      return make([a](const Row& r) { return Value::of(truth(a->eval(r)) ? 0.0 : 1.0); });
    }
    return comparison();
  }
  ExprP comparison() {
    ExprP a = concat();
    for (;;) {
      std::string op;
      if (isOp("=") || isWord("EQ")) op = "=";
      else if (isOp("^=") || isOp("~=") || isWord("NE")) op = "^=";
      else if (isOp("<=") || isWord("LE")) op = "<=";
      else if (isOp(">=") || isWord("GE")) op = ">=";
      else if (isOp("<") || isWord("LT")) op = "<";
      else if (isOp(">") || isWord("GT")) op = ">";
      else if (isWord("IN")) op = "in";
      else return a;
      next();
      if (op == "in") {
        expect("(");
        std::vector<ExprP> items;
        items.push_back(concat());
        while (isOp(",")) {
          next();
          items.push_back(concat());
        }
        expect(")");
        // True when one item compares equal; the items are evaluated in turn and the search stops
        // at the first match.
        a = make([a, items](const Row& r) {
          const Value x = a->eval(r);
          for (const ExprP& e : items)
            if (compare(x, e->eval(r)) == 0) return Value::of(1.0);
          return Value::of(0.0);
        });
        continue;
      }
      ExprP b = concat();
      a = make([a, b, op](const Row& r) {
        const int c = compare(a->eval(r), b->eval(r));
        bool t = op == "=" ? c == 0 : op == "^=" ? c != 0 : op == "<=" ? c <= 0 : op == ">=" ? c >= 0
                 : op == "<" ? c < 0 : c > 0;
        return Value::of(t ? 1.0 : 0.0);
      });
    }
  }
  // Joins the characters as they are, trailing blanks included. This puts a long level back
  // together when its literal was continued over several lines.
  ExprP concat() {
    ExprP a = additive();
    while (isOp("||")) {
      next();
      ExprP b = additive();
      a = make([a, b](const Row& r) { return Value::of(a->eval(r).chars + b->eval(r).chars); });
    }
    return a;
  }
  ExprP additive() {
    ExprP a = term();
    while (isOp("+") || isOp("-")) {
      const bool plus = next().text == "+";
      ExprP b = term();
      // A missing operand makes the result missing. Chains group from the left: 1 - 2 - 3 is -4.
      a = make([a, b, plus](const Row& r) {
        const double x = num(a->eval(r)), y = num(b->eval(r));
        return Value::of(std::isnan(x) || std::isnan(y) ? NAN : plus ? x + y : x - y);
      });
    }
    return a;
  }
  ExprP term() {
    ExprP a = power();
    while (isOp("*") || isOp("/")) {
      const bool times = next().text == "*";
      ExprP b = power();
      a = make([a, b, times](const Row& r) {
        const double x = num(a->eval(r)), y = num(b->eval(r));
        // Division by zero gives missing and not an infinity, so 3 / 0 is carried on like any
        // other missing value.
        if (std::isnan(x) || std::isnan(y) || (!times && y == 0)) return Value::missing();
        return Value::of(times ? x * y : x / y);
      });
    }
    return a;
  }
  ExprP power() {
    ExprP a = unary();
    if (isOp("**")) {
      next();
      // Recursing on the right operand groups from the right: 2 ** 3 ** 2 is 2 ** 9 = 512.
      ExprP b = power();
      return make([a, b](const Row& r) {
        const double x = num(a->eval(r)), y = num(b->eval(r));
        return std::isnan(x) || std::isnan(y) ? Value::missing() : Value::of(std::pow(x, y));
      });
    }
    return a;
  }
  ExprP unary() {
    if (isOp("-")) {
      next();
      ExprP a = unary();
      return make([a](const Row& r) { return Value::of(-num(a->eval(r))); });
    }
    if (isOp("+")) {
      next();
      return unary();
    }
    return primary();
  }
  ExprP primary() {
    const Token t = next();
    if (t.kind == Token::NUMBER) {
      const double x = t.number;
      return make([x](const Row&) { return Value::of(x); });
    }
    if (t.kind == Token::STRING) {
      const std::string s = t.text;
      return make([s](const Row&) { return Value::of(s); });
    }
    if (t.kind == Token::OP && t.text == ".") return make([](const Row&) { return Value::missing(); });
    if (t.kind == Token::OP && t.text == "(") {
      ExprP e = expr();
      expect(")");
      return e;
    }
    if (t.kind != Token::NAME) throw std::runtime_error("unexpected " + t.text);
    const std::string name = upper(t.text);
    // Without a parenthesis the name is a variable, looked up when the program runs, so it need
    // not exist while parsing.
    if (!isOp("(")) return make([name](const Row& r) { return lookup(r, name); });
    next();
    if (name == "PUT") {
      ExprP v = expr();
      expect(",");
      // A format is not an expression, so its tokens are glued together up to the parenthesis: "$"
      // and "8." give "$8.", "BEST12" and "." give "BEST12.".
      std::string format;
      while (!isOp(")")) format += next().text;
      expect(")");
      return make([v, format](const Row& r) { return putText(v->eval(r), format); });
    }
    std::vector<ExprP> args;
    if (!isOp(")")) {
      args.push_back(expr());
      while (isOp(",")) {
        next();
        args.push_back(expr());
      }
    }
    expect(")");
    // Wraps a function of one number so that a missing argument gives missing without calling it.
    // at(0) throws if the call has no argument.
    auto one = [&](double (*f)(double)) {
      ExprP a = args.at(0);
      return make([a, f](const Row& r) {
        const double x = num(a->eval(r));
        return std::isnan(x) ? Value::missing() : Value::of(f(x));
      });
    };
    if (name == "EXP") return one([](double x) { return std::exp(x); });
    // Outside its domain the logarithm is missing, not minus infinity; a program must therefore
    // treat a zero response apart, as the Poisson deviance does.
    if (name == "LOG") return one([](double x) { return x > 0 ? std::log(x) : NAN; });
    if (name == "SQRT") return one([](double x) { return x >= 0 ? std::sqrt(x) : NAN; });
    if (name == "ABS") return one([](double x) { return std::fabs(x); });
    if (name == "PROBNORM") return one([](double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); });
    if (name == "NMISS")
      return make([args](const Row& r) {
        double n = 0;
        for (const ExprP& a : args) n += a->eval(r).isMissing() ? 1 : 0;
        return Value::of(n);
      });
    if (name == "MISSING") {
      ExprP a = args.at(0);
      return make([a](const Row& r) { return Value::of(a->eval(r).isMissing() ? 1.0 : 0.0); });
    }
    // Moves leading blanks to the end and keeps the length: two blanks and "VC" become "VC" and
    // two blanks.
    if (name == "LEFT") {
      ExprP a = args.at(0);
      return make([a](const Row& r) {
        std::string s = a->eval(r).chars;
        const size_t k = s.find_first_not_of(' ');
        const size_t n = s.size();
        s = k == std::string::npos ? std::string() : s.substr(k);
        s.resize(n, ' ');
        return Value::of(s);
      });
    }
    if (name == "TRIM") {
      ExprP a = args.at(0);
      return make([a](const Row& r) {
        std::string s = a->eval(r).chars;
        while (!s.empty() && s.back() == ' ') s.pop_back();
        return Value::of(s);
      });
    }
    // Raised while parsing, so an unknown function is found even in a branch that no row would
    // reach.
    throw std::runtime_error("unknown function " + name);
  }
};

}  // namespace program_evaluator_detail

// Only the instructions are kept; the tokens and the parser are gone once the constructor returns.
struct Program::Impl {
  std::vector<Instr> code;
};

// Parses once, and throws on a program it cannot read; run() can then be called for any number of
// rows.
Program::Program(const std::string& source) : impl_(new Impl) {
  Parser p(tokenize(source));
  p.program();
  impl_->code = std::move(p.code);
}

Program::~Program() = default;

// Works on a copy with upper-cased names and writes back only at the end, so input is unchanged if
// the run throws.
void Program::run(std::map<std::string, Value>& input) const {
  Row row;
  for (const auto& [k, v] : input) row[upper(k)] = v;
  const std::vector<Instr>& code = impl_->code;
  size_t pc = 0;
  int64_t steps = 0;
  while (pc < code.size()) {
    // A backward GOTO can loop forever; ten million steps turn that into an error in place of a
    // hanging test.
    if (++steps > 10000000) throw std::runtime_error("the program does not end");
    const Instr& i = code[pc];
    switch (i.kind) {
      case Instr::ASSIGN:
        row[i.target] = i.value->eval(row);
        pc++;
        break;
      // Positions count from 1. The target becomes text and grows with blanks when too short:
      // start 3 and length 2 on an empty value make it four characters long before the copy.
      case Instr::SUBSTR: {
        Value& v = row[i.target];
        v.text = true;
        const int s = (int)num(i.start->eval(row)), n = (int)num(i.length->eval(row));
        const std::string x = i.value->eval(row).chars;
        if ((int)v.chars.size() < s - 1 + n) v.chars.resize((size_t)(s - 1 + n), ' ');
        // Exactly n characters are written; a shorter value is filled up with blanks, so old
        // characters in the range do not survive.
        for (int k = 0; k < n; k++) v.chars[(size_t)(s - 1 + k)] = k < (int)x.size() ? x[(size_t)k] : ' ';
        pc++;
        break;
      }
      case Instr::JUMP: pc = (size_t)i.to; break;
      case Instr::JUMP_IF_FALSE: pc = truth(i.value->eval(row)) ? pc + 1 : (size_t)i.to; break;
      default: pc++;
    }
  }
  // The caller gets the entire final row back, working variables included, under upper-case names;
  // keys as first passed in are gone.
  input.clear();
  for (const auto& [k, v] : row) input[k] = v;
}

}  // namespace scoreeval
