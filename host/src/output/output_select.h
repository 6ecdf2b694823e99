// Where finished output goes: the listing (with the user's selection), CSV
// copies of tables the user asked for, and the MAKE data sets of a step.
#pragma once
#include <string>
#include <vector>

#include "qor/host_class.h"
#include "qor/status.h"
#include "output/document.h"
#include "output/output_state.h"

namespace qor::host {

// Tables shown in the listing: all, or only the selected names; never the
// excluded ones. Names compare without case; a table matches by its name or
// by its template path.
void selectTables(const std::vector<std::string>& names);
void excludeTables(const std::vector<std::string>& names);
bool tableSelected(const OutputTable& table);

// Every later table of that name is also written to a CSV file (one row per
// row; tables of the same name append). Returns false when the file cannot be
// created. The file appears only through finishTableCsvOutputs.
bool addTableCsvOutput(const std::string& tableName, const std::string& path, std::string* error);
// Ends every CSV copy: with keep, the files of tables that appeared are put in
// place, and a table that never appeared is a warning and no file; without
// keep (the run failed) no file is left. Returns 0, 1 (a warning was logged) or
// 2 (a file could not be written; an error was logged).
int finishTableCsvOutputs(bool keep);

// Writes one table as CSV (header of column names, formatted cells).
bool writeTableCsv(const OutputTable& table, const std::string& path, std::string* error);

// Listing of notes and graphs as they come.
void showNote(const OutputNote& note);
void showGraph(const OutputGraph& graph);

// Methods 708 and 494: a table opened as an input data set with data-set options.
QorStatus openTableAsDataSet(VepNode* node, uint32_t id, int64_t count, ObjectMethodArg* args);

}  // namespace qor::host
