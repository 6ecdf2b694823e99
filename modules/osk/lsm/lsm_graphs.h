// The graph requests of the LS-means statements (PLOTS=) and the graphs of a
// sampled model: box plots of the draws of every LS-mean or difference and
// panels of their distributions.
#pragma once
#include <cstdint>
#include <string>

struct LevelizeEffect;
struct MemPool;
struct OskContext;
struct OskLsmStatement;

struct LinesPlotOptions {
  int64_t reserved;
  double widthScale;   // WSCALE=, -1 when not given
  double heightScale;  // HSCALE=, -1 when not given
};

struct DistPlotOptions {
  int16_t reserved;
  int16_t hist;
  int16_t normal;
  int16_t kernel;
  int16_t unpack;
  int16_t box;
  int32_t rows;        // 0 not given, else 1 to 3
  int32_t columns;
  double* panelRow;    // the row the panel data's columns are bound to
  char** panelLabels;  // one label per difference
  MemPool* panelPool;
  double viewMin;
  double viewMax;
};

struct MeanPlotOptions {
  int16_t clBars;
  int16_t clBand;
  int16_t connect;
  int16_t reserved;
  int32_t sortOrder;       // 0 level order, 1 ascending, 2 descending
  LevelizeEffect* sliceBy; // SLICEBY=: one line per level of these variables, or null
  LevelizeEffect* plotBy;  // PLOTBY=: one plot per level of these variables, or null
};

struct DiffPlotOptions {
  int16_t abs;
  int16_t center;
  int16_t noLines;
};

struct BoxPlotOptions {
  int32_t panelPositions;
  int16_t horizontal;
};

// Scale codes of the sampled graphs.
enum : int32_t { OSK_SCALE_LINK = 0, OSK_SCALE_MEAN = 1, OSK_SCALE_EXP = 2, OSK_SCALE_ODDS = 3 };

// The text without its leading and trailing blanks.
std::string oskTrimmedText(const char* s, int32_t n);

// The PLOTS= requests of an LSMEANS or SLICE statement into its option records.
void ParseGraphics(OskContext* b, OskLsmStatement* st);
// The MEANPLOT(SLICEBY=, PLOTBY=) effects checked against each other and
// kept in the options: false when the mean plot is dropped.
bool oskMeanPlotGrouping(OskContext* b, OskLsmStatement* st, MeanPlotOptions* o);
// A sampled value on the requested scale.
double ScaleIt(double value, OskContext* b, OskLsmStatement* st, int32_t scale);
// Rows and columns of a panel of n distributions for the requested rows and
// columns (0 when not given).
void oskDistPanelLayout(int32_t n, int32_t rows, int32_t columns, int32_t* panelRows, int32_t* panelColumns);

extern "C" {
// The draws of every difference of the set's LS-means, one record per pair in
// the order of the comparisons: 0, or 11 when they cannot be kept.
int32_t zlmlsmSampleAllDiffs(OskContext* b, void* statement, void* L);
int32_t zoskgrBoxSample(OskContext* b, void* statement, int32_t scale);
int32_t zoskgrDistPanel(OskContext* b, void* statement, int32_t scale);
// The mean plot of the set's LS-means, or with inDiffs the diffogram of their
// differences, through the common LS-means plots.
int32_t zoskgrLSM(OskContext* b, void* statement);
}

// The sampled graphs of the set (LS-means, or differences while inDiffs is
// set) on every scale the statement asks for.
void oskSampleGraphs(OskContext* b, OskLsmStatement* st);
