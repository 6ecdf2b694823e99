/*
 * Turns data ranges into readable axes and draws the fixed parts of a plot as SVG: frame, ticks,
 * level labels, legend, inset and a grid of finished cells. Control runs from a data range through
 * a rounded step to tick positions, and the drawing code then maps those through the frame's px
 * and py to page coordinates. Tick labels take their decimals from the axis step, so step and
 * ticks must come from the same range and interval count. Nothing is kept between calls; drawing
 * appends to the writer the caller passes, and each group begun is ended before returning.
 */
#include "output/plot_frame.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qor::host {

// Exactly eight entries, so an index must be kept within 0..7.
const char* const kPlotColors[8] = {"#1f4e79", "#c0392b", "#2e7d32", "#8e6c00",
                                    "#6a1b9a", "#00838f", "#d35400", "#7f8c8d"};

// Blends blue to white over the lower half and white to red over the upper half: 0 gives #285abe,
// 0.5 gives #ffffff and 1 gives #ff4132. Values outside 0..1 take the nearest end colour.
std::string rampColor(double f) {
  f = std::min(1.0, std::max(0.0, f));
  int r, g, b;
  if (f < 0.5) {
    const double u = f / 0.5;
    r = (int)(40 + u * 215), g = (int)(90 + u * 165), b = (int)(190 + u * 65);
  } else {
    const double u = (f - 0.5) / 0.5;
    r = 255, g = (int)(255 - u * 190), b = (int)(255 - u * 205);
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", r, g, b);
  return buf;
}

// Inverse of the standard normal distribution function by rational approximations, one for the
// centre and one for the tails. p must lie strictly between 0 and 1.
double normalQuantile(double p) {
  static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                             1.383577518672690e+02, -3.066479806614716e+01, 2.506628277459239e+00};
  static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                             6.680131188771972e+01, -1.328068155288572e+01};
  static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                             -2.549732539343734e+00, 4.374664141464968e+00, 2.938163982698783e+00};
  static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                             3.754408661907416e+00};
  if (p < 0.02425) {
    const double q = std::sqrt(-2 * std::log(p));
    return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
  }
  // The upper tail mirrors the lower one, so the call recurses once with a small p.
  if (p > 1 - 0.02425) return -normalQuantile(1 - p);
  const double q = p - 0.5, r = q * q;
  return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
         (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1);
}

// Rounds the raw step up to 1, 2, 2.5, 5 or 10 times a power of ten. For 0..7 in 5 intervals raw
// is 1.4 and the step is 2.
double prettyStep(double lo, double hi, int intervals) {
  double span = hi - lo;
  // An empty range still needs a positive step, because log10 of zero is not finite; the size of
  // lo stands in, or 1 when lo is 0.
  if (!(span > 0) || !std::isfinite(span)) span = std::fabs(lo) > 0 ? std::fabs(lo) : 1;
  const double raw = span / std::max(1, intervals);
  const double mag = std::pow(10.0, std::floor(std::log10(raw)));
  // The tolerance keeps a raw step that rounding left a hair above a candidate from jumping to the
  // next one.
  for (double m : {1.0, 2.0, 2.5, 5.0})
    if (m * mag >= raw * (1 - 1e-9)) return m * mag;
  return 10 * mag;
}

// With outward the ticks enclose the range, otherwise they stay inside it. Reversed, NaN or
// infinite limits give no ticks.
std::vector<double> prettyTicks(double lo, double hi, int intervals, bool outward) {
  std::vector<double> out;
  if (!(lo <= hi) || !std::isfinite(lo) || !std::isfinite(hi)) return out;
  const double step = prettyStep(lo, hi, intervals);
  const double eps = step * 1e-9;
  double first = outward ? std::floor((lo + eps) / step) : std::ceil((lo - eps) / step);
  double last = outward ? std::ceil((hi - eps) / step) : std::floor((hi + eps) / step);
  // A single value gets a tick on each side: 5 in 5 intervals has step 1 and yields 4, 5, 6.
  if (lo == hi && outward) first = std::floor(lo / step) - 1, last = first + 2;
  for (double k = first; k <= last && out.size() < 60; k += 1) {
    double v = k * step;  // a multiple, not a running sum: no drift
    if (std::fabs(v) < eps) v = 0;
    out.push_back(v);
  }
  return out;
}

