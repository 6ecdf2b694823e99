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
//   crossSubjectRandom        mmePerSubject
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
//   effectVariesWithinSubject effectWithinSubject
//   effectWithinDf            betweenEffectCounts (the data pass counts it; the df code reduces it)
//   nBetweenSubjects          bwSubjectCount
//   absoluteCrit              absoluteConv
//   anovaFRequested           anovaF
//   lInferenceExtraSwitch     anovaF
//   asyCorrRequested          printAsyCorr
//   asyCov                    asyCovParms
//   asyCovRequested           printAsyCov
//   bdataSet                  bdata
//   beta                      fixedSolution
//   blockCount                nBlocks
//   blockCursor               nextStoragePosition
//   blockSizes                blockUsedCounts
//   borderedPackedLen         xpxSize
//   byVarList                 byVars
//   chiSqRequested            modelChisq
//   cholSingularTol           singcholTol
//   convTolerance             convTol
//   corrbRequested            printCorrB
//   covParmCl                 clOption
//   covParmCount              nCovParms
//   covParmHeld               parmHeld
//   covParmOnRSide            parmSide
//   covParmRSide              parmSide
//   covParmScaleKind          profileScale
//   covParmTotal              nCovParmsAll
//   covMeansAll               covariateMeans
//   covMeansUsed              covariateMeansResp (the unweighted means follow under WEIGHT)
//   covb                      solutionCov
//   covbPackedLen             fixedCovSize
//   covbRequested             printCovB
//   curRBlock                 curBlock
//   debugDerivatives          printDerivatives
//   derivDebug                printDerivatives
//   dfDerivatives             dfRecord
//   e1Functions               printE1
//   e1Requested               printE1
//   e2Functions               printE2
//   e2Requested               printE2
//   e3Functions               printE3
//   e3Requested               printE3
//   estimatePresent           haveContrast (a CONTRAST or ESTIMATE statement)
//   effectDefaultDf           effectDenDf
//   denDf                     effectDenDf
//   effectiveN                nstar
//   empiricalMeat             empiricalXpx
//   estimableH                estimabilityRec
//   fitAbortCode              stopCode
//   fitComplete               outmMode
//   funcEvalLimit             maxFunc
//   groupList                 repeatedGroups (the REPEATED blocks' GROUP= levels)
//   groupEffectList           randomGroups
//   hessianPosDef             optHessianUsable (pdH of ConvergenceStatus)
//   residualQuadForm          p2 (y'Py of the pass)
//   grad1, grad2, grad3       gradTrace, gradQuad, gradReml (the same areas)
//   thirdPieces               remlTerm (grad3 and hess3 are added in)
//   noDiagGShortcut           noBound (a diagonal G alone does not select the mixed-model equations)
//   hess1, hess2, hess3       hessTrace, hessQuad, hessReml (the same areas)
//   mmePackedSize (with y)    mmeyPackedSize (mmePackedSize is without the response)
//   fixedColumnCount          nFixedColumns
//   fixedParmCount            nFixedColumns
//   gCholPrint                printGC
//   gCorrPrint                printGCorr
//   gHasSecondDeriv           gNonlinear
//   gInvCholPrint             printGCI
//   gInvPrint                 printGI
//   gIsDiagonal               gDiagonal
//   gPositiveDefinite         gPosDef
//   gPrint                    printGMatrix
//   graphRequests             plotRequest
//   hasWeights                haveWeight
//   heldFlags                 parmHeld
//   hessianPackedSize         hessSize
//   hlmTables                 hlmOption
//   hlpsTables                hlpsOption
//   icRequested               printIC
//   idStatement               haveId
//   idVarList                 idVars
//   inOptimizer               inRidgeOptimizer
//   influence                 influenceReq
//   iterCount                 iteration
//   iterative                 iterate
//   krSatInfo                 dfRecord
//   lComponentsRequested      lComponents
//   levelizeHandle            levelizer
//   localEffect, rLocal       extraResidual (R has a local part: an identity on the diagonal)
//   localWeightMode           weightMode (REPEATED LOCALW 1, NONLOCALW 2, else 0)
//   logDetHOption             logDetH
//   logDetOffset              logWeightSum (the data pass's sum of log w, subtracted from p1)
//   lsmeansPresent            haveLsmeans
//   maxSubjNobs               maxObsPerSubject
//   maxSubjectSize            maxObsPerSubject
//   mivque0Method             mivque0
//   mmeDim                    nColsMme
//   mmeOrder                  nColsMme
//   mmeOrderFullY             nColsMmeY
//   mmeqPrint                 printMmeq
//   mmeqRequested             printMmeq
//   mmeqSolPrint              printMmeqSol
//   mmeqSolRequested          printMmeqSol
//   momDf                     sourceDf
//   momQuadForms              emsCoef
//   momentType                typeMethod
//   momentsType               typeMethod
//   noTest                    noTests
//   numByVars                 byVarCount
//   numCovParms               nCovParms
//   numCovParmsAll            nCovParmsAll
//   numCovStructs             nCovStructs
//   numIdVars                 idVarCount
//   numObsRead                nObsRead
//   numObsUsed                nObsUsed
//   numRBlocks                nBlocks
//   numSubjects               nSubjects
//   numZCols                  nColsZ
//   objectivePrev             oldObjective
//   ordRequested              ordinaryOption
//   outputDataMode            uniqueNames (OUTP= and OUTPM= rename a taken name)
//   obsFile                   utData
//   obsRecordLen              recordWidth
//   optRidge                  ridge
//   outpRequested             haveOutp
//   outpmRequested            haveOutpm
//   printIter                 printIterations
//   printIterHistory          printIterations
//   priorPresent              havePrior
//   priorRequested            havePrior
//   rBlockMissingCounts       blockMissingCounts
//   rBlockSizes               blockUsedCounts
//   rCholPrint                printRC
//   rCholPrintList            rcPrintSubjects
//   rCorrPrint                printRCorr
//   rCorrPrintList            rcorrPrintSubjects
//   rHasSecondDeriv           rNonlinear
//   rInvCholPrint             printRCI
//   rInvCholPrintList         rciPrintSubjects
//   rInvPrint                 printRI
//   rInvPrintList             riPrintSubjects
//   rPrint                    printR
//   rPrintList                rPrintSubjects
//   randomCl                  randomCL
//   randomEffectDf            effectRankCounts
//   randomLevModel            randomModel
//   randomList                randomSubjects
//   randomSeed                simSeed
//   randomSolutionRequested   printRandomSolution
//   randomStmtCount           randomStatementCount
//   ranksRequested            ranksOption
//   rankX                     xRank
//   recordIndexFile           utObs
//   recordIndexSize           utObsRecordLength
//   repeatedSubjectList       repeatedSubjects
//   residualDf                residDf
//   residualDfX               residDf
//   residualDfXZ              errorDf
//   residualSsXZ              errorSS
//   showIntercept             printIntercept
//   singResTol                singresTol
//   sparseFactorLength        sparseEquations.factorLength
//   sparseFactorValues        sparseEquations.factorValues
//   sparseValue               sparseEquations.value
//   sparseValueWork           sparseEquations.valueWork
//   sparseVector              sparseEquations.vector
//   sparseWork                sparseEquations.work
//   solutionRequested         printSolution
//   subjBlockFile             utRaw
//   subjMmeBlocks             finalAfterEval
//   fullMmeBySubject          finalAfterEval
//   fullMmePlots              mStoreBySubject
//   subjRandomSolution        randSolution
//   subjNobs                  nObsLoaded
//   subjW                     weights
//   subjWeights               weights
//   subjX                     xRows
//   subjY                     yValues
//   subjZ                     zRows
//   subjectCount              nSubjects
//   subjectFilePos            nextStoragePosition
//   subjectList               randomSubjects
//   subjectIndex              currentSubject
//   subjectsRequiredFlag      empirical (the EMPIRICAL option; the reader sets it)
//   subjectSize               nObsLoaded
//   tables                    tableRec
//   threadCholMin             threadedCholMin
//   threadedCholMinDim        threadedCholMin
//   type1Tests                htype1
//   type2Tests                htype2
//   type3Tests                htype3
//   userDdf                   ddfValues
//   userDdfCount              ddfCount
//   vCholPrint                printVC
//   vCholPrintList            vcPrintSubjects
//   vCorrPrint                printVCorr
//   vCorrPrintList            vcorrPrintSubjects
//   vInvCholPrint             printVCI
//   vInvCholPrintList         vciPrintSubjects
//   vInvPrint                 printVI
//   vInvPrintList             viPrintSubjects
//   vPrint                    printV
//   vPrintList                vPrintSubjects
//   weightCount               haveWeight
//   maxHalvings               maxSubIter
//   vWork                     blockV
//   vciryOption               vciry
//
// Subsystems that own a group of fields add them in their block below, under
// the group's heading, and add their aliases to this table.
#pragma once
#include <cstdint>

