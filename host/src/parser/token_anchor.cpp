#include "parser/token_anchor.h"

#include "parser/statement_text.h"

void TokenAnchor::load(std::string stepText, int line, const qor::host::parser::GrammarView* g) {
  text = std::move(stepText);
  firstLine = line;
  grammar = g;
  ahead.clear();
  plainCount = 0;
  current = QorToken{};
  tok.reset(text, line, g);
  loaded = true;
}

void TokenAnchor::setGrammar(const qor::host::parser::GrammarView* g) {
  if (grammar == g) return;
  if (inPushed_) {
    // The pushed lines are read again with the new grammar; the step text
    // keeps its place and its grammar.
    int at = ahead.empty() ? tok.position() : ahead.front().offset;
    QorToken cur = current;
    grammar = g;
    ahead.clear();
    plainCount = 0;
    tok.reset(pushedText_, 1, g);
    current = cur;
    if (at > 0) tok.rewind(at);
    return;
  }
  // Keywords and punctuation depend on the grammar: re-read what was read ahead.
  int at = ahead.empty() ? tok.position() : ahead.front().offset;
  QorToken cur = current;
  grammar = g;
  std::string keep = std::move(text);
  int line = firstLine;
  load(std::move(keep), line, g);
  current = cur;
  if (at > 0) tok.rewind(at);
}

// A password value (READ=, PROTECT=, ...) is marked so that no copy of the
// statement text shows it.
void TokenAnchor::markSecret(QorToken* t) const {
  t->secret = t->length > 0 && t->offset >= 0 && qor::host::parser::isPasswordValue(text, t->offset) ? 1 : 0;
}

void TokenAnchor::fetch(QorToken* t) {
  if (!ahead.empty()) {
    *t = ahead.front();
    ahead.pop_front();
  } else {
    tok.next(t);
    markSecret(t);
  }
  current = *t;
}

const QorToken& TokenAnchor::peek(size_t k) {
  while (ahead.size() <= k) {
    QorToken t;
    tok.next(&t);
    markSecret(&t);
    ahead.push_back(t);
    if (t.symbol == 0 && t.tokenClass == -1) break;  // end of input repeats
  }
  return k < ahead.size() ? ahead[k] : ahead.back();
}

bool TokenAnchor::endWithin(size_t k, QorToken* end) {
  const int front = ahead.empty() ? -1 : ahead.front().offset;
  if (front != plainFront || plainCount > ahead.size()) {
    plainCount = 0;
    plainFront = front;
  }
  for (size_t i = plainCount; i <= k; i++) {
    const QorToken& t = peek(i);
    if (t.symbol == QOR_TK_ENDJB || (t.symbol == 0 && t.tokenClass == -1)) {
      *end = t;
      return true;
    }
    if (i == 0) plainFront = ahead.front().offset;
    plainCount = i + 1;
  }
  return false;
}

void TokenAnchor::rewindTo(int offset) {
  plainCount = 0;
  ahead.clear();
  tok.rewind(offset);
}

bool TokenAnchor::takeParenthesized(std::string* out) {
  if (!ahead.empty()) rewindTo(ahead.front().offset);
  return tok.takeParenthesized(out);
}

void TokenAnchor::setLabelMode(bool on) {
  if (!ahead.empty()) rewindTo(ahead.front().offset);
  tok.setLabelMode(on);
}

void TokenAnchor::beginPush() {
  if (!inPushed_) pushedText_.clear();
}

bool TokenAnchor::pushLine(const char* line, size_t length) {
  if (inPushed_) return false;  // the tokenizer reads pushedText_ in place
  pushedText_.append(line, length);
  pushedText_ += '\n';
  return true;
}

void TokenAnchor::usePushed(bool on) {
  if (on == inPushed_) return;
  plainCount = 0;
  if (on) {
    // Moving keeps the token texts of the step's tokenizer where they are.
    mainGrammar_ = grammar;
    mainTok_ = std::move(tok);
    mainAhead_ = std::move(ahead);
    ahead.clear();
    tok = qor::host::parser::Tokenizer();
    tok.reset(pushedText_, 1, grammar);
  } else {
    tok = std::move(mainTok_);
    ahead = std::move(mainAhead_);
    mainAhead_.clear();
  }
  inPushed_ = on;
  // Pushed lines parsed with another grammar leave the step text's grammar as it was.
  if (!on) grammar = mainGrammar_;
}

void TokenAnchor::skipStatement() {
  // Tokens already read ahead may hold the ";".
  while (!ahead.empty()) {
    QorToken t = ahead.front();
    ahead.pop_front();
    if (t.symbol == QOR_TK_ENDJB || (t.symbol == 0 && t.tokenClass == -1)) return;
  }
  QorToken t;
  for (;;) {
    tok.next(&t);
    if (t.symbol == QOR_TK_ENDJB || (t.symbol == 0 && t.tokenClass == -1)) return;
  }
}
