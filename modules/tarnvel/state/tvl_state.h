// The state record of one Tarnvel step. The entry places it in its frame,
// clears it to zero and hands its address to every routine of the procedure;
// nothing of a step lives outside it but what it points to. The statement
// parser fills the settings, every BY group fills the data-dependent parts
// again (levelization, data pass, work memory), and the fit, inference and
// output code reads and writes the results. Compiled programming statements
// read and write some doubles of it in place (the parser binds program symbols
// to them).
//
// Zero is the start value of every field; the parser sets the documented
// defaults (tvlStateDefaults in parse/).
//
// Other stages know some fields under other names; the names here are the
// ones to use, the others are aliases:
//
//   alias                            field here
//   alternative-return-code flag     byVarCount (nonzero: failure codes 108, 112, 120)
//   altRcFlag                        byVarCount
//   stepRc                           returnCode
//   methodCode                       method
//   methodAsWritten                  methodOption
//   ddfm                             ddfMethod
//   plVariant                        pseudoLikeVariant
//   noInitKtl                        noInitialFit
//   laplace                          likeControl (a LaplaceControl)
//   oskBridge                        oskContext
//   levelizeHandle / lev             levelizer
//   fixedModel                       levelizer.model
//   randomEffects / reffs            randomRecords (TvlRandomEffect array)
//   nRandom                          randomRecordCount
//   randEffects                      randomRecords
//   randEffectCount                  randomRecordCount
//   scaleMode                        scaleHandling
//   rSideCount                       rSideStatementCount
//   covParms (the parameter list)    covParmList
//   scaleSymbol                      scaleSymbolEntry
//   compOptions                      computationalOptions
//   familyProgram                    familyProgramRec
//   fitOptions                       fitOptionsRec
//   obsUsed                          usedFreqSum (observations used, counted with their frequencies)
//   smoothInfo                       smoothers
//   outDesign                        outdesign
//   mbnRequest                       mbnSettings (a TvlMbnRequest)
//   obsRead                          nObsRead
//   cumulativeLink                   cumulative
//   obsDist                          rowDist
//   gSideCount                       gSideStatementCount
//   maxBlockCols                     maxGBlockWidth
//   fixedColumns                     xColumns
//   V_k, V'_k, V''_k                 rowVariance, rowVariance1, rowVariance2
//   rDiagonal (of the cache)         rSideSimple (the state's)
//   cpuCount                         threadsInUse
//   noclprint                        noclprintValue
//   fixedColumns                     xColumns
//   threadBuffers                    threads
//   sparseThreshold                  sparsity
//   scratch text length              scratchLength
//   the covariance record's Hessian  hessian
//   X'X inverse                      xpxInverse
//   denominator df                   denominatorDf
//   mean squared error               covParms[covParmCount - 1]
//   derivLevel                       fitDerivLevel
//   expectedCovariance               expHessian (EXPHESSIAN: the covariance of the estimates uses the expected information)
//   singularTol                      singular
//   rankX                            rank
//   xColCount / xColumnCount         xColumns
//   fixedColCount                    xColumns
//   fixedColStatus                   pivotFlags ('1' non-singular, '0' singular)
//   meanDirection                    meanSlopeSign
//   loglGuard / logLikGuard          fitCriterion
//   numConsts                        tolerances (tiny, huge, lowest)
//   respInfo                         distTable (its statistics records are the summaries)
//   multiInfo                        multinomialRec
//   calcMuValue                      calcMu
//   programFlags                     userProgramFlags
//   obsDistSymbol                    byobsDistSymbol
//   hasWeight                        haveWeight
//   hasFreq                          haveFreq
//   scaleInModel                     scaleOptimized
//   restricted                       reml
//   muDerivative                     dMu[0]
//   loglDeriv1, loglDeriv2           dLogl[0], dLogl[1]
//   symN                             symbolN
//   obsTotal                         recordsWritten
//   fitPool                          byGroupPool
//   remlDf                           residualDf
//   respMean                         responseMean
//   fixedAug                         fixedXpx (bordered by the response)
//   hasVarianceSymbol                cellVariance is set
//   meanUsesData                     dataDependentMean
//   obsDistCodes[0]                  obsDistCode
//   refLinp                          reflinp
//   fixedPacked                      fixedXpxLength
//   modelTypeCode                    modelType
//   scaleDistCount                   distTable->scaleParameterCount
//   covParms (the parameter values)  covParmVector
//   randomBlocks, randomBlockCount   randomRecords, randomRecordCount
//   scale (covariance starting code) currentScale
//   smallValueTol                    epsTol
//   scaleCell                        curScale
//   maxSubjRecords                   maxSubjectSize
//   quadSystemMode                   unParmMode
//   strategy, strategyVariant        likeStrategy, strategySubCode
//   gCache                           matrixCache
//   subjObsCount                     nObs
//   subSubjectIndex                  currentSubSubject
//   reNumPerSubject                  subjectRandomColumns
//   fixedAugPacked                   fixedCrossLength
//   residualLik / restricted         reml
//   profiledScaleCount               profiledParmCount
//   gSideBlockCount                  gSideStatementCount
//   covParmZeroDer                   zeroDerivFlags
//   maxSubjObs                       maxSubjectSize
//   convStatus                       convergenceStatus
//
// Later stages add their fields in a block of their own at the end of the
// record, under the stage's heading, and their aliases to this table.
#pragma once
#include <cstdint>

#include "qor/effects/levelize_handle.h"
#include "qor/services/compiler_types.h"
#include "qor/sparse/zsm.h"
#include "state/tvl_model_records.h"
#include "state/tvl_options.h"
#include "state/tvl_work_areas.h"

