// The request of one multiple-comparison adjustment. The caller zeroes it,
// fills the input fields, calls zmclsm and reads the output fields; the t
// kernels and the lines display read it too. The comparison record is what
// the adjustment fills per comparison, the linear-function record what the t
// kernels use to form an estimate from the parameters.
//
// Other names the callers use for the fields:
//   estimateCount  k, the number of LS-means or estimate rows
//   method         ADJUST= code: 0 own method (Tukey, Dunnett, Nelson), -1
//                  Bonferroni, -2 Sidak, -3 SMM (GT2), -4 Scheffe, -5 simulate,
//                  -6 none
//   family         comparison type: -1 all pairs, -2 control, -3/-4 one-sided
//                  control (CONTROLU / CONTROLL), -5 against the average (ANOM),
//                  -6 the estimates themselves
//   stepdown*      STEPDOWN(TYPE=, REPORT, NLOGICAL=, ..., MAXTIME=)
//   seed, accuracy, eps, sampleOption, details, cvadjust, timeIncrement
//                  SIMULATE(SEED=, ACC=, EPS=, NSAMP=, REPORT, CVADJUST, TIMEINC=)
//   dfPerComparison  the ADJDFE=ROW array of degrees of freedom
#pragma once
#include <cstdint>

struct MemPool;
struct McLinearInfo;

// Nine words per comparison.
struct McComparisonRecord {
  double t;            // word 0: t statistic (missing until formed)
  double lower;        // word 1: lower confidence limit
  double estimate;     // word 2
  double reserved3;    // word 3
  double upper;        // word 4: upper confidence limit
  double stdErr;       // word 5
  double adjustedP;    // word 6
  int32_t estimable;   // word 7, low half
  int32_t pad7;
  double reserved8;    // word 8
};
static_assert(sizeof(McComparisonRecord) == 72, "nine words per comparison");

struct McRequest {
  int32_t logDetails;          // 1
  int32_t estimateCount;       // 2  k
  int32_t simulationWord;      // 3
  int32_t method;              // 4
  int32_t family;              // 5  in/out
  int32_t familyWord;          // 6
  double* stepdownRows;        // 7  one coefficient row per comparison
  int32_t stepdownRowWidth;    // 8  in/out
  int32_t equalWeights;        // 9
  char sidedness;              // 10 'B', 'L', 'U'; in/out
  int32_t stepdownType;        // 11 2 LOGICAL, 1 FREE
  int32_t stepdownReport;      // 12
  int32_t stepdownLogical;     // 13 -1 when not given
  int32_t stepdownOption1;     // 14
  int32_t stepdownOption2;     // 15
  int32_t stepdownMaxTime;     // 16
  int32_t controlLevel;        // 17
  double df;                   // 18 missing = infinite
  double* dfPerComparison;     // 19 non-NULL: one critical value per comparison
  double* covariance;          // 20 packed k(k+1)/2
  double* averageWeights;      // 21
  double alpha;                // 22
  MemPool* resultPool;         // 23 NULL = session pool
  MemPool* kernelPool;         // 24
  double seed;                 // 25 in/out
  double accuracy;             // 26 in/out
  double eps;                  // 27 in/out
  double sampleOption;         // 28 NSAMP=, in/out
  int32_t details;             // 29
  int32_t controlVariates;     // 30 in/out
  int32_t simulationOption2;   // 31
  int32_t timeIncrement;       // 32
  double* estimates;           // 33
  double scale;                // 34
  double criticalValue;        // 35 out
  double* criticalValues;      // 36 out
  int32_t correlationClass;    // 37 out
  int32_t exact;               // 38 out
  char methodLabel[12];        // 39 out, blank-padded
  int32_t comparisonCount;     // 40 out
  double* adjustedP;           // 41 out
  void* outputObject;          // 42
  int32_t simulationOption4;   // 43
  double sampleSize;           // 44 out
  int64_t simulationOption5;   // 45 in/out
  int32_t extraQuantileCount;  // 46
  double* extraQuantiles;      // 47
  int32_t* comparisonFlags;    // 48
  McLinearInfo* linear;        // 49
  McComparisonRecord* comparisons;  // 50
  McComparisonRecord* current;      // 51
  int32_t threaded;            // 52 in/out
  int32_t status;              // 53 0, 4 or 1012
};

// Coefficient rows and parameter covariance of the estimates.
struct McLinearInfo {
  int64_t parameterCount;      // p
  int64_t rank;                // r: length used when a mask is given
  int32_t testKind;            // 0 dense H, 1 row list (and upper-by-rows covariance)
  double tolerance;            // 0 becomes 1e-4 (stored back)
  double* rows;                // k rows of p
  double* covariance;          // kind 1: upper triangle by rows over r; else packed over p
  double* estimates;           // parameter estimates (r or p)
  double* averageRow;          // p, scratch of the average kernel
  int32_t* mask;               // per parameter, non-zero = kept; may be NULL
  void* estimability;          // kind 0: double[p*p] by rows; kind 1: double*[p]; NULL = no test
  double* work;                // p
};
