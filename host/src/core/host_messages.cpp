/*
 * Turns a message number and its arguments into text through the host catalog, and either returns
 * that text or logs it with the prefix its severity calls for.
 */
#include "core/host_messages.h"

#include <cstdarg>

#include "core/catalog.h"
#include "core/print_format.h"
#include "core/session_impl.h"

namespace qor::host {
namespace {

char render(int number, va_list ap, FormatOutput* out) {
  const CatalogEntry* e = findCatalogEntry(kHostCatalog, (uint32_t)number);
  if (!e) {
    // A number the catalog lacks still gives a visible text and counts as an error; its arguments
    // are not read.
    out->text = "host message " + std::to_string(number);
    return 'E';
  }
  formatMessage(*out, e->text, ap);
  return e->severity;
}

}  // namespace

std::string hostMessageText(int number, ...) {
  va_list ap;
  va_start(ap, number);
  FormatOutput out;
  render(number, ap, &out);
  va_end(ap);
  return out.text;
}

char logHostMessage(int number, ...) {
  va_list ap;
  va_start(ap, number);
  FormatOutput out;
  char severity = render(number, ap, &out);
  va_end(ap);
  LogEntry::Kind kind = LogEntry::Plain;
  int prefix = 0;
  switch (severity) {
    case 'E': kind = LogEntry::Error; prefix = 1; break;
    case 'W': kind = LogEntry::Warning; prefix = 2; break;
    case 'N': kind = LogEntry::Note; prefix = 3; break;
    default: break;
  }
  logLine(kind, kHostCatalog, number, (prefix ? std::string(messageKindPrefix(prefix)) : std::string()) + out.text,
          out.args);
  return severity;
}

}  // namespace qor::host
