// The state record of one Norva step. The entry clears it and hands its
// address to nearly every routine of the procedure: the options read from the
// statements, the models and effect lists, the counts of the current BY group,
// the iteration state, the work arrays, the output and utility-file handles,
// and the bindings of the post-fit service, the threaded sweep and the LA
// environment. Per-group parts are rebuilt by every BY group.
//
// The stages built later know several fields under other names; the names
// here are the ones to use, the others are aliases:
//
//   alias                     field here
//   likelihoodForm            fitForm
//   likelihoodPath            fitForm
//   ddfmMethod                ddfMethod
//   stepRc                    stepReturnCode
//   seqState                  iterState
//   methodCode                estMethod
//   profileMode               residualMethod
//   cpuCount                  threadCount
//   hkswpMinOrder             threadedSweepMin
//   sweepTol                  singularTol
//   cholTol                   singcholTol
//   oskBridge                 oskContext
//   obsUsed                   nObsUsed
//   obsRead                   nObsRead
//   byGroup                   byGroupNumber
//   convFlag                  converged
//   laEnvironment             laEnv
//   hkswpExtension            sweepExtension
//   hkswpSettings             sweepSettings
//   lev / levelizeHandle      levelizer
//   tableRecord               tableRec
//   covStruct / covBlocks     covStructs
//   nCov / covStructCount     nCovStructs
//   maternCache               maternWork (a MaternCache)
//   anisotropy                anisoWork (an AnisotropyRec)
//   zColCount                 nColsZ
//   classTextWidth            classColWidth
//   classValueText            classText
//   classValueNumber          classNum
//   scoringIters              scoringMaxIter
//   gdataSet                  gdata
//   inputData                 levelizer (its source record, nrvInputDataSet)
//
// Subsystems that own a group of fields add them in their block below, under
// the group's heading, and add their aliases to this table.
#pragma once
#include <cstdint>

#include "qor/hkswp.h"
#include "qor/mempool.h"
#include "state/nrv_cov_struct.h"
#include "state/nrv_df_record.h"
#include "state/nrv_levelizer.h"
#include "state/subject_effect_list.h"

struct OskContext;
struct NrvTableRec;
struct NrvPlotRequest;
struct NrvInfluenceRequest;
struct LevelizeModel;

struct HKPool;
struct LinearAlgebraEnv;
typedef LinearAlgebraEnv LAEnv;  // the LA environment of the numerics library
struct HkswpExtension;
struct QorDataSet;

// The host's variable listing of the input data set.
struct NrvDataSetVarInfo {
  void* listing;
  int32_t count;
  int32_t pad;
};

struct NrvContext {
  // ---- Run control and options of the procedure statement
  int32_t fitForm;               // 1 no REPEATED; 2 REPEATED and RANDOM; 0 REPEATED only
  int32_t byGroupNumber;         // current BY group, from 1
  int32_t clOption;              // CL: 0, 1 CL, 2 CL=WALD
  int32_t covTestOption;         // COVTEST: 0, 1, 2 WALD
  int32_t convCriterion;         // 0 CONVF, 1 CONVG, 2 CONVH
  int32_t ddfMethod;             // 0 containment, 1 between-within, 2 Satterthwaite, 3 residual, 4 KR, 5 KR2
  int32_t residualMethod;        // of the current group: 2 profiled, 1 a parameter, 0, 3 moments
  int32_t residualMethodOption;  // as the statements give it
  int32_t localWeightMode;       // REPEATED LOCALW 1, NONLOCALW 2
  int32_t maxIter;
  int32_t maxSubIter;
  int32_t maxFormatWidth;        // largest formatted width of the CLASS variables
  int32_t estMethod;             // 0 REML (also MIVQUE0), 1 ML, 3, 4, 5 TYPE1, TYPE2, TYPE3
  int32_t methodOption;          // METHOD= as given (0 to 5)
  int32_t levelOrder;            // ORDER= 1 DATA, 2 FORMATTED, 3 FREQ, 4 INTERNAL
  int32_t havePrior;
  int32_t stepReturnCode;
  int32_t iterState;             // negative: reload the subject first
  int32_t converged;
  int32_t technique;
  int32_t truncateLength;        // CLASS TRUNCATE: -1 none, 0 without a value, n
  int32_t pad0;
  // Print subject lists of the RANDOM and REPEATED matrix displays.
  void* rPrintSubjects;
  void* rcPrintSubjects;
  void* rciPrintSubjects;
  void* rcorrPrintSubjects;
  void* riPrintSubjects;
  void* vPrintSubjects;
  void* vcPrintSubjects;
  void* vciPrintSubjects;
  void* vcorrPrintSubjects;
  void* viPrintSubjects;
  int32_t threadCount;
  int32_t threadedSweepMin;
  int32_t threadedCholMin;
  int32_t pad1;
  NrvDataSetVarInfo dataSetVarInfo;
  int64_t maxFunc;
  int64_t simSeed;               // seed of simulation-based adjustments
  int64_t priorSeed;             // seed of the PRIOR sampling
  double alpha;
  double modelAlpha;
  double randomAlpha;
  double convTol;
  double singularTol;
  double singcholTol;
  double singresTol;
  double zetaTol;

