// The line-by-line CSV reader: libcsv fed one physical line at a time, so that
// every fault is reported with the line it is on. It reads what the chunked
// reader leaves (a malformed file, a field near the longest value) and is the
// reference the chunked reader is tested against.
#pragma once
#include <cstddef>
#include <string>

#include "data/csv_reader.h"

namespace qor::host {

constexpr size_t kMaxTextLength = 32767;  // longest character value

// Reads the text (a byte-order mark first is skipped) on one thread; on
// failure the table is left untouched.
bool readCsvTextByLines(const char* data, size_t size, const std::string& name, Table* table,
                        CsvError* error, CsvNaming* naming);

// Whether the bytes are well-formed UTF-8.
bool validUtf8(const unsigned char* s, size_t n);

}  // namespace qor::host
