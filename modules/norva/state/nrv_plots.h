// Graph requests of the PLOTS and BOXPLOT options.
#pragma once
#include <cstdint>

struct NrvContext;
struct ParsedStatement;

struct NrvGraphRequest {
  uint8_t byDefault;     // added by the procedure on its own
  uint8_t suppressed;    // the BY group has more observations than MAXPOINTS
  uint8_t named;         // the user asked for it, also when it merged into a request added by default
  uint8_t pad;
  int32_t box;           // residual panels: BOX; box plots: STUDENT
  int32_t unpack;
  int32_t kind;          // 1 marginal, 2 conditional, -1 not applicable
  int32_t npanel;
  int32_t type;          // the graph's option bit: 42, 43, 44, 45, 48, 50, 51, 52, 53
  int32_t useIndex;
  int32_t observed;
  int32_t selection;     // effect or estimate selection bits; 64 no selection
  int32_t pad2;
  NrvGraphRequest* next;
};

struct NrvPlotRequest {
  uint8_t all;
  uint8_t pad;
  int16_t boxRequested, influenceStatRequested, influenceEstRequested, distanceRequested,
      pressRequested, residualRequested, scaledRequested;
  int16_t unpack, obsno, conditionalNoted, useIndex;
  int16_t maxPointsNoted;  // the note on MAXPOINTS was logged in this step
  int32_t boxState;      // reset to 1 at every BY group
  double maxPoints;
  int32_t count;
  int32_t pad3;
  NrvGraphRequest* first;
  NrvGraphRequest* last;
  NrvGraphRequest* current;
  int32_t boxLevelLimit;   // most levels in one old-style box plot, 0 no limit
  int32_t boxRecordLength; // bytes of one record of the box-plot file
  void* boxFile;           // utility file "UTDATAG" of the residual box plots, while they are written
  char* boxRecord;         // its record buffer
  int64_t boxRecordCount;  // records written
  int32_t boxPlotNumber;   // running number of the box-plot graphs
  int16_t boxFill;         // old-style box plots: boxes filled
  int16_t boxDataLabels;   // old-style box plots: outliers labelled with the observation number
};

enum {
  NRV_GRAPH_RESIDUAL = 42, NRV_GRAPH_STUDENT = 43, NRV_GRAPH_SCALED = 44, NRV_GRAPH_BOX = 45,
  NRV_GRAPH_INFL_EST = 48, NRV_GRAPH_INFL_STAT = 50, NRV_GRAPH_PEARSON = 51, NRV_GRAPH_DISTANCE = 52,
  NRV_GRAPH_PRESS = 53,
};

// Builds ctx->plotRequest from the procedure statement when graphs are produced.
void nrvReadPlots(NrvContext* ctx, ParsedStatement* proc, ParsedStatement* model);
// Whether the output produces graphs.
bool nrvGraphicsProduced(NrvContext* ctx);
// Whether a destination of the run shows graphs. Without one the requests
// stay as read (the same tables, data sets and notes) but the graphs' data
// need not be built.
bool nrvGraphsShown();
void AddGraphic(NrvContext* ctx, int type, int slot, int byDefault, int haveRandom, const ParsedStatement* proc);
int AddGraphToList(NrvPlotRequest* request, const NrvGraphRequest* entry);
