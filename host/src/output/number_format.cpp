// Number formats of the listing, and the host's field formatter xpfs.
#include "output/number_format.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qor/status.h"
#include "core/host_services.h"

namespace qor::host {

namespace {
std::string missingText(double v) {
  char letter = qorMissingLetter(v);
  return letter == '.' ? "." : std::string(".") + letter;
}

std::string rightAlign(const std::string& s, int width) {
  if (width <= 0 || (int)s.size() >= width) return s;
  return std::string((size_t)(width - (int)s.size()), ' ') + s;
}

std::string stars(int width) { return std::string((size_t)(width > 0 ? width : 1), '*'); }

std::string fixed(double v, int decimals) {
  char buf[400];
  // to_chars writes what printf's "%.*f" writes, without parsing a format.
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  std::string s;
  if (r.ec == std::errc()) {
    s.assign(buf, r.ptr);
  } else {
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    s = buf;
  }
  if (s == "-0" || s.find_first_not_of("-0.") == std::string::npos) {
    // A negative value that rounds to zero shows as zero.
    if (!s.empty() && s[0] == '-') s.erase(0, 1);
  }
  return s;
}
}  // namespace

void splitFormat(const std::string& fmtSpec, std::string* name, int* width, int* decimals) {
  size_t i = 0;
  std::string n;
  while (i < fmtSpec.size() && (std::isalpha((unsigned char)fmtSpec[i]) || fmtSpec[i] == '$' || fmtSpec[i] == '_'))
    n += (char)std::toupper((unsigned char)fmtSpec[i++]);
  int w = 0, d = -1;
  while (i < fmtSpec.size() && std::isdigit((unsigned char)fmtSpec[i])) w = w * 10 + (fmtSpec[i++] - '0');
  if (i < fmtSpec.size() && fmtSpec[i] == '.') {
    ++i;
    if (i < fmtSpec.size() && std::isdigit((unsigned char)fmtSpec[i])) {
      d = 0;
      while (i < fmtSpec.size() && std::isdigit((unsigned char)fmtSpec[i])) d = d * 10 + (fmtSpec[i++] - '0');
    }
  }
  *name = n;
  *width = w;
  *decimals = d;
}

std::string bestFit(double v, int width) {
  if (width < 1) width = 1;
  if (v != v) return missingText(v);
  if (!std::isfinite(v)) return v > 0 ? "Inf" : "-Inf";
  if (v == 0) return "0";
  double a = std::fabs(v);
  int neg = v < 0 ? 1 : 0;
  // Integers that fit show without decimals.
  if (a < 1e15 && v == std::floor(v)) {
    std::string s = fixed(v, 0);
    if ((int)s.size() <= width) return s;
  }
  int intDigits = a >= 1 ? (int)std::floor(std::log10(a)) + 1 : 1;
  // Fixed notation while it keeps at least a few significant digits.
  if (intDigits + neg <= width && (a >= 1e-4 || width - neg - 2 >= 6)) {
    int room = width - neg - intDigits - 1;
    int sig = a >= 1 ? intDigits + (room > 0 ? room : 0) : 0;
    if (room > 0) {
      if (sig > 15) room -= sig - 15;
      if (a < 1) {
        // Significant digits start after the leading zeros.
        int lead = (int)std::floor(-std::log10(a));
        if (room > lead + 15) room = lead + 15;
      }
      if (room < 0) room = 0;
      std::string s = fixed(v, room);
      if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
      }
      if (a < 1 && (int)s.size() > width && s.compare(neg, 2, "0.") == 0) s.erase((size_t)neg, 1);
      if ((int)s.size() <= width && s.find_first_not_of("-0.") != std::string::npos) return s;
    } else {
      std::string s = fixed(v, 0);
      if ((int)s.size() <= width) return s;
    }
  }
  // Scientific notation, compact exponent ("1.2346E8"), with as many digits as fit.
  for (int p = width - neg - 3; p >= 0; --p) {
    if (p > 16) continue;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*E", p, v);
    char* e = std::strchr(buf, 'E');
    if (!e) continue;
    std::string s = std::string(buf, (size_t)(e - buf)) + "E" + std::to_string(std::atoi(e + 1));
    if ((int)s.size() <= width) return s;
  }
  return stars(width);
}

std::string formatNumber(double v, const std::string& format, int width, int decimals) {
  if (width <= 0) {
    std::string name;
    int fw = 0, fd = -1;
    splitFormat(format, &name, &fw, &fd);
    width = fw > 0 ? fw : 12;
  }
  return rightAlign(formatNumberUnpadded(v, format, width, decimals), width);
}

std::string formatNumberUnpadded(double v, const std::string& format, int width, int decimals) {
  std::string name;
  int fw = 0, fd = -1;
  splitFormat(format, &name, &fw, &fd);
  if (width <= 0) width = fw > 0 ? fw : 12;
  if (decimals < 0 && fd >= 0) decimals = fd;
  if (decimals == 99 || decimals == 98) decimals = -1;
  if (v != v) return missingText(v);
  std::string s;
  if (name == "PVALUE") {
    int d = decimals >= 0 ? decimals : (width > 2 ? width - 2 : 1);
    double limit = std::pow(10.0, -d);
    if (v < limit) s = "<" + fixed(limit, d).substr(1);  // "<.0001"
    else s = fixed(v, d);
    if ((int)s.size() > width && s.size() > 1 && s[0] == '0' && s[1] == '.') s.erase(0, 1);
  } else if (name == "PERCENT") {
    int d = decimals >= 0 ? decimals : 0;
    s = fixed(v * 100, d) + "%";
  } else if (name == "E") {
    int p = width - 6 - (v < 0 ? 1 : 0);
    if (decimals >= 0) p = decimals;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*E", p < 0 ? 0 : p, v);
    s = buf;
  } else if ((name.empty() || name == "BEST" || name == "F" || name == "D" || name == "W") && decimals >= 0) {
    s = fixed(v, decimals);
    if ((int)s.size() > width) s = bestFit(v, width);
  } else {
    s = bestFit(v, width);
  }
  if ((int)s.size() > width) return stars(width);
  return s;
}

}  // namespace qor::host

// xpfs: a number in a field of |width| characters; decimals 99 = best fit; a
// negative width left-justifies.
int64_t qorh_xpfs(int32_t width, int32_t decimals, char* field, double value) {
  using namespace qor::host;
  if (!field || width == 0) return 0;
  bool left = width < 0;
  int w = left ? -width : width;
  if (w > 4096) w = 4096;
  std::string s = formatNumber(value, "", w, decimals);
  if (left) {
    size_t p = s.find_first_not_of(' ');
    s = p == std::string::npos ? std::string() : s.substr(p);
    s.resize((size_t)w, ' ');
  }
  std::memcpy(field, s.data(), (size_t)w);
  return w;
}