  // ---- Option flags (1 = on)
  int16_t absoluteConv, allowTypeUn, anovaF, anovaFr, influenceStatus, modelChisq, modelCL,
      randomCL, purged, contrastRandom, covParmsConstrained, fullX, hlmOption, hlpsOption, haveId,
      influenceRequested, iterate, localVariance, extraResidual, extraResidualOption, mivque0,
      haveModRes, noFullZ, noTests, logDetH, localPom, printAll, printAsyCov, printAsyCorr,
      haveContrast, printDerivatives, printGMatrix, printGC, printGCI, printGCIU, printGCorr,
      printGI, printGIU, printIC, printModelInfo, printIntercept, printIterations, iterDetails,
      printPLik, localVar, haveLsmeans, lsmAt, printMmeq, printMmeqSol, pNumDer, printOther,
      ordinaryOption, haveOutp, haveOutpm, printR, printRatio, printRC, printRCI, printRCIR,
      printRCIY, printRCorr, printRI, printRIR, printRIY, printRDiag, lComponents, printSolution,
      printRandomSolution, htype1, printE1, htype2, printE2, htype3, printE3, logNote, printV,
      printVC, printVCI, vciry, vciy, printVCorr, printVI, vir, viy, vdiag, printCovBI, printCovB,
      printCorrB, rationalOption, printRatios, residualOption, empirical, seqOption, sparseOption,
      startValueMoments, sscp, noBound, uniqueNames, haveWeight, noThreads, ranksOption;
  // Flags of the levelization and the covariance descriptors.
  int16_t gDiagonal, noRandomVc, gNonlinear, rNonlinear, fullRandomForm, hlmAllowed, haveCovStructs;
  int16_t noClassPrint;          // NOCLPRINT: 0, 1 all, 2 with a limit
  int16_t pad2;
  int32_t noClassPrintLimit;     // NOCLPRINT=n
  // Flags of the data pass.
  int16_t bySubject, keepMissingResponse, skipRawReload, needDerivs;
  int16_t haveRepeated;          // a REPEATED statement was written or synthesized
  int16_t stageMissingLogged;    // the "stage not available" message was logged
  int16_t pad4[2];

