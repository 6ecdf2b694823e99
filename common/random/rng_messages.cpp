// Notes, warnings and errors of the random-number subsystem, filtered and
// counted under the OSENV.QOR_RNG_* options before they reach the journal.
#include <cstdarg>

#include "qor/random/rng_method.h"
#include "qor/runtime/named_options.h"
#include "qor/services.h"
#include "rng_host.h"

using namespace qor_rng;

uint32_t zrngmsg(int severity, uint32_t identifier, ...) {
  HKJournal* journal = rngJournal();
  if (!journal || !hostOptionsReady()) return 0;
  if (severity < 2)
    severity = hknrlook(U"OSENV.QOR_RNG_SEVERITY", 0, severity, U"ERROR", 4, U"ERRORS", 4, U"WARN", 3, U"WARNING", 3,
                        U"WARNINGS", 3, U"NOTE", 2, U"NOTES", 2, U"YES", 2, U"INFO", 1, U"ALL", 0,
                        (const HKChar*)nullptr);
  int threshold = hknrlook(U"OSENV.QOR_RNG_MESSAGES", 0, 4, U"NO", 9, U"NONE", 9, U"ERROR", 4, U"ERRORS", 4, U"WARN",
                           3, U"WARNING", 3, U"WARNINGS", 3, U"NOTE", 2, U"NOTES", 2, U"YES", 2, U"INFO", 1, U"ALL",
                           0, (const HKChar*)nullptr);
  if (severity < threshold) return 0;
  const HKChar* limit = severity <= 2 ? U"OSENV.QOR_RNG_NOTE_LIMIT" : U"OSENV.QOR_RNG_ERROR_LIMIT";
  if (hknrlimit(limit, 0, 100) < 0) return 0;
  va_list ap;
  va_start(ap, identifier);
  QorStatus st = qorGcb()->services->hklStatusToJnl(journal, severity <= 2 ? 2 : severity, identifier, ap);
  va_end(ap);
  if (st != 0) hklStatusToJnl(journal, 4, st);
  return st;
}
