// The EFFECT statement texts of a stored model ("EftParseInfo"): written with
// a model that has constructed effects, and read back only when every text is
// one EFFECT statement that the EFFECT grammar parses. A store is outside
// input, so a stored text must never bring in another statement.
#include <cstring>

#include "qor/effects/effect_parser.h"
#include "qor/gcb.h"
#include "qor/grammar.h"
#include "qor/parsed_statement.h"
#include "qor/services.h"
#include "qor/services/parser_types.h"
#include "qor/status.h"
#include "store/osk_store.h"

extern const QorGrammarCounts oskeffGrammarCounts;
void oskeffGrammarFill(GrammarRecord* r);

namespace {

ParsedStatement* stepStatements() {
  Gcb* g = qorGcb();
  return g && g->task ? static_cast<ParsedStatement*>(g->task->statementList) : nullptr;
}

bool nameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The text begins with the word EFFECT and holds one ";", its last character
// but blanks, outside quoted strings. Anything else is refused before the
// parser sees it: the step parser itself acts on RUN, QUIT and WHERE.
bool oneEffectStatement(const char* text, int32_t n) {
  int32_t i = 0;
  while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) i++;
  static const char kWord[] = "EFFECT";
  for (int32_t k = 0; k < 6; k++, i++) {
    if (i >= n) return false;
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    if (c != kWord[k]) return false;
  }
  if (i >= n || nameChar(text[i])) return false;
  int32_t semicolons = 0, last = -1;
  char quote = 0;
  for (int32_t k = 0; k < n; k++) {
    const char c = text[k];
    if (c == 0) return false;
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') quote = c;
    else if (c == ';') {
      semicolons++;
      last = k;
    }
  }
  if (quote || semicolons != 1) return false;
  for (int32_t k = last + 1; k < n; k++)
    if (text[k] != ' ' && text[k] != '\t' && text[k] != '\n' && text[k] != '\r') return false;
  return true;
}

// The grammar record lives as long as the step, like the step's processors.
GrammarRecord* effectGrammar(OskContext* b, Gcb* g) {
  GrammarRecord* r = static_cast<GrammarRecord*>(oskAlloc(b, g->task->taskPool, sizeof(GrammarRecord), 8198));
  std::memset(r, 0, sizeof *r);
  oskeffGrammarFill(r);
  if ((wztxdotr(r->delcost, r->symmap, r->symtbl, r->symndx, r->inscost, r->insndx) & 0xFFFF) != 0)
    xsfixsym(QOR_TOKEN_CLASS_COUNT, r->terminalCount, oskeffGrammarCounts.symtbl, &r);
  return r;
}

// Parses the text with the EFFECT grammar from the step's token stream, the
// effect parser in a context of its own; the step's statement list and parse
// state are as before afterwards. True when it is one EFFECT statement.
bool parsesAsEffect(OskContext* b, const char* text, int32_t n) {
  Gcb* g = qorGcb();
  TokenAnchor* anchor = xtanch(nullptr);
  StatementParseState* st = xspstate();
  if (!g || !g->task || !g->task->taskPool || !anchor || !st) return false;
  StatementProcessor* sp = xsstmti(effectGrammar(b, g), xttk, nullptr, nullptr, nullptr);
  if (!sp) return false;
  if (xttpshx(anchor) != 0 || xttpshb(anchor, text, n) != 0) return false;
  void* savedList = g->task->statementList;
  void* savedContext = st->effectContext;
  const QorEffectCallback savedCallback = st->callback;
  const int16_t savedStatus = st->status;
  xttksp(anchor, 32, 1);
  zefprsi(32, 1);
  ParserCallbackEntry table[QOR_PARSER_CALLBACKS] = {};
  const int32_t rc = xsproc(sp, nullptr, 0, table, nullptr, nullptr);
  const ParsedStatement* first = static_cast<const ParsedStatement*>(g->task->statementList);
  const bool ok = rc == 0 && st->status == 0 && first && !first->next && !first->failed &&
                  qorKeywordIs(first, "EFFECT");
  xttksp(anchor, 32, 0);
  g->task->statementList = savedList;
  st->effectContext = savedContext;
  st->callback = savedCallback;
  st->status = savedStatus;
  return ok;
}

}  // namespace

QorStatus oskWriteEffectTexts(OskStoreHandle* h, void* parent) {
  (void)h;
  int32_t count = 0;
  for (ParsedStatement* s = stepStatements(); s; s = s->next)
    if (qorKeywordIs(s, "EFFECT")) count++;
  void* item = nullptr;
  QorStatus st = oskOpenItem(parent, &item, "EftParseInfo", 16, 2);
  if (st != 0) return st;
  st = xyswrit(item, "i", count);
  for (ParsedStatement* s = stepStatements(); st == 0 && s; s = s->next)
    if (qorKeywordIs(s, "EFFECT")) st = xyswrit(item, "*c", s->text ? s->textLength : 0, s->text ? s->text : "");
  xysclos(item, 0);
  return st;
}

int32_t oskReadEffectTexts(OskContext* b, OskStoreHandle* h, void* parent, MemPool* pool, char*** textsOut,
                           int32_t* countOut) {
  *textsOut = nullptr;
  *countOut = 0;
  void* item = nullptr;
  if (oskOpenItem(parent, &item, "EftParseInfo", 16, 1) != 0) {
    xpmlog(505, 1102, h->nameLength, h->storeName, "EftParseInfo");
    return 2;
  }
  int32_t rc = 0;
  const int64_t count = oskReadCheckedCount(item, 4);
  char** texts = nullptr;
  if (count < 0) {
    xpmlog(505, 1102, h->nameLength, h->storeName, "EftParseInfo");
    rc = 2;
  } else if (count > 0) {
    texts = static_cast<char**>(oskAlloc(b, pool, (int64_t)sizeof(char*) * count, 8198));
  }
  for (int64_t i = 0; rc == 0 && i < count; i++) {
    const int64_t n = oskReadCheckedCount(item, 1);
    if (n < 0) {
      xpmlog(505, 1102, h->nameLength, h->storeName, "EftParseInfo");
      rc = 2;
      break;
    }
    if (n > kOskEffectTextLimit) {
      xpmlog(505, 1107, (int32_t)(i + 1), h->nameLength, h->storeName, kOskEffectTextLimit);
      rc = 2;
      break;
    }
    char* t = static_cast<char*>(oskAlloc(b, pool, n + 1, 8196));
    if (n > 0 && xysread(item, "*c", (int32_t)n, t) != 0) {
      xpmlog(505, 1102, h->nameLength, h->storeName, "EftParseInfo");
      rc = 2;
      break;
    }
    t[n] = 0;
    if (!oneEffectStatement(t, (int32_t)n) || !parsesAsEffect(b, t, (int32_t)n)) {
      xpmlog(505, 1106, (int32_t)(i + 1), h->nameLength, h->storeName);
      rc = 2;
      break;
    }
    texts[i] = t;
  }
  xysclos(item, 0);
  if (rc != 0) {
    if (h->returnCode < QOR_RC_ERROR) h->returnCode = QOR_RC_ERROR;
    return rc;
  }
  *textsOut = texts;
  *countOut = (int32_t)count;
  return 0;
}
