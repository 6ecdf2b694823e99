// The recursive-descent parser of the programming statements. Precedence,
// loosest first: OR; AND; comparisons and IN; concatenation; + and -; * and /;
// then prefix -, +, NOT, ** and the MIN (><) and MAX (<>) operators, which
// group from the right (-2**2 is -4, 2**-1 is 0.5).
#include "compiler/program_parse.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <set>

#include "compiler/compiler_program.h"
#include "compiler/program_functions.h"
#include "core/host_services.h"

namespace qor::host::compiler {

// The variable arguments are passed on unchecked, so number, order and types must fit the message.
// That is why callers cast their values to int or long long and pass c_str() instead of a string
// object.
void compilerMessage(int32_t number, ...) {
  va_list ap;
  va_start(ap, number);
  qorh_xpmlog(130, number, ap);
  va_end(ap);
}

// Expects an upper-case word. statement() asks only after its assignment test, so a variable named
// STOP can still be assigned with stop = 1.
bool isRefusedStatement(const std::string& w) {
  static const std::set<std::string> words = {
      "FILE",     "PUT",       "INCLUDE",  "EXTERNC",    "CALL",       "FUNCTION", "FUNC",     "SUBROUTINE",
      "SUB",      "ENDFUNC",   "ENDSUB",   "OUTARGS",    "OUTARG",     "STATIC",   "STRUCT",   "POINTER",
      "DELETEFUNC", "DELETESUBR", "DELFUNC", "DELSUBR",  "LISTFUNC",   "LISTSUBR", "GOTO",     "GO",
      "LINK",     "RETURN",    "DELETE",   "STOP",       "INC",        "DECLARE"};
  return words.count(w) != 0;
}

namespace {

std::string upper(const std::string& s) {
  std::string u = s;
  for (char& c : u) c = (char)std::toupper((unsigned char)c);
  return u;
}

// Reads the tokens once from left to right, one method per grammar level, and appends nodes to the
// tree. After an error failed_ stays set, the loops and optional parts stop on it, and
// endStatement() skips past the next semicolon and clears it, so one bad statement does not hide
// errors in later ones. The token vector is held by reference and must stay unchanged while the
// parser lives.
class Parser {
 public:
  Parser(CompilerProgram* p, const std::vector<ProgramToken>& t, ProgramTree* tree) : p_(p), t_(t), tree_(tree) {}

  void run() {
    while (!atEnd()) {
      const size_t before = pos_;
      Stmt* s = statement();
      if (s) tree_->top.push_back(s);
      if (pos_ == before) pos_++;  // never loop on a token that nothing takes
    }
  }

 private:
  CompilerProgram* p_;
  const std::vector<ProgramToken>& t_;
  ProgramTree* tree_;
  size_t pos_ = 0;
  int depth_ = 0;
  int expressionNest_ = 0;  // expressions open inside the current one
  bool failed_ = false;  // the current statement has an error; skip to its end

  // Tokens.
  const ProgramToken& peek(size_t k = 0) const {
    // Looking past the last token gives this default token, so lookahead such as peek(2) needs no
    // bounds check by the caller.
    static const ProgramToken end;
    return pos_ + k < t_.size() ? t_[pos_ + k] : end;
  }
  bool atEnd() const { return pos_ >= t_.size(); }
  bool isPunct(const char* s, size_t k = 0) const {
    const ProgramToken& t = peek(k);
    // The whole token text is compared, so "*" does not match a "**" token, nor "|" a "||" token.
    return t.kind == ProgramToken::Punct && t.text == s;
  }
  bool isWord(const char* w, size_t k = 0) const {
    const ProgramToken& t = peek(k);
    // Only plain names can be keywords; a name literal spelled IF is not taken for the statement
    // word.
    return t.kind == ProgramToken::Name && upper(t.text) == w;
  }
  bool acceptPunct(const char* s) {
    if (!isPunct(s)) return false;
    pos_++;
    return true;
  }
  bool acceptWord(const char* w) {
    if (!isWord(w)) return false;
    pos_++;
    return true;
  }
  bool endOfStatement() const { return atEnd() || isPunct(";"); }

  void error(const std::string& what) {
    // Only the first error of a statement is reported here; later ones are likely to follow from
    // it.
    if (failed_) return;
    failed_ = true;
    const ProgramToken& t = peek();
    compilerMessage(1, (int)t.line, (int)t.column, what.c_str());
    tree_->errors++;
  }
  void expectPunct(const char* s) {
    if (!acceptPunct(s)) error(std::string("expected \"") + s + "\"");
  }
  void skipStatement() {
    while (!atEnd() && !isPunct(";")) pos_++;
    // Steps over the semicolon too, so parsing resumes at the start of the next statement.
    if (!atEnd()) pos_++;
  }
  void endStatement() {
    if (failed_) {
      skipStatement();
      failed_ = false;
      return;
    }
    if (!acceptPunct(";")) {
      error("expected \";\"");
      skipStatement();
      failed_ = false;
    }
  }

  // Guards the recursion of statement(), expression() and unaryExpr(), which share one counter. In
  // x = (1); the statement takes level 1, the right side levels 2 and 3, and the parenthesis
  // levels 4 and 5, so every pair of parentheses costs two levels.
  struct Depth {
    Parser* p;
    bool ok;
    explicit Depth(Parser* q) : p(q), ok(++q->depth_ <= kNestingLimit) {
      if (!ok && !q->failed_) {
        q->failed_ = true;
        compilerMessage(3, (int)q->peek().line, (int)kNestingLimit);
        q->tree_->errors++;
        q->tree_->limits++;
      }
    }
    // Undoes the increment even when ok is false, because the constructor counts before it
    // compares.
    ~Depth() { p->depth_--; }
  };

