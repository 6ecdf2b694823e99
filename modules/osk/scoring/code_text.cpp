// The text routines of the scoring program: statements built item by item on
// the current line and broken between items where the line would overflow,
// indentation of blocks, string literals (doubled quotes, hexadecimal
// literals of unprintable text, continuation with "||") and label statements.
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qor/services.h"
#include "qor/status.h"
#include "scoring/code_destination.h"

namespace {

CodeLine* lineOf(CodeDestination* d, const char* who) {
  if (!d->line) {
    char text[64];
    std::snprintf(text, sizeof text, "%s: lineptr is NULL", who);
    xebug(text);
  }
  return d->line;
}

// Writes the line without its trailing blanks and empties it. The continued flag is left alone:
// callers set it when the statement goes on and clear it when it ends.
void emit(CodeLine* l) {
  int32_t n = l->position;
  while (n > 0 && l->text[n - 1] == ' ') n--;
  xps("%*s%n", n, l->text);
  l->position = 0;
  l->lastBreak = -1;
}

// Starts the line when it is empty: the margin, and the continuation indent
// for a statement's further lines.
void begin(CodeLine* l) {
  if (l->position > 0) return;
  int32_t pad = l->leftMargin - 1 + (l->continued ? l->continuation : 0);
  if (pad < 0) pad = 0;
  // Keeps deep indentation from eating the line: with a line size of 78 the pad stops at 47.
  if (pad > l->lineSize / 2 + 8) pad = l->lineSize / 2 + 8;
  std::memset(l->text, ' ', (size_t)pad);
  l->position = pad;
  l->lastBreak = -1;
}

// Appends text; at an overflow the line is broken at the last break point.
void append(CodeLine* l, const char* text, int32_t n) {
  for (int32_t i = 0; i < n; i++) {
    begin(l);
    if (l->position >= l->lineSize) {
      if (l->lastBreak > 0) {
        // The text from the break point on is saved, the part before it is written, and the saved
        // text opens the next line. emit has cleared lastBreak, so the moved item cannot be broken
        // again before the next %w.
        const int32_t cut = l->lastBreak;
        char rest[512];
        const int32_t restLength = l->position - cut;
        std::memcpy(rest, l->text + cut, (size_t)restLength);
        l->position = cut;
        emit(l);
        l->continued = 1;
        begin(l);
        int32_t skip = 0;
        while (skip < restLength && rest[skip] == ' ') skip++;
        std::memcpy(l->text + l->position, rest + skip, (size_t)(restLength - skip));
        l->position += restLength - skip;
      } else if (l->position >= (int32_t)sizeof l->text - 1) {
        // Without a break point the line may run past lineSize, since a cut could fall inside a
        // name or number. Only a full buffer forces it out.
        emit(l);
        l->continued = 1;
        begin(l);
      }
    }
    l->text[l->position++] = text[i];
  }
}

// Interprets a small format language of its own. %w prints nothing and marks a place where the
// line may be broken, and %*v takes a length and a text that needs no terminator. An unknown
// letter is skipped without taking an argument.
void vput(CodeDestination* d, const char* format, va_list ap) {
  CodeLine* l = lineOf(d, "xps");
  char buf[512];
  for (const char* p = format; *p; p++) {
    if (*p != '%') {
      append(l, p, 1);
      continue;
    }
    p++;
    bool left = false;
    if (*p == '-') {
      left = true;
      p++;
    }
    switch (*p) {
      case 'w':
        // begin has to come first: on an empty line it sets lastBreak to -1 and would wipe out a
        // mark made before it.
        begin(l);
        l->lastBreak = l->position;
        break;
      case 'i':
      case 'd': {
        const int n = std::snprintf(buf, sizeof buf, "%d", va_arg(ap, int));
        append(l, buf, n);
        break;
      }
      case 's': {
        const char* s = va_arg(ap, const char*);
        append(l, s ? s : "", s ? (int32_t)std::strlen(s) : 0);
        break;
      }
      case 'c': {
        const char c = (char)va_arg(ap, int);
        append(l, &c, 1);
        break;
      }
      case 'g': {
        const int n = std::snprintf(buf, sizeof buf, "%g", va_arg(ap, double));
        append(l, buf, n);
        break;
      }
      case '%': append(l, "%", 1); break;
      case '*': {
        p++;
        if (*p == 's' || *p == 'v') {
          const int n = va_arg(ap, int);
          const char* s = va_arg(ap, const char*);
          append(l, s, n);
        } else if (*p == '.' && p[1] == '*' && p[2] == 'f') {
          p += 2;
          const int width = va_arg(ap, int);
          const int precision = va_arg(ap, int);
          const double x = va_arg(ap, double);
          // codeNumber takes its precision from a destination, so a copy carries the values of
          // this one item and the statement's own format stays unchanged.
          CodeDestination tmp = *d;
          tmp.width = width;
          tmp.precision = precision;
          int n = codeNumber(&tmp, x, buf, sizeof buf);
          // Numbers are padded on the left to the width: 3.14159 with width 8 and precision 2
          // gives "    3.14". A "-" or the precision 99 turns the padding off.
          if (!left && precision != 99)
            while (n < width && n < (int)sizeof buf - 1) {
              std::memmove(buf + 1, buf, (size_t)n + 1);
              buf[0] = ' ';
              n++;
            }
          append(l, buf, n);
        }
        break;
      }
      default: break;
    }
  }
}

}  // namespace

