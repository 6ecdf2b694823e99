// Templates by path ("Anvo.Norva.CovParms"), compared without case: a title
// and column headers and formats where the module gives none.
#pragma once
#include <string>
#include <vector>

#include "output/document.h"
#include "output/number_format.h"

namespace qor::host {

struct TemplateColumn {
  std::string name;    // column name, or template column ("Col", "Var") it applies to
  std::string header;  // empty = keep the module's label
  std::string format;  // "PVALUE6.4", "BEST8.", "F8.2"; empty = keep
  bool hidden = false; // kept in the document and its data sets, not printed
};

struct TableTemplate {
  std::string path;
  std::string title;
  std::vector<TemplateColumn> columns;
  std::string graphFamily;  // graphs: "scatter", "series", "band", "bar", "box", "panel", ...
};

// The template of a path, null when none is registered.
const TableTemplate* findTemplate(const std::string& path);
void registerTemplate(const TableTemplate& t);

// The format and header for a column of a table under its template.
struct ColumnLook {
  std::string header;
  std::string format;
  int width = 0;
  int decimals = -1;
  bool hidden = false;  // the template does not print the column
};
ColumnLook columnLook(const OutputTable& table, const OutputColumn& column);
// The looks of every column; a double column without format or decimals shows
// all its values with the decimals the most precise of them needs.
std::vector<ColumnLook> tableLooks(const OutputTable& table);

// A cell's text under the column's look (numbers right-aligned in width).
std::string formatCell(const OutputColumn& column, const ColumnLook& look, const OutputCell& cell);

// The drawing family of a graph template: "scatter", "series", "band", "bar",
// "box", "histogram", "panel", "diffogram", or "" when it has no drawing.
std::string graphFamily(const std::string& templatePath);

}  // namespace qor::host
