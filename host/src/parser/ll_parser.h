// Table-driven LL(1) parse of one statement with least-cost error repair.
#pragma once
#include <functional>
#include <vector>

#include "parser/grammar_view.h"
#include "parser/parse_env.h"
#include "parser/statement_builder.h"
#include "parser/token_anchor.h"

namespace qor::host::parser {

class StatementParser {
 public:
  // nextToken hands out the next token (the processor's token routine);
  // action runs a semantic action (false: the statement failed).
  StatementParser(const GrammarView& g, TokenAnchor& anchor, ParseEnv& env,
                  std::function<void(QorToken*)> nextToken,
                  std::function<bool(int action, const QorToken& last)> action,
                  std::function<void(const QorToken&)> onShift = {})
      : g_(g), anchor_(anchor), env_(env), next_(std::move(nextToken)), action_(std::move(action)),
        onShift_(std::move(onShift)) {}

  // Parses the statement that begins with the next token. True when it parsed
  // without error. *endOffset is the byte offset just after the statement.
  bool parse(int* endOffset);
  const QorToken& lastToken() const { return last_; }

 private:
  const GrammarView& g_;
  TokenAnchor& anchor_;
  ParseEnv& env_;
  std::function<void(QorToken*)> next_;
  std::function<bool(int, const QorToken&)> action_;
  std::function<void(const QorToken&)> onShift_;
  std::vector<int> stack_;
  std::vector<int> scratch_;
  QorToken la_{}, last_{};
  bool haveLa_ = false;
  int laSym_ = -1;
  bool failed_ = false;
  int endOffset_ = 0;

  void ensureLookahead();
  int resolve(const QorToken& t, const std::vector<int>& stack, bool allowNext);
  bool accepts(const std::vector<int>& stack, int c, bool allowNext);
  bool startsStatement(int c);
  void push(std::vector<int>& stack, int p);
  std::vector<int> consume(const std::vector<int>& stack, int s);
  std::string expected();
  // The keyword allowed here that is nearest to a misspelt word; empty if none is near.
  std::string nearestKeyword(const std::string& word);
  // Reports the error at the lookahead and repairs; false: the rest of the
  // statement has been skipped.
  bool repair();
  void skipRest();
  void trace(const std::string& s);
};

}  // namespace qor::host::parser
