// The regression graph object and its records: the graph with its setter,
// query and render tables, the diagnostic fields, panels, the fit-plot
// record, the effects display and odds-ratio requests, and the
// per-observation statistics record that the OUTPUT statements share.
//
// Other names callers use for these fields:
//   | name used elsewhere                 | here                                   |
//   |-------------------------------------|----------------------------------------|
//   | coefficient record                  | ZregGraph::beta                        |
//   | the checking flag word of a graph   | ZregGraph::checkPlotType               |
//   | fit-plot label record               | ZregFitPlotInfo                        |
//   | role array / level-index array      | varRoles / levelCounters               |
//   | two blank-padded label buffers      | classText, groupText                   |
//   | observation's group number          | groupIndex                             |
//   | contour response range              | obsMin, obsMax                         |
//   | template root                       | ZregGraph::productProc                 |
//   | group-level / X-level limits        | maxNSlice / maxNClas                   |
//   | box column name / box flag          | panelByName / boxPanelMode             |
//   | factoid list                        | facts                                  |
//   | setCurrentDiagnosticLabels(g, obs#) | the observation number is not read     |
#pragma once
#include <cstddef>
#include <cstdint>

#include "qor/effects/levelize_handle.h"
#include "qor/host_class.h"
#include "qor/mempool.h"
#include "qor/services/output_types.h"

// ---------------------------------------------------------------------------
// Per-observation statistics.

// Statistic codes; code k is bit 0x80 >> (k % 8) of requested[k / 8].
enum : int32_t {
  // Code 9 (ZOB_STUDENT), for example, is bit 0x80 >> 1 = 0x40 of requested[1]. The codes do not
  // follow the order of the result fields in ObsStatRecord, so a code cannot be used as an index
  // into them.
  ZOB_PREDICTED = 0, ZOB_RESIDUAL = 1, ZOB_LCLM = 2, ZOB_UCLM = 3, ZOB_LCL = 4, ZOB_UCL = 5, ZOB_STDP = 6,
  ZOB_STDR = 7, ZOB_STDI = 8, ZOB_STUDENT = 9, ZOB_COOKD = 10, ZOB_H = 11, ZOB_PRESS = 12, ZOB_RSTUDENT = 13,
  // ZOB_RESULT_COUNT is not a statistic; it is the number of result doubles and fixes the offset
  // of frequency below.
  ZOB_DFFITS = 14, ZOB_COVRATIO = 15, ZOB_RSTUDENT_PROB = 16, ZOB_RESULT_COUNT = 17,
};

// One record carries the request, the inputs and the results for an observation. The layout is
// fixed: 16 request bytes, eight input doubles up to byte 80, then 17 result doubles. A field
// added in the middle moves everything after it and trips the assertions.
struct ObsStatRecord {
  // Room for 128 codes; the 17 in use occupy bytes 0 to 2, with code 16 as bit 0x80 of byte 2.
  uint8_t requested[16];
  double errorDf;
  double hatQuad;      // x'(X'WX)^- x, the leverage without its weight
  double tQuantile;
  double parmCount;
  double weight;
  double observed;
  // An input although it has a statistic code, ZOB_PREDICTED; it therefore lies outside the block
  // of results.
  double predicted;
  double mse;
  // Results, in this order.
  double residual;
  double leverage;
  // Has no statistic code of its own, so no request bit stands for it.
  double oneMinusLeverage;
  double stdp;
  double lclm;
  double uclm;
  double stdi;
  double lcl;
  double ucl;
  double press;
  double cooksD;
  double stdr;
  double student;
  double rstudent;
  double dffits;
  double covratio;
  double rstudentProb;
  double frequency;    // missing: the observation took no part in the fit
};
// Sixteen bytes keep the first double aligned without padding.
static_assert(offsetof(ObsStatRecord, errorDf) == 16, "inputs follow the request bits");
static_assert(offsetof(ObsStatRecord, residual) == 80, "results follow the inputs");
// 80 + 8 * 17 = 216. Adding or removing a result field without changing ZOB_RESULT_COUNT fails
// here.
static_assert(offsetof(ObsStatRecord, frequency) == 80 + 8 * ZOB_RESULT_COUNT, "frequency after the results");