struct OskContext;
struct HKPool;
struct QorDataSet;
struct LevelizeModel;
struct LevelizeClassVar;
struct TvlTableBuilder;
struct TvlRandomEffect;
struct TvlSmoothInfo;
struct TvlKdKnots;
struct TvlSubjectIndex;
struct TvlDistTable;
struct TvlExclusionCounts;
struct TvlOutputRequest;
struct TvlPlotRequest;
struct TvlPrintRequests;
struct TvlLsmRequest;
struct LaplaceControl;
struct TvlLinkGrid;
struct TvlParmBlock;
struct TvlBridgeLink;
struct TvlNloOps;

// The sparse-matrix package context of the procedure is the package's own
// ZsmContext (qor/sparse/zsm.h, set up by zsminit).

// Derivatives of a program symbol: a derivative symbol group whose first
// symbol's value cell holds the derivative.
struct TvlDerivative {
  CmpDerivative record;
};

struct TvlProcState {
  // ---- Step control and status
  int16_t lowMemory;
  int16_t purged;
  int16_t errorFlag;
  int16_t optimizerBridge;
  int16_t perGroupFlag;
  int16_t meanSlopeSign;         // 0 unset, 1 non-negative, 2 negative
  int32_t debugLevel;
  int32_t runResult1;
  int32_t compilerError;         // nonzero ends the step with 1016
  int32_t currentSubject;
  int32_t currentSubSubject;
  int32_t dataVectorWord;
  int32_t runResult2;
  int32_t returnCode;            // only ever raised
  int32_t blasThreadsSaved;      // the BLAS's own thread count before the step bounded it (0: not bounded)
  int64_t compilerMemory;
  int64_t randomSeed;
  int32_t byVarCount;            // nonzero: BY variables (codes 108, 112, 120)
  int32_t threadsInUse;
  void* byVarList;
  void* compilerContext;
  OskContext* oskContext;

  // ---- Model codes and settings
  int16_t noTransformMethod;
  int16_t subSubjectMode;
  int16_t centering;
  int16_t cumulative;
  int16_t denseG;
  int16_t singleVc;
  int16_t rSideSimple;
  int16_t perObsSubSubject;
  int16_t empirical;
  int16_t groupEmpirical;
  int16_t scoringAvailable;
  int16_t haveFreq;
  int16_t graphicsAvailable;
  int16_t varianceProgram;
  int16_t secondDerivative;
  int16_t levelledResponse;
  int16_t dataDependentMean;
  int16_t groupNote;
  int16_t noStartingValues;
  int16_t nobsDetail;
  int16_t noFit;
  int16_t scaleOptimized;
  int16_t haveOffset;
  int16_t noInitialFit;
  int16_t rSideScale;
  int16_t reml;
  int16_t stdCoef;
  int16_t eventsTrials;
  int16_t noBound;
  int16_t scaleDependentVariance;
  int16_t likelihoodProgram;
  int16_t haveWeight;
  int16_t listFlags[7];          // LIST, LISTALL, LISTCODE, LISTDEP, XREF, LISTDER, LISTSYM
  int16_t haveCovtest;
  int16_t haveSlice;
  int16_t pad1;
  int32_t likeStrategy;          // -1 none, 0 Q, 1 and 3 W, 2 and 4 QW
  int32_t strategySubCode;
  int32_t responseAsClass;
  int32_t ddfMethod;             // -1 absent, 0 CONTAIN .. 6 KENWARDROGER2
  int32_t distCode;              // TvlDistCode
  int32_t empiricalType;         // -1 none, 0 CLASSICAL .. 5 MBN
  int32_t scaleHandling;         // 0 none, 1 optimized, 2 profiled
  int32_t linkCode;              // TvlLinkCode
  int32_t lweight;               // 0 NONE, 1 VAR, 2 FIRSTORDER
  int32_t method;                // TvlMethodCode
  int32_t methodOption;          // METHOD= as written; -2 absent
  int32_t modelType;             // 0 to 4
  int32_t noclprintValue;
  int32_t scaleParameter;
  int32_t scoring;
  int32_t technique;
  int32_t modelLevOption;
  int32_t obsWeight;
  int32_t orderCode;             // 2 FORMATTED
  int32_t pseudoLikeVariant;     // 1 RSPL, 2 MSPL, 3 RMPL, 4 MMPL
  double calcMu;                 // _CALCMU_
  double cf;
  double firoeeq;
  double reflinp;
  double linkPower;
  double remlFac;                // _REMLFAC_
  double tDf;

  // ---- Tolerances and numeric settings
  double alpha;
  double singular;
  double singchol;
  double singres;
  double sparsity;
  double zeta;
  TvlFitCriterion* fitCriterion;
  TvlTolerances* tolerances;

  // ---- Counts and dimensions
  int16_t runDerivLevel;
  int16_t pad2;
  int32_t scratchLength;
  int32_t classVarCount;
  int32_t effectCount;
  int32_t effectNameLimit;
  int32_t slotWidth;
  int32_t nameWidth;
  int32_t fixedNameWidth;
  int32_t randomNameWidth;
  int32_t maxGBlockWidth;
  int32_t maxCovParmCount;
  int32_t fitDerivLevel;
  int32_t coordinateCount;
  int32_t ddfCount;
  int32_t holdCount;
  int32_t groupEffectCount;
  int32_t gSideEffectCount;
  int32_t idSymbolCount;
  int32_t lowerbCount;
  int32_t randomRecordCount;
  int32_t gSideStatementCount;
  int32_t rSideStatementCount;
  int32_t rSideRecordCount;
  int32_t subjectEffectCount;
  int32_t upperbCount;
  int32_t rank;
  int64_t q;                     // random-effect columns of one subject
  int64_t bigQ;                  // random-parameter count
  int64_t covParmCount;
  int64_t xColumns;              // p
  int64_t multinomialParmCount;
  int64_t randomXpxLength;       // q(q+1)/2
  int64_t fixedXpxLength;        // p(p+1)/2
  int64_t fixedParmCount;        // P

