// Finished tables go to the listing, to the user's CSV copies and to the
// step's MAKE data sets; tables can be reopened as input data sets.
#include "output/output_select.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "qor/dataset.h"
#include "qor/vep.h"
#include "core/host_messages.h"
#include "core/host_services.h"
#include "core/progress_line.h"
#include "core/replacing_file.h"
#include "core/session_impl.h"
#include "data/dataset_refs.h"
#include "output/method_args.h"
#include "output/method_table.h"
#include "output/renderers.h"
#include "output/templates.h"
#include "output/text_objects.h"

namespace qor::host {

namespace {

// One occurrence of a table in a CSV copy: its BY group and its cells as text.
struct CsvPart {
  std::vector<std::pair<std::string, std::string>> by;  // BY variables and values
  int occurrence = 0;                                    // 1, 2, ... within the BY group
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
};

// A CSV copy of the tables of one name; the file appears when the run ends.
struct CsvOutput {
  std::string tableName;
  std::unique_ptr<ReplacingFile> file;
  bool written = false;
  std::vector<CsvPart> parts;
};

// One MAKE data set of the step: the open output and the cells its variables read.
struct MakeSink {
  QorDataSet* dataSet = nullptr;
  QorPutGroup* group = nullptr;
  std::vector<std::string> names;     // variables, in order
  std::vector<bool> numeric;
  std::vector<int64_t> lengths;
  std::vector<std::unique_ptr<char[]>> cells;
  std::set<std::string> cutWarned;    // variables whose values were cut (warned once)
  bool failed = false;
};

struct Selection {
  std::vector<std::string> select, exclude;
  std::vector<CsvOutput> csv;
  std::map<void*, MakeSink> makes;
  std::vector<std::string> lastTitles;
  std::string lastByLine;
};
Selection& sel() {
  static Selection* s = new Selection;
  return *s;
}

bool matches(const OutputTable& t, const std::string& name) {
  return sameName(t.name, name) || (!t.templatePath.empty() && sameName(t.templatePath, name));
}

void writeListing(const std::string& text) {
  Session* s = Session::current();
  std::FILE* f = s ? s->listingStream() : stdout;
  if (!f) return;
  if (f == stdout) progressLine().clear();
  bool ok = std::fputs(text.c_str(), f) >= 0;
  noteListingWrite(std::fflush(f) == 0 && ok);
}

std::string csvField(const std::string& s) {
  if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
  std::string r = "\"";
  for (char c : s) {
    if (c == '"') r += '"';
    r += c;
  }
  return r + "\"";
}

// The text a CSV or data-set cell holds: numbers in full precision.
std::string plainCell(const OutputCell& c) {
  if (c.kind == OutputCell::Text) return c.text;
  if (c.kind == OutputCell::Integer) return std::to_string(c.integer);
  if (c.number != c.number) {
    char letter = qorMissingLetter(c.number);
    return letter == '.' ? "" : std::string(".") + letter;
  }
  // The shortest text that reads back as the same double.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, c.number);
  return std::string(buf, r.ptr);
}

bool validVariableName(const std::string& n) {
  if (n.empty() || n.size() > 32) return false;
  if (!(std::isalpha((unsigned char)n[0]) || n[0] == '_')) return false;
  for (char c : n)
    if (!(std::isalnum((unsigned char)c) || c == '_')) return false;
  return true;
}

void makeWarning(const std::string& text) {
  logLine(LogEntry::Warning, -1, -1, "WARNING: " + text);
}

// Defines the variables of a MAKE data set from the first table written to it.
bool openMake(MakeSink& m, void* target, const OutputTable& t) {
  QorOutputRequest req{};
  req.target = static_cast<QorDataSet*>(target);
  QorDataSet* h = req.target;
  if (qorh_xoopen(&h, &req) != 0 || !h) return false;
  m.dataSet = h;
  if (qorh_xvputi(h, (int64_t)t.columns.size(), 0, &m.group) != 0 || !m.group) return false;
  for (size_t j = 0; j < t.columns.size(); ++j) {
    const OutputColumn& c = t.columns[j];
    if (!validVariableName(c.name)) continue;
    bool num = c.type == VEP_COL_INT32 || c.type == VEP_COL_INT64 || c.type == VEP_COL_DOUBLE;
    int64_t len = 8;
    if (!num) {
      len = c.charLength > 0 ? c.charLength : 1;
      for (const auto& row : t.rows)
        if (j < row.size() && (int64_t)row[j].text.size() > len) len = (int64_t)row[j].text.size();
    }
    m.cells.push_back(std::unique_ptr<char[]>(new char[(size_t)len]));
    QorVarDesc d;
    std::memset(&d, 0, sizeof d);
    qorh_xvnamei(&d);
    d.type = num ? QOR_VAR_NUMERIC : QOR_VAR_CHARACTER;
    d.length = len;
    d.name = c.name.c_str();
    d.nameLength = (int32_t)c.name.size();
    std::string label = c.label;
    d.label = label.empty() ? nullptr : label.c_str();
    d.labelLength = (int32_t)label.size();
    QorStatus st = qorh_xvputd(m.group, &d, 0, m.cells.back().get(), 0, 0, 0);
    if (qorFailed(st)) {
      m.cells.pop_back();
      continue;
    }
    m.names.push_back(c.name);
    m.numeric.push_back(num);
    m.lengths.push_back(len);
  }
  qorh_xvpute(m.group);
  return true;
}

void writeMake(void* target, const OutputTable& t) {
  MakeSink& m = sel().makes[target];
  if (m.failed) return;
  if (!m.group && !openMake(m, target, t)) {
    m.failed = true;
    makeWarning("Table " + t.name + " could not be written to its MAKE data set.");
    return;
  }
  // Later tables (next BY groups) append, variables matched by name.
  std::vector<int> source(m.names.size(), -1);
  for (size_t v = 0; v < m.names.size(); ++v) source[v] = t.columnIndex(m.names[v]);
  for (const auto& row : t.rows) {
    for (size_t v = 0; v < m.names.size(); ++v) {
      char* cell = m.cells[v].get();
      int j = source[v];
      const OutputCell* c = j >= 0 && (size_t)j < row.size() ? &row[(size_t)j] : nullptr;
      if (m.numeric[v]) {
        double d = qorMissing();
        if (c && c->kind == OutputCell::Number) d = c->number;
        else if (c && c->kind == OutputCell::Integer) d = (double)c->integer;
        std::memcpy(cell, &d, sizeof d);
      } else {
        std::memset(cell, ' ', (size_t)m.lengths[v]);
        std::string s = c ? plainCell(*c) : std::string();
        size_t keep = s.size();
        while (keep > 0 && s[keep - 1] == ' ') keep--;
        if (keep > (size_t)m.lengths[v] && m.cutWarned.insert(m.names[v]).second)
          makeWarning("Values of " + m.names[v] + " longer than " + std::to_string(m.lengths[v]) +
                      " characters were cut in the MAKE data set of table " + t.name + ".");
        std::memcpy(cell, s.data(), std::min(s.size(), (size_t)m.lengths[v]));
      }
    }
    qorh_xyvput(m.group, 0);
  }
}

}  // namespace

void selectTables(const std::vector<std::string>& names) { sel().select = names; }
void excludeTables(const std::vector<std::string>& names) { sel().exclude = names; }

bool tableSelected(const OutputTable& t) {
  for (const std::string& n : sel().exclude)
    if (matches(t, n)) return false;
  if (sel().select.empty()) return true;
  for (const std::string& n : sel().select)
    if (matches(t, n)) return true;
  return false;
}

namespace {

bool isNameChar(char c) { return std::isalnum((unsigned char)c) || c == '_'; }

// The BY variables and values of a BY line ("Variety=Golden Rain nitro=0.2"):
// a value runs to the blank before the next NAME=.
std::vector<std::pair<std::string, std::string>> byValues(const std::string& line) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i < line.size()) {
    size_t eq = line.find('=', i);
    if (eq == std::string::npos) break;
    std::string name = line.substr(i, eq - i);
    size_t end = eq + 1, next = line.size();
    for (size_t b = line.find(' ', end); b != std::string::npos; b = line.find(' ', b + 1)) {
      size_t k = b + 1;
      while (k < line.size() && isNameChar(line[k])) k++;
      if (k > b + 1 && k < line.size() && line[k] == '=' && !std::isdigit((unsigned char)line[b + 1])) {
        next = b;
        break;
      }
    }
    out.push_back({name, line.substr(end, next - end)});
    i = next + 1;
  }
  return out;
}

