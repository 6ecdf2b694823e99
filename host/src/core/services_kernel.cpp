// Host-kernel client functions: journal entries, clock, process and processor facts.
#include <cpuid.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/catalog.h"
#include "core/host_services.h"
#include "core/print_format.h"
#include "core/session_impl.h"
#include "core/utf8.h"

using namespace qor::host;

namespace {
// A null format counts as an empty one.
std::string formatWide(const HKChar* format, va_list ap) {
  std::string fmt = utf8FromWide(format ? format : U"");
  FormatOutput out;
  formatDialect(out, fmt.c_str(), ap);
  return out.text;
}

QorStatus appendEntry(HKJournal* journal, int32_t severity, const std::string& text) {
  if (!journal) return 0;  // no journal: nothing to do
  std::u32string w = wideFromUtf8(text);
  // The length counts UTF-32 characters, not bytes, and leaves out the terminating zero.
  return journal->ops->append(journal, severity, w.data(), (int64_t)w.size());
}
}  // namespace

// The format's length argument is not used; the format has to end with a zero character.
QorStatus qorh_hklMessageToJnl(HKJournal* journal, int32_t severity, const HKChar* format, int64_t,
                               va_list ap) {
  return appendEntry(journal, severity, formatWide(format, ap));
}

QorStatus qorh_hklStatusToJnl(HKJournal* journal, int32_t severity, QorStatus status, va_list ap) {
  // A status without a catalog entry is still reported, by number and without its arguments: 31
  // gives "Host status 0x0000001F."
  const CatalogEntry* e = findCatalogEntry(kStatusCatalog, status);
  std::string text;
  if (e) {
    FormatOutput out;
    formatMessage(out, e->text, ap);
    text = out.text;
  } else {
    char hex[32];
    std::snprintf(hex, sizeof hex, "Host status 0x%08X.", status);
    text = hex;
  }
  return appendEntry(journal, severity, text);
}

// The capacity counts characters, including the terminating zero. Ten characters into a capacity
// of 8 store 7 and the zero, set the length to 7 and return QOR_ST_TRUNCATED.
QorStatus qorh_hklMessageToBuf(HKJournal*, const HKChar* format, int64_t, HKChar* buffer,
                               int64_t capacity, int64_t* length, va_list ap) {
  std::u32string w = wideFromUtf8(formatWide(format, ap));
  int64_t n = (int64_t)w.size();
  QorStatus st = 0;
  if (capacity <= 0 || !buffer) {
    if (length) *length = 0;
    // Without room even for the zero the buffer is not touched; only an empty text then counts as
    // success.
    return n ? (QorStatus)QOR_ST_TRUNCATED : 0u;
  }
  if (n > capacity - 1) {
    n = capacity - 1;
    st = QOR_ST_TRUNCATED;
  }
  std::memcpy(buffer, w.data(), (size_t)n * sizeof(HKChar));
  buffer[n] = 0;
  if (length) *length = n;
  return st;
}

double qorh_hkzdttme(void) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Seconds since 1970 in UTC. This clock can be set back, so differences are no reliable
  // durations.
  return (double)ts.tv_sec + ts.tv_nsec * 1e-9;
}

// The block must have room for four 64-bit words.
void qorh_hkzstats(int64_t* block) {
  if (!block) return;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Processor times are in microseconds: 1.5 seconds of user time gives 1500000.
  block[0] = (int64_t)ru.ru_utime.tv_sec * 1000000 + ru.ru_utime.tv_usec;
  block[1] = (int64_t)ru.ru_stime.tv_sec * 1000000 + ru.ru_stime.tv_usec;
  // Linux gives the peak resident size in kilobytes.
  block[2] = ru.ru_maxrss;
  // Fourth word: fast-changing entropy for automatic seeds.
  block[3] = (int64_t)ts.tv_nsec ^ ((int64_t)ts.tv_sec << 20) ^ ((int64_t)getpid() << 40);
}

// Processor-feature record: u32 status at 0, CPUID leaf-1 ECX at byte 116, EDX at 120.
QorStatus qorh_hkzinfo(void* block) {
  if (!block) return QOR_ST_INVALID_ARG;
  uint8_t* b = static_cast<uint8_t*>(block);
  // The caller provides at least 128 bytes. Clearing them also sets the status word to 0.
  std::memset(b, 0, 128);
  unsigned a = 0, bx = 0, c = 0, d = 0;
  // When the processor has no leaf 1, both feature words stay 0 and the call still succeeds.
  if (__get_cpuid(1, &a, &bx, &c, &d)) {
    std::memcpy(b + 116, &c, 4);
    std::memcpy(b + 120, &d, 4);
  }
  return 0;
}

// Gives the length without trailing blanks; tabs and other white space count as text. "ab"
// followed by two blanks, length 4, gives 2; a negative length gives 0.
int64_t qorh_hkzstrp(const char* text, int64_t length) {
  if (!text) return 0;
  while (length > 0 && text[length - 1] == ' ') length--;
  return length < 0 ? 0 : length;
}
