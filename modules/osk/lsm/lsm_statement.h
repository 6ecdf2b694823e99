// The work record of one ESTIMATE, LSMESTIMATE, LSMEANS or SLICE statement of
// the post-fit service, and the routines of the LS-means path that share it:
// the driver, the slice tree, the LS-means of one set with its table, F tests
// and differences.
//
// Other names of the record and its fields (the option parser's names):
//
//   alias              field here
//   LsmStatement       OskLsmStatement
//   byLevel            byLevelGiven
//   chiSquare          chiSq
//   differences        diff
//   fTests             fTest
//   adjusted           adjust
//   noMeans            diffsOnly
//   e                  printL
//   sampled            isSample
//   stepDown           stepdown
//   om                 omGiven
//   categoryMode       catMode
//   fixedDf            ddf
//   mcMethod           adjustCode
//   comparison         diffType
//   effectCount        nEffects
//   sliceByCount       nSlices
//   kind               stmtCode
//   effects            lsmEffects
//   sliceBy            sliceBys
//   atVariables        atVarIds
//   node               statement
//   meanPlot           meanPlotSettings
//   diffPlot           diffPlotSettings
//   distPlot           distPanel
#pragma once
#include <cstdint>

struct ContrastRequest;
struct EffectSpec;
struct LevelizeEffect;
struct LevelizeModel;
struct LMatrix;
struct McRequest;
struct MemPool;
struct OskContext;
struct OskLinear;
struct OskModelState;
struct OskTable;
struct ParsedStatement;

// Statement kinds kept in the record.
enum : int32_t { OSK_LSM_LSMEANS = 2, OSK_LSM_LSMESTIMATE = 3, OSK_LSM_SLICE = 4, OSK_LSM_ESTIMATE = 6 };

// One slice specification: the effect the LS-means are sliced by and the level
// combinations to keep (none given: every combination).
struct LsmSliceBy {
  LevelizeEffect* effect;   // null: the specification was dropped
  int32_t groupCount;       // level combinations given
  int32_t pad;
  int32_t* levels;          // groupCount rows of one level index per model CLASS variable, -1 none
};

// The positions of one LS-mean difference (a record of doubles).
enum : int32_t {
  LSMD_STATUS = 0, LSMD_ESTIMATE = 1, LSMD_STDERR = 2, LSMD_DF = 3, LSMD_T = 4, LSMD_P = 5, LSMD_ALPHA = 6,
  LSMD_LOWER = 7, LSMD_UPPER = 8, LSMD_ADJP = 9, LSMD_ADJLOWER = 10, LSMD_ADJUPPER = 11, LSMD_ODDS = 12,
  LSMD_ODDS_STDERR = 13, LSMD_ODDS_LOWER = 14, LSMD_ODDS_UPPER = 15, LSMD_ODDS_ADJLOWER = 16,
  LSMD_ODDS_ADJUPPER = 17, LSMD_EXP = 18, LSMD_EXP_STDERR = 19, LSMD_EXP_LOWER = 20, LSMD_EXP_UPPER = 21,
  LSMD_EXP_ADJLOWER = 22, LSMD_EXP_ADJUPPER = 23, LSMD_FIXED = 24,
};
struct LsmDiffRow {
  double v[LSMD_FIXED];
};
static_assert(sizeof(LsmDiffRow) == 24 * 8, "a difference is 24 doubles before its percentiles");

