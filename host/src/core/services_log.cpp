// Log, listing and catalog services.
#include <cstring>
#include <string>

#include "core/catalog.h"
#include "core/host_services.h"
#include "core/print_format.h"
#include "core/progress_line.h"
#include "output/number_format.h"
#include "core/session_impl.h"

using namespace qor::host;

namespace {

// The kind has effects beyond display: Session::log marks the running step as failed on Error and
// as warned on Warning. An unlisted severity becomes Plain and changes neither.
LogEntry::Kind kindOfSeverity(char severity) {
  switch (severity) {
    case 'N': return LogEntry::Note;
    case 'W': return LogEntry::Warning;
    case 'E': return LogEntry::Error;
    default: return LogEntry::Plain;
  }
}

// Takes the same letters as kindOfSeverity; the two must stay in step, or a line's text would
// disagree with its effect on the step.
const char* prefixOfSeverity(char severity) {
  switch (severity) {
    case 'N': return "NOTE: ";
    case 'W': return "WARNING: ";
    case 'E': return "ERROR: ";
    default: return "";
  }
}

// The kind of a literal line, from the prefix it starts with.
LogEntry::Kind kindOfText(const std::string& t) {
  // rfind with position 0 tests only the start of the text, so "ERROR: x" is an Error while "
  // ERROR: x" with a leading blank is Plain. The match is case-sensitive.
  if (t.rfind("ERROR", 0) == 0) return LogEntry::Error;
  if (t.rfind("WARNING", 0) == 0) return LogEntry::Warning;
  if (t.rfind("NOTE", 0) == 0) return LogEntry::Note;
  return LogEntry::Plain;
}

// Copies text into a blank-filled buffer of size bytes; returns the length used.
int64_t toBlankBuffer(char* buffer, int64_t size, const std::string& text) {
  if (!buffer || size <= 0) return 0;
  // Text longer than the buffer is cut, and no terminating zero is written. With size 8, "AB" is
  // followed by six blanks and 2 is returned.
  int64_t n = (int64_t)text.size() < size ? (int64_t)text.size() : size;
  std::memcpy(buffer, text.data(), (size_t)n);
  if (n < size) std::memset(buffer + n, ' ', (size_t)(size - n));
  return n;
}

std::string catalogText(int32_t catalog, int32_t number, va_list ap, std::vector<std::string>* args,
                        const CatalogEntry** found) {
  const CatalogEntry* e = findCatalogEntry((uint32_t)catalog, (uint32_t)number);
  if (found) *found = e;
  // Without an entry the arguments in ap are not read and args is left as it was; callers tell
  // this case by the null stored in found.
  if (!e) return "message " + std::to_string(catalog) + "/" + std::to_string(number) +
                  " has no text in the host's catalogs";
  FormatOutput out;
  formatMessage(out, e->text, ap);
  if (args) *args = out.args;
  return out.text;
}

// Log text goes through logLine, so a leading ERROR or WARNING also marks the step; listing text
// is written as it stands, whatever its prefix.
void printText(const std::string& text, bool toLog) {
  if (toLog) {
    logLine(kindOfText(text), -1, -1, text);
    return;
  }
  Session* s = Session::current();
  std::FILE* f = s ? s->listingStream() : stdout;
  if (f) {
    // The status line is cleared first so that listing output on stdout does not run into it.
    if (f == stdout) progressLine().clear();
    bool ok = std::fputs(text.c_str(), f) >= 0;
    // The newline is tried even when fputs failed, because fputc stands before "&& ok"; an earlier
    // failure still leaves ok false.
    if (text.empty() || text.back() != '\n') ok = std::fputc('\n', f) != EOF && ok;
    // noteListingWrite picks up errno, so no other call that could change it may come between the
    // write and this line.
    noteListingWrite(ok);
  }
}

// xps and friends build a line; "%n" in the text starts a new one.
void appendToPrintLine(const std::string& text) {
  StepState* step = currentStep();
  // With no step there is nowhere to keep a partial line, so the text is printed at once.
  if (!step) {
    printText(text, false);
    return;
  }
  // If the pending line is "x" and the text is "ab\ncd", "xab" is printed and "cd" waits for the
  // next newline or a qorh_xpoflsh.
  for (char c : text) {
    if (c == '\n') {
      // Destination 0 goes straight to the log. A listing line is first offered to routePrintLine
      // and printed here only if that returns false.
      if (step->destination == 0 || !routePrintLine(step, step->printLine))
        printText(step->printLine, step->destination == 0);
      step->printLine.clear();
    } else {
      step->printLine += c;
    }
  }
}

}  // namespace

void qorh_xpmlog(int32_t catalog, int32_t number, va_list ap) {
  std::vector<std::string> args;
  const CatalogEntry* e = nullptr;
  std::string text = catalogText(catalog, number, ap, &args, &e);
  if (!e) {
    // A number without an entry is logged as Plain, so an unknown message cannot fail the step by
    // itself.
    logLine(LogEntry::Plain, catalog, number, "MESSAGE: " + text + ".", args);
    return;
  }
  logLine(kindOfSeverity(e->severity), catalog, number, prefixOfSeverity(e->severity) + text, args);
}

void qorh_xprrlog(int64_t, QorStatus status) {
  const CatalogEntry* e = findCatalogEntry(kStatusCatalog, status);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", status);
  if (e) {
    // The catalog text is passed as an argument, not as the format, so a percent sign in it is not
    // taken for a directive.
    std::string text = formatDialectString("%s", e->text);
    logLine(kindOfSeverity(e->severity), (int32_t)kStatusCatalog, (int32_t)status,
            prefixOfSeverity(e->severity) + text, {hex});
    return;
  }
  // A status without a catalog entry has no severity letter; qorFailed decides between an ERROR,
  // which fails the step, and a NOTE.
  bool failed = qorFailed(status);
  logLine(failed ? LogEntry::Error : LogEntry::Note, (int32_t)kStatusCatalog, (int32_t)status,
          std::string(failed ? "ERROR: " : "NOTE: ") + "Host status " + hex + ".", {hex});
}

