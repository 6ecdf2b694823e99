/*
 * Builds one SVG string from a graph's dynamics and the data table they point into. drawDistPanel
 * collects a Cell per named position, settles the grid and the x axis, lets drawCell render each
 * cell as an SVG of its own and nests those in an outer one with the title and legend.
 * columnValues sorts each column once, and the later steps (range ends, bandwidth, kernel sum)
 * count on that order. When nothing can be drawn the result is an empty string and the reason goes
 * to why.
 */
#include "output/dist_panel_drawing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "output/fit_graph_drawing.h"
#include "output/plot_frame.h"
#include "output/svg_writer.h"

namespace qor::host {

namespace {

const char* kBinFill = "#a9c4e2";
const char* kBinStroke = "#1f4e79";
const char* kNormalColor = "#c0392b";
const char* kKernelColor = "#2e7d32";
// The title strip lies above the grid and shifts the cells down; the legend strip below it is
// added to the height only when a legend is drawn.
constexpr double kCellWidth = 380, kCellHeight = 300, kTitleDepth = 26, kLegendDepth = 28;

// Position 0 stands for the bare stem: "_BVAR" with 0 looks up "_BVAR", with 3 "_BVAR3".
const DynamicVar* dyn(const OutputGraph& g, const char* stem, int position) {
  char name[24];
  if (position == 0) std::snprintf(name, sizeof name, "%s", stem);
  else std::snprintf(name, sizeof name, "%s%d", stem, position);
  return g.dynamic(name);
}

// Only a text dynamic counts; an absent or numeric one reads as empty, just as if it had not been
// given.
std::string dynText(const OutputGraph& g, const char* stem, int position = 0) {
  const DynamicVar* d = dyn(g, stem, position);
  return d && d->value.kind == DynamicValue::Text ? d->value.text : std::string();
}

// A dynamic's number: integers, doubles and numbers written as text ("360").
bool dynNumber(const OutputGraph& g, const char* name, double* v) {
  const DynamicVar* d = g.dynamic(name);
  if (!d) return false;
  if (d->value.kind == DynamicValue::Integer) *v = (double)d->value.integer;
  else if (d->value.kind == DynamicValue::Number) *v = d->value.number;
  else {
    // strtod stops at the first character that is no part of a number, so "360 px" gives 360; only
    // text without a leading number is refused.
    char* end = nullptr;
    *v = std::strtod(d->value.text.c_str(), &end);
    if (end == d->value.text.c_str()) return false;
  }
  // *v may already hold a value when this returns false, so callers must test the result before
  // they use it.
  return std::isfinite(*v);
}

// The sorted values of the column a cell dynamic names; false when it names none.
bool columnValues(const OutputGraph& g, const OutputTable& t, const char* stem, int position, std::vector<double>* out) {
  // Values are appended to out. True with nothing appended means the column exists but holds no
  // usable number, which drawDistPanel treats differently from a column that is not named.
  const int c = t.columnIndex(dynText(g, stem, position));
  if (c < 0) return false;
  for (const auto& row : t.rows) {
    if ((size_t)c >= row.size()) continue;
    const OutputCell& x = row[(size_t)c];
    // Text cells and missing or infinite numbers are dropped here, so the sort below never meets a
    // NaN, which would break its ordering.
    if (x.kind == OutputCell::Integer) out->push_back((double)x.integer);
    else if (x.kind == OutputCell::Number && std::isfinite(x.number)) out->push_back(x.number);
  }
  std::sort(out->begin(), out->end());
  return true;
}

// One distribution: its layers' values (empty when the layer is not asked for).
struct Cell {
  int position = 0;  // 1-based place in the grid
  std::string heading;
  bool hist = false, kernel = false, normal = false;
  std::vector<double> histValues, kernelValues, normalValues, boxValues;
  HistogramBins bins;
  // Starts inverted, so the first values or breaks set both ends; a cell without values keeps it
  // inverted.
  double lo = HUGE_VAL, hi = -HUGE_VAL;
  // Reads just the two ends, so v must be sorted.
  void widen(const std::vector<double>& v) {
    if (v.empty()) return;
    lo = std::min(lo, v.front()), hi = std::max(hi, v.back());
  }
  // Tells which layers were asked for, while empty() tells whether there are values; a layer can
  // be asked for and have none.
  bool densities() const { return hist || kernel || normal; }
  bool empty() const { return histValues.empty() && kernelValues.empty() && normalValues.empty() && boxValues.empty(); }
};

struct MeanSd {
  double mean = 0, sd = 0;
};
// Sample deviation with n - 1: for 1, 2, 3, 4 the mean is 2.5, the squares sum to 5 and sd is
// sqrt(5 / 3) = 1.29. Fewer than two values give sd 0.
MeanSd meanSd(const std::vector<double>& v) {
  MeanSd m;
  const double n = (double)v.size();
  for (double x : v) m.mean += x / n;
  double ss = 0;
  for (double x : v) ss += (x - m.mean) * (x - m.mean);
  m.sd = v.size() > 1 ? std::sqrt(ss / (n - 1)) : 0;
  return m;
}

// Divides by sd, so the caller must rule out 0 first, as drawCell does.
double normalDensity(double x, const MeanSd& m) {
  const double z = (x - m.mean) / m.sd;
  return std::exp(-0.5 * z * z) / (m.sd * std::sqrt(2 * M_PI));
}

// The cell: the heading, the densities over the upper share of the frame
// (percent of the values per bin with a histogram, else density), the box in
// the strip below on the same axis.
std::string drawCell(const Cell& c, const PlotAxis& x, bool box, double boxShare, const std::string& xLabel,
                     double width, double height) {
  SvgWriter s(width, height);
  const bool densities = c.densities();
  // The order of these two tests matters: a cell without densities gives the box the whole frame,
  // but without a box the share drops to 0 in either case.
  if (!densities) boxShare = 1;
  if (!box) boxShare = 0;
  PlotFrame all;
  all.left = 62, all.top = 26, all.width = width - 76, all.height = height - 26 - (xLabel.empty() ? 30 : 46);
  all.x = x;
  PlotFrame top = all, strip = all;
  // With height 300, no axis label and a share of 0.3, the frame is 300 - 26 - 30 = 244 high:
  // 170.8 for the densities and 73.2 for the strip, which starts where they end.
  top.height = all.height * (1 - boxShare);
  strip.top = top.bottom(), strip.height = all.height - top.height;
  // A long heading (a difference of two levels of a slice) in a smaller size.
  const double headingSize = std::max(8.0, std::min(12.0, (width - 12) / (0.6 * (double)c.heading.size())));
  // At width 380 the size leaves 12 from 52 characters on (368 / 31.2 = 11.8) and stops shrinking
  // at 8.
  if (!c.heading.empty()) s.text(width / 2, 16, c.heading, "middle", headingSize);
  // Each curve at the axis' ends and finely over its own support (a narrow
  // distribution on a wide shared axis keeps its shape); percents per bin
  // with a histogram.
  const double binWidth = c.hist && c.bins.breaks.size() > 1 ? c.bins.breaks[1] - c.bins.breaks[0] : 0;
  // Density times bin width is the share expected in a bin, so the curves fit the bars' percent
  // axis: density 0.04 with bins 5 wide gives 20 percent. The first bin's width stands for the
  // others.
  const double scale = c.hist ? 100 * binWidth : 1;
  using Curve = std::vector<std::pair<double, double>>;
  // Steps of a third of the curve's width (the bandwidth, the deviation) at
  // the most, 160 to 1200 of them.
  auto trace = [&](double from, double to, double width, auto density) {
    Curve p{{x.lo, scale * density(x.lo)}};
    from = std::max(from, x.lo), to = std::min(to, x.hi);
    // Values spanning 100 with bandwidth 0.5 have a support of 104 and get 3 * 104 / 0.5 = 624
    // steps; a normal curve of 10 deviations would need 30 and is raised to 160.
    const int steps = (int)std::min(1200.0, std::max(160.0, std::ceil(3 * (to - from) / width)));
    // If nothing of the support is left on the axis, the loop adds no point and the curve is the
    // line between the two end points.
    for (int k = 0; k <= steps && from < to; ++k) {
      const double v = from + (to - from) * k / steps;
      p.push_back({v, scale * density(v)});
    }
    p.push_back({x.hi, scale * density(x.hi)});
    return p;
  };
  Curve kernel, normal;
  if (c.kernel && !c.kernelValues.empty()) {
    // Four bandwidths past the extreme values a kernel has fallen to exp(-8), about 0.0003 of its
    // height, so the curve meets the axis without a visible step.
    const double h = kernelBandwidth(c.kernelValues);
    kernel = trace(c.kernelValues.front() - 4 * h, c.kernelValues.back() + 4 * h, h,
                   [&](double v) { return kernelDensity(c.kernelValues, h, v); });
  }
  const MeanSd m = meanSd(c.normalValues);
  // A constant or single value has sd 0 and gets no normal curve.
  if (c.normal && m.sd > 0)
    normal = trace(m.mean - 5 * m.sd, m.mean + 5 * m.sd, m.sd, [&](double v) { return normalDensity(v, m); });
  if (densities) {
    double peak = 0;
    const double n = (double)c.histValues.size();
    // counts is filled only when there are histogram values, so n is not 0 inside this loop.
    for (double k : c.bins.counts) peak = std::max(peak, 100 * k / n);
    for (const auto& d : kernel) peak = std::max(peak, d.second);
    for (const auto& d : normal) peak = std::max(peak, d.second);
    // With neither bars nor curves the y axis still needs a range of some height.
    if (!(peak > 0)) peak = 1;
    top.y.lo = 0, top.y.hi = peak * 1.06;
    top.y.step = prettyStep(0, top.y.hi, 4);
    top.y.ticks = prettyTicks(0, top.y.hi, 4, false);
    // Ticks are cleared on a copy; top stays the frame that bars and curves are placed with.
    PlotFrame frame = top;
    if (box) frame.x.ticks.clear();  // the strip below carries the ticks
    drawPlotFrame(s, frame, std::string(), box ? std::string() : xLabel, c.hist ? "Percent" : "Density");
    if (c.hist && !c.histValues.empty()) {
      s.begin("bin");
      // There is one break more than there are counts, which makes b + 1 valid for the last bar.
      for (size_t b = 0; b < c.bins.counts.size(); ++b) {
        const double x0 = top.px(c.bins.breaks[b]), x1 = top.px(c.bins.breaks[b + 1]), y0 = top.py(100 * c.bins.counts[b] / n);
        s.rect(x0, y0, x1 - x0, top.bottom() - y0, kBinFill, kBinStroke);
      }
      s.end();
    }
    auto curve = [&](const Curve& d, const char* cls, const char* color) {
      if (d.empty()) return;
      Curve p;
      for (const auto& q : d) p.push_back({top.px(q.first), top.py(q.second)});
      s.begin(cls);
      s.polyline(p, color, 1.6);
      s.end();
    };
    curve(normal, "normal", kNormalColor);
    curve(kernel, "kernel", kKernelColor);
  }
  if (box) {
    PlotFrame frame = strip;
    // The box has no vertical scale; this frame carries the x ticks and the axis label for the
    // cell.
    frame.y.ticks.clear();
    drawPlotFrame(s, frame, std::string(), xLabel, std::string());
    if (!c.boxValues.empty())
      drawSummaryBox(s, strip, strip.top + strip.height / 2, std::min(14.0, strip.height * 0.3), c.boxValues, true,
                     kBinStroke, "#c9dcf0");
  }
  return s.str();
}

void drawLegendRow(SvgWriter& s, double y, double width, bool hist, bool normal, bool kernel) {
  struct Entry {
    const char* label;
    const char* color;
    bool band;
  };
  std::vector<Entry> entries;
  if (hist) entries.push_back({"Histogram", kBinFill, true});
  if (normal) entries.push_back({"Normal", kNormalColor, false});
  if (kernel) entries.push_back({"Kernel", kKernelColor, false});
  if (entries.empty()) return;
  const double step = 110;
  // Centres the row: two entries at width 760 start at 380 - 110 = 270.
  double x = width / 2 - step * (double)entries.size() / 2;
  s.begin("legend");
  for (const Entry& e : entries) {
    if (e.band) s.rect(x, y - 9, 16, 10, e.color, kBinStroke);
    else s.line(x, y - 4, x + 16, y - 4, e.color, 2);
    s.text(x + 21, y, e.label, "start", 11);
    x += step;
  }
  s.end();
}

}  // namespace

double kernelBandwidth(const std::vector<double>& sorted) {
  const double n = (double)sorted.size();
  if (sorted.empty()) return 1;
  const double sd = meanSd(sorted).sd;
  double lo = std::min(sd, (quantileOf(sorted, 0.75) - quantileOf(sorted, 0.25)) / 1.34);
  // Tied middle values make the quartile range 0 while sd is not; then sd is used, next the size
  // of the first value, at last 1. For 32 values of 5 this gives 0.9 * 5 * 32^(-0.2) = 2.25, so
  // the result stays above 0.
  if (!(lo > 0)) lo = sd;
  if (!(lo > 0)) lo = std::fabs(sorted.front());
  if (!(lo > 0)) lo = 1;
  return 0.9 * lo * std::pow(n, -0.2);
}

double kernelDensity(const std::vector<double>& sorted, double h, double x) {
  if (sorted.empty() || !(h > 0)) return 0;
  // Binary search for the window needs sorted values. Each term left out is below exp(-32), and
  // the sum is still divided by the full count, not by the window's.
  const auto first = std::lower_bound(sorted.begin(), sorted.end(), x - 8 * h);
  const auto last = std::upper_bound(first, sorted.end(), x + 8 * h);
  double sum = 0;
  for (auto it = first; it != last; ++it) {
    const double z = (x - *it) / h;
    sum += std::exp(-0.5 * z * z);
  }
  return sum / ((double)sorted.size() * h * std::sqrt(2 * M_PI));
}

std::string drawDistPanel(const OutputGraph& g, const OutputTable& t, const std::string& title, std::string* why) {
  double flag = 0;
  const bool box = dynNumber(g, "_BOX", &flag) && flag != 0;
  // "_ROWWEIGHTS": the densities' weight, then the box's.
  double boxShare = 0.3;
  {
    const std::string w = dynText(g, "_ROWWEIGHTS");
    char* end = nullptr;
    const double a = std::strtod(w.c_str(), &end);
    // "3 1" gives 1 / (3 + 1) = 0.25 for the box. Without a second number b is 0 and the default
    // share stays.
    const double b = end && end != w.c_str() ? std::strtod(end, nullptr) : 0;
    if (a >= 0 && b > 0 && std::isfinite(a + b)) boxShare = b / (a + b);
  }
  std::vector<Cell> cells;
  for (int p = 0; p <= 9; ++p) {
    Cell c;
    c.position = std::max(1, p);
    // "_BVAR" decides whether a cell exists, even when no box is drawn; a position without it is
    // skipped and leaves its place in the grid open.
    if (!columnValues(g, t, "_BVAR", p, &c.boxValues)) continue;
    c.hist = columnValues(g, t, "_HVAR", p, &c.histValues);
    c.kernel = columnValues(g, t, "_KVAR", p, &c.kernelValues);
    c.normal = columnValues(g, t, "_NVAR", p, &c.normalValues);
    // Cleared before the range is taken, so values that are not drawn neither widen the axis nor
    // make the cell count as filled.
    if (!box) c.boxValues.clear();
    c.heading = p == 0 ? std::string() : dynText(g, "_NAM", p);
    if (c.hist && !c.histValues.empty()) {
      c.bins = histogramBins(c.histValues);
      // Bins may reach past the values, so the axis has to take in their outer breaks too.
      c.lo = std::min(c.lo, c.bins.breaks.front()), c.hi = std::max(c.hi, c.bins.breaks.back());
    }
    for (const auto* v : {&c.histValues, &c.kernelValues, &c.normalValues, &c.boxValues}) c.widen(*v);
    cells.push_back(std::move(c));
    if (p == 0) break;  // one distribution a graph
  }
  if (cells.empty()) {
    *why = "no distribution is named";
    return std::string();
  }
  if (std::all_of(cells.begin(), cells.end(), [](const Cell& c) { return c.empty(); })) {
    *why = "every value is missing";
    return std::string();
  }
  // The grid the dynamics give, grown when it cannot hold the last position.
  double nr = 0, nc = 0;
  int cols = dynNumber(g, "_NCOLS", &nc) && nc >= 1 ? (int)nc : std::min(3, cells.back().position);
  int rows = dynNumber(g, "_NROWS", &nr) && nr >= 1 ? (int)nr : 1;
  // Counts by the last position, not by the number of cells: position 5 in 3 columns needs (5 + 2)
  // / 3 = 2 rows.
  rows = std::max(rows, (cells.back().position + cols - 1) / cols);
  // The axis the cells share: the view range of the panel, widened to every
  // cell's values and histogram breaks.
  double vmin = 0, vmax = 0;
  // Both ends must be given and in order; otherwise each cell gets an axis from its own values.
  const bool shared = dynNumber(g, "_VIEWMIN", &vmin) && dynNumber(g, "_VIEWMAX", &vmax) && vmin <= vmax;
  double lo = shared ? vmin : HUGE_VAL, hi = shared ? vmax : -HUGE_VAL;
  for (const Cell& c : cells) lo = std::min(lo, c.lo), hi = std::max(hi, c.hi);
  const PlotAxis common = numericAxis(lo, hi);
  double height = 0;
  // "_HEIGHT" is divided among the rows: 900 over 3 rows gives 300 each, over 5 rows 180, which is
  // raised to 240.
  const double cellHeight = dynNumber(g, "_HEIGHT", &height) && height > 0 ? std::max(240.0, height / rows) : kCellHeight;
  const std::string xLabel = cells.size() == 1 && cells[0].position == 1 ? dynText(g, "_XLABEL") : std::string();
  bool anyHist = false, anyNormal = false, anyKernel = false;
  std::string body;
  for (const Cell& c : cells) {
    anyHist |= c.hist, anyNormal |= c.normal, anyKernel |= c.kernel;
    const PlotAxis x = shared ? common : numericAxis(c.lo, c.hi);
    const int at = c.position - 1;
    char pos[96];
    // Position 5 in 3 columns is at = 4, so column 1 and row 1: shifted by 380 and, with cells 300
    // high, by 326.
    std::snprintf(pos, sizeof pos, "<g class=\"cell\" transform=\"translate(%.0f,%.0f)\">\n", (at % cols) * kCellWidth,
                  (at / cols) * cellHeight + kTitleDepth);
    body += pos + drawCell(c, x, box, boxShare, xLabel, kCellWidth, cellHeight) + "</g>\n";
  }
  const int shown = (anyHist ? 1 : 0) + (anyNormal ? 1 : 0) + (anyKernel ? 1 : 0);
  // A given "_LEGEND" decides, though a legend still needs a layer to show; without it the legend
  // appears once two kinds of layer are in use.
  const bool legend = dynNumber(g, "_LEGEND", &flag) ? flag != 0 && shown > 0 : shown >= 2;
  const double width = cols * kCellWidth, gridDepth = kTitleDepth + rows * cellHeight;
  SvgWriter outer(width, gridDepth + (legend ? kLegendDepth : 0));
  outer.text(width / 2, 18, title, "middle", 14);
  if (legend) drawLegendRow(outer, gridDepth + 18, width, anyHist, anyNormal, anyKernel);
  const std::string frame = outer.str();
  // Cuts the closing tag off the outer drawing, puts the cells inside and closes it again.
  return frame.substr(0, frame.rfind("</svg>")) + body + "</svg>\n";
}

}  // namespace qor::host
