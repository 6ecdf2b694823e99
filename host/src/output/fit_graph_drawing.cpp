/*
 * Turns a fitted model's output graph into an SVG string. drawFitGraph matches the graph's
 * template path against kFitDrawings and calls the drawing found there, which picks its tables out
 * of the document and its columns through the graph's dynamics. The drawings share one order of
 * work: gather the extents of the finite values, make the axes from them, then write the elements
 * from back to front, since SVG paints later ones on top. A drawing that lacks its data returns an
 * empty string and gives the reason in *why. Box plots, histogram classes and quantiles sit
 * outside the unnamed namespaces, so other drawings can use them too. Nothing is kept between
 * calls.
 */
#include "output/fit_graph_drawing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "output/number_format.h"
#include "output/plot_frame.h"
#include "output/svg_writer.h"

namespace qor::host {

namespace {

using Points = std::vector<std::pair<double, double>>;

// Reads a cell as a double. Text, missing and non-finite numbers give false and leave *v as it
// was, so NaN and infinity do not reach the axes by this way.
bool num(const OutputCell& c, double* v) {
  if (c.kind == OutputCell::Integer) return *v = (double)c.integer, true;
  if (c.kind == OutputCell::Number && std::isfinite(c.number)) return *v = c.number, true;
  return false;
}

// A negative column, which is what a failed lookup yields, and a row too short for the column both
// count as "no number". Callers therefore pass optional columns unchecked. The row index is not
// tested and must be below rows.size().
bool cellNum(const OutputTable& t, size_t r, int c, double* v) {
  return c >= 0 && (size_t)c < t.rows[r].size() && num(t.rows[r][(size_t)c], v);
}

// The text of a cell without blanks at either end, so that padded and unpadded level names meet as
// the same key when groups are matched across tables. Numbers are written by bestFit with 10, and
// a missing cell or column gives empty text.
std::string cellText(const OutputTable& t, size_t r, int c) {
  if (c < 0 || (size_t)c >= t.rows[r].size()) return std::string();
  const OutputCell& x = t.rows[r][(size_t)c];
  std::string s = x.kind == OutputCell::Text ? x.text : x.kind == OutputCell::Integer ? std::to_string(x.integer)
                                                                                    : x.missing() ? "" : bestFit(x.number, 10);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  size_t b = 0;
  while (b < s.size() && s[b] == ' ') ++b;
  return s.substr(b);
}

// An absent dynamic and one that is not text both give an empty string, so callers need only one
// test before they take a default.
std::string dynText(const OutputGraph& g, const char* name) {
  const DynamicVar* d = g.dynamic(name);
  return d && d->value.kind == DynamicValue::Text ? d->value.text : std::string();
}

// Leaves *v untouched when the dynamic is absent, not numeric or not finite. Callers rely on this:
// they set a default first and ignore the result, as with the cluster width of 0.8 or the alpha of
// 0.05.
bool dynNum(const OutputGraph& g, const char* name, double* v) {
  const DynamicVar* d = g.dynamic(name);
  if (!d) return false;
  if (d->value.kind == DynamicValue::Integer) return *v = (double)d->value.integer, true;
  if (d->value.kind == DynamicValue::Number && std::isfinite(d->value.number)) return *v = d->value.number, true;
  return false;
}

// The column a dynamic names, else the fallback name.
int column(const OutputGraph& g, const OutputTable* t, const char* dyn, const char* fallback) {
  // A null table gives -1, so callers can look up all their columns first and test the table and
  // the columns together afterwards.
  if (!t) return -1;
  int c = t->columnIndex(dynText(g, dyn));
  // With a null fallback the column exists only if the graph's dynamic names it. That is how
  // optional parts such as limits and observations stay switched off.
  return c >= 0 ? c : fallback ? t->columnIndex(fallback) : -1;
}

// The heading of a column for an axis or legend: its label, or its name when it has no label, and
// nothing for a column that was not found.
std::string label(const OutputTable* t, int c) {
  if (!t || c < 0) return std::string();
  const OutputColumn& col = t->columns[(size_t)c];
  return col.label.empty() ? col.name : col.label;
}

std::string title(const OutputGraph& g) {
  std::string t = dynText(g, "_TITLE");
  // The dynamic is tried under both spellings before the graph's own label, and last its name, is
  // used.
  if (t.empty()) t = dynText(g, "_Title");
  while (!t.empty() && t.front() == ' ') t.erase(t.begin());
  return t.empty() ? (g.label.empty() ? g.name : g.label) : t;
}

// The first table of this name among the graph's own tables that has rows; empty ones are passed
// over, so a result that is not null has a row 0. Indexes outside the document are skipped. The
// pointer refers into doc.tables and is good only while that vector stays unchanged.
const OutputTable* dataTable(const OutputGraph& g, const Document& doc, const char* name) {
  for (int k : g.dataTables)
    if (k >= 0 && (size_t)k < doc.tables.size() && sameName(doc.tables[(size_t)k].name, name) &&
        !doc.tables[(size_t)k].rows.empty())
      return &doc.tables[(size_t)k];
  return nullptr;
}

// A running range. It starts inverted, with lo above hi, so the first finite value sets both ends
// and ok() stays false until one has come in.
struct Extent {
  double lo = HUGE_VAL, hi = -HUGE_VAL;
  void in(double v) {
    if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
  }
  bool ok() const { return lo <= hi; }
};

// Groups of rows by a text column, in order of first appearance.
std::vector<std::pair<std::string, std::vector<size_t>>> groupRows(const OutputTable& t, int c) {
  // Maps each key to its place in out, which gives fast lookup without losing the order of first
  // appearance.
  std::vector<std::pair<std::string, std::vector<size_t>>> out;
  std::map<std::string, size_t> at;
  for (size_t r = 0; r < t.rows.size(); ++r) {
    // With column -1 each row has the empty key, so a table without a grouping column becomes one
    // unnamed group instead of none.
    const std::string key = cellText(t, r, c);
    auto it = at.find(key);
    // out.size() is read before the push_back, so the stored index is that of the group about to
    // be added. Swapping the two would make it one too large.
    if (it == at.end()) it = at.emplace(key, out.size()).first, out.push_back({key, {}});
    out[it->second].second.push_back(r);
  }
  return out;
}

std::string fmt(double v) { return bestFit(v, 8); }

// The fit statistics of the KTL graphs, as the fit tables show them.
std::vector<std::pair<std::string, std::string>> fitInset(const OutputGraph& g) {
  // Statistics whose dynamic is absent or not a finite number are left out, so the inset may be
  // shorter than the list or empty.
  std::vector<std::pair<std::string, std::string>> lines;
  const struct {
    const char* dyn;
    const char* name;
  } items[] = {{"_NOBS", "Observations"}, {"_NPARM", "Parameters"}, {"_EDF", "Error DF"},
               {"_MSE", "MSE"},           {"_RSQUARE", "R-Square"}, {"_ADJRSQ", "Adj R-Square"}};
  for (const auto& it : items) {
    double v;
    if (dynNum(g, it.dyn, &v)) lines.push_back({it.name, fmt(v)});
  }
  return lines;
}

// ---- a scatter cell: points, optional lines, reference lines -------------

struct XYCell {
  std::string title, xLabel, yLabel;
  Points points;
  std::vector<Points> lines;  // drawn under the points
  // Horizontal references widen the vertical axis so that they can be seen; vertical ones do not
  // widen theirs and are dropped when they fall outside it.
  std::vector<double> hRefs, vRefs;
  // identity adds the dashed line y = x and puts both axes on one common range. needles joins
  // every point to zero by a vertical line.
  bool identity = false, needles = false;
  double width = 300, height = 240;
};

// Draws one scatter cell. The result is empty when neither the points nor the lines hold a finite
// horizontal value, which callers take as "leave this cell out".
std::string drawCell(const XYCell& c) {
  Extent x, y;
  for (const auto& p : c.points) x.in(p.first), y.in(p.second);
  for (const auto& l : c.lines)
    for (const auto& p : l) x.in(p.first), y.in(p.second);
  // Tested before the reference lines come in, so references alone do not produce a plot.
  if (!x.ok()) return std::string();
  for (double v : c.hRefs) y.in(v);
  if (c.needles) y.in(0);
  // The order matters: x first takes in the range of y, then y takes in the widened x, and both
  // end with the union. With x from 2 to 12 and y from 0 to 10, x becomes 0 to 12 and then y does
  // too.
  if (c.identity) x.in(y.lo), x.in(y.hi), y.in(x.lo), y.in(x.hi);
  PlotFrame f;
  // The margins leave 58 on the left, 14 on the right, 26 above and 44 below for title, ticks and
  // labels. The default cell of 300 by 240 keeps a frame of 228 by 170.
  f.left = 58, f.top = 26, f.width = c.width - 72, f.height = c.height - 70;
  f.x = numericAxis(x.lo, x.hi);
  f.y = numericAxis(y.lo, y.hi);
  SvgWriter s(c.width, c.height);
  drawPlotFrame(s, f, c.title, c.xLabel, c.yLabel);
  s.begin("ref");
  for (double v : c.hRefs) s.line(f.left, f.py(v), f.right(), f.py(v), "#888", 1, true);
  for (double v : c.vRefs)
    if (v >= f.x.lo && v <= f.x.hi) s.line(f.px(v), f.top, f.px(v), f.bottom(), "#888", 1, true);
  if (c.identity) {
    // The diagonal is cut to the range that both axes cover, so that neither of its ends leaves
    // the frame.
    const double lo = std::max(f.x.lo, f.y.lo), hi = std::min(f.x.hi, f.y.hi);
    s.line(f.px(lo), f.py(lo), f.px(hi), f.py(hi), "#888", 1, true);
  }
  s.end();
  s.begin("line");
  for (const auto& l : c.lines) {
    Points p;
    for (const auto& q : l) p.push_back({f.px(q.first), f.py(q.second)});
    s.polyline(p, "#c0392b", 1.5);
  }
  s.end();
  s.begin("obs");
  for (const auto& p : c.points) {
    // Zero is inside the vertical axis here because needles put it into the extent above.
    if (c.needles) s.line(f.px(p.first), f.py(0), f.px(p.first), f.py(p.second), kPlotColors[0]);
    s.circle(f.px(p.first), f.py(p.second), 2.5, "none", kPlotColors[0]);
  }
  s.end();
  return s.str();
}

}  // namespace

// ---- shared statistics -----------------------------------------------------

double quantileOf(const std::vector<double>& sorted, double p) {
  // Linear interpolation at position (n - 1)p, counted from 0. The values must be in ascending
  // order and there must be at least one, as size() - 1 would wrap around otherwise. For {1, 2, 3,
  // 10} and p = 0.25 the position is 0.75, which gives 1 + 0.75 * (2 - 1) = 1.75.
  const double h = (double)(sorted.size() - 1) * p;
  const size_t i = (size_t)std::floor(h);
  // At p = 1, or with a single value, there is no right neighbour to interpolate towards.
  if (i + 1 >= sorted.size()) return sorted.back();
  return sorted[i] + (h - (double)i) * (sorted[i + 1] - sorted[i]);
}

// Sorts the values into classes of equal width: counts[b] belongs to the stretch from breaks[b] to
// breaks[b + 1], so there is one break more than counts. Empty input gives neither breaks nor
// counts, and callers that read breaks[1] must test for it first.
HistogramBins histogramBins(const std::vector<double>& values) {
  HistogramBins h;
  if (values.empty()) return h;
  const double lo = *std::min_element(values.begin(), values.end()), hi = *std::max_element(values.begin(), values.end());
  // Sturges' number of classes on round breaks, as R's hist.
  const int classes = (int)std::ceil(std::log2((double)values.size()) + 1);
  // 100 values ask for ceil(6.64 + 1) = 8 classes. This is a target for the round breaks, whose
  // own number may differ.
  h.breaks = prettyTicks(lo, hi, std::max(1, classes), true);
  // Two breaks are the least the code below can work with. If there are fewer, one class of width
  // 1 is centred on the smallest value.
  if (h.breaks.size() < 2) h.breaks = {lo - 0.5, lo + 0.5};
  const double w = h.breaks[1] - h.breaks[0];
  h.counts.assign(h.breaks.size() - 1, 0);
  for (double v : values) {
    // Classes are closed on the right: with breaks 0, 10, 20 the value 10 gives ceil(1 - 1e-9) - 1
    // = 0, the first class, and 10.5 gives 1. The 1e-9 keeps a value that rounding has put just
    // above a break in the lower class. The clamp holds the index within counts, so the lowest
    // break also falls into the first class.
    size_t b = (size_t)std::max(0.0, std::min((double)h.counts.size() - 1, std::ceil((v - h.breaks[0]) / w - 1e-9) - 1));
    if (v <= h.breaks[0]) b = 0;
    h.counts[b] += 1;
  }
  return h;
}

// ---- histogram on a continuous axis (shared with the residual panels) ------

std::string drawHistogramCell(const std::vector<double>& values, const std::string& cellTitle, const std::string& xLabel,
                              double width, double height) {
  // An empty string means there is nothing to draw. The return also protects the reads of
  // breaks[0] and breaks[1] below.
  if (values.empty()) return std::string();
  const HistogramBins bins = histogramBins(values);
  const std::vector<double>& breaks = bins.breaks;
  const std::vector<double>& counts = bins.counts;
  const double w = breaks[1] - breaks[0];
  const double n = (double)values.size();
  double mean = 0, ss = 0;
  for (double v : values) mean += v / n;
  for (double v : values) ss += (v - mean) * (v - mean);
  // The sample standard deviation, with n - 1. It is 0 for a single value or a constant sample,
  // and the normal curve is then left out, as its formula divides by sd.
  const double sd = n > 1 ? std::sqrt(ss / (n - 1)) : 0;
  double top = 0;
  for (double c : counts) top = std::max(top, 100 * c / n);
  // The peak of the normal curve also has to fit under the frame. In percent per class it is 100 *
  // w / (sd * sqrt(2 pi)); a class width of 5 and an sd of 10 give about 19.9.
  if (sd > 0) top = std::max(top, 100 * w / (sd * std::sqrt(2 * M_PI)));
  PlotFrame f;
  f.left = 58, f.top = 26, f.width = width - 72, f.height = height - 70;
  // The axis ends exactly at the outer breaks, so the bars fill the frame. numericAxis is not used
  // here, so step and ticks are set by hand.
  f.x.lo = breaks.front(), f.x.hi = breaks.back();
  f.x.step = prettyStep(f.x.lo, f.x.hi, 5);
  f.x.ticks = prettyTicks(f.x.lo, f.x.hi, 5, false);
  f.y.lo = 0, f.y.hi = top * 1.06;
  f.y.step = prettyStep(0, f.y.hi, 5);
  f.y.ticks = prettyTicks(0, f.y.hi, 5, false);
  SvgWriter s(width, height);
  drawPlotFrame(s, f, cellTitle, xLabel, "Percent");
  s.begin("bin");
  for (size_t b = 0; b < counts.size(); ++b) {
    const double x0 = f.px(breaks[b]), x1 = f.px(breaks[b + 1]), y0 = f.py(100 * counts[b] / n);
    s.rect(x0, y0, x1 - x0, f.bottom() - y0, "#a9c4e2", "#1f4e79");
  }
  s.end();
  if (sd > 0) {
    Points curve;
    for (int k = 0; k <= 80; ++k) {
      const double x = f.x.lo + (f.x.hi - f.x.lo) * k / 80, z = (x - mean) / sd;
      // The normal density is scaled by the class width and 100, so the curve is in the same
      // percent units as the bars and can be compared with them.
      curve.push_back({f.px(x), f.py(100 * w * std::exp(-0.5 * z * z) / (sd * std::sqrt(2 * M_PI)))});
    }
    s.begin("density");
    s.polyline(curve, "#c0392b", 1.5);
    s.end();
  }
  return s.str();
}

namespace {

// ---- the fit plot of one regressor ------------------------------------------

Points bandPolygon(const OutputTable& t, int x, int lo, int hi, const PlotFrame& f) {
  // Builds the closed outline of a band: along the upper limits from left to right, then back
  // along the lower ones. Rows that lack x or either limit are left out, and the outline runs
  // straight across the gap.
  std::vector<std::pair<double, std::pair<double, double>>> rows;
  for (size_t r = 0; r < t.rows.size(); ++r) {
    double xv, l, u;
    if (cellNum(t, r, x, &xv) && cellNum(t, r, lo, &l) && cellNum(t, r, hi, &u)) rows.push_back({xv, {l, u}});
  }
  // The table need not be in order of x; unsorted rows would make the outline cross itself.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Points p;
  for (const auto& r : rows) p.push_back({f.px(r.first), f.py(r.second.second)});
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) p.push_back({f.px(it->first), f.py(it->second.first)});
  return p;
}

// The fit plot: fitted curve, limits and observations on one pair of axes, with legend and
// statistics to the right. Only the curve is required; bands and points appear when their columns
// are found.
std::string drawFit(const OutputGraph& g, const Document& doc, std::string* why) {
  const OutputTable* fit = dataTable(g, doc, "PhantomFit");
  const OutputTable* obs = dataTable(g, doc, "PhantomObs");
  const int x = column(g, fit, "_XVAR", "_XCONT1"), y = column(g, fit, "_Y", "_Predicted_FIT");
  if (!fit || x < 0 || y < 0) return *why = "the fit plot has no fitted curve", std::string();
  // The limits have no fallback column, so a band is drawn only when the graph's dynamics name
  // both of its sides.
  const int lcl = column(g, fit, "_LCL", nullptr), ucl = column(g, fit, "_UCL", nullptr);
  const int lclm = column(g, fit, "_LCLM", nullptr), uclm = column(g, fit, "_UCLM", nullptr);
  const int ox = column(g, obs, "_XVAR_OBS", nullptr), oy = column(g, obs, "_Y_OBS", "_YVAR");
  Extent ex, ey;
  for (size_t r = 0; r < fit->rows.size(); ++r) {
    double v;
    if (cellNum(*fit, r, x, &v)) ex.in(v);
    // Limits and observations count towards the range as well as the curve, so the bands and
    // points stay inside the frame. Columns that were not found are -1 and cellNum passes over
    // them.
    for (int c : {y, lcl, ucl, lclm, uclm})
      if (cellNum(*fit, r, c, &v)) ey.in(v);
  }
  Points observed;
  if (obs && ox >= 0 && oy >= 0)
    for (size_t r = 0; r < obs->rows.size(); ++r) {
      double a, b;
      if (cellNum(*obs, r, ox, &a) && cellNum(*obs, r, oy, &b)) observed.push_back({a, b}), ex.in(a), ey.in(b);
    }
  PlotFrame f;
  f.left = 70, f.width = 430, f.height = 300;
  f.x = numericAxis(ex.lo, ex.hi);
  f.y = numericAxis(ey.lo, ey.hi);
  SvgWriter s(f.right() + 200, f.bottom() + 50);
  std::string yl = dynText(g, "_DEPLABEL"), xl = dynText(g, "_INDLABEL");
  drawPlotFrame(s, f, title(g) + (yl.empty() ? "" : " for " + yl), xl.empty() ? label(fit, x) : xl, yl);
  std::vector<LegendEntry> legend{{"Fit", kPlotColors[0], LegendEntry::Line}};
  // The prediction band is painted first, because the confidence band is normally the narrower one
  // and would be hidden beneath it.
  if (lcl >= 0 && ucl >= 0) {
    s.begin("band-pred");
    s.polygon(bandPolygon(*fit, x, lcl, ucl, f), "#9ec1e6", 0.35);
    s.end();
  }
  if (lclm >= 0 && uclm >= 0) {
    s.begin("band-clm");
    s.polygon(bandPolygon(*fit, x, lclm, uclm, f), "#4f86c6", 0.45);
    s.end();
    std::string l = dynText(g, "_CONFLABEL");
    legend.push_back({l.empty() ? "Confidence Limits" : l, "#7fa8d9", LegendEntry::Band});
  }
  // The prediction band was painted first but is listed after the confidence band, which is why
  // its legend entry is added separately here.
  if (lcl >= 0 && ucl >= 0) {
    std::string l = dynText(g, "_PREDLABEL");
    legend.push_back({l.empty() ? "Prediction Limits" : l, "#c9dcf0", LegendEntry::Band});
  }
  std::vector<std::pair<double, double>> line;
  for (size_t r = 0; r < fit->rows.size(); ++r) {
    double a, b;
    if (cellNum(*fit, r, x, &a) && cellNum(*fit, r, y, &b)) line.push_back({a, b});
  }
  // A polyline joins points in the order given, so they are sorted by x to make the curve run from
  // left to right.
  std::sort(line.begin(), line.end());
  Points pl;
  for (const auto& p : line) pl.push_back({f.px(p.first), f.py(p.second)});
  s.begin("fit");
  s.polyline(pl, kPlotColors[0], 2);
  s.end();
  s.begin("obs");
  for (const auto& p : observed) s.circle(f.px(p.first), f.py(p.second), 3, "none", "#333");
  s.end();
  // Observations head the legend, and only when at least one complete pair was found.
  if (!observed.empty()) legend.insert(legend.begin(), {"Observed", "#333", LegendEntry::Marker});
  drawLegend(s, f.right() + 14, f.top + 4, "", legend);
  // The inset starts below the legend, with 16 allowed for each entry: four entries put it 94
  // under the top of the frame.
  drawInset(s, f.right() + 14, f.top + 30 + 16.0 * (double)legend.size(), fitInset(g));
  return s.str();
}

// ---- the fit diagnostics: each plot alone or all in one panel ---------------

using Level = BoxLevel;
// Declared ahead of its definition because the residual box among the diagnostics needs it.
std::string drawBoxesOf(std::vector<Level> levels, const std::string& heading, const std::string& xLabel,
                        const std::string& yLabel, const std::vector<std::pair<std::string, std::string>>& inset);

// The columns the diagnostic plots draw from. A column stays -1 when it is not found, and the plot
// that needs it then has to give up.
struct ObsColumns {
  const OutputTable* t = nullptr;
  int residual = -1, predicted = -1, dependent = -1, cooksD = -1, observation = -1, rstudent = -1, leverage = -1;
  // The numbers of observations and parameters, 0 when the graph does not give them. The cut-off
  // lines are drawn only for values above 0, which also avoids a division by zero.
  double n = 0, p = 0;
  std::string dependentLabel;
};

// Finds the columns once for all diagnostic plots. Only residual and predicted value are required
// here; the other statistics are tested by the plots that use them, so a missing one costs a
// single cell and not the whole panel.
bool diagnosticColumns(const OutputGraph& g, const Document& doc, ObsColumns* o, std::string* why) {
  o->t = dataTable(g, doc, "PhantomObs");
  if (!o->t) return *why = "the diagnostics have no observations", false;
  o->residual = column(g, o->t, "Residual", "Residual");
  o->predicted = column(g, o->t, "Predicted", "Predicted");
  // The response falls back on "_YVAR", unlike the other columns, whose fallback is the same name
  // as their dynamic.
  o->dependent = column(g, o->t, "Dependent", "_YVAR");
  o->cooksD = column(g, o->t, "CooksD", "CooksD");
  o->observation = column(g, o->t, "Observation", "Observation");
  o->rstudent = column(g, o->t, "RStudent", "RStudent");
  o->leverage = column(g, o->t, "Leverage", "Leverage");
  dynNum(g, "_NOBS", &o->n);
  dynNum(g, "_NPARM", &o->p);
  o->dependentLabel = dynText(g, "_DEPLABEL");
  if (o->residual < 0 || o->predicted < 0) return *why = "the diagnostics have no residual or predicted value", false;
  return true;
}

// Missing cells are dropped, so positions in the result do not correspond to rows. Use pairsOf
// when two columns have to stay matched.
std::vector<double> valuesOf(const OutputTable& t, int c) {
  std::vector<double> v;
  for (size_t r = 0; r < t.rows.size(); ++r) {
    double x;
    if (cellNum(t, r, c, &x)) v.push_back(x);
  }
  return v;
}

// Keeps a row only when both cells are numbers, so both coordinates of a point come from the same
// row.
Points pairsOf(const OutputTable& t, int a, int b) {
  Points p;
  for (size_t r = 0; r < t.rows.size(); ++r) {
    double x, y;
    if (cellNum(t, r, a, &x) && cellNum(t, r, b, &y)) p.push_back({x, y});
  }
  return p;
}

// AbsoluteResidual and ResidualBox are drawn only as graphs of their own; the other kinds also
// appear in the summary panel.
enum class Diagnostic { ResidualByPredicted, RStudentByPredicted, RStudentByLeverage, QQ, ObservedByPredicted, CooksD,
                        Histogram, Spread, AbsoluteResidual, ResidualBox };

// The residual-fit spread: the centred fit and the residuals, each against
// the proportion of values below it, side by side on one vertical scale.
std::string drawSpread(const ObsColumns& o, const std::string& heading, double width, double height) {
  std::vector<double> fit = valuesOf(*o.t, o.predicted), res = valuesOf(*o.t, o.residual);
  if (fit.empty() || res.empty()) return std::string();
  double mean = 0;
  for (double v : fit) mean += v / (double)fit.size();
  // The fit is centred so that its spread can be compared with that of the residuals. Uncentred,
  // its mean would stretch the common scale and flatten both clouds.
  for (double& v : fit) v -= mean;
  std::sort(fit.begin(), fit.end());
  std::sort(res.begin(), res.end());
  // One extent for both halves. Separate ones would defeat the plot, which is read by comparing
  // heights.
  Extent e;
  for (double v : fit) e.in(v);
  for (double v : res) e.in(v);
  SvgWriter s(width, height);
  if (!heading.empty()) s.text(width / 2, 16, heading, "middle", 13);
  // At a width of 300 half is 110, so the two frames are 102 wide and start at 58 and 176.
  const double half = (width - 80) / 2;
  const char* names[] = {"Fit-Mean", "Residual"};
  for (int k = 0; k < 2; ++k) {
    const std::vector<double>& v = k == 0 ? fit : res;
    PlotFrame f;
    f.left = 58 + k * (half + 8), f.top = 30, f.width = half - 8, f.height = height - 74;
    f.x = numericAxis(0, 1);
    f.x.step = 0.5, f.x.ticks = {0, 0.5, 1};  // a narrow cell: three ticks
    f.y = numericAxis(e.lo, e.hi);
    // The right half has the scale of the left one and leaves out the ticks, for which there is no
    // room between the frames.
    if (k == 1) f.y.ticks.clear();
    drawPlotFrame(s, f, names[k], "Proportion Less", k == 0 ? "Value" : "");
    s.begin("obs");
    // The i-th of n sorted values stands at (i + 0.5) / n, counted from 0: four values fall at
    // 0.125, 0.375, 0.625 and 0.875, clear of both edges.
    for (size_t i = 0; i < v.size(); ++i)
      s.circle(f.px(((double)i + 0.5) / (double)v.size()), f.py(v[i]), 2.5, "none", kPlotColors[0]);
    s.end();
  }
  return s.str();
}

// Draws one diagnostic at the given size. An empty result means its statistic is missing: the
// panel then skips the cell, and the single graph reports a reason. Most kinds only fill in the
// XYCell and leave the drawing to drawCell; box, histogram and spread return from their own
// routines.
std::string diagnosticPlot(const ObsColumns& o, Diagnostic kind, const std::string& heading, double width,
                           double height) {
  const OutputTable& t = *o.t;
  XYCell c;
  c.title = heading, c.width = width, c.height = height;
  switch (kind) {
    case Diagnostic::ResidualByPredicted:
      c.xLabel = "Predicted Value", c.yLabel = "Residual", c.points = pairsOf(t, o.predicted, o.residual), c.hRefs = {0};
      break;
    case Diagnostic::RStudentByPredicted:
      if (o.rstudent < 0) return std::string();
      c.xLabel = "Predicted Value", c.yLabel = "RStudent", c.points = pairsOf(t, o.predicted, o.rstudent);
      // The customary limits for studentized residuals. As horizontal references they also widen
      // the axis, so both lines show even when all values are small.
      c.hRefs = {-2, 2};
      break;
    case Diagnostic::RStudentByLeverage:
      if (o.rstudent < 0 || o.leverage < 0) return std::string();
      c.xLabel = "Leverage", c.yLabel = "RStudent", c.points = pairsOf(t, o.leverage, o.rstudent), c.hRefs = {-2, 2};
      // The usual cut-off for high leverage, 2p/n.
      if (o.n > 0 && o.p > 0) c.vRefs = {2 * o.p / o.n};
      break;
    case Diagnostic::QQ: {
      std::vector<double> res = valuesOf(t, o.residual);
      if (res.empty()) return std::string();
      std::sort(res.begin(), res.end());
      c.xLabel = "Quantile", c.yLabel = "Residual";
      const double m = (double)res.size();
      // The i-th sorted residual is set against the normal quantile of (i - 0.375) / (m + 0.25),
      // counted from 1. For four residuals the probabilities run from 0.147 to 0.853; they stay
      // clear of 0 and 1, where the quantile is infinite.
      for (size_t i = 0; i < res.size(); ++i)
        c.points.push_back({normalQuantile(((double)i + 1 - 0.375) / (m + 0.25)), res[i]});
      // The line through the quartiles, as R's qqline.
      if (res.size() >= 4) {
        const double q1 = quantileOf(res, 0.25), q3 = quantileOf(res, 0.75), z = normalQuantile(0.75);
        // The normal quartiles lie at -z and +z, about 0.674 from 0, so the line passes through
        // the midpoint of the sample quartiles at 0. Quartiles of -2 and 4 give mid = 1 and a
        // slope of 6 / 1.349, about 4.45.
        const double slope = (q3 - q1) / (2 * z), mid = (q1 + q3) / 2;
        // The residuals were sorted, so the first and last points are the extremes and the line
        // spans exactly the plotted quantiles.
        const double x0 = c.points.front().first, x1 = c.points.back().first;
        c.lines.push_back({{x0, mid + slope * x0}, {x1, mid + slope * x1}});
      }
      break;
    }
    case Diagnostic::ObservedByPredicted:
      if (o.dependent < 0) return std::string();
      c.xLabel = "Predicted Value", c.yLabel = o.dependentLabel.empty() ? "Response" : o.dependentLabel;
      // Points on the identity line are predicted exactly, and its common range keeps the two axes
      // comparable.
      c.points = pairsOf(t, o.predicted, o.dependent), c.identity = true;
      break;
    case Diagnostic::CooksD:
      if (o.cooksD < 0 || o.observation < 0) return std::string();
      c.xLabel = "Observation", c.yLabel = "Cook's D", c.needles = true, c.points = pairsOf(t, o.observation, o.cooksD);
      // 50 observations put the line at 0.08.
      if (o.n > 0) c.hRefs = {4 / o.n};  // the usual cut-off, 4/n
      break;
    case Diagnostic::AbsoluteResidual:
      c.xLabel = "Predicted Value", c.yLabel = "Absolute Residual";
      for (auto p : pairsOf(t, o.predicted, o.residual)) c.points.push_back({p.first, std::fabs(p.second)});
      break;
    case Diagnostic::ResidualBox:
      // The box comes from the general box plot as a single unnamed level. That routine chooses
      // its own size, so width and height have no effect for this kind.
      return drawBoxesOf({{"", valuesOf(t, o.residual)}}, heading, "", "Residual", {});
    case Diagnostic::Histogram:
      return drawHistogramCell(valuesOf(t, o.residual), heading, "Residual", width, height);
    case Diagnostic::Spread:
      return drawSpread(o, heading, width, height);
  }
  return drawCell(c);
}

// The summary panel. The cells follow the order of the list below, three to a row, and the fit
// statistics come last; with all eight plots present that fills three rows. A plot that cannot be
// drawn leaves no hole, as the later cells move up.
std::string drawDiagnostics(const OutputGraph& g, const Document& doc, std::string* why) {
  ObsColumns o;
  if (!diagnosticColumns(g, doc, &o, why)) return std::string();
  std::vector<std::string> cells;
  for (Diagnostic k : {Diagnostic::ResidualByPredicted, Diagnostic::RStudentByPredicted, Diagnostic::RStudentByLeverage,
                       Diagnostic::QQ, Diagnostic::ObservedByPredicted, Diagnostic::CooksD, Diagnostic::Histogram,
                       Diagnostic::Spread}) {
    // The cells carry no heading, since the panel's title speaks for them all.
    std::string svg = diagnosticPlot(o, k, "", 300, 240);
    if (!svg.empty()) cells.push_back(svg);
  }
  SvgWriter inset(300, 240);
  drawInset(inset, 40, 40, fitInset(g));
  cells.push_back(inset.str());
  return panelOf(title(g) + (o.dependentLabel.empty() ? "" : " for " + o.dependentLabel), cells, 3, 300, 240);
}

// One plot of the panel as a graph of its own.
template <Diagnostic kind>
std::string drawDiagnostic(const OutputGraph& g, const Document& doc, std::string* why) {
  // The kind is a template argument, so each instance has the plain signature that the table of
  // drawings stores as a function pointer.
  ObsColumns o;
  if (!diagnosticColumns(g, doc, &o, why)) return std::string();
  std::string svg = diagnosticPlot(o, kind, title(g), 520, 400);
  if (svg.empty()) *why = "the diagnostics lack the statistic of this plot";
  return svg;
}

// ---- residuals by each regressor ------------------------------------------

std::string drawResidualByRegressor(const OutputGraph& g, const Document& doc, std::string* why) {
  // A panel of residuals against the regressors. The graph announces them by numbered dynamics, 1
  // to 6.
  const OutputTable* t = dataTable(g, doc, "PhantomObs");
  const int res = column(g, t, "Residual", "Residual");
  if (!t || res < 0) return *why = "the residual plot has no residuals", std::string();
  std::vector<std::string> cells;
  for (int k = 1; k <= 6; ++k) {
    const std::string make = "_MAKEPLOT" + std::to_string(k), xv = "_XVAR" + std::to_string(k),
                      xl = "_SHORTXAXISLABEL" + std::to_string(k);
    double on = 0;
    // A plot is wanted only if its switch is present and not zero. The numbers may have gaps, so
    // the loop goes on rather than stopping at the first one missing.
    if (!dynNum(g, make.c_str(), &on) || on == 0) continue;
    const int x = column(g, t, xv.c_str(), nullptr);
    if (x < 0) continue;
    XYCell c;
    c.xLabel = dynText(g, xl.c_str());
    // The graph's short axis label comes first; the label or name of the column stands in for it.
    if (c.xLabel.empty()) c.xLabel = label(t, x);
    c.yLabel = "Residual", c.points = pairsOf(*t, x, res), c.hRefs = {0};
    c.width = 420, c.height = 320;
    std::string svg = drawCell(c);
    if (!svg.empty()) cells.push_back(svg);
  }
  if (cells.empty()) return *why = "the residual plot names no regressor", std::string();
  double cols = 0;
  // Two columns unless the graph asks for at least one. The second test matters because a zero or
  // negative count would otherwise reach panelOf.
  if (!dynNum(g, "_NCOLS", &cols) || cols < 1) cols = 2;
  std::string dep = dynText(g, "_DEPLABEL");
  return panelOf(title(g) + (dep.empty() ? "" : " for " + dep), cells, (int)cols, 420, 320);
}

// ---- boxes of the response per level -----------------------------------------

void drawOneBox(SvgWriter& s, const PlotFrame& f, double cx, double half, const std::vector<double>& v,
                const char* stroke, const char* fill) {
  // The vertical form of drawSummaryBox. v must be sorted and not empty, as the quartiles are read
  // straight from it.
  drawSummaryBox(s, f, cx, half, v, false, stroke, fill);
}

// Draws one box per level, side by side at equal distances. The levels are taken by value because
// their values are sorted here, which the quantiles need; the caller's copy stays as it was. The
// result is empty when no level has a finite value.
std::string drawBoxesOf(std::vector<Level> levels, const std::string& heading, const std::string& xLabel,
                        const std::string& yLabel, const std::vector<std::pair<std::string, std::string>>& inset) {
  Extent ey;
  for (Level& l : levels) {
    std::sort(l.values.begin(), l.values.end());
    for (double v : l.values) ey.in(v);
  }
  if (!ey.ok()) return std::string();
  PlotFrame f;
  // 60 per level, held between 300 and 700: three levels get 300, eight get 480 and twenty get
  // 700.
  f.left = 70, f.width = std::max(300.0, std::min(700.0, 60.0 * (double)levels.size())), f.height = 300;
  // Level i stands at the number i, with half a step of room before the first and after the last.
  f.x.lo = -0.5, f.x.hi = (double)levels.size() - 0.5;
  f.y = numericAxis(ey.lo, ey.hi);
  size_t longest = 0;
  for (const Level& l : levels) longest = std::max(longest, l.name.size());
  // Long level names need more depth below the frame, 4 for each character up to 160. The room on
  // the right grows from 30 to 180 when there is an inset.
  SvgWriter s(f.right() + (inset.empty() ? 30 : 180), f.bottom() + 50 + std::min(160.0, 4.0 * (double)longest));
  drawPlotFrame(s, f, heading, std::string(), yLabel);
  std::vector<std::pair<double, std::string>> names;
  // Half a box is at most 28 wide, or 30 percent of its place when the levels are crowded: 10.5
  // with twenty levels on 700. Neighbouring boxes therefore do not touch.
  const double half = std::min(28.0, f.width / (double)levels.size() * 0.3);
  for (size_t i = 0; i < levels.size(); ++i) {
    const std::vector<double>& v = levels[i].values;
    names.push_back({(double)i, levels[i].name});
    // A level without values keeps its place and name on the axis but has no box; quantileOf
    // cannot take an empty vector.
    if (v.empty()) continue;
    drawOneBox(s, f, f.px((double)i), half, v, "#1f4e79", "#c9dcf0");
  }
  // drawLevelAxis returns the depth taken by the names, and the axis label has to go below that.
  const double depth = drawLevelAxis(s, f, names);
  if (!xLabel.empty()) s.text(f.left + f.width / 2, f.bottom() + depth + 16, xLabel, "middle", 11);
  drawInset(s, f.right() + 12, f.top, inset);
  return s.str();
}

// Collects the values by level, in order of first appearance. A row without a value is skipped
// before its level is noted, so a level whose values are all missing does not take up a place on
// the axis.
std::vector<Level> levelsOf(const OutputTable& t, int level, int value) {
  std::vector<Level> out;
  std::map<std::string, size_t> at;
  for (size_t r = 0; r < t.rows.size(); ++r) {
    double v;
    if (!cellNum(t, r, value, &v)) continue;
    const std::string name = cellText(t, r, level);
    auto it = at.find(name);
    if (it == at.end()) it = at.emplace(name, out.size()).first, out.push_back({name, {}});
    out[it->second].values.push_back(v);
  }
  return out;
}

// The response by the levels of a classification, with the overall F test in the inset where the
// graph supplies it.
std::string drawFitBoxes(const OutputGraph& g, const Document& doc, std::string* why) {
  const OutputTable* t = dataTable(g, doc, "PhantomObs");
  const int x = column(g, t, "_XVAR_OBS", "_XCLAS_OBS"), y = column(g, t, "_Y_OBS", "_YVAR");
  if (!t || x < 0 || y < 0) return *why = "the box plot has no response or level", std::string();
  std::vector<std::pair<std::string, std::string>> inset;
  double v, show = 1;
  // show was set to 1, so the inset appears unless the graph explicitly gives a zero.
  dynNum(g, "_SHOWINSET", &show);
  if (show != 0) {
    if (dynNum(g, "_OVERALLF", &v)) inset.push_back({"F", fmt(v)});
    if (dynNum(g, "_OVERALLP", &v)) inset.push_back({"Prob > F", formatNumberUnpadded(v, "PVALUE", 6, 4)});
  }
  std::string svg = drawBoxesOf(levelsOf(*t, x, y), title(g), dynText(g, "_XLABEL"), dynText(g, "_YLABEL"), inset);
  if (svg.empty()) *why = "every response is missing";
  return svg;
}

std::string drawGroupedBoxes(const OutputGraph& g, const Document& doc, std::string* why) {
  const OutputTable* t = dataTable(g, doc, "GroupedData");
  int x = t ? t->columnIndex("_DFClass1") : -1, y = t ? t->columnIndex("_Depen") : -1;
  // Reached when there is no "GroupedData" table with rows. Only the graph's first table is
  // considered then, and its index is checked against the document.
  if (!t && !g.dataTables.empty() && g.dataTables[0] >= 0 && (size_t)g.dataTables[0] < doc.tables.size()) {
    // Another data object: its first text column gives the levels, its
    // first numeric one the values.
    t = &doc.tables[(size_t)g.dataTables[0]];
    for (size_t j = 0; j < t->columns.size(); ++j) {
      const int ty = t->columns[j].type;
      // Column types 3, 4 and 5 are taken as numeric here and all others as text. Each role goes
      // to the first column that suits it.
      const bool text = !(ty == 3 || ty == 4 || ty == 5);
      if (text && x < 0) x = (int)j;
      if (!text && y < 0) y = (int)j;
    }
  }
  if (!t || x < 0 || y < 0) return *why = "the box plot has no grouped data", std::string();
  std::string svg = drawBoxesOf(levelsOf(*t, x, y), title(g), label(t, x), label(t, y), {});
  if (svg.empty()) *why = "every response is missing";
  return svg;
}

// MEANS: the observations of each level of the effect ("Level", "Y"), in
// panels of panelSize levels when the graph is paneled.
std::string drawMeansBoxes(const OutputGraph& g, const Document& doc, std::string* why) {
  const OutputTable* t = dataTable(g, doc, "BoxPlotData");
  const int x = t ? t->columnIndex("Level") : -1, y = t ? t->columnIndex("Y") : -1;
  if (!t || x < 0 || y < 0) return *why = "the box plot has no levels or values", std::string();
  // These labels are dynamics of the data table, not of the graph, so dynText cannot be used.
  auto tableText = [&](const char* name) {
    const DynamicVar* d = t->dynamic(name);
    return d && d->value.kind == DynamicValue::Text ? d->value.text : std::string();
  };
  std::string xl = tableText("_SHORTXLABEL");
  if (xl.empty()) xl = tableText("_INTXLABEL");
  std::string yl = tableText("_SHORTYLABEL");
  // label() returns the bare name of an unlabelled column, which here would be just "Y"; in that
  // case the axis is left without a label.
  if (yl.empty() && label(t, y) != "Y") yl = label(t, y);
  std::vector<Level> levels = levelsOf(*t, x, y);
  if (levels.empty()) return *why = "every value is missing", std::string();
  // The sign of panelSize is ignored. An unpaneled graph or a size of 0 puts all levels into one
  // plot, which also keeps the step of the loop below from being 0.
  const size_t per = g.paneled && g.panelSize != 0 ? (size_t)std::llabs(g.panelSize) : levels.size();
  if (per >= levels.size()) return drawBoxesOf(levels, title(g), xl, yl, {});
  std::vector<std::string> cells;
  // Ten levels in panels of four give plots of 4, 4 and 2. Each part is drawn by itself and so has
  // a vertical scale of its own.
  for (size_t first = 0; first < levels.size(); first += per) {
    std::vector<Level> part(levels.begin() + (long)first, levels.begin() + (long)std::min(levels.size(), first + per));
    cells.push_back(drawBoxesOf(part, "", xl, yl, {}));
  }
  // This repeats the width rule of drawBoxesOf for a full panel, plus margins. If that rule
  // changes, this one has to follow, or the plots no longer fit their cells.
  return panelOf(title(g), cells, 2, 130 + std::max(300.0, std::min(700.0, 60.0 * (double)per)), 410);
}

// ---- the contour of a fit on two regressors ----------------------------------


std::string drawContourFit(const OutputGraph& g, const Document& doc, std::string* why) {
  // Colours a grid of predictions over two regressors and lays the observations over it on the
  // same colour scale. dataTable is not used, because it would return the first table of a name
  // and not the largest.
  const OutputTable* fit = nullptr;
  const OutputTable* obs = nullptr;
  for (int k : g.dataTables) {  // the grid and the observations are the larger tables of each name
    if (k < 0 || (size_t)k >= doc.tables.size()) continue;
    const OutputTable& t = doc.tables[(size_t)k];
    if (sameName(t.name, "PhantomFit") && (!fit || t.rows.size() > fit->rows.size())) fit = &t;
    if (sameName(t.name, "PhantomObs") && (!obs || t.rows.size() > obs->rows.size())) obs = &t;
  }
  const int x1 = column(g, fit, "_XVAR1", "_XCONT1"), x2 = column(g, fit, "_XVAR2", "_XCONT2"),
            z = column(g, fit, "_Y", "_Predicted_FIT");
  if (!fit || x1 < 0 || x2 < 0 || z < 0) return *why = "the contour has no grid of predictions", std::string();
  const int o1 = column(g, obs, "_XVAR_OBS1", nullptr), o2 = column(g, obs, "_XVAR_OBS2", nullptr),
            oz = column(g, obs, "_Y_OBS", "_YVAR");
  Extent ex, ey, ez;
  std::vector<double> xs, ys;
  for (size_t r = 0; r < fit->rows.size(); ++r) {
    double a, b, c;
    // A grid row counts only when both coordinates and the prediction are present; the drawing
    // loop below applies the same test.
    if (cellNum(*fit, r, x1, &a) && cellNum(*fit, r, x2, &b) && cellNum(*fit, r, z, &c))
      ex.in(a), ey.in(b), ez.in(c), xs.push_back(a), ys.push_back(b);
  }
  if (!ez.ok()) return *why = "every prediction is missing", std::string();
  double lo, hi;
  // The graph can widen the colour range but not narrow it, since in() only extends. Both bounds
  // must be given and in order.
  if (dynNum(g, "_YMIN", &lo) && dynNum(g, "_YMAX", &hi) && lo < hi) ez.in(lo), ez.in(hi);
  // Counts the different values of one coordinate, which is the number of grid lines in that
  // direction. The vector is copied because it has to be sorted for unique.
  auto distinct = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return (size_t)(std::unique(v.begin(), v.end()) - v.begin());
  };
  const size_t nx = std::max<size_t>(1, distinct(xs)), ny = std::max<size_t>(1, distinct(ys));
  PlotFrame f;
  f.left = 70, f.width = 420, f.height = 320;
  f.x.lo = ex.lo, f.x.hi = ex.hi, f.y.lo = ey.lo, f.y.hi = ey.hi;
  f.x.step = prettyStep(ex.lo, ex.hi, 5), f.x.ticks = prettyTicks(ex.lo, ex.hi, 5, false);
  f.y.step = prettyStep(ey.lo, ey.hi, 5), f.y.ticks = prettyTicks(ey.lo, ey.hi, 5, false);
  SvgWriter s(f.right() + 110, f.bottom() + 50);
  // The outermost grid points lie on the edges of the frame, so n points make n - 1 steps: 11
  // values across 420 give cells 42 wide. The lower limit of 1 avoids a division by zero for a
  // single grid line.
  const double w = f.width / (double)std::max<size_t>(1, nx - 1), h = f.height / (double)std::max<size_t>(1, ny - 1);
  s.begin("cell");
  for (size_t r = 0; r < fit->rows.size(); ++r) {
    double a, b, c;
    if (!cellNum(*fit, r, x1, &a) || !cellNum(*fit, r, x2, &b) || !cellNum(*fit, r, z, &c)) continue;
    // Each cell is centred on its grid point and cut at the frame, so cells on the border keep
    // half their width and those in the corners a quarter of their area.
    const double cx = std::max(f.left, f.px(a) - w / 2), cy = std::max(f.top, f.py(b) - h / 2);
    const double cw = std::min(f.right(), f.px(a) + w / 2) - cx, ch = std::min(f.bottom(), f.py(b) + h / 2) - cy;
    // The extra 0.3 makes neighbouring cells overlap slightly, so that no thin gaps show between
    // them.
    s.rect(cx, cy, cw + 0.3, ch + 0.3, rampColor((c - ez.lo) / (ez.hi - ez.lo)).c_str(), "none");
  }
  s.end();
  std::string yl = dynText(g, "_DEPLABEL");
  // The frame follows the cells, which would otherwise cover its lines along the border.
  drawPlotFrame(s, f, title(g) + (yl.empty() ? "" : " for " + yl), dynText(g, "_XLABEL1"), dynText(g, "_XLABEL2"));
  s.begin("obs");
  if (obs && o1 >= 0 && o2 >= 0)
    for (size_t r = 0; r < obs->rows.size(); ++r) {
      double a, b, c;
      if (!cellNum(*obs, r, o1, &a) || !cellNum(*obs, r, o2, &b)) continue;
      // An observation without a response still shows where it lies, as a hollow circle.
      const std::string fill = cellNum(*obs, r, oz, &c) ? rampColor((c - ez.lo) / (ez.hi - ez.lo)) : "none";
      s.circle(f.px(a), f.py(b), 4, fill.c_str(), "#222");
    }
  s.end();
  // The colour scale of the response.
  s.begin("legend");
  const double lx = f.right() + 18;
  // Twenty strips from the top down, each in the colour of its middle: the first takes 0.975 of
  // the range, the last 0.025, so high values are at the top.
  for (int k = 0; k < 20; ++k)
    s.rect(lx, f.top + f.height * k / 20, 14, f.height / 20 + 0.5, rampColor(1 - (k + 0.5) / 20).c_str(), "none");
  const double step = prettyStep(ez.lo, ez.hi, 5);
  for (double v : prettyTicks(ez.lo, ez.hi, 5, false))
    s.text(lx + 18, f.top + f.height * (1 - (v - ez.lo) / (ez.hi - ez.lo)) + 4, tickLabel(v, step), "start", 10);
  s.end();
  return s.str();
}