struct OskLsmStatement {
  int16_t rowDf;               // one adjusted df per difference
  int16_t anom;                // comparisons with the average (type -5)
  int16_t atGiven;
  int16_t byLevelGiven;
  int16_t chiSq;
  int16_t cl;
  int16_t cov;
  int16_t control;             // comparisons with a control level (types -2 to -4)
  int16_t corr;
  int16_t diff;
  int16_t inDiffs;             // on while the differences run
  int16_t noDdfMethod;         // the model's df method is not applied
  int16_t exp;
  int16_t fTest;
  int16_t pairwiseF;
  int16_t jointOnly;
  int16_t alphaGiven;
  int16_t ilink;
  int16_t lines;
  int16_t adjust;
  int16_t diffsOnly;
  int16_t printL;
  int16_t isSample;
  int16_t isSlice;
  int16_t stepdown;
  int16_t stepdownType;        // 1 free, 2 logical
  int16_t stepdownReport;
  int16_t stepdownLForm;       // TYPE=LOGICAL(n L)
  int16_t stepdownOrderRows;   // LSMESTIMATE: ORDER=ROWS
  int32_t stepdownLogical;     // the n of TYPE=LOGICAL(n), -1 when not given
  int32_t stepdownMaxTime;     // seconds
  int16_t oddsRatio;
  int16_t omGiven;
  int16_t anomPlot;
  int16_t controlPlot;
  int16_t plotIlink;
  int16_t multiAdjusted;
  int16_t summaryAlphaReplaced;
  int16_t summaryArraysReplaced;
  char** catTexts;
  char* jointLabel;
  char** rowLabels;
  void* multiSave;             // save area of the multinomial intercept adjustment
  int32_t jointLabelLength;
  int32_t* rowLabelLengths;
  int32_t labelWidth;
  int32_t* catLengths;
  int32_t* catIndices;
  int32_t catCount;
  int32_t catIndex;
  int32_t catMode;             // 0 explicit or none, 1 each category, 2 all categories jointly
  double alpha;
  double ddf;                  // DF= value, missing when not given
  double effectDdf;            // df of the effect, -1 until set
  double singular;             // estimability tolerance
  double avgLsm;
  double chibarAccuracy;
  double chibarError;
  double chibarSamples;
  int64_t drawCount;
  int64_t diffCount;
  int64_t rowsWritten;
  int64_t nonEstDiffs;
  int64_t diffRowBytes;
  int64_t usableDiffCount;
  int32_t adjustCode;
  int32_t diffType;            // -1 all pairs, -2 to -4 control, -5 average
  int32_t currentEffect;
  int32_t controlIndex;
  int32_t nLsm;
  int32_t nEst;
  int32_t nNonEst;
  int32_t nEffects;
  int32_t nSlices;
  int32_t stmtCode;
  int32_t sidedness;           // -1 lower, 0 two-sided, +1 upper
  int32_t firstLabelled;
  int32_t effectWidth;
  int32_t covDim;
  int32_t corrDim;
  int32_t adjMessage;
  int32_t adjTextWidth;
  int32_t effectIndex;
  int32_t sliceWidth;
  int32_t nUsable;
  int32_t* nonEstLsm;          // per statement row, 1 = not estimable
  int32_t* nonEstSlice;        // per row of the current slice set
  int32_t* classMask;          // class-column widths of the tables
  int32_t* lsmEffects;         // model effect index of each LS-means effect
  int32_t* sliceVarMap;        // per model CLASS variable: -1 slicing, else its index
  int32_t* sliceRows;          // positions of the slice set's rows in the effect's rows
  int32_t* unavailable;        // per row, 1 = its coefficients are missing
  double* covRow;
  double* corrRow;
  double* covMatrix;           // packed
  double* corrMatrix;          // packed
  double* effectCoefs;         // per model effect: product of its continuous values
  double* atValues;            // per continuous variable
  double* divisors;
  double* testValues;
  double* avgWeights;
  double* avgRow;
  double* secondLevelValues;   // numeric slots of the second LS-mean of a pair
  LsmDiffRow* diffRow;
  double* meanPlotLimits;
  void* linesArea;
  double* usableEst;
  double** savedEftColumns;
  MemPool* pool;               // the statement pool
  char* byLevelText;
  char* omText;
  char* anomText;
  MemPool* treePool;
  char* labelText;
  MemPool* altPool;
  char* sliceText;
  void* marginsSetting;        // margins data set handed to the LS-means rows
  char* adjText;
  void* diffFile;
  LsmSliceBy* sliceBys;
  int32_t atCount;
  int32_t* atVarIds;           // positions among the model's continuous variables
  double* atVarValues;
  OskLinear* linear;
  LMatrix* lsmL;
  LMatrix* sliceL;
  McRequest* mcRequest;
  void* jointBounds;
  LevelizeEffect* effect;
  ParsedStatement* statement;
  void* meanPlotSettings;
  void* diffPlotSettings;
  void* distPanel;
  void* boxPlot;
  void* sampleFile;
  void* diffSampleFile;
  void* summary;
  void* savedSummary;
  int16_t noFill;
  ContrastRequest* contrastRequest;
  void* statementEffects;
  // Used by the differences only.
  double controlEstimate;
  double* diffScratch;
  double* usableP;
  char* secondLevelText;       // text slots of the second LS-mean, one per CLASS variable
  double* linesP;
  int32_t levelTextWidth;
  int32_t* eftMask;
  int32_t* eftPrint;
  char* secondEftText;
  void* linesPlot;             // LinesPlotOptions of PLOTS=LINESPLOT, or null
  double* plotEstimates;       // the set's LS-means for the mean plot and diffogram
  double* diffPlotLimits;      // the limit pairs of the differences, pair by pair
};

