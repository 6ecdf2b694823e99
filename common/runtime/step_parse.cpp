// The step parse shared by the procedure modules, the statement-text recorder
// and the scan for statements the post-fit service runs.
#include "qor/runtime/step_parse.h"

#include <cctype>
#include <cmath>
#include <cstring>

#include "qor/runtime/pool_handlers.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"

namespace {

const char kMask[] = "XXXXXXXX";

ScanRecord* currentScan() {
  StepOutputContext* out = qorStepOutput();
  return out ? static_cast<ScanRecord*>(out->scanRecord) : nullptr;
}

bool tokenIs(const QorToken* t, const char* word) {
  int32_t n = (int32_t)std::strlen(word);
  if (!t || !t->text || t->length != n) return false;
  for (int32_t i = 0; i < n; i++)
    if ((char)toupper((unsigned char)t->text[i]) != word[i]) return false;
  return true;
}

// Calls one routine of the caller's table with the caller's scan record current.
int32_t callCaller(ScanRecord* scan, int entry, bool after, StatementProcessor* sp, QorToken* t,
                   ParsedStatement* node) {
  if (!scan || !scan->callerTable) return 0;
  ParserCallbackEntry& e = scan->callerTable[entry];
  QorParserCallback routine = after ? e.after : e.before;
  if (!routine) return 0;
  StepOutputContext* out = qorStepOutput();
  out->scanRecord = scan->previous;
  int32_t rc = routine(sp, t, node);
  out->scanRecord = scan;
  scan->ownTable[entry].eventWord = e.eventWord;
  return rc;
}

// Capture of the statement that begins at the current token.
void capture(ScanRecord* scan, StatementProcessor* sp) {
  if (!scan->recorder) return;
  QorToken t{};
  scan->capturedThis = zttkus(scan->recorder, &t, 0, sp) > 0 ? 1 : 0;
}

// Saves what was captured for the statement that just ended.
void saveCaptured(ScanRecord* scan) {
  StatementTextRecorder* rec = scan->recorder;
  if (rec && scan->capturedThis) zttks(rec);
  if (rec) rec->length = 0;
  scan->capturedThis = 0;
}

int32_t bok(StatementProcessor* sp, QorToken* t, ParsedStatement* node) {
  ScanRecord* scan = currentScan();
  if (!scan) return 0;
  capture(scan, sp);
  if (t && t->text && (tokenIs(t, "STORE") || tokenIs(t, "ITEMSTORE"))) scan->storeFlag = 1;
  int32_t rc = callCaller(scan, 1, false, sp, t, node);
  if (rc > 2) {
    scan->storeFlag = 2;
    return 0;
  }
  return rc;
}

int32_t bwhere(StatementProcessor* sp, QorToken*, ParsedStatement*) {
  ScanRecord* scan = currentScan();
  if (scan && scan->recorder) {
    capture(scan, sp);
    saveCaptured(scan);
  }
  return 0;
}

int32_t brunq(StatementProcessor* sp, QorToken* t, ParsedStatement* node) {
  ScanRecord* scan = currentScan();
  if (!scan) return 0;
  if (scan->recorder && t && t->text && t->length > 0) {
    StatementTextRecorder* rec = scan->recorder;
    rec->length = 0;
    if (zttkAppend(rec, t->text, t->length) && !tokenIs(t, ";")) zttkAppend(rec, ";", 1);
    zttks(rec);
  }
  if (tokenIs(t, ";") || tokenIs(t, "QUIT") || !t || !t->text) return callCaller(scan, 0, false, sp, t, node);
  if (tokenIs(t, "RUN")) return callCaller(scan, 2, false, sp, t, node);
  return 0;
}

int32_t afterStatement(int entry, StatementProcessor* sp, QorToken* t, ParsedStatement* node) {
  ScanRecord* scan = currentScan();
  if (!scan) return 0;
  StepOutputContext* out = qorStepOutput();
  bool failed = out->parseError != 0 || (node && node->failed);
  if (!failed) {
    saveCaptured(scan);
  } else if (scan->resultText) {
    scan->resultText[0] = 1;
    out->parseError = 0;
    saveCaptured(scan);
  } else {
    if (scan->recorder) scan->recorder->length = 0;
    scan->capturedThis = 0;
  }
  int32_t rc = callCaller(scan, entry, true, sp, t, node);
  if (out->parseError && scan->resultText) {
    scan->resultText[0] = 1;
    out->parseError = 0;
  }
  return rc;
}
int32_t aok(StatementProcessor* sp, QorToken* t, ParsedStatement* node) { return afterStatement(1, sp, t, node); }
int32_t aattrib(StatementProcessor* sp, QorToken* t, ParsedStatement* node) {
  return afterStatement(4, sp, t, node);
}

// Keywords of the statements the post-fit service may run, with the letters compared.
struct Candidate {
  const char* word;
  int letters;
};
const Candidate kCandidates[] = {{"TEST", 4},     {"LSMEAN", 6},       {"SHOW", 4},
                                 {"SCORE", 5},    {"ESTIMATE", 8},     {"LSMESTIMATE", 11},
                                 {"SLICE", 5},    {"EFFECTPLOT", 10},  {"CODE", 4}};

bool isCandidate(const ParsedStatement* s) {
  for (const Candidate& c : kCandidates)
    if (std::strncmp(s->keyword, c.word, (size_t)c.letters) == 0) return true;
  return false;
}

OskContext* loadService(ScanRecord* scan) {
  Gcb* g = qorGcb();
  OskContext* bridge = static_cast<OskContext*>(vmalcp_handler(g->sessionPool, sizeof(OskContext), 0x3006));
  if (!bridge) qorOutOfMemory();
  std::memset(bridge, 0, sizeof *bridge);
  static const char kModule[] = "qoroskbr";
  if (bridge->moduleImage) {
    xpslog("Server is already loaded: you only load once.");
    xpslog("Failed to load %s bridge.", kModule);
  } else {
    void* image = nullptr;
    if (wiloadv(&image, kModule, 3, 1, 0, 1) != 0 || !image) {
      xpslog("Failed to load %s bridge.", kModule);
    } else {
      bridge->moduleImage = image;
      void* entry = nullptr;
      if (viidb2g(image, &entry, nullptr) != 0) {
        xpslog("Failed to load %s bridge.", kModule);
      } else if (entry) {
        uint64_t frame = 0;
        if (reinterpret_cast<OskEntryFn>(entry)(bridge, &frame) != 0) {
          xpslog("Failed to load %s bridge.", kModule);
          // A refused bridge leaves no operations behind.
          bridge->ops = nullptr;
        }
      }
    }
  }
  if (scan->storeFlag == 1) {
    bridge->tokenScanner = scan->recorder ? scan->recorder->first : nullptr;
    int32_t rc = bridge->ops && bridge->ops->oskInitStores ? bridge->ops->oskInitStores(bridge, -1, nullptr) : -1;
    bridge->tokenScanner = nullptr;
    if (rc != 0) {
      xpmlog(1, 202);
      if (bridge->ops && bridge->ops->oskTerminate) bridge->ops->oskTerminate(bridge, 0);
      xexit(QOR_RC_ERROR, 0);
    }
  }
  return bridge;
}

}  // namespace