  // ---- Data-pass results
  int64_t programValueLength;
  int64_t dataRecordLength;
  int64_t interceptColumn;
  int16_t noIntercept;           // no constant column: the columns are scaled, not centred
  int16_t pad3c[3];
  int64_t nObsUsed;
  int64_t maxSubjectSize;
  int64_t maxSubSubjectSize;
  int64_t nObsRead;
  int64_t subjectsTimesQ;
  int64_t subjectCount;
  int64_t nonEmptySubjects;
  int64_t indexRecordLength;     // cells of a UTOBS record
  int64_t currentObservation;    // observation number of the index record read last
  int32_t programValueCount;
  int32_t pad3;
  int64_t mmeSize[3];            // s, s(s+1)/2, s + s(s+1)/2 + 1
  double offsetMean;
  double maxSubjectFreq;
  double maxSubSubjectFreq;
  double logDet;
  double logScaleSum;
  double logLikeConstant;
  double maxFreq;
  double eventsTotal;
  double trialsTotal;
  double residualDf;
  double weightedSsY;
  double usedFreqSum;
  double weightedUsedFreqSum;
  double freqSumRead;
  double responseMean;
  double responseSsTotal;        // the summaries' sums of squares
  double offsetTotal;            // the offset sum, then its mean
  double logWeightSum;           // sum of m log w (residual likelihood)
  double minResponseRatio;       // response over __T__ of the used observations
  double maxResponseRatio;
  double logLikeConstantReml;
  int64_t fixedCrossLength;      // (k+1)(k+2)/2: the crossproduct bordered by the response
  int64_t designColumns;         // k: p, or the multinomial expansion
  int16_t pad3a;
  int16_t trialsForcedNoted;     // 839/586 of this group
  int16_t oneSubject;            // the data are processed as one subject
  int16_t pad3b;
  // The UTDATA record: its double cells, then the program-value area.
  int32_t recordCells;           // doubles before the program-value area
  int32_t recordResponse;        // cell of the response; the others -1 when absent
  int32_t recordGSide;           // first cell of the G-side effects, -1 without
  int32_t recordSubject;         // first cell of the subject effects, -1 without
  int32_t recordGroup;           // first cell of the group effects, -1 without
  int32_t recordPad;
  int32_t recordTrials;
  int32_t recordWeight;
  int32_t recordFreq;
  int32_t recordOffset;
  int64_t recordsWritten;        // UTDATA records of the group's used observations
  CmpSymbol** programValueSymbols;  // programValueCount symbols, in area order
  int64_t* recordObservations;   // per UTDATA record: the observation number, for messages
  int64_t blockRows;             // K: observation rows one block of the per-row arrays holds

  // ---- Program symbols and value cells
  TvlUserProgramFlags* userProgramFlags;
  double* cellLinp;
  double* cellEta;
  double* cellMu;
  double* cellPhi;
  double* cellMean;
  double* cellVariance;
  double* cellXbeta;
  double* cellZgamma;
  double* cellY;                 // __Y__, 1
  double* cellO;                 // __O__, 0
  double* cellT;                 // __T__, 1
  double* cellW;                 // __W__, 1
  double* cellF;                 // __F__, 1
  double* cellLogl;              // _LOGL_ of the program
  double* cellResponse;          // the current value of the response symbol
  void* listEta;
  void* listObsInputs;
  void* listId;
  void* listMu;
  void* listLogl;
  void* listLinpPhi;
  void* listPhiVariance;
  void* listByobsLink;
  void* listModelVars;
  void* listProgram;
  void* listMean;
  void* listVariance;
  void* listSubjectWeights;
  void* listObsWeight;
  void* listSliceDeps;
  void* censorSymbol;
  void* byobsDistSymbol;
  void* byobsLinkSymbol;
  void* symF;
  void* symW;
  void* symFreq;
  void* symWeight;
  void* symO;
  void* symOffset;
  void* symRemlFac;
  void* symCalcMu;
  void* symTrials;
  void* symT;
  void* symXbeta;
  void* symY;
  void* symResponse;
  void* symZgamma;
  TvlDerivative* dMu[3];         // d/d_LINP_ orders 1 to 3
  TvlDerivative* dVariance[2];   // d/d_PHI_ orders 1 and 2
  TvlDerivative* dLogl[3];       // d/d_LINP_ orders 1 to 3

