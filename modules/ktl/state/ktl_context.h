// The state record of a Ktl or ANOVA step. One record per step, allocated by
// the entry and found through the task's procedure anchor (ktlContext()); no
// routine receives it as an argument. The later stages add their members here.
//
// Other names of members used by the later stages:
//   matrix_file          fitFile           (the fit file: inverse, general form, solutions)
//   fit_utility_file     ssFile            (the sums-of-squares records)
//   hermite_rows         generalForm       (the general-form rows of the fit)
//   retained_columns     rank              (the swept design columns)
//   types_computed       ssTypeBits        (the requested sums-of-squares kinds)
#pragma once
#include <cstdint>

#include "qor/effects/levelize_handle.h"
#include "qor/hk_handle.h"
#include "qor/parsed_statement.h"
#include "qor/runtime/osk_bridge.h"
#include "qor/runtime/perform_settings.h"

struct ThreadPuddle;

struct GrammarRecord;
struct QorDataSet;
struct KtlTableRec;
struct KtlHypothesis;
struct KtlContrastResult;
struct KtlEstimateResult;
struct KtlTestRequest;
struct KtlSweepPuddle;

// Procedure flag byte.
enum : uint8_t {
  KTL_PROC_NOPRINT = 0x08, KTL_PROC_DEBUG = 0x10, KTL_PROC_ANOVA = 0x20, KTL_PROC_MANOVA = 0x40,
  KTL_PROC_MULTIPASS = 0x80,
};
// Sums-of-squares kinds: bit 0x80 >> k for kind k.
inline uint8_t ktlSsBit(int k) { return (uint8_t)(0x80u >> k); }

// Run states of the run groups.
enum : int32_t {
  KTL_RUN_INTERACTIVE = 0, KTL_RUN_SETUP = 1, KTL_RUN_LEVELIZE = 2, KTL_RUN_ANALYSIS = 3, KTL_RUN_DONE = 4,
};

// The performance settings of the step (PERFORMANCE statement, host options).
struct KtlPerfSettings {
  int32_t hostCpuCount;
  int32_t threadCount;
  int32_t ssCutoff;            // 50
  int32_t sweepCutoff;         // 250
  int32_t orthoCutoff;         // 300
  int32_t bufferCount;         // the thread count
  int32_t threadedRuns;
  int32_t largestBusy;
  int32_t recordsPerBuffer;    // 10000
  uint8_t threadsOn;
  uint8_t force;
  uint8_t details;
  uint8_t timing;
  uint8_t status;
  uint8_t allDetails;
  uint8_t threadLevelize;
  uint8_t accumMode;           // 0 always, 1 never, 2 when enough observations
  int32_t minRecordsPerThread; // 7000
  int32_t loadMode;            // 1 point, 2 move
  int64_t memoryLimit;         // kilobytes
  int32_t largestLevThreads;
  int32_t largestAccumThreads;
  int32_t largestSweepThreads;
  uint8_t levelizeOnly;
  uint8_t pad[3];
};

// Start time and accumulated seconds of one run group.
struct KtlTiming {
  double start;
  double sweep;
  double estimable;
  double hypothesis;
  double levelization;
  double accumulation;
};

// The PLOTS requests of the procedure statement.
struct KtlPlots {
  int32_t forceAnova, all, none, diff, contour, control, mean, box, fit, interaction;
  int32_t diffAbs, diffNoAbs, lines, noLines, cl, clBand, connect, ascending, noPointLimit;
  int32_t panelCount, unpack, diagnostics, residualUnpack, diagnosticLabels, idPresent, nested;
  int32_t outline, panelGiven, ancovaCli, labelOutliers, clusterGiven, layout, diagnosticsUnpack;
  int32_t ancova, fitNoCli, intBoxes, anom, ancovaClm, intClm, residuals, noObs, fitNoClm;
  int32_t contourResiduals, gradient, flag57, descending;
  double pointLimit;           // 5000; MAXPOINTS=NONE: the largest double
  double wScale, hScale;       // -1 when absent
  double boxWidth, clusterWidth;  // 0.8 when absent
};