  // Records the name as assigned or used; neither mark clears the other. The returned address is
  // kept in tree nodes and in the sets below, so the records must not move while the tree is in
  // use.
  CmpSymbol* symbol(const std::string& name, bool assign) {
    CompilerProgram::Symbol* s = p_->add(name.data(), (int32_t)name.size(), 'n');
    if (assign) s->record.assigned = 1;
    else s->record.used = 1;
    return &s->record;
  }
  // Finds only arrays whose declaration was completed, so an array must be declared before the
  // statements that index it.
  ArrayDecl* arrayOf(const std::string& name) {
    auto it = tree_->arrayByName.find(upper(name));
    return it == tree_->arrayByName.end() ? nullptr : it->second;
  }
  bool isOpenBracket(size_t k = 0) const { return isPunct("[", k) || isPunct("{", k) || isPunct("(", k); }
  const char* closing(const std::string& open) const { return open == "[" ? "]" : open == "{" ? "}" : ")"; }

  // ---- statements ----
  Stmt* statement() {
    Depth d(this);
    if (!d.ok) {
      skipStatement();
      failed_ = false;
      return nullptr;
    }
    const ProgramToken& head = peek();
    if (isPunct(";")) {
      pos_++;
      return nullptr;
    }
    const int32_t line = head.line;
    Stmt* s = nullptr;
    if (head.kind == ProgramToken::Name || head.kind == ProgramToken::NameLiteral) {
      const std::string w = head.kind == ProgramToken::Name ? upper(head.text) : std::string();
      // Keywords are not reserved. This test comes before the keyword tests, so do = 3; assigns to
      // a variable named do, and a declared array followed by a bracket is an element assignment.
      const bool assignment = isPunct("=", 1) || (arrayOf(head.text) && isOpenBracket(1));
      if (w == "SUBSTR" && isPunct("(", 1)) s = substrAssignment();
      else if (assignment || head.kind == ProgramToken::NameLiteral) s = assignment_();
      else if (w == "IF") s = ifStatement();
      else if (w == "DO") s = doStatement();
      else if (w == "SELECT") s = selectStatement();
      else if (w == "LEAVE" || w == "CONTINUE" || w == "ABORT") {
        // The word picks the node kind; operands up to the semicolon are read over and not stored.
        pos_++;
        s = tree_->stmt(w == "LEAVE" ? StmtKind::Leave : w == "CONTINUE" ? StmtKind::Continue : StmtKind::Abort);
        while (!endOfStatement()) pos_++;  // ABORT ABEND / RETURN n
        endStatement();
      } else if (w == "ARRAY") arrayStatement();
      else if (w == "RETAIN") retainStatement();
      else if (w == "LENGTH") lengthStatement();
      else if (w == "LABEL" || w == "FORMAT" || w == "ATTRIB" || w == "KEEP" || w == "DROP") {
        attributeStatement(w);
      } else if (w == "__PGSEGMENT__" || w == "__PROCINSERT__") {
        skipStatement();
      } else if (w == "END") {
        // A stray END, ELSE, WHEN or OTHERWISE is skipped up to its semicolon. The legitimate ones
        // never get this far, because the group and IF parsers take them first.
        error("END without a DO or SELECT group");
        endStatement();
      } else if (w == "ELSE") {
        error("ELSE without IF");
        endStatement();
      } else if (w == "WHEN" || w == "OTHERWISE") {
        error(w + " outside a SELECT group");
        endStatement();
      } else if (isRefusedStatement(w)) {
        // Logs its own message and skips at once, so failed_ need not be set.
        compilerMessage(2, w.c_str());
        tree_->errors++;
        skipStatement();
      } else {
        error("a statement of the programming language is expected");
        endStatement();
      }
    } else {
      error("a statement of the programming language is expected");
      endStatement();
    }
    if (s) s->line = line;
    return s;
  }

  Stmt* assignment_() {
    const ProgramToken& name = peek();
    pos_++;
    Stmt* s = tree_->stmt(StmtKind::Assign);
    // Exactly one of array and target is set, which typeAssignment() relies on when it looks up
    // the type.
    if (ArrayDecl* a = arrayOf(name.text); a && isOpenBracket()) {
      const std::string open = peek().text;
      pos_++;
      s->array = a;
      s->index = expression();
      expectPunct(closing(open));
    } else {
      s->target = symbol(name.text, true);
    }
    expectPunct("=");
    // Only the first "=" is the assignment; later ones are comparisons. x = a = b; assigns the
    // result of comparing a with b.
    s->value = expression();
    endStatement();
    if (!failed_) typeAssignment(s);
    return s;
  }

  // Handles SUBSTR(variable, position [, length]) = value, which replaces part of a character
  // variable. The caller has already checked for SUBSTR and the parenthesis, so both are stepped
  // over unseen.
  Stmt* substrAssignment() {
    pos_ += 2;  // SUBSTR (
    Stmt* s = tree_->stmt(StmtKind::Assign);
    s->substr = true;
    const ProgramToken& name = peek();
    if (name.kind != ProgramToken::Name && name.kind != ProgramToken::NameLiteral) {
      error("a variable is expected");
      endStatement();
      return nullptr;
    }
    pos_++;
    s->target = symbol(name.text, true);
    expectPunct(",");
    s->substrPos = numeric(expression());
    if (acceptPunct(",")) s->substrLen = numeric(expression());
    expectPunct(")");
    expectPunct("=");
    s->value = expression();
    endStatement();
    if (!failed_ && s->target->type != 'c') {
      tree_->errors++;
      compilerMessage(5, s->target->name, (int)name.line, (int)name.column);
    }
    return s;
  }