// The nested plot: within each level of the outer factor a cluster of boxes,
// one per level of the inner one, coloured by it.
std::string drawNested(const OutputGraph& g, const Document& doc, std::string* why) {
  const OutputTable* t = dataTable(g, doc, "PhantomObs");
  const int x = column(g, t, "_XVAR_OBS", "_XCLAS_OBS"), y = column(g, t, "_Y_OBS", "_YVAR"),
            grp = column(g, t, "_GROUP_OBS", nullptr);
  if (!t || x < 0 || y < 0) return *why = "the nested plot has no response or level", std::string();
  std::vector<std::string> outer, inner;
  std::map<std::pair<std::string, std::string>, std::vector<double>> cells;
  Extent ey;
  for (size_t r = 0; r < t->rows.size(); ++r) {
    double v;
    // Tested before the levels are noted, so a combination with no response at all adds nothing to
    // the axis or the legend.
    if (!cellNum(*t, r, y, &v)) continue;
    const std::string a = cellText(*t, r, x), b = cellText(*t, r, grp);
    // A search through the vector keeps the levels in the order of the data; the map of cells
    // alone would put them in alphabetical order.
    if (std::find(outer.begin(), outer.end(), a) == outer.end()) outer.push_back(a);
    if (std::find(inner.begin(), inner.end(), b) == inner.end()) inner.push_back(b);
    cells[{a, b}].push_back(v);
    ey.in(v);
  }
  if (!ey.ok()) return *why = "every response is missing", std::string();
  // The share of a level's place that its cluster of boxes fills; the rest separates it from the
  // next cluster.
  double cluster = 0.8;
  dynNum(g, "_CLUSTERWIDTH", &cluster);
  PlotFrame f;
  f.left = 70, f.width = std::max(320.0, std::min(720.0, 40.0 * (double)(outer.size() * inner.size()))), f.height = 300;
  f.x.lo = -0.5, f.x.hi = (double)outer.size() - 0.5;
  f.y = numericAxis(ey.lo, ey.hi);
  SvgWriter s(f.right() + 150, f.bottom() + 70);
  std::string yl = dynText(g, "_YLABEL");
  drawPlotFrame(s, f, title(g), "", yl);
  // The width for one box of a cluster. Three outer and two inner levels on a frame of 320 give
  // 320 / 3 * 0.8 / 2, about 42.7.
  const double slot = f.width / (double)outer.size() * cluster / (double)inner.size();
  std::vector<std::pair<double, std::string>> names;
  for (size_t i = 0; i < outer.size(); ++i) {
    names.push_back({(double)i, outer[i]});
    for (size_t k = 0; k < inner.size(); ++k) {
      auto it = cells.find({outer[i], inner[k]});
      // A combination without observations leaves its slot empty, so each inner level keeps the
      // same position in all clusters.
      if (it == cells.end()) continue;
      std::sort(it->second.begin(), it->second.end());
      // Centres the cluster on its level: two inner levels sit half a slot to either side, three
      // at -1, 0 and 1 slots.
      const double cx = f.px((double)i) + slot * ((double)k - ((double)inner.size() - 1) / 2);
      drawOneBox(s, f, cx, slot * 0.35, it->second, kPlotColors[k % 8], "#ffffff");
    }
  }
  const double depth = drawLevelAxis(s, f, names);
  s.text(f.left + f.width / 2, f.bottom() + depth + 16, dynText(g, "_XLABEL"), "middle", 11);
  std::vector<LegendEntry> legend;
  for (size_t k = 0; k < inner.size(); ++k) legend.push_back({inner[k], kPlotColors[k % 8], LegendEntry::Line});
  drawLegend(s, f.right() + 14, f.top + 4, dynText(g, "_LEGENDTITLE"), legend);
  return s.str();
}

