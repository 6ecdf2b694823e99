// The SCORE statement's records: the parsed request of one call, its output
// columns and the per-statement output view that outlives the call, and the
// operations of the driver, the input matching, the statistics and the
// observation loop.
#pragma once
#include <cstdint>

#include "qor/dataset.h"
#include "qor/mempool.h"

struct OskContext;
struct OskModelState;
struct OskLinear;
struct LevelizeHandle;
struct LevelizeClassVar;
struct ParsedStatement;

// Statistic slots of the output, in slot order.
enum : int32_t {
  SCORE_PREDICTED = 0, SCORE_STDERR = 1, SCORE_RESIDUAL = 2, SCORE_LCL = 3, SCORE_UCL = 4, SCORE_LCLM = 5,
  SCORE_UCLM = 6, SCORE_PZERO = 7, SCORE_LEVEL = 8, SCORE_SLOTS = 9,
};

struct ScoreColumn {
  uint32_t nameLength;
  uint32_t labelLength;
  char label[256];
  char name[33];
};

// One SCORE statement's output, kept for the step.
struct ScoreView {
  uint8_t failed;
  uint8_t done;
  QorDataSet* data;
  QorDataSet* out;
  QorPutGroup* put;
  int32_t byCount;             // model BY variables found in DATA=
  QorReadGroup* byFetch;       // reads their formatted values from DATA=
  char* byValues;              // byCount slots of byWidth bytes
  int32_t* byWidths;
  int32_t byWidth;
  char* groupValues;           // DATA= without the BY variables: the group's raw values,
  int32_t* groupOffsets;       // written as the first columns
  int32_t groupCount;
};

struct ScoreViews {
  int32_t count;
  ScoreView* views;
};

// The role and response pointers of the handle saved while DATA= is read.
struct ScoreSavedRoles {
  LevelizeClassVar* weightVars;
  LevelizeClassVar* freqVar;
  LevelizeClassVar* auxA;
  LevelizeClassVar* auxB;
  LevelizeClassVar* auxC;
  int32_t responseCount;
  int32_t weightCount;
  LevelizeClassVar* responses;
};

// The BY variables of the stored group in hand, with their formatted values.
constexpr int32_t kScoreMostBy = 64;
struct ScoreStoredBy {
  int32_t count;
  const char* names[kScoreMostBy];
  const char* formatted[kScoreMostBy];
  int32_t formattedLength[kScoreMostBy];
  const char* raw[kScoreMostBy];          // 8 bytes of a number, or the text
  int32_t rawLength[kScoreMostBy];
  QorVarDesc* descs[kScoreMostBy];        // from the store's "ByVars", or null
};

struct ScoreRequest {
  int16_t inverseLink, noCopy, outputMode, observedOnly, fixedDf;
  int16_t switched, namesReplaced, matchFailed, matchPartial, noOffset;
  MemPool* pool;
  QorDataSet* modelData;
  QorDataSet* data;
  QorDataSet* out;
  char dataName[48];
  int32_t dataNameLength;
  uint8_t modelDataFlag;
  uint32_t columnCount;
  double df;
  double alpha;
  double* designRow;
  const ParsedStatement* node;
  ScoreColumn* columns[SCORE_SLOTS];
  OskLinear* linear;
  ScoreView* view;
  ScoreSavedRoles roles;
  // Per model CLASS and continuous variable: the DATA= descriptor and the model's own.
  QorVarDesc** classMatch;
  QorVarDesc** contMatch;
  QorVarDesc** classSaved;
  QorVarDesc** contSaved;
  QorVarDesc** responseSaved;
  // The level lookup made for the call (a stored model has no sorted levels).
  char*** sortedSaved;
  int32_t** indexSaved;
  ScoreStoredBy storedBy;      // the stored group in hand
  double responseValue;        // of the current observation
  int16_t hasResponse;
  // Multinomial models: the current category, its level text, and the work
  // areas made on first use (the coefficient row of the category; the
  // category probabilities of a nominal model, their coefficient rows and
  // the packed covariance of the category predictors).
  int32_t category;
  int16_t skipRow;             // OBSCAT: the category is not the observed one
  char levelText[17];
  double* multinomialRow;
  double* nominalProb;
  double* nominalRows;
  double* nominalCov;
  double* nominalEta;
  // A zero-inflated model: the design row of its zero-inflation part and the
  // values and levels of that part's variables (made on first use).
  double* ziRow;
  double* ziCont;
  double* ziLevels;            // int32_t levels in double-sized slots
  void* ziEffectValues;
  // SAMPLE: the summaries over the model's posterior sample (null otherwise).
  struct SampleEstimateRequest* sample;
};

// Driver (score_statement.cpp).
extern "C" int32_t zlmscor(OskContext* b, ParsedStatement* node);
int32_t AddStatistic(OskContext* b, ScoreRequest* r, int32_t slot);
int32_t LoadComponents(OskContext* b, ScoreRequest* r);
int32_t SetupView(OskContext* b, ScoreRequest* r);

// Input matching (score_matching.cpp).
int32_t CheckData(OskContext* b, ScoreRequest* r, int32_t responseIndex, bool restoring);
int32_t SetNamePtrs(LevelizeHandle* h, ScoreRequest* r, int32_t responseIndex);
int32_t CompareNameStr(const QorVarDesc* model, QorVarDesc* data, QorDataSet* ds, bool typeOnly);
int32_t LoadNamePtrs(LevelizeHandle* h, ScoreRequest* r);

int32_t scoreStoredByValues(OskContext* b, MemPool* pool, ScoreStoredBy* by);

// The response variables of a stored model (score_responses.cpp): 0, or 1 when the store has none.
int32_t scoreStoredResponses(OskContext* b, MemPool* pool, LevelizeClassVar** vars, int32_t* count);

// Statistics (score_stats.cpp).
int32_t StatsForObs(OskContext* b, OskModelState* ms, ScoreRequest* r, LevelizeHandle* h);
// The category probabilities of a nominal model for the observation in hand
// (and the covariance of the category predictors when limits or standard
// errors are wanted); all missing for a row that cannot be scored.
int32_t ProbForNominal(OskContext* b, ScoreRequest* r, LevelizeHandle* h);

// Observation loop (score_loop.cpp). scoreObservation computes the rows of
// the observation in hand (one, or one per category of a multinomial model)
// and hands each to emit; a nonzero result of emit ends it.
int32_t scoreObservation(OskContext* b, OskModelState* ms, ScoreRequest* r, LevelizeHandle* h,
                         int32_t (*emit)(void* data), void* data);
int32_t OutputResults(OskContext* b, ScoreRequest* r);
