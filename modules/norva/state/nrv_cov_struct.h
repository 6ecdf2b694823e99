// One covariance block of a Norva model. The descriptors of a BY group form
// one array in the state record: the RANDOM blocks (statement after
// statement, block after block, GROUP level after GROUP level), then the
// REPEATED blocks, then one local-ADD block per column of the local ADD model,
// then the local EXP block, then the local QUAD block.
//
// The covariance code knows several fields under other names:
//
//   alias                     field here
//   structCode                code
//   structOrder               order
//   structDim                 dim
//   parmCount                 nParms
//   hasVarParm                hasVariance
//   rSide                     residualSide
//   faDiagCount               faKind
//   kronDimA / kronDimB       dimA / dimB
//   coordCount                nCoords
//   spaceData                 coordValues
//   rowPresent / rowPosition  obsPresent / obsIndex
//   learRange                 learWork
//   subjectBlocks             blockSubjects
//   gColumns                  nColumns
#pragma once
#include <cstdint>

struct NrvCovStruct {
  int32_t groupEntry;      // entry in the kind's GROUP= list, -1 without GROUP=
  int32_t groupEffect;     // that entry's effect, -1 without GROUP=
  int32_t groupLevel;      // GROUP level (0-based) of this block; 0 without GROUP=
  int32_t statementNo;     // statement among those of its kind; 1 for local blocks
  int32_t blockSubjects;   // subjects of the RANDOM SUBJECT= entry, else 1
  int32_t nEffects;        // effects in `effects`
  int32_t nCoords;         // SP: coordinate variables
  int32_t dim;             // block dimension
  int32_t dimA;            // direct products: levels of the first effect
  int32_t dimB;            // direct products: levels of the second effect
  int32_t nColumns;        // RANDOM: random-effect columns, dim x blockSubjects
  int32_t nParms;          // covariance parameters of the block
  int32_t statementIndex;  // = statementNo for RANDOM and REPEATED; 0 for local blocks
  int32_t order;           // band, FA/LIN order or SP sub-type; NRV_UNBANDED = no band
  int32_t parmOffset;      // first parameter in the covariance-parameter vector
  int32_t subjectEntry;    // entry in the kind's SUBJECT= list, -1 without SUBJECT=
  int32_t code;            // structure code (NrvCovCode)
  int32_t faKind;          // FA: diagonal parameters (NRV_UNBANDED until sized), FA0 0, FA1 1
  int32_t* effects;        // nEffects indexes into the kind's model (workPool)
  int32_t* obsPresent;     // residual side: 1 when the loaded observation is in the block
  int32_t* obsIndex;       // residual side: row in the block, -1 when not in it
  double* coordValues;     // SP and local blocks: coordinate or local-effect values
  int16_t hasContinuous;   // an effect has continuous variables, or is "Residual"
  int16_t isResidualEffect;// REPEATED block on the effect named "Residual"
  int16_t residualSide;    // 1 REPEATED and local blocks, 0 RANDOM
  int16_t hasVariance;     // the structure carries its own overall variance
  int32_t subjectMatch;    // level the subject label last matched, -1 none
  double* learWork;        // LEAR: smallest and largest distance, else null

  // ---- Covariance structures and their matrices
  int32_t dataStride;      // local models: columns per data row of coordValues (1 for ADD)
  int32_t linIndex;        // RANDOM LIN(q): matrix set in the context's linMatrices
};

enum { NRV_UNBANDED = 2147483647, NRV_ORDER_NOT_GIVEN = -999 };

// Structure codes (TYPE= values of RANDOM and REPEATED).
enum NrvCovCode {
  NRV_COV_VC = 1, NRV_COV_CS = 2, NRV_COV_UN = 3, NRV_COV_AR1 = 4, NRV_COV_ARH1 = 5,
  NRV_COV_TOEP = 6, NRV_COV_SP = 7, NRV_COV_LOCAL_ADD = 8, NRV_COV_LOCAL_EXP = 9,
  NRV_COV_POM = 10, NRV_COV_LOCAL_QUAD = 11, NRV_COV_UNUSED12 = 12, NRV_COV_ARMA11 = 13,
  NRV_COV_FA = 14, NRV_COV_LIN = 15, NRV_COV_HF = 16, NRV_COV_CSH = 17, NRV_COV_TOEPH = 18,
  NRV_COV_ARMAH11 = 19, NRV_COV_ANTE1 = 20, NRV_COV_UNR = 21, NRV_COV_UN_AR1 = 22,
  NRV_COV_UN_CS = 23, NRV_COV_UN_UN = 24,
  // As the grammar stores the factor-analytic variants.
  NRV_COV_FA0_GIVEN = -14, NRV_COV_FA1_GIVEN = -13,
};

// SP sub-types (the `order` of code 7).
enum NrvSpatialType {
  NRV_SP_POW = 1, NRV_SP_SPH = 2, NRV_SP_EXP = 3, NRV_SP_GAU = 4, NRV_SP_LIN = 5,
  NRV_SP_LINL = 6, NRV_SP_LINP = 7, NRV_SP_POWA = 8, NRV_SP_EXPA = 9, NRV_SP_MATERN = 10,
  NRV_SP_MATHSW = 11, NRV_SP_LEAR = 12, NRV_SP_EXPGA = 13, NRV_SP_GAUGA = 14, NRV_SP_SPHGA = 15,
};

// Structures whose covariance is not linear in the parameters.
inline bool nrvCovIsNonlinear(int code) {
  switch (code) {
    case 4: case 5: case 7: case 13: case 14: case 17: case 18: case 19: case 20: case 21:
    case 22: case 23: case 24:
      return true;
    default:
      return false;
  }
}
// Structures linear in their parameters.
inline bool nrvCovIsLinear(int code) {
  return code == 1 || code == 2 || code == 3 || code == 6 || code == 15 || code == 16;
}
