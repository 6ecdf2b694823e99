// Records the statement parser creates for the step: the Laplace and
// quadrature control, the table-request flags, the response description, the
// odds-ratio request and the COVTEST tests.
#pragma once
#include <cstdint>

struct QorDataSet;

// The quadrature settings of METHOD=QUAD.
struct TvlQuadRecord {
  double tolerance;        // QTOL= (1e-4)
  int32_t factor;          // QFAC= (10)
  int32_t maxPoints;       // QMAX= (31)
  int32_t minPoints;       // QMIN= (1)
  int32_t points;          // QPOINTS= (0: chosen adaptively)
  int32_t initPl;          // INITPL= (0)
  int16_t check;           // QCHECK
  int16_t pad;
  int32_t work[4];         // work[0] is 3
  double* pointBuffer;     // INITPL= above 0
};

// The control of METHOD=LAPLACE and METHOD=QUAD.
struct LaplaceControl {
  char label[8];           // "LAPLACE" or "QUAD", used in messages
  double ebSubStepTol;     // EBSSTOL= (1e-8)
  double ebTol;            // EBTOL= (1.110223024625157e-12)
  double ebStepFraction;   // EBSSFRAC= (0.8)
  double ridge;            // RIDGEPARM= (1e-6)
  int32_t ebSubSteps;      // EBSUBSTEP= (20)
  int32_t ebSteps;         // EBSTEP= (50)
  int16_t dense;           // DENSE
  int16_t ebDetails;       // EBDETAILS
  int16_t singularG;       // SINGG
  int16_t dropGroups;      // 1; NODROPGR clears it
  int16_t predVar;         // PREDVAR
  int16_t fastQuad;        // FASTQUAD
  int16_t sharedSubjects;  // repeated SUBJECT= effects are refused (no option sets it)
  int16_t pad;
  TvlQuadRecord* quad;     // QUAD only
};

// Table requests of the statements (1 = requested).
struct TvlRequestFlags {
  int16_t contrastOrEstimate, lsmeans, lsmestimate, pnumder;
  int16_t solution, covb, covbDetails, covbi, corrb, intercept, chisq, clLimits;
  int16_t e1, e2, e3, eOrHtype, htype1, htype2, htype3;
  int16_t asycov, asycorr, gradient, hessian;
  int16_t oddsRatios;      // odds ratios in effect
  int16_t gMatrix, vMatrix;
  int16_t randomSolution, randomCl;
};

// The response as the statements describe it.
struct TvlResponseInfo {
  int32_t classIndex;      // among the CLASS variables; -1 when not a CLASS variable
  int32_t descending;
  double limits[2];        // +- sqrt(2^53)
  int32_t orderGiven;
  int32_t order;           // 1 DATA .. 4 INTERNAL; -2 absent
  int32_t event;           // -1 FIRST, -2 LAST or absent, -3 a quoted level
  int32_t reference;       // the same codes
  char eventText[80];      // blank-padded
  char referenceText[80];
  int32_t eventLength, referenceLength;
  int32_t optionApplied;
  int32_t kind;            // 1 generalized logit, 2 cumulative, 3 any other
  int32_t variable;        // variable number in the data set (0 computed)
  int32_t character;       // the response is a character variable
  char name[64];
  int32_t nameLength;
  int32_t trialsVariable;  // events/trials: the trials variable
};

// The odds-ratio request of the MODEL statement.
struct TvlOddsRatioRequest {
  int32_t unitCount, atCount;
  const int32_t* unitVariables;
  const double* units;
  const int32_t* atVariables;
  const double* atValues;
  int32_t diff;            // 1 ALL, 2 NONE, 3 LAST, 4 FIRST; 0 absent
  int32_t label;
  // Messages 747 and 748 (a UNITS or AT variable not in the model) are
  // written in the first BY group only.
  int32_t noted747, noted748;
};

// One COVTEST statement.
struct TvlCovTest {
  int32_t test;            // 0 default; 1 KTL/INDEP .. 9 GENERAL (the grammar's codes)
  int32_t restart;
  int32_t rowCount;
  int32_t valueCount;
  const double* values;    // GENERAL rows, or the value list
  const double* rowEnds;
  QorDataSet* testData;
  const char* label;
  // The refits' options and the user mixture of DF= and WGHT=.
  int16_t classical;
  int16_t tolGiven;
  int16_t maxIterGiven;
  int16_t valueColumns;     // PARMS: the restricted values as columns
  int16_t estimateColumns;  // EST: the restricted estimates as columns
  int16_t pad[3];
  double tolerance;
  double maxIter;
  int32_t dfCount;
  int32_t weightCount;
  const double* dfList;
  const double* weightList;
};

// The LSMEANS or LSMESTIMATE statements of the step.
struct TvlLsmRequest {
  int32_t count;
  int16_t hasAt;
  int16_t pad;
  struct ParsedStatement** statements;
  void** atSymbols;        // one list per statement, or null
};

// OUTDESIGN= and SUBGRADIENT= requests of the procedure statement.
struct TvlOutDesignRequest {
  QorDataSet* data;
  int16_t x, z;            // both on when neither is given
  int16_t noMiss, noVar, names;
  int16_t pad;
  const char* xPrefix;     // X= and Z= name prefixes, or null
  const char* zPrefix;
};
struct TvlSubGradientRequest {
  QorDataSet* data;
};
// EMPIRICAL=MBN settings: the correction's d and r and its small-sample
// factor (tvlmbn reads them).
struct TvlMbnRequest {
  double deltaBound;       // D= (2, at least 1)
  double phiFloor;         // R= (1, between 0 and 1)
  int16_t sampleFactor;    // on unless NODF
  int16_t pad[3];
};
