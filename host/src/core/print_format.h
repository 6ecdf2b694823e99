// The host's print-format dialect: printf conversions plus the host directives
//   %1z %2z %3z  message-kind prefix (error, warning, note)
//   %n           line end; %-2n a line break inside a text object
//   %*s          counted text: int length, then pointer; exactly that many bytes
//   %*b %-*b     counted text with trailing blanks trimmed
//   %*v          counted variable name
//   %k           a text object of the output layer
//   %w           a break point for line wrapping (prints nothing)
//   %S %.*S      wide (HKChar) string, NUL-terminated or counted
//   %hs          narrow string inside a wide format
// User text is always an argument, never a format.
#pragma once
#include <cstdarg>
#include <string>
#include <vector>

namespace qor::host {

struct FormatOutput {
  std::string text;
  std::vector<std::string> args;  // each consumed argument as rendered (for the log record)
};

// Formats into out; returns the number of arguments consumed.
void formatDialect(FormatOutput& out, const char* format, va_list ap);
std::string formatDialectString(const char* format, ...);

// A message of a catalog: formatted as above, and where the message's own
// closing period follows an argument that already ends its sentence (an
// embedded message, "... cannot be opened: %s."), the text ends in one period.
void formatMessage(FormatOutput& out, const char* format, va_list ap);
// That rule alone, on the text formatted from format.
void endMessageText(const char* format, std::string* text);

// Prefix texts of the message kinds.
const char* messageKindPrefix(int kind);  // 1 error, 2 warning, 3 note

// The output layer renders text objects for %k; until it installs a renderer,
// they print as "<text>".
typedef std::string (*TextObjectRenderer)(const void* textObject);
void setTextObjectRenderer(TextObjectRenderer renderer);

// Renders a double the way the dialect's floating conversions do for one
// directive; used by the formatter and by tests.
std::string formatDouble(char conversion, const std::string& flags, int width, int precision,
                         double value);

}  // namespace qor::host
