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

// The lines display of sorted means with the bars of groups that do not
// differ (any procedure's lines plot).
std::string drawLinesDisplay(const OutputGraph& graph, const Document& document, std::string* why);

// A histogram of values on a continuous axis: round breaks (Sturges' number
// of classes), bars touching, percent up, the normal density over it.
std::string drawHistogramCell(const std::vector<double>& values, const std::string& title, const std::string& xLabel,
                              double width, double height);

}  // namespace qor::host