#include "state/nrv_cross_form.h"
#include "qor/hkswp.h"
#include "qor/mempool.h"
#include "qor/optimize/optimizer_records.h"
#include "state/linference_rec.h"
#include "state/nrv_cov_struct.h"
#include "state/nrv_df_record.h"
#include "state/nrv_levelizer.h"
#include "state/sparse_mme.h"
#include "state/subject_effect_list.h"

struct OskContext;
struct NrvTableRec;
struct NrvPlotRequest;
struct InfluenceOptions;
struct LevelizeModel;
struct NrvCrossBuffer;

// Threads a data pass started, while the pass runs: when the step ends in the
// middle of it, the end of the task ends them through end(owner).
struct NrvPassThreads {
  void* owner;
  void (*end)(void* owner);
};

struct HKPool;
struct LinearAlgebraEnv;
typedef LinearAlgebraEnv LAEnv;  // the LA environment of the numerics library
struct HkswpExtension;
struct QorDataSet;
struct QorPutGroup;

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
  int32_t maxIter;
  int32_t maxSubIter;            // MAXSUBITER$=: limit on the step halvings of one iteration (default 10)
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
  int32_t blasThreadsSaved;  // the BLAS's own thread count before the step bounded it (0: not bounded)
  NrvDataSetVarInfo dataSetVarInfo;
  int64_t maxFunc;
  int64_t simSeed;               // seed of simulation-based adjustments
  int64_t priorSeed;             // seed of the PRIOR sampling
  double alpha;
  double modelAlpha;
  double randomAlpha;
  double convTol;
  double ridgeOption;            // RIDGE= of the procedure statement (the optimizer's first ridge), 0 when absent (0.3125)
  double stepOption;             // STEP= of the procedure statement: nonzero lets the optimizer's line search lengthen a step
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
  InfluenceOptions* influenceReq;      // the INFLUENCE options of the step, or null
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
  double* theta;                 // covariance parameters, nCovParms of them
  int32_t weightMode;            // where the weights apply: 0 all of R, 1 its local part (LOCALW), 2 the rest (NONLOCALW)
  int32_t linRDim;               // dimension of the R-side LIN matrices
  double residVarMin;            // floor of variances under a square root (the SINGRES= value, also in singresTol)
  double responseVariance;       // of the used responses, from the data pass: the scale of the variance floors
  double* pomMeans;              // POM: mean per data row of the loaded subjects
  double** linMatrices;          // RANDOM LIN(q): per set, q packed matrices back to back
  double* linRMatrices;          // REPEATED LIN(q): q packed matrices back to back
  double* powaLogs;              // SP(POWA): ln|rho_c| per coordinate (DBL_MAX: rho_c is 0)
  int16_t mivque0Pending;        // MIVQUE0 start: FA0(q) with q = dim evaluates as UN
  int16_t covCacheStale;         // new parameter vector: every kernel cache is out of date
  int16_t maternStale;           // the Matern cache is out of date
  int16_t anisoStale;            // the anisotropy forms are out of date
  int16_t unstructObsIndex;      // only structure an unbanded UN, no parameter held
  int16_t accumulateLike;        // with unstructObsIndex: R is still weight-scaled
  int16_t fisherScoring;         // scoring iterations: no second derivatives
  int32_t curBlock;              // R block of the current subject
  double* blockV;                // packed R block, or V of the subject
  int64_t blockVCap;             // doubles in blockV
  double* blockDeriv2;           // packed second-derivative block of R
  char* derivZero;               // per parameter: the last dR block was all zero
  int32_t gMatrixForm;           // gMatrix holds 0 G, 1 its root, 2 its inverse, 3 inverse root, 4 correlations, -1 rescaled
  double* gMatrix;               // G packed over nColsZ rows, or its diagonal with gDiagonal
  int64_t gPackedSize;           // nColsZ(nColsZ+1)/2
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
  int16_t mmePerSubject;         // mixed model equations solved subject by subject (RANDOM and REPEATED
                                 // within one RANDOM subject: V is block diagonal by subject)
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
  int16_t rSubjectNested, globalCrossprod, needFullMme;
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
  double residualSsX;            // response diagonal after the X sweeps
  double logDetX;                // sum of log |pivot| over the swept X pivots
  double totalSs;                // response diagonal before any sweep (method of moments)
  NrvCrossBuffer* crossBuffer;   // rows waiting for one level-3 update of crossprod, or null
  NrvPassThreads passRowsAhead;   // the data pass's rows levelized ahead (owner null: none)
  NrvPassThreads passSparseRows;  // the data pass's rows added into crossprod on threads
  SparseMme sparseEquations;     // the equations of the sparse option (sparseLength: their length)
  int32_t evalPath;              // 0 subject V, 1 subject mixed-model equations, 2 the group's crossproducts
  int16_t scoringOn;             // Fisher scoring iterations requested (SCORING)
  int16_t pad11;
  double* betweenEffectCounts;   // per fixed effect: subjects with a nonzero column, less those it varies within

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

  // ---- Results handed to the post-fit service
  double* effectMeans;
  double* covariateMeans;        // means of the continuous variables over the observations read
  double* covariateMeansResp;    // ... over the observations used, then unweighted under WEIGHT
  double weightedResponseMean;
  double responseShift;          // subtracted from the response the fit sees; 0 once the solutions carry it back
  double* xpxInverse;
  void* hermite;                 // a record whose first word is its matrix

  // ---- Likelihood passes, iteration control and inference of linear combinations
  int32_t stopCode;                      // 0 = iterating
  int32_t npdNoteIteration;              // iteration at which nrvl last logged message 337/181 (residual variance below residVarMin)
  int32_t xSweepByPd;                    // 1 = when G is not diagonal (or noBound), nrvw decides per evaluation who sweeps the ...
  int32_t outmMode;                      // the fit's converged flag (0 not converged, 1 converged), which also selects what nrvoutm prints
  int32_t halvingCount;                  // number of step halvings done so far
  int64_t funcEvalCount;                 // number of objective evaluations counted by nrvl when evaluation counting is on
  double krMatrixElems;                  // element count of one Kenward-Roger derivative matrix (order k(k+1)/2), set by nrvq when it ...
  double ridge;                          // the ridge value that the ridge optimizer last used (its out-parameter)
  int16_t finalAfterEval;                // set with SUBJECT= when the whole equations are not formed: the final pass solves each subject (a non-iterative fit evaluates once first)
  int16_t estimateRandom;                // set by the statement reader from an ESTIMATE/CONTRAST statement flag
  int16_t needInfo;                      // the information matrix of the covariance parameters is needed (iterative fit, ASYCOV, ...
  int16_t holdPresent;                   // some covariance parameters are held (heldFlags in force)
  int16_t keepSubjectM;                  // in the final pass every subject's prediction-error matrix of the random effects is written ...
  int16_t influenceActive;               // a deletion (influence) refit is being evaluated
  int16_t influenceIterating;            // an iterative deletion (influence) analysis is running
  int16_t finalPass;                     // the evaluation is the final pass at the estimates (solutions, block prints, empirical and ...
  int16_t reloadPass;                    // nrvload makes a pass over the subject data (cleared: it returns after the crossproduct)
  int16_t profileAtStart;                // at iteration 0 the residual variance is profiled even when profileMode is 0 or 1
  int16_t givenResiduals;                // the residual vector of each subject is supplied (subjGivenResid) and p2 is accumulated from ...
  int16_t denseMmeSolution;              // the full mixed model equations over all subjects are assembled densely in solutionCov ...
  int16_t mStoreBySubject;               // the random-effect solution pass stores every subject's prediction-error matrix and its ...
  int16_t needGradient;                  // first derivatives of the objective are needed (derivative block storage for every ...
  int16_t needHessian;                   // second derivatives of the objective are needed
  int16_t xpxKept;                       // nrvload does not re-read the crossproduct from the utility file
  int16_t inRidgeOptimizer;              // set while the ridge optimizer drives the fit (callbacks nrvf, nrvgh, nrvc)
  int16_t expectedInformation;           // the optimizer holds the expected information: the observed Hessian was not positive definite
  int16_t qWorkAllocated;                // the work arrays of nrvq have been allocated for this BY group
  int16_t evalOnly;                      // the fit only evaluates the likelihood at given values (set by the grid search when it ends ...
  int16_t gridActive;                    // set while the grid search evaluates grid points
  int16_t optEndedNormally;              // the Newton-Raphson step ended without reaching the ridge limit and with a positive definite ...
  int16_t npdNotePending;                // the non-positive-definite note of the current evaluation has not been logged yet
  int16_t subjCacheOff;                  // per-subject caches of X and of the block inverse roots are not used
  int16_t posteriorSampling;             // posterior sampling evaluates the objective (no tables, no notes)
  int16_t rankChangeNoted;               // message 337/178 or 337/179 on a changed fixed-effects rank pattern has been logged once
  int16_t qDetail;                       // detail prints of the likelihood routines (iter/subject lines, CI(R)*y, p1,p2,p3, nstar, ...
  int16_t critTrace;                     // the absolute and relative convergence quantities are written to the log at each test
  int16_t numDerivCheck;                 // numerical derivatives are computed at the PARMS point and the analytic ones are compared ...
  int16_t printXpx;                      // detail prints of the crossproduct matrices ("invM", "M", "is = %d", "xpx")
  int16_t ordinatesRequested;            // compute density ordinates of the test statistics
  int16_t randomSolutionUse;             // set by the statement reader from MODEL-statement requests that use the random-effect solutions
  int16_t fixedCovRequest;               // a MODEL-statement request that needs the fixed-effects covariance
  int16_t iterNotes;                     // log a note per pass of the likelihood and derivative routines: 337/352 (nrvq, nrvw at ...
  int16_t swpSerial;                     // nrvl sweeps the crossproduct matrix with the serial sweep zsweepr instead of nrvhkswp
  int16_t skipXpxSweep;                  // nrvl does not sweep
  int16_t skipXpxSweep2;                 // nrvl does not sweep
  int16_t noFixedXpx;                    // no fixed-effects crossproduct matrix is accumulated by the likelihood routines (nrvq does ...
  int16_t remlTerm;                      // the restricted-likelihood term is left to nrvl (set per evaluation under xSweepByPd)
  int16_t derivsCurrent;                 // gradient and Hessian belong to the current objective (set by nrvgh, cleared by nrvf)
  int16_t scoringSign;                   // companion flag of fisherScoring
  int16_t sparseMme;                     // the mixed model equations are held and factored as a sparse matrix
  int16_t skipIteration;                 // a statement option under which the covariance parameters are not iterated (clears MIVQUE0 start
  int16_t krWithRandomCols;              // Kenward-Roger/Satterthwaite matrices span the random-effect columns too
  int16_t mmeFinalCall;                  // set by nrvw around its own call of nrvq (no R-side mode, no G inverse, no MME clearing, no ...
  void* influenceRun;                    // running influence analysis, or null
  char* noRDerivInSubject;               // per covariance parameter: with mmePerSubject, 1 until nrvqd has formed the parameter's R ...
  int32_t residDf;                       // obsUsed minus the rank of X found by the last fixed-effects sweep or sparse factorization
  int32_t errorDf;                       // residual df of the method-of-moments analysis
  int32_t blockSubjectBase;              // number of subjects before the current block
  int32_t blockPrintBase;                // first block number of the current subject in the numbering of the block prints when the ...
  int32_t maxContrastRows;               // largest row count of a CONTRAST statement, kept for the posterior sampling
  int32_t covParmNameWidth;              // width of the CovParm name column of the AsyCov and AsyCorr tables
  int32_t mmeOrderSubj;                  // p + q, order of one subject's mixed model equations without the response
  int32_t mmeOrderY;                     // p + q + 1, order of one subject's crossproduct [X Z y]'R^-1[X Z y] with the response column
  int32_t krOrder;                       // order of the Kenward-Roger/Satterthwaite matrices
  int32_t priorContrastCount;            // number of CONTRAST coefficient matrices kept for the posterior sampling
  int32_t priorEstimateCount;            // number of ESTIMATE coefficient rows kept for the posterior sampling
  int32_t freeCovParmCount;              // number of covariance parameters counted as estimated (not at a bound, not held), plus 1 for ...
  int32_t zDerivSlots;                   // number of parameter slots of zDerivResid, zDerivZ and zDerivX
  int32_t covStructCount;                // number of covariance structures (NrvCovStruct records)
  int32_t nstar;                         // the number of observations that enters the objective: the observations used, less the rank ...
  int32_t xCacheRows;                    // number of rows held in xCache
  int32_t rCacheSize;                    // order of the R block held in blockRCache
  int32_t xRank;                         // rank of X found by the sweep at the first iteration
  int32_t rndSubjectPos;                 // position, in the SUBJECT= effect list of the RANDOM statement, of the effect that names subjects in notes
  int32_t* profileScale;                 // per covariance parameter, its relation to a profiled residual variance: 0 = ...
  int64_t fixedCovSize;                  // number of elements of the packed fixed-effects covariance (p(p+1)/2)
  int64_t xpxBufferSize;                 // number of elements copied from xpxBuffer to mmeXpx
  int64_t mmeYRow;                       // (p+q)(p+q+1)/2, offset of the response row in one subject's packed crossproduct
  int64_t xpxYRow;                       // p(p+1)/2, element count of the X block of the packed crossproduct
  int64_t xpxSize;                       // (p+1)(p+2)/2, element count of the packed crossproduct [X y]'V^-1[X y]
  int64_t hessSize;                      // packed size covParmCount(covParmCount+1)/2
  int64_t hessSizeTotal;                 // packed size covParmTotal(covParmTotal+1)/2
  int64_t solutionCovSize;               // mmeOrder(mmeOrder+1)/2, offset of the response row of the full mixed model equations
  int64_t fullMmeSize;                   // (mmeOrder+1)(mmeOrder+2)/2, element count of the full mixed model equations with the response
  double* subjResid;                     // residuals y - X beta of the current subject (formed by nrvqd)
  double* subjGivenResid;                // supplied residual vector of the current subject (givenResiduals)
  double* weightCache;                   // copy of the previous subject's weights (maxSubjectSize)
  double* xCache;                        // copy of the previous subject's X rows (maxSubjectSize by p, plus one)
  void* influenceRec;                    // record of the influence analysis
  double* fixedSolution;                 // estimated fixed effects b when they are not stored behind solutionCov
  double* xpxRoot;                       // packed p by p
  double* thetaPrev;                     // covariance parameters of the previous iteration
  double* pomBeta;                       // fixed-effect estimates read from the POM data set (fixedParmCount values)
  double* empiricalXpx;                  // packed p by p sum of (X'V^-1 r)(X'V^-1 r)' over blocks (empirical covariance)
  double* xpxV;                          // packed (p+1) by (p+1) [X y]'V^-1[X y], accumulated over subjects
  double errorSS;                        // residual sum of squares of the method-of-moments analysis
  double logDetInfo;                     // log determinant of the information matrix of the covariance parameters (0 unless ...
  double sweepLogDet;                    // log determinant returned by nrvhkswp for the fixed-effects sweep inside nrvw
  double objective;                      // objective value (-2 log likelihood without constant)
  double oldObjective;                   // objective of the previous evaluation
  double m2LogLikeStart;                 // -2 (restricted) log likelihood, with the constant, at the first convergence test (0 = not ...
  double p1;                             // log-determinant part of the objective
  double p2;                             // quadratic-form part of the objective
  double p3;                             // restricted-likelihood log determinant
  double sweptResidSs;                   // residual sum of squares (last element) of the crossproduct swept by nrvw
  double p2Offset;                       // starting value of p2 with givenResiduals
  char* savedSweepStatus;                // sweep status of the crossproduct recorded at the first iteration
  char* sweepStatus;                     // sweep status characters of the last sweep ('0' = column not swept)
  char* asyStatus;                       // sweep status characters of the information matrix of the covariance parameters
  double* gradient;                      // gradient of the objective (covParmTotal)
  double* gradTrace;                     // per covariance parameter, the trace part of the gradient of the objective, sum of tr(V^-1 ...
  double* gradQuad;                      // per covariance parameter, the quadratic part of the gradient, minus the sum of r'V^-1 ...
  double* gradReml;                      // per covariance parameter, the restricted-likelihood part of the gradient, minus ...
  double* numGradient;                   // the gradient row inside numHessGrad
  double* numGrad1;                      // numerical gradient of the objective term p1 (covParmCount)
  double* numGrad2;                      // numerical gradient of the term p2
  double* numGrad3;                      // numerical gradient of the term p3
  double* hessian;                       // Hessian of the objective, packed lower triangle (hessSizeTotal)
  double* hessTrace;                     // packed over parameter pairs, the trace part of the second derivatives of the objective
  double* hessQuad;                      // packed over parameter pairs, the quadratic part of the second derivatives of the objective
  double* hessReml;                      // packed over parameter pairs, the restricted-likelihood part of the second derivatives of ...
  double* numHessGrad;                   // packed (n+1) by (n+1): numerical Hessian of the objective followed by its gradient as the ...
  double* numHess1;                      // numerical Hessian of p1 (packed)
  double* numHess2;                      // numerical Hessian of p2 (packed)
  double* numHess3;                      // numerical Hessian of p3 (packed)
  double* hessAux1;                      // packed array of hessSize elements cleared by nrvwd at the first subject
  double* hessAux2;                      // packed array of hessSize elements cleared by nrvwd at the first subject
  double* derivResidX;                   // covParmCount by p: row k = r'V^-1 (dV/dtheta_k) V^-1 X L_C (L_C the root xpxRoot)
  double* hess2add;                      // packed covParmCount by covParmCount: derivResidX derivResidX', subtracted twice from ...
  OptimizerControl optControl;           // control record handed to the ridge optimizer
  int32_t inferDetail;                   // detail print of every CONTRAST/ESTIMATE inference record (nrvlip)
  double* blockRCache;                   // copy of the previous R block (2 x maxSubjectSize(maxSubjectSize+1)/2 doubles
  double* blockRootCache;                // inverse root of the cached R block
  double* wY;                            // whitened response of the subject (from nrvq)
  double* wX;                            // whitened X rows of the subject (from nrvq)
  double* blockDeriv;                    // derivative blocks of V by covariance parameter (covParmCount packed blocks, or one)
  double* wDerivResid;                   // per covariance parameter: L^-1 V'_k L^-T L^-1 r (subjectSize by covParmCount)
  double* derivXpx;                      // per covariance parameter a packed p by p matrix L_C' X'V^-1 (dV/dtheta_k) V^-1 X L_C ...
  double* subjRandEffects;               // random-effect values supplied by the BDATA= data set, q per subject
  double* randSolution;                  // random-effect solutions, q per subject at subjectIndex*q
  double* subjMStore;                    // per subject the packed prediction-error matrix (gPackedSize each), with mStoreBySubject
  double* subjCrossStore;                // per subject the q by p cross block -M Z'V^-1X C11, with mStoreBySubject
  double* mmeXpx;                        // packed crossproduct [X Z y]'R^-1[X Z y] of the current subject (mmePackedSize)
  NrvCrossForm crossForm;                // where crossprod (the data pass's record) keeps its entries
  double* mMatrix;                       // packed q by q: Z'R^-1Z + G^-1 of the subject, swept in place into its inverse ...
  double* wZ;                            // whitened Z rows of the subject (subjectSize by q, from nrvq)
  double* wZt;                           // transpose of wZ (q by subjectSize)
  double* zVy;                           // Z'V^-1 y of the subject (q)
  double* zVz;                           // packed Z'R^-1Z of the subject (subject-wise copies)
  double* zVx;                           // Z'V^-1 X of the subject (q by p)
  double* zDerivResid;                   // per R-side parameter slot, Z'R^-1 (dR/dtheta_k) R^-1 r of the subject (q values)
  double* zDerivZ;                       // per R-side parameter slot, packed Z'R^-1 (dR/dtheta_k) R^-1 Z of the subject (gPackedSize ...
  double* zDerivX;                       // per R-side parameter slot, Z'R^-1 (dR/dtheta_k) R^-1 X L_C of the subject (q by p)
  double* blockDiag;                     // copy of the diagonal of the block being factored (also a work vector or matrix)
  double* wXWork;                        // maxSubjectSize by (p+1) work matrix
  double* empiricalRow;                  // work row of p
  double* yvxRow;                        // work row of p (y'V^-1 X of a block)
  double* crossWork;                     // q by p work (Z'V^-1X times the root of the fixed-effects inverse)
  double* krGradientWork;                // work vector of q doubles handed to LInferenceRec krGradient
  int32_t* activeBounds;                 // the ridge optimizer's list of active bounds, one slot per parameter: parameter index or -1
  double* mmeZRows;                      // dense rows of the random-effect block of the subject's crossproduct (q by mmeOrderY), ...
  double* jacobianWork;                  // dense work matrix of covParmTotal squared doubles (transformation of the information matrix)
  double* krWorkExtra;                   // further work area that nrvlini copies into the inference record
  double* krSquareWork;                  // p x p work matrix handed to LInferenceRec krWorkSquare
  double* krStorage;                     // work matrices of the Kenward-Roger pass in nrvw
  double* effectDenDf;                   // denominator df per fixed effect, by effect index (the df of the tests of fixed effects)
  double* emsCoef;                       // per method-of-moments source (fixed effects, then random effects), its expected-mean-square ...
  double* fixedCrossCopy;                // packed copy of the final fixed-effects crossproduct (or of the whole dense system for the ...
  double* lowerBoundValues;              // LOWERB= values in parameter order (missing = keep the default)
  double* effectRankCounts;              // per random effect, the number of its Z columns found linearly independent of X and of the ...
  double* subjectCrossRows;              // under nrvSubjectCrossRows: per subject its rows Z_i'R^-1[X Z_i] of the final equations
  double* sourceDf;                      // df of each method-of-moments source, fixed effects first, then random effects
  double* covParmClDf;                   // per covariance parameter, df of its confidence limits (residual last)
  double* upperBoundValues;              // UPPERB= values in parameter order (missing = keep the default)
  double* xpxBuffer;                     // alternative buffer of the crossproduct used for the nrvoutm call of the final pass
  int16_t xpxBufferInRecord;             // 1: the final pass left xpxBuffer unwritten, UTRAW record 0 holds its content
  int32_t* priorContrastCols;            // per kept CONTRAST, its column count
  int32_t* priorEstimateCols;            // per kept ESTIMATE, its column count
  void* priorContrasts;                  // per CONTRAST statement a kept-coefficient record (row count, copy of L)
  void* priorEstimates;                  // per ESTIMATE statement a kept-coefficient record (row count 1, copy of L)
  int64_t spAdjointCount;                // length of spAdjoint
  int64_t spNnz;                         // number of stored values of the sparse mixed model equations (spOrigValues, spValues)
  int64_t* spCursor;                     // cursor work array of zslusn2 (mmeOrderFullY entries)
  int64_t* spStepRow;                    // per elimination step, the matrix row (column of the equations) factored at that step
  int64_t* spIndex;                      // row-indexed storage index of the sparse mixed model equations
  int64_t* mmeFactorIndex;               // index structure of the sparse factor of the mixed-model equations
  int64_t* spFactorIndex;                // factor index array F of the sparse factor
  int64_t* mmePermutation;               // fill-reducing permutation of the sparse factor
  int64_t* spPosition;                   // per matrix row, its elimination step
  int64_t** sparseDerivIndex;            // per covariance parameter, the index structure of its sparse derivative matrix
  double* spValues;                      // working values of the sparse mixed model equations (spOrigValues, scaled, with the diagonal ...
  double* spOrigValues;                  // values of the sparse mixed model equations [X Z y]'R^-1[X Z y] as built from the data ...
  double* spAdjoint;                     // adjoint array handed to zslud2 (seeded at the response step)
  double* mmeFactorValues;               // numeric values of the sparse factor of the mixed-model equations
  double* spTangent;                     // direction and tangent array of the forward sweep zsludd2 over the sparse factor ...
  double* spCompanion;                   // second-order companion array of zsludd2 (spAdjointCount entries)
  double* spFactorValues;                // factor values of zslusn2 (position i: 1/R(i,i), 0 for a dropped row)
  double* mmeWork;                       // work vector of mmeOrder doubles for sparse solves
  double** sparseDerivValues;            // per covariance parameter, the values of its derivative matrix in the pattern of the sparse ...
  void* fixedLevModel;                   // levelized fixed-effects model used to build CONTRAST/ESTIMATE coefficients (its effect ...
  void* localEffects;                    // effect list of the first local option of the REPEATED statement (sets the local part of R), ...
  void* localEffects2;                   // second effect list of the REPEATED statement's local options, or null
  void* localEffects3;                   // third effect list of the REPEATED statement's local options, or null
  void* repeatedEffects;                 // REPEATED-statement effect list, first int32 the number of effects
  char* subjNameBuf;                     // buffer for the name of a subject in notes (length subjNameLen)
  char* aovTextBuf;                      // two text areas of aovTextWidth bytes (EMS text, error-term text) for the method-of-moments ...
  void** ldataSets;                      // host handles of the LDATA= data sets of the G-side LIN structures, indexed by linIndex
  void* ldataRSet;                       // host handle of the LDATA= data set of the R-side LIN structure
  void* pomSet;                          // host handle of the data set of the POM local model (its Estimate values are fixed effects)
  MemPool* clPool;                       // pool of covParmClDf
  int32_t subjNameLen;                   // length of subjNameBuf
  int32_t aovTextWidth;                  // width of each area of aovTextBuf
  double* likWork;                       // scratch of the subject-wise derivative passes (blocks and squares)
  double* likQWork;                      // q-dimensional scratch of the Woodbury terms of the subject-wise derivatives

  // ---- Estimation control, inference after the fit, predictions and influence
  int32_t objectiveEvalFlag;             // Set to 1 by the objective-evaluation state (state 3) of nrvseq
  double randomSolutionDf;               // denominator df of the random-effect solutions (SolutionR)
  int32_t coefTableCount;                // Running number of Coef tables printed in the step (incremented by nrvoutl, shown in its ...
  int32_t localEffectMode;               // How the weights enter the REPEATED statement's added diagonal (local) variance: 0, 1 or 2 ...
  int32_t skipOptimizer;                 // When set, nrvnrp does not run the ridge optimizer and only clamps and reports the parameters
  int32_t numInputVars;                  // Number of variables of the input data set (all are copied to OUTP=/OUTPM= without ID statement)
  double bwBetweenDf;                    // Between-subject error df of the between-within split: bwSubjectCount - sum of effectDf over ...
  double bwWithinDf;                     // Within-subject error df of the between-within split: residualDf - bwBetweenDf (0 without ...
  double ssTolerance;                    // Tolerance handed with the hypothesis basis to zlevss (default 1e-8
  int16_t influenceSkip;                 // When set the influence analysis does not run
  int16_t needFinalDerivatives;          // First and second derivatives are computed once more at the final estimates (for the ...
  int16_t numHeldCovParms;               // Count of a statement option list (number of covariance parameters held fixed)
  int16_t refitStopEarly;                // An influence refit stops after the first objective evaluation that follows the optimizer
  int16_t derivativesReady;              // First and second derivatives for the current parameters are complete
  int16_t loadAllObs;                    // The subject loader also returns observations with a missing response or weight
  int16_t loadSubjectRows;               // With likelihoodPath 1 and a cached subject block, nrvload still loads the subject rows ...
  int16_t skipMivque0Solve;              // When set, nrvmvq forms the MIVQUE0 equations but keeps theta (used by the influence refits)
  int16_t mivque0Pieces;                 // The derivative passes accumulate the pieces of the MIVQUE0 equations
  int16_t weightColumnBack;              // Position of the weight in an observation record counted from its end (weight at recordLen - ...
  int16_t fullMmeAvailable;              // The whole mixed model equations are formed and kept (mixed-model-equation pass)
  int16_t skipCachedBlock;               // With likelihoodPath 1, nrvload does not read the cached subject block (Influence sets 1, ...
  int16_t gRebuildPass;                  // Set while nrvmmeq has nrvg rebuild G after the sweep of the equations
  int16_t optHessianUsable;              // The ridge optimizer ended with a usable Hessian (its code is neither 3, ridge limit, nor 4, ...
  int16_t vPositiveDefinite;             // V (or R) positive definite: cleared by loglik (and nrvq) when a Cholesky pivot is not above ...
  int16_t debugStepShortening;           // Debug listing of every shortened step
  int16_t noIntercept;                   // NOINT: the model has no intercept
  // Context pointers the pass areas took from the group's work pool, with
  // the values taken (cleared when the pool is replaced).