  // The first assignment settles the type of a variable that nothing has typed yet. After c =
  // 'abc'; the variable c is character with length 3, and a longer value later does not widen it.
  // After c = 1; the assignment c = 'abc'; is a type mismatch.
  void typeAssignment(Stmt* s) {
    if (!s->value) return;
    char targetType = s->array ? s->array->type : s->target->type;
    // A symbol with variable above 0, with attributes, or already assigned or declared keeps its
    // type; only the rest may turn into character.
    if (s->target && s->target->variable <= 0 && !s->target->attributes && s->value->type == 'c' &&
        targetType == 'n' && !typedAsNumber(s->target)) {
      makeCharacter(s->target, std::max<int32_t>(1, s->value->length));
      targetType = 'c';
    }
    // Must come after the conversion above, which would otherwise find the variable already typed
    // as a number.
    if (s->target) assignedTypes_.insert(s->target);
    if (targetType != s->value->type) {
      tree_->errors++;
      compilerMessage(4, s->target ? s->target->name : s->array->name.c_str());
    }
  }
  std::set<CmpSymbol*> assignedTypes_;
  // Symbols named in a LENGTH statement with a length; a number declared there stays a number even
  // if its first assigned value is text.
  std::set<CmpSymbol*> declared_;
  bool typedAsNumber(CmpSymbol* s) const { return assignedTypes_.count(s) || declared_.count(s); }

  // Switches a symbol to character and gives it a blank-filled buffer of the given length, cut to
  // kCharacterLimit.
  void makeCharacter(CmpSymbol* sym, int32_t length) {
    CompilerProgram::Symbol* s = p_->find(sym->name, sym->length);
    length = std::min(length, kCharacterLimit);
    sym->type = 'c';
    // The storage is replaced only when the value is unset or points into the symbol itself. A
    // value that points elsewhere keeps its address and size.
    if (s && (sym->value == &s->number || sym->value == s->text.data() || !sym->value)) {
      s->text.assign((size_t)length, ' ');
      // Taken after assign(), which may move the text buffer. Any later resize of text would leave
      // this pointer stale.
      sym->value = s->text.data();
      sym->size = length;
    }
  }

  Stmt* ifStatement() {
    pos_++;
    Stmt* s = tree_->stmt(StmtKind::If);
    s->value = condition(expression());
    if (!acceptWord("THEN")) {
      error("expected THEN");
      endStatement();
      return s;
    }
    if (failed_) {
      endStatement();
      return s;
    }
    // An ELSE after a nested IF belongs to the inner one, since the inner call looks for it before
    // returning here.
    s->thenPart = statementOrEmpty();
    if (isWord("ELSE")) {
      pos_++;
      s->elsePart = statementOrEmpty();
    }
    return s;
  }
  // Gives a branch a node even when its statement is empty or a declaration, so the THEN, ELSE,
  // WHEN and OTHERWISE parts parsed through it are not null.
  Stmt* statementOrEmpty() {
    if (isPunct(";")) {
      pos_++;
      return tree_->stmt(StmtKind::Nop);
    }
    Stmt* s = statement();
    return s ? s : tree_->stmt(StmtKind::Nop);
  }

  // Statements up to the END that closes the group.
  void groupBody(std::vector<Stmt*>* body, int32_t openLine) {
    for (;;) {
      if (atEnd()) {
        compilerMessage(6, (int)openLine);
        tree_->errors++;
        return;
      }
      if (isWord("END")) {
        pos_++;
        endStatement();
        return;
      }
      const size_t before = pos_;
      Stmt* s = statement();
      if (s) body->push_back(s);
      // Guarantees progress, as in run(), if a statement consumed nothing.
      if (pos_ == before) pos_++;
    }
  }

  // Covers the plain DO group, the loop over a variable and the WHILE or UNTIL loop; a loop over a
  // variable may also end with one WHILE or UNTIL.
  Stmt* doStatement() {
    const int32_t line = peek().line;
    pos_++;
    Stmt* s = tree_->stmt(StmtKind::Do);
    if (!endOfStatement() && !isWord("WHILE") && !isWord("UNTIL")) {
      const ProgramToken& v = peek();
      if ((v.kind != ProgramToken::Name && v.kind != ProgramToken::NameLiteral) || !isPunct("=", 1)) {
        error("expected a DO variable, WHILE or UNTIL");
      } else {
        pos_ += 2;
        s->loopVar = symbol(v.text, true);
        // Each comma starts another range: do i = 1 to 10 by 2, 20; stores {1, 10, 2} and then
        // {20} with no TO and no BY. BY is looked for after TO, so that order is required.
        do {
          DoRange range;
          range.from = numeric(expression());
          if (acceptWord("TO")) range.to = numeric(expression());
          if (acceptWord("BY")) range.by = numeric(expression());
          s->ranges.push_back(range);
        } while (!failed_ && acceptPunct(","));
      }
    }
    if (!failed_ && acceptWord("WHILE")) s->whileCond = parenthesizedCondition();
    else if (!failed_ && acceptWord("UNTIL")) s->untilCond = parenthesizedCondition();
    // Also clears a header error, so the body is still parsed below and its END is matched to this
    // group instead of being reported as stray.
    endStatement();
    groupBody(&s->body, line);
    return s;
  }
  Expr* parenthesizedCondition() {
    expectPunct("(");
    Expr* e = condition(expression());
    expectPunct(")");
    return e;
  }