// ---- interaction and covariance plots --------------------------------------

// Observations behind one line per group: levels on the horizontal axis
// (classification x) or a covariate.
std::string drawGroupLines(const OutputGraph& g, const Document& doc, bool levelAxis, std::string* why) {
  // Draws the interaction plot and the covariance plot alike. With levelAxis the horizontal places
  // are the levels of a classification; without it they are the values of a covariate.
  const OutputTable* fit = dataTable(g, doc, "PhantomFit");
  const OutputTable* obs = dataTable(g, doc, "PhantomObs");
  const int x = column(g, fit, "_XVAR", levelAxis ? "_XCLAS" : "_XCONT1"), y = column(g, fit, "_Y", "_Predicted_FIT");
  const int grp = column(g, fit, "_GROUP", "_GROUP_FIT");
  if (!fit || x < 0 || y < 0) return *why = "the plot has no fitted values", std::string();
  const int ox = column(g, obs, "_XVAR_OBS", nullptr), oy = column(g, obs, "_Y_OBS", "_YVAR"),
            og = column(g, obs, "_GROUP_OBS", nullptr);
  const auto groups = groupRows(*fit, grp);
  std::map<std::string, size_t> groupAt, levelAt;
  // Observations find their group by its name in the fit table, so points and lines of one group
  // share an index and with it a colour.
  for (size_t i = 0; i < groups.size(); ++i) groupAt[groups[i].first] = i;
  std::vector<std::pair<double, std::string>> levels;
  if (levelAxis)
    for (size_t r = 0; r < fit->rows.size(); ++r) {
      const std::string l = cellText(*fit, r, x);
      // The level's number is read before the push_back, so the first level gets 0. The order is
      // that of the fit table.
      if (!levelAt.count(l)) levelAt[l] = levels.size(), levels.push_back({(double)levels.size(), l});
    }
  double offset = 0.05;
  dynNum(g, "_XOFFSET", &offset);
  // Groups are set slightly apart so that their markers do not cover each other. Three groups at
  // 0.05 spread over 0.15 and stand at -0.075, 0 and 0.075. The limit of 0.4 keeps them nearer to
  // their own level than to the next.
  const double spread = groups.size() > 1 ? std::min(0.4, offset * (double)groups.size()) : 0;
  auto shift = [&](size_t gi) { return groups.size() > 1 ? spread * ((double)gi / (double)(groups.size() - 1) - 0.5) : 0; };
  // The horizontal place of a row: the covariate itself, or the number of its level plus the shift
  // of its group. A level that the fit table does not have gives false, and the row is not drawn.
  auto xOf = [&](const OutputTable& t, size_t r, int c, size_t gi, double* v) {
    if (!levelAxis) return cellNum(t, r, c, v);
    auto it = levelAt.find(cellText(t, r, c));
    if (it == levelAt.end()) return false;
    *v = (double)it->second + shift(gi);
    return true;
  };
  Extent ex, ey;
  std::vector<Points> lines(groups.size());
  for (size_t gi = 0; gi < groups.size(); ++gi)
    for (size_t r : groups[gi].second) {
      double a, b;
      if (xOf(*fit, r, x, gi, &a) && cellNum(*fit, r, y, &b)) lines[gi].push_back({a, b}), ex.in(a), ey.in(b);
      // The limits count towards the range only with a covariate, because bands are not drawn on a
      // level axis.
      for (const char* limit : {"_LCLM", "_UCLM"})
        if (!levelAxis && cellNum(*fit, r, column(g, fit, limit, nullptr), &b)) ey.in(b);
    }
  std::vector<std::pair<size_t, std::pair<double, double>>> points;
  if (obs && ox >= 0 && oy >= 0)
    for (size_t r = 0; r < obs->rows.size(); ++r) {
      auto it = groupAt.find(cellText(*obs, r, og));
      // An observation whose group is not in the fit table, or that has no group column, is shown
      // with the first group.
      const size_t gi = it == groupAt.end() ? 0 : it->second;
      double a, b;
      if (xOf(*obs, r, ox, gi, &a) && cellNum(*obs, r, oy, &b)) points.push_back({gi, {a, b}}), ex.in(a), ey.in(b);
    }
  if (!ey.ok()) return *why = "every fitted value is missing", std::string();
  PlotFrame f;
  f.left = 70, f.width = 430, f.height = 300;
  if (levelAxis) f.x.lo = -0.5, f.x.hi = (double)levels.size() - 0.5;
  else f.x = numericAxis(ex.lo, ex.hi);
  f.y = numericAxis(ey.lo, ey.hi);
  SvgWriter s(f.right() + 170, f.bottom() + 80);
  std::string yl = dynText(g, "_YLABEL");
  // On a level axis the label is withheld here and written below the level names, once their depth
  // is known.
  drawPlotFrame(s, f, title(g) + (yl.empty() ? "" : " for " + yl), levelAxis ? "" : dynText(g, "_XLABEL"), yl);
  if (levelAxis) {
    const double depth = drawLevelAxis(s, f, levels);
    s.text(f.left + f.width / 2, f.bottom() + depth + 16, dynText(g, "_XLABEL"), "middle", 11);
  }
  s.begin("obs");
  for (const auto& p : points) s.circle(f.px(p.second.first), f.py(p.second.second), 2.8, "none", kPlotColors[p.first % 8]);
  s.end();
  // Confidence bands of the group means, when asked for, under the lines.
  const int lclm = levelAxis ? -1 : column(g, fit, "_LCLM", nullptr), uclm = levelAxis ? -1 : column(g, fit, "_UCLM", nullptr);
  if (lclm >= 0 && uclm >= 0)
    for (size_t gi = 0; gi < groups.size(); ++gi) {
      // bandPolygon works on a whole table, so the rows of the group are copied into a small one.
      // It takes over all the columns, which keeps the column indexes valid.
      OutputTable part;
      part.columns = fit->columns;
      for (size_t r : groups[gi].second) part.rows.push_back(fit->rows[r]);
      s.begin("band-clm");
      s.polygon(bandPolygon(part, x, lclm, uclm, f), kPlotColors[gi % 8], 0.18);
      s.end();
    }
  std::vector<LegendEntry> legend;
  for (size_t gi = 0; gi < groups.size(); ++gi) {
    // Along a covariate the points have to run from left to right. On a level axis they stay in
    // table order, which is also the order in which the levels were numbered.
    if (!levelAxis) std::sort(lines[gi].begin(), lines[gi].end());
    Points pl;
    for (const auto& p : lines[gi]) pl.push_back({f.px(p.first), f.py(p.second)});
    s.begin("fit");
    s.polyline(pl, kPlotColors[gi % 8], 2);
    if (levelAxis)
      for (const auto& p : pl) s.circle(p.first, p.second, 3.5, kPlotColors[gi % 8], kPlotColors[gi % 8]);
    s.end();
    legend.push_back({groups[gi].first, kPlotColors[gi % 8], LegendEntry::Line});
  }
  // Without a group column there is a single unnamed line and nothing for a legend to explain.
  if (grp >= 0) drawLegend(s, f.right() + 14, f.top + 4, dynText(g, "_LEGENDTITLE"), legend);
  return s.str();
}