#define NRV_PASS_AREA_MAX 96
  void** passAreaFields[NRV_PASS_AREA_MAX];
  void* passAreaValues[NRV_PASS_AREA_MAX];
  int32_t passAreaCount;
  double gDerivCap;                      // elements of gDeriv2 the pass areas took (gDeriv, gDerivWork alike)
  int16_t wholeFormDeferred;             // nrvPassAreas left the areas over the whole equations untaken (nrvWholeFormAreas)
  int16_t nullLrtAvailable;              // Set for every BY group at levelization, cleared by the random-effect set-up in some cases
  int16_t debugMatrices;                 // Debug listing of the cross-product and mixed-model-equation matrices ("xpx", "MMEQ", "MMEQ ...
  int16_t progressNotes;                 // Progress notes in the log (message 337/9 before the equations are solved)
  int16_t outpDefined;                   // The OUTP= data set's variables are defined (set once per step)
  int16_t outpmDefined;                  // The OUTPM= data set's variables are defined
  int16_t sscpMode;                      // Set by the data step: the cross-product data form one block (no per-subject block records ...
  int16_t classicNewtonRaphson;          // After MIVQUE0 or Type 1-3 starting values the state machine's own Newton-Raphson loop ...
  int16_t sscpPass;                      // Set during the subject pass of state 15 (read by nrvload)
  int16_t sscpMethod;                    // The non-iterative estimation whose ModelInfo method text is "SSCP": after the first ...
  int16_t rUnweighted;                   // With weights, the residual-side elements are not divided by sqrt(w_j w_k)
  int16_t subjectByList;                 // Subjects come from the SUBJECT= list table (subjectList) rather than the second subject table
  int16_t covbScaled;                    // Covb holds residualVariance times the ratio-scale covariance
  void* influenceRefit;                  // Non-null while an iterative influence refit runs (tables are not produced)
  int16_t* effectWithinSubject;          // Per fixed effect: nonzero when the effect varies within subjects (between-within method, ...
  void* zeroDerivFlags;                  // One byte per covariance parameter: the derivative block of the current subject is ...
  int32_t subjectObsStart;               // Index of the first observation of the current subject (advanced by nrvq)
  int32_t lsmSliceMaxRows;               // Largest number of coefficient rows of any stored slice test
  int32_t fixedNameCount;                // Number of fixed-effect parameter labels built (0: not built yet
  int32_t subjMmeDim;                    // Order p + q of one subject's block of the inverse of the mixed model equations (with ...
  int32_t sscpVectorLen;                 // Length of an observation's cross-product vector
  int32_t lsmDiffCount;                  // Total number of LS-means differences of all LSMEANS statements
  int32_t lsmRowCount;                   // Total number of LS-means of all LSMEANS statements
  int32_t lsmSliceRowCount;              // Total number of slice tests of all LSMEANS statements
  int32_t numType1Tests;                 // Number of Type 1 test rows: 0 without htype1, else numEffects (noIntercept) or numEffects - 1
  int32_t numType2Tests;                 // Same for htype2
  int32_t numType3Tests;                 // Same for htype3
  int32_t borderedOrder;                 // P + 1, order of the fixed-effects matrix bordered by the response
  int32_t numCovParmsIC;                 // Covariance parameters counted by the fit statistics: those not on a bound and not held, ...
  int32_t bwSubjectCount;                // Number of subjects counted for the between-within split (1 without a subject effect)
  int32_t maxSubjBlockRows;              // Largest per-subject block size found by the data reader (the maximum over subjects of the ...
  int32_t maxSubjRows;                   // Size used instead of maxSubjNobs for refitRowWork/subjSkippedRows when likelihoodPath is 0
  int32_t maxSubjMissingRows;            // Largest number of rows without response in one subject (0: no subject has such rows)
  int32_t sparseOrder;                   // Order of the bordered mixed-model-equation matrix (mmeDim + 1)
  void* influenceObsInfo;                // Per observation record 4 x int32: observation number, subject (-1 none), position in ...
  int32_t subjectListColumn;             // Column of the subject index in the subjectList table
  void* classValueLength;                // Per-CLASS-variable lengths of the current formatted values (bound with the class-value columns)
  int32_t* classMaxTextWidth;            // Per CLASS variable: widest formatted level text (the larger of two width tables, built by ...
  void* classValueWidth;                 // Per-CLASS-variable formatted widths (int)
  void* subjOffsetTable;                 // Per subject effect: table of column-block offsets by level (used to place random-effect columns
  int64_t covbAdjustedLen;               // Packed length p(p+1)/2 of the fixed-effect block C and of each derivative matrix
  int64_t sscpLength;                    // Doubles of sscpMatrix
  int64_t subjBlockLength;               // Doubles of one record of the subject-block file
  int64_t zBlockPackedLen;               // NumZCols(numZCols+1)/2, length of one packed per-subject G-sized block
  int64_t profiledRowStart;              // Start of the row of the profiled residual in the bordered Hessian when profileMode >= 2
  int64_t vWorkCapacity;                 // Doubles available in vWork
  int64_t crossprodPackedLen;            // Packed length of the unbordered mixed-model-equation matrix
  int64_t mmeInverseLen;                 // Number of doubles of mmeInverse
  int32_t* subjSkippedRows;              // For each raw position of the loaded subject, the number of rows skipped before it (missing ...
  double* covbUnadjusted;                // Copy of the model-based covb kept when a Kenward-Roger or empirical adjustment replaces ...
  double asyScalar;                      // Value nrvasy leaves with the asymptotic covariance (0 without a usable Hessian)
  double nullObjective;                  // -2 log likelihood (with the constant N log 2pi) of the null model: the first objective ...
  double logWeightSum;                   // Sum of log weights used by the likelihood
  double* grad1;                           // First derivative piece 1 (per parameter)
  double* grad2;                           // First derivative piece 2
  double* grad3;                           // First derivative piece 3 (weights)
  double* hess1;                           // Second derivative piece 1
  double* hess2;                           // Second derivative piece 2
  double* hess3;                           // Second derivative piece 3
  double* subjC22Blocks;                 // Per subject, packed numZCols block of the mixed-model-equation inverse for that subject's ...
  double* subjC21Blocks;                 // Per subject, numZCols x fixedColumnCount block of the inverse coupling random and fixed effects
  double* cachedSubjBlock;               // Buffer of a per-subject cached block
  double* sscpRecord;                    // Cross-product record that nrvrwav rebuilds (written back as the first subject block)
  double* subjMInverse;                  // Buffer of one subject's UTMI block (inverse of the subject's random-effects block of the ...
  double* subjZWork;                     // Random-effect work rows of the subject loader ((q or 1) x maxSubjNobs), reallocated by nrvoutp
  double* obsRecordBuf;                  // Buffer of one observation record of the data utility file
  double* xRow;                          // P doubles: the design row of the current observation
  double* ssMatrixWork;                  // P x p work matrix
  void* mivqueWork;                      // Work area (diagonal copy and sweep work) of the MIVQUE0 solve
  double* krWork;                        // P x p work of the Kenward-Roger terms
  double* krTermWork;                    // Work of (numCovParmsAll + 3) packed p x p blocks for the Kenward-Roger terms
  void* effectCovProducts;               // Per-effect product of the effect's continuous variables at their means (1 for effects ...
  double* xtVinvX;                       // Packed X'V-1X of the final fit where xpxBuffer keeps the whole mixed model equations (factored for Type 1)
  double* mmeInverse;                    // Swept mixed model equations (inverse), order mmeDim
  double* effectDf;                      // Per fixed effect its degrees of freedom (counted, truncated to integers, in the ...
  double* sscpMatrix;                    // Packed symmetric work matrix of sscpLength = d(d+1)/2 doubles allocated by nrvdata: the ...
  double* sscpSaved;                     // Save area of sscpMatrix
  int32_t lsmDiffEffectCount;            // Number of LS-means effects whose differences are stored for the posterior sampler
  int32_t lsmEffectCount;                // Number of LS-means effects
  void* lsmDiffRecords;                  // Array (lsmDiffEffectCount) of pointers to difference records, each holding the number of ...
  void* lsmMatrices;                     // Array (lsmEffectCount) of LS-means coefficient matrices (LMatrix), kept when slices or ...
  void* lsmSliceRecords;                 // Array (lsmSliceRowCount) of pointers to slice records, each holding the number of ...
  void* type1Hyp;                        // Array (numEffects) of pointers to Type 1 hypothesis records
  void* type2Hyp;                        // Array of Type 2 hypothesis records
  void* type3Hyp;                        // Array of Type 3 hypothesis records
  char* sweepPivotStatus;                // Per fixed column of the tests' sweep of X'V-1X: '1' pivoted, '0' singular
  void* estimabilityRec;                 // Record of the generalized-inverse product used by the estimability check (its second word ...
  int64_t sparseMmeLen;                  // Number of stored values of the sparse mixed model equations
  int64_t* sparseIndex;                  // Index array of the sparse factor
  int64_t* sparsePerm;                   // Permutation of the sparse factor
  void* sparseMmeValues;                 // Values of the sparse mixed model equations (under sparseMme)
  double* sparseFactor;                  // Values of the sparse factor
  void* responseVar;                     // Address of the pointer to the response variable's host descriptor (name as 16-bit length ...
  void* effectNameText;                  // Text buffer
  void* groupNameText;                   // Text buffer (nameBufferSize bytes) for a covariance parameter's group text
  void* gFromData;                       // G is read from a GDATA= data set
  void* recordIndexBuf;                  // Buffer of one record of the record-index file
  void* resultPool;                      // Host pool for results that outlive a statement (LS-means matrices, stored rows)
  void* workAllocator;                   // Allocator object of the BY group
  void* outpVector;                      // Output vector of OUTP= (xvputi, xyvput)
  void* outpmVector;                     // Output vector of OUTPM=
  void* subjBlockCopy;                   // Utility file "UTRAWINF" (WORK library) that replaces subjBlockFile during iterative refits
  int32_t nameBufferSize;                // Size in bytes of the effect and label text buffers
  double* predResult;                    // The output-value record of the predicted values (8 doubles: alpha, resid, scaledResid, ...
  LInferenceRec lInference;              // The L-inference record embedded in the context (nrvlini/nrvlife)

  // ---- Posterior sampling (PRIOR statement)
  double* postThetaSaved;                // the fit's covariance parameters while the sampler evaluates others
  double* sampleRow;                     // observation buffer of the PRIOR OUT= data set
  char* sampleNames;                     // the OUT= variable names, 9 bytes each, as the first sampling group defined them
  int32_t sampleVarCount;                // number of OUT= variables after the BY variables
  double* gridRow;                       // row buffer shared by OUTG= and OUTGT=
  QorPutGroup* samplePut;                // OUT= of the PRIOR statement, defined once per step
  QorPutGroup* gridPut[2];               // OUTG= and OUTGT=, each defined once per step
  int16_t sampleDefined;                 // the OUT= variables are defined
  int16_t gridDefined[2];                // the OUTG= and OUTGT= variables are defined
  int16_t boundOptimizing;               // set while the rejection bound is optimized
  double* postDraws;                     // the fixed effects of each OUT= row, postDrawWidth per row (work pool),
                                         // handed to the post-fit service as the fit's posterior sample
  int64_t postDrawCount;                 // rows in postDraws
  int64_t postDrawCapacity;              // rows postDraws has room for
  int32_t postDrawWidth;                 // fixed effects per row (0: none kept)

  // ---- Large random-effect designs (dense derivative pass)
  const double* leadMatrix;              // the packed matrix whose rows leadColumn describes (null: none)
  const int32_t* leadColumn;             // per row of leadMatrix, the first column that may hold a nonzero
  int64_t leadRowShift;                  // row r of leadMatrix starts at r(r+1)/2 + leadRowShift*r (identity patterns only)
  const int32_t* leadGap;                // per row r of leadMatrix, [leadGap[2r], leadGap[2r+1]): columns that hold zeros
  const double* leadDiagonal;            // a matrix held by its diagonal alone, n doubles (null: none)
  const int64_t* leadRowAt;              // per row r of leadMatrix, where it starts (null: as leadRowShift says)
  const struct NrvLeadStore* leadPrefix; // rows of leadMatrix from its na on hold their columns below na there (null: in leadMatrix)
  int64_t mmeLeadBlock;                  // columns of the leading random effect whose diagonal block the last
                                         // elimination kept apart (0: the whole random-effect block was reduced)
  int64_t mmeLeadFirst;                  // its first column (a nested effect's run may follow the outer effect)
  int16_t mmeLeadCrossInStore;           // 1: the run's rows hold nonzeros over the lead store's columns only
                                         // where the store has entries (C holds them; the pass began from the record)
  double* mmeTailFactor;                 // then the Cholesky factor of the Schur complement of the remaining
                                         // random-effect columns (column-major, lower), from workPool
  int64_t mmeTailFactorCap;              // doubles held at mmeTailFactor
  int32_t mmeTailInverted;               // the derivatives replaced the factor by S^-1 (both triangles) in place
  double* blockRandomRows;               // q rows of p + 2 from the block form's final pass: G Z'V^-1X, G Z'V^-1y
                                         // and the diagonal of (Z'Z + G^-1)^-1 (workPool; null: not asked for)
  int16_t blockRandomSolution;           // 1: blockRandomRows holds the final pass's rows (the random solution's table)
  // The reload of the group's crossproducts: the record's leading
  // random-effect rows of a diagonal block hold zeros left of their diagonal,
  // and while C still does, only the rest is put back (nrvload).
  // The rows behind the leading random effect over its columns, held apart
  // from C (crossprod/nrv_lead_store.h).
  struct NrvLeadStore* leadStore;        // null: C holds them (workPool)
  void* leadAccum;                       // the data pass's sums for them (heap, during the pass)
  int64_t leadAccumCols;                 // the leading effect's columns while they are summed
  int16_t leadStoreInC;                  // 1: C holds the working values too (a step read C whole)
  int16_t xpxBufferLacksLead;            // 1: the kept crossproduct lacks the store's entries
  int64_t rawLeadRows;                   // such rows of the record (0: reload the record whole)
  int64_t rawLeadSubject;                // the record they belong to
  int64_t rawLeadFirst;                  // the random column they start at (0: the first; the rows and
                                         // columns before them are kept with X's)
  int64_t rawLeadApart;                  // the columns after X's those rows leave out (the lead store's: the
                                         // record holds zeros there)
  double* rawLeadKept;                   // the rows before the leading ones, then each leading row's part before
                                         // them (less rawLeadApart's columns) and diagonal (workPool)
  int64_t rawLeadKeptCap;                // doubles held at rawLeadKept
  int64_t* rawRestRuns;                  // past the leading rows, the record's runs of values: (start, length)
  int64_t rawRestRunCount;               // pairs; -1: that part is read back from the record
  int64_t rawRestRunCap;                 // int64 held at rawRestRuns
  double* rawRestValues;                 // the runs' values, one after the other (workPool)
  int64_t rawRestValueCap;
  int64_t leadRowsClear;                 // leading random rows of crossprod (from rawLeadFirst) known to hold
                                         // zeros left of their diagonal over the random columns from there (the
                                         // reload cleared them; 0: unknown)
  int16_t rawRecordHeld;                 // 1: UTRAW record 0 is not in its file; what the reload keeps of its
                                         // leading rows and its rest holds it whole (written out before any
                                         // other record of the member)
  int16_t crossprodAsRecord;             // 1: crossprod holds record crossprodRecordKey bit for bit, as the
                                         // last reload left it; the next nrvw pass takes it and clears it
  int64_t crossprodRecordKey;

  // ---- Posterior random effects beside a REPEATED structure
  double* postSubjectCross;              // while set, nrvw copies each subject's [X Z y]'R^-1[X Z y] here
                                         // (mmeyPackedSize doubles per subject) before eliminating
};

