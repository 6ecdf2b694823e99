/*
 * Builds an SVG document as text: each drawing call appends finished markup to one shared body
 * string, and str() wraps that body in a root element with the size given to the constructor.
 * Marks keep the order of the calls, so later ones paint over earlier ones. Each begin needs its
 * own end, because the two just write the opening and closing tag of a group. Text content is
 * escaped here, while colours, anchors and class names go in as given and must already be valid
 * inside an attribute.
 */
#include "output/svg_writer.h"

#include <cstdio>

namespace qor::host {

namespace {
// Fixed notation with two decimals, so 12.3456 is written as 12.35.
std::string num(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", v);
  return b;
}
}  // namespace

std::string xmlEscape(const std::string& s) {
  std::string r;
  for (char c : s) {
    switch (c) {
      case '&': r += "&amp;"; break;
      case '<': r += "&lt;"; break;
      case '>': r += "&gt;"; break;
      case '"': r += "&quot;"; break;
      case '\'': r += "&#39;"; break;
      default: r += c;
    }
  }
  return r;
}

SvgWriter::SvgWriter(double width, double height) : width_(width), height_(height) {}

void SvgWriter::line(double x1, double y1, double x2, double y2, const char* stroke, double width, bool dashed) {
  body_ += "<line x1=\"" + num(x1) + "\" y1=\"" + num(y1) + "\" x2=\"" + num(x2) + "\" y2=\"" + num(y2) +
           "\" stroke=\"" + stroke + "\" stroke-width=\"" + num(width) + "\"" +
           (dashed ? " stroke-dasharray=\"4 3\"" : "") + "/>\n";
}

void SvgWriter::rect(double x, double y, double w, double h, const char* fill, const char* stroke) {
  body_ += "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(w) + "\" height=\"" + num(h) +
           "\" fill=\"" + fill + "\" stroke=\"" + stroke + "\"/>\n";
}

void SvgWriter::circle(double cx, double cy, double r, const char* fill, const char* stroke) {
  body_ += "<circle cx=\"" + num(cx) + "\" cy=\"" + num(cy) + "\" r=\"" + num(r) + "\" fill=\"" + fill +
           "\" stroke=\"" + stroke + "\"/>\n";
}

void SvgWriter::polyline(const std::vector<std::pair<double, double>>& pts, const char* stroke, double width) {
  // No points, no element: an empty series leaves no trace in the drawing.
  if (pts.empty()) return;
  body_ += "<polyline fill=\"none\" stroke=\"" + std::string(stroke) + "\" stroke-width=\"" + num(width) + "\" points=\"";
  for (const auto& p : pts) body_ += num(p.first) + "," + num(p.second) + " ";
  body_ += "\"/>\n";
}

void SvgWriter::polygon(const std::vector<std::pair<double, double>>& pts, const char* fill, double opacity) {
  if (pts.empty()) return;
  body_ += "<polygon fill=\"" + std::string(fill) + "\" fill-opacity=\"" + num(opacity) + "\" stroke=\"none\" points=\"";
  for (const auto& p : pts) body_ += num(p.first) + "," + num(p.second) + " ";
  body_ += "\"/>\n";
}

void SvgWriter::text(double x, double y, const std::string& s, const char* anchor, double size, double rotate) {
  body_ += "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\" font-size=\"" + num(size) + "\" text-anchor=\"" + anchor + "\"";
  // The pivot is the text's own x and y, so turning a label leaves its anchor point in place.
  if (rotate != 0) body_ += " transform=\"rotate(" + num(rotate) + " " + num(x) + " " + num(y) + ")\"";
  body_ += ">" + xmlEscape(s) + "</text>\n";
}

void SvgWriter::begin(const char* cls) { body_ += std::string("<g class=\"") + cls + "\">\n"; }
void SvgWriter::end() { body_ += "</g>\n"; }

// Leaves the body untouched, so drawing may go on after a call. The viewBox repeats the size,
// which makes one drawing unit one pixel at natural scale.
std::string SvgWriter::str() const {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(width_) + "\" height=\"" + num(height_) +
         "\" viewBox=\"0 0 " + num(width_) + " " + num(height_) + "\" font-family=\"sans-serif\">\n" + body_ +
         "</svg>\n";
}

}  // namespace qor::host
