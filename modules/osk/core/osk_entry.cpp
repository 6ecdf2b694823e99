// The service entry: its pools and records, the tolerances, the operation
// table; the out-of-memory protocol every allocation of the service follows;
// the end of the service with the closing of the stores; the output store's
// creation and the small operations of the table.
#include <cmath>
#include <cstring>

#include "core/osk_service.h"
#include "qor/gcb.h"
#include "qor/hk_handle.h"
#include "qor/parsed_statement.h"
#include "qor/runtime/byte_strings.h"
#include "qor/runtime/pool_handlers.h"
#include "qor/services.h"
#include "qor/status.h"

namespace {

// oskEntry copies this table whole by its size, so order and length must match the tolerances
// array of the stores record.
const double kTolerances[11] = {1e-13, 1.3407807929943e+154, -1e20, 709.782712893384, -708.3964185,
                                1.110223024625157e-12, 1.110223024625157e-12, 1.110223024625157e-12,
                                1.110223024625157e-12, 1e-8, 1e-4};

// The linear-function inference record is laid out by the inference core;
// until then the entry reserves its bytes.
constexpr int64_t kLinearRecordBytes = 1024;

void fillOps(OskOps* ops) {
  ops->oskTerminate = oskTerminate;
  ops->oskInitStores = oskInitStores;
  ops->oskDoParmBlock = oskDoParmBlock;
  ops->oskDoTask = oskDoTask;
  ops->zoskstm = zoskstm;
  ops->zoskreg = zoskreg;
  ops->FreeObject = FreeObject;
  ops->zoskret = zoskret;
  ops->oskReset = oskReset;
  ops->zoskStore = zoskStore;
  ops->zlmInsertEffect = zlmInsertEffect;
  ops->VarInfo = VarInfo;
  ops->InitFitStats = InitFitStats;
  ops->NewPass = NewPass;
  ops->NewGroup = NewGroup;
  ops->SetupDru = SetupDru;
  ops->zoskStore0 = zoskStore0;
}

OskStoreView* storeOf(void* store) { return static_cast<OskStoreView*>(store); }

void closeOutputStore(OskContext* b, int32_t code) {
  OskStoreView* out = storeOf(b->stores->outputStore);
  oskRaise(b, out->returnCode);
  // Mode 1 is the complete close, mode 4 the discarding one. With BY variables one committed group
  // is enough for mode 1; modelCommitted is enough on its own.
  int32_t mode = (out->byVarCount != 0 && out->groupCommitted) || out->modelCommitted ? 1 : 4;
  // The complete close writes the store out: only a close that succeeded
  // names it as written.
  MemPool* pool = out->pool;
  if (zoskisClose(b, out, mode) != 0) mode = 4;
  if (code == 0) {
    OskTemplatePath* t = b->templatePath;
    if (out->name && t && t->procedureLength > 0) {
      char proc[33];
      // At most 32 characters of the procedure name are translated, which fits the 33-byte buffer;
      // the message takes the length along, so no terminator is needed.
      const int32_t n = t->procedureLength < 32 ? t->procedureLength : 32;
      wztxxlt(2, t->procedure, proc, n);
      xpmlog(505, mode == 1 ? 494 : 497, n, proc, out->nameLength, out->name);
    } else {
      xpmlog(505, mode == 1 ? 495 : 498, out->nameLength, out->name ? out->name : "");
    }
  }
  Gcb* g = qorGcb();
  void* table = g && g->task ? xalanch(g->task) : nullptr;
  if (mode == 1)
    xjsympc(table, "OSKISTORELAST", 13, out->name ? out->name : "", out->nameLength, 70, 0);
  else
    xjsymd(table, "OSKISTORELAST", 13, 78, 1, 0);
  // The pool goes last because the store's name is still read for the message and the symbol
  // above.
  if (pool) xmpoold(pool);
  b->stores->outputStore = nullptr;
}

}  // namespace

void oskRaise(OskContext* b, int32_t code) {
  if (b->highestReturnCode < code) b->highestReturnCode = code;
}

void oskExitOnStoreError(OskContext* b) {
  OskStoreView* out = b->stores ? storeOf(b->stores->outputStore) : nullptr;
  if (out && out->returnCode >= QOR_RC_ERROR) xexit(QOR_RC_ERROR, 0);
}

[[noreturn]] void oskOutOfMemory(OskContext* b, int64_t bytes) {
  int64_t figures[4] = {0, 0, 0, 0};
  xmpools(figures);
  // The host gives the pool figure in kilobytes and the failed request in bytes.
  b->memPoolKB = figures[0];
  // The size comes from xmemdef, or from the caller when that gives nothing positive. Rounding up
  // keeps a 1-byte request from showing as 0 KB, and 1025 bytes show as 2.
  int64_t need = xmemdef();
  if (need <= 0) need = bytes;
  b->memNeedKB = (need + 1023) / 1024;
  xpmlog(505, 18, (long long)b->memNeedKB, (long long)b->memPoolKB);
  xexit(QOR_RC_NO_MEMORY, 0);
}

