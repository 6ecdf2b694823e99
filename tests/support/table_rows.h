// The rows of a JSON output document's tables, keyed by column name.
#pragma once
#include <map>
#include <utility>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qortest {

using TableRow = std::map<std::string, nlohmann::json>;

// The rows of one table of the document. A null cell that the table's
// "missing" list names reads as {"missing": kind} (".", ".A", ...,
// "Infinity"), so that tests tell a missing value's kind from a blank cell.
inline std::vector<TableRow> rowsOfTable(const nlohmann::json& table) {
  std::map<std::pair<size_t, size_t>, nlohmann::json> kinds;
  if (table.contains("missing"))
    for (const auto& m : table["missing"]) kinds[{m[0].get<size_t>(), m[1].get<size_t>()}] = {{"missing", m[2]}};
  std::vector<TableRow> rows;
  for (const auto& cells : table["rows"]) {
    TableRow r;
    for (size_t i = 0; i < table["columns"].size(); i++) {
      auto k = kinds.find({rows.size(), i});
      r[table["columns"][i]["name"]] = k != kinds.end() ? k->second : cells[i];
    }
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
