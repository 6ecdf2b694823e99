// The multiple-comparison extension "hkmclsm" as the modules see it: one
// context per adjustment request, created from the parameter block, with
// get-attribute, destroy, compute, simulate and prepare operations and two
// callbacks that the module installs for the simulation reports.
#pragma once
#include <cstddef>
#include <cstdint>

#include "qor/hkchar.h"

struct HKJournal;
struct HKPool;
struct McRequest;
struct McContext;

// The block handed to create-context; zeroed, then filled from the request.
struct McParmBlock {
  int32_t logDetails;          // 0
  int32_t one;                 // 4   constant 1
  int32_t estimateCount;       // 8
  int32_t simulationWord;      // 12
  int32_t method;              // 16
  int32_t family;              // 20
  int32_t familyWord;          // 24
  int32_t zero28;              // 28
  double* stepdownRows;        // 32
  int32_t stepdownRowWidth;    // 40
  int32_t equalWeights;        // 44
  char sidedness;              // 48
  char zero49[3];              // 49
  int32_t extraQuantileCount;  // 52
  int32_t stepdown[6];         // 56  type, report, logical count, two flags, max time
  int32_t controlLevel;        // 80
  int32_t simulationOption4;   // 84
  int32_t encodingId;          // 88
  int32_t zero92;              // 92
  double df;                   // 96
  double* dfPerComparison;     // 104 critical-values switch
  double* covariance;          // 112
  double* averageWeights;      // 120
  double* extraQuantiles;      // 128
  double alpha;                // 136
  int64_t simulationOption5;   // 144
  double seed;                 // 152
  double accuracy;             // 160
  double eps;                  // 168
  double sampleOption;         // 176
  int32_t details;             // 184
  int32_t controlVariates;     // 188
  int32_t simulationOption2;   // 192
  int32_t timeIncrement;       // 196
  double* estimates;           // 200
  int32_t* comparisonFlags;    // 208
  double scale;                // 216
  void* linear;                // 224
  void* comparisons;           // 232
  const HKChar* encodingText;  // 240
  int64_t zero248;             // 248
  McRequest* request;          // 256
  int32_t threaded;            // 264
  int32_t workers;             // 268
  HKPool* pool;                // 272
  void* gridInfo;              // 280
  double threadedMissing;      // 288
};
static_assert(sizeof(McParmBlock) == 296, "parameter block is 296 bytes");
static_assert(offsetof(McParmBlock, stepdownRows) == 32 && offsetof(McParmBlock, sidedness) == 48 &&
                  offsetof(McParmBlock, extraQuantileCount) == 52 && offsetof(McParmBlock, stepdown) == 56 &&
                  offsetof(McParmBlock, controlLevel) == 80 && offsetof(McParmBlock, encodingId) == 88 &&
                  offsetof(McParmBlock, df) == 96 && offsetof(McParmBlock, alpha) == 136 &&
                  offsetof(McParmBlock, seed) == 152 && offsetof(McParmBlock, details) == 184 &&
                  offsetof(McParmBlock, estimates) == 200 && offsetof(McParmBlock, scale) == 216 &&
                  offsetof(McParmBlock, encodingText) == 240 && offsetof(McParmBlock, request) == 256 &&
                  offsetof(McParmBlock, threaded) == 264 && offsetof(McParmBlock, workers) == 268 &&
                  offsetof(McParmBlock, pool) == 272 && offsetof(McParmBlock, gridInfo) == 280 &&
                  offsetof(McParmBlock, threadedMissing) == 288,
              "parameter block offsets");

// Step-down subsets, 8-byte words.
struct McSubsetRecord {
  double* tObs;          // 0
  int32_t* order;        // 1 comparison tested at each step
  int32_t count;         // 2 low half
  int32_t pad2;
  int32_t* membership;   // 3 count rows of n
  int32_t* step;         // 4
  double* pBon;          // 5
  double* pEval;         // 6 may be NULL
  double* simple;        // 7
  double* avgCV;         // 8
  double* avgCV2;        // 9
  double* adjP;          // 10
  double* seAdjP;        // 11
  void* reserved12;      // 12
  void* reserved13;      // 13
  int32_t* partition;    // 14 count rows of k
  int32_t* df;           // 15
};
static_assert(sizeof(McSubsetRecord) == 16 * 8 && offsetof(McSubsetRecord, count) == 16 &&
                  offsetof(McSubsetRecord, membership) == 24 && offsetof(McSubsetRecord, adjP) == 80 &&
                  offsetof(McSubsetRecord, partition) == 112 && offsetof(McSubsetRecord, df) == 120,
              "subset record words");

