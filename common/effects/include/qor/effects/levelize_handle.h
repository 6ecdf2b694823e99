// The levelization handle: ties a model to its input data, the procedure's way
// of reading observations, the values and levels of the current observation,
// the worker state and the block through which the levelized fit reads the data.
#pragma once
#include <cstdint>

#include "qor/dataset.h"
#include "qor/effects/levelize_model.h"
#include "qor/mempool.h"

struct LevelizeHandle;
struct LevelizeThreads;

// Observation callbacks. iterInit positions the input before its first
// observation; iterNext reads the next one (0 at the end); fetchValues fills
// one output per letter (z continuous doubles, c formatted CLASS buffers,
// u numeric CLASS doubles, b character CLASS (pointer, length) pairs,
// y responses, w weight, f frequency) and returns nonzero when it did.
typedef int32_t (*LevelizeIterFn)(LevelizeHandle* h);
typedef int32_t (*LevelizeFetchFn)(LevelizeHandle* h, const char* letters, ...);
// Fills one flag per CLASS variable (nonzero: levelize it) for the current
// observation; the third and fourth arguments name the caller's records. The
// level collection skips the observation when it returns 0.
typedef int32_t (*LevelizeFilterFn)(int32_t* flags, int64_t context, void* third, void* fourth);
typedef int32_t (*LevelizeRowHookFn)(LevelizeHandle* h);
// The levels of the observation in hand that the value fetch keeps: 1 with
// the level of every CLASS variable in levels, 0 when it keeps none.
typedef int32_t (*LevelizeRowLevelsFn)(LevelizeHandle* h, int32_t* levels);
// Tells the value fetch the levels the observation in hand got.
typedef void (*LevelizeLevelsFoundFn)(LevelizeHandle* h, const int32_t* levels);
// A pass whose effects need no levels asks whether its reading of every
// observation may be taken as made without reading them: 1 when the fetch
// has counted it so.
typedef int32_t (*LevelizeRowsTakenFn)(LevelizeHandle* h);
// A pass over the observations asks for observation k (from 0) as the fetch
// keeps it, in place of reading it and fetching its values: 1 with one
// out-argument filled per letter as fetchValues fills it (and l: the CLASS
// levels, one int32 per variable), the auxiliary values in their records;
// 0 past the last. At k = 0 the fetch either holds every observation of the
// pass with what the letters ask and counts the reading of all of them as
// made (one fetch each), or answers 0 and counts nothing.
typedef int32_t (*LevelizeKeptRowFn)(LevelizeHandle* h, int64_t k, const char* letters, void* const* out);
// The observations a fetch keeps, as they lie: count rows in blocks of
// blockRows rows, rowBytes apart; in each row the CLASS levels (one int32
// per variable) at byte offset levels, and doubles: the continuous values
// at cont, the responses at responses, the three auxiliary values at aux.
struct LevelizeKeptRows {
  char* const* blocks;
  int64_t count, blockRows, rowBytes;
  int64_t levels, cont, responses, aux[3];
};
// keptRow's observations with their levels at once: 1 and where they lie,
// the reading of every one counted as made; or 0 and nothing counted.
typedef int32_t (*LevelizeKeptRowsFn)(LevelizeHandle* h, LevelizeKeptRows* rows);
typedef int32_t (*LevelizeFitGetFn)(LevelizeHandle* h, double* out);

// One character CLASS value of the b letter.
struct LevelizeCharValue {
  char* text;
  int32_t length;
};

// Where a handle's observations come from.
struct LevelizeSource {
  QorDataSet* dataSet;       // none while no data set is open
  QorReadGroup* lists[2];    // variable lists of the default value fetch (formatted, raw)
  char* buffers[2];          // their record buffers
  MemPool* pool;             // every array of the handle and of the level state
  // The observation number whose values a buffer holds (0 none) and the data
  // set its list reads, set when the list is made: a fetch of the same row
  // again reads nothing.
  int64_t bufferObs[2];
  QorDataSet* listDataSet[2];
  // The reader whose rows the lists read; null: the data set's primary one.
  QorDataReader* reader;
};

// One cached result of the levelized fit.
struct LevelizeFitResult {
  int32_t code;               // request code
  void* result;
  LevelizeFitResult* next;    // newest last
};

// A replaceable operation of the fit: crossproducts, root, estimates, error and
// total sums of squares take the handle alone; the test takes (L, response
// index, letters).
typedef void* (*LevelizeFitOp)(LevelizeHandle* h, const void* L, int32_t index, const char* letters);
enum : int32_t {
  ZLEV_FIT_OP_XPX = 0, ZLEV_FIT_OP_ROOT = 1, ZLEV_FIT_OP_BETA = 2, ZLEV_FIT_OP_SSE = 3, ZLEV_FIT_OP_SST = 4,
  ZLEV_FIT_OP_TEST = 5,
};
// Fit options.
enum : int64_t { ZLEV_FIT_SWEEP_IN_PLACE = 0x1, ZLEV_FIT_MIN_TOLERANCE = 0x2 };

// What the levelized least-squares fit reads through the handle.
struct LevelizeFitBlock {
  LevelizeFitResult* results;  // the cache
  double* fitResponses;        // the current observation's responses
  int32_t fitResponseCount;
  int32_t* columnMap;          // per design column its fit column, negative: left out; or none
  int32_t fitColumns;          // p
  void* responseContext;
  void* weightContext;
  int64_t options;             // ZLEV_FIT_*
  double minTolerance;
  double zeroWeight;           // weights not above it count as 0
  LevelizeFitGetFn getResponses;
  LevelizeFitGetFn getWeight;
  LevelizeFitOp operations[6];
  int32_t observationCount;    // observations the crossproduct pass accumulated
  double** responses;          // one pointer per response
  int32_t responseCount;
};

struct LevelizeHandle {
  LevelizeSource* source;
  int32_t responseCount;
  LevelizeClassVar* responses;
  LevelizeClassVar* weightVars;
  LevelizeClassVar* freqVar;
  LevelizeClassVar* auxA;    // the trials variable; missing: response missing
  LevelizeClassVar* auxB;    // the offset variable; missing: observation unusable
  LevelizeClassVar* auxC;    // missing: response missing
  int32_t weightCount;
  LevelizeModel* model;
  LevelizeThreads* threads;
  int32_t maxLevelCount;
  int32_t* levels;           // level of each CLASS value of the current observation, -1 none
  double** levelWeights;     // optional weights over the levels of each CLASS variable
  int32_t** responseLevelSlots;
  double* contValues;
  double* scratch;           // maxLevelCount doubles
  LevelizeFitBlock fit;
  char** formatted;          // formatWidth bytes per CLASS variable
  int32_t callerWord;
  int32_t useThreads;
  uint8_t fetchFormatted;
  LevelizeIterFn iterInit;
  LevelizeIterFn iterNext;
  LevelizeFetchFn fetchValues;
  LevelizeFilterFn levelFilter;
  void* marginsCheck;
  LevelizeRowHookFn rowHook;
  // Set by a caller whose fetch keeps each observation's levels.
  LevelizeRowLevelsFn rowLevels;
  LevelizeLevelsFoundFn levelsFound;
  LevelizeRowsTakenFn rowsTaken;
  LevelizeKeptRowFn keptRow;
  LevelizeKeptRowsFn keptRows;
  // Threads the level collection may find the levels of its observations on
  // while it reads them (0 or 1: it finds them as it reads).
  int32_t collectThreads;
};

// The value slot of a single auxiliary variable record: its current value.
inline double& qorLevAuxValue(LevelizeClassVar* v) { return v->center; }
