/*
 * Turns a printf-like format and its arguments into narrow text, and keeps the rendered arguments
 * beside it. One pass over the format parses flags, width, precision and length, then takes the
 * argument its conversion calls for. Integers go through snprintf with a rebuilt directive,
 * floating values through formatDouble(), wide strings through the UTF-8 converter, and text
 * objects through a renderer that must be installed beforehand to show more than a placeholder.
 * Catalog messages get one more step, which settles a doubled closing period.
 */
#include "core/print_format.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "qor/hkchar.h"
#include "qor/status.h"
#include "core/utf8.h"

namespace qor::host {

namespace {
TextObjectRenderer gTextRenderer = nullptr;

// The width counts bytes and is a minimum: longer text is never cut, and the -1 that stands for no
// width adds nothing.
void pad(std::string& out, const std::string& s, int width, bool left) {
  int n = (int)s.size();
  if (width > n && !left) out.append((size_t)(width - n), ' ');
  out += s;
  if (width > n && left) out.append((size_t)(width - n), ' ');
}
}  // namespace

void setTextObjectRenderer(TextObjectRenderer renderer) { gTextRenderer = renderer; }

const char* messageKindPrefix(int kind) {
  switch (kind) {
    case 1: return "ERROR: ";
    case 2: return "WARNING: ";
    case 3: return "NOTE: ";
    default: return "";
  }
}

std::string formatDouble(char conv, const std::string& flags, int width, int precision, double v) {
  // Only a NaN differs from itself, and missing values are carried as NaNs. They leave here before
  // snprintf could print "nan"; the precision plays no part, but width and the "-" flag still
  // hold.
  if (v != v) {
    // Missing values print as their letter: ".", "._", ".A" ...
    char letter = qorMissingLetter(v);
    std::string s = letter == '.' ? "." : std::string(".") + letter;
    std::string out;
    pad(out, s, width, flags.find('-') != std::string::npos);
    return out;
  }
  // Precisions beyond what a double holds are bounded: at most 17 significant digits.
  if (precision >= 0) {
    if (conv == 'f' || conv == 'F') {
      int maxp = 17;
      if (v != 0 && std::isfinite(v)) {
        int e = (int)std::floor(std::log10(std::fabs(v)));
        // Counts the decimals that bring the total to 17 significant digits. For 123.456, e is 2
        // and maxp 14: three digits before the point and 14 after. For 0.002, e is -3 and maxp 19,
        // as two zeros after the point do not count. For 1e20 the result is negative and becomes
        // 0.
        maxp = 16 - e;
        if (maxp < 0) maxp = 0;
        if (maxp > 340) maxp = 340;
      }
      if (precision > maxp) precision = maxp;
    } else if (precision > 17) {
      precision = 17;
    }
  }
  std::string directive = "%" + flags;
  if (width >= 0) directive += std::to_string(width);
  if (precision >= 0) directive += "." + std::to_string(precision);
  directive += conv;
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, directive.c_str(), v);
  if (n < 0) return std::string();
  // snprintf returns the length it needed, not what it stored. A width of 600 returns 600, so the
  // second pass gets 601 bytes, with room for the NUL, which resize() then drops.
  if (n >= (int)sizeof buf) {
    std::string big((size_t)n + 1, '\0');
    std::snprintf(&big[0], big.size(), directive.c_str(), v);
    big.resize((size_t)n);
    return big;
  }
  return std::string(buf, (size_t)n);
}

