// The Dru procedure: restores a stored model through the post-fit service and
// lists what the store holds. The statement names the store (RESTORE=); the
// service reads the store's environment, model and levels, lists the store
// (unless NOINFO), then prepares each stored BY group for the statements.
#include "driver/dru_driver.h"

#include <cstring>
#include <initializer_list>

#include "qor/effects/effect_parser.h"
#include "qor/effects/levelize_handle.h"
#include "qor/grammar.h"
#include "qor/parsed_statement.h"
#include "qor/runtime/object_methods.h"
#include "qor/runtime/osk_bridge.h"
#include "qor/runtime/osk_store_handle.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/runtime/step_output.h"
#include "qor/runtime/step_parse.h"
#include "qor/services.h"
#include "qor/status.h"
#include "qor/vep.h"

extern const QorGrammarCounts druGrammarCounts;
void druGrammarFill(GrammarRecord* r);

namespace {

constexpr int32_t kStoreSlot = 1;
constexpr int32_t kNoInfoBit = 3;
constexpr int32_t kTextBufferBytes = 1024;
// SHOW's PROGRAM and ALL flags.
constexpr int32_t kShowProgramBit = 13;
constexpr int32_t kShowAllBit = 2;

DruContext* currentContext() {
  Gcb* g = qorGcb();
  return g && g->task ? static_cast<DruContext*>(g->task->procedureSlot) : nullptr;
}

void* stepAlloc(int64_t bytes) {
  Gcb* g = qorGcb();
  void* p = vmalcp_handler(g->task->taskPool, bytes, 0x3006);
  if (!p) qorOutOfMemory();
  std::memset(p, 0, (size_t)bytes);
  return p;
}

GrammarRecord* druGrammar() {
  GrammarRecord* r = static_cast<GrammarRecord*>(stepAlloc(sizeof(GrammarRecord)));
  druGrammarFill(r);
  if ((wztxdotr(r->delcost, r->symmap, r->symtbl, r->symndx, r->inscost, r->insndx) & 0xFFFF) != 0)
    xsfixsym(QOR_TOKEN_CLASS_COUNT, r->terminalCount, druGrammarCounts.symtbl, &r);
  return r;
}

int32_t druTable(void* object, uint32_t method, int32_t count, ObjectMethodArg* args) {
  const int32_t st = wobmth(object, nullptr, method, count, args);
  if (st < 0) zvepexit((QorStatus)st);
  return st;
}

// The output manager the service's tables go under.
void createManager(DruContext* ctx) {
  if (xobinit(ctx, 0) != 0) xexit(QOR_RC_OUTPUT_FAILURE, 0);
  ObjectMethodArg create[] = {
      vepArgCounted(VEP_A_CONTEXT, "vep", 3),
      vepArgCounted(VEP_A_KIND, "manager", 7),
      vepArgObject(VEP_A_CREATED, nullptr),
      vepArgInt(VEP_A_CATALOG, 505),
  };
  druTable(ctx->rootObject, VEP_M_CREATE, 4, create);
  ctx->manager = vepArgObjectOut(create[2]);
}

void copySegment(char* field, int32_t* length, const char* text) {
  std::memset(field, 0, 32);
  const size_t n = std::strlen(text);
  std::memcpy(field, text, n);
  *length = (int32_t)n;
}

// Loads the post-fit service into the bridge; false when it cannot be had.
bool loadService(OskContext* b) {
  void* image = nullptr;
  if (wiloadv(&image, "qoroskbr", 3, 1, 0, 1) != 0 || !image) return false;
  b->moduleImage = image;
  void* entry = nullptr;
  if (viidb2g(image, &entry, nullptr) != 0 || !entry) return false;
  uint64_t frame = 0;
  if (reinterpret_cast<OskEntryFn>(entry)(b, &frame) != 0) {
    b->ops = nullptr;
    return false;
  }
  return b->ops != nullptr;
}

void terminate(DruContext* ctx) {
  if (ctx->terminated || !ctx->bridge) return;
  ctx->terminated = 1;
  OskContext* b = ctx->bridge;
  if (b->highestReturnCode > ctx->stepReturnCode) ctx->stepReturnCode = b->highestReturnCode;
  if (b->ops && b->ops->oskTerminate) b->ops->oskTerminate(b, 0);
}

// A task of the service; a failure ends the step with its code.
void task(DruContext* ctx, int32_t number) {
  OskContext* b = ctx->bridge;
  const int32_t rc = b->ops->oskDoTask(b, number);
  if (b->highestReturnCode > ctx->stepReturnCode) ctx->stepReturnCode = b->highestReturnCode;
  if (rc != 0) {
    if (ctx->stepReturnCode < QOR_RC_ERROR) ctx->stepReturnCode = QOR_RC_ERROR;
    terminate(ctx);
    xexit(ctx->stepReturnCode, 0);
  }
}

// A SHOW statement asks for the stored program (PROGRAM or ALL).
bool listsProgram(const ParsedStatement* first) {
  for (const ParsedStatement* s = first; s; s = s->next)
    if (qorKeywordIs(s, "SHOW") && (qorStatementBit(s, kShowProgramBit) || qorStatementBit(s, kShowAllBit)))
      return true;
  return false;
}

}  // namespace

