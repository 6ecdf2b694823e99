// The RANDOM statements: one random-effect record per listed effect (or one
// implicit residual record), their covariance structures, the subject and
// group effects, the smoother settings and the printing requests.
#pragma once
#include <cstdint>

#include "smoothers/tvl_smooth_records.h"

struct TvlProcState;
struct ParsedStatement;
struct LevelizeModel;
struct LevelizeEffect;
struct QorDataSet;

// Covariance-structure codes of TYPE=.
enum TvlCovStructCode : int32_t {
  TVL_COV_VC = 1, TVL_COV_CS = 2, TVL_COV_UN = 3, TVL_COV_AR = 4, TVL_COV_ARH = 5, TVL_COV_TOEP = 6,
  TVL_COV_SP = 7, TVL_COV_ARMA = 13, TVL_COV_FA = 14, TVL_COV_LIN = 15, TVL_COV_HF = 16,
  TVL_COV_CSH = 17, TVL_COV_TOEPH = 18, TVL_COV_ARMAH = 19, TVL_COV_ANTE = 20, TVL_COV_UNR = 21,
  TVL_COV_UN_AR = 22, TVL_COV_UN_CS = 23, TVL_COV_UN_UN = 24, TVL_COV_RSMOOTH = 25, TVL_COV_CHOL = 27,
  TVL_COV_PSPLINE = 28, TVL_COV_GANTE = 29,
};
enum : int32_t { TVL_FULL_ORDER = 2147483647 };

// The LIN structure's data.
struct TvlLinData {
  int32_t order;
  int32_t pad;
  QorDataSet* data;
  double* work;
};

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
  int32_t faVariant;         // FA 2147483647, FA0 0, FA1 1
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
};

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