std::string drawInteraction(const OutputGraph& g, const Document& doc, std::string* why) {
  return drawGroupLines(g, doc, true, why);
}

// The covariance plot: the fit's own data, or the class-by-class lines
// (intercept and slope per level) over the grouped observations.
std::string drawAncova(const OutputGraph& g, const Document& doc, std::string* why) {
  // A fit table of its own takes precedence; the rest of this function serves the form with raw
  // data and coefficients.
  if (dataTable(g, doc, "PhantomFit")) return drawGroupLines(g, doc, false, why);
  const OutputTable* data = dataTable(g, doc, "GroupedData");
  const OutputTable* coef = dataTable(g, doc, "CovByClass");
  const int x = data ? data->columnIndex("_DCovar1") : -1, y = data ? data->columnIndex("_Depen") : -1,
            grp = data ? data->columnIndex("_DFClass1") : -1;
  if (!data || x < 0 || y < 0) return *why = "the covariance plot has no covariate", std::string();
  const auto groups = groupRows(*data, grp);
  Extent ex, ey;
  std::vector<std::string> cells;
  for (size_t r = 0; r < data->rows.size(); ++r) {
    double a, b;
    if (cellNum(*data, r, x, &a) && cellNum(*data, r, y, &b)) ex.in(a), ey.in(b);
  }
  if (!ex.ok()) return *why = "every covariate value is missing", std::string();
  PlotFrame f;
  f.left = 70, f.width = 430, f.height = 300;
  f.x = numericAxis(ex.lo, ex.hi);
  f.y = numericAxis(ey.lo, ey.hi);
  SvgWriter s(f.right() + 170, f.bottom() + 50);
  drawPlotFrame(s, f, title(g), label(data, x), label(data, y));
  std::vector<LegendEntry> legend;
  // The coefficients are optional. Without their table, or one of the two columns, the points are
  // drawn without lines.
  const int cl = coef ? coef->columnIndex("_LFClass1") : -1, ci = coef ? coef->columnIndex("Intercept") : -1,
            cs = coef ? coef->columnIndex("_LCovar1") : -1;
  for (size_t gi = 0; gi < groups.size(); ++gi) {
    const char* color = kPlotColors[gi % 8];
    // The range of the covariate within this group. The line is drawn only across it, so it does
    // not extend beyond the group's own data.
    Extent gx;
    s.begin("obs");
    for (size_t r : groups[gi].second) {
      double a, b;
      if (cellNum(*data, r, x, &a) && cellNum(*data, r, y, &b)) s.circle(f.px(a), f.py(b), 2.8, "none", color), gx.in(a);
    }
    s.end();
    if (coef && gx.ok())
      for (size_t r = 0; r < coef->rows.size(); ++r) {
        double a, b;
        // Rows are matched by the trimmed level text. An intercept of 2 and a slope of 0.5 over 4
        // to 10 give a line from (4, 4) to (10, 7).
        if (cellText(*coef, r, cl) != groups[gi].first || !cellNum(*coef, r, ci, &a) || !cellNum(*coef, r, cs, &b)) continue;
        s.begin("fit");
        s.line(f.px(gx.lo), f.py(a + b * gx.lo), f.px(gx.hi), f.py(a + b * gx.hi), color, 2);
        s.end();
      }
    legend.push_back({groups[gi].first, color, LegendEntry::Line});
  }
  drawLegend(s, f.right() + 14, f.top + 4, label(data, grp), legend);
  return s.str();
}

