// Renderings of the document: the listing text, an HTML file with inline SVG
// graphs, and a JSON file that parses back into the same document.
#pragma once
#include <string>
#include <vector>
#include "output/document.h"

namespace qor::host {

struct ListingOptions {
  int lineSize = 132;  // characters per line; wider tables are split into column panels
  int pageSize = 60;   // lines per page; longer tables repeat their headers
};
ListingOptions& listingOptions();

// The listing text of one table, note or the whole document.
std::string renderTableListing(const OutputTable& table, const ListingOptions& options);
std::string renderNoteListing(const OutputNote& note, const ListingOptions& options);
std::string renderListing(const Document& document, const ListingOptions& options);
// Heading lines (centred) and the BY line shown above a table when they change.
std::string renderPageHeadings(const std::vector<std::string>& titles, const std::string& byLine,
                               const ListingOptions& options);

// HTML of the whole document (tables, notes, graphs as SVG).
std::string renderHtml(const Document& document);
// The same, and a note in the log for each graph that could not be drawn
// (left out of the page).
std::string renderHtmlNotingUndrawn(const Document& document);
// Writes the session's document; false with *error set when the file cannot be written.
bool writeHtml(const std::string& path, std::string* error);

// JSON of the whole document, and its reading back.
std::string renderJson(const Document& document);
bool writeJson(const std::string& path, std::string* error);
// Returns false (with a message) when the text is not a document of this form.
bool parseJsonDocument(const std::string& text, Document* document, std::string* error);

}  // namespace qor::host