// ---------------------------------------------------------------------------
// Records of the graph.

struct ZregGraph;

// Made by the first setBeta or setOffsetDbl call, so ZregGraph::beta can be null, and a record
// that exists may have had just one of its fields set.
struct ZregBeta {
  // Points at the caller's array; setBeta copies the address, not the numbers, so later changes to
  // the array are visible here.
  double* estimates;
  double offset;
};

// Made when a setter first needs it, so ZregGraph::diagFields can be null. It gathers values from
// several setters, and none of them resets what another has stored.
struct ZregDiagFields {
  // Like obsnum, assigned by name through setDiagnosticFld and kept as an address.
  double* x;
  double* obsnum;
  // Width of the first ID variable, rounded up to a multiple of 8 by setIdVars; it is not the size
  // of idBuffer when there are more variables.
  int32_t idWidth;
  int32_t idType;
  double labelCategory;
  // Taken from the graph's pool by setIdVars, with a size equal to the sum of the rounded widths.
  // That sum is not stored in the record.
  char* idBuffer;
  VepText* labelText;
  // This buffer and outlierLabel are allocated by ZREG_setSummaryLabels, and their sizes are kept
  // at the end of the record.
  void* cooksLabel;
  void* outlierLabel;
  // setCutoffs selects among the three cutoffs by these field names, ignoring case. The names are
  // string literals there, so renaming a field does not change what callers have to pass.
  double LeverageCutoff;
  double RstudentCutoff;
  double CooksDCutoff;
  // Sizes of the two summary label buffers.
  int32_t outlierLabelSize;
  // Holds the size as the caller passed it, so it can be 0 or negative, in which case that call
  // allocated no buffer.
  int32_t cooksLabelSize;
};

// The graph may have no such record; the setters test for null before they use it. Panel texts are
// stored here, apart from the name and label of the graph itself.
struct ZregPanel {
  int32_t current;
  int32_t cellOffset;
  int32_t cellsPerPanel;
  int32_t cellsInPanel;
  // Decides whether plots count as single: with 0 or 1 the setNoPanel text setters apply, from 2
  // on they are ignored unless noPanels is set.
  int32_t plotCount;
  int32_t panelCount;
  VepText* panelName;
  VepText* panelLabel;
  VepText* panelTemplate;
};

// Working state for one fit plot: which variables are involved, the role of each, the texts that
// describe group and level, and the ranges. The later fields serve the effect plots, which reuse
// the same record.
struct ZregFitPlotInfo {
  int32_t fitPlotType;
  int32_t contCount;
  int32_t classCount;
  int32_t groupCount;
  int32_t groupIndex;
  int32_t groupTextWidth;
  int32_t classTextWidth;
  // With two continuous variables, entries 0 and 1 belong to them and the first CLASS variable is
  // entry 2, so an index into levelCounters must be shifted by the number of continuous variables
  // before it is used here.
  int32_t* varRoles;       // per continuous variable, then per CLASS variable
  int32_t* levelCounters;  // per CLASS variable
  int16_t linearFit;
  // Blank-padded like groupText, so a comparison or copy has to allow for trailing blanks; the
  // widths are in classTextWidth and groupTextWidth.
  char* classText;
  char* groupText;
  VepText* groupLabel;
  VepText* xLabel;
  VepText* groupName;
  VepText* shortXLabel;
  double fitMin, fitMax;
  // Kept apart from fitMin and fitMax, so one pair can change without touching the other.
  double obsMin, obsMax;
  double overallF, overallP;
  double gridMargin;
  // The fit table's value buffer: one double per continuous variable plus one.
  double* values;
  // Fields of the effect plots.
  int32_t panelNumber;
  int32_t plotByCounter;
  int32_t secondTextWidth;
  int32_t thirdTextWidth;
  char* secondText;
  char* thirdText;
  VepText* secondLabel;
  VepText* thirdLabel;
  VepText* yLabel;
  VepText* shortGroupLabel;
  VepText* shortSecondLabel;
  VepText* shortYLabel;
  VepText* xName;
  VepText* secondName;
  VepText* thirdName;
  VepText* yName;
};

