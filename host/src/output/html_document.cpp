// The document as one HTML page: tables, notes and graphs (inline SVG).
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "output/graph_drawing.h"
#include "output/output_select.h"
#include "core/host_messages.h"
#include "core/replacing_file.h"
#include "output/renderers.h"
#include "output/svg_writer.h"
#include "output/templates.h"

namespace qor::host {

namespace {

// Walks the document's items in order and turns each selected table, note and drawable graph into
// a piece of HTML, which is appended to one page string. Titles, by lines and group paths are
// remembered from item to item, so they are printed when they change rather than with every table.
// Texts from the document are escaped on their way into the page, while drawings go in as finished
// SVG. The callers differ in what happens to graphs without a drawing: renderHtml drops them
// silently, and the file writer also logs them.
const char* kStyle =
    "body{font-family:sans-serif;margin:1.5em}"
    "table{border-collapse:collapse;margin:1em 0}"
    "caption{font-weight:bold;padding:.3em}"
    "th,td{border:1px solid #bbb;padding:2px 8px}"
    "th{background:#eef2f7}td.n{text-align:right}"
    ".titles{text-align:center;font-weight:bold}"
    ".by{text-align:center;font-style:italic}"
    ".group{color:#555;font-size:90%;margin-top:1.2em}"
    ".note{white-space:pre-wrap}.nodraw{color:#777;font-style:italic}";

// Decides the right alignment of cells. Type 6 and other types stay left aligned.
bool numericColumn(const OutputColumn& c) { return c.type == 3 || c.type == 4 || c.type == 5; }

// Joins the parts with " / " between them: {"Print", "Data"} gives "Print / Data", and an empty
// path gives an empty string.
std::string joinPath(const std::vector<std::string>& p) {
  std::string r;
  for (const std::string& s : p) r += (r.empty() ? "" : " / ") + s;
  return r;
}

void tableHtml(std::string& o, const OutputTable& t) {
  o += "<table data-name=\"" + xmlEscape(t.name) + "\" data-template=\"" + xmlEscape(t.templatePath) + "\">\n";
  std::string title = t.title();
  if (!title.empty()) o += "<caption>" + xmlEscape(title) + "</caption>\n";
  // One look per column, in column order; the header and the cells both skip by its hidden flag
  // and so stay aligned.
  std::vector<ColumnLook> looks = tableLooks(t);
  // A factoid gets no header row, so its rows begin directly after the caption.
  if (t.kind != "factoid") {
    o += "<tr>";
    for (const ColumnLook& l : looks)
      if (!l.hidden) o += "<th>" + xmlEscape(l.header) + "</th>";
    o += "</tr>\n";
  }
  for (const auto& row : t.rows) {
    o += "<tr>";
    // The loop follows the columns, not the cells of the row. With three columns and a row of two
    // cells, the third cell is written empty; cells beyond the last column are left out.
    for (size_t j = 0; j < t.columns.size(); ++j) {
      if (looks[j].hidden) continue;
      const OutputColumn& c = t.columns[j];
      std::string s = j < row.size() ? formatCell(c, looks[j], row[j]) : std::string();
      o += numericColumn(c) ? "<td class=\"n\">" : "<td>";
      o += xmlEscape(s) + "</td>";
    }
    o += "</tr>\n";
  }
  o += "</table>\n";
  for (const std::string& f : t.footnotes) o += "<p>" + xmlEscape(f) + "</p>\n";
}

}  // namespace

// Builds the page; when undrawn is not null, it receives a name and a reason for each graph left
// out.
std::string renderHtmlOf(const Document& doc, std::vector<std::pair<std::string, std::string>>* undrawn) {
  std::string o = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Qor output</title><style>";
  o += kStyle;
  o += "</style></head><body>\n";
  std::vector<std::string> lastTitles, lastPath;
  std::string lastBy;
  for (const DocItem& item : doc.items) {
    const std::vector<std::string>* path = nullptr;
    std::string body;
    if (item.kind == DocItem::TableItem) {
      const OutputTable& t = doc.tables[(size_t)item.index];
      // Skipped tables leave before the remembered titles and by line are touched, so the next
      // visible table still prints its own.
      if (t.hidden || !tableSelected(t)) continue;
      // Titles that change to none print nothing but are still remembered, so the same titles
      // appear again when a later table brings them back.
      if (t.titles != lastTitles) {
        for (const std::string& s : t.titles) body += "<div class=\"titles\">" + xmlEscape(s) + "</div>\n";
        lastTitles = t.titles;
      }
      if (t.byLine != lastBy) {
        if (!t.byLine.empty()) body += "<div class=\"by\">" + xmlEscape(t.byLine) + "</div>\n";
        lastBy = t.byLine;
      }
      tableHtml(body, t);
      path = &t.groupPath;
    } else if (item.kind == DocItem::NoteItem) {
      const OutputNote& n = doc.notes[(size_t)item.index];
      // Alignment 'c' is centred; any other letter gets the page's default alignment.
      body = std::string("<p class=\"note\"") + (n.alignment == 'c' ? " style=\"text-align:center\"" : "") + ">" +
             xmlEscape(n.text) + "</p>\n";
      path = &n.groupPath;
    } else if (item.kind == DocItem::GraphItem) {
      const OutputGraph& g = doc.graphs[(size_t)item.index];
      std::string why;
      std::string svg = drawGraphSvg(g, doc, &why);
      body = "<figure data-name=\"" + xmlEscape(g.name) + "\" data-template=\"" + xmlEscape(g.templatePath) + "\">\n";
      // A graph that cannot be drawn is left out of the page; the log says so.
      if (svg.empty()) {
        if (undrawn) undrawn->push_back({g.name + " (" + g.templatePath + ")", why});
        // The figure tag opened above is still in body, not in the page, so leaving here drops it
        // whole. The group heading is not written either.
        continue;
      }
      body += svg;
      if (!g.label.empty()) body += "<figcaption>" + xmlEscape(g.label) + "</figcaption>\n";
      body += "</figure>\n";
      path = &g.groupPath;
    } else {
      continue;
    }
    // The heading must come before the item, which is why the item was built in body first. Items
    // with paths A, A, B give two headings, one before the first A and one before B.
    if (path && *path != lastPath) {
      if (!path->empty()) o += "<div class=\"group\">" + xmlEscape(joinPath(*path)) + "</div>\n";
      lastPath = *path;
    }
    o += body;
  }
  o += "</body></html>\n";
  return o;
}

std::string renderHtml(const Document& doc) { return renderHtmlOf(doc, nullptr); }

// Logs one message per graph left out, after the whole page has been built.
std::string renderHtmlNotingUndrawn(const Document& doc) {
  std::vector<std::pair<std::string, std::string>> undrawn;
  std::string html = renderHtmlOf(doc, &undrawn);
  for (const auto& u : undrawn) logHostMessage(145, u.first.c_str(), u.second.c_str());
  return html;
}

bool writeHtml(const std::string& path, std::string* error) {
  ReplacingFile file;
  std::string why;
  // The steps run in this order and stop at the first failure, so nothing is rendered or logged
  // when the file cannot be opened, and commit is reached after a complete write.
  if (!file.open(path, &why) || !file.write(renderHtmlNotingUndrawn(currentDocument())) || !file.commit(&why)) {
    if (error) *error = "cannot write " + path + ": " + why;
    return false;
  }
  return true;
}

}  // namespace qor::host
