// The rows of a JSON output document's tables, keyed by column name.
#pragma once
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qortest {

using TableRow = std::map<std::string, nlohmann::json>;

// The rows of one table of the document.
inline std::vector<TableRow> rowsOfTable(const nlohmann::json& table) {
  std::vector<TableRow> rows;
  for (const auto& cells : table["rows"]) {
    TableRow r;
    for (size_t i = 0; i < table["columns"].size(); i++) r[table["columns"][i]["name"]] = cells[i];
    rows.push_back(r);
  }
  return rows;
}

// Every row of every table of that name, in document order; templ, when
// given, receives the template of the last such table that names one.
inline std::vector<TableRow> tableRows(const nlohmann::json& doc, const std::string& name,
                                       std::string* templ = nullptr) {
  std::vector<TableRow> rows;
  if (!doc.is_object() || !doc.contains("tables")) return rows;
  for (const auto& t : doc["tables"]) {
    if (t["name"] != name) continue;
    if (templ && t.contains("template")) *templ = t["template"].get<std::string>();
    const std::vector<TableRow> more = rowsOfTable(t);
    rows.insert(rows.end(), more.begin(), more.end());
  }
  return rows;
}

}  // namespace qortest