std::string tickLabel(double v, double step) {
  int decimals = 0;
  // Step 0.2 needs one decimal. Step 0.25 also gets one here, and the next line adds the second
  // because 2.5 is not whole.
  if (step > 0 && step < 1) decimals = (int)std::ceil(-std::log10(step) - 1e-9);
  if (step > 0 && std::fmod(step * std::pow(10.0, decimals), 1.0) > 1e-6) decimals++;  // 2.5 x 10^k
  char b[48];
  if (std::fabs(v) >= 1e7 || (v != 0 && std::fabs(v) < 1e-5)) std::snprintf(b, sizeof b, "%.3g", v);
  else std::snprintf(b, sizeof b, "%.*f", std::min(decimals, 10), v);
  std::string s = b;
  if (s == "-0") s = "0";
  return s;
}

PlotAxis numericAxis(double lo, double hi) {
  PlotAxis a;
  if (!(lo <= hi) || !std::isfinite(lo) || !std::isfinite(hi)) lo = 0, hi = 1;
  // Equal limits are widened so the axis has a width: 5 becomes 4.5..5.5, and 0 becomes -1..1.
  if (lo == hi) lo -= lo == 0 ? 1 : std::fabs(lo) * 0.1, hi += hi == 0 ? 1 : std::fabs(hi) * 0.1;
  // Padding keeps extreme points off the frame. For 0..100 the axis is -4..104 with step 25, and
  // the ticks fall at 0, 25, 50, 75 and 100.
  const double pad = (hi - lo) * 0.04;
  a.lo = lo - pad, a.hi = hi + pad;
  a.step = prettyStep(a.lo, a.hi, 5);
  a.ticks = prettyTicks(a.lo, a.hi, 5, false);
  return a;
}

namespace {
// An estimate of 0.6 of the font size per byte, since no font metrics are at hand; multi-byte
// characters count as wider.
double textWidth(const std::string& t, double size) { return 0.6 * size * (double)t.size(); }
}  // namespace

void drawPlotFrame(SvgWriter& s, const PlotFrame& f, const std::string& title, const std::string& xLabel,
                   const std::string& yLabel) {
  s.rect(f.left, f.top, f.width, f.height, "none", "#444");
  s.begin("tick-y");
  for (double v : f.y.ticks) {
    const double y = f.py(v);
    s.line(f.left, y, f.right(), y, "#ececec");
    s.line(f.left - 4, y, f.left, y, "#444");
    s.text(f.left - 6, y + 4, tickLabel(v, f.y.step), "end", 10);
  }
  s.end();
  s.begin("tick-x");
  for (double v : f.x.ticks) {
    const double x = f.px(v);
    s.line(x, f.bottom(), x, f.bottom() + 4, "#444");
    s.text(x, f.bottom() + 16, tickLabel(v, f.x.step), "middle", 10);
  }
  s.end();
  if (!title.empty()) s.text(f.left + f.width / 2, f.top - 14, title, "middle", 13);
  if (!xLabel.empty()) s.text(f.left + f.width / 2, f.bottom() + 36, xLabel, "middle", 11);
  if (!yLabel.empty()) s.text(f.left - 44, f.top + f.height / 2, yLabel, "middle", 11, -90);
}

// Returns the depth the labels take below the frame, so the caller can place what follows. Levels
// should come in axis order, as only neighbours are compared for spacing.
double drawLevelAxis(SvgWriter& s, const PlotFrame& f, const std::vector<std::pair<double, std::string>>& levels) {
  if (levels.empty()) return 0;
  double spacing = f.width;
  for (size_t i = 1; i < levels.size(); ++i)
    spacing = std::min(spacing, std::fabs(f.px(levels[i].first) - f.px(levels[i - 1].first)));
  double widest = 0;
  for (const auto& l : levels) widest = std::max(widest, textWidth(l.second, 10));
  const bool turn = widest + 4 > spacing;
  // Turned labels need about a line's height each: a label closer than that
  // to the last one shown is left out.
  s.begin("level-x");
  double last = -HUGE_VAL;
  for (const auto& l : levels) {
    const double x = f.px(l.first);
    s.line(x, f.bottom(), x, f.bottom() + 4, "#444");
    // The tick is already drawn, so a level without a label still shows its place.
    if (turn && std::fabs(x - last) < 12) continue;
    last = x;
    if (turn) s.text(x + 3, f.bottom() + 12, l.second, "end", 10, -40);
    else s.text(x, f.bottom() + 16, l.second, "middle", 10);
  }
  s.end();
  // 0.65 is about the sine of the 40 degree turn: a widest label of 60 gives 16 + 39 = 55.
  return turn ? 16 + 0.65 * widest : 20;
}