bool qorIsPostfitStatement(const ParsedStatement* s) {
  if (!s || !isCandidate(s)) return false;
  const OptionSlot* slot = qorStatementSlot(s, 1);
  return slot && slot->present && !slot->isList && slot->form == QOR_SLOT_NUMBER &&
         !std::isnan(slot->value) && slot->value == (double)QOR_POSTFIT_MARK;
}

int32_t xsparse(StatementProcessor* processor, ParserCallbackEntry* table) {
  StepOutputContext* out = qorStepOutput();
  xsctrak(processor, xtanch(nullptr));
  int32_t mode = out ? 2 * (out->syntaxDebug ? 1 : 0) + (out->semanticsDebug ? 1 : 0) : 0;
  return xsproc(processor, out, mode, table, nullptr, nullptr);
}

OskContext* zxlpars(void* callerContext, StatementProcessor* processor, ParserCallbackEntry* callbacks,
                    char* resultText) {
  Gcb* g = qorGcb();
  StepOutputContext* out = qorStepOutput();
  ScanRecord* scan = static_cast<ScanRecord*>(vmalcp_handler(g->sessionPool, sizeof(ScanRecord), 0x3006));
  if (!scan) qorOutOfMemory();
  std::memset(scan, 0, sizeof *scan);
  scan->resultText = resultText;
  scan->processor = processor;
  scan->callerContext = callerContext;
  scan->callerTable = callbacks;
  scan->previous = out->scanRecord;
  scan->anchor = xtanch(nullptr);
  scan->recorder = zttksi(scan->anchor);
  for (int i = 0; i < QOR_PARSER_CALLBACKS; i++) scan->ownTable[i].eventWord = callbacks ? callbacks[i].eventWord : 0;
  scan->ownTable[0].before = brunq;
  scan->ownTable[1].after = aok;
  scan->ownTable[1].before = bok;
  scan->ownTable[2].before = brunq;
  scan->ownTable[4].after = aattrib;
  scan->ownTable[5].before = bwhere;

  out->scanRecord = scan;
  xsparse(processor, scan->ownTable);
  out->scanRecord = scan->previous;

  OskContext* bridge = nullptr;
  if (resultText && resultText[0]) out->parseError = 1;
  if (!out->parseError) {
    bool wanted = scan->storeFlag == 1;
    if (!scan->storeFlag)
      for (ParsedStatement* s = static_cast<ParsedStatement*>(out->firstStatement); s && !wanted; s = s->next)
        wanted = qorIsPostfitStatement(s);
    if (wanted) bridge = loadService(scan);
  }
  zttkse(scan->recorder);
  if (bridge) bridge->tokenScanner = nullptr;
  std::memset(scan->ownTable, 0, sizeof scan->ownTable);
  vmfree_handler(g->sessionPool, scan, 0, 4);
  return bridge;
}

// ---- statement-text recorder -------------------------------------------------

