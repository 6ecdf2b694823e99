// Drawings of the fit graphics by template: the fit plot with its bands, the
// diagnostics panel, residuals by regressor, box plots of the response per
// level, interaction and covariance plots, diffograms and lines plots. One
// table maps a template to its drawing; a new kind is one entry and one routine.
#pragma once
#include <string>
#include <vector>

#include "output/document.h"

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

// A histogram of values on a continuous axis: round breaks (Sturges' number
// of classes), bars touching, percent up, the normal density over it.
std::string drawHistogramCell(const std::vector<double>& values, const std::string& title, const std::string& xLabel,
                              double width, double height);

}  // namespace qor::host
