// The post-fit service's own records and routines: the per-statement model
// state, the thread area of the data pass, the Hermite and summary records,
// and the operations of the entry, registry, dispatch, model state and loader.
//
// Other names of records and fields:
//
//   alias                         field here
//   OskPerformance                OskThreadArea
//   slotCount                     bufferCount
//   slots                         buffers
//   slotArea                      bufferRecords
//   statementValue                bufferRows
//   pass-mode word of the handle  LevelizeHandle::callerWord
#pragma once
#include "store/osk_group_record.h"
#include <cstdint>

#include "qor/mempool.h"
#include "qor/runtime/osk_bridge.h"
#include "core/osk_model_state.h"

struct LevelizeHandle;
struct LevelizeModel;
struct ParsedStatement;

// Statement kinds of the dispatch.
enum OskStatementKind {
  OSK_STM_TEST = 1, OSK_STM_LSMEANS = 2, OSK_STM_LSMESTIMATE = 3, OSK_STM_SLICE = 4, OSK_STM_SCORE = 5,
  OSK_STM_ESTIMATE = 6, OSK_STM_EFFECTPLOT = 7, OSK_STM_CODE = 8, OSK_STM_SHOW = 9,
};

// Return codes of the operations and statements.
enum : int32_t {
  OSK_OK = 0, OSK_NO_POOL = 1, OSK_FAILED = 3, OSK_NOT_FOR_MODEL = 5, OSK_NO_OBJECT = 10, OSK_SKIP_GROUP = 11,
  OSK_NO_STORED_GROUP = 13,
};

// Availability marks of the model state, by object kind.
enum OskMark {
  OSK_MARK_XPX = 0, OSK_MARK_PARMS = 1, OSK_MARK_COV = 2, OSK_MARK_HERMITE = 3, OSK_MARK_SWEEP = 4,
  OSK_MARK_DENDF = 5, OSK_MARK_FITSTATS = 6, OSK_MARK_EFFMEANS = 7, OSK_MARK_CONTMEANS = 8,
  OSK_MARK_CONTMEANS_NM = 9, OSK_MARK_YMEAN = 10, OSK_MARK_XPXI = 11, OSK_MARK_XPX_BORDERED = 12,
  OSK_MARK_HESSIAN = 13, OSK_MARK_CHOL = 14, OSK_MARK_KRSAT = 15, OSK_MARK_ZI = 16, OSK_MARK_COUNT = 17,
};

// The Hermite matrix H = (X'X)^- X'X of the statements (kind 9).
struct OskHermite {
  LevelizeModel* model;
  double* matrix;       // p x p, full, by rows
  int32_t* pivots;      // p results of the pivot sweeps
  double tolerance;     // 1e-8
};

// Degrees of freedom and sweep status of the statements' tests.
struct OskSummary {
  void** effects;       // one entry per effect
  double* dfs;          // df per effect
  double residualDf;
  char* sweepStatus;    // p characters
};

inline OskSummary* oskSummary(const OskModelState* ms) { return static_cast<OskSummary*>(ms->summary); }
inline OskHermite* oskHermite(const OskModelState* ms) { return static_cast<OskHermite*>(ms->hermite); }

struct OskThreadArea;

// One buffer of the threaded data pass.
struct OskThreadBuffer {
  double freqUsed;
  double contWeight;
  double contNmCount;
  double freqRead;
  double rowsUsed;
  int64_t rowsFilled;
  int64_t rowCapacity;
  int32_t index;
  int32_t fillCount;
  double* rowBuffer;           // rowCapacity x (P + 1): each row followed by its weight
  int64_t writePos;
  double* crossproducts;       // packed P x P
  double* contSums;            // weighted block, then the second block
  double* effectSums;          // p doubles
  void* pool;                  // HKPool of the buffer
  OskContext* context;
  OskThreadArea* area;
};

// The thread area of the context (the performance area).
struct OskThreadArea {
  int32_t bordered;
  int32_t rowWidth;            // P
  int32_t bufferCount;         // twice the thread count
  int32_t threadCount;
  int64_t rowBytes;            // 8 P
  int64_t bufferRows;          // from the PERFORMANCE statement; 0 or less automatic
  int64_t rowsConsumed;
  OskThreadBuffer** buffers;
  OskThreadBuffer* bufferRecords;
  // Per pass.
  LevelizeHandle* handle;
  void* plan;                  // what the pass computes
  int32_t ended;
  int64_t budgetBytes;         // a test may set it to force a buffer budget (0: the step's memory)
  int64_t accumulatorBudget;   // likewise for the accumulators
};

