// The bridge between a procedure module and the post-fit service: the record
// the caller allocates and the service entry fills, the service's operation
// table, its stores and template path, and the degrees-of-freedom exchange
// record. Layout only: the service owns the meaning of the fields it alone uses.
#pragma once
#include <cstddef>
#include <cstdint>

struct OskContext;
struct OskObjectEntry;

// Operation table: seventeen entries; a caller tests the table and the entry
// before every call.
struct OskOps {
  int32_t (*oskTerminate)(OskContext* bridge, int32_t code);                      // 0
  int32_t (*oskInitStores)(OskContext* bridge, int32_t mode, const char* creator); // 1
  int32_t (*oskDoParmBlock)(OskContext* bridge, void* parmBlock);                 // 2
  int32_t (*oskDoTask)(OskContext* bridge, int32_t task);                         // 3
  int32_t (*zoskstm)(OskContext* bridge, const char* statement);                  // 4
  int32_t (*zoskreg)(OskContext* bridge, int32_t kind, void* data, int32_t mode); // 5
  int32_t (*FreeObject)(OskContext* bridge, int32_t kind);                        // 6
  int32_t (*zoskret)(void);                                                       // 7
  int32_t (*oskReset)(OskContext* bridge);                                        // 8
  int32_t (*zoskStore)(OskContext* bridge);                                       // 9
  int32_t (*zlmInsertEffect)(OskContext* bridge, void* effect, int32_t position, int32_t flag);  // 10
  int32_t (*VarInfo)(OskContext* bridge, void* store, void* var, void* level, int32_t mode, int32_t index);  // 11
  int32_t (*InitFitStats)(void* ignored, void* fitStats);                         // 12
  int32_t (*NewPass)(OskContext* bridge);                                         // 13
  int32_t (*NewGroup)(OskContext* bridge, int32_t count);                         // 14
  int32_t (*SetupDru)(OskContext* bridge);                                        // 15
  int32_t (*zoskStore0)(OskContext* bridge, void* fullModel);                     // 16
};
static_assert(sizeof(OskOps) == 17 * 8, "seventeen operation entries");

// Object kinds registered with zoskreg.
enum OskObjectKind {
  OSK_PARAMETERS = 3, OSK_COVARIANCE = 6, OSK_HERMITE = 9, OSK_EFFECT_MEANS = 13,
  OSK_CONT_MEANS = 14, OSK_CONT_MEANS_NM = 15, OSK_XPXI = 16, OSK_DEN_DF = 18,
  OSK_KRSAT_INFO = 21, OSK_YMEAN = 25,
  OSK_SWEEP_PIVOTS = 11,  // p characters: '1' for a column the tests' sweep pivots on
};

// 24 fit statistics and the scale; statistic 5 (index 4) is the error df.
struct OskFitStats {
  double stats[24];
  double scale;
};

// One object travelling between the registry, the statements and the store.
struct OskParmBlock {
  int32_t op;           // 0 register, 1 write, 2 read, 3 query
  int32_t kind;
  const char* name;     // a named object, else null
  int32_t nameLength;
  uint8_t asDirectory;
  uint8_t pad0[3];
  int64_t count;        // elements; on reading 0 means all
  int64_t width;        // bytes per element: 8, or 1 for kind 11
  int16_t present;      // set by a query
  int16_t copy;         // registration: take a copy of the payload
  int32_t pad1;
  void* item;
  void* data;
  void* altData;        // when set, registration takes it and altCount
  int64_t altCount;
  OskFitStats* fitStats;  // kind 12
};

struct OskStores {
  int32_t percentileCount;
  int32_t pad;
  double* percentiles;
  void* inputStore;
  void* outputStore;
  OskObjectEntry* objects[14];  // kinds 7, 8, 3, 6, 9, 16, 22, 24, 13, 14, 15, 25, 18, 11
  OskFitStats* fitStats;
  double tolerances[11];
  void* krSatInfo;
  void* model;                  // the caller's levelization handle
  void* sampleFetch;
  void* byCallback;
  void* callbackData;
  void* sampleSummary;
  void* rowFilter;
  void* fullModel;
  void* ziRecord;
};

