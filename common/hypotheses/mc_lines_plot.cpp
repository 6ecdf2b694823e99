/*
 * Turns the lines of a finished display into plot rows and computes the plot's size.
 */
#include "qor/hypotheses/mc_lines_plot.h"

#include "qor/status.h"

McLinePlotRow McLinePlotRowAt(const McLines* lines, int32_t k) {
  if (k >= lines->lineCount) {
    const double m = qorMissing();
    return {m, m, m, m};
  }
  const McLineEntry& e = lines->lines[k];
  // Each end is stretched by 0.4: positions 2 to 4 draw from 1.6 to 4.4, leaving 0.2 before a line
  // that starts at 5.
  return {(double)(k + 1), e.first - 0.4, e.last + 0.4, (double)e.column};
}

McLinesPlotSize McLinesPlotSizeOf(int32_t classCount, int32_t columns, int32_t estimates, int32_t joined,
                                  int32_t apart, double widthScale, double heightScale) {
  const int32_t inconsistent = joined + apart;
  McLinesPlotSize s;
  s.width = 25 * (classCount + columns + (inconsistent > 0 ? 1 : 0)) + 325;
  s.height = 12 * estimates + 280 + inconsistent + (joined > 0 ? 24 : 0) + (apart > 0 ? 24 : 0);
  if (widthScale > 0) s.width = (int32_t)(s.width * widthScale);
  if (heightScale > 0) s.height = (int32_t)(s.height * heightScale);
  return s;
}