int32_t codeNumber(const CodeDestination* d, double x, char* out, int32_t size) {
  if (qorIsMissing(x)) return std::snprintf(out, (size_t)size, ".");
  if (d->precision >= 99 || d->precision < 0) {
    // The shortest text that reads back to the same double.
    const std::to_chars_result r = std::to_chars(out, out + size - 1, x);
    if (r.ec == std::errc()) {
      *r.ptr = 0;
      return (int32_t)(r.ptr - out);
    }
    return std::snprintf(out, (size_t)size, "%.17g", x);
  }
  return std::snprintf(out, (size_t)size, "%.*f", d->precision, x);
}

// Builds the format text from the variable's own format or, failing that, from n: COMMA with 8 and
// 2 gives "COMMA8.2", a bare numeric variable with n = 12 gives "BEST12.", and a character one
// with n = 5 gives "$5.".
int32_t codeFormatText(const QorVarDesc* v, int32_t n, char* out, int32_t size) {
  int32_t fn = v->formatNameLength > 0 ? v->formatNameLength : 0;
  if (fn > 32) fn = 32;
  while (fn > 0 && v->formatName[fn - 1] == ' ') fn--;
  if (fn > 0) {
    if (v->formatWidth || v->formatDecimals)
      return std::snprintf(out, (size_t)size, "%.*s%d.%d", fn, v->formatName, v->formatWidth, v->formatDecimals);
    return std::snprintf(out, (size_t)size, "%.*s.", fn, v->formatName);
  }
  if (v->type == QOR_VAR_NUMERIC) {
    if (v->formatWidth || v->formatDecimals)
      return std::snprintf(out, (size_t)size, "%d.%d", v->formatWidth, v->formatDecimals);
    return std::snprintf(out, (size_t)size, "BEST%d.", n);
  }
  return std::snprintf(out, (size_t)size, "$%d.", n);
}

void codePut(CodeDestination* d, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vput(d, format, ap);
  va_end(ap);
}

// Ends the statement that codePut calls may have begun: the line is written and continued is
// cleared, so the next statement starts at the margin without the continuation indent.
void codeOut(CodeDestination* d, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vput(d, format, ap);
  va_end(ap);
  CodeLine* l = lineOf(d, "xpsout");
  begin(l);
  emit(l);
  l->continued = 0;
}

// Writes a pending line only when it holds more than blanks, so a bare margin does not become an
// empty line.
void codeFlush(CodeDestination* d) {
  CodeLine* l = lineOf(d, "xpoflsh");
  bool text = false;
  for (int32_t i = 0; i < l->position && !text; i++) text = l->text[i] != ' ';
  if (text) emit(l);
  l->position = 0;
  l->continued = 0;
}