  // ---- Statement and binding fields
  char* currentStatementName;    // 6 bytes: first five letters of MODEL, RANDOM or REPEATED being parsed
  OskContext* oskContext;        // post-fit service bridge, or null
  HkswpExtension* sweepExtension;// threaded sweep extension, or null
  HkswpSettings sweepSettings;
  LAEnv* laEnv;                  // LA environment of the current BY group, or null
  int32_t currentSubject;
  int32_t ddfCount;
  double* ddfValues;             // MODEL DDF=
  int32_t lowerBoundCount;
  int32_t upperBoundCount;
  double* lowerBounds;           // PARMS LOWERB=
  double* upperBounds;           // PARMS UPPERB=
  int32_t randomStatementCount;
  int32_t typeMethod;            // METHOD=TYPE1, TYPE2, TYPE3 as 1, 2, 3
  NrvDfRecord* dfRecord;
  NrvInfluenceRequest* influenceReq;
  double pomDerStep;
  double pomTol;
  void* randomCoordVars;
  void* repeatedCoordVars;
  NrvLevelizer levelizer;        // the input reader and the fixed-effects model between calls
  LevelizeModel* randomModel;
  LevelizeModel* repeatedModel;
  LevelizeModel* localAddModel;
  LevelizeModel* localExpModel;
  LevelizeModel* localQuadModel;
  NrvPlotRequest* plotRequest;   // graph requests, or null
  SubjectEffectList* randomSubjects;
  SubjectEffectList* repeatedSubjects;
  SubjectEffectList* randomGroups;
  SubjectEffectList* repeatedGroups;
  NrvTableRec* tableRec;
  QorDataSet* gdata;
  QorDataSet* bdata;
  QorDataSet* randomLdata;
  QorDataSet* repeatedLdata;
  QorDataSet* pomData;
  QorDataSet* outpData;
  QorDataSet* outpmData;
  QorDataSet* randomLdataWork;
  HKPool* workPool;
  HKPool* workPool2;
  void* utData;
  void* utRaw;
  void* utObs;
  int32_t utObsRecordLength;     // 8
  int32_t byVarCount;
  int32_t idVarCount;
  int32_t pad3;
  int32_t* byVars;
  int32_t* idVars;
  void* modResVars;              // MODEL MODRES$= variables
  int64_t nextStoragePosition;   // next UTDATA position to reload
  MemPool* stepPool;            // the step's pool

  // ---- Levelization and covariance descriptors
  MemPool* groupPool;
  int32_t nObsRead;
  int32_t nFixedColumns;
  int32_t nRandomStructs;
  int32_t nRepeatedStructs;
  int32_t nCovStructs;
  int32_t nameWidth;
  NrvCovStruct* covStructs;
  char* nameBuf;
  char* subjectNameBuf;
  char* groupNameBuf;
  double* randomSubjectKeys;
  double* randomGroupKeys;
  double* repeatedSubjectKeys;
  double* repeatedGroupKeys;
  void* maternWork;
  void* anisoWork;

  // ---- Parameter and level names (the table helpers bind these)
  char* classText;               // per CLASS variable: classColWidth bytes of level text
  double* classNum;              // per CLASS variable: the numeric level, missing otherwise
  int32_t classColWidth;
  int32_t maxSubjectLabelLen;
  int32_t maxGroupLabelLen;
  int32_t pad5;

  // Column state of the name builders (nrvnamx) and the widest labels.
  int32_t *classLen, *classMaxFixed, *classMaxAll, *classMaxRandom;
  int32_t *subjectLevel, *subjectChanged;  // per RANDOM SUBJECT= entry
  int32_t maxFixedNameLen, maxRandomNameLen, maxParmNameLen, depNameLen;
  int16_t iterActive;            // the covariance parameters are estimated by iteration
  int16_t anovaFPass;            // the ANOVAF computation re-evaluates a subject
  double residualVariance;       // the profiled residual variance
  double* rFullMatrix;           // packed covariance of all observations of the subject
  double* solutionCov;           // packed covariance of the fixed effects (its inverse, order p + 1, at stage 2)
  int16_t mmeFinalForm;          // the fixed-effect solution lives in the swept mixed-model equations
  int16_t pad9[3];

