// Helpers of the MEANS tests: a Ktl step run in this process, the tables of
// one comparison method, factoid values and the reference tables.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "output/document.h"

namespace meanstest {

using Row = std::map<std::string, std::string>;

// Runs "KTL DATA='data' options; statements" in this process, graphics off
// unless asked for; the step's return code. The document and the log stay
// readable until the next run.
int64_t runKtl(const std::string& data, const std::string& statements, const std::string& options = "",
               bool graphics = false);
// A data file of the shared folder, or one written from csv.
std::string sharedData(const std::string& name);
std::string writeData(const std::string& name, const std::string& csv);

// Rows of a reference file of the MEANS references whose fields match.
std::vector<Row> reference(const std::string& file, const Row& where);
double num(const Row& r, const std::string& column);

// Tables named name inside the group display/method (for example "CLMeans",
// "T"); the nth such table.
const qor::host::OutputTable* methodTable(const std::string& display, const std::string& method,
                                          const std::string& name, int nth = 0);
const qor::host::OutputTable* table(const std::string& name, int nth = 0);
// The value text of a factoid row whose label starts with label, "" if none.
std::string fact(const qor::host::OutputTable* factoid, const std::string& label);
double cell(const qor::host::OutputTable* t, size_t row, const std::string& column);
std::string text(const qor::host::OutputTable* t, size_t row, const std::string& column);
// Index of the row whose column holds text (trimmed), -1 if none.
int rowOf(const qor::host::OutputTable* t, const std::string& column, const std::string& text);

int count(int catalog, int number);
std::string logText();
// The notes whose text contains part.
int notesWith(const std::string& part);
bool near(double got, double want, double tol);

}  // namespace meanstest