// One source-table row; a second record serves as the error row.
struct KtlAnovaRow {
  struct {
    int64_t reserved;
    int32_t length;
    int32_t pad;
    const char* text;
  } label;
  double df, other, ss, ms, fValue, probF;
  double totalSS;
  int32_t totalCorrected;
  int32_t pad;
  double n, alpha;
  double ncScaled, ncMvue, ncMinMse, lclNc, uclNc, eta2, omega2, lclTotal, uclTotal, pEta2, pOmega2,
      lclPartial, uclPartial;
};

// One missing-value pattern of the dependents: the dependents fitted together.
struct KtlPattern {
  int32_t number;        // 0: dependents with no usable observation
  int32_t count;
  int32_t* dependents;   // indexes into the MODEL dependents
  double nRead, nUsed, freqRead, freqUsed;
};

// The observation pass of a BY group (levelization, patterns, accumulation).
struct ZktPass {
  QorDataSet* dataSet;
  LevelizeHandle levelizer;       // the CLASS levels and design rows of the model
  LevelizeModel* model;
  int32_t completeCases;          // MANOVA: an observation is used only with every dependent
  int32_t noPrint;
  int32_t multipass;
  int32_t truncate;               // -1 none, else the TRUNCATE= width (0 without a value)
  int32_t dependentCount;
  int32_t* dependentVars;         // host variable numbers of the MODEL dependents
  char** dependentNames;
  int32_t classCount, contCount, absorbCount;
  int32_t* absorbVars;
  QorVarDesc* absorbDesc;
  int32_t haveFreq, haveWeight;
  int32_t noInt;
  int32_t firstEffect;            // 0 with an intercept, 1 under NOINT
  int32_t lastEffect;
  int32_t effectCount;            // model effects, the intercept included
  int32_t p;                      // design columns
  int32_t patternCount;
  int32_t currentPattern;         // 1-based index into patterns
  KtlPattern* patterns;
  int32_t* patternOf;             // per dependent its pattern number
  double* usedCount;              // per dependent
  double* usedFreq;
  double nRead, freqRead;
  double levelizationTime;
};

struct KtlContext {
  // Statements and procedure options.
  GrammarRecord* grammar;
  int32_t gateValue;
  int32_t interactive;
  ParsedStatement* model;         // the MODEL statement
  int32_t defaultSsType;
  int32_t rank;
  int32_t effectNameWidth;
  int32_t nameLength;             // NAMELEN=, 0 until the first statement is fixed up
  int32_t analysisStatus;         // -99 after a levelization without usable observations
  int32_t lastGroupEmpty;         // the last levelization found no usable observation
  int32_t aliasing;
  double errorDf;
  uint8_t procFlags;
  uint8_t ssTypeBits;
  uint8_t modelSeen;              // 0, 1, or 2 after a second MODEL statement
  uint8_t pad0;
  int32_t runState;
  int32_t modelParsed;
  int32_t currentKind;            // statement kind of the check handler, -1 none
  int32_t statementFailed;        // a statement of the step did not parse: no run group runs
  int32_t savedCount;
  int32_t modelPending;
  int32_t idle;
  int32_t contrastCount, estimateCount, testCount;
  ParsedStatement* lastProcessed;
  char* currentName;
  double alpha;                   // PROC ALPHA=
  double singular;                // MODEL SINGULAR=
  double zeta;
  const char* sourceKinds[7];     // error, Types I to IV, CONTRAST, ANOVA
  int32_t stepReturnCode;
  int32_t standinLogged;          // the first missing stage was reported
  int32_t freqWidth, weightWidth, depWidth;
  char* freqName;
  char* weightName;

  // Pools and output.
  HKPool* abytesPool;
  HKPool* xpxPool;
  KtlTableRec* tables;
  void* outputBlock;              // the output-object block of the procedure

  // Performance settings and timing.
  PerformSettings perform;
  KtlPerfSettings perf;
  KtlTiming timing;
  KtlPlots plots;

  // The observation pass of the current BY group.
  ZktPass pass;
  ThreadPuddle* accumulationPuddle;  // the workers of the pass's crossproducts while they run, or null
  QorDataSet* outstat;
  int32_t byCount;

