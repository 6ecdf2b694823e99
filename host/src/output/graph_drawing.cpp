// Drawings by template family: scatter and series plots (with bands and
// reference limits), bar charts and histograms, box plots, diffograms and
// panels of scatter plots. Roles come from the graph's dynamics when they name
// columns of the data object, else from the column order.
#include "output/graph_drawing.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>

#include "output/dist_panel_drawing.h"
#include "output/effect_plot_drawing.h"
#include "output/fit_graph_drawing.h"
#include "output/number_format.h"
#include "output/plot_frame.h"
#include "output/svg_writer.h"
#include "output/templates.h"

namespace qor::host {

namespace {

// Callers index this modulo 6, so a seventh series takes the first colour again.
const char* kColors[] = {"#1f4e79", "#a83232", "#2e7d32", "#8e6c00", "#6a1b9a", "#00838f"};

// Column types 3, 4 and 5 count as numeric here. The projections below rely on that: they set type
// 5 to make a column plottable and type 6 to make it a text column, which pickRoles then takes as
// the group.
bool numericCol(const OutputColumn& c) { return c.type == 3 || c.type == 4 || c.type == 5; }

// The one test for a plottable cell. Text, NaN and infinite values give false and leave *v as it
// was, so a caller may preset a default, as xOf does in drawXY.
bool value(const OutputCell& c, double* v) {
  if (c.kind == OutputCell::Integer) {
    *v = (double)c.integer;
    return true;
  }
  // Comparing the number with itself fails for NaN; isfinite then also shuts out infinities, which
  // would stretch an axis without end.
  if (c.kind == OutputCell::Number && c.number == c.number && std::isfinite(c.number)) {
    *v = c.number;
    return true;
  }
  return false;
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative arguments, and a plain char above 127 can be negative,
  // hence the cast to unsigned char.
  for (char& c : s) c = (char)std::tolower((unsigned char)c);
  return s;
}

// Indexes into the table's columns, -1 where a role is unfilled. x can stay -1 and y can stay
// empty, so callers test both before they index a row.
struct Roles {
  int x = -1, group = -1;
  std::vector<int> y;
  int lower = -1, upper = -1;
};

// Roles are filled in falling order of trust: dynamics whose text names a column, then column
// names for the limits, then plain column order. With no helpful dynamics, numeric columns A, B, C
// and text column D give x = A, y = {B, C} and group = D.
Roles pickRoles(const OutputGraph& g, const OutputTable& t) {
  Roles r;
  // Dynamics naming columns: X..., Y..., Group/Category/Class...
  for (const DynamicVar& d : g.dynamics) {
    if (d.value.kind != DynamicValue::Text) continue;
    int c = t.columnIndex(d.value.text);
    if (c < 0) continue;
    std::string n = lower(d.name);
    bool num = numericCol(t.columns[(size_t)c]);
    // A text column becomes the group whatever its dynamic is called, since it cannot be plotted
    // as a number. The first candidate wins, and later ones are dropped rather than passed on to
    // the y list.
    if (n.find("group") != std::string::npos || n.find("categ") != std::string::npos ||
        n.find("class") != std::string::npos || !num) {
      if (r.group < 0) r.group = c;
    } else if (n.find('x') != std::string::npos && r.x < 0) {
      // The r.x < 0 in this condition lets a second dynamic with an x in its name go on to the
      // limit tests and from there to the y list.
      r.x = c;
    } else if (n.find("lower") != std::string::npos || n.find("lcl") != std::string::npos) {
      // For the limits the last matching dynamic wins, unlike x and group, which keep the first.
      r.lower = c;
    } else if (n.find("upper") != std::string::npos || n.find("ucl") != std::string::npos) {
      r.upper = c;
    } else if (std::find(r.y.begin(), r.y.end(), c) == r.y.end()) {
      r.y.push_back(c);
    }
  }
  // Limits that no dynamic named are looked up by column name, the first match winning. A numeric
  // column "LCLMean" becomes "lclmean", starts with "lcl" and is taken as the lower limit.
  for (size_t j = 0; j < t.columns.size(); ++j) {
    std::string n = lower(t.columns[j].name);
    if (!numericCol(t.columns[j])) continue;
    if (r.lower < 0 && (n.find("lower") != std::string::npos || n == "lcl" || n.find("lcl") == 0)) r.lower = (int)j;
    if (r.upper < 0 && (n.find("upper") != std::string::npos || n == "ucl" || n.find("ucl") == 0)) r.upper = (int)j;
  }
  // The limits are left out of this list so that the fallbacks below cannot plot a bound as an
  // ordinary x or y.
  std::vector<int> nums;
  for (size_t j = 0; j < t.columns.size(); ++j)
    if (numericCol(t.columns[j]) && (int)j != r.lower && (int)j != r.upper) nums.push_back((int)j);
  if (r.x < 0)
    for (int c : nums)
      if (std::find(r.y.begin(), r.y.end(), c) == r.y.end()) {
        r.x = c;
        break;
      }
  // Every numeric column that is not a limit is already a y, so the first y moves over to x. With
  // a single y there is nothing to spare, and x stays -1.
  if (r.x < 0 && r.y.size() >= 2) {
    r.x = r.y.front();
    r.y.erase(r.y.begin());
  }
  // By column order at most four columns become y; a y list that came from the dynamics has no
  // such cap.
  if (r.y.empty())
    for (int c : nums)
      if (c != r.x && r.y.size() < 4) r.y.push_back(c);
  if (r.group < 0)
    for (size_t j = 0; j < t.columns.size(); ++j)
      if (!numericCol(t.columns[j])) {
        r.group = (int)j;
        break;
      }
  return r;
}

// Axis range with a little margin and "nice" ticks.
struct Axis {
  // The range maps data to pixels, while step is kept so that tickLabel can format the ticks to
  // suit their spacing. An axis with no ticks is valid and is used where level names label the
  // axis.
  double lo = 0, hi = 1;
  std::vector<double> ticks;
  double step = 0;
};

// Returns an axis that runs from the first tick to the last, which need not equal the range passed
// in. Callers that need exact ends, such as drawBars and drawMeanPlot, overwrite lo and hi
// afterwards.
Axis makeAxis(double lo, double hi) {
  Axis a;
  // Written as a negated comparison so that it catches NaN as well as a reversed range, such as
  // the HUGE_VAL start values when no row had a value.
  if (!(lo <= hi)) lo = 0, hi = 1;
  // A single value needs some width, or px and py would divide by zero: 3 to 3 becomes 2.5 to 3.5.
  if (lo == hi) lo -= 0.5, hi += 0.5;
  a.ticks = prettyTicks(lo, hi, 5, true);
  a.step = prettyStep(lo, hi, 5);
  a.lo = a.ticks.front();
  a.hi = a.ticks.back();
  return a;
}

// Maps data to pixels inside a plot box. SVG y grows downward, so py measures up from the bottom
// edge. With the defaults and both axes 0 to 10, the value 2.5 lies at px 60 + 0.25 * 400 = 160
// and at py 30 + 280 - 70 = 240.
struct Frame {
  double left = 60, top = 30, width = 400, height = 280;
  Axis x, y;
  double px(double v) const { return left + (v - x.lo) / (x.hi - x.lo) * width; }
  double py(double v) const { return top + height - (v - y.lo) / (y.hi - y.lo) * height; }
};

// Draws the box, gridlines, ticks and titles. It has to run before the data are drawn, because
// later SVG elements paint over earlier ones and the gridlines would otherwise cross the points.
void drawFrame(SvgWriter& s, const Frame& f, const std::string& title, const std::string& xLabel,
               const std::string& yLabel, bool xTicks = true) {
  s.rect(f.left, f.top, f.width, f.height, "none", "#444");
  s.begin("tick-y");
  for (double v : f.y.ticks) {
    double y = f.py(v);
    s.line(f.left - 4, y, f.left, y, "#444");
    s.line(f.left, y, f.left + f.width, y, "#e4e4e4");
    // The label's baseline sits 4 pixels below the tick, which roughly centres 10-pixel text on
    // it.
    s.text(f.left - 6, y + 4, tickLabel(v, f.y.step), "end", 10);
  }
  s.end();
  // Callers pass false where the horizontal axis shows level names, which drawLevelAxis adds
  // afterwards.
  if (xTicks) {
    s.begin("tick-x");
    for (double v : f.x.ticks) {
      double x = f.px(v);
      s.line(x, f.top + f.height, x, f.top + f.height + 4, "#444");
      s.text(x, f.top + f.height + 16, tickLabel(v, f.x.step), "middle", 10);
    }
    s.end();
  }
  if (!title.empty()) s.text(f.left + f.width / 2, 18, title, "middle", 13);
  if (!xLabel.empty()) s.text(f.left + f.width / 2, f.top + f.height + 34, xLabel, "middle", 11);
  if (!yLabel.empty()) s.text(16, f.top + f.height / 2, yLabel, "middle", 11, -90);
}

// The text shown for a column: its label, or its name when it has none. An index of -1 gives an
// empty string, which drawFrame leaves out, so an unfilled role needs no test at the call.
std::string header(const OutputTable& t, int c) {
  if (c < 0) return std::string();
  const OutputColumn& col = t.columns[(size_t)c];
  return col.label.empty() ? col.name : col.label;
}

// A non-empty _TITLE wins over the label, and the label over the name. Code that retitles a copy
// of a graph must therefore change or remove _TITLE; setting the label is not enough.
std::string graphTitle(const OutputGraph& g) {
  if (const DynamicVar* d = g.dynamic("_TITLE"))
    if (!d->value.display().empty()) return d->value.display();
  return g.label.empty() ? g.name : g.label;
}

// Scatter, series and band plots share one frame.
std::string drawXY(const OutputGraph& g, const OutputTable& t, const std::string& family, std::string* why) {
  // Finds the roles, takes the range over all plotted columns, then draws back to front: frame,
  // bands, lines with their points, reference lines. The family decides whether rows are sorted by
  // x, split by group and joined.
  Roles r = pickRoles(g, t);
  if (r.x < 0 || r.y.empty()) {
    *why = "the data object has no two numeric columns";
    return std::string();
  }
  // Starting from opposite infinities lets the first value set both ends of a range.
  double xlo = HUGE_VAL, xhi = -HUGE_VAL, ylo = HUGE_VAL, yhi = -HUGE_VAL;
  size_t points = 0;
  for (const auto& row : t.rows) {
    double x;
    if (!value(row[(size_t)r.x], &x)) continue;
    std::vector<int> ys = r.y;
    // The limits count towards the vertical range, so a band wider than its fitted line still fits
    // the frame.
    if (r.lower >= 0) ys.push_back(r.lower);
    if (r.upper >= 0) ys.push_back(r.upper);
    for (int c : ys) {
      double y;
      if (!value(row[(size_t)c], &y)) continue;
      // The x range grows only for rows with at least one plottable y or limit, so rows with
      // nothing to draw do not stretch the axis.
      xlo = std::min(xlo, x), xhi = std::max(xhi, x);
      ylo = std::min(ylo, y), yhi = std::max(yhi, y);
      ++points;
    }
  }
  if (points == 0) {
    *why = "every value is missing";
    return std::string();
  }
  bool diffogram = family == "diffogram";
  // Both axes get one common range, so that the diagonal drawn below is the line y = x from corner
  // to corner. With x in 1 to 5 and y in 2 to 8, both cover 1 to 8.
  if (diffogram) xlo = ylo = std::min(xlo, ylo), xhi = yhi = std::max(xhi, yhi);
  Frame f;
  f.x = makeAxis(xlo, xhi);
  f.y = makeAxis(ylo, yhi);
  // With the default frame this gives 60 + 400 + 20 = 480 by 30 + 280 + 50 = 360. The panel
  // layouts below place their cells on that same 480 by 360 grid, so a change of the Frame
  // defaults or margins must be carried over to them.
  SvgWriter s(f.left + f.width + 20, f.top + f.height + 50);
  drawFrame(s, f, graphTitle(g), header(t, r.x), r.y.size() == 1 ? header(t, r.y[0]) : std::string());
  if (diffogram) s.line(f.px(f.x.lo), f.py(f.y.lo), f.px(f.x.hi), f.py(f.y.hi), "#888", 1, true);
  // Rows in x order, split by the group column for series.
  std::vector<size_t> order(t.rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // A row without an x sorts as if x were 0 and is skipped when drawn. No NaN can come out of
  // value, which keeps the comparison below a valid ordering for the sort.
  auto xOf = [&](size_t i) {
    double x = 0;
    value(t.rows[i][(size_t)r.x], &x);
    return x;
  };
  bool lines = family == "series" || family == "band";
  // The sort is stable, so rows that share an x keep their table order and the drawing does not
  // vary.
  if (lines) std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return xOf(a) < xOf(b); });
  std::map<std::string, std::vector<size_t>> groups;
  std::vector<std::string> groupOrder;
  for (size_t i : order) {
    // Scatter plots put all rows under one empty key, so the group column has no effect on them.
    // For lines, groupOrder remembers first appearance in x order, since the map itself would
    // return the keys alphabetically.
    std::string key = lines && r.group >= 0 ? t.rows[i][(size_t)r.group].text : std::string();
    if (!groups.count(key)) groupOrder.push_back(key);
    groups[key].push_back(i);
  }
  // Bands are drawn for all groups before any line, so that no band covers another group's line or
  // points.
  if (r.lower >= 0 && r.upper >= 0) {
    for (const std::string& key : groupOrder) {
      std::vector<std::pair<double, double>> band, back;
      for (size_t i : groups[key]) {
        double x, lo, hi;
        if (!value(t.rows[i][(size_t)r.x], &x) || !value(t.rows[i][(size_t)r.lower], &lo) ||
            !value(t.rows[i][(size_t)r.upper], &hi))
          continue;
        band.push_back({f.px(x), f.py(hi)});
        back.push_back({f.px(x), f.py(lo)});
      }
      // The upper edge runs in row order and the lower edge is appended in reverse, which closes
      // the outline without crossing itself.
      band.insert(band.end(), back.rbegin(), back.rend());
      s.polygon(band, "#7aa6d6", 0.35);
    }
  }
  // The counter runs on across groups and y columns. Two groups with two y columns use colours 0
  // and 1 for the first group and 2 and 3 for the second.
  int series = 0;
  for (const std::string& key : groupOrder) {
    for (size_t k = 0; k < r.y.size(); ++k, ++series) {
      const char* color = kColors[(size_t)series % 6];
      std::vector<std::pair<double, double>> pts;
      for (size_t i : groups[key]) {
        double x, y;
        // A row with a missing value is dropped from the list, so a line passes straight from the
        // point before it to the one after.
        if (!value(t.rows[i][(size_t)r.x], &x) || !value(t.rows[i][(size_t)r.y[k]], &y)) continue;
        pts.push_back({f.px(x), f.py(y)});
      }
      if (lines) s.polyline(pts, color);
      for (const auto& p : pts) s.circle(p.first, p.second, lines ? 2.2 : 3, lines ? color : "none", color);
    }
  }
  // Reference values among the dynamics (limits, reference lines).
  for (const DynamicVar& d : g.dynamics) {
    std::string n = lower(d.name);
    // A text dynamic names a column or a label; only the others can hold a reference value.
    if (d.value.kind == DynamicValue::Text) continue;
    if (n.find("limit") == std::string::npos && n.find("ref") == std::string::npos && n.find("ucl") == std::string::npos &&
        n.find("lcl") == std::string::npos)
      continue;
    double v = d.value.kind == DynamicValue::Integer ? (double)d.value.integer : d.value.number;
    // The first comparison rejects NaN. A reference value beyond the vertical axis is not drawn,
    // and it does not widen the axis either.
    if (v == v && v >= f.y.lo && v <= f.y.hi) s.line(f.left, f.py(v), f.left + f.width, f.py(v), "#a83232", 1, true);
  }
  return s.str();
}

// Draws one bar per group with the sum of its values, or bins a single column when there is no
// group. A histogram request takes the binning path even with a group column and leaves the
// drawing to drawHistogramCell.
std::string drawBars(const OutputGraph& g, const OutputTable& t, bool histogram, std::string* why) {
  Roles r = pickRoles(g, t);
  std::vector<std::string> labels;
  std::vector<double> heights;
  int valueCol = !r.y.empty() ? r.y[0] : r.x;
  if (!histogram && r.group >= 0 && valueCol >= 0) {
    std::map<std::string, size_t> at;
    for (const auto& row : t.rows) {
      double v;
      if (!value(row[(size_t)valueCol], &v)) continue;
      const std::string& key = row[(size_t)r.group].text;
      if (!at.count(key)) {
        at[key] = labels.size();
        labels.push_back(key);
        heights.push_back(0);
      }
      // Values of one group add up: rows A 2, B 5, A 3 give A = 5 and B = 5, in the order the
      // groups first appear.
      heights[at[key]] += v;
    }
  } else {
    int c = r.x >= 0 ? r.x : valueCol;
    if (c < 0) {
      *why = "the data object has no numeric column";
      return std::string();
    }
    std::vector<double> vals;
    for (const auto& row : t.rows) {
      double v;
      if (value(row[(size_t)c], &v)) vals.push_back(v);
    }
    if (vals.empty()) {
      *why = "every value is missing";
      return std::string();
    }
    if (histogram) return drawHistogramCell(vals, graphTitle(g), header(t, c), 480, 360);
    double lo = *std::min_element(vals.begin(), vals.end()), hi = *std::max_element(vals.begin(), vals.end());
    // About the square root of the count, held between 1 and 20: ten values give ceil(3.16) = 4
    // bins.
    int bins = std::max(1, std::min(20, (int)std::ceil(std::sqrt((double)vals.size()))));
    // When all values are equal the width is set to 1, which avoids a division by zero below and
    // puts them all in the first bin.
    double w = hi > lo ? (hi - lo) / bins : 1;
    heights.assign((size_t)bins, 0);
    // The largest value falls exactly on the end of the last bin. With lo 0, hi 8 and four bins of
    // width 2, the value 8 gives index 4, which is pulled back to 3; without that it would write
    // past the end.
    for (double v : vals) heights[(size_t)std::min(bins - 1, (int)((v - lo) / w))] += 1;
    for (int b = 0; b < bins; ++b) labels.push_back(bestFit(lo + w * (b + 0.5), 7));
  }
  if (heights.empty()) {
    *why = "every value is missing";
    return std::string();
  }
  // Zero is forced into the range, because bars are drawn from the zero line and negative sums
  // hang below it.
  double hmin = std::min(0.0, *std::min_element(heights.begin(), heights.end()));
  double hmax = std::max(0.0, *std::max_element(heights.begin(), heights.end()));
  Frame f;
  f.x = makeAxis(0, (double)heights.size());
  // makeAxis may end on a round tick beyond the last bar, so the exact range is put back. Bar i
  // then owns the span i to i + 1: it is drawn from i + 0.1 to i + 0.9 and named at i + 0.5.
  f.x.lo = 0;
  f.x.hi = (double)heights.size();
  f.y = makeAxis(hmin, hmax);
  SvgWriter s(f.left + f.width + 20, f.top + f.height + 50);
  drawFrame(s, f, graphTitle(g), histogram ? header(t, r.x >= 0 ? r.x : valueCol) : header(t, r.group),
            histogram ? "Count" : header(t, valueCol), false);
  for (size_t i = 0; i < heights.size(); ++i) {
    double x0 = f.px((double)i + 0.1), x1 = f.px((double)i + 0.9);
    // The larger value has the smaller pixel y, so y0 is the top edge for either sign and the
    // height passed to rect is never negative.
    double y0 = f.py(std::max(0.0, heights[i])), y1 = f.py(std::min(0.0, heights[i]));
    s.rect(x0, y0, x1 - x0, y1 - y0, "#7aa6d6", "#1f4e79");
  }
  // drawLevelAxis works on a PlotFrame, so the box and ranges are copied over to make its labels
  // line up with the bars.
  PlotFrame p;
  p.left = f.left, p.top = f.top, p.width = f.width, p.height = f.height;
  p.x.lo = f.x.lo, p.x.hi = f.x.hi, p.y.lo = f.y.lo, p.y.hi = f.y.hi;
  std::vector<std::pair<double, std::string>> names;
  for (size_t i = 0; i < labels.size(); ++i) names.push_back({(double)i + 0.5, labels[i]});
  drawLevelAxis(s, p, names);
  return s.str();
}

// Collects the values per group and leaves the quartiles to drawBoxPlot. Without a group column
// all values fall into one unnamed level.
std::string drawBoxes(const OutputGraph& g, const OutputTable& t, std::string* why) {
  Roles r = pickRoles(g, t);
  int c = !r.y.empty() ? r.y[0] : r.x;
  if (c < 0) {
    *why = "the data object has no numeric column";
    return std::string();
  }
  std::vector<BoxLevel> levels;
  std::map<std::string, size_t> at;
  for (const auto& row : t.rows) {
    double v;
    if (!value(row[(size_t)c], &v)) continue;
    // Trailing blanks are removed before the lookup, so a padded "A  " and a plain "A" end up in
    // the same box.
    std::string key = r.group >= 0 ? row[(size_t)r.group].text : std::string();
    while (!key.empty() && key.back() == ' ') key.pop_back();
    auto it = at.find(key);
    // The index is stored before the level is appended, so it equals the position the new level is
    // about to take.
    if (it == at.end()) it = at.emplace(key, levels.size()).first, levels.push_back({key, {}});
    levels[it->second].values.push_back(v);
  }
  if (levels.empty()) {
    *why = "every value is missing";
    return std::string();
  }
  return drawBoxPlot(levels, graphTitle(g), header(t, r.group), header(t, c));
}

// A dynamic's number (integers too); false when it is absent, text or missing.
bool dynamicNumber(const OutputGraph& g, const char* name, double* v) {
  // *v is written only on success. drawOddsRatioPlot and drawResidualPanel depend on this, because
  // they preset a value that must survive when the dynamic is absent.
  const DynamicVar* d = g.dynamic(name);
  if (!d) return false;
  if (d->value.kind == DynamicValue::Integer) {
    *v = (double)d->value.integer;
    return true;
  }
  if (d->value.kind == DynamicValue::Number && std::isfinite(d->value.number)) {
    *v = d->value.number;
    return true;
  }
  return false;
}

// An absent, text or missing dynamic counts as off, just like zero; a text such as "yes" does not
// switch a flag on.
bool dynamicFlag(const OutputGraph& g, const char* name) {
  double v = 0;
  return dynamicNumber(g, name, &v) && v != 0;
}

std::string dynamicText(const OutputGraph& g, const char* name) {
  const DynamicVar* d = g.dynamic(name);
  return d && d->value.kind == DynamicValue::Text ? d->value.text : std::string();
}

// Level texts under their positions along the horizontal axis (turned or
// thinned where they would meet).
void levelTicks(SvgWriter& s, const Frame& f, const OutputTable& t, int pos, int lev) {
  // Keyed by position, so the labels come out in axis order and a position shared by several
  // groups is named once, by its first non-empty text.
  std::map<double, std::string> at;
  for (const auto& row : t.rows) {
    double x;
    // A level outside the frame (a row without a value at an end) has no tick.
    if (!value(row[(size_t)pos], &x) || lev < 0 || x < f.x.lo || x > f.x.hi) continue;
    std::string text = row[(size_t)lev].text;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (!text.empty() && !at.count(x)) at[x] = text;
  }
  PlotFrame p;
  p.left = f.left, p.top = f.top, p.width = f.width, p.height = f.height;
  p.x.lo = f.x.lo, p.x.hi = f.x.hi, p.y.lo = f.y.lo, p.y.hi = f.y.hi;
  drawLevelAxis(s, p, std::vector<std::pair<double, std::string>>(at.begin(), at.end()));
}

// The LS-means mean plot: "mean" against "Position" per "Group", with the
// limits "lcl"/"ucl" as bars (_climits) or a band (_cband), joined by lines
// (_Lines), on the vertical range _VIEWMIN/_VIEWMAX when the panels share one.
std::string drawMeanPlot(const OutputGraph& g, const OutputTable& t, std::string* why) {
  // Without the two key columns the table is not in the expected layout, and the plot falls back
  // to a plain series with roles guessed by pickRoles.
  int pos = t.columnIndex("Position"), mean = t.columnIndex("mean"), lev = t.columnIndex("Level");
  int grp = t.columnIndex("Group"), lcl = t.columnIndex("lcl"), ucl = t.columnIndex("ucl");
  if (pos < 0 || mean < 0) return drawXY(g, t, "series", why);
  bool bars = dynamicFlag(g, "_climits") && lcl >= 0 && ucl >= 0;
  bool band = dynamicFlag(g, "_cband") && lcl >= 0 && ucl >= 0;
  bool lines = dynamicFlag(g, "_Lines");
  double xlo = HUGE_VAL, xhi = -HUGE_VAL, ylo = HUGE_VAL, yhi = -HUGE_VAL;
  for (const auto& row : t.rows) {
    double x, y;
    if (!value(row[(size_t)pos], &x) || !value(row[(size_t)mean], &y)) continue;
    xlo = std::min(xlo, x), xhi = std::max(xhi, x);
    ylo = std::min(ylo, y), yhi = std::max(yhi, y);
    for (int c : {lcl, ucl})
      if ((bars || band) && c >= 0 && value(row[(size_t)c], &y)) ylo = std::min(ylo, y), yhi = std::max(yhi, y);
  }
  if (!(xlo <= xhi)) {
    *why = "every value is missing";
    return std::string();
  }
  double vmin, vmax;
  // A shared view range can only widen the axis, never cut it, so a panel whose data exceed the
  // range still shows them all.
  if (dynamicNumber(g, "_VIEWMIN", &vmin) && dynamicNumber(g, "_VIEWMAX", &vmax) && vmin <= vmax)
    ylo = std::min(ylo, vmin), yhi = std::max(yhi, vmax);
  Frame f;
  f.x = makeAxis(xlo - 0.5, xhi + 0.5);
  // Half a position is left free at each end: positions 1 to 3 give an axis from 0.5 to 3.5, so
  // the outer points and their caps stay clear of the frame.
  f.x.lo = xlo - 0.5, f.x.hi = xhi + 0.5;
  f.x.ticks.clear();
  f.y = makeAxis(ylo, yhi);
  std::string yLabel = dynamicText(g, "_Ylabel");
  // The right margin is 140 pixels instead of the usual 20 to make room for the legend. The
  // drawing is thus 600 wide, with or without a legend.
  SvgWriter s(f.left + f.width + 140, f.top + f.height + 50);
  drawFrame(s, f, graphTitle(g), header(t, lev), yLabel.empty() ? header(t, mean) : yLabel, false);
  levelTicks(s, f, t, pos, lev);
  std::vector<std::string> groups;
  std::map<std::string, std::vector<size_t>> rows;
  for (size_t r = 0; r < t.rows.size(); ++r) {
    std::string key = grp >= 0 ? t.rows[r][(size_t)grp].text : std::string();
    if (!rows.count(key)) groups.push_back(key);
    rows[key].push_back(r);
  }
  for (size_t k = 0; k < groups.size(); ++k) {
    const char* color = kColors[k % 6];
    s.begin("fit");
    std::vector<std::pair<double, double>> pts, upper, lower;
    // Rows are taken in table order and not sorted, so the line joins the means in the order the
    // table lists them.
    for (size_t r : rows[groups[k]]) {
      const auto& row = t.rows[r];
      double x, y, lo, hi;
      if (!value(row[(size_t)pos], &x) || !value(row[(size_t)mean], &y)) continue;
      pts.push_back({f.px(x), f.py(y)});
      // Both limits are needed for a bar or for a step of the band. A row that lacks one still
      // shows its mean.
      if ((bars || band) && value(row[(size_t)lcl], &lo) && value(row[(size_t)ucl], &hi)) {
        if (bars) {
          s.line(f.px(x), f.py(lo), f.px(x), f.py(hi), color);
          s.line(f.px(x) - 4, f.py(lo), f.px(x) + 4, f.py(lo), color);
          s.line(f.px(x) - 4, f.py(hi), f.px(x) + 4, f.py(hi), color);
        }
        upper.push_back({f.px(x), f.py(hi)});
        lower.push_back({f.px(x), f.py(lo)});
      }
    }
    if (band && !upper.empty()) {
      upper.insert(upper.end(), lower.rbegin(), lower.rend());
      s.polygon(upper, color, 0.2);
    }
    if (lines && pts.size() > 1) s.polyline(pts, color);
    for (const auto& p : pts) s.circle(p.first, p.second, 3, color, color);
    s.end();
    if (dynamicFlag(g, "_Legend") && !groups[k].empty()) {
      s.begin("legend");
      // Legend entries are 16 pixels apart, the first at 30 + 14 = 44 and the second at 60.
      double ly = f.top + 14 + 16 * (double)k;
      s.circle(f.left + f.width + 16, ly - 4, 3, color, color);
      s.text(f.left + f.width + 24, ly, groups[k], "start", 10);
      s.end();
    }
  }
  return s.str();
}

// Control and analysis-of-means plots: each "Mean" as a needle from the center
// line _reference, with the decision limits "LDL"/"UDL" as steps around it.
std::string drawDecisionPlot(const OutputGraph& g, const OutputTable& t, std::string* why) {
  // Shares the layout of drawMeanPlot, but puts the weight on the limits: the range covers the
  // center line and both limits, and means beyond a limit are coloured and grouped apart.
  int pos = t.columnIndex("Position"), mean = t.columnIndex("Mean"), lev = t.columnIndex("Level");
  int ldl = t.columnIndex("LDL"), udl = t.columnIndex("UDL");
  if (pos < 0 || mean < 0) return drawXY(g, t, "series", why);
  double center = 0;
  bool haveCenter = dynamicNumber(g, "_reference", &center);
  double xlo = HUGE_VAL, xhi = -HUGE_VAL, ylo = HUGE_VAL, yhi = -HUGE_VAL;
  // Starting the range at the center keeps its line in view even when all means lie to one side of
  // it.
  if (haveCenter) ylo = yhi = center;
  for (const auto& row : t.rows) {
    double x, y;
    // A row with a position but no mean still widens the x range, so its level keeps its place on
    // the axis.
    if (!value(row[(size_t)pos], &x)) continue;
    xlo = std::min(xlo, x), xhi = std::max(xhi, x);
    for (int c : {mean, ldl, udl})
      if (c >= 0 && value(row[(size_t)c], &y)) ylo = std::min(ylo, y), yhi = std::max(yhi, y);
  }
  if (!(xlo <= xhi) || !(ylo <= yhi)) {
    *why = "every value is missing";
    return std::string();
  }
  Frame f;
  f.x.lo = xlo - 0.5, f.x.hi = xhi + 0.5;
  f.y = makeAxis(ylo, yhi);
  std::string yLabel = dynamicText(g, "_Ylabel");
  SvgWriter s(f.left + f.width + 20, f.top + f.height + 50);
  drawFrame(s, f, graphTitle(g), header(t, lev), yLabel.empty() ? header(t, mean) : yLabel, false);
  levelTicks(s, f, t, pos, lev);
  // The limits as steps: each row's limit reaches half-way to its neighbours.
  std::vector<double> xs;
  for (const auto& row : t.rows) {
    double x;
    // A missing position is stored as NAN rather than skipped, which keeps xs aligned with the row
    // numbers that the neighbour lookups below use.
    xs.push_back(value(row[(size_t)pos], &x) ? x : NAN);
  }
  s.begin("limits");
  for (int c : {ldl, udl}) {
    if (c < 0) continue;
    std::vector<std::pair<double, double>> step;
    for (size_t r = 0; r < t.rows.size(); ++r) {
      double y;
      // A missing limit ends the current run, so the step line shows a gap there instead of
      // bridging it. The last run is drawn after the loop.
      if (std::isnan(xs[r]) || !value(t.rows[r][(size_t)c], &y)) {
        if (step.size() > 1) s.polyline(step, "#7aa6d6");
        step.clear();
        continue;
      }
      // With positions 1, 2 and 4, the limit at 2 reaches from 1.5 to 3, where the next one
      // begins. At the ends, or beside a row without a position, half a unit is used instead.
      double left = r > 0 && !std::isnan(xs[r - 1]) ? (xs[r - 1] + xs[r]) / 2 : xs[r] - 0.5;
      double right = r + 1 < xs.size() && !std::isnan(xs[r + 1]) ? (xs[r] + xs[r + 1]) / 2 : xs[r] + 0.5;
      step.push_back({f.px(left), f.py(y)});
      step.push_back({f.px(right), f.py(y)});
    }
    if (step.size() > 1) s.polyline(step, "#7aa6d6");
  }
  s.end();
  s.begin("center");
  if (haveCenter) s.line(f.left, f.py(center), f.left + f.width, f.py(center), "#444", 1);
  s.end();
  // A mean outside its limits differs from the center: drawn in its own group.
  for (const auto& row : t.rows) {
    double x, y;
    if (!value(row[(size_t)pos], &x) || !value(row[(size_t)mean], &y)) continue;
    double lo, hi;
    // The comparison is strict, so a mean equal to its limit counts as inside, and a missing limit
    // cannot mark a mean. The short-circuit guarantees that lo and hi are read only after value
    // has set them.
    bool outside = (ldl >= 0 && value(row[(size_t)ldl], &lo) && y < lo) ||
                   (udl >= 0 && value(row[(size_t)udl], &hi) && y > hi);
    const char* color = outside ? "#a83232" : "#1f4e79";
    s.begin(outside ? "mean-outside" : "mean");
    if (haveCenter) s.line(f.px(x), f.py(center), f.px(x), f.py(y), color);
    s.circle(f.px(x), f.py(y), 3, color, color);
    s.end();
  }
  return s.str();
}

// Gives cells of any kind a text for grouping and display. Numbers go through bestFit, so two
// values that format alike share one key.
std::string cellKey(const OutputCell& c) {
  if (c.kind == OutputCell::Text) return c.text;
  if (c.kind == OutputCell::Integer) return std::to_string(c.integer);
  return bestFit(c.number, 10);
}

// One small plot per value of the panel variable, in a grid of up to 3 columns.
std::string drawPanels(const OutputGraph& g, const OutputTable& t, std::string* why) {
  // Splits the rows by panel value, draws each part as its own scatter plot and nests the results
  // in one outer SVG.
  int pc = g.panelVariable.empty() ? -1 : t.columnIndex(g.panelVariable);
  if (pc < 0) return drawXY(g, t, "scatter", why);
  std::vector<std::string> keys;
  std::map<std::string, OutputTable> parts;
  for (const auto& row : t.rows) {
    std::string key = (size_t)pc < row.size() ? cellKey(row[(size_t)pc]) : std::string();
    if (!parts.count(key)) {
      // From the thirteenth distinct value on, new values are left out. Rows of the twelve kept
      // values are still collected, because this test is reached only for an unseen key.
      if (keys.size() >= 12) continue;  // a page of panels
      keys.push_back(key);
      OutputTable part = t;
      part.rows.clear();
      parts[key] = part;
    }
    parts[key].rows.push_back(row);
  }
  const double w = 480, h = 360;
  std::string body;
  int drawn = 0;
  for (const std::string& key : keys) {
    OutputGraph pg = g;
    pg.label = header(t, pc) + " = " + key;
    // _TITLE would win over the new label in graphTitle and give all the panels the same heading,
    // so it is removed from the copy.
    pg.dynamics.erase(std::remove_if(pg.dynamics.begin(), pg.dynamics.end(),
                                     [](const DynamicVar& d) { return sameName(d.name, "_TITLE"); }),
                      pg.dynamics.end());
    std::string svg = drawXY(pg, parts[key], "scatter", why);
    // A panel without plottable values is skipped, and the position follows the drawn count, so
    // the grid has no holes.
    if (svg.empty()) continue;
    char pos[80];
    // The fifth panel has drawn = 4: column 4 % 3 = 1 and row 4 / 3 = 1, so it moves to 480, 384.
    // The extra 24 pixels are the strip for the overall title.
    std::snprintf(pos, sizeof pos, "<g transform=\"translate(%.0f,%.0f)\">\n", (drawn % 3) * w, (drawn / 3) * h + 24);
    body += pos + svg + "</g>\n";
    ++drawn;
  }
  if (drawn == 0) return std::string();
  int cols = drawn < 3 ? drawn : 3, rows = (drawn + 2) / 3;
  SvgWriter outer(cols * w, rows * h + 24);
  outer.text(cols * w / 2, 16, graphTitle(g), "middle", 13);
  std::string frame = outer.str();
  // The finished outer drawing is cut before its closing tag, the panels go in, and the tag is put
  // back. The panels thus stay inside the outer element and keep their own coordinates.
  return frame.substr(0, frame.rfind("</svg>")) + body + "</svg>\n";
}

// The Norva residual and box-plot drawings pick their columns by the
// dynamics that name them; they draw from a projection of the kept table.

// The columns cols of t (a -1 gives an empty text column), the first one
// turned to text when asText.
OutputTable project(const OutputTable& t, const std::vector<int>& cols, bool asText) {
  // Copies the chosen columns in the given order. That order matters, because together with
  // plainGraph it decides the roles: {predicted, residual} makes the first x and the second y.
  OutputTable p;
  p.name = t.name;
  for (size_t k = 0; k < cols.size(); ++k) {
    OutputColumn c;
    if (cols[k] >= 0) c = t.columns[(size_t)cols[k]];
    else c.name = "";  // one box of all the values: no level axis
    if ((k == 0 && asText) || cols[k] < 0) c.type = 6;
    p.columns.push_back(c);
  }
  for (const auto& row : t.rows) {
    std::vector<OutputCell> out;
    for (size_t k = 0; k < cols.size(); ++k) {
      OutputCell c;
      // A row shorter than the table's columns gives a default cell instead of reading past its
      // end.
      if (cols[k] >= 0 && (size_t)cols[k] < row.size()) c = row[(size_t)cols[k]];
      if ((k == 0 && asText) || cols[k] < 0) {
        std::string key = cols[k] >= 0 ? cellKey(c) : std::string();
        while (!key.empty() && key.back() == ' ') key.pop_back();
        // The cell is reset before the text goes in, so no number from the source stays behind it.
        c = OutputCell();
        c.kind = OutputCell::Text;
        c.text = key;
      }
      out.push_back(c);
    }
    p.rows.push_back(out);
  }
  return p;
}

// The column a dynamic names, else the fallback name, else -1. The fallback also applies when the
// dynamic names a column this table does not have.
int dynamicColumn(const OutputGraph& g, const OutputTable& t, const char* name, const char* fallback) {
  int c = t.columnIndex(dynamicText(g, name));
  return c >= 0 ? c : fallback ? t.columnIndex(fallback) : -1;
}

// Copies name and template but keeps no dynamic except the title. pickRoles then goes by column
// order, and drawXY finds no reference values among the dynamics. _TITLE is the first entry, which
// drawResidualPanel relies on.
OutputGraph plainGraph(const OutputGraph& g, const std::string& title) {
  OutputGraph p;
  p.name = g.name;
  p.label = title;
  p.templatePath = g.templatePath;
  DynamicVar d;
  d.name = "_TITLE";
  d.value.text = title;
  p.dynamics.push_back(d);
  return p;
}

// Normal scores (Blom) of the residual column against its sorted values.
std::string drawResidualQQ(const OutputGraph& g, const OutputTable& t, std::string* why) {
  int c = dynamicColumn(g, t, "_RESIDUAL", nullptr);
  if (c < 0) return drawXY(g, t, "scatter", why);
  std::vector<double> v;
  for (const auto& row : t.rows) {
    double x;
    if ((size_t)c < row.size() && value(row[(size_t)c], &x)) v.push_back(x);
  }
  if (v.empty()) {
    *why = "every value is missing";
    return std::string();
  }
  // Sorting pairs the smallest residual with the smallest score; without it the points would not
  // form a Q-Q plot.
  std::sort(v.begin(), v.end());
  OutputTable q;
  OutputColumn qc, rc = t.columns[(size_t)c];
  qc.name = "Quantile";
  qc.type = 5;
  rc.type = 5;
  // The quantile comes first so that pickRoles takes it as x and the residual as y.
  q.columns = {qc, rc};
  const double n = (double)v.size();
  for (size_t i = 0; i < v.size(); ++i) {
    OutputCell a, b;
    // The probability stays strictly between 0 and 1, where the normal quantile is finite. For n =
    // 3 it is 0.625 / 3.25 = 0.192, then 0.5, then 0.808, so the middle residual sits at 0.
    a.number = normalQuantile(((double)i + 1 - 0.375) / (n + 0.25));
    b.number = v[i];
    q.rows.push_back({a, b});
  }
  return drawXY(plainGraph(g, graphTitle(g)), q, "scatter", why);
}

std::string drawResidualHistogram(const OutputGraph& g, const OutputTable& t, std::string* why) {
  int c = dynamicColumn(g, t, "_RESIDUAL", nullptr);
  if (c < 0) return drawBars(g, t, true, why);
  // With a single numeric column left, pickRoles makes it x and finds no y, and drawBars then bins
  // that column.
  return drawBars(plainGraph(g, graphTitle(g)), project(t, {c}, false), true, why);
}

std::string drawResidualBox(const OutputGraph& g, const OutputTable& t, std::string* why) {
  int c = dynamicColumn(g, t, "_RESIDUAL", nullptr);
  if (c < 0) return drawBoxes(g, t, why);
  // The -1 adds a text column with no name and no content ahead of the residuals. It becomes the
  // group, so all values share one box and the axis has no label.
  return drawBoxes(plainGraph(g, graphTitle(g)), project(t, {-1, c}, false), why);
}

// Residual by predicted, histogram, Q-Q plot, and the box plot or the inset.
// fitStats, when given, is the step's fit-statistics table ("Descr", "Value"):
// the panel then has both the box plot and an inset of the residuals'
// summary with the objective and the information criteria.
std::string drawResidualPanel(const OutputGraph& g, const OutputTable& t, std::string* why,
                              const OutputTable* fitStats = nullptr) {
  // Builds the cells one by one from the single-plot routines, each under a plain graph with its
  // own title, and hands them to panelOf. Without both columns it falls back to a scatter plot.
  int res = dynamicColumn(g, t, "_RESIDUAL", nullptr), pred = dynamicColumn(g, t, "_PREDICTED", nullptr);
  if (res < 0 || pred < 0) return drawXY(g, t, "scatter", why);
  std::vector<std::string> cells;
  cells.push_back(drawXY(plainGraph(g, "Residual by Predicted"), project(t, {pred, res}, false), "scatter", why));
  cells.push_back(drawResidualHistogram(plainGraph(g, "Histogram"), project(t, {res}, false), why));
  OutputGraph qg = plainGraph(g, "Quantile Plot");
  DynamicVar d;
  d.name = "_RESIDUAL";
  d.value.text = t.columns[(size_t)res].name;
  // The plain graph has lost the dynamics, so _RESIDUAL is added again for drawResidualQQ and
  // drawResidualBox, which look up their column through it.
  qg.dynamics.push_back(d);
  cells.push_back(drawResidualQQ(qg, t, why));
  // Without fitStats the fourth cell is either the box plot or the inset, as _BOX says; with it
  // there are both, five cells in all, and panelOf is given three columns instead of two.
  const bool box = dynamicFlag(g, "_BOX") || fitStats;
  if (box) {
    // Entry 0 is the _TITLE that plainGraph put first, so the box plot can reuse the same graph
    // under a new heading.
    qg.dynamics[0].value.text = "Box Plot";
    cells.push_back(drawResidualBox(qg, t, why));
  }
  if (!box || fitStats) {
    // The statistics the procedure gave; the residuals' own summary where it
    // gave none (a line without a value is left out, never shown as ".").
    std::vector<double> r;
    for (const auto& row : t.rows) {
      double v;
      if ((size_t)res < row.size() && value(row[(size_t)res], &v)) r.push_back(v);
    }
    double mean = 0, ss = 0;
    for (double v : r) mean += v / (double)r.size();
    // The squared deviations need the finished mean, hence a second pass. Residuals 1, 2 and 3
    // give mean 2, sum 2 and a standard deviation of sqrt(2 / 2) = 1.
    for (double v : r) ss += (v - mean) * (v - mean);
    std::vector<std::pair<std::string, std::string>> lines;
    const struct {
      const char* dyn;
      const char* name;
      double own;
    } items[] = {{"_N", "N", (double)r.size()},
                 {"_MIN", "Min", r.empty() ? NAN : *std::min_element(r.begin(), r.end())},
                 {"_MEAN", "Mean", r.empty() ? NAN : mean},
                 {"_MAX", "Max", r.empty() ? NAN : *std::max_element(r.begin(), r.end())},
                 {"_STD", "Std Dev", r.size() > 1 ? std::sqrt(ss / (double)(r.size() - 1)) : NAN},
                 {"_OBJ", "Objective", NAN},
                 {"_AIC", "AIC", NAN},
                 {"_AICC", "AICC", NAN},
                 {"_BIC", "BIC", NAN}};
    for (const auto& it : items) {
      double v = it.own;
      // v starts as the summary computed here and is replaced when the dynamic has a number.
      // Entries with neither, such as a criterion nobody supplied, stay NAN and are left out.
      if (dynamicNumber(g, it.dyn, &v) || std::isfinite(v)) lines.push_back({it.name, bestFit(v, 10)});
    }
    // The objective and criteria as the fit-statistics table shows them.
    const int descr = fitStats ? fitStats->columnIndex("Descr") : -1, val = fitStats ? fitStats->columnIndex("Value") : -1;
    if (descr >= 0 && val >= 0)
      for (const auto& row : fitStats->rows) {
        double v;
        std::string name = row[(size_t)descr].text;
        const size_t paren = name.find(" (");
        // The remark in brackets is cut to keep the inset narrow: "AIC (smaller is better)"
        // becomes "AIC".
        if (paren != std::string::npos) name.resize(paren);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        if (value(row[(size_t)val], &v)) lines.push_back({name, bestFit(v, 10)});
      }
    SvgWriter inset(480, 360);
    drawInset(inset, 60, 40, lines);
    cells.push_back(inset.str());
  }
  for (const std::string& c : cells)
    if (c.empty()) return std::string();
  return panelOf(graphTitle(g), cells, cells.size() > 4 ? 3 : 2, 480, 360);
}

// The fit-statistics table of the graph's step: the last one of its
// procedure made before the graph.
const OutputTable* stepFitStatistics(const OutputGraph& g, const Document& doc) {
  // The graph is found by its address, so g must be the element inside doc.graphs and not a copy.
  // If it is not found, the search starts from the end of the document.
  size_t at = doc.items.size();
  for (size_t i = 0; i < doc.items.size(); ++i)
    if (doc.items[i].kind == DocItem::GraphItem && (size_t)doc.items[i].index < doc.graphs.size() &&
        &doc.graphs[(size_t)doc.items[i].index] == &g)
      at = i;
  // The test comes before the decrement, so the unsigned index stops at 0 instead of wrapping
  // round.
  for (size_t i = at; i-- > 0;) {
    const DocItem& it = doc.items[i];
    if (it.kind != DocItem::TableItem || (size_t)it.index >= doc.tables.size()) continue;
    const OutputTable& t = doc.tables[(size_t)it.index];
    // Meeting another procedure's table means the step's own output has been passed, so the search
    // stops rather than return statistics of a different fit.
    if (!sameName(t.procedure, g.procedure)) return nullptr;  // an earlier step
    if (sameName(t.name, "FitStatistics")) return &t;
  }
  return nullptr;
}

// Cells of w x h laid out cols to a row under the graph's title.
std::string cellGrid(const OutputGraph& g, const std::vector<std::string>& cells, int cols, double w, double h) {
  std::string body;
  for (size_t k = 0; k < cells.size(); ++k) {
    char pos[80];
    std::snprintf(pos, sizeof pos, "<g transform=\"translate(%.0f,%.0f)\">\n", (double)(k % (size_t)cols) * w,
                  (double)(k / (size_t)cols) * h + 24);
    body += pos + cells[k] + "</g>\n";
  }
  // The width follows the cells present, so a single cell does not leave an empty column. Rows are
  // rounded up: three cells in two columns give (3 + 1) / 2 = 2.
  const int shown = std::min<int>(cols, (int)cells.size());
  const int rows = ((int)cells.size() + cols - 1) / cols;
  SvgWriter outer(shown * w, rows * h + 24);
  outer.text(shown * w / 2, 16, graphTitle(g), "middle", 13);
  std::string frame = outer.str();
  return frame.substr(0, frame.rfind("</svg>")) + body + "</svg>\n";
}

// Boxes of _YVAR by _XVAR ("Level" for the effect-level form); the paneled
// form draws panelSize levels per panel.
std::string drawLevelBoxes(const OutputGraph& g, const OutputTable& t, std::string* why, const char* levels = "Level") {
  int y = dynamicColumn(g, t, "_YVAR", nullptr);
  int x = dynamicColumn(g, t, "_XVAR", levels);
  if (y < 0) return drawBoxes(g, t, why);
  // The level is turned to text even when it is numeric, so that pickRoles takes it as the group
  // and not as a plotted value.
  OutputTable p = project(t, {x, y}, true);
  if (!g.paneled || g.panelSize == 0) return drawBoxes(plainGraph(g, graphTitle(g)), p, why);
  // Only the magnitude of panelSize is used here; its sign has no effect on the layout.
  const size_t per = (size_t)(g.panelSize < 0 ? -g.panelSize : g.panelSize);
  std::vector<std::string> keys;
  for (const auto& row : p.rows)
    if (std::find(keys.begin(), keys.end(), row[0].text) == keys.end()) keys.push_back(row[0].text);
  std::vector<std::string> cells;
  // At most twelve panels are drawn. Twelve levels at five per panel give panels of 5, 5 and 2.
  for (size_t first = 0; first < keys.size() && cells.size() < 12; first += per) {
    OutputTable part = p;
    part.rows.clear();
    for (const auto& row : p.rows) {
      size_t at = (size_t)(std::find(keys.begin(), keys.end(), row[0].text) - keys.begin());
      if (at >= first && at < first + per) part.rows.push_back(row);
    }
    // Each key was taken from p.rows, so part has at least one row and front and back exist. The
    // heading names the levels of its first and last rows in table order.
    std::string svg = drawBoxes(plainGraph(g, header(t, x) + " " + part.rows.front()[0].text + " - " + part.rows.back()[0].text), part, why);
    if (svg.empty()) return std::string();
    cells.push_back(svg);
  }
  return cellGrid(g, cells, 2, 480, 360);
}

// Influence plots: the statistics or estimates that _YVAR (or _YVAR1 ...,
// and Cook's D beside a statistic panel's _YVAR) names, against _XVAR; a text
// axis (tuples, effect values) is drawn at the row positions.
std::string drawInfluence(const OutputGraph& g, const OutputTable& t, const std::string& leaf, std::string* why) {
  std::vector<int> ys;
  // Passes over absent columns, text columns and repeats, so the calls below can offer candidates
  // freely. The order of the calls is the order of plotting.
  auto addY = [&](int c) {
    if (c >= 0 && numericCol(t.columns[(size_t)c]) && std::find(ys.begin(), ys.end(), c) == ys.end()) ys.push_back(c);
  };
  // Added first so that Cook's D takes the first cell of the panel.
  if (leaf.rfind("influencestatpanel", 0) == 0) addY(t.columnIndex("CookD"));
  addY(dynamicColumn(g, t, "_YVAR", nullptr));
  for (int k = 1; k <= 6; ++k) {
    const std::string name = "_YVAR" + std::to_string(k);
    addY(dynamicColumn(g, t, name.c_str(), nullptr));
  }
  if (ys.empty()) {
    *why = "the graph names no plotted column";
    return std::string();
  }
  const int x = dynamicColumn(g, t, "_XVAR", nullptr);
  const bool numericX = x >= 0 && numericCol(t.columns[(size_t)x]);
  OutputTable p;
  p.name = t.name;
  OutputColumn xc;
  if (x >= 0) xc = t.columns[(size_t)x];
  else xc.name = "Row";
  // The x column is marked numeric even when the source is text, since row positions then replace
  // its values. As the first numeric column it becomes x.
  xc.type = 5;
  p.columns.push_back(xc);
  for (int c : ys) p.columns.push_back(t.columns[(size_t)c]);
  int64_t position = 0;
  for (const auto& row : t.rows) {
    std::vector<OutputCell> out;
    OutputCell xv;
    // Counted for each row, with or without values, so a point's position always matches its row
    // in the table, starting at 1.
    ++position;
    if (numericX && (size_t)x < row.size()) xv = row[(size_t)x];
    else xv.number = (double)position;
    out.push_back(xv);
    for (int c : ys) out.push_back((size_t)c < row.size() ? row[(size_t)c] : OutputCell());
    p.rows.push_back(out);
  }
  if (leaf.rfind("influencestatpanel", 0) == 0 && ys.size() > 1) {
    // The packed statistic panel: Cook's D as needles beside the other
    // statistic, each in a cell of its own with its own axis.
    std::vector<std::string> cells;
    for (size_t k = 0; k < ys.size(); ++k) {
      OutputTable one = p;
      one.columns = {p.columns[0], p.columns[k + 1]};
      // The braced list copies both cells before the row is overwritten, so it may read from the
      // row it replaces.
      for (auto& row : one.rows) row = {row[0], row[k + 1]};
      const std::string svg = drawXY(plainGraph(g, header(t, ys[k])), one, k == 0 ? "series" : "scatter", why);
      if (svg.empty()) return std::string();
      cells.push_back(svg);
    }
    return cellGrid(g, cells, 2, 480, 360);
  }
  return drawXY(plainGraph(g, graphTitle(g)), p, leaf == "influencestatneedle" ? "series" : "scatter", why);
}

// The odds-ratio plot: one row per odds ratio, its estimate a point and its
// confidence limits a line, the reference value a dashed line; a log axis
// when the graph asks for one.
std::string drawOddsRatioPlot(const OutputGraph& g, const OutputTable& t, std::string* why) {
  const int est = dynamicColumn(g, t, "_ODDSRATIO", "Estimate"), lo = dynamicColumn(g, t, "_LOWER", "Lower"),
            hi = dynamicColumn(g, t, "_UPPER", "Upper"), lab = dynamicColumn(g, t, "_EFFECT", "ShortLabel");
  if (est < 0) return drawXY(g, t, "scatter", why);
  const bool logAxis = lower(dynamicText(g, "_TYPE")) == "log";
  // Everything on the horizontal axis is held in log10 units when the log axis is on, and turned
  // back only for the tick labels. Zero and negative values have no logarithm and count as
  // missing.
  auto scaled = [&](const OutputCell& c, double* v) {
    if (!value(c, v)) return false;
    if (!logAxis) return true;
    if (!(*v > 0)) return false;
    *v = std::log10(*v);
    return true;
  };
  double xlo = HUGE_VAL, xhi = -HUGE_VAL, v;
  for (const auto& row : t.rows)
    for (int c : {est, lo, hi})
      if (c >= 0 && scaled(row[(size_t)c], &v)) xlo = std::min(xlo, v), xhi = std::max(xhi, v);
  double ref = 1;
  const bool haveRef = dynamicNumber(g, "_REFLINE", &ref) && (!logAxis || ref > 0);
  // The reference may widen a range but not create one, so a table without usable values still
  // reports that.
  if (haveRef && xlo <= xhi) {
    const double r = logAxis ? std::log10(ref) : ref;
    xlo = std::min(xlo, r), xhi = std::max(xhi, r);
  }
  if (!(xlo <= xhi)) {
    *why = "every value is missing";
    return std::string();
  }
  const size_t n = t.rows.size();
  Frame f;
  f.left = 200;
  // 24 pixels per odds ratio with a floor of 60, so the height of the drawing grows with the
  // table. The wide left margin holds the row labels.
  f.height = std::max(60.0, 24.0 * (double)n);
  f.x = makeAxis(xlo, xhi);
  f.y.lo = 0, f.y.hi = (double)n;
  SvgWriter s(f.left + f.width + 20, f.top + f.height + 50);
  s.rect(f.left, f.top, f.width, f.height, "none", "#444");
  s.text(f.left + f.width / 2, 18, graphTitle(g), "middle", 13);
  for (double tv : f.x.ticks) {
    const double x = f.px(tv);
    s.line(x, f.top + f.height, x, f.top + f.height + 4, "#444");
    // The tick position is in log units and the label in the original ones: a tick at 0 on a log
    // axis reads 1.
    s.text(x, f.top + f.height + 16, bestFit(logAxis ? std::pow(10.0, tv) : tv, 8), "middle", 10);
  }
  std::string axisLabel = dynamicText(g, "_ORLABEL");
  s.text(f.left + f.width / 2, f.top + f.height + 34, axisLabel.empty() ? header(t, est) : axisLabel, "middle", 11);
  if (haveRef) {
    const double x = f.px(logAxis ? std::log10(ref) : ref);
    s.line(x, f.top, x, f.top + f.height, "#888", 1, true);
  }
  for (size_t r = 0; r < n; ++r) {
    const auto& row = t.rows[r];
    // The vertical axis runs from 0 to n upward, so subtracting the row puts the first one on top:
    // with three rows they sit at 2.5, 1.5 and 0.5.
    const double y = f.py((double)n - (double)r - 0.5);
    if (lab >= 0) s.text(f.left - 6, y + 4, row[(size_t)lab].text, "end", 10);
    double e, l, u;
    if (!scaled(row[(size_t)est], &e)) continue;
    const bool hasL = lo >= 0 && scaled(row[(size_t)lo], &l), hasU = hi >= 0 && scaled(row[(size_t)hi], &u);
    if (hasL || hasU) {
      // A missing limit carries the line to the edge of the frame and gets no end cap, which shows
      // the interval as open. On a log axis a lower limit of 0 is drawn this way.
      const double x1 = f.px(hasL ? l : f.x.lo), x2 = f.px(hasU ? u : f.x.hi);
      s.line(x1, y, x2, y, kColors[0], 1.5);
      if (hasL) s.line(x1, y - 4, x1, y + 4, kColors[0]);
      if (hasU) s.line(x2, y - 4, x2, y + 4, kColors[0]);
    }
    s.circle(f.px(e), y, 4, kColors[0], kColors[0]);
  }
  return s.str();
}

}  // namespace

