// The records of the INFLUENCE analysis: the option record of the step (what
// the statement reader stores, what the driver fills per BY group, what the
// engines, the Influence table and the plots read), the row of the Influence
// table, the deletion-set lists and the tuple bookkeeping; and the routines
// they share.
//
// Other names of InfluenceOptions fields used by the stages:
//   alias                  field here
//   influence (context)    NrvContext::influenceReq
#pragma once
#include <cstdint>

struct NrvContext;
struct MemPool;
struct LevelizeModel;
struct NrvNameState;

struct InfluenceOptions {
  int16_t obsDeletion;      // each observation is its own deletion set
  int16_t plotsRequested;   // an influence plot is requested
  int16_t tupleMode;        // SIZE= > 0: every tupleSize-tuple of candidates is a set
  int16_t showEstimates;    // the deleted-data estimates are columns of the table
  int64_t maxObsNumber;     // largest observation number shown (width of Index)
  int32_t markerLimit;
  int32_t maxLevelNumber;   // largest level number shown (width of Level)
  int32_t keepCount;        // capacity of the list of best tuples
  int32_t keepOption;       // KEEP=, 0 when not given
  int32_t iterations;       // ITER=; 0: non-iterative
  int32_t numSets;          // entries of setOfRecord that take part
  int32_t maxSetSize;       // largest number of records in one set
  int32_t selectCount;      // SELECT= values, -1 when none
  int32_t numCovEstimates;
  int32_t numFixedEstimates;
  int32_t statWidth;        // doubles per kept tuple after its member positions
  int32_t tupleSize;        // SIZE= k
  int32_t rowsWithStatistics;
  int32_t useDataObsIds;    // observation numbers are the data set's identifiers
  int32_t loadedSubject, responseColumn;
  int32_t effectNameLen;
  int32_t tupleTextLen;
  int32_t obsNumberWidth;   // digits of the largest tuple member number
  int32_t parmNameWidth;    // 128
  MemPool* pool;            // the analysis pool of the BY group
  char* fullPivots;         // pivot pattern of the full-data covb sweep
  char* effectName;
  char* tupleText;
  char* levelValueText;     // per class variable of the EFFECT= effect, classColWidth bytes
  char* effectValueText;
  void *utvFile, *utlFile, *utviFile, *utmiFile;
  double* subjectBlocks;
  int32_t* selectList;      // SELECT= values minus 1
  int32_t* levelValueLength;
  int32_t* levelValueWidth;
  int32_t* setOfRecord;     // per observation record: candidate code
  int32_t* recordOfRow;     // per observation record: its storage position
  int32_t* refitRowWork;
  double* tupleObsNumbers;  // member numbers of the tuple written; in effect mode the numeric level values
  double zeroTol;           // 1.110223024625157e-13
  double maxLikDistance;
  double skippedTuples;
  void* savedSubjBlockFile;
  LevelizeModel* effectModel;
  double* sscpWork;
  // What the statement reader keeps of the MODEL statement for the driver.
  void* effectSpec;         // the EFFECT= effect list, null without EFFECT=
  int32_t effectCount;      // effects listed with EFFECT=
  int32_t effectValueWidth; // widest level text of the EffectValue column
  double* selectValues;     // the SELECT= values as given
};

// One row of the Influence table; TableSetup binds its fields to columns.
struct InfluenceRow {
  double residual, pressResidual, student, rstudent, leverage, observed, predicted, predictedDeleted, rmse, cookD,
      dffits, covRatio, likDistance, mdffits, covTrace, press;
  int32_t iter, nobs, levelNumber, pad;
  int64_t obsNumber;
  double cookDCP, mdffitsCP, covRatioCP, covTraceCP;
  double* estimates;
};

// A member of a deletion set (independent errors).
struct SetMember {
  int32_t record;
  int32_t pad;
  SetMember* next;
};

// A member of a deletion set of the general run.
struct DeletionObs {
  int32_t record, subject, position;
  int16_t responseMissing, weightInvalid;
  DeletionObs* next;
};

struct DeletionSet {
  int32_t index;  // level, observation ordinal, or 0 for the tuple set
  int32_t count;  // members (with a subject, in the general run)
  void* head;     // SetMember or DeletionObs
  void* tail;
};

struct SubjectNode {
  int32_t subject;
  int32_t pad;
  SubjectNode* next;
};

struct SubjectList {
  int32_t count;
  int32_t pad;
  SubjectNode* head;
};

struct TupleCombination {
  int32_t* members;  // k increasing 1-based candidate numbers
  int32_t n, k;
};

