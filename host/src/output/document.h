// The document: the host's record of everything the steps of a session put
// out (groups, tables, factoids, notes, graphs). The renderers read it, and so
// do the tests.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qor::host {

// A dynamic variable's value (table, column or graph dynamics).
struct DynamicValue {
  enum Kind { Integer, Number, Text };
  Kind kind = Text;
  int64_t integer = 0;
  double number = 0;
  std::string text;
  std::string display() const;
};
bool operator==(const DynamicValue& a, const DynamicValue& b);

struct DynamicVar {
  std::string name;
  DynamicValue value;
};
bool operator==(const DynamicVar& a, const DynamicVar& b);

// One cell as it was read at the row's emit.
struct OutputCell {
  enum Kind { Integer, Number, Text };
  Kind kind = Number;
  int64_t integer = 0;
  double number = 0;  // missing values keep their NaN payload
  std::string text;
  // A number cell that holds no value (a CLASS-variable column in the row of
  // an effect without that variable): missing to readers, blank when shown.
  bool blank = false;
  bool missing() const { return kind == Number && number != number; }
};
bool operator==(const OutputCell& a, const OutputCell& b);

struct OutputColumn {
  std::string name;
  std::string label;           // the module's label; empty when it gave none
  std::string templateColumn;  // 339 of the column ("Var", "Col", ...)
  std::string format;          // format name ("BEST", "PVALUE"), empty = template's or default
  int32_t type = 5;            // 1, 3, 4, 5, 6, 20, 66
  int32_t width = 0;           // format width, 0 = not given
  int32_t decimals = -1;       // -1 = not given, 99 = free
  int32_t charLength = 0;      // 289
  std::vector<DynamicVar> dynamics;
  const DynamicVar* dynamic(const std::string& name) const;
  // The header the listing shows: label, else the template's header, else name.
  std::string header;
};
bool operator==(const OutputColumn& a, const OutputColumn& b);

struct OutputTable {
  std::string kind = "table";  // "table", "factoid", "matrix"
  std::string name;
  std::string label;
  std::string templatePath;
  std::string contentsLabel;
  std::string procedure;
  std::vector<std::string> groupPath;
  bool hidden = false;  // phantom data objects: kept for graphs, never printed
  bool complete = false;
  std::vector<DynamicVar> dynamics;
  std::vector<OutputColumn> columns;
  std::vector<std::vector<OutputCell>> rows;
  std::vector<std::string> titles;     // heading lines in force when the table was made
  std::string byLine;
  std::vector<std::string> footnotes;  // title objects attached at release

  const DynamicVar* dynamic(const std::string& name) const;  // case-insensitive
  int columnIndex(const std::string& name) const;            // case-insensitive, -1 if none
  // The title shown: the "Title" dynamic, else the template's title, else the label.
  std::string title() const;
};
bool operator==(const OutputTable& a, const OutputTable& b);

struct OutputNote {
  std::string text;
  char alignment = 'l';
  std::vector<std::string> groupPath;
};
bool operator==(const OutputNote& a, const OutputNote& b);

struct OutputGraph {
  std::string name;
  std::string label;
  std::string contentsLabel;
  std::string templatePath;
  std::string procedure;
  std::vector<std::string> groupPath;
  std::vector<DynamicVar> dynamics;
  std::vector<int> dataTables;  // indexes into Document::tables
  std::string panelVariable;
  int64_t panelSize = 0;
  bool paneled = false;
  std::vector<std::string> appendPaths;

  const DynamicVar* dynamic(const std::string& name) const;  // case-insensitive
};
bool operator==(const OutputGraph& a, const OutputGraph& b);

struct OutputGroup {
  std::string name;
  std::string label;
  std::vector<std::string> parentPath;
};
bool operator==(const OutputGroup& a, const OutputGroup& b);

struct DocItem {
  enum Kind { TableItem, NoteItem, GraphItem, GroupItem };
  Kind kind;
  int index;
};
bool operator==(const DocItem& a, const DocItem& b);

struct Document {
  std::vector<OutputTable> tables;
  std::vector<OutputNote> notes;
  std::vector<OutputGraph> graphs;
  std::vector<OutputGroup> groups;
  std::vector<DocItem> items;  // everything in the order it was made

  // The first (or n-th) table of that name, case-insensitive; null if none.
  const OutputTable* findTable(const std::string& name, int nth = 0) const;
  const OutputGraph* findGraph(const std::string& name) const;
  void clear();
};
bool operator==(const Document& a, const Document& b);

// The session's document.
Document& currentDocument();

// Case-insensitive ASCII comparison used for names, templates and dynamics.
bool sameName(const std::string& a, const std::string& b);

}  // namespace qor::host
