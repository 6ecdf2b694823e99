// The Ktl step: state record, grammar choice, the parser handlers, the run
// groups (interactive, or one batch over the BY groups and the missing-value
// patterns), the binding of the post-fit service and the end of the step.
#include "driver/ktl_driver.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "state/ktl_stages.h"
#include "grammar/ktlgrm.h"
#include "pass/ktl_pass.h"
#include "qor/effects/effect_parser.h"
#include "qor/linalg/thread_puddle.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/runtime/step_output.h"
#include "qor/runtime/step_parse.h"
#include "qor/services.h"
#include "state/ktl_context.h"
#include "tables/ktl_tables.h"

namespace {

// Filled once by ktl from the chosen grammar and then handed to xsparse; a null result ends the
// step before parsing starts.
StatementProcessor* gProcessor = nullptr;

// Only the token is upper-cased, so word must be given in capitals. The lengths must agree, so
// "models" does not match "MODEL".
bool tokenIs(const QorToken* t, const char* word) {
  int32_t n = (int32_t)std::strlen(word);
  if (!t || !t->text || t->length != n) return false;
  for (int32_t i = 0; i < n; i++)
    if (toupper((unsigned char)t->text[i]) != word[i]) return false;
  return true;
}

// A prefix test from the first letter: "STORE" does not find ITEMSTORE, which is why callers test
// both words.
bool keywordStarts(const ParsedStatement* s, const char* word) {
  return s && std::strncmp(s->keyword, word, std::strlen(word)) == 0;
}

// Without an output context there is no parse error to report and the status is 0.
int32_t statementStatus() {
  StepOutputContext* out = qorStepOutput();
  return out ? out->parseError : 0;
}

// The number of variables the procedure statement holds for a statement kind.
int32_t kindCount(int32_t kind) {
  const OptionSlot* o = qorStatementSlot(ktlFirstStatement(), kind);
  return o && o->isList ? o->list.count : 0;
}

// The post-fit service: loaded once, for STORE, ITEMSTORE or CODE.
int32_t bindService(KtlContext* ctx) {
  // The block is hung on ctx before the load is tried. After a failure ctx->osk is still set, so
  // ktldo does not bind again, and serviceOps returns null because ops is cleared.
  OskContext* b = static_cast<OskContext*>(ktlStepAlloc(sizeof(OskContext)));
  ctx->osk = b;
  static const char kModule[] = "qoroskbr";
  void* image = nullptr;
  bool loaded = false;
  // Three steps must succeed in turn: the image loads, its entry is found, and the entry called
  // with the block returns 0. Any other outcome leaves loaded false.
  if (wiloadv(&image, kModule, 3, 1, 0, 1) == 0 && image) {
    b->moduleImage = image;
    void* entry = nullptr;
    if (viidb2g(image, &entry, nullptr) == 0 && entry) {
      uint64_t frame = 0;
      loaded = reinterpret_cast<OskEntryFn>(entry)(b, &frame) == 0;
    }
  }
  if (!loaded) {
    xpslog("Failed to load %s bridge.", kModule);
    b->ops = nullptr;
    return 1;
  }
  b->groupByStatement = 1;
  b->graphicsWanted = 1;
  // A least-squares fit: the statements' covariance is the error mean square
  // times the generalized inverse, here and from a store of the fit.
  b->fixedLinearModel = 1;
  b->useParmNames = 0;
  b->useParmLabels = 0;
  // Stores are opened only when a STORE or ITEMSTORE was seen. Result 2 tells serviceMissing that
  // message 202 is already logged; result 1 means the module itself did not load.
  if (ctx->storeFlag && b->ops && b->ops->oskInitStores &&
      b->ops->oskInitStores(b, -1, "PROC KTL") != 0) {
    xpmlog(1, 202);
    ctx->stepReturnCode = QOR_RC_ERROR;
    return 2;
  }
  return 0;
}

// Without the service its statements do not run: CODE statements are
// reported, a STORE statement ends the step.
void serviceMissing(KtlContext* ctx, int32_t result) {
  // ktlterm does not return, so the loop below runs only for a step that has CODE statements and
  // no store.
  if (result == 2 || ctx->storeFlag) {
    if (result != 2) xpmlog(1, 202);
    ktlterm(QOR_RC_ERROR);
  }
  for (ParsedStatement* s = ktlFirstStatement(); s; s = s->next)
    if (keywordStarts(s, "CODE")) {
      xpmlog(1, 201, "CODE");
      // The return code is only raised here; a higher one set earlier stays.
      if (ctx->stepReturnCode < 4) ctx->stepReturnCode = 4;
    }
}

OskOps* serviceOps(KtlContext* ctx) { return ctx->osk ? ctx->osk->ops : nullptr; }

// idle is 0 while statements execute, which makes ktlwchk answer 1 instead of the gate value.
void runPass(KtlContext* ctx, ParsedStatement* from, int32_t mode) {
  ctx->idle = 0;
  ktlpars(from, mode);
  ctx->idle = 1;
}

// The missing-value patterns of the current BY group, one analysis each.
void patternLoop(KtlContext* ctx) {
  // Cleared once per BY group and not per pattern, so a status set by one pattern is still there
  // after the later patterns of the group.
  ctx->analysisStatus = 0;
  ZktPass* pass = &ctx->pass;
  OskOps* ops = serviceOps(ctx);
  for (zktpsli(pass); zktpslc(pass); zktpsln(pass)) {
    // Called before each pattern and once more after the loop, so the service also sees the end of
    // the last pattern.
    if (ops && ops->NewPass) ops->NewPass(ctx->osk);
    std::memset(&ctx->timing, 0, sizeof ctx->timing);
    ctx->timing.start = zdattim();
    void* group = nullptr;
    // A single pattern gets no group of its own. With three patterns the groups are MissPattern1
    // to MissPattern3; otherwise group stays null and is still passed to ktltgcls.
    if (pass->patternCount >= 2 && !(ctx->procFlags & KTL_PROC_NOPRINT)) {
      char name[32];
      std::snprintf(name, sizeof name, "MissPattern%d", pass->currentPattern);
      group = ktltgrp(ctx->tables, name, 343, pass->currentPattern);
    }
    // CONTRAST, ESTIMATE and TEST counts restart because the whole statement list is executed
    // again for the next pattern.
    ctx->contrastCount = ctx->estimateCount = ctx->testCount = 0;
    ctx->runState = KTL_RUN_ANALYSIS;
    runPass(ctx, ktlFirstStatement(), KTL_RUN_ANALYSIS);
    ktlEndPattern(ctx);
    ktltgcls(ctx->tables, group);
  }
  if (ops && ops->NewPass) ops->NewPass(ctx->osk);
}

// Every BY group: levelized once, then its patterns.
[[noreturn]] void byLoop(KtlContext* ctx) {
  OskOps* ops = serviceOps(ctx);
  for (;;) {
    // The only way out of the loop: no data set, or no further BY group. The step ends here, so
    // callers never get control back.
    if (!ctx->pass.dataSet || !xbynext(ctx->pass.dataSet)) {
      ctx->runState = KTL_RUN_DONE;
      ktlterm(statementStatus());
    }
    // The service is reset before the new group is levelized, and NewPass then marks the patterns
    // inside it.
    if (ops && ops->oskReset) ops->oskReset(ctx->osk);
    ctx->runState = KTL_RUN_LEVELIZE;
    runPass(ctx, ktlFirstStatement(), KTL_RUN_LEVELIZE);
    patternLoop(ctx);
  }
}

}  // namespace