// Request record for ZREG_DisplayEffects, which takes it as an argument; the graph has a pointer
// for it as well. It is made of texts, switches and axis values, and the type itself gives no
// defaults, so whoever creates it must fill it.
struct ZregEffectsInfo {
  void* effectData;
  void* effectObsData;
  VepText* templateName;
  VepText* effectName;
  VepText* effectLabel;
  VepText* effectTitle;
  VepText* title2;
  VepText* limitLabel;
  VepText* predLabel;
  VepText* effectLegendTitle;
  VepText* effectResponseLabel;
  VepText* effectResponseName;
  VepText* responseRef;
  VepText* responseVs;
  VepText* ticks;
  VepText* yLabel;
  VepText* xLabel;
  VepText* shortXLabel;
  VepText* effectContentsLabel;
  VepText* contentsEffect;
  VepText* contentsCross;
  VepText* contentsAt;
  VepText* contentsBy;
  VepText* atValues;
  VepText* yVar;
  VepText* xVar;
  VepText* xVarNum;
  VepText* upper;
  VepText* lower;
  // Pointer-sized, like weightFlag, so the members from effectData to clusterGrid all have the
  // size of a pointer; the plain int32_t switches start after them.
  intptr_t freqFlag;
  intptr_t weightFlag;
  VepText* groupColumn;
  VepText* indexColumn;
  VepText* yVarObs;
  VepText* yVarObsObs;
  VepText* xVarObs;
  VepText* xVarNumObs;
  VepText* upperObs;
  VepText* lowerObs;
  VepText* groupObs;
  VepText* indexObs;
  VepText* eventObs;
  VepText* clusterGrid;
  int32_t showObs;
  int32_t limits;
  int32_t smoothObs;
  int32_t style;
  int32_t connect;
  int32_t offsetFlag;
  int32_t fullTitle;
  int32_t responseRefTitle;
  int32_t rows;
  double transparency;
  double yMin;
  double yMax;
  double viewMin;
  double viewMax;
};

// Stands apart from ZregGraph: it has its own pool, and its entry points take no graph.
// ZREG_OpenOddsRatios returns the record, the caller sets the fields, ZREG_DisplayOddsRatios uses
// them and ZREG_CloseOddsRatios ends its life.
struct ZregOddsRatios {
  // Separate from ZregGraph::pool, so memory taken here does not follow the lifetime of a graph.
  MemPool* orPool;
  int32_t balancePanels;
  int32_t clipCap;
  int32_t orDisplayMissing;
  int32_t gridLines;
  int32_t clDisplay;
  int32_t logBase;
  int32_t perPanel;
  int32_t orCount;
  int32_t groupPanels;
  int32_t orient;
  int32_t sortOrder;
  int32_t title2Bold;
  int32_t legendLocation;
  // Like labelLengths, a bare address: the record does not tie a length to the array, so the
  // element count has to be kept in step by the code that fills it.
  int32_t* panelClusters;
  int32_t* labelLengths;
  int32_t clusterLines;
  void* outputManager;
  double orMin, orMax;
  double orOffMin, orOffMax;
  double barSize;
  double refLine;
  double orClusterWidth;
  VepText* productPath;
  void** tableRef;
  VepText* orTitle;
  VepText* orTitle2;
  VepText* footnote;
  VepText* orContentsLabel;
  VepText* effectAxisLabel;
  VepText* orLabel;
  VepText* plotName;
  VepText* groupName;
  VepText* groupVar;
  VepText* lowerColumn;
  VepText* upperColumn;
  VepText* estimateColumn;
  VepText* statsColumn;
  VepText* effectColumn;
  VepText* unitText;
  VepText* atText;
  VepText* effect1;
  VepText* effect2;
  VepText* effect3;
  VepText* effect4;
  VepText* effectLabel1;
  VepText* effectLabel2;
  VepText* effectLabel3;
  VepText* effectLabel4;
  VepText* commonOddsRatio;
  VepText* commonEffect;
  VepText* strataText;
  VepText* commonText;
  VepText* clusterText;
  VepText* orLegendTitle;
  // An array of text pointers, as is panelAxisLabels, in contrast to the single orLegendTitle.
  VepText** panelLegendTitles;
  VepText** panelAxisLabels;
};

