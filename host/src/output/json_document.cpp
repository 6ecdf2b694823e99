// The document as JSON, and its reading back. Numbers keep 17 digits; missing
// values are {"missing":"."} (or ".A" ...), so a file parses into the same model.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "qor/status.h"
#include "core/replacing_file.h"
#include "output/renderers.h"

namespace qor::host {

namespace {

// ---- writing ----

void putString(std::string& o, const std::string& s) {
  o += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      case '\t': o += "\\t"; break;
      default:
        if (c < 0x20) {
          char b[8];
          std::snprintf(b, sizeof b, "\\u%04x", c);
          o += b;
        } else {
          o += (char)c;
        }
    }
  }
  o += '"';
}

void putNumber(std::string& o, double v) {
  if (v != v) {
    char letter = qorMissingLetter(v);
    o += "{\"missing\":";
    putString(o, letter == '.' ? "." : std::string(".") + letter);
    o += "}";
    return;
  }
  if (!std::isfinite(v)) {
    o += v > 0 ? "{\"infinity\":1}" : "{\"infinity\":-1}";
    return;
  }
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", v);
  o += b;
}

void putStrings(std::string& o, const std::vector<std::string>& v) {
  o += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) o += ',';
    putString(o, v[i]);
  }
  o += ']';
}

void putDynamics(std::string& o, const std::vector<DynamicVar>& v) {
  o += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) o += ',';
    o += "{\"name\":";
    putString(o, v[i].name);
    switch (v[i].value.kind) {
      case DynamicValue::Integer: o += ",\"integer\":" + std::to_string(v[i].value.integer); break;
      case DynamicValue::Number: o += ",\"number\":"; putNumber(o, v[i].value.number); break;
      case DynamicValue::Text: o += ",\"text\":"; putString(o, v[i].value.text); break;
    }
    o += '}';
  }
  o += ']';
}

void putCell(std::string& o, const OutputCell& c) {
  switch (c.kind) {
    case OutputCell::Integer: o += std::to_string(c.integer); break;
    case OutputCell::Number: putNumber(o, c.number); break;
    case OutputCell::Text: putString(o, c.text); break;
  }
}

void putTable(std::string& o, const OutputTable& t) {
  o += "{\"kind\":";
  putString(o, t.kind);
  o += ",\"name\":";
  putString(o, t.name);
  o += ",\"label\":";
  putString(o, t.label);
  o += ",\"title\":";
  putString(o, t.title());
  o += ",\"template\":";
  putString(o, t.templatePath);
  o += ",\"contentsLabel\":";
  putString(o, t.contentsLabel);
  o += ",\"procedure\":";
  putString(o, t.procedure);
  o += ",\"groupPath\":";
  putStrings(o, t.groupPath);
  o += std::string(",\"hidden\":") + (t.hidden ? "true" : "false");
  o += std::string(",\"complete\":") + (t.complete ? "true" : "false");
  o += ",\"dynamics\":";
  putDynamics(o, t.dynamics);
  o += ",\"titles\":";
  putStrings(o, t.titles);
  o += ",\"byLine\":";
  putString(o, t.byLine);
  o += ",\"footnotes\":";
  putStrings(o, t.footnotes);
  o += ",\"columns\":[";
  for (size_t j = 0; j < t.columns.size(); ++j) {
    const OutputColumn& c = t.columns[j];
    if (j) o += ',';
    o += "{\"name\":";
    putString(o, c.name);
    o += ",\"label\":";
    putString(o, c.label);
    o += ",\"templateColumn\":";
    putString(o, c.templateColumn);
    o += ",\"format\":";
    putString(o, c.format);
    o += ",\"type\":" + std::to_string(c.type) + ",\"width\":" + std::to_string(c.width) +
         ",\"decimals\":" + std::to_string(c.decimals) + ",\"charLength\":" + std::to_string(c.charLength);
    o += ",\"dynamics\":";
    putDynamics(o, c.dynamics);
    o += '}';
  }
  o += "],\"rows\":[";
  for (size_t r = 0; r < t.rows.size(); ++r) {
    if (r) o += ',';
    o += "\n[";
    for (size_t j = 0; j < t.rows[r].size(); ++j) {
      if (j) o += ',';
      putCell(o, t.rows[r][j]);
    }
    o += ']';
  }
  o += "]}";
}

// ---- reading ----

