// The request of one LS-means plot of one effect (mean plot, diffogram,
// control plot, analysis-of-means plot) and its mean-plot part. The caller
// fills it and calls zlsmgr; the plots hand a hidden data object to the
// output layer and, unless dataOnly, create the graph on it.
//
// Other names the callers use for the fields:
//   levelCount       k, the number of LS-means
//   method           ADJUST= code as in McRequest (-6 none ... 0 own method)
//   family           comparison type as in McRequest: -1 diffogram, -2..-4
//                    control plot, -5 ANOM plot, anything else the mean plot
//   correlationClass McRequest's class: 0 uncorrelated with equal variances,
//                    1 uncorrelated unequal, 2 correlated
//   limits           two per item (lower, upper): per pair i < j in row order
//                    for the diffogram, per level otherwise
//   utilityFile      the estimates (k doubles at offset 0), then the limit pairs
//   outputParent     the output object the data objects and graphs go under
//   outputGroup      the group holding the plots; the mean plot opens one when
//                    it is empty and closes it before it returns
//   dataObject       the slot the output layer fills when the data object is
//                    registered, named again by the graph
//   meanPlot.sortOrder  0 level order, 1 ascending, other descending estimates
//   meanPlot.sliceBy / plotBy  the SLICEBY= and PLOTBY= effects
// Texts are text objects of the output layer (veptxt); a graph's description
// goes to the graph's label, its label to the contents label.
#pragma once
#include <cstdint>

struct LevelizeEffect;
struct LevelizeModel;
struct McRequest;
struct VepText;

// One level's label.
struct LsmLevelLabel {
  int64_t reserved;  // not read by the plots
  int64_t length;
  const char* text;
};

struct MeanPlotSpec {
  int16_t limits;            // confidence limits as bars
  int16_t band;              // confidence limits as a band
  int16_t join;              // join the means by lines
  int16_t dropWhenTooSmall;  // drop a slice-by or plot-by effect that cannot apply
  int32_t sortOrder;
  LevelizeModel* model;
  LevelizeEffect* effect;
  LevelizeEffect* sliceBy;   // or NULL
  LevelizeEffect* plotBy;    // or NULL
};

struct LsmGraphRequest {
  int16_t reserved0;
  int16_t dataOnly;          // the data object only: no graph, titles or adjustment text
  int16_t orientByMean;      // diffogram: the smaller mean on the horizontal axis
  int16_t centerPoints;      // diffogram: pair centres with tip texts
  int16_t noLines;           // diffogram: no segments (center points forced on)
  int16_t variableLabels;    // a one-variable axis shows the variable's label
  int32_t levelCount;
  int32_t controlLevel;      // 0-based
  int32_t method;
  int32_t family;
  int32_t reserved1;
  int32_t correlationClass;
  double alpha;              // in [0, 1]
  double* anomCenter;        // optional; NULL on return
  double* estimates;         // or NULL: read from the utility file
  double* limits;            // or NULL: read from the utility file
  VepText* effectLabel;
  VepText* levelAxisLabel;   // optional
  VepText* responseName;
  VepText* responseLabel;    // optional
  void* utilityFile;
  LsmLevelLabel* levelLabels;  // one per level
  void* outputParent;
  void* outputGroup;
  VepText* templateRoot;     // NULL: "Anvo.Graphics"
  McRequest* mc;             // optional: its fields are copied first
  MeanPlotSpec meanPlot;
  void* dataObject;
};

// Statuses of zlsmgr.
enum : int32_t {
  LSMGR_DONE = 0,
  LSMGR_FEW_LEVELS = 1,     // control plot with fewer than two levels
  LSMGR_NO_POOL = 2,
  LSMGR_BAD_INPUT = 4,      // a required input is missing or a mean-plot effect check failed
  LSMGR_FILE_FAILED = 5,
  LSMGR_NO_CENTER = 6,
  LSMGR_BAD_ALPHA = 7,
};

// Draws the plot the request's family selects; one of the statuses above.
int32_t zlsmgr(LsmGraphRequest* request);