// An OM= data set checked against the input data set's BY variables (a list
// of the run, so that each data set is checked once).
struct OmDataSetEntry {
  void* dataSet;    // its name, LIBRARY.MEMBER, NUL-terminated
  int32_t status;   // 0 usable or already said, 1 BY variables differ, 2 BY variables missing, else the host's
  int32_t pad;
  OmDataSetEntry* next;
};

// The statement's own flag byte k bit j, counted as the grammars number flags.
bool oskLsmFlag(const OskLsmStatement* st, int32_t byte, int32_t bit);

// The model effect a statement names, or -1. On a restored model the names
// come without a data set, so a crossing may be written in another order than
// the model's: the crossed variables decide.
int32_t oskEffectOf(const LevelizeModel* m, const EffectSpec* parsed);
// The model effect i can have LS-means.
bool oskLsmQualifies(LevelizeModel* m, int32_t i);

// The start every estimate and LS-means statement shares: the record from the
// context's pool, the refusal of models the statement cannot serve, the
// statement pool, the inference record and the table's two handles. Null, with
// *rc the statement's status, when the statement ends there.
OskLsmStatement* oskStatementOpen(OskContext* b, ParsedStatement* node, int32_t kind, bool refuseSamples, int32_t* rc);
// The statement's STEPDOWN settings into its adjustment request (the
// request's defaults without STEPDOWN).
void oskStepdownRequest(const OskLsmStatement* st, McRequest* req);
// The end they share: the error mark, the table's handles cleared, the pool and record released; returns rc.
int32_t oskStatementClose(OskContext* b, OskLsmStatement* st, int32_t rc);
// Driver pieces.
extern "C" int32_t zlmlsm(OskContext* b, ParsedStatement* node);
int32_t zlmlsmGetlsm(OskContext* b, OskLsmStatement* st);
void zlmlsmProcessAtVars(OskContext* b, OskLsmStatement* st);
struct HkeavlTree;
HkeavlTree* LoadTheTree(OskModelState* ms, OskLsmStatement* st, const LsmSliceBy* sliceBy, int32_t excluded);
void zlmestParseCommon(OskContext* b, OskLsmStatement* st);
// ADJDFE=ROW of an adjusted statement: whether each comparison or row may
// have its own df (the df method gives them); said when not.
bool oskRowDfAllowed(OskContext* b, const char* statement);
// The AT values and the observed margins of the statement: 0, or 11 when the
// statement is abandoned.
int32_t zlmlsmParseAtOM(OskContext* b, OskLsmStatement* st);
void zlmlsmCheckEstimability(OskContext* b, OskLsmStatement* st, int32_t which);