KtlContext* ktlContext() {
  // Null until ktl has stored the record in the task's procedure slot, so callers that can run
  // earlier or during the end of the task test for it.
  Gcb* g = qorGcb();
  return g && g->task ? static_cast<KtlContext*>(g->task->procedureSlot) : nullptr;
}

ParsedStatement* ktlFirstStatement() {
  StepOutputContext* out = qorStepOutput();
  return out ? static_cast<ParsedStatement*>(out->firstStatement) : nullptr;
}

void* ktlStepAlloc(int64_t bytes) {
  // A request of zero or fewer bytes still gets one byte. Callers rely on the clearing: copied
  // names get their terminator from it, and a new KtlContext starts with null pointers and zero
  // counts.
  void* p = vmalcp_handler(qorGcb()->sessionPool, bytes > 0 ? bytes : 1, 0x3006);
  if (!p) qorOutOfMemory();
  std::memset(p, 0, (size_t)(bytes > 0 ? bytes : 1));
  return p;
}

int32_t ktlwchk() {
  KtlContext* ctx = ktlContext();
  if (!ctx) return 1;
  return ctx->idle ? ctx->gateValue : 1;
}

int32_t ktldo(int32_t mode) {
  KtlContext* ctx = ktlContext();
  // A run group holding a statement that did not parse is not run: whatever
  // it printed would be the tables of another model. The step ends there.
  if (ctx->statementFailed) ktlterm(QOR_RC_SYNTAX);
  if (!ctx->modelParsed) {
    xpmlog(172, 170);
    ktlterm(QOR_RC_SYNTAX);
  }
  // With a parse error pending, QUIT ends the step with that code, while RUN skips the group and
  // returns to the parser.
  const int32_t status = statementStatus();
  if (status != 0) {
    if (mode == 0) ktlterm(status);
    return 0;
  }
  ParsedStatement* head = ktlFirstStatement();
  for (ParsedStatement* s = head; s; s = s->next) {
    // The flags are only ever set here, and the scan starts at the head, so a STORE from an
    // earlier run group still counts.
    if (keywordStarts(s, "ITEMSTORE") || keywordStarts(s, "STORE")) ctx->storeFlag = 1;
    if (keywordStarts(s, "CODE")) ctx->codeFlag = 1;
  }
  // The service is bound once. A store statement that arrives in a later run group gets message
  // 158, once per group because of the break; the scan starts after the last statement already
  // processed.
  if (ctx->osk) {
    if (ctx->lastProcessed && ctx->lastProcessed != head)
      for (ParsedStatement* s = ctx->lastProcessed->next; s; s = s->next)
        if (keywordStarts(s, "ITEMSTORE") || keywordStarts(s, "STORE")) {
          xpmlog(172, 158);
          break;
        }
  } else if (ctx->storeFlag || ctx->codeFlag) {
    int32_t result = bindService(ctx);
    if (result != 0) serviceMissing(ctx, result);
  }
  ctx->byCount = kindCount(0);
  // BY variables or several missing-value patterns turn the step into a batch, because the
  // statements must be repeated for each analysis. RUN logs message 1 for BY, or 227 when only the
  // patterns are the cause.
  if (ctx->byCount > 0 || ctx->pass.patternCount > 1) {
    if (mode != 0) xpmlog(172, ctx->byCount > 0 ? 1 : 227);
    else if (ctx->runState == KTL_RUN_DONE) ktlterm(status);
    // The batch can start only from the interactive state, so it is entered once. The setup pass
    // covers the full statement list before byLoop reads the first group.
    if (ctx->runState != KTL_RUN_INTERACTIVE) return 0;
    ctx->runState = KTL_RUN_SETUP;
    runPass(ctx, head, KTL_RUN_SETUP);
    ctx->runState = KTL_RUN_LEVELIZE;
    byLoop(ctx);
  }
  // The head is the procedure statement, which is not executed itself; work starts with the one
  // after it.
  if (!ctx->lastProcessed) ctx->lastProcessed = head;
  if (ctx->lastProcessed && ctx->lastProcessed->next) {
    std::memset(&ctx->timing, 0, sizeof ctx->timing);
    ctx->timing.start = zdattim();
    ctx->idle = 0;
    // Only new statements run. If the first RUN ended with lastProcessed at MODEL and MEANS
    // follows, the next RUN starts at MEANS. A null result keeps the old mark.
    ParsedStatement* last = ktlpars(ctx->lastProcessed->next, ctx->runState);
    if (last) ctx->lastProcessed = last;
    ctx->idle = 1;
    if (ctx->perf.timing) ktltimesprint(ctx);
  }
  // The pattern count can change while MODEL is executed above. With more than one pattern the
  // current group is finished first, then byLoop takes the remaining groups and ends the step.
  if (ctx->pass.patternCount > 1) {
    patternLoop(ctx);
    byLoop(ctx);
  }
  if (mode == 0) ktlterm(status);
  return 0;
}