void zcodind(CodeDestination* d, int32_t delta) {
  CodeLine* l = lineOf(d, "zcodind");
  // The running sum is stored unclamped and only the level derived from it is limited, so matching
  // calls with +2 and -2 return to the same level however deep the nesting went.
  d->indent += delta;
  int32_t level = d->indent < 0 ? 0 : d->indent;
  if (level > l->lineSize / 2) level = l->lineSize / 2;
  l->leftMargin = level + 1;
  // Shrinks as the margin grows, so further lines start in the same column: level 2 gives 2 + 6
  // and level 5 gives 5 + 3. From level 7 on they are indented by one.
  l->continuation = 8 - level > 1 ? 8 - level : 1;
}

// Flag 1 drops trailing blanks, 2 selects double quotes, and 8 lets the literal run on over the
// line end instead of being closed and joined with "||".
void zcodqs(CodeDestination* d, const char* text, int32_t length, int32_t flags) {
  CodeLine* l = lineOf(d, "zcodqs");
  if (flags & 1)
    while (length > 0 && text[length - 1] == ' ') length--;
  const char q = (flags & 2) ? '"' : '\'';
  auto room = [&]() { return l->lineSize - (l->position > 0 ? l->position : l->leftMargin - 1); };
  auto flush = [&]() {
    if (l->position > 0) {
      emit(l);
      l->continued = 1;
    }
  };
  auto put = [&](char c) {
    begin(l);
    l->text[l->position++] = c;
  };
  auto putQuote = [&]() {
    if (room() < 0) flush();
    put(q);
  };
  auto breakLiteral = [&]() {
    if (flags & 8) {
      flush();
      return;
    }
    putQuote();
    flush();
    const char* bar = "|| ";
    for (int i = 0; i < 3; i++) put(bar[i]);
    putQuote();
  };
  if (room() < 2) flush();
  bool printable = true;
  // One byte outside 0x20 to 0x7E turns the whole text into hexadecimal: "A" followed by a line
  // feed is written as '410A'x.
  for (int32_t i = 0; i < length && printable; i++) {
    const unsigned char c = (unsigned char)text[i];
    printable = c >= 0x20 && c < 0x7f;
  }
  if (!printable) {
    static const char* hex = "0123456789ABCDEF";
    const int32_t h = (room() - 3) / 2;
    if (h < length && length <= h + l->position) flush();
    putQuote();
    for (int32_t i = 0; i < length; i++) {
      if (room() < 3) breakLiteral();
      const unsigned char c = (unsigned char)text[i];
      put(hex[c >> 4]);
      put(hex[c & 15]);
    }
    putQuote();
    put('x');
  } else {
    const int32_t r = room();
    // A literal too long for the rest of this line that would fit on a fresh one is moved there
    // whole. With 20 columns left at position 50, lengths 18 to 67 move.
    if (length > r - 3 && length <= r - 3 + l->position) flush();
    putQuote();
    if (length == 0) {
      if (room() <= 0) breakLiteral();
      put(' ');
    }
    // The room left keeps one column for the closing quote.
    for (int32_t i = 0; i < length; i++) {
      if (text[i] == q) {
        // A doubled quote must stay together, so three columns are needed: the pair and the
        // closing quote.
        if (room() < 3) breakLiteral();
        put(q);
        put(q);
        continue;
      }
      if (room() < 2) breakLiteral();
      put(text[i]);
    }
    putQuote();
  }
  if (room() < 0) flush();
  put(' ');
}

void zcodlab(CodeDestination* d, const PrefixedName* name, const char* label, int32_t length) {
  CodeLine* l = lineOf(d, "zcodlab");
  codePut(d, "label %w%*v%w = ", (int)name->length, name->text);
  // With a line size of 78 and margin 1 the limit is 37 characters. A longer label is written with
  // flags 1 and 8, so it may run over several lines inside one pair of quotes.
  if (length > (l->lineSize - l->leftMargin - 3) / 2) {
    // Inside an open literal an indent would become part of the label, so margin and continuation
    // are taken away while it is written and put back afterwards.
    const int32_t margin = l->leftMargin, continuation = l->continuation;
    l->leftMargin = 1;
    l->continuation = 0;
    zcodqs(d, label, length, 9);
    l->leftMargin = margin;
    l->continuation = continuation;
  } else {
    zcodqs(d, label, length, 1);
  }
  codeOut(d, ";");
}
