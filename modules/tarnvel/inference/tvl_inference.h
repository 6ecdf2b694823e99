// The inference record: every test and estimate of a linear combination of
// the fixed effects goes through one, owned by its caller, initialised by
// tvllini and reused row after row. The record owns nothing: L, the output
// arrays and the work of the sweep belong to the caller, the solution and
// the covariances to the state, the derivative matrices and work areas to
// the df-support record (TvlKrSatInfo).
#pragma once
#include <cstdint>

struct TvlProcState;

struct TvlInference {
  int32_t rowCount;          // k, rows of L; 0: nothing to test
  int32_t fixedCount;        // p, columns of X
  int32_t fixedRandomCount;  // p plus the random-effect columns
  int32_t pad0;
  double* lRows;             // L, k rows of p
  union {
    double* solutionCov;     // packed covariance C of solution
    double* covariance;      // (the hand-over's name)
  };
  union {
    double* solution;        // b
    double* estimates;       // (the hand-over's name)
  };
  void* callerMatrix;
  int16_t anovaRequested;
  int16_t pad1[3];
  double anovaNumDf, anovaDenDf, anovaQuadForm, anovaF, anovaProbF, anovaProbChiSq;
  int16_t tMode;
  int16_t zMode;
  int16_t chiSqRequested;
  int16_t limitsRequested;
  int32_t dfMethod;          // 0 none, 1 Kenward-Roger, 2 Satterthwaite
  int32_t covParmCount;      // m
  int64_t krAreaSize;        // n(n+1)/2 doubles: the first packed area of packedWork
  double* covParmCov;        // W, packed m x m
  double** covDerivatives;   // D_1..D_m, packed p x p
  double** covSecondDerivatives;
  double* denseWork;         // p x p
  double* packedWork;        // krAreaSize doubles, then a packed p x p matrix
  double* gradientWork;      // m doubles
  double* modelCov;          // the covariance before the Kenward-Roger adjustment
  int32_t testSide;          // -1 lower-tailed, 0 two-sided, 1 upper-tailed
  int32_t limitSide;
  union {
    double maxDf;            // largest admissible denominator df (residual df)
    double residualDf;       // (the hand-over's name)
  };
  int64_t statusCapacity;
  char* sweepStatus;
  double numDf;
  double denDf;
  double alpha;
  double fScale;             // scale of F (Kenward-Roger); 0 none
  double tolerance;
  double varianceFloor;      // a single row's variance at or below it is none (0: tolerance)
  double* sweepWork;         // 2k doubles
  void* callerWork1;
  void* callerWork2;
  double* estimatesOut;      // k doubles: L b
  double* varianceOut;       // k(k+1)/2 doubles: packed L C L'
  double estimate;
  union {
    double meanEstimate;
    double mean;             // (the mean-scale mapping's name)
  };
  double stdErr, meanStdErr;
  double chiSq, statistic, probStatistic, probChiSq;
  double lower, meanLower, upper, meanUpper;
  // One estimate's mean-scale mapping (tvlmust) fills these.
  double meanDeriv;          // |d mean / d eta| at the estimate
  double meanVariance;       // variance function at the mean, over the weight
  double meanScaleRatio;     // sqrt(meanVariance) / meanDeriv, over sqrt(weight)
};

// W, the packed m x m covariance of the covariance parameters, is 0: every
// parameter is known (held), and the df of the fixed effects are infinite.
bool tvlCovParmsKnown(const double* W, int32_t m);

extern "C" {
int32_t tvllini(TvlProcState* state, TvlInference* record);
double Satterthwaite(TvlInference* record);
double KenwardRoger(TvlInference* record);
void tvllife(TvlInference* record, int32_t index);
void tvllif(TvlInference* record);
void tvllip(TvlInference* record);
}
