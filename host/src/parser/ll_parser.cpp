/*
 * Parses one statement with a stack of grammar symbols: a terminal on top must match the lookahead
 * token, a nonterminal is replaced by the production the tables give, and a negative entry stands
 * for a semantic action. parse() drives the loop; resolve() chooses which terminal a token stands
 * for by asking accepts(), which simulates the stack without changing it. The first mismatch goes
 * to repair(), which reports it and seeks a cheap edit; a second one skips the rest of the
 * statement. Once failed_ is set no more actions run, though a repaired statement is still read
 * on.
 */
#include "parser/ll_parser.h"

#include <cctype>
#include <algorithm>
#include <climits>
#include <vector>

#include "parser/statement_text.h"

namespace qor::host::parser {
namespace {

bool isEndOfInput(const QorToken& t) { return t.symbol == 0 && t.tokenClass == -1; }
std::string upperText(const QorToken& t) {
  std::string s(t.text ? t.text : "", t.length);
  for (char& c : s) c = (char)toupper((unsigned char)c);
  return s;
}
const int kMaxSteps = 1 << 20;  // expansions without progress: a broken table

}  // namespace

void StatementParser::trace(const std::string& s) {
  if (!env_.report) return;
  ParserMessage m;
  m.number = MSG_TRACE;
  m.text = s;
  env_.report(m);
}

// The right-hand side is stored last symbol first, so pushing it in stored order leaves its first
// symbol on top: for x y the entries are y, x, and x is matched first.
void StatementParser::push(std::vector<int>& stack, int p) {
  int n;
  const int16_t* r = g_.rhs(p, &n);
  for (int i = 0; i < n; i++) stack.push_back(r[i]);
}

bool StatementParser::startsStatement(int c) { return g_.production(0, c, nullptr) >= 0; }

// Dry run of the parse on c. The caller's stack is read downwards through i and only expansions go
// to scratch_. One table look-up would not do: a production may expand to nothing, and then a
// symbol further down decides whether c fits.
bool StatementParser::accepts(const std::vector<int>& stack, int c, bool allowNext) {
  if (c <= 0) return false;
  scratch_.clear();
  size_t i = stack.size();
  for (int steps = 0; steps < kMaxSteps; steps++) {
    int x;
    if (!scratch_.empty()) {
      x = scratch_.back();
      scratch_.pop_back();
    } else if (i > 0) {
      x = stack[--i];
    } else {
      return false;
    }
    if (x < 0) continue;
    // All above the end mark has vanished, so c fits only if it can begin another statement and
    // the caller allows that.
    if (x == g_.endSymbol()) return allowNext && startsStatement(c);
    if (g_.isTerminal(x)) return x == c;
    int p = g_.production(g_.ntIndex(x), c, nullptr);
    if (p < 0) return false;
    int n;
    const int16_t* r = g_.rhs(p, &n);
    for (int k = 0; k < n; k++)
      if (r[k] > 0) scratch_.push_back(r[k]);
  }
  return false;
}

int StatementParser::resolve(const QorToken& t, const std::vector<int>& stack, bool allowNext) {
  if (t.tokenClass == QOR_TK_VLITERAL) {
    // A name literal is a name wherever a name is taken (never a keyword).
    if (!accepts(stack, QOR_TK_VLITERAL, allowNext) && accepts(stack, QOR_TK_NAMEX, allowNext)) return QOR_TK_NAMEX;
    return t.symbol;
  }
  if (t.tokenClass != QOR_TK_NAMEX) return t.symbol;
  const std::vector<int>* kw = nullptr;
  std::vector<int> forced;
  if (t.keyword > 0) {
    // A token still open as a variable tries each keyword of its spelling in the order of
    // keywordsFor(); one already re-read as a keyword has just that keyword and does not fall back
    // to a name below.
    if (t.isVariable) {
      kw = g_.keywordsFor(upperText(t));
    } else {
      forced.push_back(t.keyword);  // re-read as keyword
      kw = &forced;
    }
  }
  if (kw)
    for (int k : *kw)
      if (accepts(stack, k, allowNext)) return k;
  if (t.isVariable || !kw) {
    if (accepts(stack, QOR_TK_NAMEX, allowNext)) return QOR_TK_NAMEX;
  }
  return kw && !kw->empty() ? (*kw)[0] : QOR_TK_NAMEX;
}

// Reads a token only when none is held, and leaves laSym_ open because its choice depends on the
// stack. An invalid token can empty stack_ through skipRest(), so parse() tests the stack again
// after the call.
void StatementParser::ensureLookahead() {
  if (haveLa_) return;
  next_(&la_);
  haveLa_ = true;
  laSym_ = -1;
  if (la_.symbol == 0 && !isEndOfInput(la_) && !failed_ && env_.report) {
    ParserMessage m;
    m.number = MSG_BAD_TOKEN;
    m.text = isPasswordValue(anchor_.text, la_.offset) ? "XXXXXXXX" : std::string(la_.text ? la_.text : "", la_.length);
    m.line = la_.line;
    m.column = la_.column;
    m.detail = anchor_.tok.lexError().empty() ? "it is not part of the language" : anchor_.tok.lexError();
    env_.report(m);
    failed_ = true;
    skipRest();
  }
}

std::string StatementParser::expected() {
  // Hidden spellings (kept for old programs) are not offered, unless nothing else is.
  auto hidden = [&](int c) {
    std::string_view k = g_.spelling(c);
    return c > QOR_TOKEN_CLASS_COUNT && k.size() > 1 && k.back() == '$';
  };
  std::string s, all;
  int total = 0, shown = 0;
  for (int c = 1; c < g_.terminals(); c++) {
    if (!accepts(stack_, c, false)) continue;
    all += (total++ ? ", " : "") + g_.display(c);
    if (!hidden(c)) s += (shown++ ? ", " : "") + g_.display(c);
  }
  return shown ? s : total ? all : "the end of the statement";
}

namespace {

// Edits (insertions, deletions, substitutions, swaps of neighbours) that turn a into b.
size_t editDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b. A swap of
  // neighbours costs 1: DTAA against DATA gets d[3][3] = d[1][1] + 1 = 1, where two substitutions
  // would make 2.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); i++) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); j++) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); i++)
    for (size_t j = 1; j <= b.size(); j++) {
      size_t sub = d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, sub});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

}  // namespace