// A CSV copy's whole text: one header of the union of the columns of every
// occurrence, so that a reader finds each value under its own column; the BY
// variables lead when there are BY groups, and "Table" (the occurrence within
// its BY group) when a table appears more than once in a group.
std::string csvCopyText(const std::vector<CsvPart>& parts) {
  std::vector<std::string> byNames, columns;
  bool repeated = false;
  auto add = [](std::vector<std::string>* names, const std::string& n) {
    for (const std::string& m : *names)
      if (sameName(m, n)) return;
    names->push_back(n);
  };
  for (const CsvPart& p : parts) {
    for (const auto& b : p.by) add(&byNames, b.first);
    for (const std::string& c : p.columns) add(&columns, c);
    if (p.occurrence > 1) repeated = true;
  }
  // A column of the table's own that has a BY variable's name is the table's.
  std::vector<std::string> lead;
  for (const std::string& b : byNames) {
    bool own = false;
    for (const std::string& c : columns) own = own || sameName(b, c);
    if (!own) lead.push_back(b);
  }
  std::string o;
  std::vector<std::string> header = lead;
  if (repeated) header.push_back("Table");
  header.insert(header.end(), columns.begin(), columns.end());
  for (size_t j = 0; j < header.size(); ++j) o += (j ? "," : "") + csvField(header[j]);
  o += '\n';
  for (const CsvPart& p : parts) {
    std::vector<std::string> leadValues;
    for (const std::string& b : lead) {
      std::string v;
      for (const auto& pb : p.by)
        if (sameName(pb.first, b)) v = pb.second;
      leadValues.push_back(v);
    }
    std::vector<int> source;
    for (const std::string& c : columns) {
      int k = -1;
      for (size_t j = 0; j < p.columns.size(); ++j)
        if (sameName(p.columns[j], c)) k = (int)j;
      source.push_back(k);
    }
    for (const auto& row : p.rows) {
      std::string line;
      size_t n = 0;
      auto put = [&](const std::string& v) { line += (n++ ? "," : "") + csvField(v); };
      for (const std::string& v : leadValues) put(v);
      if (repeated) put(std::to_string(p.occurrence));
      for (int k : source) put(k >= 0 && (size_t)k < row.size() ? row[(size_t)k] : std::string());
      o += line + '\n';
    }
  }
  return o;
}