// ---- the diffogram -----------------------------------------------------------

// Pairs of rows with "lsm"/"lsm_" are the segments of the comparisons, their
// "Group" saying whether the pair differs at the table's (adjusted) alpha;
// rows with a "Level" name the means on the diagonal.
std::string drawDiffogram(const OutputGraph& g, const Document& doc, std::string* why) {
  const OutputTable* t = dataTable(g, doc, "DiffPlotData");
  if (!t) return *why = "the diffogram has no data", std::string();
  const int a = t->columnIndex("lsm"), b = t->columnIndex("lsm_"), grp = t->columnIndex("Group"),
            lev = t->columnIndex("Level"), d1 = t->columnIndex("lsm1"), lo = t->columnIndex("min"),
            hi = t->columnIndex("max");
  // One extent serves both axes, as both carry the same means. Columns the table lacks have the
  // index -1 and are passed over.
  Extent e;
  for (size_t r = 0; r < t->rows.size(); ++r)
    for (int c : {a, b, d1, lo, hi, t->columnIndex("xvl"), t->columnIndex("yvl"), t->columnIndex("xhl"),
                  t->columnIndex("yhl")}) {
      double v;
      if (cellNum(*t, r, c, &v)) e.in(v);
    }
  if (!e.ok()) return *why = "every mean is missing", std::string();
  PlotFrame f;
  // The deep margin above the frame holds the slanted level names, and the title is written above
  // them. Equal width and height with equal axes put the diagonal at 45 degrees.
  f.left = 100, f.top = 110, f.width = 380, f.height = 380;
  f.x = numericAxis(e.lo, e.hi);
  f.y = f.x;
  f.y.ticks.clear();  // the level names take the vertical axis
  SvgWriter s(f.right() + 40, f.bottom() + 120);
  drawPlotFrame(s, f, "", "", "");
  s.text(f.left + f.width / 2, 18, title(g), "middle", 13);
  s.line(f.px(f.x.lo), f.py(f.y.lo), f.px(f.x.hi), f.py(f.y.hi), "#888", 1, true);
  std::vector<std::pair<double, std::string>> levels;
  for (size_t r = 0; r < t->rows.size(); ++r) {
    double v;
    const std::string name = cellText(*t, r, lev);
    if (!name.empty() && cellNum(*t, r, d1, &v)) levels.push_back({v, name});
  }
  // The reference lines at each mean: pairs of rows of "xvl"/"yvl" (vertical)
  // and "xhl"/"yhl" (horizontal).
  const int xv = t->columnIndex("xvl"), yv = t->columnIndex("yvl"), xh = t->columnIndex("xhl"), yh = t->columnIndex("yhl");
  s.begin("ref");
  for (size_t r = 0; r + 1 < t->rows.size(); ++r)
    for (auto cols : {std::make_pair(xv, yv), std::make_pair(xh, yh)}) {
      double x1, y1, x2, y2;
      if (cellNum(*t, r, cols.first, &x1) && cellNum(*t, r, cols.second, &y1) && cellNum(*t, r + 1, cols.first, &x2) &&
          cellNum(*t, r + 1, cols.second, &y2))
        s.line(f.px(x1), f.py(y1), f.px(x2), f.py(y2), "#d4d4d4");
    }
  s.end();
  // Ascending order of the means is what the spacing test for the names along the top depends on.
  std::sort(levels.begin(), levels.end());
  // These record which kinds of pair occurred, so the legend explains only colours that are
  // present.
  bool sig = false, notSig = false;
  for (size_t r = 0; r + 1 < t->rows.size(); ++r) {
    double x1, y1, x2, y2;
    if (!cellNum(*t, r, a, &x1) || !cellNum(*t, r, b, &y1) || !cellNum(*t, r + 1, a, &x2) || !cellNum(*t, r + 1, b, &y2))
      continue;
    // Any other text in "Group", and a missing one, counts as not significant.
    const bool significant = sameName(cellText(*t, r, grp), "Significant");
    (significant ? sig : notSig) = true;
    s.begin(significant ? "pair-significant" : "pair-not-significant");
    s.line(f.px(x1), f.py(y1), f.px(x2), f.py(y2), significant ? "#c0392b" : "#1f4e79", 1.6);
    s.end();
    // The second row of a pair has been used, so it is skipped here as well. Without this the end
    // of one segment would be joined to the start of the next.
    ++r;
  }
  // The level names on both axes; across the top so that they do not meet
  // the numeric ticks.
  drawLevelAxisY(s, f, levels);
  s.begin("level-x");
  double last = -HUGE_VAL;
  for (const auto& l : levels) {
    // Names less than 12 apart would overlap, and the distance is taken from the last name
    // written: of means at 100, 108 and 115 the first and third are named. The start at minus
    // infinity lets the first one through.
    if (f.px(l.first) - last < 12) continue;  // two means that close share a place
    last = f.px(l.first);
    s.text(last, f.top - 4, l.second, "start", 9, -40);
  }
  s.end();
  std::vector<LegendEntry> legend;
  if (sig) legend.push_back({"Significant", "#c0392b", LegendEntry::Line});
  if (notSig) legend.push_back({"Not significant", "#1f4e79", LegendEntry::Line});
  drawLegend(s, f.left, f.bottom() + 50, dynText(g, "_LegTitle"), legend);
  return s.str();
}

