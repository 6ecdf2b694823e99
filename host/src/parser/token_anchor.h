// The task's token stream: the step text, the tokenizer over it, tokens read
// ahead, and the current token.
#pragma once
#include <deque>
#include <string>

#include "parser/grammar_view.h"
#include "parser/scanner_control.h"
#include "parser/tokenizer.h"
#include "qor/services/parser_types.h"

struct TokenAnchor : qor::host::parser::ScannerControl {
  std::string text;                 // the step text (owned)
  int firstLine = 1;
  const qor::host::parser::GrammarView* grammar = nullptr;
  qor::host::parser::Tokenizer tok;
  std::deque<QorToken> ahead;       // read ahead, not yet handed out
  QorToken current{};               // the token handed out last
  bool statementEnd = false;        // statement-end handling (xttksp 30)
  bool loaded = false;
  // Leading tokens of ahead known not to end the statement, counted from the
  // token at plainFront (the count restarts when the front token changes).
  size_t plainCount = 0;
  int plainFront = -1;

  void load(std::string stepText, int line, const qor::host::parser::GrammarView* g);
  void setGrammar(const qor::host::parser::GrammarView* g);
  // Next token (from the read-ahead first).
  void fetch(QorToken* t);
  void markSecret(QorToken* t) const;
  // Token k ahead of the next one, without taking it.
  const QorToken& peek(size_t k);
  // Whether the statement ends before or at token k ahead (the end token in
  // *end). Reads no further than the end; the tokens already found not to end
  // the statement are not looked at again, so a scan over a long statement
  // stays linear.
  bool endWithin(size_t k, QorToken* end);
  // Re-reads from a byte offset.
  void rewindTo(int offset);
  bool takeParenthesized(std::string* out) override;
  void setLabelMode(bool on) override;
  // Skips the rest of the statement (to after its ";").
  void skipStatement();

  // Source lines pushed by the procedure (generated program text): tokens come
  // from them between usePushed(true) and usePushed(false).
  void beginPush();
  bool pushLine(const char* line, size_t length);  // false while the lines are being read
  void usePushed(bool on);
  bool readingPushed() const { return inPushed_; }

 private:
  std::string pushedText_;
  qor::host::parser::Tokenizer mainTok_;
  std::deque<QorToken> mainAhead_;
  bool inPushed_ = false;
  const qor::host::parser::GrammarView* mainGrammar_ = nullptr;  // the step text's, while pushed lines are read
};