  // Fit results of the current pattern (per-pattern pool).
  MemPool* patternPool;
  int32_t n;                      // dependents of the pattern
  int32_t m;                      // p + n
  double* xpx;                    // packed upper triangle by rows, m by m
  double** rows;                  // row pointers: rows[i][j] is element (i, j), j >= i
  double* center;                 // first observation's dependents (centering on), or null
  double* colSum;                 // weighted column sums S (m)
  double* colSumSq;               // weighted sums of squares Q (m)
  double* corrected;              // corrected sums of squares C (m)
  double* minAbs;
  double* maxAbs;
  double* tolerance;
  double* type1Diag;
  int32_t* swept;
  int32_t* colEffect;             // column to effect; dependents get last + 1, ...
  int32_t* type1Df;               // per effect
  int32_t* type2Df;
  double* type1SS;                // per effect, n(n+1)/2 each, lower by rows
  double* type2SS;
  double* errorSSCP;              // n(n+1)/2
  double* uncorrectedYY;          // the dependents' uncorrected crossproducts, n(n+1)/2
  double* depSum;                 // the dependents' uncentered column sums
  double totalWeight;
  double nUsed;                   // observations of the pattern (sums of frequencies)
  double absorbedDf;              // ABSORB groups
  double* absorbSS;               // per ABSORB variable n(n+1)/2: the SSCP its groups explain
  double* absorbVarDf;            // per ABSORB variable its degrees of freedom
  int32_t absorbUnsortedNoted;
  int32_t* notUnique;             // per design column
  int32_t haveType2;
  double overallF, overallP;
  char** columnNames;

  OskContext* osk;
  int32_t storeFlag, codeFlag;

  // Parameter estimates, the model export and OUTSTAT=. The fit as the
  // sequential sweep left it, before the Type II sweeps move columns in and
  // out (per-pattern pool): the design block of the swept matrix, dense p by
  // p and symmetric (G over the swept columns, the general-form elements at
  // a swept row and a later singular column), and the solutions, p per
  // dependent with 0 for the columns not swept.
  double* fitDesign;
  double* fitSolution;
  double* rawXpx;                 // the uncentred crossproducts, packed lower by rows over m, or null
  LevelizeHandle* exportHandle;   // the model handed to the service in this pattern
  struct KtlOutstat* outstatState;
  // Hypotheses of the pattern (per-pattern pool): the fit as the Type I sweep
  // left it, the Type III and IV hypotheses with their sums of squares, and
  // the CONTRAST, ESTIMATE and TEST requests with their results.
  double* fitMatrix;              // packed like xpx: G, the estimates and the general form
  double** fitRows;               // its row pointers
  KtlHypothesis* type1Rows;       // per effect, kept for the E1 and E2 tables only
  KtlHypothesis* type2Rows;
  KtlHypothesis* type3Rows;       // per effect
  KtlHypothesis* type4Rows;
  int32_t* type3Df;               // per effect
  int32_t* type4Df;
  int32_t* type4Unique;           // per effect: 0 when the Type IV hypothesis is not unique
  double* type3SS;                // per effect n(n+1)/2, lower by rows
  double* type4SS;
  KtlContrastResult** contrastList;
  int32_t contrastListCount, contrastListCapacity, contrastsShown;
  KtlEstimateResult** estimateList;
  int32_t estimateListCount, estimateListCapacity, estimatesShown;
  KtlTestRequest** testList;
  int32_t testListCount, testListCapacity, testsShown;
  KtlSweepPuddle* sweepPuddle;    // the threaded sweep while one runs, else null

  // The HOVOUT= data set of the MEANS statement, opened on first use in the step.
  QorDataSet* hovout;
  struct KtlHovOut* hovoutState;
  // The OUTPUT statement's data set: its variables, statistic slots and the
  // first position of the BY group's observations, for the step.
  struct KtlOutputState* outputState;
  // The REPEATED statement's note on the Huynh-Feldt-type epsilon was written in the step.
  int32_t epsilonNoted;
  // A RANDOM statement follows the fit: the Type I and II hypothesis rows are kept.
  int32_t keepTypeRows;
  // The MAXPOINTS= message of the fit graphics was logged in this step.
  int32_t maxPointsNoted;
  // The first LSMEANS simulation seed of the step (0 until one is used).
  int64_t lsmeansSeed;
  // The RANDOM statement's work area ("abase") in a pool of its own: it lives
  // for the step and only grows, so that later statements and BY groups reuse it.
  MemPool* abasePool;
  double* abase;
  int64_t abaseBytes;
};

// The running step's record.
KtlContext* ktlContext();
// Flag n (1-based) of a statement node.
inline bool ktlFlag(const ParsedStatement* s, int n) { return s && n >= 1 && qorStatementBit(s, n - 1); }
