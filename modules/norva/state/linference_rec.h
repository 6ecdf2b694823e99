// The record of one inference for a linear combination of the estimates.
// nrvlini fills what every combination shares (covariances, estimates, the
// sparse factor, the df method, tolerances and work areas); the caller then
// describes one combination, sets its flags and calls nrvlife (one element of
// an estimate vector) or nrvlif (a coefficient matrix L). The results stay in
// the record, where the caller's table columns are bound to them.
//
// Other names of the fields:
//
//   alias               field here
//   lLength             columnCount
//   lRows               lMatrix
//   covB / covariance   covMatrix
//   solution            estimates
//   anovaF              anovaFRequested
//   tForm               tTest
//   chiSq (flag)        chiSqRequested
//   clFlag              clRequested
//   ordinates           ordinatesRequested
//   multivariateForm    hlTest
//   hlpsForm            hlPillaiSamson
//   repeatedDim         hlDimension
//   errorDf             hlErrorDf
//   ddfMode             dfMethod
//   derParmCount        covParmUsed
//   derMatrixLen        workCapacity
//   derMatrices         derivMatrices
//   krWorkArea          krWork
//   krBaseCovb          krBaseCov
//   sidedness           tails
//   dfCap               dfUpperBound
//   fScale              statScale
//   zeroTol             singularTol
//   chiSqValue          chiSq
//   fValue              statValue
//   probF               probStat
//   lower, upper        lowerLimit, upperLimit
//   ordF                ordStat
//   ordC                ordChiSq
#pragma once
#include <cstdint>

#include "qor/linalg/sweep.h"

struct NrvDfRecord;

struct LInferenceRec {
  int32_t rowCount;           // rows m of L; 0 reports everything missing
  int32_t columnCount;        // columns p of L, order of the covariance used
  int32_t mmeOrder;           // order of the mixed-model equations (sparse system)
  int32_t pad0;
  double* lMatrix;            // L, m x p row after row
  double* covMatrix;          // C, packed covariance of the estimates
  double* estimates;          // b
  double* mmeFactorValues;    // sparse factor of the mixed-model equations
  double* mmeWork;            // n doubles for the sparse solves
  int64_t* mmeFactorIndex;
  int64_t* mmePermutation;
  int16_t sparseMme;
  int16_t anovaFRequested;
  int16_t pad1[2];
  double anovaNumDf;
  double anovaDenDf;
  double anovaQuadForm;       // b'Mb
  double anovaFValue;
  double anovaProbF;
  double anovaProbFInf;       // with infinite denominator df
  int16_t tTest;              // one row tested by t (nrvlife: t with denDf instead of z)
  int16_t chiSqRequested;
  int16_t clRequested;
  int16_t ordinatesRequested;
  int16_t hlTest;             // Hotelling-Lawley F approximation
  int16_t hlPillaiSamson;     // 1 Pillai-Samson, 0 McKeon
  int32_t hlDimension;        // t of the unstructured residual covariance
  double hlErrorDf;           // nu of the Hotelling-Lawley forms
  int32_t dfMethod;           // 0 given df, 1 Kenward-Roger, 2 Satterthwaite (z: variance component)
  int32_t covParmUsed;        // q
  int64_t workCapacity;       // doubles in the first part of krWork
  double* asyCovMatrix;       // W, packed q x q
  double** derivMatrices;     // q packed p x p matrices C P_k C
  NrvDfRecord* derivSource;   // their record, which may hold the leading rows only
  double* krWorkExtra;
  double* krWorkSquare;       // p x p dense work
  double* krWork;             // workCapacity doubles, then a packed p x p matrix
  double* krGradient;         // q doubles
  double* sparseQuadWork;
  double* krBaseCov;          // C before the Kenward-Roger adjustment, then work space
  double** sparseDerivValues;
  int64_t** sparseDerivIndex;
  int32_t tails;              // 0 two-sided, -1 lower, 1 upper
  int32_t dfUpperBound;
  int32_t statusCapacity;     // bytes in sweepStatus
  int32_t pad2;
  SweepStatus* sweepStatus;
  double numDf;
  double denDf;               // missing: infinite df
  double alpha;
  double statScale;           // factor of the t or F value, 0 for none
  double singularTol;
  double varianceTol;         // a variance of L b at or below it is zero (on the response's scale)
  double* sweepWork;          // 2m doubles
  double* estimateOut;        // L b (m values)
  double* varianceOut;        // L C L' packed (m x m)
  // Results.
  double estimate;
  double stdErr;
  double chiSq;
  double statValue;
  double probStat;
  double probChiSq;
  double lowerLimit;
  double upperLimit;
  double ordStat;
  double ordChiSq;
};
