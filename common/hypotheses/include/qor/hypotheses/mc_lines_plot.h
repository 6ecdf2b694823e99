// The lines display drawn as a graph: the data row of each sorted position
// and the size of the graph, the same for every procedure that draws one.
#pragma once
#include <cstdint>

#include "qor/hypotheses/mc_lines.h"

// The line of sorted position k as the graph's data holds it: its number,
// where it starts and stops (0.4 before its first LS-mean and after its
// last) and its column; all missing past the last line.
struct McLinePlotRow {
  double line, start, stop, column;
};
McLinePlotRow McLinePlotRowAt(const McLines* lines, int32_t k);

// The size of the graph in pixels: 25 across for each CLASS variable, each
// line column and, when a pair is inconsistent, the notes; 12 down for each
// LS-mean, and room for each note and each of its pairs. A positive scale
// multiplies its side.
struct McLinesPlotSize {
  int32_t width, height;
};
McLinesPlotSize McLinesPlotSizeOf(int32_t classCount, int32_t columns, int32_t estimates, int32_t joined,
                                  int32_t apart, double widthScale, double heightScale);
