// The EFFECTPLOT statement's records: the parsed plot request, the fixed-value
// entries, the statement's work record with its prediction work area, the
// plot kinds and variable roles, and the routines the stages share.
#pragma once
#include <cstdint>

#include "qor/regression_graphics/zreg.h"
#include "qor/services.h"

struct LevelizeEffect;
struct LevelizeHandle;
struct LevelizeModel;
struct MemPool;
struct OskContext;
struct OskModelState;
struct ParsedStatement;
struct VepText;

// Plot kinds.
enum : int32_t {
  EFP_AUTO = 0, EFP_FIT = 1, EFP_CONTOUR = 2, EFP_SLICEFIT = 3, EFP_BOX = 4, EFP_NONE = 5, EFP_INTERACTION = 6,
  EFP_MOSAIC = 7,
};

// Variable roles.
enum : int32_t {
  RoleNone = 0, RoleFixed = 1, RoleX = 2, RoleGroup = 3, RolePlotBy = 4, RoleY = 6, RoleZero = 7, RoleX3 = 8,
  RoleHeld = 9,
};

// The fixed values of one model variable.
struct EffectPlotAt {
  int32_t count;            // values
  int32_t current;          // position of the current value
  double* values;           // continuous values, or CLASS level indexes
  char** levelTexts;        // CLASS: formatted level texts, or null
  int32_t* levelTextLengths;
  int16_t coded;            // CLASS: values are coded vectors of codedWidth numbers
  int16_t fromList;         // the statement's fixed-value list gave the values
  int32_t codedWidth;
  int32_t codedRefColumn;
};

struct EffectPlotRequest {
  int16_t allClassesOnX, smooth, showFreq, freqOption;
  double alpha;
  double extension;
  double yMin, yMax;
  int32_t atWidth;
  int32_t debugLevel;
  int32_t obsMode;
  int32_t obsFromDefault;
  int32_t obsExplicit;
  int32_t gridPoints;
  int32_t maxAtLabelWidth;
  int32_t minAtLabelWidth;
  int32_t residThreshold;
  int32_t mosaicKind;
  int32_t panelRows, panelCols;
  int32_t cellObs;
  int32_t plotByLabelWidth;
  int16_t atGiven, estimabilityCheck, showLegend, viewFromPredictions, showCLI, showCLM, clusterGrid, contourFill,
      offsetRate, residThresholdOn, noObsData, noBorder, cliOff, clmOff, obsLabels, noGroupChoice, fixedLevelsOnly,
      distanceFade, fringe, useVarLabels, noPanels, noDataLabel, jitterWanted;
  const char* legendTitleText;
  const char* xLabelText;
  const char* x2LabelText;
  const char* x3LabelText;
  int32_t clusterMode;
  int32_t connectMode;
  int32_t contourKind;
  int32_t meanScale;
  int32_t boxPanelPos;
  int32_t obsDepth;
  int32_t multiOption;
  int32_t plotKind;
  int16_t individualProbs;
  double boxWidth;
  double clusterWidth;
  double mosaicCellAdd;
  double offsetFraction;
  double jitterFactor, jitterX, jitterY;
  LevelizeEffect* xEffect;
  LevelizeEffect* sliceEffect;
  LevelizeEffect* plotByEffect;
  LevelizeEffect* yEffect;
  LevelizeEffect* x3Effect;
  int32_t sliceValuesOwned, plotByValuesOwned;
  EffectPlotAt* atValues;   // continuous variables, then CLASS variables
  const char* xVarLabel;
  const char* yVarLabel;
  const char* x3VarLabel;
  int32_t xVarLabelLength, yVarLabelLength, x3VarLabelLength;
};

// The work area of the predictions, reused for every point.
struct SampleEstimateRequest;

struct EffectPlotPredWork {
  ObsStatRecord predStats;
  SampleEstimateRequest* sample;  // predictions from the posterior sample, made on first use
  double* designRow;        // model columns + responses + 2
  double* coefRow;          // p (multinomial models)
  double* categoryValues;   // response levels (multinomial models)
  double* responseValues;   // responses + 1
};