// The CSV text of a table's rows, after a header row of column names when asked.
std::string tableCsvText(const OutputTable& t, bool header) {
  std::string o;
  if (header) {
    for (size_t j = 0; j < t.columns.size(); ++j) o += (j ? "," : "") + csvField(t.columns[j].name);
    o += '\n';
  }
  for (const auto& row : t.rows) {
    for (size_t j = 0; j < row.size(); ++j) o += (j ? "," : "") + csvField(plainCell(row[j]));
    o += '\n';
  }
  return o;
}
}  // namespace

bool writeTableCsv(const OutputTable& t, const std::string& path, std::string* error) {
  ReplacingFile file;
  std::string why;
  if (!file.open(path, &why) || !file.write(tableCsvText(t, true)) || !file.commit(&why)) {
    if (error) *error = "cannot write " + path + ": " + why;
    return false;
  }
  return true;
}

bool addTableCsvOutput(const std::string& tableName, const std::string& path, std::string* error) {
  auto file = std::make_unique<ReplacingFile>();
  std::string why;
  if (!file->open(path, &why)) {
    if (error) *error = "cannot open " + path + ": " + why;
    return false;
  }
  sel().csv.push_back(CsvOutput{tableName, std::move(file), false, {}});
  return true;
}

int finishTableCsvOutputs(bool keep) {
  int worst = 0;
  for (CsvOutput& c : sel().csv) {
    if (!keep) {
      c.file->discard();
      continue;
    }
    if (!c.written) {
      c.file->discard();
      logHostMessage(121, c.tableName.c_str(), c.file->displayName().c_str());
      worst = std::max(worst, 1);
      continue;
    }
    std::string why;
    // A failed write makes the commit fail, with the reason.
    c.file->write(csvCopyText(c.parts));
    if (!c.file->commit(&why)) {
      logHostMessage(120, c.file->displayName().c_str(), why.c_str());
      worst = 2;
    }
  }
  sel().csv.clear();
  return worst;
}