extern "C" void DruEndOfTask(void) {
  if (DruContext* ctx = currentContext()) terminate(ctx);
}

void drumain(void* hostArguments) {
  xinit(hostArguments);
  DruContext* ctx = static_cast<DruContext*>(stepAlloc(sizeof(DruContext)));
  qorGcb()->task->procedureSlot = ctx;
  xytexit(DruEndOfTask, nullptr, nullptr, nullptr, nullptr);
  createManager(ctx);

  StepOutputContext* out = qorStepOutput();
  StatementProcessor* sp = xsstmti(druGrammar(), xttk, nullptr, nullptr, nullptr);
  // The effects named by the post-fit statements: no data set to look the
  // names up in; they are matched with the restored model's effects by name.
  zefprsf(xspstate());
  if (EffectParseContext* effects = zefprsi(32, 1)) effects->allowUnknownNames = 1;
  if (!sp) xexit(QOR_RC_ERROR, 0);
  ParserCallbackEntry table[QOR_PARSER_CALLBACKS] = {};
  OskContext* b = zxlpars(ctx, sp, table, nullptr);
  if (out->parseError) xexit(QOR_RC_SYNTAX, 0);
  ctx->procedure = static_cast<ParsedStatement*>(out->firstStatement);
  if (!ctx->procedure) xexit(QOR_RC_SYNTAX, 0);
  const OptionSlot* restore = qorStatementSlot(ctx->procedure, kStoreSlot);
  if (!restore || !restore->present) {
    xpmlog(505, 1104);
    xexit(QOR_RC_SYNTAX, 0);
  }

  if (!b) b = static_cast<OskContext*>(stepAlloc(sizeof(OskContext)));
  ctx->bridge = b;
  if (!b->ops && !loadService(b)) {
    xpslog("Failed to load %s bridge.", "qoroskbr");
    xexit(QOR_RC_ERROR, 0);
  }
  if (OskTemplatePath* path = b->templatePath) {
    path->outputObject = ctx->manager;
    copySegment(path->family, &path->familyLength, "Anvo");
    copySegment(path->procedure, &path->procedureLength, "DRU");
  }
  // The model descriptor the restored model goes into.
  b->stores->model = stepAlloc(sizeof(LevelizeHandle));
  // The input store, named by RESTORE=, refused before any file is opened.
  OskStoreHandle* in = static_cast<OskStoreHandle*>(vmalcp_handler(
      static_cast<MemPool*>(b->servicePool), sizeof(OskStoreHandle), 0x3006));
  if (!in) qorOutOfMemory();
  std::memset(in, 0, sizeof *in);
  if (!oskNameTheStore(in, ctx->procedure, kStoreSlot, -1, 0, nullptr)) {
    terminate(ctx);
    xexit(QOR_RC_ERROR, 0);
  }
  in->textBuffer = static_cast<char*>(vmalcp_handler(static_cast<MemPool*>(b->servicePool), kTextBufferBytes, 0x3006));
  if (!in->textBuffer) qorOutOfMemory();
  in->textBufferSize = kTextBufferBytes;
  for (int32_t k = 1; k <= 27; k++) in->kindMask[k / 8] |= (uint8_t)(0x80 >> (k % 8));
  in->readRecordIndex = 1;
  b->stores->inputStore = in;

  for (int32_t t : {5, 6, 7, 18, 8, 9, 16, 12}) task(ctx, t);
  if (!qorStatementBit(ctx->procedure, kNoInfoBit)) task(ctx, 1);
  if (listsProgram(ctx->procedure)) task(ctx, 13);
  // Each stored BY group in turn (a store without BY groups holds one): the
  // groups after the first bring their own model and levels.
  for (int32_t group = 1;; group++) {
    task(ctx, 3);
    if (!in->hasGroupItem) break;
    if (group > 1) {
      // The objects of the previous group go before this group's are read.
      if (b->ops->FreeObject)
        for (int32_t kind : {3, 6, 7, 12, 16}) b->ops->FreeObject(b, kind);
      task(ctx, 8);
      task(ctx, 9);
    }
    task(ctx, 11);
    task(ctx, 15);
    // The statements' view of the restored model, then the statements.
    if (b->ops->SetupDru && b->ops->SetupDru(b) != 0) {
      if (b->highestReturnCode > ctx->stepReturnCode) ctx->stepReturnCode = b->highestReturnCode;
      if (ctx->stepReturnCode < QOR_RC_ERROR) ctx->stepReturnCode = QOR_RC_ERROR;
      terminate(ctx);
      xexit(ctx->stepReturnCode, 0);
    }
    if (b->ops->zoskstm) b->ops->zoskstm(b, nullptr);
  }
  terminate(ctx);
  xexit(ctx->stepReturnCode, 0);
}