  // ---- Owned records
  QorDataSet* inputData;
  MemPool* byGroupPool;          // host pool of the BY group (xmpoolc)
  HKPool* parsePool;
  HKPool* groupWorkPool;
  HKPool* workPool;
  char* nameText;
  char* levelText;               // one slot per CLASS variable, slotWidth apart
  int32_t* levelTextLength;
  const double** rawValues;
  int32_t* widths[3];            // longest level text per CLASS variable: result, fixed, random
  TvlOutputRequest* outputRequest;
  void* subjectGradient;
  void* outdesign;
  void* mbnSettings;
  TvlThreadBuffers* threads;
  ZsmContext* sparseContext;
  LaplaceControl* likeControl;
  TvlPlotRequest* plotRequest;
  void* dfRecord;                // present for DDFM above 3
  TvlCompositeRec* composite;
  TvlLsmRequest* lsmRequest;
  TvlLsmRequest* lsmestRequest;
  TvlPrintRequests* printRequests;
  TvlResponseDesc* response;
  TvlSubjectIndex* subjectIndex;
  TvlMatrixCache* matrixCache;
  TvlRandomEffect* randomRecords;
  TvlSmoothInfo* smoothers;      // smoothInfo
  TvlUtilFiles* utilFiles;
  TvlDistTable* distTable;
  int32_t* obsStatus;
  TvlExclusionCounts* exclusionCounts;
  // data-pass areas
  double* dataRecord;
  double* indexRecord;
  double* programValues;
  double* fixedXpx;
  double* columnSums;            // p sums, then p sums of squares (times the frequency)
  double* standardization;       // p means, s - k zeros, p scales, s - k ones
  int8_t* pivotFlags;
  // subject-loading areas
  double* beta;
  double* loadBaseRow;           // the loader's base row of a multinomial observation (p doubles, BY-group pool)
  double* gamma;
  void* zRow;                    // the combined Z row of the subject: q doubles
  struct TvlSparseZRow* sparseZRow;  // the Z row of the sparse design, when it is kept sparse
  void* subSubjectTree;
  TvlSettingsSnapshot* settingsSnapshot;  // taken at the first BY group
  TvlStatementCounts counts;
  void* outputManager;
  void* outputManagerCopy;
  TvlTableBuilder* tableBuilders[2];
  LevelizeHandle levelizer;      // its model is the MODEL statement's
  LevelizeModel* gSideModel;
  LevelizeModel* rSideModel;
  LevelizeModel* subjectModel;
  LevelizeModel* groupModel;
  LevelizeClassVar* classVars;
  // fit work areas
  void* equationWork;
  void* fixedEffectRec;
  void* gDerivRec;
  void* multinomialRec;
  void* optimizerAreas;
  int32_t* rowDist;
  int32_t* rowCensor;
  double* rowResponse;
  double* rowMean;
  double* rowMean2;
  double* rowMean3;
  double* rowCategoryLinp;
  double* rowWeight;
  double* rowFreq;
  double* rowOffset;
  double* rowPseudoY;
  double* rowPseudoScale;
  double* rowTrials;
  double* rowX;
  double* rowVariance;
  double* rowVariance1;
  double* rowVariance2;

  // ---- Driver (entry, BY-group loop, service hand-over)
  int16_t stageMissingLogged;    // a stand-in stage has logged that it is not available
  int16_t serviceUnused;         // the post-fit service was bound but is not to be used
  int16_t storeMark;             // STORE or ITEMSTORE statements
  int16_t codeMark;              // CODE statements
  int16_t sliceMark;             // SLICE statements
  int16_t sliceOption;           // ... with the procedure statement's option bit 0x10
  int32_t byGroupNumber;

  // ---- Records the data pass and the fit set-up read (zero by default)
  TvlComputationalOptions* computationalOptions;
  TvlFamilyProgram* familyProgramRec;
  void* scaleSymbolEntry;        // set when the statements define the scale symbol
  TvlFitOptions* fitOptionsRec;
  int32_t extraParameter;        // beta or negative binomial summaries
  int32_t pad4;
  void* subjectXpxPositions[5];  // per-subject crossproduct positions

  // ---- Statement parser
  struct ParsedStatement* procStatement;
  struct ParsedStatement* modelStatement;
  struct ParsedStatement* nloptionsStatement;
  struct TvlRequestFlags* requests;
  struct TvlResponseInfo* responseInfo;
  struct TvlOddsRatioRequest* oddsRatio;
  struct TvlCovTest* covTests;
  int32_t covTestCount;
  int32_t covTestClBits;         // bits 1 LOWER, 2 UPPER, 3 WALD, 4 PLR, 5 ELR
  int16_t waldTest;
  int16_t noIteration;
  int16_t likelihoodFit;         // the objective is a true log likelihood
  int16_t noProfile;             // the scale is not profiled out of the objective
  int16_t profile;
  int16_t fastQuad;
  int16_t noint;
  int16_t oddsRatioUnavailable;
  int16_t constructedModel;      // MODEL effects built from EFFECT statements
  int16_t constructedGSide;      // MODEL or G-side effects built from EFFECT statements
  int16_t randomContrast;        // a CONTRAST or ESTIMATE row has random-effect coefficients
  int16_t adjustNoteLsm;         // ADJUST= without ADJDFE=ROW or STEPDOWN (LSMEANS, LSMESTIMATE)
  int16_t adjustNoteEstimate;    // the same for ESTIMATE
  int16_t allByLevel;            // every LSMEANS and LSMESTIMATE statement has BYLEVEL
  int16_t scoringFlag;
  int16_t expHessian;
  int16_t scoreMod;
  int16_t chol;
  int16_t noItPrint;
  int16_t itDetails;
  int16_t vdirect;
  int16_t hessFidi;
  int16_t empiricalNow;
  int16_t logNote;
  int16_t covbDetails;
  int16_t oddsRatioOption;       // the procedure's ODDSRATIO
  int16_t oddsRatioPlot;         // PLOTS=ODDSRATIO
  int16_t modelType1;
  int16_t secondOrder;
  int16_t pad5;
  int32_t initIter;
  int32_t osDebug;
  int32_t icCode;                // -1 absent, 1 NONE, 2 PQ, 3 Q
  int32_t nameLength;            // NAMELEN=, 20 when absent
  double maxOpt;                 // MAXLMMUPDATE=
  double pconv;
  double absPconv;
  double fdigits;
  double noOptScale;
  double currentScale;           // the scale the covariance code reads
  double* unpackedParameters;    // the covariance parameters, then the scales
  double* ddfValues;
  double mbnD;
  double mbnR;
  int16_t mbnDf;
  int16_t pad6;
  int32_t bufferSize;
  int32_t cpuCount;
  int32_t lsmCount;
  void* perGroupSave;            // settings saved and restored per BY group
  char statementTag[5];          // "MODE", "RAND" or blank
  int8_t modelSeen;
  int8_t pad7[2];
  void* modelEffectContext;
  void* modelLookupDataSet;      // where the MODEL statement looked names up

