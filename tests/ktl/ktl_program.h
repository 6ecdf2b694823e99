// Shared helpers of the Ktl tests: running a program through the qor binary
// and reading its tables back from the JSON document, and running a step in
// this process over a small data set.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "output/document.h"

namespace ktltest {

struct ProgramRun {
  int exitStatus = -1;
  std::string log;
  qor::host::Document doc;
};

// Writes program to a temporary file and runs it with the data directory
// dataDir (the shared data by default).
ProgramRun runProgram(const std::string& name, const std::string& program, const std::string& dataDir = "");

// The reference cases of the Ktl procedures.
const nlohmann::json& fits();

// The cell as a number (missing is NaN).
double number(const qor::host::OutputCell& cell);
// Cell (row, column) of a table, NaN when absent.
double value(const qor::host::OutputTable* t, size_t row, const char* column);
std::string text(const qor::host::OutputTable* t, size_t row, const char* column);

// The tables of the document whose group path contains part (a dependent or
// a pattern group), or whose BY line contains it.
std::vector<const qor::host::OutputTable*> tablesIn(const qor::host::Document& doc, const std::string& part,
                                                    bool byLine = false);
const qor::host::OutputTable* find(const std::vector<const qor::host::OutputTable*>& tables, const std::string& name,
                                   int nth = 0);

// Relative 1e-9 (absolute below 1).
bool near(double got, double want, double tol = 1e-9);

// The text of a message of our catalog files (host/catalogs/<catalog>_*.txt).
std::string catalogText(int catalog, int number);

// The CSV file of an output data set of runProgram (its one-level name).
std::string outputPath(const std::string& dataSet);

// The rows of a CSV file, the header first, without the CR of CR LF lines.
using CsvRows = std::vector<std::vector<std::string>>;
CsvRows readCsv(const std::string& path);
// The index of a header column, -1 when there is none.
int csvColumn(const CsvRows& rows, const std::string& name);
// A CSV field as a number; empty and "." are missing (NaN).
double csvNumber(const std::string& field);

// The log of steps run in this process since the last clear: how often a
// message was logged, and the whole text.
int loggedCount(int catalog, int number);
std::string loggedText();

// Writes a CSV file in the test's temporary folder and returns its folder.
std::string writeData(const std::string& name, const std::string& csv);

}  // namespace ktltest
