// The chunked CSV reader: the text split at record boundaries into chunks
// parsed on threads, with the values, types and missing codes the line reader
// gives.
#pragma once
#include <cstddef>

#include "data/csv_reader.h"

namespace qor::host {

// Reads text without a byte-order mark. True with the table read; false, the
// table untouched, when the text holds anything the line reader must judge (a
// fault of any kind, a field near the longest value, a NUL byte).
bool readCsvTextInChunks(const char* data, size_t size, Table* table, CsvNaming* naming, int threads,
                         size_t chunkBytes);

}  // namespace qor::host