struct JValue {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  bool b = false;
  double n = 0;
  bool integral = false;
  long long i = 0;
  std::string s;
  std::vector<JValue> items;
  std::vector<std::pair<std::string, JValue>> members;
  const JValue* get(const char* key) const {
    for (const auto& m : members)
      if (m.first == key) return &m.second;
    return nullptr;
  }
};

struct Parser {
  const char* p;
  const char* end;
  std::string error;
  int depth = 0;

  void ws() {
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  }
  bool fail(const char* what) {
    if (error.empty()) error = what;
    return false;
  }
  bool literal(const char* w) {
    size_t n = std::strlen(w);
    if ((size_t)(end - p) < n || std::strncmp(p, w, n) != 0) return fail("unexpected token");
    p += n;
    return true;
  }
  bool str(std::string* out) {
    if (p >= end || *p != '"') return fail("string expected");
    ++p;
    while (p < end && *p != '"') {
      char c = *p++;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (p >= end) return fail("bad escape");
      char e = *p++;
      switch (e) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case '/': *out += '/'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'u': {
          if (end - p < 4) return fail("bad \\u escape");
          unsigned v = 0;
          for (int k = 0; k < 4; ++k) {
            char h = *p++;
            v <<= 4;
            if (h >= '0' && h <= '9') v |= (unsigned)(h - '0');
            else if (h >= 'a' && h <= 'f') v |= (unsigned)(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') v |= (unsigned)(h - 'A' + 10);
            else return fail("bad \\u escape");
          }
          // UTF-8 of the code unit (surrogate pairs are not produced by the writer).
          if (v < 0x80) *out += (char)v;
          else if (v < 0x800) { *out += (char)(0xC0 | (v >> 6)); *out += (char)(0x80 | (v & 0x3F)); }
          else { *out += (char)(0xE0 | (v >> 12)); *out += (char)(0x80 | ((v >> 6) & 0x3F)); *out += (char)(0x80 | (v & 0x3F)); }
          break;
        }
        default: return fail("bad escape");
      }
    }
    if (p >= end) return fail("unterminated string");
    ++p;
    return true;
  }
  bool value(JValue* v) {
    if (++depth > 64) return fail("nesting too deep");
    ws();
    if (p >= end) return fail("value expected");
    bool ok = true;
    if (*p == '{') {
      v->kind = JValue::Object;
      ++p;
      ws();
      if (p < end && *p == '}') ++p;
      else
        for (;;) {
          ws();
          std::string key;
          if (!str(&key)) { ok = false; break; }
          ws();
          if (p >= end || *p != ':') { ok = fail("':' expected"); break; }
          ++p;
          JValue m;
          if (!value(&m)) { ok = false; break; }
          v->members.emplace_back(key, std::move(m));
          ws();
          if (p < end && *p == ',') { ++p; continue; }
          if (p < end && *p == '}') { ++p; break; }
          ok = fail("',' or '}' expected");
          break;
        }
    } else if (*p == '[') {
      v->kind = JValue::Array;
      ++p;
      ws();
      if (p < end && *p == ']') ++p;
      else
        for (;;) {
          JValue m;
          if (!value(&m)) { ok = false; break; }
          v->items.push_back(std::move(m));
          ws();
          if (p < end && *p == ',') { ++p; continue; }
          if (p < end && *p == ']') { ++p; break; }
          ok = fail("',' or ']' expected");
          break;
        }
    } else if (*p == '"') {
      v->kind = JValue::String;
      ok = str(&v->s);
    } else if (*p == 't') {
      v->kind = JValue::Bool;
      v->b = true;
      ok = literal("true");
    } else if (*p == 'f') {
      v->kind = JValue::Bool;
      ok = literal("false");
    } else if (*p == 'n') {
      ok = literal("null");
    } else {
      const char* s = p;
      if (p < end && (*p == '-' || *p == '+')) ++p;
      bool frac = false;
      while (p < end && ((*p >= '0' && *p <= '9') || *p == '.' || *p == 'e' || *p == 'E' || *p == '-' || *p == '+')) {
        if (*p == '.' || *p == 'e' || *p == 'E') frac = true;
        ++p;
      }
      if (p == s) return fail("value expected");
      std::string num(s, (size_t)(p - s));
      v->kind = JValue::Number;
      errno = 0;
      v->n = std::strtod(num.c_str(), nullptr);
      v->integral = !frac;
      if (!frac) v->i = std::strtoll(num.c_str(), nullptr, 10);
    }
    --depth;
    return ok;
  }
};