  // With a value in parentheses the WHEN items are values compared with it; without one, each WHEN
  // item is a condition of its own.
  Stmt* selectStatement() {
    const int32_t line = peek().line;
    pos_++;
    Stmt* s = tree_->stmt(StmtKind::Select);
    if (acceptPunct("(")) {
      s->value = expression();
      expectPunct(")");
    }
    endStatement();
    for (;;) {
      if (atEnd()) {
        compilerMessage(6, (int)line);
        tree_->errors++;
        return s;
      }
      if (isWord("END")) {
        pos_++;
        endStatement();
        break;
      }
      if (acceptWord("WHEN")) {
        WhenClause w;
        expectPunct("(");
        do {
          Expr* e = expression();
          // A mismatch is counted without setting failed_, so the rest of the list and the WHEN
          // body are still read.
          if (e && s->value && e->type != s->value->type) {
            tree_->errors++;
            compilerMessage(4, "WHEN");
          }
          // Without a SELECT value the item has to be numeric, like an IF condition.
          w.values.push_back(s->value ? e : condition(e));
        } while (!failed_ && acceptPunct(","));
        expectPunct(")");
        if (failed_) {
          // Skips the damaged WHEN to its semicolon and stays in the group, so the following
          // clauses are still checked.
          endStatement();
          continue;
        }
        w.body = statementOrEmpty();
        s->whens.push_back(w);
        continue;
      }
      if (acceptWord("OTHERWISE")) {
        s->hasOtherwise = true;
        s->otherwise = statementOrEmpty();
        continue;
      }
      error("expected WHEN, OTHERWISE or END in a SELECT group");
      endStatement();
    }
    return s;
  }

  // ARRAY name {n | *} [$] [length] [elements] [_TEMPORARY_] [(initial values)];
  void arrayStatement() {
    pos_++;
    const ProgramToken& name = peek();
    if (name.kind != ProgramToken::Name) {
      error("an array name is expected");
      endStatement();
      return;
    }
    pos_++;
    tree_->arrays.emplace_back();
    // This pointer goes into arrayByName and from there into nodes, so arrays must keep its
    // elements in place as it grows.
    ArrayDecl* a = &tree_->arrays.back();
    a->name = name.text;
    // -1 means that the dimension is taken from the number of element names, as with {*} or no
    // bracket at all.
    int64_t dim = -1;
    if (isOpenBracket()) {
      const std::string open = peek().text;
      pos_++;
      if (acceptPunct("*")) dim = -1;
      else if (peek().kind == ProgramToken::Number) {
        // Clamped while still a double, because converting a double that the integer type cannot
        // hold is undefined.
        const double v = std::max(-1e12, std::min(1e12, peek().value));
        pos_++;
        if (acceptPunct(":")) {
          if (peek().kind != ProgramToken::Number) error("an upper bound is expected");
          const double hi = std::max(-1e12, std::min(1e12, peek().value));
          pos_++;
          a->lower = (int32_t)std::max(-2e9, std::min(2e9, v));
          // Both bounds count: {0:4} gives 4 - 0 + 1 = 5 elements with lower bound 0.
          dim = (int64_t)hi - (int64_t)v + 1;
        } else {
          dim = (int64_t)v;
        }
      } else {
        error("an array dimension is expected");
      }
      expectPunct(closing(open));
    }
    // Used only for character arrays; a number after "$" or among the element names replaces it.
    int32_t length = 8;
    if (acceptPunct("$")) {
      a->type = 'c';
      if (peek().kind == ProgramToken::Number) {
        length = (int32_t)std::max<double>(1, std::min<double>(peek().value, kCharacterLimit));
        pos_++;
      }
    }
    bool temporary = false;
    std::vector<std::string> names;
    while (!failed_ && !endOfStatement() && !isPunct("(")) {
      const ProgramToken& e = peek();
      if (e.kind == ProgramToken::Name && upper(e.text) == "_TEMPORARY_") temporary = true;
      else if (e.kind == ProgramToken::Name || e.kind == ProgramToken::NameLiteral) names.push_back(e.text);
      else if (e.kind == ProgramToken::Number && a->type == 'c')
        length = (int32_t)std::max<double>(1, std::min<double>(e.value, kCharacterLimit));
      else error("an array element name is expected");
      pos_++;
    }
    if (dim < 0) dim = (int64_t)names.size();
    // Checked before any element is made, so a huge dimension does not fill the symbol table.
    if (dim > kArrayLimit || dim < 0) {
      compilerMessage(7, a->name.c_str(), (long long)kArrayLimit);
      tree_->errors++;
      tree_->limits++;
      skipStatement();
      failed_ = false;
      return;
    }
    if (!names.empty() && (int64_t)names.size() != dim && !temporary) error("the array has another number of elements");
    std::vector<double> initial;
    std::vector<std::string> initialText;
    if (acceptPunct("(")) {
      while (!failed_ && !isPunct(")") && !endOfStatement()) {
        const ProgramToken& v = peek();
        // Commas between initial values are optional.
        if (acceptPunct(",")) continue;
        double sign = 1;
        if (acceptPunct("-")) sign = -1;
        const ProgramToken& w = peek();
        // Numbers and strings go to separate lists; the loop below matches each list to the
        // elements by position and ignores surplus values.
        if (w.kind == ProgramToken::Number || w.kind == ProgramToken::Missing) initial.push_back(sign * w.value);
        else if (w.kind == ProgramToken::String) initialText.push_back(w.text);
        else error("an initial value is expected");
        (void)v;
        pos_++;
      }
      expectPunct(")");
    }
    for (int64_t i = 0; i < dim && !failed_; i++) {
      // Elements without names of their own get generated ones: array t {2} _temporary_; creates
      // __t_1__ and __t_2__. The numbering starts at 1 whatever the lower bound is.
      std::string element = !names.empty() && !temporary ? names[(size_t)i]
                                                         : "__" + a->name + "_" + std::to_string(i + 1) + "__";
      CmpSymbol* sym = symbol(element, false);
      // Elements with variable above 0 keep the type they came with.
      if (a->type == 'c' && sym->variable <= 0) makeCharacter(sym, length);
      a->elements.push_back(sym);
      if ((size_t)i < initial.size()) tree_->retainInitial.push_back({sym, initial[(size_t)i]});
      if ((size_t)i < initialText.size()) tree_->retainInitialText.push_back({sym, initialText[(size_t)i]});
      // Temporary elements are all retained; in other arrays only those with an initial value are.
      if (temporary || (size_t)i < initial.size() || (size_t)i < initialText.size()) tree_->retained.push_back(sym);
    }
    // Registered last, so an array whose declaration failed cannot be found by later statements.
    if (!failed_) tree_->arrayByName[upper(a->name)] = a;
    endStatement();
  }

