// Reading a CSV file (RFC 4180) into a table: header row of names, column
// types inferred from the values, missing and special missing values.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "data/column_names.h"
#include "data/table.h"

namespace qor::host {

struct CsvError {
  int number = 0;       // catalog-900 message number
  int64_t line = 0;     // physical line of the file, 0 when not about a line
  std::string text;     // the message text
};

// How header names become variable names: anyNames keeps them as written
// (VALIDVARNAME=ANY); the reader lists the names it changed in renamed.
struct CsvNaming {
  bool anyNames = false;
  std::vector<ColumnRenaming> renamed;
};

// How a read is spread: threads 0 takes the session's (CPUCOUNT, or 1 under
// NOTHREADS; 1 outside a session); chunkBytes is the least size of a chunk
// (0: chosen from the file's size; tests make it small to split small texts).
struct CsvReadOptions {
  int threads = 0;
  size_t chunkBytes = 0;
};

// Reads the whole file; on failure the table is left untouched. Without
// naming, the V7 rule applies and the renamings are not reported.
bool readCsvFile(const std::string& path, Table* table, CsvError* error, CsvNaming* naming = nullptr,
                 const CsvReadOptions* options = nullptr);
// The same for text already in memory; name is used in messages.
bool readCsvText(const char* data, size_t size, const std::string& name, Table* table,
                 CsvError* error, CsvNaming* naming = nullptr, const CsvReadOptions* options = nullptr);

// The threads a read takes when its options leave it to the session.
int csvReadThreads();

// The numeric value of a CSV field, when it is one: a decimal number or a
// missing value (empty, ".", "._", ".A" .. ".Z"). Surrounding blanks are ignored.
bool parseCsvNumber(const char* text, size_t length, double* value);

}  // namespace qor::host