// Appends to out, so a FormatOutput used again keeps its earlier text and arguments. A null format
// adds nothing.
void formatDialect(FormatOutput& out, const char* fmt, va_list ap) {
  va_list args;
  // Arguments are read from a copy, which leaves the caller's list where it was. Each way out of
  // the function has to end the copy: the return for a format that breaks off and the one at the
  // bottom.
  va_copy(args, ap);
  std::string& o = out.text;
  const char* p = fmt;
  while (p && *p) {
    if (*p != '%') {
      o += *p++;
      continue;
    }
    const char* start = p++;
    if (*p == '%') {
      o += '%';
      p++;
      continue;
    }
    std::string flags;
    while (*p && std::strchr("-+ #0", *p)) flags += *p++;
    int width = -1;
    bool starWidth = false;
    if (*p == '*') {
      starWidth = true;
      width = va_arg(args, int);
      p++;
    } else {
      while (*p >= '0' && *p <= '9') width = (width < 0 ? 0 : width * 10) + (*p++ - '0');
    }
    int precision = -1;
    bool starPrecision = false;
    if (*p == '.') {
      p++;
      precision = 0;
      if (*p == '*') {
        starPrecision = true;
        precision = va_arg(args, int);
        p++;
      } else {
        while (*p >= '0' && *p <= '9') precision = precision * 10 + (*p++ - '0');
      }
    }
    std::string len;
    // %1z %2z %3z are the message-kind directive, whatever follows them; any
    // other 'z' is a length only in front of an integer conversion.
    while (*p && std::strchr("hlLqjzt", *p)) {
      // So "%3zu" prints the note prefix and then a plain "u", while "%5zu" takes z as a length
      // and prints an unsigned integer.
      if (*p == 'z' && (!(p[1] && std::strchr("diouxX", p[1])) ||
                        (width >= 1 && width <= 3 && !starWidth && precision < 0 && flags.empty())))
        break;
      len += *p++;
    }
    char conv = *p ? *p++ : 0;
    bool left = flags.find('-') != std::string::npos;
    std::string piece;
    switch (conv) {
      case 'd':
      case 'i': {
        long long v;
        if (len == "ll" || len == "l" || len == "q" || len == "j" || len == "z" || len == "t")
          v = va_arg(args, long long);
        else
          v = va_arg(args, int);
        // Short types arrive promoted to int, so they are cut back here: %hhd given 300 prints 44.
        if (len == "h") v = (short)v;
        if (len == "hh") v = (signed char)v;
        // The value is a long long by now whatever its length was, so the rebuilt directive must
        // say "lld" to match what snprintf reads.
        std::string directive = "%" + flags + (width >= 0 ? std::to_string(width) : "") +
                           (precision >= 0 ? "." + std::to_string(precision) : "") + "lld";
        char buf[64];
        std::snprintf(buf, sizeof buf, directive.c_str(), v);
        piece = buf;
        break;
      }
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        unsigned long long v;
        if (len == "ll" || len == "l" || len == "q" || len == "j" || len == "z" || len == "t")
          v = va_arg(args, unsigned long long);
        else
          v = va_arg(args, unsigned int);
        if (len == "h") v = (unsigned short)v;
        if (len == "hh") v = (unsigned char)v;
        std::string directive = "%" + flags + (width >= 0 ? std::to_string(width) : "") +
                           (precision >= 0 ? "." + std::to_string(precision) : "") + "ll" + conv;
        char buf[64];
        std::snprintf(buf, sizeof buf, directive.c_str(), v);
        piece = buf;
        break;
      }
      case 'p': {
        // A pointer as 0x followed by hex digits (0x0 for null), in the field width.
        void* v = va_arg(args, void*);
        char buf[32];
        std::snprintf(buf, sizeof buf, "0x%llx", (unsigned long long)(uintptr_t)v);
        pad(piece, buf, width, left);
        break;
      }
      case 'c': {
        int c = va_arg(args, int);
        pad(piece, std::string(1, (char)c), width, left);
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A': {
        // A long double has to be fetched as one to keep the argument list in step; it is then
        // narrowed to double, the only type formatDouble() takes.
        double v = len == "L" ? (double)va_arg(args, long double) : va_arg(args, double);
        piece = formatDouble(conv, flags, width, precision, v);
        break;
      }
      case 's': {
        if (len == "l") {  // wide string
          const HKChar* w = va_arg(args, const HKChar*);
          std::string s = w ? utf8FromWide(w, precision) : "(null)";
          pad(piece, s, width, left);
          break;
        }
        // The star changes the meaning: %10s pads terminated text to 10 bytes, while %*s with 10
        // reads 10 bytes, embedded NULs included, and does not pad. A negative count gives empty
        // text.
        if (starWidth) {
          // Counted text: exactly width bytes.
          const char* s = va_arg(args, const char*);
          int n = width < 0 ? 0 : width;
          piece.assign(s ? s : "", s ? (size_t)n : 0);
          break;
        }
        const char* s = va_arg(args, const char*);
        // With a precision the text need not be terminated: read no further.
        std::string t = !s ? "(null)" : precision >= 0 ? std::string(s, strnlen(s, (size_t)precision)) : s;
        pad(piece, t, width, left);
        break;
      }
      case 'b':
      case 'v': {
        const char* s = va_arg(args, const char*);
        int n = width < 0 ? 0 : width;
        std::string t(s ? s : "", s ? (size_t)n : 0);
        if (conv == 'b')
          while (!t.empty() && t.back() == ' ') t.pop_back();
        piece = t;
        break;
      }
      case 'S': {
        const HKChar* w = va_arg(args, const HKChar*);
        piece = w ? utf8FromWide(w, starPrecision || precision >= 0 ? precision : -1) : "(null)";
        break;
      }
      case 'z':
        // %1z %2z %3z: prefix by message kind; width holds the kind.
        piece = messageKindPrefix(width);
        break;
      case 'n':
        piece = "\n";
        break;
      case 'w':
        break;
      case 'k': {
        const void* obj = va_arg(args, const void*);
        piece = gTextRenderer ? gTextRenderer(obj) : std::string("<text>");
        break;
      }
      case 0:
        // The format ended inside a directive, so what there is of it, from its "%", is printed as
        // text.
        o.append(start);
        va_end(args);
        return;
      default:
        // Unknown directive: print it as written.
        piece.assign(start, (size_t)(p - start));
        // The continue skips the recording below, so an unknown directive leaves no entry in
        // out.args. A star width or precision in it has still used up its int.
        o += piece;
        continue;
    }
    // These three print without taking an argument; recording them would shift the positions of
    // the real arguments in the list.
    if (conv != 'n' && conv != 'z' && conv != 'w') out.args.push_back(piece);
    o += piece;
  }
  va_end(args);
}

void endMessageText(const char* format, std::string* text) {
  size_t n = format ? std::strlen(format) : 0;
  // The format must end in exactly one period, so a format ending in "..." is left alone. With
  // "cannot be opened: %s." and the argument "No such file.", the text ends in "file.." and loses
  // one period.
  bool closingPeriod = n >= 2 && format[n - 1] == '.' && format[n - 2] != '.';
  std::string& t = *text;
  if (closingPeriod && t.size() >= 2 && t[t.size() - 1] == '.' && t[t.size() - 2] == '.') t.pop_back();
}

void formatMessage(FormatOutput& out, const char* format, va_list ap) {
  formatDialect(out, format, ap);
  endMessageText(format, &out.text);
}

std::string formatDialectString(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  FormatOutput out;
  formatDialect(out, format, ap);
  va_end(ap);
  return out.text;
}

}  // namespace qor::host