  // RETAIN names [initial value] ...;
  void retainStatement() {
    pos_++;
    std::vector<CmpSymbol*> pending;
    while (!failed_ && !endOfStatement()) {
      const ProgramToken& t = peek();
      if (t.kind == ProgramToken::Name || t.kind == ProgramToken::NameLiteral) {
        if (ArrayDecl* a = arrayOf(t.text)) {
          // An array name stands for all of its elements.
          for (CmpSymbol* e : a->elements) pending.push_back(e);
        } else {
          pending.push_back(symbol(t.text, false));
        }
        pos_++;
        continue;
      }
      double sign = 1;
      if (acceptPunct("-")) sign = -1;
      const ProgramToken& v = peek();
      if (v.kind == ProgramToken::Number || v.kind == ProgramToken::Missing) {
        for (CmpSymbol* s : pending) tree_->retainInitial.push_back({s, sign * v.value});
      } else if (v.kind == ProgramToken::String) {
        for (CmpSymbol* s : pending) {
          // A text value turns a numeric symbol into a character one as long as the text; an empty
          // text still gets length 1.
          if (s->type != 'c' && s->variable <= 0) makeCharacter(s, (int32_t)std::max<size_t>(1, v.text.size()));
          tree_->retainInitialText.push_back({s, v.text});
        }
      } else {
        error("a name or an initial value is expected");
        break;
      }
      pos_++;
      for (CmpSymbol* s : pending) tree_->retained.push_back(s);
      pending.clear();
    }
    // Takes the names after the last value, or all names if there was no value.
    for (CmpSymbol* s : pending) tree_->retained.push_back(s);
    endStatement();
  }

  // LENGTH names [$] n ...;
  void lengthStatement() {
    pos_++;
    std::vector<CmpSymbol*> pending;
    while (!failed_ && !endOfStatement()) {
      const ProgramToken& t = peek();
      if (t.kind == ProgramToken::Name || t.kind == ProgramToken::NameLiteral) {
        pending.push_back(symbol(t.text, false));
        pos_++;
        continue;
      }
      const bool character = acceptPunct("$");
      if (peek().kind != ProgramToken::Number) {
        error("a length is expected");
        break;
      }
      const double given = peek().value;
      pos_++;
      // Tested as a double before the cast; 0 marks a length outside 1 to kCharacterLimit.
      const int32_t n = given >= 1 && given <= kCharacterLimit ? (int32_t)given : 0;
      if (n < 1) {
        compilerMessage(8, (int)kCharacterLimit);
        tree_->errors++;
        if (given > kCharacterLimit) tree_->limits++;
      }
      for (CmpSymbol* s : pending) {
        declared_.insert(s);
        // After a bad length the symbols still become character, with length 1, so later
        // statements do not add type errors on top.
        if (character && s->variable <= 0) makeCharacter(s, std::max(1, n));
      }
      pending.clear();
    }
    endStatement();
  }

  // LABEL, FORMAT, ATTRIB, KEEP, DROP: kept where they name a label or a
  // format, otherwise read over.
  void attributeStatement(const std::string& w) {
    pos_++;
    while (!failed_ && !endOfStatement()) {
      const ProgramToken& t = peek();
      // Only LABEL name = 'text' leaves anything behind; the tokens of the other statements are
      // passed one by one.
      if (w == "LABEL" && (t.kind == ProgramToken::Name || t.kind == ProgramToken::NameLiteral) && isPunct("=", 1) &&
          peek(2).kind == ProgramToken::String) {
        setLabel(symbol(t.text, false), peek(2).text);
        pos_ += 3;
        continue;
      }
      pos_++;
    }
    endStatement();
  }
  // Starts from a copy of the present attributes, so setting a label keeps the others. The symbol
  // then points to the new record, and the record to the stored text, so neither container may
  // move its elements as it grows.
  void setLabel(CmpSymbol* sym, const std::string& label) {
    p_->attributeTexts.push_back(label);
    p_->attributeRecords.emplace_back();
    CmpSymbolAttributes& a = p_->attributeRecords.back();
    if (sym->attributes) a = *sym->attributes;
    a.label = p_->attributeTexts.back().c_str();
    a.labelLength = (int32_t)label.size();
    sym->attributes = &a;
  }