void finishTable(VepNode* node) {
  if (!node || node->printed || node->tableIndex < 0) return;
  node->printed = true;
  OutputTable& t = currentDocument().tables[(size_t)node->tableIndex];
  Selection& s = sel();
  if (!t.hidden && tableSelected(t)) {
    std::string text;
    if (t.titles != s.lastTitles || t.byLine != s.lastByLine) {
      text += renderPageHeadings(t.titles, t.byLine, listingOptions());
      s.lastTitles = t.titles;
      s.lastByLine = t.byLine;
    }
    text += renderTableListing(t, listingOptions());
    writeListing(text);
  }
  for (CsvOutput& c : s.csv) {
    if (!matches(t, c.tableName)) continue;
    // Kept until the run ends, when every occurrence's columns are known.
    CsvPart part;
    part.by = byValues(t.byLine);
    part.occurrence = 1;
    for (auto it = c.parts.rbegin(); it != c.parts.rend(); ++it)
      if (it->by == part.by) {
        part.occurrence = it->occurrence + 1;
        break;
      }
    for (const OutputColumn& col : t.columns) part.columns.push_back(col.name);
    for (const auto& row : t.rows) {
      std::vector<std::string> cells;
      for (const OutputCell& cell : row) cells.push_back(cell.blank ? std::string() : plainCell(cell));
      part.rows.push_back(std::move(cells));
    }
    c.parts.push_back(std::move(part));
    c.written = true;
  }
  if (VepNode* m = node->manager)
    for (MakeRequest& r : m->makes)
      if (sameName(r.tableName, t.name)) {
        writeMake(r.descriptor, t);
        r.written++;
      }
}

void finishPending(VepNode* manager) {
  if (!manager || manager->pendingFinish.empty()) return;
  std::vector<VepNode*> pending;
  pending.swap(manager->pendingFinish);
  for (VepNode* n : pending)
    if (!n->registered) finishTable(n);
}

void finishMakeRequests() {
  // The data sets stay open until the data layer closes them at the step's end.
  sel().makes.clear();
}

void resetOutputSelection() {
  Selection& s = sel();
  s.select.clear();
  s.exclude.clear();
  s.csv.clear();
  s.makes.clear();
  s.lastTitles.clear();
  s.lastByLine.clear();
}

void showNote(const OutputNote& note) {
  if (!sel().select.empty()) return;  // a selection shows tables only
  writeListing(renderNoteListing(note, listingOptions()));
}

void showGraph(const OutputGraph& graph) {
  (void)graph;  // graphs are drawn in the HTML; the listing has no room for them
}

QorStatus openTableAsDataSet(VepNode* n, uint32_t id, int64_t count, ObjectMethodArg* args) {
  MethodCall call{nodeKindName(n->kind), id, count, args};
  if (id == VEP_M_CLOSE_DATASET) return 0;  // the data layer releases it at the step's end
  const OutputTable* table = nullptr;
  std::string options;
  QorDataSet** out = nullptr;
  for (int64_t i = 0; i < count; ++i) {
    ObjectMethodArg& a = args[i];
    QorStatus st = 0;
    if (a.attribute == VEP_A_OUTPUT_PATH) {
      VepNode* t = resolveNode((const void*)(uintptr_t)a.word1);
      if (t && t->kind == NodeKind::Instance) t = t->target;
      if (t && t->tableIndex >= 0) {
        table = &currentDocument().tables[(size_t)t->tableIndex];
      } else {
        std::string path;
        st = argText(call, a, &path);
        for (const OutputTable& d : currentDocument().tables) {
          std::string p;
          p = d.procedure;
          for (const std::string& g : d.groupPath) p += (p.empty() ? "" : ".") + g;
          p += (p.empty() ? "" : ".") + d.name;
          if (sameName(p, path) || sameName(d.name, path)) table = &d;
        }
      }
    } else if (a.attribute == VEP_A_STORAGE) {
      st = argText(call, a, &options);
    } else if (a.attribute == 321) {
      const void* p = nullptr;
      st = argAddress(call, a, &p);
      out = (QorDataSet**)p;
    }
    if (st) return st;
  }
  if (!table) return internalError("Output method %u: no output table (784) to open as a data set.", id);
  if (!out) return internalError("Output method %u: no entry (321) to receive the data set.", id);
  // The table goes through a scratch CSV file that the data layer reads at once.
  char path[] = "/tmp/qor-vep-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return internalError("Output method %u: no scratch file for table %s.", id, table->name.c_str());
  close(fd);
  std::string err;
  if (!writeTableCsv(*table, path, &err)) {
    unlink(path);
    return internalError("Output method %u: %s", id, err.c_str());
  }
  DataSetError e;
  QorDataSet* ds = openInputDataSet(std::string("'") + path + "'", options, &e);
  unlink(path);
  if (!ds) return internalError("Output method %u: table %s as a data set: %s", id, table->name.c_str(), e.text.c_str());
  *out = ds;
  return 0;
}

}  // namespace qor::host