struct EffectPlotVars {
  MemPool* pool;
  char* cellHasObs;
  ZregGraph* graph;
  LevelizeHandle* levelize;
  LevelizeModel* model;
  EffectPlotRequest* request;
  void* jitterStream;
  VepText* atTitle;
  VepText* plotByTitle;
  VepText* panelTitle;
  VepText* fixedAtTitle;
  VepText* xClassLabel;
  VepText* groupLabel;
  const char* groupVarLabel;
  int32_t groupVarLabelLength;
  int32_t atTitleWidth;
  int32_t plotByTitleWidth;
  int32_t fixedAtTitleWidth;
  int16_t allLevelCoding, fillMode, responseCumulative, hasClassAtList, plotByTitleUsed, nonEstimableSeen,
      responseAsPanels, hasOffset;
  int32_t responseClass;
  int32_t responseCont;
  int32_t responseLevels;
  int32_t responseRefLevel;
  int32_t responseIsPlotBy;
  int32_t responseAxis;
  int32_t* levelIdx;
  int32_t panelLayout;
  int32_t atCombos;
  int32_t panelCount;
  int32_t plotByContCount;
  int32_t plotByLevels;
  int32_t groupCount;
  int32_t groupContCount;
  int32_t groupLevels;
  int32_t renderCount;
  int32_t* roles;           // continuous, CLASS, then the nested marks
  int32_t dist, link, multinomialKind;
  int32_t atDigits;
  int32_t maxAtLevels;
  int32_t groupValueWidth, plotByValueWidth;
  int16_t fromSample, showObsDistance, zeroDistanceSeen, noObsDataSeen;
  double predMin, predMax;
  double* cellPredRange;
  double* cellLeftPoint;
  double** cellContRange;   // per continuous variable, made on first use
  double** classAtLevels;   // per CLASS variable: coded fixed levels, or null
  double* quadWork;         // p doubles
  EffectPlotPredWork predWork;
  // The sample-estimate request of the predictions from parameter samples.
  MemPool* pool2;
  int32_t meanScaleCopy;
  double alphaCopy;
  // MOSAIC cells.
  int32_t mosaicCells;
  double* mosaicFit;
  double* mosaicObs;
  double* mosaicMargin;
  double obsClipMax, obsClipMin, jitterYMax, jitterYMin;
  // The statement's own scratch row of level indicators, when it made one.
  double* ownScratch;
};

// Catalog of the effect plots' messages and labels.
enum : int32_t { EFP_CATALOG = 505 };

namespace efp {

// After a logged message: sets the bridge's note flag and raises its highest
// return code to at least raise (0 raises nothing).
void noted(OskContext* b, int32_t raise);
// Sets the note flag, raises the code and ends the step with it.
[[noreturn]] void endStep(OskContext* b, int32_t code);
// Logs 505/number with its arguments, then noted.
template <typename... A>
void note(OskContext* b, int32_t raise, int32_t number, A... args) {
  xpmlog(EFP_CATALOG, number, args...);
  noted(b, raise);
}
// Logs 505/number and ends the step with the code.
template <typename... A>
[[noreturn]] void fatal(OskContext* b, int32_t code, int32_t number, A... args) {
  xpmlog(EFP_CATALOG, number, args...);
  endStep(b, code);
}

// Option slot k of the statement (node slot k + 2), null when absent.
const struct OptionSlot* slot(const ParsedStatement* s, int32_t k);
bool flag(const ParsedStatement* s, int32_t k);
bool hasNumber(const ParsedStatement* s, int32_t k);
double number(const ParsedStatement* s, int32_t k, double fallback);

// An output-layer method; a negative status goes to zvepexit.
int32_t call(void* object, uint32_t method, int32_t n, struct ObjectMethodArg* args);
// A column of a phantom table bound to an address (text columns with their width).
void column(void* data, const char* name, VepText* label, const void* bound, int32_t type, int32_t width = 0);
// The formatted levels of the CLASS variables of a role at the given levels,
// each followed by one blank, into a blank-filled buffer of the width.
void levelTexts(const EffectPlotVars* v, int32_t role, const int32_t* levels, char* out, int32_t width);

// Whether the observations of the fit can be read again.
bool observationData(OskContext* b, const EffectPlotVars* v);

// The name of a variable as a text object.
VepText* varName(const struct LevelizeClassVar* v);
// Its label, or its name without one.
VepText* varLabel(const struct LevelizeClassVar* v);
bool hasLabel(const struct LevelizeClassVar* v);

}  // namespace efp

