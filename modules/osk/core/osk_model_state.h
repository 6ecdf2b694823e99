// The per-statement view of the fitted model that every post-fit statement
// shares: parameter count and response layout, the statement pool and its
// buffers, the display-name slots, cached model objects and the table builder.
#pragma once
#include <cstdint>

struct LevelizeModel;
struct MemPool;
struct OskKRSatInfo;
struct OskTable;

// The counts the data pass finds (kept here: statistics 2 and 5 are the
// writers' mean square error and error df).
struct OskPassCounts {
  double recordsRead;
  double rowsUsed;
  double freqRead;
  double freqUsed;
};

// Response layouts.
enum : int32_t { OSK_RESPONSE_SINGLE = 0, OSK_RESPONSE_CUMULATIVE = 1, OSK_RESPONSE_GENERALIZED_LOGIT = 2 };

struct OskModelState {
  int32_t dfMethod;
  int32_t responseLayout;
  int16_t hasConstructedEffects;
  int16_t defaultParameterization;
  int16_t showLabels;                // show the model's parameter labels in place of effect names
  int16_t showNames;                 // else its parameter names
  int16_t disabled[9];               // TEST, LSMEANS, ESTIMATE, EFFECTPLOT, LSMESTIMATE, SLICE, SHOW, SCORE, CODE
  int16_t parmNoteGiven;
  int16_t eftMapsBuilt;
  uint8_t statementRefused;
  uint8_t oddsRatioWarned;           // 505/269 said for this model state
  char* textBuffer;                  // textBufferSize bytes: also the current display name
  char* levelNames;                  // one nameWidth slot per class variable, then the constructed-effect slots
  char* eftLevelNames;               // one eftSlotWidth slot per constructed effect
  MemPool* pool;                     // the statement pool; null between statements
  int32_t textBufferSize;            // the model's longest-name value + 1024
  int32_t levelNamesSize;
  int32_t eftSlotWidth;
  int32_t widestName;                // 0 until measured
  int32_t widestOverrideName;
  int32_t nameWidth;
  int32_t responseLevels;
  int32_t responseIndex;             // -1 without a response class variable
  int32_t* levelWidths;              // per class variable: width of the text in its slot
  int32_t* widestLevelWidths;        // per class variable: widest level seen
  int32_t* eftLevelWidths;           // per constructed effect: widest level text
  int32_t* derivedRuns;
  int64_t parameterCount;
  int64_t usableSampleRows;
  int64_t sampleRows;
  void* loader;
  double* estimates;                 // kind 3
  double* effectMeans;               // kind 13
  double* contMeans;                 // kind 14
  double* contMeans2;                // kind 15
  double* xpx;                       // kind 7
  double* xpxBordered;               // kind 8
  double* xpxInverse;                // kind 16
  double* levelValues;               // per class variable: raw numeric value of the level in its slot, or missing
  double* covariance;                // kind 6
  double* hessian;                   // kind 22
  double* cholesky;                  // kind 24
  double* responseMean;              // kind 25
  void* summary;
  OskKRSatInfo* krInfo;
  void* hermite;
  int16_t* available;
  int32_t statementCounts[9];        // ESTIMATE, LSMEANS, LSMESTIMATE, SLICE, TEST, EFFECTPLOT, SHOW, SCORE, CODE
  int32_t nameLength;
  char* nameBuffer;
  OskTable* table;
  LevelizeModel* levelizedModel;
  LevelizeModel* savedModel;
  void* extra;
  // The loader's own fields.
  int16_t probe;                     // only ask which objects could be had
  int16_t noScale;                   // a least-squares covariance registered without a scale
  int16_t loaded[27];                // per object kind: loaded for the statements
  OskPassCounts passCounts;          // what the last data pass counted
  // The LS-means statements' own fields.
  int32_t coefTables;                // coefficient tables printed (the LMatrix column)
  // The TEST statements' hypothesis matrices and marks (OskTestCache), in the pool.
  void* testCache;
  uint8_t stepdownClWarned;          // 505/85 said for this model state
  // SCORE: statistics refused once for this model state (505/482; 505/731 and
  // 505/878; 505/887).
  uint8_t scoreLimitsWarned;
  uint8_t scoreResidualWarned;
  uint8_t scorePzeroWarned;
  // A restored model whose fitting procedure showed numeric CLASS levels as
  // their formatted text: its level columns are that text too.
  uint8_t levelsAsText;
};
