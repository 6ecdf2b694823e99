// The graphs that the predicted-values pass feeds: the residual panels and
// their data table, and the box plots by classification variable and by
// effect levels. The pass calls them through this table; an empty entry
// draws nothing.
#pragma once
#include <cstdint>

struct NrvContext;

// The values of one observation as the graph data table binds them.
struct NrvResidualRow {
  int64_t observation;  // 1-based, as the Observation column counts it
  int32_t subject;      // 0-based subject index, -1 without subjects
  double observed, pred, resid, student, pearson, scaled;
};

struct NrvResidualPlots {
  // Box plots by classification variable (mode 0, 1 or 2); residVar may be null.
  void (*oldBoxPlots)(NrvContext* ctx, int32_t kind, int32_t mode, const double* residVar, double tol);
  // Box plots from the box-plot file; nonzero when they could not be drawn.
  int32_t (*boxPlots)(NrvContext* ctx, int32_t kind, int32_t obsNumbersAvailable, int32_t studentNeeded,
                      const char* identifier, int32_t identifierLength);
  // The residual panels: open the output group and the data table, one row,
  // the graphs after the pass. inset: 20 accumulators, or null.
  void (*openPanels)(NrvContext* ctx, int32_t kind, double* inset);
  void (*panelRow)(NrvContext* ctx, int32_t kind, const NrvResidualRow* row, double* inset);
  void (*closePanels)(NrvContext* ctx, int32_t kind, double* inset);
};

extern NrvResidualPlots nrvResidualPlots;