void ktlterm(int32_t code) {
  KtlContext* ctx = ktlContext();
  int32_t rc = code;
  if (ctx) {
    // The higher of the two codes wins: a normal end with code 0 after a skipped CODE statement
    // gives 4. A failed analysis changes only a code of 0, while an empty last group also lifts a
    // 4 to the error code.
    if (ctx->stepReturnCode > rc) rc = ctx->stepReturnCode;
    if (rc == 0 && ctx->analysisStatus != 0) rc = QOR_RC_ERROR;
    // The last levelization found no usable observation: the step fails,
    // whatever warnings it logged.
    if (rc < QOR_RC_ERROR && ctx->lastGroupEmpty) rc = QOR_RC_ERROR;
    if (ctx->procFlags & KTL_PROC_DEBUG) xpslog("calling xexit, code = %d", rc);
  }
  xexit(rc, 0);
}

extern "C" void ktlEndOfTask(void) {
  KtlContext* ctx = ktlContext();
  // ktl registers this handler before most of the record is filled, so each resource below is
  // tested before it is released.
  if (!ctx || ctx->idle == 2) return;
  ctx->idle = 2;  // released: a second call does nothing
  // Workers of a pass the step ended in: they end before X'X goes.
  if (ctx->accumulationPuddle) zpudt(ctx->accumulationPuddle);
  ctx->accumulationPuddle = nullptr;
  ktlReleasePass(ctx);
  if (ctx->tables) ktltclose(ctx->tables);
  OskOps* ops = serviceOps(ctx);
  // The service is ended while the three pools still exist; they are destroyed afterwards and
  // their pointers cleared.
  if (ops && ops->oskTerminate) ops->oskTerminate(ctx->osk, 0);
  if (ctx->abasePool) xmpoold(ctx->abasePool);
  ctx->abasePool = nullptr;
  ctx->abase = nullptr;
  ctx->abaseBytes = 0;
  if (ctx->xpxPool) ctx->xpxPool->ops->destroy(ctx->xpxPool);
  ctx->xpxPool = nullptr;
  if (ctx->abytesPool) ctx->abytesPool->ops->destroy(ctx->abytesPool);
  ctx->abytesPool = nullptr;
}

