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
  double predM;         // x'b, whatever the kind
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

// The graphs the table holds.
void nrvOldBoxPlots(NrvContext* ctx, int32_t kind, int32_t mode, const double* residVar, double tol);
int32_t nrvBoxPlots(NrvContext* ctx, int32_t kind, int32_t obsNumbersAvailable, int32_t studentNeeded,
                    const char* identifier, int32_t identifierLength);
void nrvOpenResidualPanels(NrvContext* ctx, int32_t kind, double* inset);
void nrvResidualPanelRow(NrvContext* ctx, int32_t kind, const NrvResidualRow* row, double* inset);
void nrvCloseResidualPanels(NrvContext* ctx, int32_t kind, double* inset);

extern "C" {
// Adds x (unless missing) to record i of the inset accumulators: count,
// minimum, maximum, sum, sum of squares.
void AddStats(double* acc, int32_t i, double x);
// The inset's count, minimum, mean, maximum and standard deviation of record
// i; all missing with the box plot; draw 0 when no residual was counted.
void nrvInsetStatistics(const double* acc, int32_t i, int32_t boxFlag, double tol, double out[5], int32_t* draw);
}
