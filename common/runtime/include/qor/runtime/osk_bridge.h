// The bridge between a procedure module and the post-fit service: the record
// the caller allocates and the service entry fills, the service's operation
// table, its stores and template path, and the degrees-of-freedom exchange
// record. Layout only: the service owns the meaning of the fields it alone uses.
#pragma once
#include <cstddef>
#include <cstdint>

struct OskContext;
struct OskObjectEntry;
struct OskKRSatInfo;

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

// Object kinds of the registry, the store and the loader. Kinds 0, 19 and 23
// name no object.
enum OskObjectKind {
  OSK_CLASS_VARS = 1, OSK_MODEL = 2, OSK_PARAMETERS = 3, OSK_LOWER_BOUNDS = 4, OSK_UPPER_BOUNDS = 5,
  OSK_COVARIANCE = 6, OSK_XPX = 7, OSK_XPX_BORDERED = 8, OSK_HERMITE = 9, OSK_CONT_VARS = 10,
  OSK_SWEEP_PIVOTS = 11,  // p characters: '1' for a column the tests' sweep pivots on
  OSK_FIT_STATS = 12, OSK_EFFECT_MEANS = 13, OSK_CONT_MEANS = 14, OSK_CONT_MEANS_NM = 15, OSK_XPXI = 16,
  OSK_ROLE_VARS = 17, OSK_DEN_DF = 18, OSK_PERCENTILES = 20, OSK_KRSAT_INFO = 21, OSK_HESSIAN = 22,
  OSK_XPX_CHOL = 24, OSK_YMEAN = 25, OSK_ZI_MODEL = 26, OSK_KIND_COUNT = 27,
};

// One registered object kind.
struct OskObjectEntry {
  double* data;    // payload of a numeric kind
  char* bytes;     // payload of kind 11
  int64_t count;   // elements; 0 no payload
  int32_t shape;   // 0 packed lower triangle by rows, 1 full square by rows (kind 9)
  uint8_t owned;   // the payload lies in the object pool and belongs to the registry
  uint8_t written; // the payload is in the output store
  uint8_t pad[2];
};

// 24 fit statistics and the scale. Statistic k is stats[k - 1]: statistic 2
// (stats[1]) is the mean square error, statistic 5 (stats[4]) the error df.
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
  OskKRSatInfo* krSatInfo;
  void* model;                  // the caller's levelization handle
  int32_t (*sampleFetch)(void* data, int64_t row, double* buffer);  // non-zero while row exists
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

// The Kenward-Roger and Satterthwaite record (object kind 21): the caller's
// own, or a copy whose arrays the service owns.
//
// Other names of the fields:
//
//   alias         field here
//   krOrder       bOrder
//   krSize        derivLength
//   krCount       covParmCount
//   asyCovParms   w
//   krDerivs      firstDer
//   krPairs       secondDer
//   krSquare      bWork
//   krWork        krVector
struct OskKRSatInfo {
  int16_t arraysOwned;      // the arrays belong to the service and go with the record
  uint8_t written;          // "DDFMethod" is in the output store
  uint8_t flag;             // the caller's flag byte (the first-order flag of the caller)
  int32_t method;           // 4 Satterthwaite, 5 Kenward-Roger
  int64_t bOrder;           // order r of the work matrix
  int64_t derivLength;      // length m of each derivative vector
  int64_t covParmCount;     // number q of covariance parameters
  double* w;                // packed q x q matrix W
  double** firstDer;        // q vectors of m doubles
  double** secondDer;       // Kenward-Roger: q(q+1)/2 vectors of m doubles, packed order
  double* bWork;            // r x r work matrix
  double* krVector;         // Kenward-Roger: 3m doubles, the first m stored
  double* qWork;            // q work doubles
};
static_assert(offsetof(OskKRSatInfo, written) == 2, "exchange record layout");
static_assert(offsetof(OskKRSatInfo, method) == 4, "exchange record layout");
static_assert(offsetof(OskKRSatInfo, bOrder) == 8, "exchange record layout");
static_assert(offsetof(OskKRSatInfo, w) == 32, "exchange record layout");
static_assert(offsetof(OskKRSatInfo, qWork) == 72, "exchange record layout");
static_assert(sizeof(OskKRSatInfo) == 80, "exchange record layout");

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
  void* omDataSets;         // the service's list of OM= data sets checked in the run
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
