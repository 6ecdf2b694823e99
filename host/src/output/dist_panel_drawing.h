// Panels of sampled distributions (the DistPanel and DistPlot templates):
// per cell a histogram, a normal and a kernel density and a box, each only
// where the graph's dynamics ask for it.
#pragma once
#include <string>
#include <vector>

#include "output/document.h"

namespace qor::host {

// The cells are named by "_BVAR<p>" (position p from 1; "_BVAR" alone for a
// graph of one distribution) and take their layers from "_HVAR<p>"
// (histogram), "_KVAR<p>" (kernel density), "_NVAR<p>" (normal density) and
// "_BOX"; "_NAM<p>" heads a cell, "_XLABEL" labels the axis of a single one;
// "_NROWS" x "_NCOLS" is the grid, "_VIEWMIN"/"_VIEWMAX" the range the cells
// share, "_ROWWEIGHTS" the split between the densities and the box, "_HEIGHT"
// the height, "_LEGEND" the legend of the layers.
std::string drawDistPanel(const OutputGraph& g, const OutputTable& t, const std::string& title, std::string* why);

// The normal-kernel density of values at x with bandwidth h; the sorted
// values, the kernel cut off past 8 bandwidths.
double kernelDensity(const std::vector<double>& sorted, double h, double x);
// Silverman's rule of thumb (R's bw.nrd0) for sorted values: 0.9 min(sd,
// IQR / 1.34) n^(-1/5), with the same fallbacks when that is 0.
double kernelBandwidth(const std::vector<double>& sorted);

}  // namespace qor::host
