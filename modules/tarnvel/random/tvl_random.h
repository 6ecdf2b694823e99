// The RANDOM statements: one random-effect record per listed effect (or one
// implicit residual record), their covariance structures, the subject and
// group effects, the smoother settings and the printing requests.
#pragma once
#include <cstdint>

#include "state/tvl_cov_codes.h"
#include "state/tvl_smooth_records.h"

struct TvlProcState;
struct ParsedStatement;
struct LevelizeModel;
struct LevelizeEffect;
struct QorDataSet;
struct TvlRSmooth;
struct TvlPSpline;
struct MaternCache;

// The LIN structure's data.
struct TvlLinData {
  int32_t order;
  int32_t matrixOrder;       // t, set with the matrices
  QorDataSet* data;
  double* work;
  double* matrices;          // order packed t x t coefficient matrices, one after another
};

// One effect of a RANDOM statement, and with the statement's last record one
// covariance block. The statement parser fills the first part; the block
// set-up of every BY group (RandSet) fills the block fields, which live in
// the statement's last record (firstParm and colOffsets also in the first).
// Other stages name some fields otherwise:
//   groupEffect = groupIndex, subjectEffect = subjectIndex,
//   coordCount = coordinateCount, effectsInStatement = effectCount,
//   structCode = structure, faSpecifics = faVariant, residual = side,
//   coordVars = coordinates, ldata = lin; the record is also TvlRandEffect.
struct TvlRandomEffect {
  int32_t firstCoordinate;
  int32_t groupIndex;        // -1 without GROUP=
  int32_t coordinateMode;    // SP: 1 FIRST, 2 LAST, 3 MEAN
  int32_t effectIndex;       // in its side's model
  int32_t coordinateCount;
  int32_t effectCount;       // effects of the statement
  int32_t statementNumber;   // from 1, G-side statements first
  int32_t order;             // the order parameter
  int32_t subjectIndex;      // -1 without SUBJECT=
  int32_t structure;         // TvlCovStructCode
  int32_t faVariant;         // FA 2147483647 (the block's dimension once set up), FA0 0, FA1 1
  int16_t solution;
  int16_t limits;
  double alpha;
  int32_t gPrint;            // bits 2 G, 4 GC, 8 GCI, 16 GCORR, 32 GI
  int16_t continuous;
  int16_t firstOfStatement;
  int16_t lastOfStatement;
  int16_t implicitResidual;
  int16_t side;              // 0 G, 1 R
  int16_t carriesScale;
  int16_t linear;
  int16_t secondDerivative;
  LevelizeEffect* effect;
  void* coordinates;         // SP, last record: the coordinate symbols
  TvlRSmooth* radial;        // rsmooth: the statement's radial smoother
  TvlPSpline* pspline;
  TvlLinData* lin;

  // ---- Block fields (RandSet, per BY group)
  int32_t groupLevels;       // 1 without GROUP=
  int32_t subjectLevels;     // 1 without SUBJECT=
  int32_t coordWidth;        // coordinate row width of codes 8, 9 and 11
  int32_t zColsTotal;        // Z columns of the statement per subject
  int32_t effectCols;        // columns of this effect
  int32_t kronDimA;          // the two factors of codes 22 to 24
  int32_t kronDimB;
  int32_t dim;               // U
  int32_t subLevels;         // sub-subject blocks per subject (at least 1)
  int32_t parmCount;         // over all group levels
  int32_t zCols;             // Z columns of this effect per subject
  int32_t firstParm;         // in the covariance-parameter vector
  int32_t firstZCol;
  int32_t groupLevelsCopy;
  int32_t smootherCols;      // the smoother's columns, set by the knot builder
  int16_t singleColumn;      // G-side block held by its diagonal: dimension 1, or variance components
  int16_t byObservation;     // the repeated effect is the observation order
  int16_t hasVariance;       // a leading "Variance" parameter
  int16_t pad;
  int32_t* colOffsets;       // cumulative effectCols of the statement's effects
  double* coords;            // SP: coordCount values per observation
  char** coordNames;         // SP: the coordinate variables' names (the parser)
  TvlRSmooth* knots;         // radial smoother of the statement
  TvlPSpline* splineBasis;   // P-spline of the statement
  MaternCache* matern;       // SP(MAT)
  double* learRange;         // SP(LEAR): dmin, dmax

  // ---- Per-subject arrays of the R and G builders and their derivatives
  int32_t* obsLevel;         // level index of each observation of the subject
  int32_t* obsGroup;         // group level of each observation; null: group 0
  int64_t* groupRows;        // observations per group level (subLevels above 1)
  double* derivBuffer;       // G derivatives: zColsTotal doubles or the packed triangle
  double* zRows;             // G side, last record: the subject's Z rows, zColsTotal doubles a row

  // ---- Data pass: where the coordinates come from
  int32_t* coordNumbers;     // SP, last record: the coordinate variables (data-set numbers or computed codes)

  // ---- G side, SP, last record: the coordinates of the block's columns
  // (zColsTotal rows of coordinateCount values) collected from the data by
  // CheckGCoords; null until then (the builders then read coords)
  double* levelCoords;
};
typedef TvlRandomEffect TvlRandEffect;

// The printing requests of the RANDOM statements. A subject list holds its
// count, then the 0-based subject numbers in ascending order.
struct TvlPrintRequests {
  int16_t g, gc, gci, gcorr, gi;
  int16_t v, vc, vci, vcorr, vi;
  int32_t* vList[5];         // V, VC, VCI, VCORR, VI
};

// The models the RANDOM statements fill, with their counts of statements.
struct TvlRandomModels {
  LevelizeModel* side[2];    // G side, R side
  LevelizeModel* subjects;
  LevelizeModel* groups;
};

// Adds one RANDOM statement's records. side 0 G, 1 R; number counts the
// statement within its side and among all RANDOM statements, from 1.
void REffects(TvlProcState* s, TvlRandomModels* models, ParsedStatement* statement, int32_t sideNumber,
              int32_t number, int32_t side);
// Merges one statement's printing requests (on its last record).
void RandPrint(TvlProcState* s, const TvlRandomEffect* record, const ParsedStatement* statement);
// Merges the subject numbers of list slot k of the statement into *list.
void SortList(const ParsedStatement* statement, int32_t k, int32_t** list);
// A statement is R-side when it has the RESIDUAL option or a residual item.
bool tvlIsRSide(const ParsedStatement* statement);
