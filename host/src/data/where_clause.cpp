/*
 * Turns the text of a row condition into a tree of nodes and tests table rows against it.
 * WhereParser first splits the whole text into tokens, then descends through parseOr, parseAnd,
 * parseNot and parseCondition, which add nodes to the clause and hand back their indexes, or -1 on
 * failure. bind then looks up the column of each condition and checks the constants' types, and
 * matches walks the tree from root_ for one row. The calls go in that order: parse drops the
 * earlier tree and table, and a condition reads its column through the table that bind stored.
 */
#include "data/where_clause.h"

#include <cctype>
#include <cstring>

#include "data/csv_reader.h"
#include "data/dataset_handle.h"
#include "data/table.h"
#include "qor/status.h"

namespace qor::host {

namespace {

struct Token {
  enum Kind { End, Name, Number, Text, Punct } kind = End;
  std::string text;    // name as written, text without quotes, punctuation
  double number = 0;
  bool literal = false;  // a name literal ('a b'n): never a keyword
  std::string written;   // as written, for messages
};

bool nameStart(char c) { return std::isalpha((unsigned char)c) || c == '_'; }
bool nameChar(char c) { return std::isalnum((unsigned char)c) || c == '_'; }

std::string upperOf(const std::string& s) {
  std::string u = s;
  for (char& c : u) c = (char)std::toupper((unsigned char)c);
  return u;
}

std::string withoutTrailingBlanks(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Blank-padded comparison of two character values.
int compareText(const char* a, size_t la, const char* b, size_t lb) {
  // The shorter value is read as if blanks followed it, so "ab" equals "ab  ", and "ab" sorts
  // before "abc" because a blank is less than c. Bytes compare unsigned, so those above 127 sort
  // after the ASCII letters.
  size_t n = la > lb ? la : lb;
  for (size_t i = 0; i < n; i++) {
    unsigned char ca = i < la ? (unsigned char)a[i] : ' ';
    unsigned char cb = i < lb ? (unsigned char)b[i] : ' ';
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return 0;
}

bool holds(WhereClause::Op op, int order) {
  switch (op) {
    case WhereClause::EQ: return order == 0;
    case WhereClause::NE: return order != 0;
    case WhereClause::LT: return order < 0;
    case WhereClause::GT: return order > 0;
    case WhereClause::LE: return order <= 0;
    case WhereClause::GE: return order >= 0;
  }
  return false;
}

}  // namespace

class WhereParser {
 public:
  WhereParser(const std::string& text, WhereClause* clause, WhereError* error)
      : s_(text), c_(clause), error_(error) {}

  bool run() {
    if (!lex()) return false;
    if (tokens_.size() == 1) return fail("the clause is empty");
    int root = parseOr();
    if (root < 0) return false;
    // A complete condition can have leftovers behind it: in x=1 y=2 the tree for x=1 is done and y
    // is refused here. root_ is set only after this check, so a refused clause keeps the -1 that
    // parse gave it.
    if (peek().kind != Token::End) return fail("\"" + peek().written + "\" is not expected there");
    c_->root_ = root;
    return true;
  }

 private:
  const std::string& s_;
  WhereClause* c_;
  WhereError* error_;
  std::vector<Token> tokens_;
  size_t at_ = 0;
  int depth_ = 0;  // parentheses and NOTs open
  static constexpr int kMaxDepth = 100;

  bool fail(const std::string& why) {
    if (error_) {
      error_->number = 50;
      // text_ already holds the tidied clause, because parse builds it before it runs the parser.
      error_->arg1 = c_->text_;
      error_->arg2 = why;
    }
    return false;
  }
  int failNode(const std::string& why) {
    fail(why);
    return -1;
  }

  // Splits everything before any parsing, so a bad character late in the text is reported ahead of
  // a grammar error near its start. The closing End token means that peek has a token to return at
  // any point.
  bool lex() {
    size_t i = 0, n = s_.size();
    while (i < n) {
      char ch = s_[i];
      if (std::isspace((unsigned char)ch)) {
        i++;
        continue;
      }
      Token t;
      size_t b = i;
      if (ch == '\'' || ch == '"') {
        // Quoted text; the quote doubled stands for itself.
        i++;
        bool closed = false;
        while (i < n) {
          if (s_[i] == ch) {
            if (i + 1 < n && s_[i + 1] == ch) {
              t.text.push_back(ch);
              i += 2;
              continue;
            }
            closed = true;
            i++;
            break;
          }
          t.text.push_back(s_[i++]);
        }
        if (!closed) return fail("a quoted string is not terminated");
        t.kind = Token::Text;
        // The n must touch the quote and stand alone: 'a'n is a name, while 'a'not gives the text
        // a and then the word not.
        if (i < n && (s_[i] == 'n' || s_[i] == 'N') && (i + 1 >= n || !nameChar(s_[i + 1]))) {
          // A name literal: 'Sepal.Length'n
          i++;
          t.kind = Token::Name;
          t.literal = true;
        }
      } else if (nameStart(ch)) {
        while (i < n && nameChar(s_[i])) i++;
        t.kind = Token::Name;
        t.text = s_.substr(b, i - b);
      } else if (ch == '.' && i + 1 < n && (nameStart(s_[i + 1])) &&
                 (i + 2 >= n || !nameChar(s_[i + 2]))) {
        // A special missing value: ._ .A .. .Z
        i += 2;
        t.kind = Token::Number;
        // Lower case is accepted, so .a and .A give the same value. Something longer, such as .AB,
        // fails the test above and is refused further down as not a number.
        t.number = qorMissingOf((char)std::toupper((unsigned char)s_[b + 1]));
      } else if (std::isdigit((unsigned char)ch) || ch == '.' ||
                 ((ch == '-' || ch == '+') && i + 1 < n &&
                  (std::isdigit((unsigned char)s_[i + 1]) || s_[i + 1] == '.'))) {
        // A sign belongs to the number only when a digit or period follows it directly: x=-1
        // splits into x, = and -1, while a minus with a blank after it is refused as an unexpected
        // character.
        i++;
        while (i < n && (std::isdigit((unsigned char)s_[i]) || s_[i] == '.')) i++;
        if (i < n && (s_[i] == 'e' || s_[i] == 'E')) {
          size_t k = i + 1;
          if (k < n && (s_[k] == '+' || s_[k] == '-')) k++;
          // The e is taken only with digits after it. In 1e5 the scan ends after the 5; in 5EQ it
          // stops before the E, and the check below refuses the whole run.
          if (k < n && std::isdigit((unsigned char)s_[k])) {
            i = k;
            while (i < n && std::isdigit((unsigned char)s_[i])) i++;
          }
        }
        if (i < n && nameChar(s_[i])) {
          while (i < n && nameChar(s_[i])) i++;
          return fail("\"" + s_.substr(b, i - b) + "\" is not a number");
        }
        double v = 0;
        if (!parseCsvNumber(s_.data() + b, i - b, &v))
          return fail("\"" + s_.substr(b, i - b) + "\" is not a number");
        t.kind = Token::Number;
        t.number = v;
      } else {
        // The two-character operators come first; otherwise <= would be taken as < followed by =.
        static const char* const kPunct[] = {"^=", "~=", "<=", ">=", "=", "<", ">", "(", ")", ","};
        for (const char* p : kPunct) {
          size_t len = std::strlen(p);
          if (s_.compare(i, len, p) == 0) {
            t.kind = Token::Punct;
            t.text = p;
            i += len;
            break;
          }
        }
        if (t.kind != Token::Punct) return fail("the character \"" + std::string(1, ch) + "\" is not expected");
      }
      t.written = s_.substr(b, i - b);
      tokens_.push_back(t);
    }
    Token end;
    end.written = "the end";
    tokens_.push_back(end);
    return true;
  }

  const Token& peek() const { return tokens_[at_]; }
  // Stays on the End token once it is reached, so at_ cannot run past the list.
  const Token& take() { return tokens_[at_ < tokens_.size() - 1 ? at_++ : at_]; }
  bool isWord(const Token& t, const char* word) const {
    if (t.kind != Token::Name || t.literal || t.text.size() != std::strlen(word)) return false;
    for (size_t i = 0; i < t.text.size(); i++)
      if (std::toupper((unsigned char)t.text[i]) != word[i]) return false;
    return true;
  }
  bool isPunct(const Token& t, const char* p) const { return t.kind == Token::Punct && t.text == p; }

  // Nodes refer to each other by index because nodes_ may move its elements as it grows.
  int add(WhereClause::Node n) {
    c_->nodes_.push_back(std::move(n));
    return (int)c_->nodes_.size() - 1;
  }
  // Terms joined by one operator make one node, so that a long chain of ORs
  // costs no depth when it is evaluated.
  int chain(WhereClause::Node::Kind kind, const char* word, int (WhereParser::*term)()) {
    // For a=1 OR b=2 AND c=3, parseAnd gives node 0 for a=1, then nodes 1 and 2 joined by And node
    // 3, and the Or becomes node 4 with operands 0 and 3. A lone term is returned as it is, with
    // no node around it.
    int first = (this->*term)();
    if (first < 0 || !isWord(peek(), word)) return first;
    WhereClause::Node n;
    n.kind = kind;
    n.operands.push_back(first);
    while (isWord(peek(), word)) {
      take();
      int next = (this->*term)();
      if (next < 0) return -1;
      n.operands.push_back(next);
    }
    return add(std::move(n));
  }
  int parseOr() { return chain(WhereClause::Node::Or, "OR", &WhereParser::parseAnd); }
  int parseAnd() { return chain(WhereClause::Node::And, "AND", &WhereParser::parseNot); }

  int parseNot() {
    bool nots = isWord(peek(), "NOT"), parenthesis = isPunct(peek(), "(");
    if (!nots && !parenthesis) return parseCondition();
    // depth_ counts the levels open at this moment, since it drops again below: (a=1) OR (b=2)
    // never passes 1. The limit bounds the recursion of this parser and, through the tree's shape,
    // that of eval.
    if (++depth_ > kMaxDepth) return failNode("it nests more than " + std::to_string(kMaxDepth) + " levels deep");
    take();
    int inner;
    if (nots) {
      // NOT takes a single term, so NOT a=1 AND b=2 means (NOT a=1) AND b=2.
      int operand = parseNot();
      if (operand < 0) return -1;
      WhereClause::Node n;
      n.kind = WhereClause::Node::Not;
      n.operands.push_back(operand);
      inner = add(std::move(n));
    } else {
      inner = parseOr();
      if (inner < 0) return -1;
      if (!isPunct(peek(), ")")) return failNode("a \")\" is expected before " + quoted(peek()));
      take();
    }
    depth_--;
    return inner;
  }

  static std::string quoted(const Token& t) {
    return t.kind == Token::End ? t.written : "\"" + t.written + "\"";
  }

  bool constant(const std::string& after, WhereClause::Constant* c) {
    const Token& t = peek();
    if (t.kind != Token::Number && t.kind != Token::Text)
      return fail("a number or a quoted string is expected after " + after + ", not " + quoted(t));
    c->isText = t.kind == Token::Text;
    c->number = t.number;
    c->text = withoutTrailingBlanks(t.text);
    take();
    return true;
  }

  int parseCondition() {
    const Token& nameTok = peek();
    // AND and OR are refused as plain names, and a leading NOT was already consumed by parseNot.
    // Other keywords are told by their position, so eq eq 1 tests a variable called eq. A variable
    // named like a refused word can be written as a literal, 'or'n.
    if (nameTok.kind != Token::Name || isWord(nameTok, "AND") || isWord(nameTok, "OR"))
      return failNode("a variable name is expected, not " + quoted(nameTok));
    WhereClause::Node n;
    n.name = nameTok.text;
    take();
    const Token& opTok = peek();
    static const struct {
      const char* spelling;
      WhereClause::Op op;
    } kOps[] = {{"=", WhereClause::EQ},  {"EQ", WhereClause::EQ}, {"^=", WhereClause::NE},
                {"~=", WhereClause::NE}, {"NE", WhereClause::NE}, {"<", WhereClause::LT},
                {"LT", WhereClause::LT}, {">", WhereClause::GT},  {"GT", WhereClause::GT},
                {"<=", WhereClause::LE}, {"LE", WhereClause::LE}, {">=", WhereClause::GE},
                {"GE", WhereClause::GE}};
    if (opTok.kind == Token::Punct || opTok.kind == Token::Name) {
      std::string word = opTok.kind == Token::Punct ? opTok.text : opTok.literal ? "" : upperOf(opTok.text);
      for (const auto& o : kOps)
        if (word == o.spelling) {
          std::string after = opTok.written;
          take();
          n.kind = WhereClause::Node::Compare;
          n.op = o.op;
          WhereClause::Constant c;
          if (!constant(n.name + " " + after, &c)) return -1;
          n.values.push_back(c);
          return add(n);
        }
    }
    if (isWord(opTok, "IS")) {
      take();
      if (isWord(peek(), "NOT")) {
        take();
        n.negated = true;
      }
      if (!isWord(peek(), "MISSING")) return failNode("MISSING is expected after IS, not " + quoted(peek()));
      take();
      n.kind = WhereClause::Node::IsMissing;
      return add(n);
    }
    if (isWord(opTok, "NOT") || isWord(opTok, "IN")) {
      if (isWord(opTok, "NOT")) {
        take();
        // Negation is kept as a flag on the In node, as it is for IS NOT MISSING, so neither form
        // uses a Not node or a nesting level.
        n.negated = true;
        if (!isWord(peek(), "IN")) return failNode("IN is expected after " + n.name + " NOT, not " + quoted(peek()));
      }
      take();
      if (!isPunct(peek(), "(")) return failNode("a \"(\" is expected after IN, not " + quoted(peek()));
      take();
      n.kind = WhereClause::Node::In;
      for (;;) {
        WhereClause::Constant c;
        if (!constant(n.values.empty() ? "IN (" : "\",\"", &c)) return -1;
        n.values.push_back(c);
        // The comma is optional, so (1, 2) and (1 2) give the same list. An empty list is refused,
        // because a constant is read before the first look for the closing parenthesis.
        if (isPunct(peek(), ",")) take();
        if (isPunct(peek(), ")")) break;
        if (peek().kind == Token::End) return failNode("a \")\" is expected to close the IN list");
      }
      take();
      return add(n);
    }
    return failNode("a comparison operator, IN or IS is expected after " + n.name + ", not " + quoted(opTok));
  }
};

bool WhereClause::parse(const std::string& text, WhereError* error) {
  // The text shown: blanks outside quotes reduced to one.
  text_.clear();
  char quote = 0;
  for (char c : text) {
    if (quote) {
      text_.push_back(c);
      // A doubled quote ends the quoted part here and its second half opens it again at once, so
      // the blanks that follow are still kept.
      if (c == quote) quote = 0;
    } else if (std::isspace((unsigned char)c)) {
      if (!text_.empty() && text_.back() != ' ') text_.push_back(' ');
    } else {
      if (c == '\'' || c == '"') quote = c;
      text_.push_back(c);
    }
  }
  if (!text_.empty() && text_.back() == ' ') text_.pop_back();
  nodes_.clear();
  root_ = -1;
  // The binding went with the old nodes, so bind has to run again after each parse.
  table_ = nullptr;
  return WhereParser(text, this, error).run();
}

bool WhereClause::bind(const Table& table, const std::string& dataSetName, WhereError* error) {
  for (Node& n : nodes_) {
    if (n.kind == Node::And || n.kind == Node::Or || n.kind == Node::Not) continue;
    n.column = table.find(n.name);
    if (n.column < 0) {
      if (error) *error = WhereError{28, n.name, dataSetName};
      return false;
    }
    bool isText = table.columns[n.column].type == 2;
    // An IS MISSING node has no constants and so suits a column of either type.
    for (const Constant& c : n.values)
      if (c.isText != isText) {
        if (error) *error = WhereError{isText ? 51 : 52, n.name, ""};
        return false;
      }
  }
  table_ = &table;
  return true;
}

// Without a tree every row matches; with one, bind must have succeeded first, since eval reads
// through table_.
bool WhereClause::matches(int64_t row) const { return root_ < 0 || eval(root_, row); }

bool WhereClause::eval(int index, int64_t row) const {
  const Node& n = nodes_[(size_t)index];
  switch (n.kind) {
    case Node::And:
      for (int k : n.operands)
        if (!eval(k, row)) return false;
      return true;
    case Node::Or:
      for (int k : n.operands)
        if (eval(k, row)) return true;
      return false;
    case Node::Not: return !eval(n.operands[0], row);
    default: break;
  }
  const Column& col = table_->columns[(size_t)n.column];
  if (n.kind == Node::IsMissing) {
    // A blank character value is stored with length 0, so the search finds no other character and
    // the value counts as missing.
    bool missing = col.type == 1 ? qorIsMissing(col.numbers[(size_t)row]) : col.value(row).find_first_not_of(' ') == std::string_view::npos;
    return missing != n.negated;
  }
  auto order = [&](const Constant& c) {
    if (col.type == 1) return compareNumbers(col.numbers[(size_t)row], c.number);
    std::string_view v = col.value(row);
    return compareText(v.data(), v.size(), c.text.data(), c.text.size());
  };
  if (n.kind == Node::Compare) return holds(n.op, order(n.values[0]));
  bool found = false;
  for (const Constant& c : n.values)
    if (order(c) == 0) {
      found = true;
      break;
    }
  return found != n.negated;
}

}  // namespace qor::host