std::string getString(const JValue& o, const char* key) {
  const JValue* v = o.get(key);
  return v && v->kind == JValue::String ? v->s : std::string();
}
long long getInt(const JValue& o, const char* key, long long dflt) {
  const JValue* v = o.get(key);
  return v && v->kind == JValue::Number ? (v->integral ? v->i : (long long)v->n) : dflt;
}
bool getBool(const JValue& o, const char* key) {
  const JValue* v = o.get(key);
  return v && v->kind == JValue::Bool && v->b;
}
std::vector<std::string> getStrings(const JValue& o, const char* key) {
  std::vector<std::string> r;
  if (const JValue* v = o.get(key))
    for (const JValue& i : v->items) r.push_back(i.s);
  return r;
}
std::vector<int> getInts(const JValue& o, const char* key) {
  std::vector<int> r;
  if (const JValue* v = o.get(key))
    for (const JValue& i : v->items) r.push_back((int)i.i);
  return r;
}

bool readNumber(const JValue& v, double* out) {
  if (v.kind == JValue::Number) {
    *out = v.n;
    return true;
  }
  if (v.kind == JValue::Object) {
    if (const JValue* m = v.get("missing")) {
      *out = m->s.size() == 2 ? qorMissingOf(m->s[1]) : qorMissing();
      return true;
    }
    if (const JValue* m = v.get("infinity")) {
      *out = m->n > 0 ? HUGE_VAL : -HUGE_VAL;
      return true;
    }
  }
  return false;
}

std::vector<DynamicVar> getDynamics(const JValue& o, const char* key) {
  std::vector<DynamicVar> r;
  const JValue* v = o.get(key);
  if (!v) return r;
  for (const JValue& d : v->items) {
    DynamicVar dv;
    dv.name = getString(d, "name");
    if (const JValue* x = d.get("integer")) {
      dv.value.kind = DynamicValue::Integer;
      dv.value.integer = x->i;
    } else if (const JValue* y = d.get("number")) {
      dv.value.kind = DynamicValue::Number;
      readNumber(*y, &dv.value.number);
    } else {
      dv.value.kind = DynamicValue::Text;
      dv.value.text = getString(d, "text");
    }
    r.push_back(dv);
  }
  return r;
}

bool readTable(const JValue& o, OutputTable* t, std::string* error) {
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
  if (const JValue* cols = o.get("columns"))
    for (const JValue& c : cols->items) {
      OutputColumn col;
      col.name = getString(c, "name");
      col.label = getString(c, "label");
      col.templateColumn = getString(c, "templateColumn");
      col.format = getString(c, "format");
      col.type = (int32_t)getInt(c, "type", 5);
      col.width = (int32_t)getInt(c, "width", 0);
      col.decimals = (int32_t)getInt(c, "decimals", -1);
      col.charLength = (int32_t)getInt(c, "charLength", 0);
      col.dynamics = getDynamics(c, "dynamics");
      t->columns.push_back(col);
    }
  if (const JValue* rows = o.get("rows"))
    for (const JValue& r : rows->items) {
      std::vector<OutputCell> row;
      for (size_t j = 0; j < r.items.size(); ++j) {
        const JValue& v = r.items[j];
        OutputCell c;
        int type = j < t->columns.size() ? t->columns[j].type : 5;
        // The column's type says how its cells were read.
        if (type == 3 || type == 4) {
          c.kind = OutputCell::Integer;
          c.integer = v.integral ? v.i : (long long)v.n;
        } else if (type == 5) {
          c.kind = OutputCell::Number;
          if (!readNumber(v, &c.number)) {
            *error = "table " + t->name + ": a number cell is not a number";
            return false;
          }
        } else {
          c.kind = OutputCell::Text;
          c.text = v.s;
        }
        row.push_back(c);
      }
      t->rows.push_back(std::move(row));
    }
  return true;
}

}  // namespace