  // ---- expressions ----
  Expr* numeric(Expr* e) {
    if (e && e->type != 'n') {
      tree_->errors++;
      compilerMessage(4, "an arithmetic operand");
      failed_ = true;
    }
    return e;
  }
  // There is no separate logical type; a condition is any numeric expression.
  Expr* condition(Expr* e) { return numeric(e); }

  Expr* make(ExprOp op, Expr* a, Expr* b, char type) {
    Expr* e = tree_->expr(op);
    e->args = {a, b};
    e->type = type;
    return e;
  }

  Expr* expression() {
    Depth d(this);
    // Error paths return a constant 0 node, so callers still get a node they can link or test.
    if (!d.ok) return tree_->number(0);
    // Counts parentheses, subscripts and call arguments open around this one. Only the outermost
    // expression, where the count returns to 0, measures the height, so a nested part is not
    // measured again at each level.
    expressionNest_++;
    Expr* e = orExpr();
    // Every walk of the tree after the parse recurses as deep as it is tall:
    // a flat chain of operators is as tall as it is long.
    if (--expressionNest_ == 0 && !failed_ && treeHeight(e) > kExpressionHeightLimit) {
      failed_ = true;
      compilerMessage(18, (int)peek().line, (int)kExpressionHeightLimit);
      tree_->errors++;
      tree_->limits++;
      return tree_->number(0);
    }
    return e;
  }
  // Uses its own stack instead of recursion, because the tree it measures may be too tall to
  // recurse over. A single leaf has height 1 and null children are skipped.
  static int64_t treeHeight(const Expr* root) {
    std::vector<std::pair<const Expr*, int64_t>> open{{root, 1}};
    int64_t height = 0;
    while (!open.empty()) {
      const std::pair<const Expr*, int64_t> top = open.back();
      open.pop_back();
      if (!top.first) continue;
      height = std::max(height, top.second);
      for (const Expr* a : top.first->args) open.push_back({a, top.second + 1});
    }
    return height;
  }
  // A flat chain of operators of one level: terms[0] ops[1] terms[1] ...
  // (ops[0] unused). Folded from the left as written; a chain longer than
  // the height limit, which could not be taken folded, is built balanced
  // (the walks of the tree recurse as deep as it is tall). A balanced node
  // whose right part starts with an inverse operator (-, /) takes that part
  // with every operator in it inverted: a - (b + c) for a - b - c.
  struct Chain {
    std::vector<Expr*> terms;
    std::vector<ExprOp> ops;
  };
  static ExprOp inverted(ExprOp op) {
    switch (op) {
      case ExprOp::Add: return ExprOp::Sub;
      case ExprOp::Sub: return ExprOp::Add;
      case ExprOp::Mul: return ExprOp::Div;
      case ExprOp::Div: return ExprOp::Mul;
      default: return op;
    }
  }
  // Folding n plain operands gives a tree of height n, hence the comparison of the term count with
  // the height limit. A balanced tree grows only with the logarithm of n.
  Expr* built(const Chain& c) {
    if (c.terms.size() <= (size_t)kExpressionHeightLimit) {
      Expr* a = c.terms[0];
      for (size_t i = 1; i < c.terms.size(); i++) a = make(c.ops[i], a, c.terms[i], 'n');
      return a;
    }
    return balanced(c, 0, c.terms.size(), false);
  }
  // Builds terms lo up to but not including hi. For a - b - c - d the middle operator is "-", so
  // the right half is built inverted and the result is (a - b) - (c + d). Under invert an original
  // "+" becomes "-", and the part to its right switches back to its own operators.
  Expr* balanced(const Chain& c, size_t lo, size_t hi, bool invert) {
    if (hi - lo == 1) return c.terms[lo];
    const size_t mid = lo + (hi - lo) / 2;
    const ExprOp op = invert ? inverted(c.ops[mid]) : c.ops[mid];
    const bool inverse = op == ExprOp::Sub || op == ExprOp::Div;
    Expr* left = balanced(c, lo, mid, invert);
    return make(op, left, balanced(c, mid, hi, inverse ? !invert : invert), 'n');
  }

