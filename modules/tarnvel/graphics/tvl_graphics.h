// The graphics of a BY group after its OUTPUT pass.
#pragma once
#include <cstdint>

#include "tables/tvl_graph_builder.h"

struct TvlProcState;
struct TvlOutdataRun;
struct TvlTableBuilder;
struct VepText;

// The box plots of the BY group's residuals by the levels of the model's
// CLASS effects, one "BoxPlotData" data object and graph per effect.
void tvlBoxPlots(TvlProcState* s, TvlOutdataRun* run, TvlTableBuilder* builder);

// The plots of a residual family: the panel and the four plots UNPACK draws.
enum TvlPlotKind : int32_t {
  TVL_PLOT_PANEL = 0,
  TVL_PLOT_BY_PREDICTED = 1,
  TVL_PLOT_HISTOGRAM = 2,
  TVL_PLOT_QQ = 3,
  TVL_PLOT_BOX = 4,
};
// What chooses a residual plot's label and title: the family (0 raw,
// 1 studentized, 2 Pearson), a conditional request of a model with G-side
// effects, residuals on the mean scale, and the label form of a normal
// linear model.
struct TvlPlotTextCase {
  int32_t family;
  bool conditional;
  bool meanScale;
  bool labelForm;
};
struct TvlPlotTexts {
  VepText* label;
  VepText* title;
};
// The label and the "_TITLE" of a residual plot; response is the response
// label the texts name.
TvlPlotTexts tvlResidualPlotTexts(TvlPlotKind plot, TvlPlotTextCase c, const char* response);
// The output label (the contents entry) of a residual plot.
int32_t tvlResidualContentsLabel(TvlPlotKind plot, TvlPlotTextCase c);
// Whether the residual plots take the label form: a normal or lognormal
// model with the identity link, no random effects and no programmed variance.
bool tvlResidualLabelForm(const TvlProcState* s);
