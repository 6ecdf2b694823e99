// What the output data sets keep from one BY group to the next: the data
// sets, the variable bindings and the values they are bound to.
#pragma once
#include <cstdint>

struct TvlProcState;
struct QorDataSet;
struct QorPutGroup;
struct QorVarDesc;

struct TvlOutdataRun {
  // OUTPUT
  QorDataSet* outData;        // the opened OUT= data set
  QorPutGroup* outGroup;      // its bindings; null when it has no variables
  double* stats;              // the statistics vector the bindings read (37 doubles)
  int16_t outDefined;         // the variables are defined (first BY group)
  int32_t outSymbols;         // program-symbol variables among them
  // SUBGRADIENT=
  int16_t gradDefined;
  int32_t gradCount;          // gradient variables
  int32_t gradSymbols;        // ID symbol variables before them
  QorDataSet* gradData;
  QorPutGroup* gradGroup;
  double* gradient;           // the values the gradient variables are bound to
  double* lapGradients;       // the last Laplace gradient pass's per-subject gradients (subjects x count)
  int64_t lapGradientSubjects, lapGradientCount, lapGradientCapacity;
  // UTSUBG: one record per subject of the group, its gradient values then
  // its number, written and read back in that order.
  void* utsubg;
  int64_t utsubgCount;
  // OUTDESIGN=
  int16_t designDefined;
  int16_t designSubject;      // "_SubjectID_" is written
  int16_t designX, designZ;   // the X and Z variables are written
  int64_t nX, nZ;             // their numbers (the first BY group's)
  int64_t firstDesignVar;     // position of the first X (or Z) variable, from 0
  QorDataSet* designData;
  QorPutGroup* designGroup;
  double* xValues;
  double* zValues;
  double subjectId;
  // UTOUT, the residual records of the BY group's used observations (one
  // per observation, in input order, after a successful fit): the slots the
  // graphics draw, the frequency, the observation number, the computed IDs,
  // then as int32 the levels of the box plots' effects; utoutLength bytes.
  void* utout;
  int64_t utoutLength;
  int32_t utoutIdCount;       // the computed IDs of a record (numeric computed ID symbols)
  double* graphIds;           // graphRowCount rows of their values
  int64_t idCapacity;
  // The residual graphics' values of the BY group, read back from UTOUT:
  // per used observation its number, then the statistics-vector slots the
  // panels draw.
  int32_t graphSlots[32];
  int32_t graphSlotCount;
  int64_t graphRowCount;
  int64_t graphCapacity;
  double* graphRows;          // graphRowCount rows: the number, the slots, the frequency
  // The box plots' levels of those rows: the fixed model's CLASS level
  // indexes, then the level of every SUBJECT= effect and of every G-side effect.
  int32_t boxLevelCount;
  int32_t* boxLevels;         // graphRowCount rows of boxLevelCount values
  // The "_LEVEL_" variable of a multinomial model's rows: the category's
  // text (a character response) or value.
  int16_t levelCharacter;
  int16_t levelDefined;
  int32_t levelLength;
  char* levelText;
  double levelValue;
  int64_t boxCapacity;
};

// The bytes of a UTOUT record with n slots, m computed IDs and the given
// number of level indexes: 8n + 16 + 8m + 4 levels, rounded up to 8.
inline int64_t tvlResidualRecordLength(int32_t n, int32_t m, int32_t levels) {
  return (8 * (int64_t)n + 16 + 8 * (int64_t)m + 4 * (int64_t)levels + 7) / 8 * 8;
}
// Reads the BY group's UTOUT records into graphRows and boxLevels: 0, or 6
// when the member cannot be read.
int32_t tvlReadResidualRecords(TvlProcState* s, TvlOutdataRun* R);

// The values of one graph row.
inline int32_t tvlGraphRowWidth(const TvlOutdataRun* R) { return R->graphSlotCount + 2; }

// The slots the residual panels of the plot request draw, in request order
// (predicted value, then residual, each once); 0 without panels.
int32_t tvlGraphSlots(const TvlProcState* s, int32_t* slots, int32_t capacity);

// The run's record, made on first use.
TvlOutdataRun* tvlOutdataRun(TvlProcState* s);

// Opens a requested output data set (replacing what it held); null when it
// cannot be opened.
QorDataSet* tvlOutOpen(QorDataSet* target);
// A numeric variable of length 8 named name (length characters), bound to
// value, with the label when one is given; the host status, and in stored
// the description as the host left it (a replaced name).
uint32_t tvlOutPutNumeric(QorPutGroup* group, const char* name, size_t length, double* value, const char* label,
                          int64_t labelLength, QorVarDesc* stored);

// A pass over the BY group's observations in input order that loads the
// used ones one at a time from their records; End restores the loading state.
struct TvlOutLoad {
  int16_t mode, seq;
  int64_t index;
};
void tvlOutLoadBegin(TvlProcState* s, TvlOutLoad* saved);
void tvlOutLoadEnd(TvlProcState* s, const TvlOutLoad* saved);