  // This level and the AND, additive and multiplicative levels work alike: they collect a flat
  // chain, then built() shapes it.
  Expr* orExpr() {
    Chain c{{andExpr()}, {ExprOp::Or}};
    while (!failed_ && (isPunct("|") || isPunct("!") || isWord("OR"))) {
      pos_++;
      // The left operand is checked only once an operator follows, so a lone character value
      // passes up through all levels untouched.
      numeric(c.terms.back());
      c.terms.push_back(numeric(andExpr()));
      c.ops.push_back(ExprOp::Or);
    }
    // After an error the last term is handed up and no tree is built from the chain.
    return failed_ || c.terms.size() == 1 ? c.terms.back() : built(c);
  }
  Expr* andExpr() {
    Chain c{{compareExpr()}, {ExprOp::And}};
    while (!failed_ && (isPunct("&") || isWord("AND"))) {
      pos_++;
      numeric(c.terms.back());
      c.terms.push_back(numeric(compareExpr()));
      c.ops.push_back(ExprOp::And);
    }
    return failed_ || c.terms.size() == 1 ? c.terms.back() : built(c);
  }
  // Recognises the operator as a symbol or as a word in any case, but does not consume it; the
  // caller does.
  bool comparison(ExprOp* op) {
    static const struct {
      const char* text;
      ExprOp op;
    } kOps[] = {{"<=", ExprOp::Le}, {">=", ExprOp::Ge}, {"^=", ExprOp::Ne}, {"~=", ExprOp::Ne},
                {"<", ExprOp::Lt},  {">", ExprOp::Gt},  {"=", ExprOp::Eq},  {"EQ", ExprOp::Eq},
                {"NE", ExprOp::Ne}, {"LT", ExprOp::Lt}, {"LE", ExprOp::Le}, {"GT", ExprOp::Gt},
                {"GE", ExprOp::Ge}};
    const ProgramToken& t = peek();
    const std::string u = t.kind == ProgramToken::Name ? upper(t.text) : t.kind == ProgramToken::Punct ? t.text : "";
    for (const auto& o : kOps)
      if (u == o.text) {
        *op = o.op;
        return true;
      }
    return false;
  }
  Expr* compareExpr() {
    Expr* a = concatExpr();
    for (;;) {
      if (failed_) return a;
      ExprOp op;
      if (comparison(&op)) {
        pos_++;
        Expr* b = concatExpr();
        // Two character values may be compared; only mixed types are refused. The result is a
        // number either way.
        if (a && b && a->type != b->type) {
          tree_->errors++;
          compilerMessage(4, "a comparison");
          failed_ = true;
          return a;
        }
        a = make(op, a, b, 'n');
        continue;
      }
      // NOT counts here only when IN follows; the prefix NOT is taken by unaryExpr() before an
      // operand.
      if (isWord("IN") || (isWord("NOT") && isWord("IN", 1))) {
        const bool negate = isWord("NOT");
        pos_ += negate ? 2 : 1;
        Expr* in = tree_->expr(ExprOp::In);
        // args[0] is the value searched for, and the list items follow it.
        in->args.push_back(a);
        expectPunct("(");
        while (!failed_ && !isPunct(")")) {
          Expr* v = concatExpr();
          if (v && a && v->type != a->type) {
            tree_->errors++;
            compilerMessage(4, "an IN list");
            failed_ = true;
          }
          in->args.push_back(v);
          // The comma may be left out before a number or a string, so IN (1 2 3) and IN ('a' 'b')
          // are both read.
          if (!acceptPunct(",") && !isPunct(")") && peek().kind != ProgramToken::Number &&
              peek().kind != ProgramToken::String)
            break;
        }
        expectPunct(")");
        a = in;
        if (negate) {
          Expr* n = tree_->expr(ExprOp::Not);
          n->args = {in};
          a = n;
        }
        continue;
      }
      return a;
    }
  }
  Expr* concatExpr() {
    Expr* a = addExpr();
    while (!failed_ && (isPunct("||") || isPunct("!!"))) {
      pos_++;
      Expr* b = addExpr();
      if (!a || !b || a->type != 'c' || b->type != 'c') {
        tree_->errors++;
        compilerMessage(4, "a concatenation");
        failed_ = true;
        return a;
      }
      a = make(ExprOp::Concat, a, b, 'c');
      // a is already the new node here, so the left length comes from its first argument: 'ab' ||
      // 'cde' has length 2 + 3 = 5.
      a->length = std::min(kCharacterLimit, a->args[0]->length + b->length);
    }
    return a;
  }
  Expr* addExpr() {
    Chain c{{mulExpr()}, {ExprOp::Add}};
    while (!failed_ && (isPunct("+") || isPunct("-"))) {
      // Read before pos_ moves on, while the operator is still the current token.
      c.ops.push_back(isPunct("+") ? ExprOp::Add : ExprOp::Sub);
      pos_++;
      numeric(c.terms.back());
      c.terms.push_back(numeric(mulExpr()));
    }
    return failed_ || c.terms.size() == 1 ? c.terms.back() : built(c);
  }
  Expr* mulExpr() {
    Chain c{{unaryExpr()}, {ExprOp::Mul}};
    while (!failed_ && (isPunct("*") || isPunct("/"))) {
      c.ops.push_back(isPunct("*") ? ExprOp::Mul : ExprOp::Div);
      pos_++;
      numeric(c.terms.back());
      c.terms.push_back(numeric(unaryExpr()));
    }
    return failed_ || c.terms.size() == 1 ? c.terms.back() : built(c);
  }
  Expr* unaryExpr() {
    // Needed besides the guard in expression(), since a run of prefix operators or "**" recurses
    // through this method alone.
    Depth d(this);
    if (!d.ok) return tree_->number(0);
    if (isPunct("-") || isPunct("+")) {
      const bool neg = isPunct("-");
      pos_++;
      Expr* a = numeric(unaryExpr());
      // A prefix plus leaves no node, but its operand has still been checked to be numeric.
      if (!neg) return a;
      Expr* e = tree_->expr(ExprOp::Neg);
      e->args = {a};
      return e;
    }
    // Binds tighter than a comparison: not a = b is read as (not a) = b.
    if (isPunct("^") || isPunct("~") || isWord("NOT")) {
      pos_++;
      Expr* e = tree_->expr(ExprOp::Not);
      e->args = {numeric(unaryExpr())};
      return e;
    }
    Expr* a = primary();
    if (failed_) return a;
    if (isPunct("**")) {
      pos_++;
      // The right operand goes back through unaryExpr(), so the operator groups from the right and
      // accepts a sign after it: 2**3**2 is 2**9 = 512.
      return make(ExprOp::Pow, numeric(a), numeric(unaryExpr()), 'n');
    }
    // The words MIN and MAX directly before "(" are not taken as operators, as that is the form of
    // a function call.
    if (isPunct("><") || isPunct("<>") || ((isWord("MIN") || isWord("MAX")) && !isPunct("(", 1))) {
      const ExprOp op = isPunct("><") || isWord("MIN") ? ExprOp::MinOp : ExprOp::MaxOp;
      pos_++;
      return make(op, numeric(a), numeric(unaryExpr()), 'n');
    }
    return a;
  }

