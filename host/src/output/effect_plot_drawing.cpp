// Drawings of the effect plots from their fit table and dynamics: the fit
// with its bands, a curve and band per group with a legend, interaction
// points with limit bars, boxes per level, contour cells and mosaic tiles
// with colour legends, and panels of these by the _PLOTBY and _AT columns.
#include "output/effect_plot_drawing.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

#include "output/number_format.h"
#include "output/plot_frame.h"
#include "output/svg_writer.h"

namespace qor::host {

namespace {

const char* kGroupColors[] = {"#1f4e79", "#c0392b", "#2e7d32", "#8e6c00", "#6a1b9a", "#00838f", "#d35400", "#7f8c8d"};

// Colours repeat after the last one, so the ninth group looks like the first.
const char* groupColor(size_t i) { return kGroupColors[i % (sizeof kGroupColors / sizeof *kGroupColors)]; }

// On false *v is left as it was, so callers may read it only after true or when they set it
// beforehand. Text, missing and infinite cells give false.
bool number(const OutputCell& c, double* v) {
  if (c.kind == OutputCell::Integer) {
    *v = (double)c.integer;
    return true;
  }
  if (c.kind == OutputCell::Number && c.number == c.number && std::isfinite(c.number)) {
    *v = c.number;
    return true;
  }
  return false;
}

// Serves both as grouping key and as label. Trailing blanks go, so a level padded to a fixed width
// falls into the same group as the unpadded one.
std::string text(const OutputCell& c) {
  std::string s = c.kind == OutputCell::Text ? c.text : c.kind == OutputCell::Integer ? std::to_string(c.integer)
                                                                                     : bestFit(c.number, 10);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

std::string dynText(const OutputGraph& g, const char* name) {
  const DynamicVar* d = g.dynamic(name);
  return d ? d->value.display() : std::string();
}

// A number written as text is not parsed here; it gives the fallback, as an absent or missing one
// does.
double dynNumber(const OutputGraph& g, const char* name, double fallback) {
  const DynamicVar* d = g.dynamic(name);
  if (!d) return fallback;
  if (d->value.kind == DynamicValue::Integer) return (double)d->value.integer;
  if (d->value.kind == DynamicValue::Number && std::isfinite(d->value.number)) return d->value.number;
  return fallback;
}

// The column a dynamic names, else the fallback column, else -1.
int col(const OutputGraph& g, const OutputTable& t, const char* dyn, const char* fallback) {
  const DynamicVar* d = g.dynamic(dyn);
  if (d && d->value.kind == DynamicValue::Text) {
    // A name the table does not have is passed over in favour of the fallback, too. A null
    // fallback marks an optional column, and callers test for -1.
    const int c = t.columnIndex(d->value.text);
    if (c >= 0) return c;
  }
  return fallback ? t.columnIndex(fallback) : -1;
}

// Starts inverted, so the first value sets both ends and ok() is false until then.
struct Range {
  double lo = HUGE_VAL, hi = -HUGE_VAL;
  void in(double v) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  bool ok() const { return lo <= hi; }
};

// The plot area in SVG units with the data ranges mapped onto it. y is turned round because SVG
// counts downwards: for a range of 0 to 10 the value 10 lands at 34 and 0 at 304. A range without
// extent puts its value in the middle instead of dividing by 0.
struct Box {
  double left = 64, top = 34, width = 420, height = 270;
  Range x, y;
  double px(double v) const { return left + (x.hi > x.lo ? (v - x.lo) / (x.hi - x.lo) : 0.5) * width; }
  double py(double v) const { return top + height - (y.hi > y.lo ? (v - y.lo) / (y.hi - y.lo) : 0.5) * height; }
};

void widen(Range* r) {
  if (!r->ok()) r->lo = 0, r->hi = 1;
  // Runs before the padding, which would be 0 for a single value: 5 to 5 becomes 4.5 to 5.5 and
  // then 4.46 to 5.54.
  if (r->lo == r->hi) r->lo -= 0.5, r->hi += 0.5;
  const double pad = (r->hi - r->lo) * 0.04;
  r->lo -= pad;
  r->hi += pad;
}

void frame(SvgWriter& s, const Box& b, const std::string& title, const std::string& xl, const std::string& yl,
           bool xTicks) {
  s.rect(b.left, b.top, b.width, b.height, "none", "#444");
  const double ys = prettyStep(b.y.lo, b.y.hi, 5), xs = prettyStep(b.x.lo, b.x.hi, 5);
  s.begin("tick-y");
  for (double v : prettyTicks(b.y.lo, b.y.hi, 5, false)) {
    s.line(b.left - 4, b.py(v), b.left, b.py(v), "#444");
    s.text(b.left - 6, b.py(v) + 4, tickLabel(v, ys), "end", 10);
  }
  s.end();
  s.begin("tick-x");
  // Level and mosaic plots pass false and write their own labels under the frame, as their x
  // positions are no data values.
  if (xTicks)
    for (double v : prettyTicks(b.x.lo, b.x.hi, 5, false)) {
      s.line(b.px(v), b.top + b.height, b.px(v), b.top + b.height + 4, "#444");
      s.text(b.px(v), b.top + b.height + 16, tickLabel(v, xs), "middle", 10);
    }
  s.end();
  if (!title.empty()) s.text(b.left + b.width / 2, 20, title, "middle", 13);
  if (!xl.empty()) s.text(b.left + b.width / 2, b.top + b.height + 34, xl, "middle", 11);
  if (!yl.empty()) s.text(16, b.top + b.height / 2, yl, "middle", 11, -90);
}

// Rows grouped by a text column in order of first appearance (one group
// without the column).
std::vector<std::pair<std::string, std::vector<size_t>>> groups(const OutputTable& t, int c) {
  std::vector<std::pair<std::string, std::vector<size_t>>> out;
  std::map<std::string, size_t> at;
  for (size_t r = 0; r < t.rows.size(); r++) {
    // Without a column, or in a row too short to have it, the key is empty, so c = -1 gathers the
    // rows in a single group.
    const std::string key = c >= 0 && (size_t)c < t.rows[r].size() ? text(t.rows[r][(size_t)c]) : std::string();
    auto it = at.find(key);
    if (it == at.end()) {
      // The map holds the group's index in out, taken before the push; the vector keeps the order
      // of appearance, which the map alone would lose.
      at[key] = out.size();
      out.push_back({key, {}});
      it = at.find(key);
    }
    out[it->second].second.push_back(r);
  }
  return out;
}

void legend(SvgWriter& s, const Box& b, const std::string& title,
            const std::vector<std::pair<std::string, std::vector<size_t>>>& gs) {
  double x = b.left + b.width + 12, y = b.top + 8;
  if (!title.empty()) s.text(x, y, title, "start", 11);
  // Colours go by the index in gs, the same one the drawing loops use, so the legend matches as
  // long as both get the same list.
  for (size_t i = 0; i < gs.size(); i++) {
    y += 16;
    s.rect(x, y - 9, 12, 10, groupColor(i), "none");
    s.text(x + 16, y, gs[i].first, "start", 10);
  }
}

// Blue to white to red, for a value within [lo, hi].
std::string ramp(double v, double lo, double hi) { return rampColor(hi > lo ? (v - lo) / (hi - lo) : 0.5); }

void colorLegend(SvgWriter& s, const Box& b, double lo, double hi, const std::string& title) {
  const double x = b.left + b.width + 16, h = b.height / 10;
  for (int k = 0; k < 10; k++) {
    // Each band takes the colour at its middle, highest on top: from 0 to 10 the first band shows
    // 9.5 and the last 0.5.
    const double v = hi - (hi - lo) * (k + 0.5) / 10;
    s.rect(x, b.top + k * h, 14, h, ramp(v, lo, hi).c_str(), "none");
  }
  s.text(x + 18, b.top + 8, bestFit(hi, 7), "start", 10);
  s.text(x + 18, b.top + b.height, bestFit(lo, 7), "start", 10);
  if (!title.empty()) s.text(x, b.top - 6, title, "start", 10);
}

// Order of choice: "_TITLE", label, name. Panels build on this: drawEffectPlot removes "_TITLE"
// and puts the part's key in the label.
std::string title(const OutputGraph& g) {
  std::string t = dynText(g, "_TITLE");
  return t.empty() ? (g.label.empty() ? g.name : g.label) : t;
}

// FIT and SLICEFIT: a band from the limit columns under each curve.
std::string drawCurves(const OutputGraph& g, const OutputTable& t, bool grouped, std::string* why,
                       const OutputTable* obs) {
  const int xc = col(g, t, "_XVAR", "_XCONT1"), yc = col(g, t, "_YVAR", "_PREDICTED");
  if (xc < 0 || yc < 0) {
    *why = "the fit table has no X or predicted column";
    return std::string();
  }
  // Limit columns have no fallback; a band is drawn only if the dynamics name both of its sides.
  const int lclm = col(g, t, "_LCLM", nullptr), uclm = col(g, t, "_UCLM", nullptr);
  const int lcl = col(g, t, "_LCL", nullptr), ucl = col(g, t, "_UCL", nullptr);
  // Grouping takes both the caller's consent and a nonzero "_doGroup"; otherwise gc is -1 and the
  // rows form one curve.
  const int gc = grouped && dynNumber(g, "_doGroup", 0) != 0 ? col(g, t, "_GROUP", "_GROUP") : -1;
  Box b;
  for (const auto& row : t.rows) {
    double v;
    if (number(row[(size_t)xc], &v)) b.x.in(v);
    // The limits count towards the y range, so the bands stay inside the frame and not just the
    // curve.
    for (int c : {yc, lclm, uclm, lcl, ucl})
      if (c >= 0 && number(row[(size_t)c], &v)) b.y.in(v);
  }
  // The observations, at their jittered place when they have one.
  std::vector<std::pair<double, double>> points;
  if (obs) {
    // Each coordinate falls back to its plain column on its own, so one can be jittered and the
    // other not.
    int ox = obs->columnIndex("_X_OBS1_JITTER"), oy = obs->columnIndex("_Y_OBS_JITTER");
    if (ox < 0) ox = obs->columnIndex("_X_OBS1");
    if (oy < 0) oy = obs->columnIndex("_Y_OBS");
    for (const auto& row : obs->rows) {
      double x, y;
      if (ox >= 0 && oy >= 0 && number(row[(size_t)ox], &x) && number(row[(size_t)oy], &y)) {
        points.push_back({x, y});
        b.x.in(x);
        b.y.in(y);
      }
    }
  }
  // Comes after the observations have been counted in. Only y is padded; x keeps its exact range,
  // so the curves run to the sides of the frame.
  widen(&b.y);
  if (!b.x.ok()) b.x.lo = 0, b.x.hi = 1;
  const auto gs = groups(t, gc);
  // The frame ends at 64 + 420 = 484 and the legend starts at 496, hence the wider drawing when
  // there are groups.
  SvgWriter s(gc >= 0 ? 600 : 520, 360);
  frame(s, b, title(g), dynText(g, "_XLABEL"), dynText(g, "_YLABEL"), true);
  for (size_t i = 0; i < gs.size(); i++) {
    const char* color = groupColor(i);
    // The "_LCL"/"_UCL" band goes first and fainter, so that the "_LCLM"/"_UCLM" band and then the
    // curve lie visibly on top of it.
    for (auto limits : {std::make_pair(lcl, ucl), std::make_pair(lclm, uclm)}) {
      if (limits.first < 0 || limits.second < 0) continue;
      std::vector<std::pair<double, double>> upper, lower;
      for (size_t r : gs[i].second) {
        double x, lo, hi;
        if (number(t.rows[r][(size_t)xc], &x) && number(t.rows[r][(size_t)limits.first], &lo) &&
            number(t.rows[r][(size_t)limits.second], &hi)) {
          lower.push_back({b.px(x), b.py(lo)});
          upper.push_back({b.px(x), b.py(hi)});
        }
      }
      // Turns the two edges into one outline: along the lower limits and back along the upper
      // ones. For two points that is lo1, lo2, hi2, hi1; without the reversal the outline would
      // cross itself.
      std::reverse(upper.begin(), upper.end());
      lower.insert(lower.end(), upper.begin(), upper.end());
      s.polygon(lower, color, limits.first == lcl ? 0.12 : 0.25);
    }
    std::vector<std::pair<double, double>> pts;
    for (size_t r : gs[i].second) {
      double x, y;
      if (number(t.rows[r][(size_t)xc], &x) && number(t.rows[r][(size_t)yc], &y)) pts.push_back({b.px(x), b.py(y)});
    }
    // Points are joined in row order, since nothing sorts them by x; a row without a usable value
    // is left out and its neighbours are joined directly.
    s.polyline(pts, color, 2);
  }
  // Drawn after the bands and curves and without a fill, so the observations cover little of them.
  for (const auto& p : points) s.circle(b.px(p.first), b.py(p.second), 2.5, "none", "#555555");
  if (gc >= 0) legend(s, b, dynText(g, "_LEGENDTITLE"), gs);
  return s.str();
}

// INTERACTION and BOX: one position per X level, groups side by side.
std::string drawLevels(const OutputGraph& g, const OutputTable& t, bool boxes, std::string* why) {
  const int xc = col(g, t, "_XVAR", "_XCLAS"), yc = col(g, t, "_YVAR", "_PREDICTED");
  if (xc < 0 || yc < 0) {
    *why = "the fit table has no X level or predicted column";
    return std::string();
  }
  const int lo = col(g, t, "_LCLM", nullptr), hi = col(g, t, "_UCLM", nullptr);
  const int gc = dynNumber(g, "_doGroup", 0) != 0 ? col(g, t, "_GROUP", "_GROUP") : -1;
  // The same rows are grouped twice, by level and by group; the two maps below turn a key back
  // into its index.
  const auto xs = groups(t, xc), gs = groups(t, gc);
  std::map<std::string, size_t> xAt, gAt;
  for (size_t i = 0; i < xs.size(); i++) xAt[xs[i].first] = i;
  for (size_t i = 0; i < gs.size(); i++) gAt[gs[i].first] = i;
  Box b;
  // Levels sit at 0, 1, 2 and so on with half a step of room at each side: three levels span -0.5
  // to 2.5.
  b.x.lo = -0.5, b.x.hi = xs.size() - 0.5;
  for (const auto& row : t.rows) {
    double v;
    for (int c : {yc, lo, hi})
      if (c >= 0 && number(row[(size_t)c], &v)) b.y.in(v);
  }
  widen(&b.y);
  SvgWriter s(gc >= 0 ? 600 : 520, 360);
  frame(s, b, title(g), dynText(g, "_XLABEL"), dynText(g, "_YLABEL"), false);
  for (size_t i = 0; i < xs.size(); i++) s.text(b.px((double)i), b.top + b.height + 16, xs[i].first, "middle", 10);
  const double n = gs.size() > 0 ? (double)gs.size() : 1;
  const double cluster = dynNumber(g, "_CLUSTERWIDTH", gs.size() > 1 ? 0.5 : 0);
  auto xOf = [&](size_t xi, size_t gi) {
    // Spreads the groups evenly about the level: three groups with a cluster width of 0.5 shift by
    // -0.25, 0 and 0.25. A single group stays centred, which also avoids dividing by n - 1 = 0.
    const double shift = n > 1 ? cluster * ((double)gi / (n - 1) - 0.5) : 0;
    return (double)xi + shift;
  };
  // Any "_CONNECT" other than 1 turns the lines off; when it is not given they are drawn.
  const bool connect = !boxes && dynNumber(g, "_CONNECT", 1) == 1;
  for (size_t gi = 0; gi < gs.size(); gi++) {
    const char* color = groupColor(gi);
    std::vector<std::pair<double, double>> path;
    for (size_t r : gs[gi].second) {
      const auto& row = t.rows[r];
      double y;
      if (!number(row[(size_t)yc], &y)) continue;
      // The key must come from text(), as in groups(); a differently formatted one would make the
      // map add a new entry with index 0 and put the point on the first level.
      const double x = b.px(xOf(xAt[text(row[(size_t)xc])], gi));
      double l, u;
      // l and u are set only when lim is true, so the code below reads them under that test alone.
      const bool lim = lo >= 0 && hi >= 0 && number(row[(size_t)lo], &l) && number(row[(size_t)hi], &u);
      if (boxes) {
        // With three levels and two groups a level is 420 / 3 = 140 wide and a box reaches 140 *
        // 0.3 / 2 = 21 to each side. At the default cluster width the centres are 70 apart, so the
        // boxes stay clear of each other.
        const double half = b.width / xs.size() * 0.3 / n;
        // Without usable limits the box becomes a band of 12 units around the predicted value.
        const double top = lim ? b.py(u) : b.py(y) - 6, bottom = lim ? b.py(l) : b.py(y) + 6;
        s.rect(x - half, top, 2 * half, bottom - top, "#dde6f0", color);
        s.line(x - half, b.py(y), x + half, b.py(y), color, 2);
      } else {
        if (lim) s.line(x, b.py(l), x, b.py(u), color, 1.5);
        s.circle(x, b.py(y), 4, color, color);
        path.push_back({x, b.py(y)});
      }
    }
    if (connect && path.size() > 1) s.polyline(path, color, 1.5);
  }
  if (gc >= 0) legend(s, b, dynText(g, "_LEGENDTITLE"), gs);
  return s.str();
}

// CONTOUR: a grid of cells coloured by _ZVAR, with a colour legend.
std::string drawContour(const OutputGraph& g, const OutputTable& t, std::string* why) {
  const int xc = col(g, t, "_XVAR1", "_XCONT1"), yc = col(g, t, "_XVAR2", "_XCONT2");
  const int zc = col(g, t, "_ZVAR", "_PREDICTED");
  if (xc < 0 || yc < 0 || zc < 0) {
    *why = "the fit table has no X, Y or response column";
    return std::string();
  }
  std::vector<double> xv, yv;
  Range z;
  Box b;
  for (const auto& row : t.rows) {
    double x, y, v;
    if (number(row[(size_t)zc], &v)) z.in(v);
    if (number(row[(size_t)xc], &x) && number(row[(size_t)yc], &y)) {
      xv.push_back(x), yv.push_back(y);
      b.x.in(x), b.y.in(y);
    }
  }
  if (xv.empty() || !z.ok()) {
    *why = "the fit table has no grid points";
    return std::string();
  }
  // Takes its vector by value because it sorts and shortens it. Values count as the same only if
  // exactly equal.
  auto distinct = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v.size();
  };
  const size_t nx = std::max<size_t>(1, distinct(xv)), ny = std::max<size_t>(1, distinct(yv));
  // Takes the grid as evenly spaced: 11 values from 0 to 10 give a step of 1. A single value has
  // no spacing and gets 1.
  const double dx = nx > 1 ? (b.x.hi - b.x.lo) / (nx - 1) : 1, dy = ny > 1 ? (b.y.hi - b.y.lo) / (ny - 1) : 1;
  // Half a step more on each side, so the cells at the border, which are centred on their points,
  // fit in whole: 0 to 10 becomes -0.5 to 10.5.
  b.x.lo -= dx / 2, b.x.hi += dx / 2, b.y.lo -= dy / 2, b.y.hi += dy / 2;
  SvgWriter s(560, 360);
  frame(s, b, title(g), dynText(g, "_XLABEL1"), dynText(g, "_XLABEL2"), true);
  const double w = b.width / nx, h = b.height / ny;
  for (const auto& row : t.rows) {
    double x, y, v;
    if (!number(row[(size_t)xc], &x) || !number(row[(size_t)yc], &y) || !number(row[(size_t)zc], &v)) continue;
    // Neighbouring cells touch because w and h are the frame divided by the same counts that set
    // the step.
    s.rect(b.px(x) - w / 2, b.py(y) - h / 2, w, h, ramp(v, z.lo, z.hi).c_str(), "none");
  }
  colorLegend(s, b, z.lo, z.hi, dynText(g, "_LEGENDTITLE"));
  return s.str();
}

// MOSAIC: columns per X level sized by their counts, tiles per second level.
std::string drawMosaic(const OutputGraph& g, const OutputTable& t, std::string* why) {
  const int xc = col(g, t, "_XVAR", "_XCLAS"), yc = col(g, t, "_YVAR", "_YCLAS");
  const int cc = col(g, t, "_COUNT", "_WEIGHT"), zc = col(g, t, "_ZVAR", "_PREDICTED");
  if (xc < 0 || zc < 0) {
    *why = "the fit table has no X level or colour column";
    return std::string();
  }
  const auto xs = groups(t, xc);
  Range z;
  double total = 0;
  std::vector<double> colTotals(xs.size(), 0);
  for (size_t i = 0; i < xs.size(); i++)
    for (size_t r : xs[i].second) {
      // Without a count column each row counts as 1; a row whose count is missing adds 0. The
      // drawing loop below repeats this rule and must stay the same, or the tiles no longer fill
      // their column.
      double c = 1, v;
      if (cc >= 0 && !number(t.rows[r][(size_t)cc], &c)) c = 0;
      colTotals[i] += c;
      total += c;
      if (number(t.rows[r][(size_t)zc], &v)) z.in(v);
    }
  if (total <= 0 || !z.ok()) {
    *why = "the fit table has no counts";
    return std::string();
  }
  Box b;
  b.x.lo = 0, b.x.hi = 1, b.y.lo = 0, b.y.hi = 1;
  SvgWriter s(560, 360);
  frame(s, b, title(g), dynText(g, "_XLABEL"), dynText(g, "_YLABEL"), false);
  double x0 = 0;
  for (size_t i = 0; i < xs.size(); i++) {
    // Widths are shares of the grand total, heights shares of the column: with totals of 30 and 10
    // the columns are 0.75 and 0.25 wide, and a count of 6 in the first makes a tile 0.2 high.
    const double wx = colTotals[i] / total;
    double y0 = 0;
    for (size_t r : xs[i].second) {
      double c = 1, v = 0;
      if (cc >= 0 && !number(t.rows[r][(size_t)cc], &c)) c = 0;
      // A column whose counts sum to 0 has no tiles, which keeps the next line from dividing by 0;
      // its label is still written.
      if (colTotals[i] <= 0) continue;
      const double hy = c / colTotals[i];
      const bool has = number(t.rows[r][(size_t)zc], &v);
      // y0 + hy is the tile's upper edge, as py turns the axis round and a rectangle is placed by
      // its top left corner. A tile without a colour value is grey.
      s.rect(b.px(x0), b.py(y0 + hy), wx * b.width, hy * b.height, has ? ramp(v, z.lo, z.hi).c_str() : "#eeeeee", "#ffffff");
      // The second level's names are written once, level with the tiles of the first column; in
      // other columns the same level can lie at another height.
      if (yc >= 0 && i == 0) s.text(b.left - 6, b.py(y0 + hy / 2), text(t.rows[r][(size_t)yc]), "end", 10);
      y0 += hy;
    }
    s.text(b.px(x0 + wx / 2), b.top + b.height + 16, xs[i].first, "middle", 10);
    x0 += wx;
  }
  colorLegend(s, b, z.lo, z.hi, dynText(g, "_LEGENDTITLE"));
  return s.str();
}

// Picks the drawing by family name, without the "-panel" ending, which drawEffectPlot has removed.
// The observations go to the two curve families only.
std::string drawOne(const OutputGraph& g, const OutputTable& t, const std::string& family, std::string* why,
                    const OutputTable* obs = nullptr) {
  if (family == "effect-fit") return drawCurves(g, t, false, why, obs);
  if (family == "effect-slicefit") return drawCurves(g, t, true, why, obs);
  if (family == "effect-interaction") return drawLevels(g, t, false, why);
  if (family == "effect-box") return drawLevels(g, t, true, why);
  if (family == "effect-contour") return drawContour(g, t, why);
  if (family == "effect-mosaic") return drawMosaic(g, t, why);
  *why = "the template has no drawing";
  return std::string();
}

}  // namespace

std::string drawEffectPlot(const OutputGraph& g, const OutputTable& t, const OutputTable* obs, const std::string& family,
                           std::string* why) {
  std::string kind = family;
  // The size test keeps compare from starting before the string and leaves at least one character:
  // "effect-fit-panel" becomes "effect-fit".
  const bool paneled = kind.size() > 6 && kind.compare(kind.size() - 6, 6, "-panel") == 0;
  if (paneled) kind.resize(kind.size() - 6);
  // A panel or matrix: one plot per value of the _PLOTBY and _AT columns.
  const int pc = t.columnIndex("_PLOTBY"), ac = t.columnIndex("_AT");
  // A panel family whose table has neither column is drawn as a single plot.
  if (!paneled || (pc < 0 && ac < 0)) return drawOne(g, t, kind, why, obs);
  std::vector<std::pair<std::string, OutputTable>> parts;
  std::map<std::string, size_t> at;
  for (const auto& row : t.rows) {
    std::string key;
    if (pc >= 0) key += text(row[(size_t)pc]);
    // With both columns the key joins their texts with a blank; it separates the parts and becomes
    // the heading of each.
    if (ac >= 0) key += (key.empty() ? "" : " ") + text(row[(size_t)ac]);
    auto it = at.find(key);
    if (it == at.end()) {
      at[key] = parts.size();
      // The copy keeps columns and dynamics, so column lookups work in the part as in the full
      // table; only the rows are refilled.
      OutputTable part = t;
      part.rows.clear();
      parts.push_back({key, part});
      it = at.find(key);
    }
    parts[it->second].second.rows.push_back(row);
  }
  const double w = 600, h = 370;
  // One part gets one column and more get two unless "_NCOLS" says otherwise. The lower bound of 1
  // protects the divisions by cols below.
  const int cols = (int)std::max(1.0, dynNumber(g, "_NCOLS", parts.size() < 3 ? (double)parts.size() : 2.0));
  std::string body;
  int drawn = 0;
  for (auto& p : parts) {
    // Works on a copy because the outer title below still needs the "_TITLE" of g; without it in
    // pg, title() falls back to the label set here.
    OutputGraph pg = g;
    pg.dynamics.erase(std::remove_if(pg.dynamics.begin(), pg.dynamics.end(),
                                     [](const DynamicVar& d) { return sameName(d.name, "_TITLE"); }),
                      pg.dynamics.end());
    pg.label = p.first;
    std::string svg = drawOne(pg, p.second, kind, why);
    // A part that cannot be drawn leaves no gap, as places are counted by drawn. If none succeeds,
    // why holds the last part's reason.
    if (svg.empty()) continue;
    char pos[80];
    std::snprintf(pos, sizeof pos, "<g transform=\"translate(%.0f,%.0f)\">\n", (drawn % cols) * w,
                  (drawn / cols) * h + 24);
    body += pos + svg + "</g>\n";
    drawn++;
  }
  if (drawn == 0) return std::string();
  // Rounds up: 5 plots in 2 columns take 3 rows.
  const int rows = (drawn + cols - 1) / cols;
  // Fewer plots than columns make the drawing narrower instead of leaving empty places at the
  // right.
  SvgWriter outer(std::min(drawn, cols) * w, rows * h + 24);
  outer.text(std::min(drawn, cols) * w / 2, 16, title(g), "middle", 13);
  const std::string f = outer.str();
  // Reopens the outer drawing at its last closing tag, so the parts become nested drawings inside
  // it.
  return f.substr(0, f.rfind("</svg>")) + body + "</svg>\n";
}

}  // namespace qor::host