// The result is the length before blank filling, so the caller can tell the message from its
// padding.
int64_t qorh_xpmstr(char* buffer, int64_t size, int32_t catalog, int32_t number, va_list ap) {
  return toBlankBuffer(buffer, size, catalogText(catalog, number, ap, nullptr, nullptr));
}

int64_t qorh_xpmrstr(char* buffer, int64_t size, int32_t catalog, int32_t number, va_list ap) {
  return toBlankBuffer(buffer, size, catalogText(catalog, number, ap, nullptr, nullptr));
}

// Hands out the catalog's own text with its directives unfilled; the caller must not free it. On
// -1 both outputs keep their old values.
int32_t qorh_wkread(int32_t catalog, int32_t number, const char** text, int64_t* length) {
  const CatalogEntry* e = findCatalogEntry((uint32_t)catalog, (uint32_t)number);
  if (!e) return -1;
  if (text) *text = e->text;
  if (length) *length = (int64_t)std::strlen(e->text);
  return 0;
}

void qorh_xpslog(const char* format, va_list ap) {
  FormatOutput out;
  formatDialect(out, format ? format : "", ap);
  // The pair -1, -1 stands for a line that comes from no catalog; its kind is read from its prefix
  // instead.
  logLine(kindOfText(out.text), -1, -1, out.text, out.args);
}

int64_t qorh_xpsstr(char* buffer, int64_t size, const char* format, va_list ap) {
  FormatOutput out;
  formatDialect(out, format ? format : "", ap);
  if (!buffer || size <= 0) return 0;
  int64_t n = (int64_t)out.text.size() < size ? (int64_t)out.text.size() : size;
  std::memcpy(buffer, out.text.data(), (size_t)n);
  // The terminating zero is added only if room is left. Text that fills the buffer has none, so
  // the caller must rely on the returned length.
  if (n < size) buffer[n] = 0;
  return n;
}

int64_t qorh_xpsnum(char* buffer, int64_t size, double value, int32_t width) {
  const std::string text = qor::host::bestFit(value, width);
  if (!buffer || size <= 0) return 0;
  // One byte is kept for the terminating zero, unlike in qorh_xpsstr: six characters into a buffer
  // of 5 store four and return 4.
  int64_t n = (int64_t)text.size() < size ? (int64_t)text.size() : size - 1;
  std::memcpy(buffer, text.data(), (size_t)n);
  buffer[n] = 0;
  return n;
}

void qorh_xps(const char* format, va_list ap) {
  FormatOutput out;
  formatDialect(out, format ? format : "", ap);
  appendToPrintLine(out.text);
}
void qorh_xpsout(const char* format, va_list ap) { qorh_xps(format, ap); }
void qorh_xpsn(const char* format, va_list ap) { qorh_xps(format, ap); }
void qorh_xpsnout(const char* format, va_list ap) { qorh_xps(format, ap); }

void qorh_xpoflsh(int64_t) {
  StepState* step = currentStep();
  // Feeding a newline ends the pending line through the usual routing; the test for empty avoids
  // printing a blank line.
  if (step && !step->printLine.empty()) appendToPrintLine("\n");
}

// The destination is read when a line ends, so a partial line built before the switch goes to the
// new destination.
void qorh_xpselec(void*, int64_t destination) {
  StepState* step = currentStep();
  if (!step) return;
  // -2 initialises to the listing; -1 is the listing; 0 the log.
  step->destination = destination == 0 ? 0 : -1;
}

int32_t qorh_xpopen(void*) { return 0; }

static int64_t lineSize() {
  Session::Impl* s = currentImpl();
  if (!s) return 132;
  // Text that is not a number reads as 0 and falls back to 132, as does any value outside 64 to
  // 256: "80" gives 80, "40" gives 132.
  int64_t n = std::atoll(s->systemOptions["LINESIZE"].c_str());
  return n >= 64 && n <= 256 ? n : 132;
}

// The descriptor must have room for four 64-bit words; the line size goes in the first and the
// rest are zeroed.
void qorh_xpoutl(void*, void* lineDescriptor) {
  if (!lineDescriptor) return;
  int64_t* w = static_cast<int64_t*>(lineDescriptor);
  w[0] = lineSize();
  w[1] = 0;
  w[2] = 0;
  w[3] = 0;
}

int64_t qorh_xpprnl(int64_t) { return lineSize(); }
int64_t qorh_xplogl(int64_t) { return lineSize(); }
int64_t qorh_xpmsgl(int64_t) { return lineSize(); }

void qorh_xpsnlog(void*, const char* format, va_list ap) {
  FormatOutput out;
  formatDialect(out, format ? format : "", ap);
  logLine(kindOfText(out.text), -1, -1, out.text, out.args);
}

void qorh_xpsnprn(void*, const char* format, va_list ap) {
  FormatOutput out;
  formatDialect(out, format ? format : "", ap);
  // Goes directly to the listing, past the step's pending print line, which stays pending.
  printText(out.text, false);
}

// A new page is written as a single newline, and only if a session with a listing stream exists.
void qorh_xppage(void*) {
  Session* s = Session::current();
  if (s && s->listingStream() == stdout) progressLine().clear();
  if (s && s->listingStream()) noteListingWrite(std::fputc('\n', s->listingStream()) != EOF);
}
