/*
 * Gives the document record its equality, its lookups by name and its one session-wide instance.
 * Equality is built from the bottom up, from values and cells through tables and graphs to a whole
 * Document. Lookups go through sameName, ignore case and return pointers into the document's own
 * vectors, so a pointer must not be kept while elements are added or cleared.
 */
#include "output/document.h"

#include <cctype>
#include <cstring>

#include "qor/status.h"
#include "output/number_format.h"
#include "output/templates.h"

namespace qor::host {

namespace {
// A NaN is unequal even to itself, so a plain == would make a table with missing values differ
// from its own copy.
bool sameDouble(double a, double b) {
  // Missing values compare by their kind, numbers by value.
  if (a != a || b != b) return a != a && b != b && qorMissingIndex(a) == qorMissingIndex(b);
  return a == b;
}

// With duplicate names the first one wins; null when there is none.
template <class T>
const DynamicVar* findDynamic(const std::vector<DynamicVar>& v, const T& name) {
  for (const DynamicVar& d : v)
    if (sameName(d.name, name)) return &d;
  return nullptr;
}
}  // namespace

bool sameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  // The equal sizes make b[i] valid. The casts are needed because tolower is undefined for
  // negative char values, which bytes above 127 can be.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
  return true;
}

std::string DynamicValue::display() const {
  switch (kind) {
    case Integer: return std::to_string(integer);
    case Number: return bestFit(number, 12);
    case Text: return text;
  }
  return text;
}

// Only the field that kind selects is compared, so leftovers in the others do not matter; Integer
// 1 and Number 1.0 are different.
bool operator==(const DynamicValue& a, const DynamicValue& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case DynamicValue::Integer: return a.integer == b.integer;
    case DynamicValue::Number: return sameDouble(a.number, b.number);
    case DynamicValue::Text: return a.text == b.text;
  }
  return false;
}
// Names are compared with their case here, unlike in lookups: "_BOX" and "_box" find the same
// variable but are not equal.
bool operator==(const DynamicVar& a, const DynamicVar& b) { return a.name == b.name && a.value == b.value; }

bool operator==(const OutputCell& a, const OutputCell& b) {
  if (a.kind != b.kind || a.blank != b.blank) return false;
  switch (a.kind) {
    case OutputCell::Integer: return a.integer == b.integer;
    case OutputCell::Number: return sameDouble(a.number, b.number);
    case OutputCell::Text: return a.text == b.text;
  }
  return false;
}

// header takes no part: columns that differ in it alone are equal.
bool operator==(const OutputColumn& a, const OutputColumn& b) {
  return a.name == b.name && a.label == b.label && a.templateColumn == b.templateColumn && a.format == b.format &&
         a.type == b.type && a.width == b.width && a.decimals == b.decimals && a.charLength == b.charLength &&
         a.dynamics == b.dynamics;
}

const DynamicVar* OutputColumn::dynamic(const std::string& n) const { return findDynamic(dynamics, n); }

bool operator==(const OutputTable& a, const OutputTable& b) {
  return a.kind == b.kind && a.name == b.name && a.label == b.label && a.templatePath == b.templatePath &&
         a.contentsLabel == b.contentsLabel && a.procedure == b.procedure && a.groupPath == b.groupPath &&
         a.hidden == b.hidden && a.complete == b.complete && a.dynamics == b.dynamics && a.columns == b.columns &&
         a.rows == b.rows && a.titles == b.titles && a.byLine == b.byLine && a.footnotes == b.footnotes;
}

const DynamicVar* OutputTable::dynamic(const std::string& n) const { return findDynamic(dynamics, n); }

int OutputTable::columnIndex(const std::string& n) const {
  for (size_t i = 0; i < columns.size(); ++i)
    if (sameName(columns[i].name, n)) return (int)i;
  return -1;
}

// An empty "Title" dynamic counts as not given and falls through to the template; display() lets a
// numeric one serve as well.
std::string OutputTable::title() const {
  if (const DynamicVar* d = dynamic("Title")) {
    std::string t = d->value.display();
    if (!t.empty()) return t;
  }
  if (!templatePath.empty())
    if (const TableTemplate* t = findTemplate(templatePath))
      if (!t->title.empty()) return t->title;
  return label;
}

bool operator==(const OutputNote& a, const OutputNote& b) {
  return a.text == b.text && a.alignment == b.alignment && a.groupPath == b.groupPath;
}

const DynamicVar* OutputGraph::dynamic(const std::string& n) const { return findDynamic(dynamics, n); }

bool operator==(const OutputGraph& a, const OutputGraph& b) {
  return a.name == b.name && a.label == b.label && a.contentsLabel == b.contentsLabel &&
         a.templatePath == b.templatePath && a.procedure == b.procedure && a.groupPath == b.groupPath &&
         a.dynamics == b.dynamics && a.dataTables == b.dataTables && a.panelVariable == b.panelVariable &&
         a.panelSize == b.panelSize && a.paneled == b.paneled && a.appendPaths == b.appendPaths;
}

bool operator==(const OutputGroup& a, const OutputGroup& b) {
  return a.name == b.name && a.label == b.label && a.parentPath == b.parentPath;
}
// Items are compared by kind and index, so documents with the same content made in another order
// differ.
bool operator==(const DocItem& a, const DocItem& b) { return a.kind == b.kind && a.index == b.index; }

bool operator==(const Document& a, const Document& b) {
  return a.tables == b.tables && a.notes == b.notes && a.graphs == b.graphs && a.groups == b.groups &&
         a.items == b.items;
}

const OutputTable* Document::findTable(const std::string& n, int nth) const {
  // nth is counted down only on a name match, since && stops before it otherwise: with nth 1 the
  // first match lowers it to 0 and the second is returned.
  for (const OutputTable& t : tables)
    if (sameName(t.name, n) && nth-- == 0) return &t;
  return nullptr;
}

const OutputGraph* Document::findGraph(const std::string& n) const {
  for (const OutputGraph& g : graphs)
    if (sameName(g.name, n)) return &g;
  return nullptr;
}

// The lists are emptied together because items and a graph's dataTables hold indexes into them.
void Document::clear() {
  tables.clear();
  notes.clear();
  graphs.clear();
  groups.clear();
  items.clear();
}

// Made at the first call and never deleted, so it is still there for code that runs while static
// objects are destroyed at exit.
Document& currentDocument() {
  static Document* d = new Document;
  return *d;
}

}  // namespace qor::host