// The caller's prediction routine: (graph, response index, continuous values,
// level indexes, design row); fills the graph's ObsStatRecord, 0 on success.
typedef int32_t (*ZregUserPredFn)(ZregGraph* g, int32_t response, double* values, int32_t* levels, double* row);

// The setter table, in slot order: callers reach it by slot.
struct ZregSetterOps {
  // The position is the contract. With 8-byte pointers slot 44 is at byte 352, and callers
  // compiled against that offset would call a different setter if a member were inserted before
  // it. New setters belong at the end, together with the initializer list in zregInstallTables and
  // the slot count below.
  int32_t (*setClassManager)(ZregGraph*, void*);                             // 0
  // Slots 1 to 3 are filled with the exported ZREG_ functions of the same names, so a call through
  // the table and a direct call do the same.
  int32_t (*setGroup)(ZregGraph*, VepText*);                                 // 1
  int32_t (*setGroupAndLabel)(ZregGraph*, VepText*, VepText*);               // 2
  // The extra void** lets the caller supply its own group handle; ZREG_exitMyGroup takes a handle
  // of the same kind.
  int32_t (*setMyGroupAndLabel)(ZregGraph*, void**, VepText*, VepText*);     // 3
  int32_t (*setOutputObject)(ZregGraph*, void*);                             // 4
  int32_t (*setPath)(ZregGraph*, void*, int32_t);                            // 5
  int32_t (*setFileId)(ZregGraph*, void*);                                   // 6
  int32_t (*setProductProc)(ZregGraph*, VepText*);                           // 7
  // Goes through ZREG_setTemplate, whereas slot 9 stores its argument directly as the full
  // template name in templateText.
  int32_t (*setTemplate)(ZregGraph*, VepText*);                              // 8
  int32_t (*setTemplateFull)(ZregGraph*, VepText*);                          // 9
  int32_t (*setName)(ZregGraph*, VepText*);                                  // 10
  // Has an effect only while the graph has a panel record; slot 13 behaves the same way.
  int32_t (*setPanelName)(ZregGraph*, VepText*);                             // 11
  int32_t (*setLabel)(ZregGraph*, VepText*);                                 // 12
  int32_t (*setPanelLabel)(ZregGraph*, VepText*);                            // 13
  int32_t (*setContentsLabel)(ZregGraph*, VepText*);                         // 14
  int32_t (*setTitle)(ZregGraph*, VepText*);                                 // 15
  int32_t (*setTitleAndLabel)(ZregGraph*, VepText*);                         // 16
  int32_t (*setTitleAndCLabel)(ZregGraph*, VepText*);                        // 17
  // Also enters the text in the names list as _LEGENDTITLE.
  int32_t (*setLegendTitle)(ZregGraph*, VepText*);                           // 18
  int32_t (*setResponseNum)(ZregGraph*, int32_t);                            // 19
  int32_t (*setAllCovars)(ZregGraph*, int32_t);                              // 20
  int32_t (*setResidByMainFX)(ZregGraph*, int32_t);                          // 21
  // Also enters the value in the facts list as _ALPHA.
  int32_t (*setAlpha)(ZregGraph*, double);                                   // 22
  int32_t (*setBeta)(ZregGraph*, double*);                                   // 23
  // Stores clusterWidth and marks it as set through clusterSet; slot 36 stores the width without
  // the mark.
  int32_t (*setCluster)(ZregGraph*, double);                                 // 24
  int32_t (*setOffsetDbl)(ZregGraph*, double);                               // 25
  int32_t (*setRegi)(ZregGraph*, LevelizeHandle*);                           // 26
  int32_t (*setPlotNum)(ZregGraph*, int32_t);                                // 27
  // Takes the count first, then the variable numbers. It needs regi with a source, so slot 26
  // comes earlier. It returns 0 in every case; the outcome is read from numIdVars.
  int32_t (*setIdVars)(ZregGraph*, int32_t, int32_t*);                       // 28
  int32_t (*setSmooth)(ZregGraph*, int32_t);                                 // 29
  int32_t (*setMaxNSlice)(ZregGraph*, int32_t);                              // 30
  int32_t (*setMaxNClas)(ZregGraph*, int32_t);                               // 31
  int32_t (*setGridsize)(ZregGraph*, int32_t);                               // 32
  // The slots without a value argument switch something on; calling one twice is harmless, but it
  // cannot be used to switch the option off.
  int32_t (*setNoslice)(ZregGraph*);                                         // 33
  int32_t (*setLastPanel)(ZregGraph*, int32_t);                              // 34
  int32_t (*setBoxWidth)(ZregGraph*, double);                                // 35
  int32_t (*setClusterWidth)(ZregGraph*, double);                            // 36
  int32_t (*setLabelfar)(ZregGraph*);                                        // 37
  int32_t (*setNoFitInset)(ZregGraph*);                                      // 38
  int32_t (*setBoxobs)(ZregGraph*);                                          // 39
  int32_t (*setBoxOrient)(ZregGraph*, int16_t);                              // 40
  int32_t (*setBoxNpanelpos)(ZregGraph*, int32_t);                           // 41
  int32_t (*setContour)(ZregGraph*, int32_t);                                // 42
  // The void* is stored as a double*, so the caller must pass an array of doubles.
  int32_t (*setDiagnosticFld)(ZregGraph*, const char*, void*);               // 43
  int32_t (*setCutoffs)(ZregGraph*, const char*, double);                    // 44
  int32_t (*setUnscale)(ZregGraph*);                                         // 45
  // Takes 1 for showCLM and 2 for showCLI; both can be on after two calls.
  int32_t (*setShowCL)(ZregGraph*, int32_t);                                 // 46
  int32_t (*setDisplayMissing)(ZregGraph*);                                  // 47
  int32_t (*setCheckPlotType)(ZregGraph*, int32_t);                          // 48
  // The first array is the location and the second the scale. They have the same type, so the
  // compiler does not notice an exchange.
  int32_t (*setContVarScale)(ZregGraph*, double*, double*);                  // 49
  int32_t (*setNoXpX)(ZregGraph*);                                           // 50
  int32_t (*setNoXYMiss)(ZregGraph*);                                        // 51
  int32_t (*setUserPred)(ZregGraph*, ZregUserPredFn);                        // 52
  int32_t (*setNoFitSummary)(ZregGraph*);                                    // 53
  int32_t (*setNoLeverage)(ZregGraph*);                                      // 54
  int32_t (*setNoFitPlots)(ZregGraph*);                                      // 55
  int32_t (*setNoResidualPlots)(ZregGraph*);                                 // 56
  int32_t (*setFitSummaryLast)(ZregGraph*, int32_t);                         // 57
  // Raises three flags at once: noPanels, noDiagnosticPanels and noResidualPanels. Slots 59 and 60
  // raise the last two one by one.
  int32_t (*setNoPanels)(ZregGraph*);                                        // 58
  int32_t (*setNoDiagnosticPanels)(ZregGraph*);                              // 59
  int32_t (*setNoResidualPanels)(ZregGraph*);                                // 60
  int32_t (*setShowSummaryLabels)(ZregGraph*);                               // 61
  // Clears the same three flags, whichever slot raised them.
  int32_t (*setUsePanels)(ZregGraph*);                                       // 62
  // Slots 63 to 66 replace the plain name, label, contents label and title, but only for a plot
  // that stands alone. A caller can therefore set both the panel texts and these without checking
  // which case applies, provided the panel is set up first.
  int32_t (*setNoPanelName)(ZregGraph*, VepText*);                           // 63
  int32_t (*setNoPanelLabel)(ZregGraph*, VepText*);                          // 64
  int32_t (*setNoPanelContentsLabel)(ZregGraph*, VepText*);                  // 65
  int32_t (*setNoPanelTitle)(ZregGraph*, VepText*);                          // 66
  int32_t (*setNumberOfCols)(ZregGraph*, int32_t);                           // 67
  int32_t (*setNumberOfRows)(ZregGraph*, int32_t);                           // 68
  int32_t (*setGroupInPanel)(ZregGraph*);                                    // 69
  int32_t (*setPanel)(ZregGraph*);                                           // 70
  int32_t (*setAppendName)(ZregGraph*, VepText*);                            // 71
  int32_t (*setAppendLabel)(ZregGraph*, VepText*);                           // 72
  int32_t (*setAppendPath)(ZregGraph*, void**, int32_t);                     // 73
  int32_t (*setResponseName)(ZregGraph*, VepText*);                          // 74
  int32_t (*setResponseLabel)(ZregGraph*, VepText*);                         // 75
};
// Slots 0 to 75. The size check catches an added or lost member, and the offset checks catch a
// shift at three places; an exchange of two members elsewhere passes all of them.
static_assert(sizeof(ZregSetterOps) == 76 * sizeof(void*), "76 setter slots");
static_assert(offsetof(ZregSetterOps, setPath) == 5 * sizeof(void*), "slot 5");
static_assert(offsetof(ZregSetterOps, setCutoffs) == 44 * sizeof(void*), "slot 44");
static_assert(offsetof(ZregSetterOps, setPanel) == 70 * sizeof(void*), "slot 70");

