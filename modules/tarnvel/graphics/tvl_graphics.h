// The graphics of a BY group after its OUTPUT pass.
#pragma once
#include <cstdint>

struct TvlProcState;
struct TvlOutdataRun;
struct TvlTableBuilder;

// The box plots of the BY group's residuals by the levels of the model's
// CLASS effects, one "BoxPlotData" data object and graph per effect.
void tvlBoxPlots(TvlProcState* s, TvlOutdataRun* run, TvlTableBuilder* builder);
