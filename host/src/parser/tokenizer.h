// The host tokenizer: statement text -> tokens of the nineteen classes,
// punctuation and keywords of a grammar, with line and column.
#pragma once
#include <deque>
#include <string>
#include <string_view>

#include "parser/grammar_view.h"
#include "qor/services/parser_types.h"

namespace qor::host::parser {

class Tokenizer {
 public:
  // text is not copied and must outlive the tokenizer. firstLine is the
  // program line of the text's first line.
  void reset(std::string_view text, int firstLine, const GrammarView* grammar);

  // The next token; at the end of the text an ENDJB token with empty text is
  // returned when the last statement lacks its ";", then symbol 0 with
  // tokenClass -1 (end of input). Unknown characters give symbol 0 with
  // tokenClass 0 and an error text in lexError().
  void next(QorToken* token);
  bool atEnd() const { return pos_ >= text_.size() && !pendingEnd_; }

  // Moves back to a byte offset (re-reading from there).
  void rewind(int offset);
  int position() const { return (int)pos_; }
  // When the next non-blank character is "(", takes everything to the matching
  // ")" as written (quotes respected) and returns true.
  bool takeParenthesized(std::string* out);
  // Skips to just after the next ";" (or the end).
  void skipStatement();

  void setLabelMode(bool on) { labelMode_ = on; }
  const std::string& lexError() const { return lexError_; }
  std::string_view text() const { return text_; }
  int lineOf(int offset) const;
  int columnOf(int offset) const;

 private:
  std::string_view text_;
  size_t pos_ = 0;
  int firstLine_ = 1;
  const GrammarView* g_ = nullptr;
  bool statementStart_ = true;
  bool pendingEnd_ = false;   // a virtual ";" is owed at the end of the text
  bool sawTokenInStatement_ = false;
  bool labelMode_ = false;
  std::string lexError_;
  std::deque<std::string> texts_;  // token texts that are not slices of the input
  std::vector<size_t> lineStarts_;

  void skipBlanks();
  const char* keep(std::string s, int16_t* len);
  void finish(QorToken* t, int cls, int sym, size_t start, const char* txt, size_t len);
};

// Days since 1960-01-01 of 'ddMONyyyy' (false when not a date).
bool parseDateLiteral(std::string_view s, double* days);
bool parseTimeLiteral(std::string_view s, double* seconds);
bool parseDateTimeLiteral(std::string_view s, double* seconds);

}  // namespace qor::host::parser