StatementTextRecorder* zttksi(TokenAnchor* anchor) {
  Gcb* g = qorGcb();
  StatementTextRecorder* rec =
      static_cast<StatementTextRecorder*>(vmalcp_handler(g->sessionPool, sizeof(StatementTextRecorder), 0x3006));
  if (!rec) return nullptr;
  std::memset(rec, 0, sizeof *rec);
  if (wmrpc(&rec->pool, 0, 1024, 0x5004, nullptr) != 0 || !rec->pool) {
    vmfree_handler(g->sessionPool, rec, 0, 4);
    return nullptr;
  }
  rec->capacity = 256;
  rec->buffer = static_cast<char*>(vmalcp_handler(rec->pool, rec->capacity, 0x3004));
  if (!rec->buffer) {
    xmpoold(rec->pool);
    vmfree_handler(g->sessionPool, rec, 0, 4);
    return nullptr;
  }
  rec->anchor = anchor;
  rec->endWasOn = xttkqsp(anchor) ? 1 : 0;
  if (!rec->endWasOn) xttksp(anchor, 30, 1);
  xttkrs(anchor);
  return rec;
}

bool zttkAppend(StatementTextRecorder* rec, const char* text, int32_t length) {
  if (length <= 0) return true;
  if (rec->length + length + 2 > rec->capacity) {
    int32_t cap = rec->capacity;
    while (rec->length + length + 2 > cap) cap *= 2;
    char* b = static_cast<char*>(vmalcp_handler(rec->pool, cap, 0x3004));
    if (!b) return false;
    std::memcpy(b, rec->buffer, (size_t)rec->length);
    vmfree_handler(rec->pool, rec->buffer, 0, 4);
    rec->buffer = b;
    rec->capacity = cap;
  }
  std::memcpy(rec->buffer + rec->length, text, (size_t)length);
  rec->length += length;
  return true;
}

// Spacing as the statement was written to the item store: a blank after every
// token but "(", "=", ">", "<" and an inner ")"; none before them.
int32_t zttkus(StatementTextRecorder* rec, QorToken* token, int32_t start, StatementProcessor*) {
  if (!rec) return 0;
  rec->length = start > 0 && start <= rec->length ? start : 0;
  int depth = 0;
  bool ended = false;
  for (int32_t k = 0; !ended; k++) {
    int32_t sym = xttkpk(rec->anchor, k, token);
    if (sym == QOR_TOKEN_STATEMENT_END || token->tokenClass == -1 || tokenIs(token, ";")) break;
    const char* text = token->secret ? kMask : token->text;
    int32_t len = token->secret ? (int32_t)sizeof kMask - 1 : token->length;
    if (!text || len <= 0) continue;
    bool tight = len == 1 && (text[0] == '(' || text[0] == '=' || text[0] == '>' || text[0] == '<');
    bool close = len == 1 && text[0] == ')';
    bool innerClose = close && depth > 1;
    if ((tight || innerClose) && rec->length > 0 && rec->buffer[rec->length - 1] == ' ') rec->length--;
    bool ok = true;
    if (token->tokenClass == QOR_TK_QS && !token->secret) {
      // Quoted strings come without their quotes: write them back, inner quotes doubled.
      ok = zttkAppend(rec, "'", 1);
      for (int32_t i = 0; ok && i < len; i++)
        ok = zttkAppend(rec, text + i, 1) && (text[i] != '\'' || zttkAppend(rec, "'", 1));
      ok = ok && zttkAppend(rec, "'", 1);
    } else {
      ok = zttkAppend(rec, text, len);
    }
    if (!ok) {
      ended = true;
      break;
    }
    if (len == 1 && text[0] == '(') depth++;
    if (close && depth > 0) depth--;
    if (!tight && !innerClose) zttkAppend(rec, " ", 1);
  }
  while (rec->length > 0 && rec->buffer[rec->length - 1] == ' ') rec->length--;
  return rec->length;
}

void zttks(StatementTextRecorder* rec) {
  if (!rec || rec->length <= 0) return;
  bool semi = rec->buffer[rec->length - 1] == ';';
  int32_t n = rec->length + (semi ? 0 : 1);
  StatementTextNode* node = static_cast<StatementTextNode*>(
      vmalcp_handler(rec->pool, (int64_t)(offsetof(StatementTextNode, text) + n + 1), 0x3004));
  if (!node) return;
  node->next = nullptr;
  node->length = n;
  std::memcpy(node->text, rec->buffer, (size_t)rec->length);
  if (!semi) node->text[rec->length] = ';';
  node->text[n] = 0;
  if (rec->last) rec->last->next = node;
  else rec->first = node;
  rec->last = node;
  rec->count++;
  rec->length = 0;
}

void zttkse(StatementTextRecorder* rec) {
  if (!rec) return;
  if (!rec->endWasOn) xttksp(rec->anchor, 30, 0);
  MemPool* pool = rec->pool;
  std::memset(rec, 0, sizeof *rec);
  if (pool) xmpoold(pool);
  vmfree_handler(qorGcb()->sessionPool, rec, 0, 4);
}