// The two queries differ when nothing is there yet: getIdBuffer returns null, while getObsInfo
// creates the record.
struct ZregGetOps {
  void* (*getIdBuffer)(ZregGraph*);            // 0
  ObsStatRecord* (*getObsInfo)(ZregGraph*);    // 1
};
static_assert(sizeof(ZregGetOps) == 2 * sizeof(void*), "2 query slots");

// Reached by slot like the setter table. Three of the five return nothing, so through those slots
// a caller gets no status.
struct ZregRenderOps {
  void (*renderplot)(ZregGraph*, VepText*);                                 // 0
  int32_t (*zlevDiagnostics)(ZregGraph*, void*, void*, void*);              // 1
  void (*zlevFitPlots)(ZregGraph*, void*, void*, void*);                    // 2
  void (*surface)(ZregGraph*);                                              // 3
  // The label comes before the name. Both are VepText*, so swapped arguments compile and end up in
  // each other's place.
  int32_t (*initializePanel)(ZregGraph*, int32_t, int32_t, VepText*, VepText*);  // 4
};
static_assert(sizeof(ZregRenderOps) == 5 * sizeof(void*), "5 render slots");

// The central state of a graph. Setters write plain fields and hang optional records on it, and
// the render functions receive the same pointer. Texts and arrays given to the storing setters
// remain the caller's objects, and optional records can be null until something creates them.
struct ZregGraph {
  // Source of the ID buffer and the summary label buffers, which therefore must not be released
  // one by one with free or delete.
  MemPool* pool;
  void* fileId;
  void* group;
  void* panelGroup;
  void* classManager;
  void* outputObject;
  void* factoid;
  // The number of entries is factCount; for names it is nameCount. ZREG_killFacts and
  // ZREG_killNames deal with the two lists separately.
  ObjectMethodArg* facts;
  ObjectMethodArg* names;
  void** path;
  void** appendPath;
  VepText* productProc;
  VepText* templateText;  // the full template name
  // Written by setName without condition and by setNoPanelName for a single plot, so the later of
  // the two calls counts.
  VepText* name;
  VepText* label;
  VepText* contentsLabel;
  VepText* title;
  VepText* legendTitle;
  VepText* appendName;
  VepText* appendLabel;
  VepText* responseName;
  VepText* responseLabel;
  VepText* panelByName;
  int32_t pathDepth;
  int32_t pathCapacity;
  int32_t appendPathCount;
  int32_t factoidLevel;
  int32_t factCount;
  int32_t nameCount;
  int32_t numberOfCols;
  int32_t numberOfRows;
  // The value to test before using idVarNums: setIdVars sets it to 0 on failure but leaves the
  // pointer to the numbers in place.
  int32_t numIdVars;
  int32_t maxNSlice;
  int32_t maxNClas;
  int32_t gridsize;
  int32_t groupInPanel;
  int32_t plotNum;
  int32_t responseNum;
  int32_t smooth;
  int32_t contour;
  int32_t boxNpanelpos;
  int32_t lastPanel;
  int32_t allCovars;
  int32_t residByMainFX;
  int32_t noXpX;
  int32_t noXYMiss;
  int32_t noFitPlots;
  int32_t noFitSummary;
  int32_t noLeverage;
  int32_t noResidualPlots;
  int32_t fitSummaryLast;
  // Overrides the panel record: when nonzero, the plot is treated as single even if
  // panel->plotCount is above 1.
  int32_t noPanels;
  int32_t noDiagnosticPanels;
  int32_t estimatesOnly;
  int32_t noResidualPanels;
  int32_t showSummaryLabels;
  int32_t unscale;
  int32_t contVarScaled;
  int16_t noslice;
  int16_t boxobs;
  int16_t boxOrient;
  // Tells a width given through setCluster from one that merely happens to be in clusterWidth.
  int16_t clusterSet;
  int16_t displayMissing;
  int16_t showCLM;
  int16_t showCLI;
  int16_t labelfar;
  int16_t checkPlotType;
  int16_t boxPanelMode;
  int16_t noFitInset;
  int32_t* idVarNums;
  // Has a copy in the facts list, so change it through setAlpha.
  double alpha;
  double clusterWidth;
  double boxWidth;
  // Used together with contVarScale; setContVarScale assigns the pair and raises contVarScaled.
  double* contVarLocation;
  double* contVarScale;
  // Null is a valid state and counts as a single plot.
  ZregPanel* panel;
  ZregBeta* beta;
  LevelizeHandle* regi;
  // Use ZREG_getObsInfo rather than this field, which is null until the first such call.
  ObsStatRecord* obsInfo;
  // zregInstallTables assigns whole tables through this pointer and the next two, so all three
  // must be valid before it runs.
  ZregSetterOps* setterOps;
  ZregGetOps* getOps;
  ZregRenderOps* renderOps;
  ZregEffectsInfo* effectsInfo;
  ZregFitPlotInfo* fitPlotInfo;
  ZregDiagFields* diagFields;
  ZregUserPredFn userPred;
};