// The caller's performance settings (Ktl: threads and a switch).
struct OskCallerPerformance {
  int32_t threadCount;
  int32_t threaded;
};

extern "C" {
// Entry, pools and teardown.
int32_t oskEntry(OskContext* b);
int32_t oskTerminate(OskContext* b, int32_t code);
int32_t oskInitStores(OskContext* b, int32_t mode, const char* creator);
int32_t zoskret(void);
int32_t InitFitStats(void* ignored, void* fitStats);
int32_t SetupDru(OskContext* b);
int32_t zlmsetPerformance(OskContext* b);
}

// Memory: a tested allocation (the out-of-memory protocol on failure).
void* oskAlloc(OskContext* b, MemPool* pool, int64_t bytes, int32_t flags);
[[noreturn]] void oskOutOfMemory(OskContext* b, int64_t bytes);
int32_t oskCreatePool(MemPool** pool);
void oskDestroyPool(MemPool** pool);
void oskRaise(OskContext* b, int32_t code);
void oskExitOnStoreError(OskContext* b);

// Registry and lifecycle.
extern "C" {
int32_t zoskreg(OskContext* b, int32_t kind, void* data, int32_t mode);
int32_t oskDoParmBlock(OskContext* b, void* block);
int32_t oskDoTask(OskContext* b, int32_t task);
int32_t FreeObject(OskContext* b, int32_t kind);
int32_t oskReset(OskContext* b);
int32_t NewPass(OskContext* b);
int32_t NewGroup(OskContext* b, int32_t count);
int32_t zoskStore(OskContext* b);
int32_t zoskStore0(OskContext* b, void* fullModel);
int32_t VarInfo(OskContext* b, void* store, void* var, void* level, int32_t mode, int32_t index);
}
// The registry slot of a kind, null for kinds without an entry; the entry or null.
OskObjectEntry** oskEntrySlot(OskContext* b, int32_t kind);
OskObjectEntry* oskEntryOf(OskContext* b, int32_t kind);
int64_t SetSize(int32_t kind, const LevelizeModel* model, int64_t p, OskParmBlock* block);
int32_t RegisterObject(OskContext* b, int32_t kind, void* data, int32_t mode, const int32_t* keep, int32_t write);
void MakeYourOwn(OskContext* b, OskObjectEntry* entry, OskParmBlock* block, int32_t keep, int32_t write);
void ResetObject(OskContext* b, int32_t kind);
int64_t oskParameterCount(OskContext* b);
LevelizeModel* oskLevelizedModel(OskContext* b);
int32_t oskMarkOfKind(int32_t kind);
// The stored-group record: 27 marks and two arrays.

// Dispatch.
extern "C" int32_t zoskstm(OskContext* b, const char* name);
int32_t StatementType(OskContext* b, ParsedStatement* node, int32_t count, int16_t** disabled);
int32_t CheckGraphics(OskContext* b, ParsedStatement* node, int32_t kind, int16_t* f1, int16_t* f2, int16_t* f3);
int32_t GetMinObjects(OskContext* b, int32_t kind);
int32_t DoThisStatement(OskContext* b, OskModelState* ms, const char* name);
// Flag n of a node in the grammars' numbering (@bit(n)): bit 0x80 >> (n % 8) of byte n / 8.
bool oskNodeFlag(const ParsedStatement* node, int32_t n);
// Flag byte k bit j (mask 1 << j) of the statements: flag 8k + 7 - j.
bool oskNodeByteBit(const ParsedStatement* node, int32_t byte, int32_t bit);

// Model state.
extern "C" {
int32_t zlmsetp(OskContext* b, int32_t mode);
int32_t zlmInsertEffect(OskContext* b, void* effect, int32_t position, int32_t flag);
}
int32_t GetDruMemory(OskContext* b);
int32_t zlmfrep(OskContext* b);
void zlmsetDerived(OskContext* b);
int32_t zlmatypem(int32_t code, int32_t adjusted, int32_t first, int32_t both);
int32_t zlmcont(OskContext* b);
int32_t zlmmodreset(OskContext* b);

