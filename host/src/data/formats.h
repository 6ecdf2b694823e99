// Formats of the host: BEST w., w.d, $w., PERCENT w.d, DATETIME w. Formatted
// values decide class-level identity, so every routine here is a pure function
// of its arguments (no locale, no state).
#pragma once
#include <cstddef>
#include <string>

namespace qor::host {

struct FormatSpec {
  std::string name;      // upper case, "" for w.d; "$" for the plain character format
  int width = 0;         // 0 = the format's default
  int decimals = 0;
  bool hasWidth = false;
  bool hasDecimals = false;
  bool character() const { return !name.empty() && name[0] == '$'; }
};

// Parses "BEST12.", "8.2", "$10.", "PERCENT6.", "best.", "F8.3". False when the
// text is not a format reference or names a format the host does not have.
bool parseFormat(const char* text, size_t length, FormatSpec* fmtSpec);
inline bool parseFormat(const std::string& text, FormatSpec* fmtSpec) {
  return parseFormat(text.data(), text.size(), fmtSpec);
}
// Splits a format text into name, width and decimals without checking the name.
bool splitFormat(const char* text, size_t length, std::string* name, int* width,
                 int* decimals, bool* hasWidth, bool* hasDecimals);

// The width used when none is given, and the valid range.
int formatDefaultWidth(const FormatSpec& fmtSpec);
int formatEffectiveWidth(const FormatSpec& fmtSpec);

// The widths and decimals a format name accepts ("" or "F" for w.d, upper
// case) and its defaults; false for a name the host does not have.
struct FormatLimits {
  int minWidth, maxWidth, defaultWidth;
  int minDecimals, maxDecimals, defaultDecimals;
};
bool formatLimits(const std::string& name, FormatLimits* limits);

// "BEST12.", "8.2", "$10.": the display text of a format.
std::string showFormat(const FormatSpec& fmtSpec);

// The formatted value, exactly the format's width, right-aligned for numeric
// formats and left-aligned (blank-padded, truncated) for character formats.
std::string formatNumber(const FormatSpec& fmtSpec, double value);
std::string formatText(const FormatSpec& fmtSpec, const char* text, size_t length);

// BEST w. of a value (right-aligned in w).
std::string formatBest(double value, int width);

// The default numeric format of the host: BEST12.
FormatSpec defaultNumericFormat();

}  // namespace qor::host