// One set: its LS-means, table, F test and differences.
int32_t DoTheSet(OskContext* b, OskLsmStatement* st);
void LSMeansTable(OskContext* b, OskLsmStatement* st);
void DoTheFTest(OskContext* b, OskLsmStatement* st);
int32_t DoTheDiffs(OskContext* b, OskLsmStatement* st, int32_t limits, int32_t versusAverage);
int32_t DiffTable(OskContext* b, OskLsmStatement* st);
void DoTheLines(OskContext* b, OskLsmStatement* st);
// Covariance (which 0) or correlation (1) of the set's estimates; one row of
// either (which 1 covariance, 0 correlation) for table row `row`, matrix row e.
void zlmlsmGetCovCorr(OskContext* b, OskLsmStatement* st, LMatrix* L, int32_t which);
void zlmlsmWriteCovCorr(OskModelState* ms, OskLsmStatement* st, LMatrix* L, int32_t row, int32_t e, int32_t which);
// The coefficient table of the set's LS-means.
void zlmlsmPrintL(OskContext* b, LMatrix* L, OskLsmStatement* st);

// What the set routines share.
namespace osklsm {
// The current set: the slice set for SLICE, else the effect's rows.
LMatrix* currentSet(OskLsmStatement* st);
int32_t* currentNonEst(OskLsmStatement* st);
// Printing is on and the model state has a table with an output object and a root.
bool canPrint(OskContext* b);
// The model state's table, made once per model state.
OskTable* stateTable(OskContext* b);
// The procedure segment of the template path is `word` (ignoring case).
bool procedureIs(const OskContext* b, const char* word);
// df of one estimate of the set as the differences and tests take it; sets the
// record's df method and t/z flags.
void setDf(OskContext* b, OskLsmStatement* st, OskLinear* lin);
// Allocation from the statement pool, zero-filled; the out-of-memory protocol on failure.
void* take(OskContext* b, OskLsmStatement* st, int64_t bytes);
// The model state's counter of the statement's kind (the "StmtNo" column).
int32_t* statementCounter(OskContext* b, OskLsmStatement* st);
// The Cov and Corr columns of an estimates table (covRow, corrRow).
void addCovCorrColumns(OskLsmStatement* st, OskTable* t);
// The mean-scale (ILINK) and exponentiated (EXP) columns of an estimates
// table, bound to the record's OskLinear; adjusted exponentiated limits too
// when `adjusted` is set.
void addMeanAndExpColumns(OskLsmStatement* st, OskTable* t, bool adjusted);
// The NumDF, DenDF, F and chi-square columns of a test table, bound to the record's OskLinear.
void addTestColumns(OskContext* b, OskLsmStatement* st, OskTable* t);
// The same for any inference record: chi-square columns too with `chiSq`.
void addTestColumns(OskContext* b, OskLinear* lin, bool chiSq, OskTable* t);
// The joint test of `count` rows of L (F or chi-square as the record is set),
// with the hypothesis values of the rows or null for zeros.
void jointRows(OskLinear* lin, double* rows, int32_t count, double* hypothesis);
// The Effect, Slice and classification columns of the set's tables.
void addSetColumns(OskContext* b, OskLsmStatement* st, OskTable* t);
// The Margins and ByLevel columns (OM=, BYLEVEL) and one AtVar column per
// continuous variable of the model under AT, after the set's columns.
void addMarginColumns(OskContext* b, OskLsmStatement* st, OskTable* t);
// The level texts of the effect's row `row` into the model state's slots.
void nameRow(OskContext* b, OskLsmStatement* st, int32_t row);
// The packed covariance L C L' of the set's rows; rows not estimable or
// unavailable give zeros.
void setCovariance(const OskLsmStatement* st, const LMatrix* set, const int32_t* nonEst, double* out);
// The weights and row of the set's average (avgWeights, avgRow); false when
// it cannot be formed (reported; the differences are then off).
bool averageOfSet(OskContext* b, OskLsmStatement* st);
// Finds the set's control level (controlIndex); 3 when the set has none.
int32_t controlOfSet(OskContext* b, OskLsmStatement* st);
// The position of set row j among the effect's rows.
int32_t effectRow(const OskLsmStatement* st, int32_t j);
}  // namespace osklsm
