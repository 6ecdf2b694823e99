// The step-wide parse: one statement after another, with the host's own
// statements and the callbacks around each one.
#include <algorithm>
#include <cctype>

#include "parser/ll_parser.h"
#include "parser/statement_builder.h"
#include "parser/statement_processor.h"
#include "parser/statement_text.h"

namespace qor::host::parser {
namespace {

std::string upperOf(const QorToken& t) {
  std::string s(t.text ? t.text : "", t.length);
  for (char& c : s) c = (char)toupper((unsigned char)c);
  return s;
}

// Callback entries the host calls.
enum { CB_QUIT = 0, CB_STATEMENT = 1, CB_RUN = 2, CB_FAILED = 3, CB_ATTRIBUTE = 4, CB_WHERE = 5 };

int32_t callBefore(ParserCallbackEntry* cb, int e, StatementProcessor* sp, QorToken* t, ParsedStatement* n) {
  // A null table or an empty entry gives 0, which callers read as "go on"; parseStep acts only on
  // a negative result from CB_STATEMENT.
  return cb && cb[e].before ? cb[e].before(sp, t, n) : 0;
}
int32_t callAfter(ParserCallbackEntry* cb, int e, StatementProcessor* sp, QorToken* t, ParsedStatement* n) {
  return cb && cb[e].after ? cb[e].after(sp, t, n) : 0;
}

// A statement the grammar cannot begin with its first word is one of the
// host's own when its keyword is RUN, QUIT, WHERE, FORMAT, LABEL or ATTRIB.
bool grammarStarts(const GrammarView& g, const QorToken& t) {
  if (t.tokenClass != QOR_TK_NAMEX) return g.production(0, t.symbol, nullptr) >= 0;
  // One spelling can stand for several keyword symbols, so it is enough that one of them can begin
  // a statement.
  const std::vector<int>* kw = g.keywordsFor(upperOf(t));
  if (kw)
    for (int k : *kw)
      if (g.production(0, k, nullptr) >= 0) return true;
  return false;
}

// The text of the statement after its keyword (the head token), as written;
// the tokens are only looked at, not taken.
std::string statementRest(TokenAnchor* anchor) {
  std::string pieces;
  int from = -1, to = -1;
  // Counting starts at 1 because token 0 is the keyword itself.
  for (size_t k = 1;; k++) {
    QorToken t = anchor->peek(k);
    if (t.symbol == QOR_TK_ENDJB || (t.symbol == 0 && t.tokenClass == -1)) break;
    if (from < 0) from = t.offset;
    to = t.offset + t.rawLength;
    // Generated lines are not in the step text: the tokens spelled again.
    if (!pieces.empty()) pieces += ' ';
    std::string word(t.text ? t.text : "", (size_t)std::max<int16_t>(t.length, 0));
    // A string token's text has lost its quotes and its doubled quotes; both are put back, so it's
    // becomes 'it''s'.
    if (t.tokenClass == QOR_TK_QS) {
      std::string quoted = "'";
      for (char c : word) quoted += c == '\'' ? std::string("''") : std::string(1, c);
      word = quoted + "'";
    }
    pieces += word;
  }
  if (from < 0) return "";
  // While pushed lines are read, offsets refer to those lines and would cut the wrong part out of
  // the step text.
  if (anchor->readingPushed() || to > (int)anchor->text.size()) return pieces;
  return anchor->text.substr((size_t)from, (size_t)(to - from));
}

}  // namespace

std::unique_ptr<StatementProcessor> makeProcessor(const GrammarRecord* g, std::string* why) {
  auto sp = std::make_unique<StatementProcessor>();
  if (!sp->view.init(g, why)) return nullptr;
  sp->grammar = g;
  return sp;
}

int32_t defaultSemantic(StatementProcessor* sp, int32_t action, QorToken* last) {
  // The builder is set only while parseStep runs; a call outside it reports failure (1).
  if (!sp || !sp->builder || !last) return 1;
  return sp->builder->run(action, *last, sp->scanner) ? 0 : 1;
}

StepParseResult parseStep(StatementProcessor* sp, TokenAnchor* anchor, ParseEnv& env,
                          ParserCallbackEntry* callbacks,
                          const std::function<void(ParsedStatement*)>& onProgress) {
  StepParseResult result;
  const GrammarView& g = sp->view;
  // Comes before the first peek, because keywords and punctuation are recognized through the
  // grammar; tokens already read ahead are read again.
  anchor->setGrammar(&g);
  StatementBuilder builder(g, env);
  // The processor points at this parse only while it runs (callbacks may leave by xexit).
  struct Attach {
    StatementProcessor* sp;
    Attach(StatementProcessor* p, StatementBuilder* b, ScannerControl* s) : sp(p) {
      sp->builder = b;
      sp->scanner = s;
    }
    // The builder is a local of parseStep, so its address must not stay in the processor after the
    // parse ends.
    ~Attach() {
      sp->builder = nullptr;
      sp->scanner = nullptr;
    }
  } attach(sp, &builder, anchor);
  if (env.state) env.state->anchor = anchor;

  auto nextToken = [&](QorToken* t) {
    if (sp->tokenRoutine) sp->tokenRoutine(anchor, t);
    else anchor->fetch(t);
  };
  auto runAction = [&](int action, const QorToken& last) {
    // The routine takes a non-const token; the copy keeps its changes away from the parser's own
    // token.
    QorToken copy = last;
    int32_t rc = sp->semanticRoutine ? sp->semanticRoutine(sp, action, &copy) : defaultSemantic(sp, action, &copy);
    return rc == 0;
  };
  bool quit = false, first = true;
  bool whereSeen = false, runSeen = false;
  for (;;) {
    QorToken head = anchor->peek(0);
    // Both fields are tested because a token that could not be read also has symbol 0, but with
    // class 0 instead of -1.
    if (head.symbol == 0 && head.tokenClass == -1) break;
    if (head.symbol == QOR_TK_ENDJB) {  // an empty statement
      QorToken t;
      anchor->fetch(&t);
      continue;
    }
    std::string word = head.tokenClass == QOR_TK_NAMEX ? upperOf(head) : "";
    // Only PROC itself is taken. The next pass sees the procedure's name as head and matches that
    // against the grammar; with `first` cleared, a later PROC is not dropped this way.
    if (first && word == "PROC" && !grammarStarts(g, head)) {
      // "PROC name ...": the statement begins with the procedure's keyword.
      QorToken t;
      anchor->fetch(&t);
      first = false;
      continue;
    }
    first = false;
    // The hook is asked before the host's own keywords are tried, so a statement it claims reaches
    // neither them nor the grammar. take() must read past the ";", or the loop would meet the same
    // head again.
    if (sp->programHook && head.tokenClass == QOR_TK_NAMEX &&
        sp->programHook->claims(head, anchor->peek(1), grammarStarts(g, head))) {
      anchor->current = head;
      if (callBefore(callbacks, CB_STATEMENT, sp, &anchor->current, nullptr) < 0) {
        result.stopped = true;
        break;
      }
      sp->programHook->take(*anchor);
      continue;
    }
    if (!word.empty() && !grammarStarts(g, head)) {
      // Reached only when the grammar cannot begin with the word, so a grammar with its own WHERE
      // or FORMAT statement keeps it.
      int entry = word == "RUN" ? CB_RUN : word == "QUIT" ? CB_QUIT : word == "WHERE" ? CB_WHERE
                  : (word == "FORMAT" || word == "LABEL" || word == "ATTRIB") ? CB_ATTRIBUTE : -1;
      if (entry >= 0) {
        anchor->current = head;
        if (entry == CB_WHERE && env.data.whereStatement) {
          // The host applies the clause to the step's input data set; one
          // that cannot be applied ends the step.
          std::string clause = statementRest(anchor);
          // The clause was collected by peeking, before skipStatement discards those tokens. The
          // callback's result is not used here.
          callBefore(callbacks, entry, sp, &anchor->current, nullptr);
          anchor->skipStatement();
          if (!env.data.whereStatement(env.defaultLookup, clause, whereSeen, runSeen)) {
            result.failedStatements++;
            if (env.failedStatements) ++*env.failedStatements;
            // Stopping this way also suppresses the closing CB_QUIT call after the loop.
            result.stopped = true;
            break;
          }
          whereSeen = true;
          continue;
        }
        if (entry == CB_RUN) runSeen = true;
        // Attribute statements are skipped first and reported through the `after` entry; the
        // others are reported while the rest of the statement is still unread.
        if (entry == CB_ATTRIBUTE) {
          anchor->skipStatement();
          callAfter(callbacks, entry, sp, &anchor->current, nullptr);
        } else {
          callBefore(callbacks, entry, sp, &anchor->current, nullptr);
          anchor->skipStatement();
        }
        if (entry == CB_QUIT) {
          // Records that CB_QUIT has already been called, so it is not called a second time after
          // the loop.
          quit = true;
          break;
        }
        continue;
      }
    }
    anchor->current = head;
    builder.beginStatement(head);
    if (callBefore(callbacks, CB_STATEMENT, sp, &anchor->current, nullptr) < 0) {
      result.stopped = true;
      break;
    }
    // The parser draws tokens through nextToken, runs actions through runAction and shows the
    // builder the tokens it takes, which is how the node gets filled during parse().
    StatementParser parser(g, *anchor, env, nextToken, runAction,
                           [&](const QorToken& t) { builder.noteToken(t); });
    int end = 0;
    bool ok = parser.parse(&end);
    ParsedStatement* node = builder.endStatement(ok);
    // A statement that continues the procedure's node gets no text of its own, since setting it
    // would replace the procedure statement's text.
    if (node && builder.ownsNode())
      builder.setText(node, statementText(anchor->text, head.offset, end, builder.secretOffsets()));
    // Either sign counts as failure: the syntax may be accepted while the builder has been marked
    // failed.
    if (!ok || builder.failed()) {
      result.failedStatements++;
      if (env.failedStatements) ++*env.failedStatements;
      callBefore(callbacks, CB_FAILED, sp, &anchor->current, node);
    }
    result.first = builder.first();
    if (onProgress) onProgress(result.first);
    // Runs only for nodes that did not fail, and before the statement's `after` callback, which
    // therefore sees its results.
    if (sp->nameRoutine && node && !node->failed) sp->nameRoutine(sp, node);
    callAfter(callbacks, CB_STATEMENT, sp, &anchor->current, node);
  }
  // When the text ends without QUIT, CB_QUIT is still called, with the end token as current,
  // unless the step was stopped.
  if (!quit && !result.stopped) {
    QorToken end = anchor->peek(0);
    anchor->current = end;
    callBefore(callbacks, CB_QUIT, sp, &anchor->current, nullptr);
  }
  result.first = builder.first();
  return result;
}

}  // namespace qor::host::parser
