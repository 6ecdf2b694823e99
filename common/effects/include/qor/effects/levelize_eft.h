// One constructed effect (or one piece of a split EFFECT statement).
#pragma once
#include <cstdint>

struct SplineControl;
struct PolyControl;
struct LagControl;

enum : int32_t {
  QOR_EFT_MULTIMEMBER = 1, QOR_EFT_COLLECTION = 2, QOR_EFT_SPLINE = 3, QOR_EFT_POLYNOMIAL = 4,
  QOR_EFT_LAG = 5,
};

struct LevelizeEft {
  char* name;                 // name used inside effect names
  int32_t nameLength;
  char* primaryName;          // name of the EFFECT statement
  int32_t primaryNameLength;
  int32_t type;               // QOR_EFT_*
  int32_t contCount;
  int32_t* contVars;
  int32_t classCount;
  int32_t* classVars;
  int32_t levelCount;         // columns the component contributes to an effect
  int32_t columnCount;        // length of columns
  int32_t variableCount;      // variables of a spline or polynomial
  int32_t** memberMaps;       // multimember level maps, one per member
  int32_t* inverseMaps;
  int32_t* columnLevels;
  int32_t maxLevelNameLength;
  int32_t* levelNameLengths;
  int32_t pieceCount;         // on every piece of a split statement
  int32_t groupFirstEft;      // on a piece: first constructed effect of its group
  int32_t statementEftCount;  // on the first constructed effect of a statement
  uint8_t isPiece;
  uint8_t isContinuation;
  uint8_t ownsData;
  uint8_t computed;           // columns computed for the current observation
  uint8_t detailsRequested;
  uint8_t keepAllMissingMembers;
  uint8_t normalizeWeights;
  char** levelNames;          // level texts, not terminated
  double* columns;            // column values of the current observation
  double memberWeightSum;
  char separator;             // level-listing separator of the detail tables
  SplineControl* spline;
  PolyControl* poly;
  LagControl* lag;
};
