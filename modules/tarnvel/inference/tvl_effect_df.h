// The per-BY-group df record: what the df pass leaves for the tests, the
// contrasts and the estimates to choose their denominator df from, and what
// the tests of the fixed effects add to it (numerator and denominator df per
// effect, the between-within split). The output tables know it as the df
// record (TvlDfRecord).
#pragma once
#include <cstdint>

struct LevelizeModel;
struct LMatrix;

struct TvlEffectDf {
  double residualDf;          // N - rank of [X Z], never negative
  double* containmentDf;      // per random effect: the columns that add rank
  double* withinDf;           // per fixed effect: the between-within candidate
  int32_t* withinFlag;        // per fixed effect: varies inside some subject
  char* sweepStatus;          // status characters of the inference sweeps
  int32_t randomCount;
  int32_t effectCount;
  int64_t statusLength;
  // Written by the tests of the fixed effects, one entry per fixed effect.
  double betweenDf, withinSplitDf;  // the between-within split
  double* numDf;
  double* denDf;              // never negative; 0 with a missing marker while a
                              // Satterthwaite or Kenward-Roger df is to be computed
  double* approxMarker;       // missing: the df of the effect is computed per test
  double subjectCount;        // subjects the between-within split counts
  double fixedRank;           // rank of X
};
using TvlDfRecord = TvlEffectDf;

// The estimability record of the BY group: H and the sweep flags of the
// fixed-effect columns.
struct TvlSweepContext {
  LevelizeModel* model;
  double* H;                  // p x p by rows: column k the unit vector, or an aliased column's coefficients
  int32_t* swept;             // per column 1 swept, 0 aliased
  double tolerance;           // estimability tolerance
};

// The hypotheses of the tests of the fixed effects, and the L matrices of the
// statement whose coefficients a Coef table shows. The output tables know it
// as the tests record (TvlTestsRecord).
struct TvlTestSet {
  LMatrix** type[3];          // Type 1 to 3, one per fixed effect (null: not built)
  TvlSweepContext* sweep;
  LMatrix* statementFixed;    // the current statement's fixed part
  LMatrix* statementRandom;   // its random part, or null
  const char* title;          // the current statement's title text
  int32_t titleLength;        // 0: none
  int32_t effectCount;
};
using TvlTestsRecord = TvlTestSet;