// The best tuples so far: keepCount + 1 rows of (tupleSize + statWidth)
// doubles, largest ranking value first.
struct KeptTuples {
  double* rows;
  int32_t count;
  int32_t keepCount;
  double threshold;  // -1 until the list is full
};

extern "C" {
// The Influence analysis of one BY group after the fit.
int16_t nrvinf(NrvContext* ctx);
}

// Every statistic missing, the integer fields -1; estimates untouched.
void DiagInit(InfluenceRow* row);
void CombInit(TupleCombination* c);
// 0: advanced to the next combination in lexicographic order; 1: none left.
int32_t CombNext(TupleCombination* c);
// 1 when the first length pivot characters agree.
int32_t CompareSweeps(const char* a, const char* b, int32_t length);
// Appends record to set setIndex; nodes come from blocks of blockSize. 0, or 1
// when a block cannot be allocated.
int32_t AddObsToList(MemPool* pool, int32_t record, DeletionSet* sets, SetMember** block, int32_t* used,
                     int32_t blockSize, int32_t setIndex);
int32_t AddLevSubList(MemPool* pool, int32_t record, int32_t subject, int32_t position, int32_t flags,
                      DeletionSet* sets, DeletionObs** block, int32_t* used, int32_t blockSize, int32_t setIndex);
void AddSubList(MemPool* pool, int32_t subject, SubjectList* list);
// Destination row j (n columns) = row r of the packed symmetric n x n matrix S.
void CopyRows(const double* S, int32_t r, int32_t n, double* dest, int32_t j);
// The usable members of subject: positions in the loaded subject's rows
// (less the rows skipped before them) into slot, their set ordinals into
// slot + 2 of the index array (4 x mMax); the number found.
int32_t LoadSubObs(const DeletionObs* head, int32_t subject, int32_t* index, int32_t mMax, int32_t slot,
                   const int32_t* skipped);
// Rows of V^-1 = (W - W Z M^-1 Z'W) / sigma2 at the c positions of the
// subject's nRows rows (Z nRows x q, M^-1 packed q x q); out is c x nRows.
// weights null: W = I. work: q doubles.
void FormUpV(const double* Z, int32_t nRows, int32_t q, const int32_t* positions, int32_t c, const double* Minv,
             double* out, const double* weights, double sigma2, double* work);
// Ranks a finished tuple: rankPosition is the position of the ranking value in
// a kept row (tupleSize + 1 PRESS, tupleSize + 7 LD and beyond).
void CheckTuples(KeptTuples* kept, int32_t rankPosition, InfluenceOptions* opt, const InfluenceRow* row,
                 const TupleCombination* comb, int32_t fixedCount, int32_t iterative);

// Room for the level text of the EffectValue column.
constexpr int32_t kEffectValueRoom = 200;
// The EffectValue text of level of the EFFECT= effect, when the plots need it.
void InfluenceEffectValue(InfluenceOptions* opt, int32_t level);
// The display name of fixed-effect parameter index within width characters
// into buffer (blank-filled), the walk state advancing by one per call from
// 0; its length, 0 when there is none.
int32_t FixedParmName(NrvContext* ctx, int32_t index, char* buffer, NrvNameState* st, int32_t width);
// The same for covariance parameter index: its label, trailing blanks dropped.
int32_t CovParmName(NrvContext* ctx, int32_t index, char* buffer, NrvNameState* st, int32_t width);
// Room for a parameter name (the names are at most parmNameWidth = 128 wide).
constexpr int32_t kParmNameRoom = 132;

// The Influence table: columns for the deletion mode in force, bound to row.
void TableSetup(NrvContext* ctx, InfluenceRow* row, const char* title, int64_t titleLength, char* notes);
// Puts the row TableSetup bound: its observed and predicted values (those of
// the response the fit sees) and the intercept on the scale of the response
// as read; the row keeps its values.
void PutInfluenceRow(NrvContext* ctx, InfluenceRow* row);
// Sets the table's printNotes indicator and closes it.
void InfluenceTableClose(NrvContext* ctx, int32_t notesWritten);

// The influence plots from the kept data of the Influence table.
void InfGraphs(NrvContext* ctx);

// Allocation from the analysis pool (zero-filled); null when refused.
void* InfluenceAlloc(InfluenceOptions* opt, int64_t bytes);

// Engines of models with independent errors.
void InfluenceIIDObs(NrvContext* ctx);
int32_t RemovalIIDSets(NrvContext* ctx);
// The analysis of a model with covariance parameters held at their
// estimates: 0, 1 when a work area is refused.
int32_t Influence(NrvContext* ctx);