  // ---- Per-subject utility-file records (the W-transform passes)
  int64_t fixedCrossCount;       // p(p+1)/2, the leading count of record types 0 and 1
  int64_t mmeBlockSize;          // leading count of type 2
  int64_t thirdBlockSize;        // leading count of type 3
  int64_t subjectOrdinal;
  int64_t subjectRandomColumns;  // q
  int32_t likStrategy;
  int16_t combinedMme;
  int16_t pad9;
  TvlSubjectRecordIndex* subjectRecordIndex;
  TvlSubjectInfo* subjectInfo;
  double* symbolN;               // the value of the programming statements' "_N_", or null
  // ---- Names, the levelization callbacks and the settings of a BY group
  char* eftLevelText;            // one slot per constructed effect, eftSlotWidth apart
  int32_t eftSlotWidth;
  int16_t namesMeasured;         // tvlnamx has measured the group's names
  int16_t fullRun;               // the next program run of a pass is a full run
  double linpValue;              // the linear predictor the program sees
  LevelizeFetchFn defaultFetch;  // the levelizer's own value fetch
  struct TvlComputedValues* computedValues;  // the program's values of the model being levelized
  struct TvlRowCopy* rowCopy;    // the group's observations as the levelization fetched them
  struct TvlRowsAhead* rowsAhead;  // the data pass's rows levelized ahead on the threads, while it runs
  LevelizeIterFn defaultNext;    // the levelizer's own next observation
  void* dataReader;              // the reader the program's data vector is bound to
  int16_t singleObservation;     // rows are loaded one observation at a time
  int16_t fixedEffectsStart;     // the fit starts from given fixed effects
  int16_t pad8[2];

  // ---- The subject loader's position and what a load leaves
  int64_t loadObservations;      // stored observations of the block just loaded
  int64_t loadRows;              // rows filled
  int64_t loadPackedSize;        // rows x (rows + 1) / 2
  int64_t nextRecord;            // single-observation mode: the record after the last one read (-1 starts a pass)
  int64_t indexPosition;         // index records read so far in the pass
  int64_t subSubjectStart;       // sub-subject mode: the index position of its first observation
  int64_t subSubjectObservations;
  double startConstant;          // c of the starting means (0.5)
  int16_t allDataSeen;           // the last observation of the last subject was loaded; stays set
  int16_t fixedEffectsFit;       // the model is fitted on the data without linearization
  int16_t startingLoad;          // the rows are the starting values of such a fit
  int16_t subSubjectLoad;        // tvlload loads the current sub-subject

  // ---- Fit results handed to the post-fit service; null (not registered)
  // until the fit stage that makes them fills them
  double* hessian;               // of the covariance record, n x n by rows
  double* xpxInverse;            // packed
  double* denominatorDf;         // one per fixed-effect column
  double* covParms;              // covariance-parameter estimates, the residual variance last
  QorVarDesc* trialsDesc;        // the trials and offset variables, during the hand-over
  QorVarDesc* offsetDesc;

  // ---- Covariance blocks and parameters (the block set-up of a BY group)
  struct TvlCovParm* covParmList;  // head of the parameter list (Part names it covParms)
  double* covParmVector;           // the current covariance parameters
  double epsTol;                   // absolute tolerance of the covariance code
  double cholTol;                  // relative Cholesky tolerance
  double floorTol;                 // floor of a scale parameter
  double* covScratch;              // one double per coordinate (POWA logarithms)
  int32_t covScratchLength;
  int32_t covKind;
  int16_t unParmMode;              // starting values: CHOL and FA0(U) are evaluated as UN
  int16_t partialUnstructured;
  int16_t profiledScaleFound;
  int16_t scaleAsCovParm;          // the distribution's scale is a covariance parameter
  int16_t scaleParmRequested;      // the options ask for a "Scale" parameter
  int16_t residualSuppressed;
  int16_t dropReferenceGroup;      // GROUP= of the response alone drops its reference level
  int16_t keepGroupLevels;         // blocks keep a copy of their group-level count
  int16_t subSubjectSizes;         // R-side sub-subjects take their own count
  int16_t pad10[3];
  int32_t parsedRecordCount;       // random-effect records of the statements
  int32_t scaleInR;
  int32_t residualMode;            // 0, 1 or 2 (a residual pseudo-record)
  int32_t profiledParmCount;
  int32_t residualParmCount;
  int64_t gSideParmCount;
  int64_t rSideParms;
  int64_t rSideParmTotal;
  int64_t covParmPackedSize;
  uint8_t* zeroDerivFlags;         // one byte per parameter: its derivative is all zero