// Does not return without a block, so callers use the result unchecked. A size of 0 or less asks
// for 8 bytes, which keeps an empty array from looking like a failure; a null pool does count as
// one.
void* oskAlloc(OskContext* b, MemPool* pool, int64_t bytes, int32_t flags) {
  void* block = pool ? vmalcp_handler(pool, bytes > 0 ? bytes : 8, flags) : nullptr;
  b->lastAllocation = block;
  if (!block) oskOutOfMemory(b, bytes);
  return block;
}

// On failure *pool is null, whatever wmrpc left there, so a later oskDestroyPool does nothing.
int32_t oskCreatePool(MemPool** pool) {
  Gcb* g = qorGcb();
  *pool = nullptr;
  if (wmrpc(pool, 0, 1024, 16388, g ? g->task : nullptr) != 0 || !*pool) {
    *pool = nullptr;
    return 1;
  }
  return 0;
}

void oskDestroyPool(MemPool** pool) {
  if (*pool) xmpoold(*pool);
  *pool = nullptr;
}

int32_t oskEntry(OskContext* b) {
  MemPool** service = reinterpret_cast<MemPool**>(&b->servicePool);
  if (oskCreatePool(service) != 0 || oskCreatePool(reinterpret_cast<MemPool**>(&b->objectPool)) != 0 ||
      oskCreatePool(reinterpret_cast<MemPool**>(&b->byModelPool)) != 0)
    return 1;
  // A second entry keeps the kernel pool: only its termination destroys it.
  const uint32_t options[3] = {0, 0, 0};
  if (!b->hkPool)
    b->hkPool = Exported_HKHandle ? hkPoolCreate(Exported_HKHandle, options, 0, "OSK HK pool") : nullptr;
  if (!b->hkPool) return 1;
  if (!b->ops) b->ops = static_cast<OskOps*>(oskAlloc(b, *service, sizeof(OskOps), 8198));
  if (!b->stores) {
    b->stores = static_cast<OskStores*>(oskAlloc(b, *service, sizeof(OskStores), 8198));
    b->stores->fitStats = static_cast<OskFitStats*>(oskAlloc(b, *service, sizeof(OskFitStats), 8196));
    zoskisInitFitStat(b->stores->fitStats);
    std::memcpy(b->stores->tolerances, kTolerances, sizeof kTolerances);
  }
  if (!b->templatePath)
    b->templatePath = static_cast<OskTemplatePath*>(oskAlloc(b, *service, sizeof(OskTemplatePath), 8198));
  b->linear = oskAlloc(b, *service, kLinearRecordBytes, 12294);
  b->linkPower = qorMissing();
  b->alpha = qorMissing();
  b->dependentIndex = 0;
  b->passCounter = 0;
  b->codeCount = 0;
  std::memset(b->codeOutputs, 0, sizeof b->codeOutputs);
  std::memset(b->codeScratch, 0, sizeof b->codeScratch);
  if (!b->ops || !b->stores) {
    oskTerminate(b, 0);
    return 1;
  }
  fillOps(b->ops);
  oskStandInsReset(b);
  return 0;
}

// Order matters throughout: the output store is finished while the records still exist, the stores
// are closed before the service pool that holds their record is destroyed, and the context is
// cleared last.
extern "C" int32_t oskTerminate(OskContext* b, int32_t code) {
  if (!b) return 0;
  if (b->byTitleLine) {
    xtittst(1, nullptr, 0);
    const char* const* titles = static_cast<const char* const*>(b->savedTitles);
    const int32_t* lengths = static_cast<const int32_t*>(b->savedTitleLengths);
    // The numbers start at 2 here: entry 0 of the saved titles is passed as 2, entry 3 as 5.
    for (int32_t i = 0; titles && lengths && i < b->savedTitleCount; i++) xtittst(i + 2, titles[i], lengths[i]);
  }
  if (b->byView) xvgett(static_cast<QorReadGroup*>(b->byView));
  b->byView = nullptr;
  b->scoreView = nullptr;
  if (b->diffFile) xcclose(b->diffFile, 1);
  b->diffFile = nullptr;
  // Termination runs in the callers' end-of-task handlers too, which must
  // finish: a store that cannot be completed is discarded, never an exit here.
  int32_t failed = 0;
  if (b->stores && b->stores->outputStore && zoskisWriteEnv(b) != 0) {
    OskStoreView* out = storeOf(b->stores->outputStore);
    // With both flags cleared closeOutputStore picks mode 4, so the store is discarded instead of
    // being written half finished.
    out->modelCommitted = out->groupCommitted = 0;
    oskRaise(b, QOR_RC_ERROR);
    failed = 1;
  }
  if (b->ops) std::memset(b->ops, 0, sizeof(OskOps));
  if (OskStores* s = b->stores) {
    // The callbacks are dropped before the stores are closed, so a close cannot fetch another
    // sample row through this record.
    s->sampleFetch = nullptr;
    s->byCallback = nullptr;
    if (s->inputStore) {
      OskStoreView* in = storeOf(s->inputStore);
      MemPool* pool = in->pool;
      zoskisClose(b, in, 1);
      if (pool) xmpoold(pool);
      oskRaise(b, in->returnCode);
      s->inputStore = nullptr;
    }
    if (s->outputStore) closeOutputStore(b, code);
  }
  // Code output is checked for code 0 only, and while the pools still exist.
  if (code == 0) CheckCodeOutput(b);
  if (b->hkPool) {
    HKPool* hk = static_cast<HKPool*>(b->hkPool);
    hk->ops->destroy(hk);
  }
  oskDestroyPool(reinterpret_cast<MemPool**>(&b->namePool));
  oskDestroyPool(reinterpret_cast<MemPool**>(&b->servicePool));
  b->omDataSets = nullptr;  // the list lived in the service pool
  oskDestroyPool(reinterpret_cast<MemPool**>(&b->byModelPool));
  oskDestroyPool(reinterpret_cast<MemPool**>(&b->scorePool));
  if (b->moduleImage) widelet(b->moduleImage, 0);
  // The object and group pools belong to the step pool's parent and go with it.
  std::memset(b, 0, sizeof *b);
  // With the context zeroed, a second call has no store or pool left to close. The result is 1
  // when the output store had to be discarded because its environment could not be written.
  return failed;
}