struct OskTemplatePath {
  void* outputObject;
  char family[32];
  int32_t familyLength;
  char procedure[32];
  int32_t procedureLength;
  void* title2;
  void* note;
};

// The Kenward-Roger and Satterthwaite exchange record (object kind 21).
struct OskKRSatInfo {
  uint8_t reserved[3];
  uint8_t firstOrder;       // the low byte of the caller's first-order flag
  int32_t method;           // 4 Satterthwaite, 5 Kenward-Roger
  int64_t krOrder;
  int64_t krSize;
  int64_t krCount;
  int64_t reserved2;
  double* asyCovParms;      // packed asymptotic covariance of the covariance parameters
  double* krDerivs;
  double* krPairs;          // Kenward-Roger only
  double* krSquare;
  double* krWork;           // Kenward-Roger only
  void* reserved3;
};
static_assert(offsetof(OskKRSatInfo, method) == 4, "exchange record layout");
static_assert(offsetof(OskKRSatInfo, krOrder) == 8, "exchange record layout");
static_assert(offsetof(OskKRSatInfo, asyCovParms) == 40, "exchange record layout");
static_assert(sizeof(OskKRSatInfo) == 88, "exchange record layout");

struct OskContext {
  void* lastAllocation;
  uint8_t byWarning;
  uint8_t formatsWritten;
  uint8_t pad0[6];
  int64_t memNeedKB;
  int64_t memPoolKB;
  int64_t seed;
  int64_t initialSeed;
  int32_t highestReturnCode;
  int32_t ddfMethod;
  int32_t distribution;
  int32_t link;
  int32_t scoreVarCount;
  int32_t pad1;
  double linkPower;
  double alpha;
  void* moduleImage;
  void* servicePool;
  void* objectPool;
  void* namePool;
  void* scorePool;
  void* groupPool;
  void* hkPool;
  void* codeOutput;
  void* modelState;
  void* linear;
  void* diffFile;
  void* tokenScanner;       // the caller's statement texts while oskInitStores runs
  int32_t savedTitleCount;
  int32_t byTitleLine;
  int32_t byCount;
  int32_t byGroupCount;
  void* bySlotWidths;
  void* bySlotLengths;
  int64_t byBufferSize;
  void* bySlotOffsets;
  void* byVarMap;
  void* savedTitleLengths;
  void* byBuffer;
  void* byView;
  void* titles;
  void* savedTitles;
  void* byVarDescs;
  void* byGate;
  void* scoreView;
  void* scoreVars;
  int16_t graphicsWanted, fixedLinearModel, lsmParseOption, suppressOutput, groupByStatement,
      useParmNames, scoreByFormatted, storedFlag8, effectPlotDefault, effectPlotSwitch,
      asymptotic, hideIntercept, scoreOption, noDataPass, useParmLabels, lsmeansSeen,
      quietObjects, fullModelWritten, byModelFlag, forcePlots, sliceGraphics, graphicsOff,
      noGraphicsHere, derivedEffects, graphicsUnsupported, displayOption, testOption, ziModel;
  int64_t refusedStatements;
  uint8_t fTestFlag;
  uint8_t pad2[7];
  OskOps* ops;
  OskStores* stores;
  OskTemplatePath* templatePath;
  void* performance;
  void* currentStore;
  void* groupRecord;
  void* callerPerformance;
  void* atOptions;
  void* byModelPool;
  int32_t dependentIndex;
  int32_t passCounter;
  int32_t codeCount;
  int32_t pad3;
  void* codeOutputs[4];
  uint64_t codeScratch[3];
};

// The service entry: fills ops, pools, stores and the template path. The
// bridge goes by an untyped pointer, the type the service module exports.
typedef int32_t (*OskEntryFn)(void* bridge, void* frame);
