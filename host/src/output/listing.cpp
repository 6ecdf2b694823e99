// The listing: tables as aligned text columns under their title.
#include <algorithm>

#include "output/renderers.h"
#include "output/output_select.h"
#include "output/templates.h"

namespace qor::host {

namespace {

bool numericColumn(const OutputColumn& c) { return c.type == 3 || c.type == 4 || c.type == 5; }

std::string centred(const std::string& s, int width) {
  int pad = width > (int)s.size() ? (width - (int)s.size()) / 2 : 0;
  return std::string((size_t)pad, ' ') + s;
}

std::string fit(const std::string& s, int width, bool right) {
  if ((int)s.size() >= width) return s;
  std::string pad((size_t)(width - (int)s.size()), ' ');
  return right ? pad + s : s + pad;
}

// Trailing blanks of a line are not part of the listing.
void endLine(std::string& out, const std::string& line) {
  size_t n = line.size();
  while (n > 0 && line[n - 1] == ' ') n--;
  out.append(line, 0, n);
  out += '\n';
}

// Appends "  " and s padded to width, as "  " + fit(s, width, right).
void appendCell(std::string& line, const std::string& s, int width, bool right) {
  line += "  ";
  const size_t pad = (int)s.size() >= width ? 0 : (size_t)(width - (int)s.size());
  if (right) line.append(pad, ' ');
  line += s;
  if (!right) line.append(pad, ' ');
}

struct Laid {
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> cells;
  std::vector<int> widths;
  std::vector<bool> right;
  std::vector<bool> hidden;
  std::vector<bool> wrapped;  // cells longer than the column's width go on over lines
};

// The pieces of a text of at most width bytes each, broken at blanks where
// the text has them (and never inside a UTF-8 character).
std::vector<std::string> wrapText(const std::string& s, int width) {
  std::vector<std::string> lines;
  size_t w = (size_t)std::max(width, 1);
  size_t at = 0;
  while (at < s.size()) {
    if (s.size() - at <= w) {
      lines.push_back(s.substr(at));
      break;
    }
    size_t end = at + w;
    size_t blank = s.rfind(' ', end);
    size_t next;
    if (blank != std::string::npos && blank > at) {
      end = blank;
      next = blank + 1;
    } else {
      while (end > at + 1 && ((unsigned char)s[end] & 0xC0) == 0x80) end--;
      next = end;
    }
    size_t keep = end;
    while (keep > at && s[keep - 1] == ' ') keep--;
    lines.push_back(s.substr(at, keep - at));
    at = next;
    while (at < s.size() && s[at] == ' ') at++;
  }
  if (lines.empty()) lines.push_back(std::string());
  return lines;
}

// Width of the leading text columns that each panel repeats (0 when they
// would take more than half the line).
int leadingWidth(const OutputTable& t, const Laid& l, int lineSize) {
  int w = 0;
  for (size_t j = 0; j < t.columns.size() && !numericColumn(t.columns[j]); ++j)
    if (!l.hidden[j]) w += l.widths[j] + 2;
  return w > lineSize / 2 ? 0 : w;
}

// A text column that no line can hold whole (a long list of values) is
// narrowed and its cells wrap: to the room the other columns leave when that
// is enough, else to a line of its own beside the leading columns.
void narrowLongText(const OutputTable& t, Laid& l, int lineSize) {
  const int kNarrowest = 10;
  size_t n = t.columns.size();
  std::vector<size_t> wide;
  const int ids = leadingWidth(t, l, lineSize);
  size_t leading = 0;
  while (leading < n && !numericColumn(t.columns[leading])) leading++;
  // Beside a column of its own panel print the leading columns, unless it is one.
  auto besideIt = [&](size_t j) { return j < leading ? 0 : ids; };
  for (size_t j = 0; j < n; ++j) {
    if (l.hidden[j] || numericColumn(t.columns[j])) continue;
    if (l.widths[j] + 2 + besideIt(j) > lineSize) wide.push_back(j);
  }
  if (wide.empty()) return;
  int others = 0;
  for (size_t j = 0; j < n; ++j)
    if (!l.hidden[j] && std::find(wide.begin(), wide.end(), j) == wide.end()) others += l.widths[j] + 2;
  int share = (lineSize - others) / (int)wide.size() - 2;
  for (size_t j : wide) {
    int floor = std::max(kNarrowest, (int)l.headers[j].size());
    int w = share >= floor ? share : std::max(floor, lineSize - besideIt(j) - 2);
    if (w >= l.widths[j]) continue;
    l.widths[j] = w;
    l.wrapped[j] = true;
  }
}

Laid layOut(const OutputTable& t) {
  Laid l;
  size_t n = t.columns.size();
  l.widths.assign(n, 0);
  l.right.assign(n, false);
  l.hidden.assign(n, false);
  l.wrapped.assign(n, false);
  std::vector<ColumnLook> looks = tableLooks(t);
  for (size_t j = 0; j < n; ++j) {
    const ColumnLook& look = looks[j];
    l.hidden[j] = look.hidden;
    l.headers.push_back(look.header);
    l.right[j] = numericColumn(t.columns[j]);
    l.widths[j] = (int)look.header.size();
  }
  l.cells.reserve(t.rows.size());
  for (const auto& row : t.rows) {
    std::vector<std::string> cells;
    cells.reserve(n);
    for (size_t j = 0; j < n; ++j) {
      std::string s = j < row.size() ? formatCell(t.columns[j], looks[j], row[j]) : std::string();
      l.widths[j] = std::max(l.widths[j], (int)s.size());
      cells.push_back(s);
    }
    l.cells.push_back(std::move(cells));
  }
  return l;
}

// Column panels that fit the line size; the leading text columns repeat in each.
std::vector<std::vector<size_t>> panels(const OutputTable& t, const Laid& l, int lineSize) {
  size_t n = t.columns.size();
  std::vector<size_t> ids;
  size_t leading = 0;
  for (; leading < n && !numericColumn(t.columns[leading]); ++leading)
    if (!l.hidden[leading]) ids.push_back(leading);
  int idWidth = 0;
  for (size_t j : ids) idWidth += l.widths[j] + 2;
  if (idWidth > lineSize / 2) {
    ids.clear();
    idWidth = 0;
  }
  std::vector<std::vector<size_t>> out;
  std::vector<size_t> cur = ids;
  int width = idWidth;
  for (size_t j = ids.empty() ? 0 : leading; j < n; ++j) {
    if (l.hidden[j]) continue;
    int w = l.widths[j] + 2;
    if (cur.size() > ids.size() && width + w > lineSize) {
      out.push_back(cur);
      cur = ids;
      width = idWidth;
    }
    cur.push_back(j);
    width += w;
  }
  if (cur.size() > ids.size() || out.empty()) out.push_back(cur);
  return out;
}

void headerLine(std::string& out, const Laid& l, const std::vector<size_t>& cols) {
  std::string line;
  for (size_t j : cols) appendCell(line, l.headers[j], l.widths[j], l.right[j]);
  endLine(out, line);
}

}  // namespace

ListingOptions& listingOptions() {
  static ListingOptions o;
  return o;
}

std::string renderPageHeadings(const std::vector<std::string>& titles, const std::string& byLine,
                               const ListingOptions& options) {
  std::string out;
  if (!titles.empty()) {
    out += '\n';
    for (const std::string& t : titles) endLine(out, centred(t, options.lineSize));
  }
  if (!byLine.empty()) {
    out += '\n';
    std::string rule = "-------- " + byLine + " --------";
    endLine(out, centred(rule, options.lineSize));
  }
  return out;
}

std::string renderTableListing(const OutputTable& t, const ListingOptions& options) {
  std::string out;
  int lineSize = options.lineSize > 20 ? options.lineSize : 20;
  Laid l = layOut(t);
  if (t.kind == "factoid") {
    // A factoid lists label and value without headers.
    out += '\n';
    std::string title = t.title();
    if (!title.empty()) {
      endLine(out, "  " + title);
      out += '\n';
    }
    int w = 0;
    for (const auto& r : l.cells) w = std::max(w, r.empty() ? 0 : (int)r[0].size());
    for (const auto& r : l.cells) endLine(out, "  " + fit(r.empty() ? "" : r[0], w, false) + "  " + (r.size() > 1 ? r[1] : ""));
    return out;
  }
  narrowLongText(t, l, lineSize);
  std::vector<std::vector<size_t>> ps = panels(t, l, lineSize);
  int pageRows = options.pageSize > 5 ? options.pageSize - 4 : 1;
  std::string title = t.title();
  for (const auto& cols : ps) {
    int width = 0;
    for (size_t j : cols) width += l.widths[j] + 2;
    out += '\n';
    if (!title.empty()) {
      endLine(out, centred(title, width + 2));
      // Further title lines the module sets as dynamics.
      for (const char* extra : {"Title2", "Title3"})
        if (const DynamicVar* d = t.dynamic(extra))
          if (!d->value.display().empty()) endLine(out, centred(d->value.display(), width + 2));
      out += '\n';
    }
    headerLine(out, l, cols);
    bool anyWrapped = false;
    for (size_t j : cols) anyWrapped = anyWrapped || l.wrapped[j];
    std::string line;
    for (size_t r = 0; r < l.cells.size(); ++r) {
      if (r > 0 && (int)r % pageRows == 0) {
        // A long table repeats its headers on each page.
        out += '\n';
        headerLine(out, l, cols);
      }
      if (!anyWrapped) {
        line.clear();
        for (size_t j : cols) appendCell(line, l.cells[r][j], l.widths[j], l.right[j]);
        endLine(out, line);
        continue;
      }
      // A row whose wrapped cells go on prints their further lines under them.
      std::vector<std::vector<std::string>> pieces;
      size_t lines = 1;
      for (size_t j : cols) {
        pieces.push_back(l.wrapped[j] ? wrapText(l.cells[r][j], l.widths[j]) : std::vector<std::string>{l.cells[r][j]});
        lines = std::max(lines, pieces.back().size());
      }
      for (size_t k = 0; k < lines; ++k) {
        std::string line;
        for (size_t c = 0; c < cols.size(); ++c) {
          size_t j = cols[c];
          line += "  " + fit(k < pieces[c].size() ? pieces[c][k] : std::string(), l.widths[j], l.right[j]);
        }
        endLine(out, line);
      }
    }
  }
  if (const DynamicVar* d = t.dynamic("Footnote"))
    if (!d->value.display().empty()) {
      out += '\n';
      endLine(out, "  " + d->value.display());
    }
  for (const std::string& f : t.footnotes) {
    out += '\n';
    endLine(out, "  " + f);
  }
  return out;
}

std::string renderNoteListing(const OutputNote& note, const ListingOptions& options) {
  std::string out = "\n";
  std::string text = note.text;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    endLine(out, note.alignment == 'c' || note.alignment == 'C' ? centred(line, options.lineSize) : "  " + line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string renderListing(const Document& doc, const ListingOptions& options) {
  std::string out;
  std::vector<std::string> lastTitles;
  std::string lastBy;
  for (const DocItem& item : doc.items) {
    if (item.kind == DocItem::TableItem) {
      const OutputTable& t = doc.tables[(size_t)item.index];
      if (t.hidden || !tableSelected(t)) continue;
      if (t.titles != lastTitles || t.byLine != lastBy) {
        out += renderPageHeadings(t.titles, t.byLine, options);
        lastTitles = t.titles;
        lastBy = t.byLine;
      }
      out += renderTableListing(t, options);
    } else if (item.kind == DocItem::NoteItem) {
      out += renderNoteListing(doc.notes[(size_t)item.index], options);
    }
  }
  return out;
}

}  // namespace qor::host