// ---------------------------------------------------------------------------
// Entries.

extern "C" {

// The arguments after r are variadic and get no conversion to an expected type: where a double is
// read, pass 0.0, because an int 0 would be undefined behaviour.
void zobinit(int32_t mode, ObsStatRecord* r, ...);
void zobstat(ObsStatRecord* r);

ZregGraph* ZREG_registerVepGraph(VepText* productProc);
void ZREG_exitVepGraph(ZregGraph* g);
void ZREG_exitGroup(ZregGraph* g);
// Takes the address of the handle, as ZREG_setMyGroupAndLabel does, not the handle itself.
void ZREG_exitMyGroup(ZregGraph* g, void** group);
int32_t ZREG_setGroup(ZregGraph* g, VepText* name);
int32_t ZREG_setGroupAndLabel(ZregGraph* g, VepText* name, VepText* label);
int32_t ZREG_setMyGroupAndLabel(ZregGraph* g, void** handle, VepText* name, VepText* label);
int32_t ZREG_setPath(ZregGraph* g, void* data, int32_t level);
int32_t ZREG_setAppendPath(ZregGraph* g, void** data, int32_t count);
int32_t ZREG_setTemplate(ZregGraph* g, VepText* name);

int32_t ZREG_setNames(ZregGraph* g, VepText* name, VepText* value);
int32_t ZREG_setNamesDbl(ZregGraph* g, VepText* name, double value);
int32_t ZREG_setFacts(ZregGraph* g, VepText* name, VepText* value);
int32_t ZREG_setFactsDbl(ZregGraph* g, VepText* name, double value);
void ZREG_killNames(ZregGraph* g);
void ZREG_killFacts(ZregGraph* g);

void ZREG_startFactoid(ZregGraph* g);
void ZREG_setFactoidStr(ZregGraph* g, VepText* name, VepText* value);
void ZREG_setFactoidDbl(ZregGraph* g, VepText* name, VepText* format, int32_t width, int32_t second, double value);
void ZREG_finishFactoid(ZregGraph* g);

void* ZREG_getIdBuffer(ZregGraph* g);
ObsStatRecord* ZREG_getObsInfo(ZregGraph* g);

int32_t ZREG_Clear(ZregGraph* g);
int32_t ZREG_ClearLabeling(ZregGraph* g);
void ZREG_Renderplot(ZregGraph* g, VepText* templateName);
int32_t ZREG_ZlevDiagnostics(ZregGraph* g, void*, void*, void*);
void ZREG_Surface(ZregGraph* g);

// Same argument order as render slot 4, with plotCount before kind and label before name.
int32_t ZREG_initializePanel(ZregGraph* g, int32_t plotCount, int32_t kind, VepText* label, VepText* name);
int32_t ZREG_setPanel(ZregGraph* g);
void ZREG_killPanel(ZregGraph* g);

int32_t ZREG_SetFitPlotType(ZregGraph* g);
void ZREG_ZlevFitPlots(ZregGraph* g, void*, void*, void*);

void* ZREG_DefineFitTable(ZregGraph* g);
int32_t ZREG_ZlevFillFitTable(ZregGraph* g);
void ZREG_MakePredictions(ZregGraph* g, int32_t fitMode, ObsStatRecord* obs, int32_t response, double* weight,
                          void* request, double mse, void* fitRecord, double* row);
int32_t ZREG_ZlevAppendTable(ZregGraph* g);

void* ZREG_DefineObsTable(ZregGraph* g);
int32_t ZREG_SetObsOrder(ZregGraph* g, void** dataObject);
int32_t ZREG_ZlevFillObsTable(ZregGraph* g, void*, void*, void*);
int32_t ZREG_setCurrentIdVarValues(ZregGraph* g);
int32_t ZREG_setCurrentDiagnosticLabels(ZregGraph* g);
// Outlier size first, Cook's size second, the reverse of the order of the two buffer pointers in
// ZregDiagFields.
int32_t ZREG_setSummaryLabels(ZregGraph* g, int32_t outlierSize, int32_t cooksSize, void*);

int32_t ZREG_ZlevFitSummaryPlots(ZregGraph* g);
int32_t ZREG_ZlevResidualPlots(ZregGraph* g);

void ZREG_DisplayEffects(ZregGraph* g, void* manager, ZregEffectsInfo* info, VepText* productProc);

// Takes no arguments, so the request starts from whatever this call sets up; keep the returned
// pointer for the display and close calls.
ZregOddsRatios* ZREG_OpenOddsRatios(void);
void ZREG_DisplayOddsRatios(ZregOddsRatios* r);
void ZREG_CloseOddsRatios(ZregOddsRatios* r);

}  // extern "C"