  // ---- Covariance structures and their matrices
  double* theta;                 // covariance parameters, covParmCount of them
  int32_t covParmCount;
  int32_t weightCount;           // nonzero when the observations carry weights
  int32_t weightMode;            // local models: 0 unweighted, 1 divide by w, else multiply
  int32_t linRDim;               // dimension of the R-side LIN matrices
  double residVarMin;            // floor of variances under a square root
  double* subjWeights;           // weight per data row of the loaded subjects
  double* pomMeans;              // POM: mean per data row of the loaded subjects
  double** linMatrices;          // RANDOM LIN(q): per set, q packed matrices back to back
  double* linRMatrices;          // REPEATED LIN(q): q packed matrices back to back
  double* powaLogs;              // SP(POWA): ln|rho_c| per coordinate (DBL_MAX: rho_c is 0)
  int16_t mivque0Pending;        // MIVQUE0 start: FA0(q) with q = dim evaluates as UN
  int16_t covCacheStale;         // new parameter vector: every kernel cache is out of date
  int16_t maternStale;           // the Matern cache is out of date
  int16_t anisoStale;            // the anisotropy forms are out of date
  int16_t rLocal;                // R has a local part (an identity on the diagonal)
  int16_t unstructObsIndex;      // only structure an unbanded UN, no parameter held
  int16_t accumulateLike;        // with unstructObsIndex: R is still weight-scaled
  int16_t fisherScoring;         // scoring iterations: no second derivatives
  int32_t curBlock;              // R block of the current subject
  int32_t blockCount;            // R blocks of the current subject
  int32_t subjectSize;           // observations of the current subject
  int32_t* blockSizes;           // observations per R block of the subject
  double* blockV;                // packed R block, or V of the subject
  int64_t blockVCap;             // doubles in blockV
  double* blockDeriv2;           // packed second-derivative block of R
  char* derivZero;               // per parameter: the last dR block was all zero
  int32_t threadCholMin;         // smallest order factored by the threaded Cholesky
  int32_t gMatrixForm;           // gMatrix holds 0 G, 1 its root, 2 its inverse, 3 inverse root, 4 correlations, -1 rescaled
  double* gMatrix;               // G packed over nColsZ rows, or its diagonal with gDiagonal
  int64_t gPackedSize;           // nColsZ(nColsZ+1)/2
  double* subjZ;                 // Z rows of the current subject, subjectSize rows of nColsZ
  double* blockR;                // packed R of the whole subject while V is assembled
  int64_t blockRCap;             // doubles in blockR
  HKPool* workAlloc;             // allocator of blockV; workPool when null
  double* gdataCache;            // G as read from GDATA=, before rescaling; null until the first read
  double sigma2;                 // residual variance
  double logDetG;                // log det G of the last nrvgi
  double linGLogDet;             // log det of the coefficient matrix of a single G-side LIN(1)
  double* linGInverse;           // its inverse, packed
  char* gPivotFlags;             // per row of G: '1' swept, '0' not
  int32_t* gRootExtent;          // per row of G's root: 1 in VC blocks, else the 1-based row
  double* mmeRow;                // work row of nColsZ doubles
  double* gDeriv;                // dG, packed (gPackedSize)
  double* gDeriv2;               // d2G, packed; also n x n work of the products
  double* gDerivWork;            // dG of the product routines
  int16_t gdataRelative;         // GDATA= values are relative to the residual variance
  int16_t gUnscaled;             // GDATA= G wanted without the residual-variance rescaling
  int16_t mmePerSubject;         // mixed model equations solved subject by subject
  int16_t gPosDef;               // nrvgi found G positive definite
  int16_t gSingular;             // nrvgi found G singular