  Expr* primary() {
    const ProgramToken& t = peek();
    switch (t.kind) {
      case ProgramToken::Number:
      case ProgramToken::Missing:
        pos_++;
        return tree_->number(t.value);
      case ProgramToken::String: {
        pos_++;
        Expr* e = tree_->expr(ExprOp::String);
        e->type = 'c';
        // Longer literals are cut to the limit. An empty literal keeps its empty text but gets
        // length 1.
        e->text = t.text.substr(0, (size_t)kCharacterLimit);
        e->length = std::max<int32_t>(1, (int32_t)e->text.size());
        return e;
      }
      case ProgramToken::Name:
      case ProgramToken::NameLiteral:
        return namePrimary();
      default:
        break;
    }
    if (acceptPunct("(")) {
      // Starts again at the loosest level, so any operator may stand inside the parentheses.
      Expr* e = expression();
      expectPunct(")");
      return e;
    }
    // Consumes nothing; the recovery at the end of the statement moves past the offending token.
    error("an operand is expected");
    return tree_->number(0);
  }

  // A name followed by a bracket is tried as an array element first, then as a function call, and
  // otherwise becomes a variable. A declared array therefore hides a function of the same name.
  Expr* namePrimary() {
    const ProgramToken& t = peek();
    pos_++;
    if (ArrayDecl* a = arrayOf(t.text); a && isOpenBracket()) {
      const std::string open = peek().text;
      pos_++;
      Expr* e = tree_->expr(ExprOp::Element);
      e->array = a;
      e->type = a->type;
      e->args = {numeric(expression())};
      // The first element stands for all of them; 8 is the fallback for an array without elements.
      e->length = a->elements.empty() ? 8 : a->elements[0]->size;
      expectPunct(closing(open));
      return e;
    }
    // An unknown name before "(" also goes to call(), which reports it as an unknown function at
    // the position of the name.
    if (t.kind == ProgramToken::Name && isPunct("(") && !p_->find(t.text.data(), (int32_t)t.text.size())) {
      return call(t);
    }
    if (t.kind == ProgramToken::Name && isPunct("(")) {
      // A variable that shares its name with a function does not hide it: with a variable max in
      // the program, max(1, 2) is still a call.
      const int32_t f = findFunction(upper(t.text));
      if (f >= 0) return call(t);
    }
    Expr* e = tree_->expr(ExprOp::Var);
    e->symbol = symbol(t.text, false);
    e->type = e->symbol->type == 'c' ? 'c' : 'n';
    e->length = e->symbol->size;
    return e;
  }

  // The arguments are parsed before the name is judged, so an error inside them is reported first.
  // Then the name, the argument count and the argument types are checked in that order against the
  // function table.
  Expr* call(const ProgramToken& name) {
    const int32_t f = findFunction(upper(name.text));
    pos_++;  // (
    std::vector<Expr*> args;
    if (!isPunct(")")) {
      do {
        // SUM(OF x1-x3) style lists are not part of the language here.
        args.push_back(expression());
      } while (!failed_ && acceptPunct(","));
    }
    expectPunct(")");
    if (failed_) return tree_->number(0);
    if (f < 0) {
      tree_->errors++;
      compilerMessage(9, name.text.c_str(), (int)name.line, (int)name.column);
      failed_ = true;
      return tree_->number(0);
    }
    const FunctionInfo& info = functionInfo(f);
    if ((int32_t)args.size() < info.minArgs || (info.maxArgs >= 0 && (int32_t)args.size() > info.maxArgs)) {
      tree_->errors++;
      compilerMessage(10, info.name, (int)name.line);
      failed_ = true;
      return tree_->number(0);
    }
    for (size_t i = 0; i < args.size(); i++) {
      // For 's' the first argument is character and the rest numeric, as in SUBSTR(text, 2, 3);
      // '*' accepts either type.
      const char want = info.argType == 's' ? (i == 0 ? 'c' : 'n') : info.argType;
      if (want != '*' && args[i]->type != want) {
        tree_->errors++;
        compilerMessage(4, info.name);
        failed_ = true;
        return tree_->number(0);
      }
    }
    Expr* e = tree_->expr(ExprOp::Call);
    e->function = f;
    e->args = args;
    e->type = info.result;
    // Uses the length of the first argument as the length of the result; args[0] exists because
    // the character functions in the table need at least one argument.
    if (info.result == 'c') e->length = args[0]->length;
    return e;
  }
};

}  // namespace

// Errors do not stop the parse, and nodes of faulty statements can stay in the tree, so the caller
// must look at tree->errors to know whether the program was accepted. The tree keeps pointers to
// symbols of the program and must not outlive it.
void parseProgram(CompilerProgram* program, const std::vector<ProgramToken>& tokens, ProgramTree* tree) {
  Parser parser(program, tokens, tree);
  parser.run();
}

}  // namespace qor::host::compiler
