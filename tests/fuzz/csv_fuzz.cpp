// Any bytes as a CSV file: a table or a numbered message, never a crash; and
// the chunked reader, split into small chunks on threads, reads only what the
// line reader reads, to the same table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "data/csv_chunked_reader.h"
#include "data/csv_line_reader.h"
#include "data/csv_reader.h"
#include "qor/status.h"

namespace {

bool sameTables(const qor::host::Table& a, const qor::host::Table& b) {
  if (a.rows != b.rows || a.columns.size() != b.columns.size()) return false;
  for (size_t k = 0; k < a.columns.size(); k++) {
    const qor::host::Column& x = a.columns[k];
    const qor::host::Column& y = b.columns[k];
    if (x.name != y.name || x.type != y.type || x.length != y.length || x.numbers.size() != y.numbers.size() ||
        x.arena != y.arena || x.textOffset != y.textOffset || x.textLength != y.textLength)
      return false;
    for (size_t r = 0; r < x.numbers.size(); r++)
      if (qorDoubleBits(x.numbers[r]) != qorDoubleBits(y.numbers[r])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  qor::host::Table t;
  qor::host::CsvError e;
  bool ok = qor::host::readCsvTextByLines(text, size, "fuzz.csv", &t, &e, nullptr);
  if (!ok && (e.number <= 0 || e.text.empty())) std::abort();
  if (ok)
    for (const qor::host::Column& c : t.columns)
      if (c.type == 2 && c.length > 32767) std::abort();
  if (size >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) text += 3, size -= 3;
  qor::host::Table chunked;
  if (qor::host::readCsvTextInChunks(text, size, &chunked, nullptr, 3, 1 + size % 7) && (!ok || !sameTables(t, chunked)))
    std::abort();
  return 0;
}