// One method of the simulation summary, 64 bytes.
struct McSimMethod {
  double quantile;       // 0
  double reserved1[2];
  double coverage;       // 3
  double reserved4[2];
  double variance;       // 6
  double reserved7;
};
static_assert(sizeof(McSimMethod) == 64 && offsetof(McSimMethod, coverage) == 24 &&
                  offsetof(McSimMethod, variance) == 48,
              "method entry words");

// Simulation summary, 8-byte words. The method table has n + 6 + extra points
// entries (n comparisons); entry n + m: 0 own method, 1 t, 2 Bonferroni, 3
// Sidak, 4 GT-2, 5 Scheffe, 6.. the extra points.
struct McSimResult {
  int64_t seed;          // 0 starting seed
  double quantile;       // 1
  double reserved2[2];
  double coverage;       // 4
  double reserved5[2];
  double variance;       // 7
  double reserved8[2];
  McSimMethod* methods;  // 10
};
static_assert(offsetof(McSimResult, quantile) == 8 && offsetof(McSimResult, coverage) == 32 &&
                  offsetof(McSimResult, variance) == 56 && offsetof(McSimResult, methods) == 80,
              "simulation summary words");

enum McMethodIndex {
  MC_SIM_OWN = 0, MC_SIM_T = 1, MC_SIM_BONFERRONI = 2, MC_SIM_SIDAK = 3, MC_SIM_GT2 = 4,
  MC_SIM_SCHEFFE = 5, MC_SIM_EXTRA = 6,
};

// Get-attribute ids.
enum McAttribute {
  MCA_CORRELATION_CLASS = 0, MCA_EXACT = 1, MCA_COMPARISON_COUNT = 2, MCA_FAMILY = 3,
  MCA_ROW_WIDTH = 4, MCA_SIDEDNESS = 5, MCA_SEED = 6, MCA_EPS = 7, MCA_ACCURACY = 8,
  MCA_SAMPLE_OPTION = 9, MCA_SAMPLE_SIZE = 10, MCA_SIM_OPTION5 = 11, MCA_CONTROL_VARIATES = 12,
  MCA_CRITICAL_VALUES = 13, MCA_CRITICAL_VALUE = 14, MCA_ADJUSTED_P = 15, MCA_BLOCK = 16,
  MCA_SIM_RESULT = 17, MCA_SUBSETS = 18, MCA_SEVERITY = 19, MCA_NOTICE = 20,
};

// Operation statuses.
enum : uint32_t {
  MC_OK = 0,
  MC_NO_SIMULATION = 0x827FE813u,  // prepare: nothing to simulate
  MC_FAILED = 0x827FE80Au,
  MC_FATAL = 0x827FE80Fu,          // the request failed and the step ends
  MC_NO_ATTRIBUTE = 0x827FE801u,   // get-attribute: unknown id or no value
};

typedef int32_t (*McSubsetCallback)(McContext* context);
typedef int32_t (*McTimingCallback)(McContext* context, double elapsed, double done);

struct McCallbacks {
  McSubsetCallback subsets;  // [0]
  McTimingCallback timing;   // [1]
};

struct McContextOps {
  uint32_t (*getAttribute)(McContext* c, int32_t id, void* destination, int64_t reserved);  // [0]
  void (*destroy)(McContext** c);                                                          // [1]
  uint32_t (*compute)(McContext* c);                                                       // [2]
  uint32_t (*simulate)(McContext* c);                                                      // [3]
  uint32_t (*prepare)(McContext* c);                                                       // [4]
};

struct McContext {
  HKJournal* journal;        // slot 0, may be NULL
  void* reserved1;           // slot 1
  McCallbacks* callbacks;    // slot 2
  const McContextOps* ops;   // slot 3
};

struct HkmclsmExtension;
// Slot 2 release, slot 11 create-context; the others are not used.
struct HkmclsmExtensionOps {
  void* slot0;
  void* slot1;
  void (*release)(HkmclsmExtension* x);
  void* slots3to10[8];
  McContext* (*createContext)(HkmclsmExtension* x, McParmBlock* block, int64_t reserved);
};
static_assert(offsetof(HkmclsmExtensionOps, release) == 2 * sizeof(void*) &&
                  offsetof(HkmclsmExtensionOps, createContext) == 11 * sizeof(void*),
              "extension slots");

struct HkmclsmExtension {
  const HkmclsmExtensionOps* ops;
};