  // ---- Data pass
  int32_t nObsUsed;
  int32_t nSubjects;
  int32_t nColsZ;
  int32_t recordWidth;
  int64_t mmeyPackedSize;
  // Dimensions the data pass derives (the work memory sizes its areas with them).
  int32_t nColsXY, nColsXZ, nColsXZY, nColsMme, nColsMmeY;
  int32_t nCovParms, nCovParmsAll;
  int32_t maxObsPerSubject, maxRespObsPerRSubject, maxObsPerRSubject, maxIncompletePerRSubject;
  int32_t maxSubjectBlocks, outerSubjectIndex;
  int32_t nRIndexValues, nGCoordValues, nRCoordValues;  // UTDATA sections
  int16_t rSubjectNested, globalCrossprod, needFullMme, fullMmeBySubject, fullMmePlots;
  int16_t subjectVPath, subjectMmePath, scoringExpected;
  int64_t xpxPackedSize, xyPackedSize, mmePackedSize, crossprodPackedSize;
  int64_t fullMmePackedSize, fullMmeyPackedSize;
  int64_t sparseLength;
  uint8_t* obsExcluded;          // per storage position: 1 not used, 2 deleted for a refit
  int32_t** nestedLevelMaps;     // per RANDOM SUBJECT= entry: rank of each level in its outer subject
  double* rowBuffer;             // one UTDATA record
  double* crossprod;             // packed [X Z y]'W[X Z y] of the group or of the current subject
  double auxWeightedSquares;     // sum of w*a*a of the MODRES value a
  double* valueRow;              // the accumulation row [X Z y] of one observation
  double* mmeAssembled;          // the starting matrix of the fit (crossprodPackedSize)
  double* crossprodCopy;         // the group's crossproducts kept for refits
  int32_t currentCrossSubject;   // subject whose UTRAW record is in crossprod
  int32_t pad10;

  // ---- Subject reload
  int32_t* obsMissingCounts;     // per UTDATA position read: running count of unusable observations
  int32_t nObsLoaded;
  int32_t nBlocks;               // REPEATED-subject blocks of the loaded subject
  int32_t currentRSubject;
  int32_t pad6;

  // ---- Work memory of the fit
  double* asyCovParms;
  int64_t covParmPackedSize, covParmWorkSize, rPackedSize, rBlockSize;
  int32_t nResidualParms, empiricalCount;
  int16_t needDerivs2, derivAreas;
  int16_t pad7[2];
  int32_t* parmSide;             // per covariance parameter: 1 residual side, 0 G side
  uint8_t *parmHeld, *parmMarkA, *parmMarkB, *parmMarkC, *fixedMark, *markBytes;
  double *covHessStore, *covHessTail, *covGrad, *covGradB, *covGradC, *covHess, *covHessB, *covHessC;
  double *betaDerivWork, *optWork, *xpxDerivWork, *covParmPackedWork, *covParmSquare, *optWorkB;
  int32_t* optIntWork;
  double *sweepMatrix, *sweepMatrixB, *fixedVec, *covParmVec, *covParmVecPrev, *mmeMatrix, *empiricalWork;
  int32_t *blockUsedCounts, *blockMissingCounts, *parmScaleFlags, *intWork;
  double *coordWork, *optLower, *optUpper;
  // Per-subject areas.
  double *xRows, *zRows, *yValues, *yValuesB, *weights, *modResValues, *pomCoefficients, *pomProducts;
  double *rBlock, *xRowsB, *rBlockPair, *rBlockPairB, *weightsB, *rVec, *rXWork, *rDerivWork, *rDerivVec;
  double *rDeriv2Work, *rSquare, *zrWork, *zrWorkB, *xrWork, *vecWorkA, *gSquare, *fixedPackedWork;
  // G-side areas.
  double *gDerivA, *gDerivB, *gWork, *zWork, *gVecWork, *mmeTail, *subjGBlocks, *subjXZBlocks;
  double *zVec, *xzWork, *xzWorkB, *gVecWork2, *xxWork, *zzWork, *gStructWork, *rParmZ, *rParmG, *rParmXZ;
  double* bdataWork;

  // ---- Estimation control (the optimizer control record goes here)
  double scoringMaxIter;         // SCORING=, -1 without a value
  int32_t iteration;             // convergence tests done
  int16_t hessianPosDef;         // the final Hessian is positive definite

  // ---- Results handed to the post-fit service
  double* effectMeans;
  double* covariateMeans;
  double* covariateMeansResp;
  double weightedResponseMean;
  double* xpxInverse;
  double* denDf;
  void* hermite;                 // a record whose first word is its matrix
};
