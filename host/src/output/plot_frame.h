// The pieces every drawing shares: round axis ticks, a frame with its axes and
// labels, level names that do not collide, legends, statistics insets and
// panels of sub-plots.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "output/svg_writer.h"

namespace qor::host {

// A round step (1, 2, 2.5 or 5 times a power of ten) giving about `intervals`
// intervals across [lo, hi].
double prettyStep(double lo, double hi, int intervals);
// The multiples of prettyStep in [lo, hi]; outward, from the multiple at or
// below lo to the one at or above hi.
std::vector<double> prettyTicks(double lo, double hi, int intervals, bool outward);
// A tick's text with the digits its step needs and no float noise.
std::string tickLabel(double v, double step);

struct PlotAxis {
  double lo = 0, hi = 1;
  std::vector<double> ticks;  // empty: a level axis, labelled by drawLevelAxis
  double step = 0;
};
// A numeric axis over [lo, hi] padded by 4%, its ticks round and inside it.
PlotAxis numericAxis(double lo, double hi);

struct PlotFrame {
  double left = 64, top = 34, width = 400, height = 270;
  PlotAxis x, y;
  double px(double v) const { return left + (x.hi != x.lo ? (v - x.lo) / (x.hi - x.lo) : 0.5) * width; }
  double py(double v) const { return top + height - (y.hi != y.lo ? (v - y.lo) / (y.hi - y.lo) : 0.5) * height; }
  double right() const { return left + width; }
  double bottom() const { return top + height; }
};

// The box, the grid, the numeric ticks of both axes (class "tick-x",
// "tick-y"), the title and the axis labels.
void drawPlotFrame(SvgWriter& s, const PlotFrame& f, const std::string& title, const std::string& xLabel,
                   const std::string& yLabel);
// Level names under the horizontal axis at their positions (class
// "level-x"), turned when they would run into each other and thinned when
// even turned they would. Returns the depth the names take below the axis.
double drawLevelAxis(SvgWriter& s, const PlotFrame& f, const std::vector<std::pair<double, std::string>>& levels);
// The same down the vertical axis (class "level-y").
void drawLevelAxisY(SvgWriter& s, const PlotFrame& f, const std::vector<std::pair<double, std::string>>& levels);

struct LegendEntry {
  std::string label;
  std::string color;
  enum Kind { Marker, Line, Band } kind = Line;
};
void drawLegend(SvgWriter& s, double x, double y, const std::string& title, const std::vector<LegendEntry>& entries);
// Name and value lines in a box (class "inset").
void drawInset(SvgWriter& s, double x, double y, const std::vector<std::pair<std::string, std::string>>& lines);

// Sub-plots (each a whole SVG) in a grid under one title.
std::string panelOf(const std::string& title, const std::vector<std::string>& cells, int columns, double cellWidth,
                    double cellHeight);

extern const char* const kPlotColors[8];

// Blue through white to red over [0, 1] (values outside are clamped): the
// colour scale of contours and mosaics.
std::string rampColor(double f);

// The standard normal quantile of p in (0, 1) (a rational approximation,
// relative error below 1.2e-9): plotting positions of Q-Q plots.
double normalQuantile(double p);

}  // namespace qor::host