  // ---- Covariance machinery: R, G and V of the loaded subject
  int64_t nObs;                  // rows of the loaded unit (subject or sub-subject)
  int64_t rPackedSize;           // doubles of the R storage cleared before a build
  int64_t subSubjectRowOffset;   // running row offset while a subject is assembled
  int64_t combinedOrder;         // order of the combined mixed-model equations
  double subjectObsCount;        // rows of the whole subject when it is assembled
  double* rScale;                // per row: the residual scale factor
  double* probs;                 // multinomial: the K - 1 probabilities of each observation
  double* curScale;              // the scale of the distribution tvldss made current
  double* randomBlocks;          // per subject: the packed random-effect block (mmeBlockSize apart)
  double* crossBlocks;           // per subject: the q x p cross block
  char* pivotStatus;             // q pivot marks of G
  struct TvlCovWork* covWork;    // scratch areas of the R, G and V builders
  int32_t loadedSubject;
  int16_t ignoreBadScale;        // a scale at or below floorTol leaves R unscaled
  int16_t subSubjectPass;        // a subject is being assembled from its sub-subjects
  int16_t memSized;
  int16_t gDiagCheck;            // the G diagonality test is asked for
  int16_t gIsDiagonal;           // its result
  int16_t diagonalW;             // the root of G held as its diagonal
  int16_t saveRMatrix;           // R is written to UTRMAT
  int16_t multWeights;
  int16_t pad12[2];

  // ---- Smoothers: knots, penalties and design rows of a BY group
  TvlKdKnots* kdKnots;           // the last k-d tree knot selection (gone with its pool)
  TvlRandomEffect* currentSmoother;  // lead record of the smoother handled last
  MemPool* smootherPool;         // private pool of the knot computation running
  void* smootherScratch;         // its scratch member ("UTSCR")
  void* smootherTree;            // its knot tree and the tree extension
  void* smootherTreeService;
  int16_t noSmootherPenalty;     // knots only: no penalty unless OUTDESIGN asks for one
  int16_t pad11[3];

  // ---- Prediction variance of an observation (the OUTPUT statistics)
  struct TvlObsVariance* obsOutput;  // what tvlobsv fills for the current observation
  double residualScale;          // the residual scale the profiled fit estimated

  // ---- Links, the likelihood without random effects and the starting fit
  TvlLinkGrid* linkGrid;         // inversion grid of a programmed mean (byGroupPool)
  TvlParmBlock* parmBlock;       // the optimizer's parameters, objective and derivatives
  TvlBridgeLink* nloBridge;      // the optimization bridge (set up by the optimizer set-up)
  const TvlNloOps* nloOps;
  double* curParms;              // fixed effects of the non-singular columns, then the scales
  double* fixedSolution;         // fixed effects over all xColumns design columns
  double* subjX;                 // design row of the loaded observation (xColumns values)
  double* obsMean;               // multinomial: per category, the loaded observation's values
  double* obsVarRoot;            //   their first derivatives
  double* catSecond;             //   their second derivatives
  double scaleUnit;              // the normal scale is scaleUnit times its parameter
  double pearsonChiSqTotal;
  int64_t obsIndex;              // record of the observation tvlload delivers (obsLoadMode 1)
  int64_t loaderRecord;          // -1 forces a fresh read
  int16_t obsLoadMode;           // 1: one observation per load
  int16_t seqFileLoad;
  int16_t linkGridAllowed;       // a pass over the whole data may build the inversion grid
  int16_t fixedLikelihood;       // evaluations use the likelihood without random effects
  int16_t fixedFitMode;
  int32_t obsDistCode;           // distribution of the loaded observation when distCode is 15
  int16_t keepStart;             // no optimizer pre-fit; the starting values stay
  int16_t noRandomEffects;
  double refLinpStep;
  double extraScaleStart;        // the overdispersion parameter's start, then its estimate
  double thresholdFloor;         // lower bound of threshold increments (missing: 1e-6)
  double* covbPrint;             // packed covariance of the estimates the CovB tables print
  double* mme;                   // packed work matrix; receives the expanded covariance
  int16_t covbKind;              // the fixed effects are among the optimized parameters
  int16_t singleRunFit;
  int16_t hessianDone;
  int16_t savedExpectedHessian;
  int16_t expectedHessian;       // the expected information in use (SCORING= while scoring lasts)
  int16_t pad13;
  int32_t scoringLeft;
  int32_t fitCode;               // the optimizer run's code

  // ---- Fit-result tables: what the fit, covariance and inference steps
  // leave for the tables (zero until those steps fill them)
  struct TvlFitStatistics* fitStatistics;  // per distribution group, then the overall record
  int32_t fitStatisticsCount;    // groups (the overall record not counted)
  int32_t likelihoodKind;        // 0 no random effects, 1 pseudo-likelihood, 3 likelihood
  double objectiveFactor;        // the parameter block's factor of the objective (2, or 1)
  double scaleDenominator;       // frequencies used, or the residual df with REML
  int16_t pseudoLabels;          // the second family of criterion labels
  int16_t varianceFunction;      // the Pearson rows of a model without random effects
  int16_t secondScale;           // Dimensions counts a second scale parameter
  int16_t extraRSide[2];         // Dimensions counts one more R-side parameter
  int16_t pad16;
  int32_t convergenceStatus;     // ConvergenceStatus: 0 converged
  int32_t convergenceReasonLength;
  char* convergenceReason;
  struct TvlOptInfo* optInfo;    // what OptInfo lists of the optimization about to run
  double* covB;                  // packed covariance of the fixed effects (code 6)
  double* covBModelBased;        // packed model-based covariance (code 48)
  double* asyCov;                // packed asymptotic covariance of the covariance parameters
  double* fitHessian;            // packed Hessian of the optimization parameters at the solution
  int32_t fitHessianOrder;       // its order: the optimization parameters
  int32_t pad15;
  double scaleRescale;           // the power of ten the scale was divided by for the optimization (1: none)
  struct TvlMatStats* covBDiag[2];  // CovBDetails: model-based, adjusted (null when only one matrix)
  int16_t packedFixed;           // the fixed effects and covB hold only the non-singular parameters
  int16_t pad14[3];
  double displayZero;            // values below it show as 0 (1.110223024625157e-12 unless set)
  double corrSingular;           // correlation forms: variances below it give 0 (likewise)