// Loader and data pass.
int32_t zlmload(OskContext* b, int32_t kind, int32_t allowData);
void Sweep(double* A, int32_t p, double tolerance);
void GetStatByCallBack(OskContext* b, int32_t kind);
int32_t ReadFromData(OskContext* b, int32_t kind);
void ConstructEffectMeans(OskContext* b, OskModelState* ms, void* store);
// What the last data pass counted.
const OskPassCounts* oskLastPassCounts(OskContext* b);

// Statement entries and store routines built elsewhere (stand-ins meanwhile);
// the stand-ins report each statement once per step, from the entry on.
void oskStandInsReset(const OskContext* b);
// Says once per kind and step that a statement is not available; returns 5.
int32_t oskStatementNotAvailable(OskContext* b, ParsedStatement* node, const char* word, int32_t kind);
extern "C" {
int32_t zlmest(OskContext* b, ParsedStatement* node);
int32_t zlmlsm(OskContext* b, ParsedStatement* node);
int32_t zlmprt(OskContext* b, ParsedStatement* node);
int32_t zlmtest(OskContext* b, ParsedStatement* node);
int32_t zlmlsme(OskContext* b, ParsedStatement* node);
int32_t zlmefpl(OskContext* b, ParsedStatement* node);
int32_t zlmscor(OskContext* b, ParsedStatement* node);
int32_t zlmcode(OskContext* b, ParsedStatement* node);
void CheckCodeOutput(OskContext* b);
int32_t ParseStatement(OskContext* b, void* statement);
int32_t zlmlsmload(OskContext* b, void* statement);
void LSMAllocation(OskContext* b, void* statement);
int32_t zlmlsmSampleAllDiffs(OskContext* b, void* statement, void* L);
int32_t LinesPlot(OskContext* b, void* statement, void* request, void* lines, void* effect, int32_t category);
int32_t zoskgrLSM(OskContext* b, void* statement);
int32_t zoskgrBoxSample(OskContext* b, void* statement, int32_t scale);
int32_t zoskgrDistPanel(OskContext* b, void* statement, int32_t scale);

int32_t zoskisInit(OskContext* b, int32_t mode, const char* creator);
int32_t zoskisWriteEnv(OskContext* b);
int32_t zoskisClose(OskContext* b, void* store, int32_t mode);
int32_t zoskisWrite(OskContext* b, OskParmBlock* block);
int32_t zoskisRead(OskContext* b, OskParmBlock* block);
int32_t zoskisQuery(OskContext* b, OskParmBlock* block);
int32_t zoskisbysync(OskContext* b);
void zoskisInitFitStat(OskFitStats* stats);
int32_t zoskisReadWriteFitStats(OskContext* b, OskFitStats* stats, int32_t mode);
int32_t zoskisReadWriteKRSAT(OskContext* b, OskKRSatInfo* info, int32_t mode);
int32_t zoskisReadWritePercentiles(OskContext* b, double* data, int64_t count, int32_t mode);
int32_t zoskisReadWriteZI(OskContext* b, int32_t mode);
int32_t zoskisWriteParmSample(OskContext* b);
// A stored posterior sample of the open group becomes the sample callback; 0
// also without one, 2 (505/1102) when it does not read.
int32_t zoskisReadParmSample(OskContext* b);
int32_t zoskisWriteParmNames(OskContext* b);
int32_t zoskisWriteFormats(OskContext* b);
int32_t zoskisWriteFullModel(OskContext* b, void* fullModel);
int32_t zoskisReadFullModel(OskContext* b);
int32_t zoskisReadDRU(OskContext* b);
int32_t zoskisWriteDRU(OskContext* b);
int32_t zoskisReadWriteVarInfo(OskContext* b, void* store, void* var, void* level, int32_t mode, int32_t index);
int32_t zoskisTask(OskContext* b, int32_t task);
}

// The store handle fields the core reads (the item store owns the record).
struct OskStoreView {
  int32_t returnCode;
  int32_t byVarCount;
  uint8_t groupCommitted;
  uint8_t modelCommitted;
  uint8_t quiet;
  uint8_t pad;
  char* name;
  int32_t nameLength;
  int32_t hasGroupItem;
  MemPool* pool;
};
