// The per-observation statistics the step must compute (the output request)
// and the residual graphs that draw them (the graph list of the plot request).
#pragma once
#include <cstdint>

struct TvlProcState;
struct ParsedStatement;
struct QorDataSet;

// Statistic codes.
enum : int32_t { TVL_ST_PRED = 1, TVL_ST_STD = 2, TVL_ST_RESID = 3, TVL_ST_LCL = 4, TVL_ST_UCL = 5,
                 TVL_ST_STUDENT = 6, TVL_ST_PEARSON = 7, TVL_ST_VAR = 8, TVL_ST_PSEUDO = 9 };
// Graph types.
enum : int32_t { TVL_GR_RESIDUAL = 25, TVL_GR_STUDENT = 27, TVL_GR_PEARSON = 29, TVL_GR_BOX = 80 };

// One statistic: variant = 2 x ILINK + BLUP.
struct TvlStatEntry {
  int32_t code;
  int32_t variant;
  int32_t index;           // (code - 1) x 4 + variant
  int32_t value;           // -1 for defaults
  int16_t userNamed;
  int16_t byDefault;
  int16_t blupFlag;        // members without restrictions: the variant's BLUP bit
  int16_t fromGraphics;    // made for a residual graphic: no data-set variable
  const char* name;        // the user's variable name, or null
  int64_t nameLength;
  int64_t nameWord;
  TvlStatEntry* next;
};

struct TvlOutputRequest {
  QorDataSet* out;
  double alpha;
  int16_t allStats, noMiss, derivatives, symbols, obsCat, noVar, cpseudo, uniqueNames;
  int16_t presence[36];
  TvlStatEntry* head;
  TvlStatEntry* tail;
  int32_t count, namedCount, defaultCount;
  int16_t firstBlup;       // BLUP bit of the first entry whose code is not 9
  int16_t firstSeen;
  int16_t predictionVariance;
  int16_t noted867, noted704, noted705, noted551;
  int16_t pad;
  void* work;
};

struct TvlGraphRequest {
  int32_t type;            // 25, 27, 29, 80
  int32_t variant;
  int16_t unpack;
  int16_t useIndex;
  int16_t observed;
  int16_t pseudo;
  int16_t block;
  int16_t blockStat;
  int32_t grouping;        // FIXED 2, RANDOM 4, SUBJECT 8, GROUP 16; 32 none chosen
  int32_t npanel;
  int32_t residualType;    // TVL_ST_STUDENT, TVL_ST_PEARSON or TVL_ST_RESID
  int32_t column[2];       // output-request indexes of the statistics it draws, or -1
  int16_t dataRequest;     // the observed and pseudo data of a box plot
  int16_t pad;
  TvlGraphRequest* next;
};

struct TvlOddsRatioPlot {
  double rangeMin, rangeMax;
  int32_t npanelPos;
  int32_t logBase;         // 1 E, else the number; 0 absent
  int32_t order;           // -1 DESCENDING, 1 ASCENDING, 0 absent
  int16_t clip, stats;
};

struct TvlPlotRequest {
  TvlGraphRequest* head;
  TvlGraphRequest* tail;
  int32_t count;
  int32_t panels;
  int32_t boxPlots;
  int16_t all, unpack, obsNo;
  int16_t anom, diff, control, mean;
  int16_t meanCl, meanClBand, meanConnect, meanIlink, meanSort;
  int16_t diffAbs, diffCenter, diffNoLines;
  int16_t noted866, noted706, noted707, noted750, noted751;
  TvlOddsRatioPlot* oddsRatio;
  void* idSymbols;
};

// Appends a statistic entry (creating the output request); user 1 counts it
// as named, 0 as a default.
TvlStatEntry* AddToOutputList(TvlProcState* s, int32_t code, int32_t variant, int32_t value, const char* name,
                              int32_t user);
// Reads the OUTPUT statement's occurrences of one statistic (and its defaults
// under ALLSTATS).
void CheckOutputType(TvlProcState* s, int32_t code, const ParsedStatement* output);
// Expands one panel or box-plot request of the procedure's PLOTS= option.
void CheckGraphType(TvlProcState* s, int32_t type, int32_t slot, const ParsedStatement* proc);
// Appends a graph request unless it duplicates one, with the statistics it draws.
void AddToGraphList(TvlProcState* s, const TvlGraphRequest* request, const ParsedStatement* proc);