void drawLevelAxisY(SvgWriter& s, const PlotFrame& f, const std::vector<std::pair<double, std::string>>& levels) {
  if (levels.empty()) return;
  // Labels closer than a line to the last one shown are left out.
  s.begin("level-y");
  double last = -HUGE_VAL;
  for (const auto& l : levels) {
    const double y = f.py(l.first);
    s.line(f.left - 4, y, f.left, y, "#444");
    if (std::fabs(y - last) < 11) continue;
    last = y;
    s.text(f.left - 6, y + 4, l.second, "end", 10);
  }
  s.end();
}

// y is the baseline of the title; the first entry sits 20 below it, or 16 below y without a title.
void drawLegend(SvgWriter& s, double x, double y, const std::string& title, const std::vector<LegendEntry>& entries) {
  s.begin("legend");
  if (!title.empty()) {
    s.text(x, y, title, "start", 11);
    y += 4;
  }
  for (const LegendEntry& e : entries) {
    y += 16;
    if (e.kind == LegendEntry::Band) s.rect(x, y - 9, 16, 10, e.color.c_str(), "none");
    else if (e.kind == LegendEntry::Marker) s.circle(x + 8, y - 4, 3.5, "none", e.color.c_str());
    else s.line(x, y - 4, x + 16, y - 4, e.color.c_str(), 2);
    s.text(x + 21, y, e.label, "start", 10);
  }
  s.end();
}

void drawInset(SvgWriter& s, double x, double y, const std::vector<std::pair<std::string, std::string>>& lines) {
  if (lines.empty()) return;
  double nameW = 0, valueW = 0;
  for (const auto& l : lines) nameW = std::max(nameW, textWidth(l.first, 10)), valueW = std::max(valueW, textWidth(l.second, 10));
  s.begin("inset");
  // The 18 is three gaps of 6: before the names, between the columns and after the values.
  s.rect(x, y, nameW + valueW + 18, 14.0 * (double)lines.size() + 8, "#ffffff", "#999");
  double ly = y + 15;
  for (const auto& l : lines) {
    s.text(x + 6, ly, l.first, "start", 10);
    s.text(x + nameW + valueW + 12, ly, l.second, "end", 10);
    ly += 14;
  }
  s.end();
}

std::string panelOf(const std::string& title, const std::vector<std::string>& cells, int columns, double cellWidth,
                    double cellHeight) {
  if (cells.empty()) return std::string();
  columns = std::max(1, std::min(columns, (int)cells.size()));
  // Rounds up, so 5 cells in 2 columns take 3 rows.
  const int rows = ((int)cells.size() + columns - 1) / columns;
  std::string body;
  for (size_t i = 0; i < cells.size(); ++i) {
    char pos[96];
    // The 26 leaves a strip above the first row for the title, and the outer height includes it
    // too.
    std::snprintf(pos, sizeof pos, "<g class=\"cell\" transform=\"translate(%.0f,%.0f)\">\n",
                  (double)(i % (size_t)columns) * cellWidth, (double)(i / (size_t)columns) * cellHeight + 26);
    body += pos + cells[i] + "</g>\n";
  }
  SvgWriter outer(columns * cellWidth, rows * cellHeight + 26);
  outer.text(columns * cellWidth / 2, 18, title, "middle", 14);
  const std::string frame = outer.str();
  // The closing tag is cut off and put back after the cells, so that they land inside the outer
  // drawing.
  return frame.substr(0, frame.rfind("</svg>")) + body + "</svg>\n";
}

}  // namespace qor::host