// The stages, in the order the driver calls them.
int32_t efpParseStatement(OskContext* b, ParsedStatement* s, ZregGraph* g, EffectPlotVars* v);
// The fixed-value list of the statement into the request's atValues.
void efpParseAtList(OskContext* b, const ParsedStatement* s, EffectPlotVars* v);
int32_t AddMainEffect(EffectPlotVars* v, LevelizeEffect* effect, int32_t variable, int32_t* scratch, MemPool* pool,
                      int32_t isClass);
int32_t SetPlotType(OskContext* b, ZregGraph* g, EffectPlotVars* v, ParsedStatement* s);
int32_t SetClasVar(EffectPlotVars* v, int32_t* roles, MemPool* pool, int32_t role, int32_t maxLevels, int32_t want);
int32_t SetContVar(EffectPlotVars* v, int32_t* roles, MemPool* pool, int32_t role);
void GetPredRange(OskContext* b, ZregGraph* g, EffectPlotVars* v);
int32_t SetLevel(EffectPlotVars* v, int32_t* roles, int32_t* levels, int32_t* counter, int32_t role);
int32_t GetAtLevel(EffectPlotVars* v, LevelizeModel* m, const int32_t* levels);
int32_t GetLevel(LevelizeModel* m, const int32_t* levels, const int32_t* roles);
void GetContStats(OskContext* b, EffectPlotVars* v, int32_t var, double* low, double* width);
void FillContStats(OskContext* b, EffectPlotVars* v);
void ComputePredRange(const ObsStatRecord* o, double* min, double* max, int32_t withLimits);
void MakePredictions(OskContext* b, ZregGraph* g, EffectPlotVars* v, EffectPlotPredWork* w);
int32_t FillObsTable(OskContext* b, ZregGraph* g, EffectPlotVars* v, int32_t panelIndex, double* obsCount);
void Jitterxy(EffectPlotVars* v, ZregGraph* g, double* jitteredX, double* jitteredY);
int32_t GetXYLevel(EffectPlotVars* v, LevelizeModel* m, const int32_t* levels);
int32_t GetXYLevelIgnoreResponse(EffectPlotVars* v, LevelizeModel* m, const int32_t* levels);
int32_t FillFitTable(OskContext* b, ZregGraph* g, EffectPlotVars* v, int32_t panelIndex);
int32_t RenderFitPlots(OskContext* b, ParsedStatement* s, ZregGraph* g, EffectPlotVars* v);

// The Pearson residual of a mosaic cell: 0 for an empty cell expected empty,
// missing for a filled cell expected empty.
double efpPearsonResidual(double observed, double expected);
// The cluster widths of grouped INTERACTION and BOX plots (-1: none).
double efpInteractionClusterWidth(const EffectPlotRequest* r, int32_t xLevels, int32_t panelCols, int32_t groups,
                                  int32_t groupCount, bool clm);
double efpBoxClusterWidth(const EffectPlotRequest* r, int32_t groups, int32_t groupCount, bool clm);

// The X grid of a continuous variable: first point and step for grid size n
// at the axis extension e (e < 0: the observed range of the current cell).
// *points is the grid size, 2 for the substitute range of a constant X when
// twoPoint is set.
void efpAxisGrid(OskContext* b, EffectPlotVars* v, int32_t var, int32_t n, double e, bool twoPoint, double* start,
                 double* step, int32_t* points);
// Places value x of continuous variable var in the handle.
void efpSetCont(EffectPlotVars* v, int32_t var, double x);