// ---- the lines display ----------------------------------------------------------

// The sorted means as points, one row each named by its levels, and beside
// them one bar per group of means that do not differ.
std::string drawLines(const OutputGraph& g, const Document& doc, std::string* why) {
  const OutputTable* t = nullptr;
  // The loop does not stop at a match, so the last of the graph's tables that has rows is used,
  // whatever its name.
  for (int k : g.dataTables)
    if (k >= 0 && (size_t)k < doc.tables.size() && !doc.tables[(size_t)k].rows.empty()) t = &doc.tables[(size_t)k];
  const int row = t ? t->columnIndex("_Row") : -1, mean = t ? t->columnIndex("_LSMean") : -1,
            start = t ? t->columnIndex("_LineStart") : -1, stop = t ? t->columnIndex("_LineStop") : -1,
            colc = t ? t->columnIndex("_LineColumn") : -1;
  if (!t || row < 0 || mean < 0) return *why = "the lines display has no means", std::string();
  std::vector<int> classes;
  // Up to four classification columns name a row; their values are joined by blanks.
  for (int k = 1; k <= 4; ++k)
    if (int c = t->columnIndex("_Class" + std::to_string(k)); c >= 0) classes.push_back(c);
  Extent em;
  double rows = 0, columns = 1;
  std::vector<std::pair<double, std::string>> names;
  for (size_t r = 0; r < t->rows.size(); ++r) {
    double rv, mv;
    if (!cellNum(*t, r, row, &rv) || !cellNum(*t, r, mean, &mv)) continue;
    em.in(mv);
    // Rows are numbered from 0, so the count is the highest number plus one. It sets the height of
    // the frame even if some numbers are absent.
    rows = std::max(rows, rv + 1);
    std::string name;
    for (int c : classes) name += (name.empty() ? "" : " ") + cellText(*t, r, c);
    names.push_back({rv, name});
    double cv;
    if (cellNum(*t, r, colc, &cv)) columns = std::max(columns, cv);
  }
  if (!em.ok()) return *why = "every mean is missing", std::string();
  PlotFrame f;
  f.left = 120, f.height = std::max(120.0, 28 * rows), f.width = 300 + 18 * columns;
  f.x = numericAxis(em.lo, em.hi);
  // The bars take a strip on the right inside the frame.
  const double strip = 18 * columns + 10;
  // Extends the axis so that the means keep the part left of the strip. With two bar columns the
  // strip is 46 of 336; a range of 10 grows by 10 * 46 / 290, about 1.59, and still covers 290.
  f.x.hi += (f.x.hi - f.x.lo) * strip / (f.width - strip);
  // Ticks in the added part would stand under the bars, where the axis has no meaning. A tick just
  // past the largest mean, by up to 5 percent of the range, is kept.
  f.x.ticks.erase(std::remove_if(f.x.ticks.begin(), f.x.ticks.end(), [&](double v) { return v > em.hi + (em.hi - em.lo) * 0.05; }),
                  f.x.ticks.end());
  // The axis is reversed, with the larger number at the bottom, so row 0 is at the top as in a
  // table.
  f.y.lo = rows - 0.5, f.y.hi = -0.5;
  SvgWriter s(f.right() + 30, f.bottom() + 60);
  double alpha = 0.05;
  dynNum(g, "_alpha", &alpha);
  // Both templates share this drawing and differ only in the wording of heading and axis.
  const bool lsmeans = !sameName(g.templatePath, "Anvo.KTL.Graphics.MeanLinesPlot");
  const std::string what = lsmeans ? "LS-Means" : "Means";
  drawPlotFrame(s, f, what + " that do not differ share a bar (alpha=" + fmt(alpha) + ")", lsmeans ? "LS-Mean" : "Mean", "");
  drawLevelAxisY(s, f, names);
  s.begin("obs");
  for (size_t r = 0; r < t->rows.size(); ++r) {
    double rv, mv;
    if (cellNum(*t, r, row, &rv) && cellNum(*t, r, mean, &mv)) s.circle(f.px(mv), f.py(rv), 3.5, kPlotColors[0], kPlotColors[0]);
  }
  s.end();
  s.begin("line");
  for (size_t r = 0; r < t->rows.size(); ++r) {
    double a, b, c;
    if (!cellNum(*t, r, start, &a) || !cellNum(*t, r, stop, &b) || !cellNum(*t, r, colc, &c)) continue;
    // Bar columns are numbered from 1 and stand 18 apart, the first 6 inside the strip.
    const double x = f.right() - strip + 6 + 18 * (c - 1);
    // On the reversed axis the smaller row number is the upper end, which is where a rectangle has
    // to start, whichever of start and stop comes first.
    s.rect(x, f.py(std::min(a, b)), 7, std::fabs(f.py(b) - f.py(a)), kPlotColors[2], kPlotColors[2]);
  }
  s.end();
  return s.str();
}

