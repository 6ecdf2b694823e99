// Drawings of the fit graphics by template: the fit plot with its bands, the
// diagnostics panel, residuals by regressor, box plots of the response per
// level, interaction and covariance plots, diffograms and lines plots. One
// table maps a template to its drawing; a new kind is one entry and one routine.
#pragma once
#include <string>
#include <vector>

#include "output/document.h"
#include "output/plot_frame.h"

namespace qor::host {

// True when the graph's template has a drawing here; then *svg holds it, or
// is empty with *why saying what the data lack.
bool drawFitGraph(const OutputGraph& graph, const Document& document, std::string* svg, std::string* why);

// Boxes (quartiles, whiskers to 1.5 IQR, outliers, mean) of each level's
// values, the levels named along the axis.
struct BoxLevel {
  std::string name;
  std::vector<double> values;
};
std::string drawBoxPlot(const std::vector<BoxLevel>& levels, const std::string& title, const std::string& xLabel,
                        const std::string& yLabel);

// One box of sorted values v on the frame's value axis (x when horizontal,
// else y): quartiles, median, whiskers to the furthest values within 1.5 IQR,
// outliers beyond them and the mean; centred at pixel `centre` across that
// axis, `half` its half-width.
void drawSummaryBox(SvgWriter& s, const PlotFrame& f, double centre, double half, const std::vector<double>& v,
                    bool horizontal, const char* stroke, const char* fill);

// The quantile of sorted values, interpolated between order statistics (R's
// type 7).
double quantileOf(const std::vector<double>& sorted, double p);

// Sturges' number of classes on round breaks, as R's hist: the breaks and the
// count of values in each class (right-closed, the first one closed).
struct HistogramBins {
  std::vector<double> breaks, counts;
};
HistogramBins histogramBins(const std::vector<double>& values);

// A histogram of values on a continuous axis: round breaks (Sturges' number
// of classes), bars touching, percent up, the normal density over it.
std::string drawHistogramCell(const std::vector<double>& values, const std::string& title, const std::string& xLabel,
                              double width, double height);

}  // namespace qor::host