int32_t ktlrun(StatementProcessor*, QorToken*, ParsedStatement*) {
  ktldo(2);
  return 0;
}

int32_t ktlquit(StatementProcessor*, QorToken*, ParsedStatement*) {
  ktldo(0);
  return 0;
}

int32_t ktlchk(StatementProcessor*, QorToken* t, ParsedStatement*) {
  KtlContext* ctx = ktlContext();
  // -1 means the statement adds to no list that ktlfix would have to cut back.
  ctx->currentKind = -1;
  // 33 cleared bytes hold at most 32 characters, so the name stays terminated however long the
  // token is.
  char* name = static_cast<char*>(ktlStepAlloc(33));
  for (int i = 0; t && t->text && i < t->length && i < 32; i++) name[i] = (char)toupper((unsigned char)t->text[i]);
  ctx->currentName = name;
  if (tokenIs(t, "MODEL")) {
    // A second MODEL logs message 38 and leaves 2 here. ktlfix puts the field back to 0 when a
    // MODEL fails, so a corrected one counts as the first.
    if (ctx->modelSeen) {
      xpmlog(172, 38);
      ctx->modelSeen = 2;
    } else {
      ctx->modelSeen = 1;
    }
  }
  static const struct {
    const char* word;
    int32_t kind;
  } kKinds[] = {{"ABSORB", 9}, {"CLASS", 2}, {"FREQ", 5}, {"ID", 7}, {"WEIGHT", 6}};
  for (const auto& k : kKinds)
    if (tokenIs(t, k.word)) {
      ctx->currentKind = k.kind;
      // The length before parsing, kept for ktlfix. If CLASS holds 2 variables and a later CLASS
      // statement adds one before failing, the count goes from 3 back to 2.
      ctx->savedCount = kindCount(k.kind);
    }
  return 0;
}

