// Any bytes as a CSV file: a table or a numbered message, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "data/csv_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qor::host::Table t;
  qor::host::CsvError e;
  bool ok = qor::host::readCsvText(reinterpret_cast<const char*>(data), size, "fuzz.csv", &t, &e);
  if (!ok && (e.number <= 0 || e.text.empty())) std::abort();
  if (ok)
    for (const qor::host::Column& c : t.columns)
      if (c.type == 2 && c.length > 32767) std::abort();
  return 0;
}