// Chooses the drawing from special to general: the fit graphics, effect plots, template names,
// then the family, with a scatter plot as the last resort. An empty result comes with its reason
// in *why.
std::string drawGraphSvg(const OutputGraph& g, const Document& doc, std::string* why) {
  std::string svg;
  // A true result is final even when svg is empty, because drawFitGraph has then already filled
  // *why.
  if (drawFitGraph(g, doc, &svg, why)) return svg;
  std::string family = graphFamily(g.templatePath);
  if (family.empty()) {
    *why = "the template has no drawing";
    return std::string();
  }
  const OutputTable* data = nullptr;
  for (int k : g.dataTables)
    if (k >= 0 && (size_t)k < doc.tables.size() && !doc.tables[(size_t)k].rows.empty()) {
      // The first table that has rows is the data; empty tables and indexes out of range are
      // passed over.
      data = &doc.tables[(size_t)k];
      break;
    }
  if (!data) {
    *why = "the graph has no data";
    return std::string();
  }
  if (family.rfind("effect-", 0) == 0) {
    // The fit table draws; the observation table of the panel, when there is one, adds its points.
    const OutputTable* fit = data;
    const OutputTable* obs = nullptr;
    for (int k : g.dataTables)
      if (k >= 0 && (size_t)k < doc.tables.size()) {
        const OutputTable& t = doc.tables[(size_t)k];
        // A table with this name takes over from the default wherever it stands in the list.
        // Without one the first filled table is drawn, and obs stays null when there are no
        // observations.
        if (sameName(t.name, "PhantomFit") && !t.rows.empty() && fit == data) fit = &t;
        if (sameName(t.name, "PhantomObs") && !t.rows.empty() && !obs) obs = &t;
      }
    return drawEffectPlot(g, *fit, obs, family, why);
  }
  // The part after the last dot in lower case, or the whole path when it has no dot. The
  // comparisons below must therefore be written in lower case.
  const std::string norvaLeaf = lower(g.templatePath.substr(g.templatePath.rfind('.') == std::string::npos ? 0 : g.templatePath.rfind('.') + 1));
  // The Tarnvel residual graphs are drawn as the Norva ones.
  if (g.templatePath.rfind("Anvo.Norva.", 0) == 0 || g.templatePath.rfind("Anvo.Tarnvel.Graphics.", 0) == 0) {
    if (norvaLeaf == "residualbypredicted") {
      int res = dynamicColumn(g, *data, "_RESIDUAL", nullptr), pred = dynamicColumn(g, *data, "_PREDICTED", nullptr);
      // When either column cannot be found, control falls through to the general tests below
      // instead of failing here.
      if (res >= 0 && pred >= 0) return drawXY(plainGraph(g, graphTitle(g)), project(*data, {pred, res}, false), "scatter", why);
    }
    if (norvaLeaf == "residualqq") return drawResidualQQ(g, *data, why);
    if (norvaLeaf == "residualhistogram") return drawResidualHistogram(g, *data, why);
    // A paneled graph is kept out, because this routine draws all rows as one set; it goes on to
    // the tests below.
    if (norvaLeaf == "residualpanel" && !g.paneled)
      return drawResidualPanel(g, *data, why,
                               g.templatePath.rfind("Anvo.Tarnvel.", 0) == 0 ? stepFitStatistics(g, doc) : nullptr);
    if (norvaLeaf == "residualboxplot") return drawResidualBox(g, *data, why);
    if (norvaLeaf == "boxplot" || norvaLeaf == "boxplot2") return drawLevelBoxes(g, *data, why);
    if (norvaLeaf == "boxplotblock") return drawLevelBoxes(g, *data, why, "SLevel");
    if (norvaLeaf.rfind("influence", 0) == 0 || norvaLeaf == "distanceplot" || norvaLeaf == "pressplot")
      return drawInfluence(g, *data, norvaLeaf, why);
  }
  if (norvaLeaf == "orplot") return drawOddsRatioPlot(g, *data, why);
  const std::string leafName = lower(g.templatePath.substr(g.templatePath.rfind('.') == std::string::npos ? 0 : g.templatePath.rfind('.') + 1));
  if (leafName == "distpanel" || leafName == "distplot") return drawDistPanel(g, *data, graphTitle(g), why);
  if (family == "box") return drawBoxes(g, *data, why);
  if (family == "bar") return drawBars(g, *data, false, why);
  if (family == "histogram") return drawBars(g, *data, true, why);
  std::string leaf = lower(g.templatePath.substr(g.templatePath.rfind('.') == std::string::npos ? 0 : g.templatePath.rfind('.') + 1));
  // These two are tested before the series family, so that their named columns are used instead of
  // guessed roles.
  if (leaf == "meanplot") return drawMeanPlot(g, *data, why);
  if (leaf == "controlplot" || leaf == "anomplot") return drawDecisionPlot(g, *data, why);
  if (family == "series" || family == "band") return drawXY(g, *data, family, why);
  // Reached after the box, bar, histogram and line families have returned, so the paneled flag has
  // no influence on those here.
  if (family == "panel" || g.paneled) return drawPanels(g, *data, why);
  return drawXY(g, *data, "scatter", why);
}

}  // namespace qor::host