int32_t ktlfix(StatementProcessor*, QorToken*, ParsedStatement* node) {
  KtlContext* ctx = ktlContext();
  StepOutputContext* out = qorStepOutput();
  const bool failed = !node || node->failed || out->parseError;
  if (!failed) {
    // A length of 0 means the options were not read yet. The first good statement sets them, with
    // 20 and 0.05 as defaults, and passes the length to the effect parser.
    if (ctx->nameLength == 0) {
      const OptionSlot* s = qorStatementSlot(ktlFirstStatement(), 13);
      ctx->nameLength = s && s->present && !s->isList ? (int32_t)s->value : 20;
      const OptionSlot* a = qorStatementSlot(ktlFirstStatement(), 14);
      ctx->alpha = a && a->present && !a->isList ? a->value : 0.05;
      zefprsi(ctx->nameLength, 1);
    }
    if (qorKeywordIs(node, "MODEL")) ctx->modelParsed = 1;
    return 0;
  }
  if (node && qorKeywordIs(node, "MODEL")) ctx->modelSeen = 0;
  // Outside interactive mode parseError stays set and statementStatus goes on reporting it to
  // ktldo and ktlterm.
  if (ctx->interactive && out->parseError) {
    // The statement is dropped and the step goes on without it.
    if (ctx->currentKind >= 0) {
      OptionSlot* o = const_cast<OptionSlot*>(qorStatementSlot(ktlFirstStatement(), ctx->currentKind));
      if (o && o->isList && o->list.count > ctx->savedCount) o->list.count = ctx->savedCount < 0 ? 0 : ctx->savedCount;
    }
    if (node) node->failed = 1;
    xpmlog(211, 2);
    out->parseError = 0;
  }
  return 0;
}

// Called for each statement that did not parse.
int32_t ktlwhe(StatementProcessor* sp, QorToken* t, ParsedStatement* node) {
  // ktldo tests this flag first, so the next RUN or QUIT ends the step even when ktlfix has
  // cleared parseError.
  ktlContext()->statementFailed = 1;
  return ktlfix(sp, t, node);
}

void ktl() {
  Gcb* g = qorGcb();
  KtlContext* ctx = static_cast<KtlContext*>(ktlStepAlloc(sizeof(KtlContext)));
  // The record goes into the slot before the handler is registered, because ktlEndOfTask finds it
  // through ktlContext. Registering before the pool is created covers the early exits below.
  g->task->procedureSlot = ctx;
  ctx->lastProcessed = nullptr;
  ctx->modelParsed = 0;
  xytexit(ktlEndOfTask, nullptr, nullptr, nullptr, nullptr);
  const uint32_t options[4] = {1, 0, 0, 0};
  ctx->abytesPool = Exported_HKHandle ? hkPoolCreate(Exported_HKHandle, options, 0, "abytes pool") : nullptr;
  if (!ctx->abytesPool) xexit(QOR_RC_ERROR, 0);
  ctx->gateValue = 1;
  ctx->idle = 1;
  ctx->pass.currentPattern = 1;
  ctx->analysisStatus = 0;
  double interactive = 0;
  // The comparison with itself is false only for NaN, so a missing value leaves interactive at 0.
  if (xyrngef("INTERACTIVE", 11, 0, 0, 0, &interactive, 0x204, 0) == 0 && interactive == interactive)
    ctx->interactive = (int32_t)interactive;
  ctx->tables = static_cast<KtlTableRec*>(ktlStepAlloc(sizeof(KtlTableRec)));
  ctx->tables->hostBlock = ktlStepAlloc(32);
  ctx->tables->rootObject = ctx->tables->hostBlock;
  if (xobinit(ctx->tables->hostBlock, 0) != 0) xexit(QOR_RC_OUTPUT_FAILURE, 0);
  const char* proc = g->task->procedureName ? g->task->procedureName : "";
  // Only the first three letters decide, and a task without a procedure name gets the ktlang
  // grammar.
  ctx->grammar = std::strncmp(proc, "KTL", 3) == 0 ? ktlg() : ktlang();
  ParserCallbackEntry table[QOR_PARSER_CALLBACKS] = {};
  // Entry 0 serves QUIT, 1 brackets a statement with ktlchk and ktlfix, 2 serves RUN and 3 a
  // statement that did not parse.
  table[0].before = ktlquit;
  table[1].before = ktlchk;
  table[1].after = ktlfix;
  table[2].before = ktlrun;
  table[3].before = ktlwhe;
  gProcessor = xsstmti(ctx->grammar, nullptr, nullptr, nullptr, nullptr);
  if (!gProcessor) xexit(QOR_RC_ERROR, 0);
  zefprsf(xspstate());
  xsparse(gProcessor, table);
  // Reached when the parser returns without a handler having ended the step.
  ktlterm(statementStatus());
}
