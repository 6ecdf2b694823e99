/*
 * Reads format references into FormatSpec values and turns numbers and text into padded display
 * text. parseFormat lets splitFormat cut the reference apart, then checks and normalizes the
 * pieces; formatNumber picks a routine by the resulting name. The fixed, percent and BEST routines
 * expand the double into a Decimal, round that digit string and lay it out, so no rounding is left
 * to printf. Text too wide for its field becomes BEST output or stars, depending on the format.
 */
#include "data/formats.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qor/status.h"

namespace qor::host {
namespace {

// A positive decimal value 0.d1d2d3... x 10^exp; digits without leading or
// trailing zeros; empty digits = zero. Built from the exact binary value so
// rounding is decided on the true digits, half away from zero.
struct Decimal {
  // 12.5 is held as digits "125" with exp 2, and 0.05 as digits "5" with exp -1.
  std::string digits;
  int exp = 0;
};

Decimal exactDecimal(double magnitude) {
  Decimal d;
  if (magnitude == 0) return d;
  char buf[80];
  // Prints one digit, a point and 40 more digits, so 12.5 starts "1.25" and ends "e+01". The point
  // is skipped, and the exponent grows by one because a Decimal has its point before the first
  // digit.
  std::snprintf(buf, sizeof buf, "%.40e", magnitude);
  d.digits.push_back(buf[0]);
  const char* p = buf + 2;
  while (*p && *p != 'e') d.digits.push_back(*p++);
  d.exp = std::atoi(p + 1) + 1;
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

// Keeps n significant digits (n may be 0 or negative).
Decimal roundSignificant(const Decimal& v, int n) {
  if (n >= (int)v.digits.size()) return v;
  Decimal r;
  // With n negative the value is less than a tenth of the last kept position, so it rounds to
  // zero: 0.004 at one decimal gives n = -1.
  if (n < 0) return r;
  // For n = 0 the first digit decides alone: 0.06 at one decimal keeps no digits, rounds up and
  // becomes 0.1 through the carry branch below.
  bool up = v.digits[n] >= '5';
  r.digits = v.digits.substr(0, n);
  r.exp = v.exp;
  if (up) {
    // The carry runs left through nines. 9.96 to two digits turns "99" into "00", gets a leading 1
    // and exp 2, and is trimmed to "1", which is 10.
    int i = n - 1;
    while (i >= 0 && r.digits[i] == '9') r.digits[i--] = '0';
    if (i >= 0) {
      r.digits[i]++;
    } else {
      r.digits.insert(r.digits.begin(), '1');
      r.exp++;
    }
  }
  while (!r.digits.empty() && r.digits.back() == '0') r.digits.pop_back();
  if (r.digits.empty()) r.exp = 0;
  return r;
}

// Fixed notation with exactly `decimals` decimals (trimmed of trailing zeros
// when trim is set). A value that rounds to zero loses its sign.
std::string fixedText(bool negative, const Decimal& v, int decimals, bool trim, int* shownDigits) {
  // exp counts the digits before the point, so exp + decimals is the number of digits to keep:
  // 12.346 with two decimals keeps four and gives 12.35.
  Decimal r = roundSignificant(v, v.exp + decimals);
  if (shownDigits) *shownDigits = (int)r.digits.size();
  std::string intPart, frac;
  if (r.digits.empty()) {
    intPart = "0";
  } else {
    // Positions past the stored digits are trimmed zeros: 100 is "1" with exp 3, and the loop
    // restores both.
    for (int i = 0; i < r.exp; i++) intPart.push_back(i < (int)r.digits.size() ? r.digits[i] : '0');
    if (intPart.empty()) intPart = "0";
  }
  for (int k = 0; k < decimals; k++) {
    // A negative index is a zero between the point and the first digit: 0.05 has exp -1, so the
    // first decimal is 0 and the second is the 5.
    int i = r.exp + k;  // digit index of decimal position k+1
    frac.push_back(i >= 0 && i < (int)r.digits.size() ? r.digits[i] : '0');
  }
  if (trim) {
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
  }
  std::string s;
  if (negative && !r.digits.empty()) s.push_back('-');
  s += intPart;
  if (!frac.empty()) s += "." + frac;
  return s;
}

// Scientific notation with `mantissaDigits` significant digits: "1.2345E-7", "1E14".
std::string scientificText(bool negative, const Decimal& v, int mantissaDigits, int* shownDigits) {
  Decimal r = roundSignificant(v, mantissaDigits);
  if (shownDigits) *shownDigits = (int)r.digits.size();
  if (r.digits.empty()) return "0";
  std::string s;
  if (negative) s.push_back('-');
  s.push_back(r.digits[0]);
  if (r.digits.size() > 1) s += "." + r.digits.substr(1);
  // Scientific notation puts the point after the first digit, hence one less than exp.
  s += "E" + std::to_string(r.exp - 1);
  return s;
}

std::string rightAlign(const std::string& s, int width) {
  if ((int)s.size() >= width) return s;
  return std::string(width - s.size(), ' ') + s;
}

std::string stars(int width) { return std::string(width > 0 ? width : 1, '*'); }

// The text of a missing value in a numeric format: ".", "_", "A".. "Z".
std::string missingText(double value) {
  char c = qorMissingLetter(value);
  return std::string(1, c);
}

bool isKnownName(const std::string& n) {
  return n.empty() || n == "BEST" || n == "F" || n == "PERCENT" || n == "DATETIME" ||
         n == "$" || n == "$CHAR";
}

constexpr int kBestDigits = 15;  // significant digits BEST shows at most
constexpr int kMaxWidth = 32767;

}  // namespace

// The outputs are written on success alone, so a caller's variables survive a failed split. The
// period is mandatory and must be followed by nothing but digits: "BEST12" and "8.2 " both fail.
bool splitFormat(const char* text, size_t length, std::string* name, int* width, int* decimals,
                 bool* hasWidth, bool* hasDecimals) {
  size_t i = 0;
  std::string n;
  if (i < length && text[i] == '$') n.push_back(text[i++]);
  while (i < length && (std::isalpha((unsigned char)text[i]) || text[i] == '_')) {
    n.push_back((char)std::toupper((unsigned char)text[i++]));
  }
  int w = 0, d = 0;
  bool hw = false, hd = false;
  while (i < length && std::isdigit((unsigned char)text[i])) {
    // Tested before the multiplication so that a long run of digits cannot overflow w.
    if (w > kMaxWidth) return false;
    w = w * 10 + (text[i++] - '0');
    hw = true;
  }
  if (i >= length || text[i] != '.') return false;
  i++;
  while (i < length && std::isdigit((unsigned char)text[i])) {
    if (d > 99) return false;
    d = d * 10 + (text[i++] - '0');
    hd = true;
  }
  if (i != length) return false;
  *name = n;
  *width = w;
  *decimals = d;
  if (hasWidth) *hasWidth = hw;
  if (hasDecimals) *hasDecimals = hd;
  return true;
}

bool parseFormat(const char* text, size_t length, FormatSpec* fmtSpec) {
  FormatSpec s;
  if (!splitFormat(text, length, &s.name, &s.width, &s.decimals, &s.hasWidth, &s.hasDecimals))
    return false;
  if (!isKnownName(s.name)) return false;
  // Aliases are folded into one name here, so the formatting routines need to know just "$" and
  // the empty name.
  if (s.name == "$CHAR") s.name = "$";
  // Must run before "F" is cleared below: "F." is accepted and takes the default width, while a
  // bare "." is refused.
  if (s.name.empty() && !s.hasWidth) return false;  // "." alone is not a format
  if (s.name == "F") s.name.clear();
  if (s.hasWidth && s.width < 1) return false;
  if (s.character() && s.hasDecimals) return false;
  if (s.name == "BEST" && s.hasWidth && s.width > 32) return false;
  // Leaves room for the point: 8.7 is accepted, 8.8 is not. Without a width there is nothing to
  // compare with.
  if (s.hasDecimals && s.hasWidth && s.decimals >= s.width && !s.character()) return false;
  *fmtSpec = s;
  return true;
}

int formatDefaultWidth(const FormatSpec& fmtSpec) {
  if (fmtSpec.name == "BEST" || fmtSpec.name.empty()) return 12;
  if (fmtSpec.name == "PERCENT") return 6;
  if (fmtSpec.name == "DATETIME") return 16;
  return 0;  // character: the value's length
}

bool formatLimits(const std::string& name, FormatLimits* limits) {
  if (!isKnownName(name)) return false;
  FormatSpec f;
  // formatDefaultWidth knows the folded names; "F" passed as it stands would get width 0.
  f.name = name == "F" ? std::string() : name == "$CHAR" ? std::string("$") : name;
  // The ranges are those the parser accepts; decimals only where shown.
  const bool decimals = f.name.empty() || f.name == "PERCENT";
  *limits = FormatLimits{1, f.name == "BEST" ? 32 : kMaxWidth, formatDefaultWidth(f),
                         0, decimals ? 99 : 0, 0};
  return true;
}

int formatEffectiveWidth(const FormatSpec& fmtSpec) {
  return fmtSpec.hasWidth ? fmtSpec.width : formatDefaultWidth(fmtSpec);
}

std::string showFormat(const FormatSpec& fmtSpec) {
  std::string s = fmtSpec.name;
  if (fmtSpec.hasWidth) s += std::to_string(fmtSpec.width);
  s += ".";
  // Zero decimals are dropped, so 8.0 is shown as "8.".
  if (fmtSpec.hasDecimals && fmtSpec.decimals > 0) s += std::to_string(fmtSpec.decimals);
  return s;
}

FormatSpec defaultNumericFormat() {
  FormatSpec s;
  s.name = "BEST";
  s.width = 12;
  s.hasWidth = true;
  return s;
}

std::string formatBest(double value, int width) {
  if (width < 1) width = 1;
  if (qorIsMissing(value)) return rightAlign(missingText(value), width);
  if (value == 0) return rightAlign("0", width);
  // A whole number of at most 15 digits that fits is its own digits: class
  // values of every row of a data pass come this way.
  if (std::fabs(value) < 1e15 && value == std::trunc(value)) {
    char digits[24];
    const int n = std::snprintf(digits, sizeof digits, "%lld", (long long)value);
    // A whole number that is too wide goes on to the search below: 123456 in width 4 ends as "
    // 1E5".
    if (n <= width) return rightAlign(digits, width);
  }
  bool negative = std::signbit(value);
  // Fifteen digits hide binary noise: 0.1 + 0.2 shows as 0.3.
  Decimal v = roundSignificant(exactDecimal(std::fabs(value)), kBestDigits);
  int nd = (int)v.digits.size();

  std::string fixed;
  int fixedDigits = 0;
  // Starts with the decimals the value really has and gives up one per round. fixedDigits belongs
  // to the kept text because the loop stops at the first fit.
  for (int d = nd - v.exp > 0 ? nd - v.exp : 0; d >= 0; d--) {
    std::string s = fixedText(negative, v, d, true, &fixedDigits);
    if ((int)s.size() <= width) {
      fixed = s;
      break;
    }
  }
  std::string sci;
  int sciDigits = 0;
  for (int p = nd; p >= 1; p--) {
    std::string s = scientificText(negative, v, p, &sciDigits);
    if ((int)s.size() <= width) {
      sci = s;
      break;
    }
  }
  // A fixed text rounded down to "0" shows no digit and does not count: 0.0004 in width 3 gives
  // stars, not 0. In the test below, exp -3 is 0.0001, still fixed; 0.00001 has exp -4 and becomes
  // 1E-5.
  bool fixedShows = !fixed.empty() && fixedDigits > 0;
  // Fixed notation unless it shows fewer digits, or the value is below 1E-4.
  if (fixedShows && (sci.empty() || (fixedDigits >= sciDigits && v.exp > -4)))
    return rightAlign(fixed, width);
  if (!sci.empty()) return rightAlign(sci, width);
  if (fixedShows) return rightAlign(fixed, width);
  return stars(width);
}

namespace {

std::string formatFixed(double value, int width, int decimals) {
  if (qorIsMissing(value)) return rightAlign(missingText(value), width);
  bool negative = std::signbit(value);
  std::string s = fixedText(negative, exactDecimal(std::fabs(value)), decimals, false, nullptr);
  // Gives up decimals rather than the value: 12345.678 as 6.2 needs eight characters, so BEST
  // returns " 12346".
  if ((int)s.size() > width) return formatBest(value, width);
  return rightAlign(s, width);
}

std::string formatPercent(double value, int width, int decimals) {
  if (qorIsMissing(value)) return rightAlign(missingText(value), width);
  double p = value * 100.0;
  bool negative = std::signbit(p);
  std::string s = fixedText(negative, exactDecimal(std::fabs(p)), decimals, false, nullptr) + "%";
  if ((int)s.size() > width) return stars(width);
  return rightAlign(s, width);
}

// Seconds since 1 January 1960 as ddMONyyyy:hh:mm:ss (width >= 18) or
// ddMONyy:hh:mm:ss (width 16 or 17).
std::string formatDatetime(double value, int width) {
  if (qorIsMissing(value)) return rightAlign(missingText(value), width);
  // The magnitude limit keeps the conversion to int64_t and the year's cast to int in range.
  if (width < 16 || !std::isfinite(value) || std::fabs(value) > 1e13) return stars(width);
  double secs = std::floor(value);
  int64_t total = (int64_t)secs;
  int64_t days = total / 86400;
  int64_t rem = total % 86400;
  // Integer division truncates toward zero, so times before 1960 are moved to the previous day: -1
  // second becomes day -1, 23:59:59.
  if (rem < 0) {
    rem += 86400;
    days--;
  }
  // Civil date from days since 1960-01-01 (days since 1970 + 3653).
  int64_t z = days - 3653 + 719468;
  // Counts in 400-year eras of 146097 days, with years starting on 1 March so that a leap day
  // comes last. Day 0 gives era 4, year 359 of the era, day 306, hence 1 January.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year:
  // 1959 becomes 1960.
  if (m <= 2) y++;
  static const char* kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                  "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  char buf[64];
  if (width >= 18)
    std::snprintf(buf, sizeof buf, "%02d%s%04d:%02d:%02d:%02d", (int)d, kMonths[m - 1], (int)y,
                  (int)(rem / 3600), (int)(rem / 60 % 60), (int)(rem % 60));
  else
    std::snprintf(buf, sizeof buf, "%02d%s%02d:%02d:%02d:%02d", (int)d, kMonths[m - 1],
                  (int)(((y % 100) + 100) % 100), (int)(rem / 3600), (int)(rem / 60 % 60),
                  (int)(rem % 60));
  return rightAlign(buf, width);
}

}  // namespace

std::string formatNumber(const FormatSpec& fmtSpec, double value) {
  int width = formatEffectiveWidth(fmtSpec);
  // A character format, or one with no usable width, still shows a number, as BEST12.
  if (fmtSpec.character() || width < 1) return formatBest(value, 12);
  if (fmtSpec.name == "BEST") return formatBest(value, width);
  if (fmtSpec.name == "PERCENT") return formatPercent(value, width, fmtSpec.decimals);
  if (fmtSpec.name == "DATETIME") return formatDatetime(value, width);
  return formatFixed(value, width, fmtSpec.decimals);
}

std::string formatText(const FormatSpec& fmtSpec, const char* text, size_t length) {
  int width = fmtSpec.hasWidth ? fmtSpec.width : (int)length;
  std::string s(text, length);
  if ((int)s.size() > width) {
    size_t cut = (size_t)width;
    // Never split a UTF-8 sequence.
    while (cut > 0 && ((unsigned char)s[cut] & 0xC0) == 0x80) cut--;
    s.resize(cut);
  }
  // Widths count bytes. A cut moved back to a character boundary leaves a gap, which is filled
  // with blanks here.
  if ((int)s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

}  // namespace qor::host
