// A small SVG writer: the shapes the graph drawings need, nothing more.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace qor::host {

class SvgWriter {
 public:
  SvgWriter(double width, double height);
  void line(double x1, double y1, double x2, double y2, const char* stroke, double width = 1,
            bool dashed = false);
  void rect(double x, double y, double w, double h, const char* fill, const char* stroke);
  void circle(double cx, double cy, double r, const char* fill, const char* stroke);
  void polyline(const std::vector<std::pair<double, double>>& points, const char* stroke, double width = 1.5);
  void polygon(const std::vector<std::pair<double, double>>& points, const char* fill, double opacity);
  // anchor: "start", "middle" or "end"; rotate in degrees about the anchor point.
  void text(double x, double y, const std::string& s, const char* anchor = "middle", double size = 11,
            double rotate = 0);
  // Marks between begin and end form a group of that class (what they show:
  // "obs", "fit", "band-clm", "box", ...), which readers of the SVG select.
  void begin(const char* cls);
  void end();
  std::string str() const;

 private:
  double width_, height_;
  std::string body_;
};

// Text escaped for XML content and attributes.
std::string xmlEscape(const std::string& s);

}  // namespace qor::host
