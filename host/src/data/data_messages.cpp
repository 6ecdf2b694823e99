/*
 * Turns a message number and its variable arguments into text by way of the catalog entry, and
 * sends messages to the session's log. dataMessageText and logDataMessage share render for the
 * lookup and formatting; logDataMessage and logDataError share logText, which adds the severity
 * prefix and builds the log entry.
 */
#include "data/data_messages.h"

#include <cstdarg>

#include "core/catalog.h"
#include "core/print_format.h"
#include "core/session.h"

namespace qor::host {
namespace {

// An unknown number still gives usable output: text such as "data-set message 77" with severity E.
// The callers can therefore ignore the result and use out and severity in both cases.
bool render(int number, va_list ap, FormatOutput* out, char* severity) {
  const CatalogEntry* e = findCatalogEntry(kDataCatalog, (uint32_t)number);
  if (!e) {
    out->text = "data-set message " + std::to_string(number);
    *severity = 'E';
    return false;
  }
  formatMessage(*out, e->text, ap);
  *severity = e->severity;
  return true;
}

}  // namespace

std::string dataMessageText(int number, ...) {
  va_list ap;
  va_start(ap, number);
  FormatOutput out;
  char severity;
  render(number, ap, &out, &severity);
  va_end(ap);
  return out.text;
}

namespace {

void logText(int number, char severity, const std::string& text, const std::vector<std::string>& args) {
  LogEntry entry;
  entry.catalog = kDataCatalog;
  entry.number = number;
  entry.args = args;
  int kind = 0;
  switch (severity) {
    case 'E': entry.kind = LogEntry::Error; kind = 1; break;
    case 'W': entry.kind = LogEntry::Warning; kind = 2; break;
    case 'N': entry.kind = LogEntry::Note; kind = 3; break;
    // Any other severity is logged as plain text; kind stays 0, so no prefix is added.
    default: entry.kind = LogEntry::Plain; break;
  }
  entry.text = (kind ? std::string(messageKindPrefix(kind)) : std::string()) + text;
  // Without a current session the entry is dropped.
  if (Session* s = Session::current()) s->log(entry);
}

}  // namespace

int logDataMessage(int number, ...) {
  va_list ap;
  va_start(ap, number);
  FormatOutput out;
  char severity;
  render(number, ap, &out, &severity);
  va_end(ap);
  logText(number, severity, out.text, out.args);
  return number;
}

void logDataError(int number, const std::string& text) { logText(number, 'E', text, {text}); }

}  // namespace qor::host
