// The host handle and journal, and the double option read. Text, integer,
// keyword and limit options go through the runtime's helpers.
#include "rng_host.h"

#include <cmath>
#include <cstdlib>

#include "qor/gcb.h"
#include "qor/runtime/host_chars.h"
#include "qor/runtime/named_options.h"

namespace qor_rng {
namespace {

bool otherType(QorStatus st) { return st == QOR_ST_WAIT_FAILURE || st == QOR_ST_OTHER_TYPE; }

// Decimal text to double; NaN when it is not a number.
double textToDouble(const HKChar* t) {
  char narrow[100];
  int n = 0;
  for (; t[n] && n < 99; ++n) {
    if (t[n] > 127) return std::nan("");
    narrow[n] = (char)t[n];
  }
  narrow[n] = 0;
  char* end = nullptr;
  double d = std::strtod(narrow, &end);
  if (end == narrow) return std::nan("");
  while (*end == ' ') ++end;
  return *end ? std::nan("") : d;
}

void journalFailure(QorStatus st) {
  HKJournal* j = rngJournal();
  if (j && st != 0 && st != QOR_ST_NAME_ABSENT) hklStatusToJnl(j, 4, st);
}

}  // namespace

HKHandle* rngHandle() {
  if (!v_global_gcb_anchor) return nullptr;
  if (Exported_HKHandle) return Exported_HKHandle;
  return qorGcb()->hk;
}

HKJournal* rngJournal() {
  HKHandle* h = rngHandle();
  return h ? h->journal : nullptr;
}

bool hostOptionsReady() { return Exported_HKHandle != nullptr; }

// Private because hknrdget takes only a double: the seed override is often
// held as an integer, and the environment's options are text.
double optionDouble(const HKChar* name, double fallback) {
  HKHandle* h = rngHandle();
  if (!h || !name) return fallback;
  double v = fallback;
  int64_t size = 8;
  QorStatus st = hkNameValueGet(h, name, qkStrTLen(name), HKNV_DOUBLE, &v, &size);
  if (st == 0) return v;
  if (!otherType(st)) {
    journalFailure(st);
    return fallback;
  }
  int64_t i = 0;
  size = 8;
  if (hkNameValueGet(h, name, qkStrTLen(name), HKNV_INT64, &i, &size) == 0) return (double)i;
  HKChar text[100];
  if (hostOptionsReady() && hknrtget(name, 0, text, 100) > 0) {
    double d = textToDouble(text);
    if (d == d) return d;
  }
  return fallback;
}

}  // namespace qor_rng