  // ---- Linearized objective (the Q-transform and its derivatives)
  struct TvlObjTerms* objTerms;    // the pieces of -2 log L of the last evaluation
  struct TvlLinWork* workArrays;   // whitened or stacked y, X, Z of a subject
  double* subjY;                 // pseudo-responses of the loaded subject
  double* lastEvalPoint;         // covariance parameters of the last successful Q-transform
  char* textBuffer;              // label buffer of the notes
  int64_t stackedObsCount;       // rows stacked from the sub-subjects
  int64_t mmeLastRow;            // offset of the last row of the full mixed-model equations
  int32_t textBufferLen;
  int32_t lastTransform;         // 0 Q, 1 W, 2 QW: the transform of the last evaluation
  int16_t standaloneEval;        // an evaluation outside an optimizer run
  int16_t qtransLayout;          // the work areas are laid out for the Q-transform
  int16_t xvxForm;               // 3 accumulating, 1 swept
  int16_t fullMmeRequested;
  int16_t solutionsResidual;     // the solutions belong to the restricted objective
  int16_t notesEnabled;
  char* covParmMask;             // per covariance parameter '1' free, '0' held
  double invScale;               // 1 / the profiled scale
  int16_t expectedVariant;       // the expected Hessian subtracts the restricted part
  int16_t sumLogDetV;            // the derivative passes also sum log det V
  int16_t programmedScale;       // the statements use _PHI_
  int16_t programStatements;     // the step has programming statements of its own
  int16_t unboundedScale;        // starting values are stored without the admissibility rules
  int16_t scaleInResidual;       // the scale is carried by a residual VC parameter

  // ---- Data pass and starting fit: the likelihood-strategy options and the
  // scale rescaling (no statement of the grammar sets the strategy options;
  // they keep their defaults unless a caller sets them)
  void* strategyRequest;         // first strategy request: set or null
  int16_t strategyRequestExcept; // its exception flag
  int16_t altCrossproduct;       // the alternative-crossproduct flag
  int16_t noSubSubjects;         // the no-sub-subject option
  int16_t scaleRescaleAllowed;   // the normal scale may be rescaled by a power of ten
  int32_t strategyCode2;         // second strategy code
  int32_t transformOption;       // 0 (FORCEQ): the Q-transform unless in sub-subject mode; 1 the W-transform where it fits
  int32_t recordRequired;        // cell of the required values (the coordinates) in a data record; -1 none
  int32_t pad18;

  // ---- Linearized W and QW transforms, mixed model equations, random-effect solutions
  struct TvlWtransData* wtrans;  // the W-transform records of the current pseudo-data
  double* ebeSolutions;          // reNumTotal random-effect solutions, subject after subject
  double* ebeCov;                // their prediction-error variances
  int64_t reNumTotal;            // S q
  int64_t mmeAllocated;          // doubles of mme owned by tvlmmeq (0: mme is the caller's)
  int64_t blupObsLimit;          // observations per worker buffer of tvlblup (0: by memory)
  int16_t wtransReady;           // the W records of the current pseudo-data exist
  int16_t forceGFactor;          // the G side in factor form whatever G is
  int16_t forceTransform1;       // with forceTransform2: W and QW although G is not positive definite
  int16_t forceTransform2;
  int16_t gCholComplete;         // every G block positive definite at the last preparation
  int16_t gRootDiagonal;         // the factor form's root of G held as its q diagonal values
  int16_t profiling;             // covariance-parameter profiling runs
  int16_t ebeCovWanted;          // tvlblup also forms the prediction-error variances
  int16_t rNoteDone;             // the R note of the QW transform was written in this run

  // ---- Laplace and adaptive quadrature: the evaluations' work (laplace/)
  struct TvlLapWork* lapWork;    // set up by tvlLapSetup, in the BY group's pool
  struct TvlCompositeSettings* compositeWork;  // the composite likelihood's settings and pseudo-data

  // ---- Covariance-parameter fit: driver, bookkeeping, bounds and transforms
  int64_t transformRandomEntries;  // q': random-effect entries the transforms carry behind the fixed effects
  int16_t randomEffectRows;        // an unpacked covariance matrix includes those q' rows
  int16_t fixedInPoint;            // the optimizer's point leads with the fixed effects
  int32_t fixedInPointCount;       // and their number
  int16_t profiledForm;            // theta is divided by the profiled scale
  int32_t freeCovParms;            // covariance parameters the optimizer moves
  double boundaryTol;              // tolerance of "on a bound" (fit statistics, AsyCov)
  char* startMask;                 // per covariance parameter '1': a carried-over starting value
  double* fitStats;                // -2 log L, AIC, AICC, BIC, CAIC, HQIC, k, n
  int16_t linearModel;             // Gaussian or lognormal, identity link, no programmed variance
  int16_t fixedFitEval;            // evaluate the model as one without random effects
  int16_t noBookkeeping;           // objective evaluations outside the run's counts (grid, quadrature check)
  int16_t iterationCallbackOff;
  int16_t iterationNotes;          // a note after every iteration
  int16_t plUpdate;                // random-effect updates in the pseudo-likelihood loop
  int16_t plStartUpdate;           // the pseudo-likelihood driver's starting-update flag
  int16_t qlCase;                  // variance form of the quasi-likelihood (0: not yet known)
  int32_t fitEvaluations;
  int32_t plOuterLimit;            // outer pseudo-likelihood iterations (0: the default)
  double previousObjective;        // the objective at the previous iteration
  struct TvlRunReport* runReport;  // what the last optimizer run reported
  void* nloSession;                // the optimization bridge's records of the step
  int16_t nloLoaded;               // the bridge is loaded