// ---- the table ----------------------------------------------------------------

struct FitDrawing {
  const char* templatePath;  // compared without case; "*.Leaf" matches that leaf under any root
  // Returns the SVG, or an empty string with the reason in *why. The drawings write through why
  // without testing it, so it must not be null.
  std::string (*draw)(const OutputGraph&, const Document&, std::string*);
};

// Searched from the top, and the first match is taken. A new drawing needs only its function and a
// line here.
const FitDrawing kFitDrawings[] = {
    {"Anvo.KTL.Graphics.Fit", drawFit},
    {"Anvo.KTL.Graphics.FitSummary", drawDiagnostics},
    {"Anvo.KTL.Graphics.ResidualByPredicted", drawDiagnostic<Diagnostic::ResidualByPredicted>},
    {"Anvo.KTL.Graphics.RStudentByPredicted", drawDiagnostic<Diagnostic::RStudentByPredicted>},
    {"Anvo.KTL.Graphics.RStudentByLeverage", drawDiagnostic<Diagnostic::RStudentByLeverage>},
    {"Anvo.KTL.Graphics.QQ", drawDiagnostic<Diagnostic::QQ>},
    {"Anvo.KTL.Graphics.ObservedByPredicted", drawDiagnostic<Diagnostic::ObservedByPredicted>},
    {"Anvo.KTL.Graphics.CooksD", drawDiagnostic<Diagnostic::CooksD>},
    {"Anvo.KTL.Graphics.ResidualHistogram", drawDiagnostic<Diagnostic::Histogram>},
    {"Anvo.KTL.Graphics.RF", drawDiagnostic<Diagnostic::Spread>},
    {"Anvo.KTL.Graphics.AbsoluteResidual", drawDiagnostic<Diagnostic::AbsoluteResidual>},
    {"Anvo.KTL.Graphics.ResidualBoxplot", drawDiagnostic<Diagnostic::ResidualBox>},
    {"Anvo.KTL.Graphics.ResidualPanel", drawResidualByRegressor},
    {"Anvo.KTL.Graphics.Residual", drawResidualByRegressor},
    {"Anvo.KTL.Graphics.FitBoxPlot", drawFitBoxes},
    {"Anvo.KTL.Graphics.BoxPlot", drawGroupedBoxes},
    {"Anvo.KTL.Graphics.MeansBoxPlot", drawMeansBoxes},
    {"Anvo.KTL.Graphics.ContourFit", drawContourFit},
    {"Anvo.KTL.Graphics.IntPlot", drawInteraction},
    {"Anvo.KTL.Graphics.NestPlot", drawNested},
    {"Anvo.KTL.Graphics.ANCOVAPlot", drawAncova},
    {"*.DiffPlot", drawDiffogram},  // every procedure's diffogram
    {"*.LSMLinesPlot", drawLines},
    {"Anvo.KTL.Graphics.MeanLinesPlot", drawLines},
};

}  // namespace