std::string renderJson(const Document& doc) {
  std::string o = "{\"format\":\"qor-output\",\"version\":1,\n\"groups\":[";
  for (size_t i = 0; i < doc.groups.size(); ++i) {
    if (i) o += ',';
    o += "{\"name\":";
    putString(o, doc.groups[i].name);
    o += ",\"label\":";
    putString(o, doc.groups[i].label);
    o += ",\"parentPath\":";
    putStrings(o, doc.groups[i].parentPath);
    o += '}';
  }
  o += "],\n\"tables\":[";
  for (size_t i = 0; i < doc.tables.size(); ++i) {
    if (i) o += ",\n";
    putTable(o, doc.tables[i]);
  }
  o += "],\n\"notes\":[";
  for (size_t i = 0; i < doc.notes.size(); ++i) {
    if (i) o += ',';
    o += "{\"text\":";
    putString(o, doc.notes[i].text);
    o += ",\"alignment\":";
    putString(o, std::string(1, doc.notes[i].alignment));
    o += ",\"groupPath\":";
    putStrings(o, doc.notes[i].groupPath);
    o += '}';
  }
  o += "],\n\"graphs\":[";
  for (size_t i = 0; i < doc.graphs.size(); ++i) {
    const OutputGraph& g = doc.graphs[i];
    if (i) o += ",\n";
    o += "{\"name\":";
    putString(o, g.name);
    o += ",\"label\":";
    putString(o, g.label);
    o += ",\"contentsLabel\":";
    putString(o, g.contentsLabel);
    o += ",\"template\":";
    putString(o, g.templatePath);
    o += ",\"procedure\":";
    putString(o, g.procedure);
    o += ",\"groupPath\":";
    putStrings(o, g.groupPath);
    o += ",\"dynamics\":";
    putDynamics(o, g.dynamics);
    o += ",\"dataTables\":[";
    for (size_t k = 0; k < g.dataTables.size(); ++k) o += (k ? "," : "") + std::to_string(g.dataTables[k]);
    o += "],\"panelVariable\":";
    putString(o, g.panelVariable);
    o += ",\"panelSize\":" + std::to_string(g.panelSize);
    o += std::string(",\"paneled\":") + (g.paneled ? "true" : "false");
    o += ",\"appendPaths\":";
    putStrings(o, g.appendPaths);
    o += '}';
  }
  o += "],\n\"items\":[";
  static const char* kinds[] = {"table", "note", "graph", "group"};
  for (size_t i = 0; i < doc.items.size(); ++i) {
    if (i) o += ',';
    o += "[\"" + std::string(kinds[doc.items[i].kind]) + "\"," + std::to_string(doc.items[i].index) + "]";
  }
  o += "]}\n";
  return o;
}

bool parseJsonDocument(const std::string& text, Document* doc, std::string* error) {
  Parser ps{text.data(), text.data() + text.size(), {}, 0};
  JValue root;
  std::string err;
  if (!ps.value(&root)) {
    if (error) *error = ps.error + " at byte " + std::to_string(ps.p - text.data());
    return false;
  }
  if (root.kind != JValue::Object || getString(root, "format") != "qor-output") {
    if (error) *error = "not an output document";
    return false;
  }
  Document d;
  if (const JValue* gs = root.get("groups"))
    for (const JValue& g : gs->items) d.groups.push_back(OutputGroup{getString(g, "name"), getString(g, "label"), getStrings(g, "parentPath")});
  if (const JValue* ts = root.get("tables"))
    for (const JValue& t : ts->items) {
      OutputTable table;
      if (!readTable(t, &table, &err)) {
        if (error) *error = err;
        return false;
      }
      d.tables.push_back(std::move(table));
    }
  if (const JValue* ns = root.get("notes"))
    for (const JValue& n : ns->items) {
      OutputNote note;
      note.text = getString(n, "text");
      std::string a = getString(n, "alignment");
      note.alignment = a.empty() ? 'l' : a[0];
      note.groupPath = getStrings(n, "groupPath");
      d.notes.push_back(note);
    }
  if (const JValue* gs = root.get("graphs"))
    for (const JValue& g : gs->items) {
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
      for (int k : gr.dataTables)
        if (k < 0 || (size_t)k >= d.tables.size()) {
          if (error) *error = "graph " + gr.name + " names a data table that is not in the document";
          return false;
        }
      d.graphs.push_back(gr);
    }
  if (const JValue* is = root.get("items"))
    for (const JValue& i : is->items) {
      if (i.items.size() != 2) continue;
      const std::string& k = i.items[0].s;
      DocItem item{k == "table" ? DocItem::TableItem : k == "note" ? DocItem::NoteItem : k == "graph" ? DocItem::GraphItem : DocItem::GroupItem,
                   (int)i.items[1].i};
      d.items.push_back(item);
    }
  *doc = std::move(d);
  return true;
}

bool writeJson(const std::string& path, std::string* error) {
  ReplacingFile file;
  std::string why;
  if (!file.open(path, &why) || !file.write(renderJson(currentDocument())) || !file.commit(&why)) {
    if (error) *error = "cannot write " + path + ": " + why;
    return false;
  }
  return true;
}

}  // namespace qor::host