// The form crossprod keeps its entries in: the packed triangle unless the
// data pass set a shorter one.
inline NrvCrossForm nrvRecordForm(const NrvContext* c) {
  if (c->crossForm.na > 0) return c->crossForm;
  return NrvCrossForm{c->nFixedColumns, 0, (int64_t)c->nFixedColumns + c->nColsZ};
}

// The doubles of crossprod's record (its file record and its reload).
inline int64_t nrvRecordDoubles(const NrvContext* c) { return nrvCrossSize(nrvRecordForm(c)); }

// The data pass took the compact record (the packed triangle did not fit).
inline bool nrvRecordCompact(const NrvContext* c) { return c->crossForm.na > 0; }

// The variance of the used responses, 1 until a data pass has found one.
inline double nrvResponseVarianceOf(const NrvContext* ctx) {
  return ctx->responseVariance > 0 ? ctx->responseVariance : 1.0;
}

// The floor of a variance on the response's scale: SINGRES= relative to the
// variance of the responses.
inline double nrvVarianceFloorOf(const NrvContext* ctx) { return ctx->residVarMin * nrvResponseVarianceOf(ctx); }

// The default lower bound of a variance parameter: 0, or a small positive
// bound when the equations are sparse (the sparse factor needs G positive
// definite). A parameter held there is still a variance bounded below, so its
// inference is one-sided in either form.
constexpr double kNrvSparseVarianceBound = 1e-4;
inline bool nrvVarianceBoundBelow(const NrvContext* ctx, double lower) {
  return lower == 0.0 || (ctx->sparseMme && lower == kNrvSparseVarianceBound);
}

// The floor of the residual variance of a fit. Under METHOD=MIVQUE0 the
// residual variance stays an explicit parameter whose estimate is raised to
// singresTol at the least (a LOCAL variance aliased with the structure's own
// is 0 there): the fit is evaluated and reported at that value.
inline double nrvResidualFloorOf(const NrvContext* ctx) {
  const double floor = nrvVarianceFloorOf(ctx);
  const bool mivque0 = ctx->residualMethod == 3 && ctx->mivque0 && !ctx->iterate;
  return mivque0 && ctx->singresTol < floor ? ctx->singresTol : floor;
}