std::string StatementParser::nearestKeyword(const std::string& word) {
  std::string w;
  for (char c : word) {
    if (!std::isalnum((unsigned char)c) && c != '_') return "";
    w += (char)std::toupper((unsigned char)c);
  }
  if (w.size() < 2) return "";
  // A third of the word's letters may be wrong, and one at least.
  size_t best = std::max<size_t>(1, w.size() / 3) + 1;
  std::string nearest;
  for (int c = QOR_TOKEN_CLASS_COUNT + 1; c < g_.terminals(); c++) {
    if (!accepts(stack_, c, false)) continue;
    std::string k(g_.spelling(c));
    if (k.size() > 1 && k.back() == '$') continue;  // hidden spellings are not suggested
    while (!k.empty() && k.back() == ' ') k.pop_back();
    if (k.empty() || !std::isalpha((unsigned char)k[0]) || k == w) continue;
    size_t d = editDistance(w, k);
    // best starts one above the allowed distance: 7 letters allow 7 / 3 = 2, so best is 3 and a
    // distance of 2 passes. Equal distances go to the alphabetically first keyword; the empty test
    // keeps out a distance equal to the starting bound.
    if (d < best || (d == best && !nearest.empty() && k < nearest)) {
      best = d;
      nearest = k;
    }
  }
  return nearest;
}