extern "C" int32_t oskInitStores(OskContext* b, int32_t mode, const char* creator) {
  if (zoskisInit(b, mode, creator) != 0 || zoskisWriteEnv(b) != 0) {
    // A caller that names no creator gets OSK_NO_OBJECT back; with a creator the failure ends the
    // step, so such a caller sees only 0.
    if (!creator) return OSK_NO_OBJECT;
    xexit(QOR_RC_ERROR, 0);
  }
  oskExitOnStoreError(b);
  return 0;
}

extern "C" int32_t zoskret(void) { return 0; }

extern "C" int32_t InitFitStats(void*, void* fitStats) {
  zoskisInitFitStat(static_cast<OskFitStats*>(fitStats));
  return 0;
}

extern "C" int32_t SetupDru(OskContext* b) {
  if (!b->modelState)
    b->modelState = oskAlloc(b, static_cast<MemPool*>(b->objectPool), sizeof(OskModelState), 12294);
  OskModelState* ms = static_cast<OskModelState*>(b->modelState);
  // With the pool set, zlmsetp leaves the statement arrays to the first statement.
  ms->pool = static_cast<MemPool*>(b->objectPool);
  if (zoskisReadParmSample(b) != 0) {
    // The borrowed object pool has to be taken out again on both ways out: a later zlmfrep
    // destroys whatever pool the state holds, which would then be the object pool.
    ms->pool = nullptr;
    return OSK_FAILED;
  }
  const int32_t rc = zlmsetp(b, 1);
  ms->pool = nullptr;
  return rc;
}

extern "C" int32_t zlmsetPerformance(OskContext* b) {
  const OskCallerPerformance* caller = static_cast<const OskCallerPerformance*>(b->callerPerformance);
  // The area is built at most once per context: zlmsetp calls this each time, but an existing area
  // ends it at once, as does a caller without threads.
  if (!caller || b->performance || !caller->threaded) return 0;
  MemPool* pool = static_cast<MemPool*>(b->servicePool);
  OskThreadArea* area = static_cast<OskThreadArea*>(oskAlloc(b, pool, sizeof(OskThreadArea), 12294));
  b->performance = area;
  Gcb* g = qorGcb();
  for (ParsedStatement* s = g && g->task ? static_cast<ParsedStatement*>(g->task->statementList) : nullptr; s;
       s = s->next) {
    if (!qorKeywordIs(s, "PERFORMANCE")) continue;
    const OptionSlot* first = qorStatementSlot(s, 0);
    // With several PERFORMANCE statements the last one sets bufferRows, to 0 when it lacks the
    // option.
    area->bufferRows = first && first->present ? (int64_t)first->value : 0;
  }
  area->threadCount = caller->threadCount;
  // Two buffers per thread: 4 threads get 8 records, with buffers[i] pointing at record i. With a
  // thread count of 0 the area stays, without buffers.
  area->bufferCount = 2 * caller->threadCount;
  if (area->bufferCount <= 0) return 0;
  area->bufferRecords = static_cast<OskThreadBuffer*>(
      oskAlloc(b, pool, (int64_t)sizeof(OskThreadBuffer) * area->bufferCount, 12294));
  area->buffers = static_cast<OskThreadBuffer**>(
      oskAlloc(b, pool, (int64_t)sizeof(OskThreadBuffer*) * area->bufferCount, 12294));
  for (int32_t i = 0; i < area->bufferCount; i++) {
    area->buffers[i] = &area->bufferRecords[i];
    // Each record points back at the context and the area, so code handed just one buffer can
    // reach both.
    area->bufferRecords[i].index = i;
    area->bufferRecords[i].context = b;
    area->bufferRecords[i].area = area;
  }
  return 0;
}
