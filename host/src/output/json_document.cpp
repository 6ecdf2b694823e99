// The document as JSON, and its reading back. Numbers keep every digit that
// tells them apart. A table cell is a number, a string or null, so that
// readers (jsonlite, pandas) give each column one type; the kind of a cell
// that is null for a missing value or an infinity (".", ".A" to ".Z", "._",
// "Infinity", "-Infinity") is in the table's "missing" list, [row, column,
// kind], so a file parses into the same model. Dynamics keep {"missing": ".A"} and
// {"infinity": 1}.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <utility>
#include <string>

#include <nlohmann/json.hpp>

#include "qor/status.h"
#include "core/replacing_file.h"
#include "output/renderers.h"

namespace qor::host {

namespace {

using Json = nlohmann::ordered_json;

// ---- writing ----

Json number(double v) {
  // A missing value is a NaN, the one kind of number unequal to itself, and its letter tells which
  // one. The letter 'A' gives ".A"; a plain missing value gives "." alone.
  if (v != v) {
    char letter = qorMissingLetter(v);
    return Json{{"missing", letter == '.' ? std::string(".") : std::string(".") + letter}};
  }
  if (!std::isfinite(v)) return Json{{"infinity", v > 0 ? 1 : -1}};
  return v;
}

// Each variable gets its name and one of three keys, "integer", "number" or "text". getDynamics
// recovers the kind from the key, so the names must agree in both places.
Json dynamics(const std::vector<DynamicVar>& v) {
  Json a = Json::array();
  for (const DynamicVar& d : v) {
    Json o{{"name", d.name}};
    switch (d.value.kind) {
      case DynamicValue::Integer: o["integer"] = d.value.integer; break;
      case DynamicValue::Number: o["number"] = number(d.value.number); break;
      case DynamicValue::Text: o["text"] = d.value.text; break;
    }
    a.push_back(std::move(o));
  }
  return a;
}

// The kind of a number cell that JSON holds as null; empty for a number.
std::string missingKind(double v) {
  // Gives the same spelling for missing values as number does, but as a bare string for the
  // table's "missing" list.
  if (v != v) {
    char letter = qorMissingLetter(v);
    return letter == '.' ? std::string(".") : std::string(".") + letter;
  }
  if (!std::isfinite(v)) return v > 0 ? "Infinity" : "-Infinity";
  return "";
}

Json cell(const OutputCell& c) {
  // Blank comes before the kind, so a blank cell of any kind is null.
  if (c.blank) return nullptr;
  switch (c.kind) {
    case OutputCell::Integer: return c.integer;
    // JSON has no NaN or infinity, so these become null here and table records which one it was.
    case OutputCell::Number: return missingKind(c.number).empty() ? Json(c.number) : Json(nullptr);
    case OutputCell::Text: return c.text;
  }
  return nullptr;
}

// Most members are read back by readTable. "title" is worked out from the table for other readers,
// and readTable does not use it.
Json table(const OutputTable& t) {
  Json o{{"kind", t.kind},
         {"name", t.name},
         {"label", t.label},
         {"title", t.title()},
         {"template", t.templatePath},
         {"contentsLabel", t.contentsLabel},
         {"procedure", t.procedure},
         {"groupPath", t.groupPath},
         {"hidden", t.hidden},
         {"complete", t.complete},
         {"dynamics", dynamics(t.dynamics)},
         {"titles", t.titles},
         {"byLine", t.byLine},
         {"footnotes", t.footnotes}};
  Json cols = Json::array();
  for (const OutputColumn& c : t.columns)
    cols.push_back(Json{{"name", c.name},
                        {"label", c.label},
                        {"templateColumn", c.templateColumn},
                        {"format", c.format},
                        {"type", c.type},
                        {"width", c.width},
                        {"decimals", c.decimals},
                        {"charLength", c.charLength},
                        {"dynamics", dynamics(c.dynamics)}});
  o["columns"] = std::move(cols);
  Json rows = Json::array(), missing = Json::array();
  for (size_t i = 0; i < t.rows.size(); ++i) {
    Json row = Json::array();
    for (size_t j = 0; j < t.rows[i].size(); ++j) {
      const OutputCell& c = t.rows[i][j];
      row.push_back(cell(c));
      // A blank number cell is null as well but is kept out of the list: its absence is how
      // readTable tells blank from missing.
      if (c.kind == OutputCell::Number && !c.blank) {
        std::string kind = missingKind(c.number);
        // Row and column count from 0. A value .A in the third row's first cell is listed as [2,
        // 0, ".A"].
        if (!kind.empty()) missing.push_back(Json::array({i, j, kind}));
      }
    }
    rows.push_back(std::move(row));
  }
  o["rows"] = std::move(rows);
  o["missing"] = std::move(missing);
  return o;
}

// Texts that are not UTF-8 are written with U+FFFD in place of the bad bytes.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// ---- reading: a member of the wrong kind reads as its default ----

const Json* member(const Json& o, const char* key) {
  // Gives null both for a missing key and for a value that is not an object, so the readers below
  // can ask without checking first. The pointer refers into o and is valid as long as o is
  // unchanged.
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::string stringOf(const Json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

// Reads any JSON number as an integer, limiting values that do not fit; anything else gives the
// default.
long long integer(const Json* v, long long dflt) {
  if (!v || !v->is_number()) return dflt;
  // Unsigned is tested first because the library also counts unsigned values as integers.
  // 18446744073709551615 becomes the largest long long instead of turning negative.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    return u > (uint64_t)std::numeric_limits<long long>::max() ? std::numeric_limits<long long>::max() : (long long)u;
  }
  if (v->is_number_integer()) return v->get<long long>();
  double d = v->get<double>();
  // Converting a double outside the range of long long is undefined, so the limits are applied
  // before the cast. Within them the fraction is cut off: 2.7 gives 2 and -2.7 gives -2.
  if (!(d > -9.2e18 && d < 9.2e18)) return d > 0 ? std::numeric_limits<long long>::max() : std::numeric_limits<long long>::min();
  return (long long)d;
}

std::string getString(const Json& o, const char* key) { return stringOf(member(o, key)); }
long long getInt(const Json& o, const char* key, long long dflt) { return integer(member(o, key), dflt); }
// True needs a real JSON true; a missing member, a number or a string reads as false.
bool getBool(const Json& o, const char* key) {
  const Json* v = member(o, key);
  return v && v->is_boolean() && v->get<bool>();
}

// Lets callers loop over a member without testing it: anything that is not an array gives the
// shared empty one, which is static so that the returned reference stays valid.
const Json& items(const Json* v) {
  static const Json empty = Json::array();
  return v && v->is_array() ? *v : empty;
}

// An element that is not a string is kept as an empty string, so the positions of the others do
// not shift.
std::vector<std::string> getStrings(const Json& o, const char* key) {
  std::vector<std::string> r;
  for (const Json& i : items(member(o, key))) r.push_back(stringOf(&i));
  return r;
}
std::vector<int> getInts(const Json& o, const char* key) {
  std::vector<int> r;
  for (const Json& i : items(member(o, key))) {
    long long v = integer(&i, 0);
    // A number that does not fit an int becomes -1 instead of being cut down to some other index.
    // parseJsonDocument then refuses it as a data table.
    r.push_back(v < INT32_MIN || v > INT32_MAX ? -1 : (int)v);
  }
  return r;
}

// Accepts a plain number and the two object forms written by number. For anything else it returns
// false and leaves *out as it was.
bool readNumber(const Json& v, double* out) {
  if (v.is_number()) {
    *out = v.get<double>();
    return true;
  }
  if (const Json* m = member(v, "missing")) {
    // Two characters mean a dot and a letter, so ".A" is read from its 'A'. Any other length, as
    // in ".", gives the plain missing value.
    std::string s = stringOf(m);
    *out = s.size() == 2 ? qorMissingOf(s[1]) : qorMissing();
    return true;
  }
  if (const Json* m = member(v, "infinity")) {
    *out = integer(m, 0) > 0 ? HUGE_VAL : -HUGE_VAL;
    return true;
  }
  return false;
}

// The kind follows from which key is present, looked for in the order integer, number, text. With
// none of them the variable is an empty text.
std::vector<DynamicVar> getDynamics(const Json& o, const char* key) {
  std::vector<DynamicVar> r;
  for (const Json& d : items(member(o, key))) {
    DynamicVar dv;
    dv.name = getString(d, "name");
    if (const Json* x = member(d, "integer")) {
      dv.value.kind = DynamicValue::Integer;
      dv.value.integer = integer(x, 0);
    } else if (const Json* y = member(d, "number")) {
      dv.value.kind = DynamicValue::Number;
      // The result is not checked: a value of no known form leaves the number at its default
      // rather than refusing the document.
      readNumber(*y, &dv.value.number);
    } else {
      dv.value.kind = DynamicValue::Text;
      dv.value.text = getString(d, "text");
    }
    r.push_back(dv);
  }
  return r;
}

// Fills *t from one element of "tables". The columns must be read before the rows, because a
// cell's JSON value alone does not tell its kind. It fails for a number cell of unknown form;
// other odd members read as defaults.
bool readTable(const Json& o, OutputTable* t, std::string* error) {
  t->kind = getString(o, "kind");
  t->name = getString(o, "name");
  t->label = getString(o, "label");
  t->templatePath = getString(o, "template");
  t->contentsLabel = getString(o, "contentsLabel");
  t->procedure = getString(o, "procedure");
  t->groupPath = getStrings(o, "groupPath");
  t->hidden = getBool(o, "hidden");
  t->complete = getBool(o, "complete");
  t->dynamics = getDynamics(o, "dynamics");
  t->titles = getStrings(o, "titles");
  t->byLine = getString(o, "byLine");
  t->footnotes = getStrings(o, "footnotes");
  for (const Json& c : items(member(o, "columns"))) {
    OutputColumn col;
    col.name = getString(c, "name");
    col.label = getString(c, "label");
    col.templateColumn = getString(c, "templateColumn");
    col.format = getString(c, "format");
    // A column without a type counts as a number column, the same choice as for cells beyond the
    // last column.
    col.type = (int32_t)getInt(c, "type", 5);
    col.width = (int32_t)getInt(c, "width", 0);
    col.decimals = (int32_t)getInt(c, "decimals", -1);
    col.charLength = (int32_t)getInt(c, "charLength", 0);
    col.dynamics = getDynamics(c, "dynamics");
    t->columns.push_back(col);
  }
  // The kinds of the null cells that hold a missing value or an infinity;
  // a null cell that is not listed is blank.
  std::map<std::pair<long long, long long>, double> nullKinds;
  for (const Json& m : items(member(o, "missing"))) {
    const Json& e = items(&m);
    // Entries that are not a row, a column and a kind are skipped; the cell they were meant for
    // then reads as blank.
    if (e.size() != 3) continue;
    std::string kind = stringOf(&e[2]);
    // The two infinities are compared by name first; then a two-character kind such as ".B" or
    // "._" is read from its second character, and the rest gives the plain missing value.
    double v = kind == "Infinity" ? HUGE_VAL : kind == "-Infinity" ? -HUGE_VAL : kind.size() == 2 ? qorMissingOf(kind[1]) : qorMissing();
    // An unusable position becomes -1, which matches no cell. If a cell is listed twice, the later
    // entry counts.
    nullKinds[{integer(&e[0], -1), integer(&e[1], -1)}] = v;
  }
  for (const Json& r : items(member(o, "rows"))) {
    std::vector<OutputCell> row;
    size_t j = 0;
    for (const Json& v : items(&r)) {
      OutputCell c;
      // A row may be longer than the column list; its extra cells are read as numbers.
      int type = j < t->columns.size() ? t->columns[j].type : 5;
      // The column's type says how its cells were read.
      if (type == 3 || type == 4) {
        c.kind = OutputCell::Integer;
        c.integer = integer(&v, 0);
      } else if (type == 5 && v.is_null()) {
        c.kind = OutputCell::Number;
        // The row is appended after its cells are read, so the number of rows so far is the index
        // of the current one. That index matches the one table wrote.
        auto kind = nullKinds.find({(long long)t->rows.size(), (long long)j});
        c.number = kind != nullKinds.end() ? kind->second : qorMissing();
        c.blank = kind == nullKinds.end();
      } else if (type == 5) {
        c.kind = OutputCell::Number;
        // Null was handled above, so what fails here is a string, a boolean or an object without a
        // known key. The whole document is then refused.
        if (!readNumber(v, &c.number)) {
          *error = "table " + t->name + ": a number cell is not a number";
          return false;
        }
      } else {
        // Every remaining type is text; a value that is not a string gives an empty one.
        c.kind = OutputCell::Text;
        c.text = stringOf(&v);
      }
      row.push_back(c);
      j++;
    }
    t->rows.push_back(std::move(row));
  }
  return true;
}

constexpr int kMaxDepth = 64;  // deeper nesting is not a document of this form

}  // namespace

// Writes the outer object by hand and each part through dump, which adds no line breaks of its
// own. Items refer to tables, notes, graphs and groups by index, so each array is written complete
// and in document order, hidden tables included.
std::string renderJson(const Document& doc) {
  // One line per table and graph, so that files compare line by line.
  std::string o = "{\"format\":\"qor-output\",\"version\":2,\n\"groups\":";
  Json groups = Json::array();
  for (const OutputGroup& g : doc.groups)
    groups.push_back(Json{{"name", g.name}, {"label", g.label}, {"parentPath", g.parentPath}});
  o += dump(groups) + ",\n\"tables\":[";
  // The separator goes before every table but the first, which leaves no trailing comma.
  for (size_t i = 0; i < doc.tables.size(); ++i) o += (i ? ",\n" : "") + dump(table(doc.tables[i]));
  Json notes = Json::array();
  // The alignment letter is written as a string of one character, and the reader takes the first
  // character back.
  for (const OutputNote& n : doc.notes)
    notes.push_back(Json{{"text", n.text}, {"alignment", std::string(1, n.alignment)}, {"groupPath", n.groupPath}});
  o += "],\n\"notes\":" + dump(notes) + ",\n\"graphs\":[";
  for (size_t i = 0; i < doc.graphs.size(); ++i) {
    const OutputGraph& g = doc.graphs[i];
    Json j{{"name", g.name},
           {"label", g.label},
           {"contentsLabel", g.contentsLabel},
           {"template", g.templatePath},
           {"procedure", g.procedure},
           {"groupPath", g.groupPath},
           {"dynamics", dynamics(g.dynamics)},
           {"dataTables", g.dataTables},
           {"panelVariable", g.panelVariable},
           {"panelSize", g.panelSize},
           {"paneled", g.paneled},
           {"appendPaths", g.appendPaths}};
    o += (i ? ",\n" : "") + dump(j);
  }
  // Indexed by the item's kind, so the order must be that of the kinds in DocItem. The same words
  // are compared in parseJsonDocument.
  static const char* kinds[] = {"table", "note", "graph", "group"};
  Json list = Json::array();
  for (const DocItem& it : doc.items) list.push_back(Json{kinds[it.kind], it.index});
  o += "],\n\"items\":" + dump(list) + "}\n";
  return o;
}

// Builds the document in a local copy and moves it to *doc at the end, so a failure leaves *doc as
// it was. The error pointer may be null.
bool parseJsonDocument(const std::string& text, Document* doc, std::string* error) {
  bool tooDeep = false;
  Json root;
  try {
    // The callback sees each parse event with its depth. Once one lies deeper than 64 the flag
    // stays set and everything after it is discarded, which keeps the deep part from being built
    // up.
    root = Json::parse(text, [&](int depth, Json::parse_event_t, Json&) {
      if (depth > kMaxDepth) tooDeep = true;
      return !tooDeep;
    });
  } catch (const Json::exception& e) {
    if (error) *error = e.what();
    return false;
  }
  // Tested before root is looked at, because a parse cut short this way may end without an
  // exception and with an incomplete value.
  if (tooDeep) {
    if (error) *error = "nesting too deep";
    return false;
  }
  // getString gives an empty string for a missing or non-string member, so such a file fails this
  // test too.
  if (!root.is_object() || getString(root, "format") != "qor-output") {
    if (error) *error = "not an output document";
    return false;
  }
  Document d;
  std::string err;
  // Groups, tables, notes and graphs are read before the items, since the checks below compare
  // indexes with the sizes reached by then.
  for (const Json& g : items(member(root, "groups")))
    d.groups.push_back(OutputGroup{getString(g, "name"), getString(g, "label"), getStrings(g, "parentPath")});
  for (const Json& t : items(member(root, "tables"))) {
    OutputTable table;
    if (!readTable(t, &table, &err)) {
      if (error) *error = err;
      return false;
    }
    d.tables.push_back(std::move(table));
  }
  for (const Json& n : items(member(root, "notes"))) {
    OutputNote note;
    note.text = getString(n, "text");
    std::string a = getString(n, "alignment");
    // A note without an alignment is taken as left aligned.
    note.alignment = a.empty() ? 'l' : a[0];
    note.groupPath = getStrings(n, "groupPath");
    d.notes.push_back(note);
  }
  for (const Json& g : items(member(root, "graphs"))) {
    OutputGraph gr;
    gr.name = getString(g, "name");
    gr.label = getString(g, "label");
    gr.contentsLabel = getString(g, "contentsLabel");
    gr.templatePath = getString(g, "template");
    gr.procedure = getString(g, "procedure");
    gr.groupPath = getStrings(g, "groupPath");
    gr.dynamics = getDynamics(g, "dynamics");
    gr.dataTables = getInts(g, "dataTables");
    gr.panelVariable = getString(g, "panelVariable");
    gr.panelSize = getInt(g, "panelSize", 0);
    gr.paneled = getBool(g, "paneled");
    gr.appendPaths = getStrings(g, "appendPaths");
    // The tables are complete at this point, so every index can be checked. With two tables, 0 and
    // 1 pass and 2 refuses the document.
    for (int k : gr.dataTables)
      if (k < 0 || (size_t)k >= d.tables.size()) {
        if (error) *error = "graph " + gr.name + " names a data table that is not in the document";
        return false;
      }
    d.graphs.push_back(gr);
  }
  for (const Json& i : items(member(root, "items"))) {
    const Json& pair = items(&i);
    // An item that is not a pair is skipped, whereas a pair with a bad index refuses the document.
    if (pair.size() != 2) continue;
    std::string k = stringOf(&pair[0]);
    // A kind other than table, note or graph is taken as a group. The index is limited to -1
    // through INT32_MAX before the cast, so 5000000000 becomes 2147483647 instead of wrapping to a
    // small index that might look valid.
    DocItem item{k == "table" ? DocItem::TableItem : k == "note" ? DocItem::NoteItem : k == "graph" ? DocItem::GraphItem : DocItem::GroupItem,
                 (int)std::max(-1LL, std::min(integer(&pair[1], -1), (long long)INT32_MAX))};
    // The renderers index the document by its items.
    size_t count = item.kind == DocItem::TableItem  ? d.tables.size()
                   : item.kind == DocItem::NoteItem ? d.notes.size()
                   : item.kind == DocItem::GraphItem ? d.graphs.size()
                                                     : d.groups.size();
    // Catches the -1 used for an index that is not a number, as well as indexes past the end.
    if (item.index < 0 || (size_t)item.index >= count) {
      if (error) *error = "an item names a " + k + " that is not in the document";
      return false;
    }
    d.items.push_back(item);
  }
  *doc = std::move(d);
  return true;
}

bool writeJson(const std::string& path, std::string* error) {
  ReplacingFile file;
  std::string why;
  // The document is rendered after the file has been opened, and commit is reached when the write
  // has succeeded; the first failing step ends the chain.
  if (!file.open(path, &why) || !file.write(renderJson(currentDocument())) || !file.commit(&why)) {
    if (error) *error = "cannot write " + path + ": " + why;
    return false;
  }
  return true;
}

}  // namespace qor::host