// Gives the stack as it would be after s has been matched. The caller must have had accepts()
// confirm s on this stack, because the terminal reached is popped without a comparison.
std::vector<int> StatementParser::consume(const std::vector<int>& stack, int s) {
  std::vector<int> v = stack;
  for (int steps = 0; steps < kMaxSteps && !v.empty(); steps++) {
    int x = v.back();
    v.pop_back();
    if (x < 0) continue;
    if (g_.isTerminal(x)) return v;  // x == s, as accepts() has shown
    int p = g_.production(g_.ntIndex(x), s, nullptr);
    if (p < 0) return v;
    push(v, p);
  }
  return v;
}

// Both ways out empty stack_, which ends the loop in parse(). A lookahead that already ends the
// statement must not be followed by skipStatement(), or the next statement would go too.
void StatementParser::skipRest() {
  // The lookahead may already be the ";".
  if (haveLa_ && (la_.symbol == QOR_TK_ENDJB || isEndOfInput(la_))) {
    endOffset_ = la_.offset + la_.rawLength;
    haveLa_ = false;
    stack_.clear();
    return;
  }
  haveLa_ = false;
  anchor_.skipStatement();
  // The statement ends where the next token begins.
  endOffset_ = anchor_.peek(0).offset;
  stack_.clear();
}

bool StatementParser::repair() {
  bool firstError = !failed_;
  failed_ = true;
  if (!firstError) {
    skipRest();
    return false;
  }
  if (env_.report) {
    ParserMessage m;
    m.number = MSG_SYNTAX;
    m.text = isEndOfInput(la_) || (la_.symbol == QOR_TK_ENDJB && la_.length == 0)
                 ? "end of statement"
                 : isPasswordValue(anchor_.text, la_.offset) ? "XXXXXXXX"
                                                             : std::string(la_.text ? la_.text : "", la_.length);
    m.line = la_.line;
    m.column = la_.column;
    m.detail = expected();
    std::string nearest = nearestKeyword(m.text);
    if (!nearest.empty()) m.hint = " Did you mean " + nearest + "?";
    env_.report(m);
  }
  const int limit = g_.record()->repairConstant;
  struct Candidate {
    int cost = INT_MAX;
    int deletions = 0;
    std::vector<int> stack;
  } best;
  // Action entries are left out: failed_ is set, so they would not run, and insertCost() below
  // needs a real symbol on top.
  std::vector<int> base;
  for (int x : stack_)
    if (x > 0) base.push_back(x);
  // Tries 0 to 3 deletions, each followed by insertions made by popping whole symbols off the
  // stack, with one single terminal tried as an extra at the first 8 levels. For d = 2 the
  // lookahead and peek(0) go, and peek(1) must fit.
  int delCost = 0;
  // Token 0 is the lookahead, token k > 0 is peek(k - 1).
  for (int d = 0; d <= 3; d++) {
    if (d > 0) {
      QorToken del = d == 1 ? la_ : anchor_.peek(d - 2);
      int ps = resolve(del, base, false);
      // The end of the statement is not deleted, so that a repair cannot run into the next
      // statement.
      if (del.symbol == QOR_TK_ENDJB || isEndOfInput(del) || ps <= 0) break;
      delCost += g_.deleteCost(ps);
      if (delCost > limit || delCost >= best.cost) break;
    }
    QorToken u = d == 0 ? la_ : anchor_.peek(d - 1);
    std::vector<int> vs = base;
    int insCost = 0;
    for (int m = 0; m < 48; m++) {
      int total = delCost + insCost;
      if (total > limit || total >= best.cost) break;
      int su = resolve(u, vs, true);
      // A total of 0 is no edit at all and would hand parse() the stack it has just failed on.
      if (total > 0 && accepts(vs, su, true) && total < best.cost) {
        best.cost = total;
        best.deletions = d;
        best.stack = vs;
      }
      if (m < 8) {
        for (int s = 1; s < g_.terminals(); s++) {
          int c = total + g_.insertCost(s);
          if (c > limit || c >= best.cost || !accepts(vs, s, false)) continue;
          std::vector<int> vs2 = consume(vs, s);
          int su2 = resolve(u, vs2, true);
          if (accepts(vs2, su2, true)) {
            best.cost = c;
            best.deletions = d;
            best.stack = vs2;
          }
        }
      }
      // Insert the whole of the top symbol (its cheapest string) and go on.
      if (vs.empty()) break;
      int x = vs.back();
      if (x == g_.endSymbol()) break;
      insCost += g_.insertCost(x);
      vs.pop_back();
    }
  }
  if (best.cost == INT_MAX) {
    skipRest();
    return false;
  }
  // The deleted tokens: the lookahead and d - 1 more.
  for (int d = 0; d < best.deletions; d++) {
    // With 2 deletions, dropping the lookahead is the first, one token is read and thrown away,
    // and ensureLookahead() fetches the third.
    haveLa_ = false;
    if (d + 1 < best.deletions) {
      QorToken drop;
      next_(&drop);
    }
  }
  if (best.deletions > 0) ensureLookahead();
  stack_ = best.stack;
  laSym_ = -1;
  return true;
}