// Draws a box with whiskers, median, mean and outliers in either direction. v must be sorted and
// not empty. For {1, 2, 3, 4, 20} the quartiles are 2 and 4, so values from -1 to 7 are within
// reach: the whiskers end at 1 and 4, the mean is 6, and 20 is drawn as an outlier.
void drawSummaryBox(SvgWriter& s, const PlotFrame& f, double centre, double half, const std::vector<double>& v,
                    bool horizontal, const char* stroke, const char* fill) {
  const double q1 = quantileOf(v, 0.25), med = quantileOf(v, 0.5), q3 = quantileOf(v, 0.75), iqr = q3 - q1;
  // Each whisker starts at the opposite quartile, so that min and max can move it out to the
  // furthest value within 1.5 times the interquartile range.
  double lo = q3, hi = q1, mean = 0;
  for (double x : v) {
    if (x >= q1 - 1.5 * iqr) lo = std::min(lo, x);
    if (x <= q3 + 1.5 * iqr) hi = std::max(hi, x);
    mean += x / (double)v.size();
  }
  // Offset `across` from the centre line at the value's place along the axis.
  auto at = [&](double value, double across) {
    return horizontal ? std::make_pair(f.px(value), centre + across) : std::make_pair(centre + across, f.py(value));
  };
  // Takes both ends as a value and an offset across the box, so the calls below are the same for
  // vertical and horizontal boxes.
  auto segment = [&](double v1, double a1, double v2, double a2, double width) {
    const auto p = at(v1, a1), q = at(v2, a2);
    s.line(p.first, p.second, q.first, q.second, stroke, width);
  };
  s.begin("box");
  segment(hi, 0, q3, 0, 1);
  segment(q1, 0, lo, 0, 1);
  segment(hi, -half / 2, hi, half / 2, 1);
  segment(lo, -half / 2, lo, half / 2, 1);
  const auto c1 = at(q1, -half), c3 = at(q3, half);
  // Which of the two corners is upper left depends on the direction, hence min and fabs. At least
  // 0.5 is drawn, so a box whose quartiles coincide remains visible as a thin line.
  s.rect(std::min(c1.first, c3.first), std::min(c1.second, c3.second), std::max(0.5, std::fabs(c3.first - c1.first)),
         std::max(0.5, std::fabs(c3.second - c1.second)), fill, stroke);
  s.end();
  s.begin("median");
  segment(med, -half, med, half, 2);
  s.end();
  s.begin("mean");
  const auto m = at(mean, 0);
  // The diamond is laid out in drawing units around the mean, so it has the same shape in both
  // directions.
  s.polygon({{m.first, m.second - 4}, {m.first + 4, m.second}, {m.first, m.second + 4}, {m.first - 4, m.second}},
            "#c0392b", 1);
  s.end();
  s.begin("outlier");
  for (double x : v)
    if (x < lo || x > hi) {
      const auto o = at(x, 0);
      s.circle(o.first, o.second, 2.5, "none", "#c0392b");
    }
  s.end();
}

// The box plot for callers elsewhere, without an inset. The levels need not be sorted, and the
// result is empty when they hold no finite value.
std::string drawBoxPlot(const std::vector<BoxLevel>& levels, const std::string& title, const std::string& xLabel,
                        const std::string& yLabel) {
  return drawBoxesOf(levels, title, xLabel, yLabel, {});
}

// The result says whether the template is known, not whether the drawing succeeded. A known graph
// without usable data gives true, an empty *svg and a reason in *why.
bool drawFitGraph(const OutputGraph& g, const Document& doc, std::string* svg, std::string* why) {
  for (const FitDrawing& d : kFitDrawings) {
    const std::string path = d.templatePath;
    const bool any = path[0] == '*';
    // The leaf keeps its dot, so "*.DiffPlot" matches "A.B.DiffPlot" but not "A.MyDiffPlot". The
    // path must also be longer than the leaf, so something has to stand before the dot.
    const std::string leaf = any ? path.substr(1) : path;
    const bool match = any ? g.templatePath.size() > leaf.size() &&
                                 sameName(g.templatePath.substr(g.templatePath.size() - leaf.size()), leaf)
                           : sameName(g.templatePath, path);
    if (match) {
      *svg = d.draw(g, doc, why);
      return true;
    }
  }
  // For an unknown template *svg and *why are left as they were.
  return false;
}

}  // namespace qor::host