  // ---- Inference: the df pass and the tests of the fixed effects
  struct TvlEffectDf* effectDf;  // the df record of the BY group
  double* xzpxz;                 // packed [X Z]'[X Z] of the df pass
  double inferenceTol;           // tolerance of the inference record (0: the singularity tolerance)
  int16_t useEffectDf;           // the inference record takes its maximum df from effectDf
  int16_t pad19[3];

  // ---- Fit driver: the iteration history of the fit being run
  struct TvlIterHistory* iterHistory;  // the IterHistory table's cells (null until its first row)
  // ---- Tests of the fixed effects (the hypotheses, the Coef tables' numbering)
  struct TvlTestSet* testSet;    // the tests record of the BY group
  int32_t coefTableCount;        // Coef tables of the BY group so far (their LMatrix number)
  int32_t pad21;
  double* krParmCov;             // W of the Satterthwaite and Kenward-Roger df (scale included), or null
  // ---- Fit-result tables: the scale rows of ParameterEstimates
  double* optimizationCov;       // packed covariance of the optimization parameters (fixed effects, then scales)
  // ---- COVTEST: the confidence level of its limits and the limit work of
  // the CovParms table
  double covTestAlpha;             // CL(ALPHA=) of COVTEST, 0.05 by default
  struct CovLimitWork* covLimitWork;  // while CovParms is built with likelihood-ratio limits
  double* covTestStart;            // the fit's starting covariance parameters, the profiled scale behind them
  struct CovTestConstraints* covTestConstraints;  // while a COVTEST set with constraint rows is refitted
  // ---- Output data sets: the OUTPUT and SUBGRADIENT= definitions that later BY groups append to (outdata/)
  struct TvlOutdataRun* outdataRun;

  // ---- Scale of the distribution: the cell tvldss points curScale to
  double curScaleCell;

  // ---- R-side models of the linearized fit: the record's cells of the
  // R-side effects' levels (the positions of the rows in their structure)
  int32_t recordRSide;             // first cell of the R-side effects, -1 without
  int32_t padRSide;
  // ---- Random-effect coefficients of CONTRAST and ESTIMATE rows (tvlblup
  // keeps them when a statement has a random part): per subject the packed
  // q x q prediction-error block of its solutions at given fixed effects,
  // and the p x q derivative of the solutions in the fixed effects
  double* ebePevBlocks;
  double* ebeFixedDerivs;
  // ---- Multinomial responses: the fit's solution and covariance in the
  // column layout of the expanded model (inference/tvl_multinomial_layout.h)
  double* multinomialSolution;   // designColumns entries (BY-group pool), or null
  double* multinomialCov;        // packed over designColumns, or null
  // ---- COVTEST MAXITER=: the iteration limit of the refit being set up
  int32_t covTestMaxIter;
  int16_t covTestMaxIterGiven;     // 0: the fit's own limit
  int16_t pad22;

  // ---- Pseudo-likelihood fit with an optimized (unprofiled) scale: the
  // scale parameters in the point behind the covariance parameters
  int32_t plScaleCount;            // 0 in every other layout
  int32_t padPlScale;

  // ---- Centering of the fit without random effects: while set, the design
  // rows tvlDesignRow builds are centered and scaled (the optimizer's point
  // is in that form during the run and back in the columns' units after it)
  int16_t rowsCentered;
  int16_t padRowsCentered[3];
  // While a linear fit runs: subtracted from the pseudo-data its rows load
  // with (a response far from 0 loses the digits of its spread in the sums),
  // the intercept takes it back after the fit
  double responseShift;
  // While a normal fit without random effects runs: the power of two the
  // rows' response (less the shift) and offset are divided by, so that the
  // fit sees a spread near 1 (0 or 1: none); the estimates take it back
  // after the covariance
  double responseScale;
  // The square of the scale the fit's estimates were taken back from (0 or
  // 1: none): the tolerances on the variances of the tables are in the
  // fit's units
  double varianceUnit;

  // ---- Covariate means of LS-means and odds ratios: per continuous
  // variable of the fixed-effect model the data pass's sums over the used
  // observations, frequency x value, then frequency x weight x value
  // (2 x contCount, BY-group pool), or null
  double* covariateSums;

  // ---- Levelization of a CLASS response: its value in the observation the
  // fixed-effects pass fetched last is missing (it forms no level)
  int32_t responseValueMissing;
  int32_t padResponseValue;

  // ---- Subject gradients of the W and QW gradient pass (SUBGRADIENT=): while
  // subjectGradientPass is set the pass keeps one record per subject with
  // observations, in subject order: its slots, then its subject number
  int16_t subjectGradientPass;
  int16_t padSubjectGradient;
  int32_t subjectGradientSlots;    // values per record: the covariance parameters
  int64_t subjectGradientCount;    // records kept by the last pass
  int64_t subjectGradientCapacity; // doubles of subjectGradientValues
  double* subjectGradientValues;

  // ---- Level and observation weights of the quadrature fit (RANDOM
  // WEIGHT=, MODEL OBSWEIGHT=): per weight its variable (data-set number
  // or computed code) and its level (0 the subject's own, which weights
  // the subject's marginal likelihood; 1 a nested level; -1 the
  // observation weight); the data pass keeps their values in the record
  // from cell recordWeights on, in this order
  int32_t* weightVars;
  int32_t* weightLevels;
  int32_t weightVarCount;
  int32_t recordWeights;           // -1 without weights
};