bool StatementParser::parse(int* endOffset) {
  stack_.clear();
  push(stack_, 0);  // start -> statement "$$$"
  haveLa_ = false;
  failed_ = false;
  endOffset_ = 0;
  int stepsWithoutShift = 0;
  while (!stack_.empty()) {
    int x = stack_.back();
    // An action sees the token shifted just before it. After a failure the entry is still popped,
    // or the loop would not get on.
    if (x < 0) {
      stack_.pop_back();
      if (!failed_) {
        if (env_.traceSemantics) trace("action " + std::to_string(-x));
        if (!action_(-x, last_)) failed_ = true;
      }
      continue;
    }
    if (x == g_.endSymbol()) {
      stack_.pop_back();
      break;
    }
    ensureLookahead();
    if (stack_.empty()) break;  // an invalid token skipped the statement
    if (isEndOfInput(la_) && x != QOR_TK_ENDJB) {
      // Nothing more to read: the statement is cut short.
      if (!repair() || stack_.empty()) break;
      continue;
    }
    if (laSym_ < 0) laSym_ = resolve(la_, stack_, false);
    if (++stepsWithoutShift > kMaxSteps) {
      if (env_.report) {
        ParserMessage m;
        m.number = MSG_BAD_GRAMMAR;
        m.detail = "the parse tables do not advance";
        env_.report(m);
      }
      failed_ = true;
      skipRest();
      break;
    }
    if (g_.isTerminal(x)) {
      if (laSym_ == x) {
        stack_.pop_back();
        if (env_.traceSyntax) trace("token " + std::string(g_.spelling(x)) + " \"" + std::string(la_.text ? la_.text : "", la_.length) + "\"");
        // last_ carries the terminal the token was matched as, which may differ from the symbol it
        // was read with, as when a name is taken as a keyword.
        last_ = la_;
        last_.symbol = x;
        if (onShift_ && !failed_) onShift_(last_);
        haveLa_ = false;
        laSym_ = -1;
        stepsWithoutShift = 0;
        endOffset_ = la_.offset + la_.rawLength;
        continue;
      }
      if (!repair() || stack_.empty()) break;
      continue;
    }
    int p = g_.production(g_.ntIndex(x), laSym_, nullptr);
    if (p < 0) {
      if (!repair() || stack_.empty()) break;
      continue;
    }
    if (env_.traceSyntax) trace("production " + std::to_string(p));
    stack_.pop_back();
    push(stack_, p);
  }
  // A lookahead that was read but not used belongs to the next statement.
  if (haveLa_ && !isEndOfInput(la_)) {
    anchor_.ahead.push_front(la_);
    haveLa_ = false;
  }
  *endOffset = endOffset_;
  return !failed_;
}

}  // namespace qor::host::parser
