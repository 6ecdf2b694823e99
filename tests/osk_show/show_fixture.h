// Reading SHOW's tables back from the document model of a run.
#pragma once
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../osk_store/store_fixture.h"

namespace oskshow {

using nlohmann::json;

// Names keep document order and repeats, so comparing the list with an expected one checks the
// order of the tables too.
inline std::vector<std::string> tableNames(const json& doc) {
  std::vector<std::string> names;
  if (doc.is_object() && doc.contains("tables"))
    for (const auto& t : doc["tables"]) names.push_back(t["name"].get<std::string>());
  return names;
}

// The first table of that name, null when there is none.
inline const json* tableOf(const json& doc, const std::string& name) {
  // The pointer returned refers into doc, so the document must outlive it; on a temporary run it
  // is good only for a null check within the same expression.
  if (!doc.is_object() || !doc.contains("tables")) return nullptr;
  for (const auto& t : doc["tables"])
    if (t["name"] == name) return &t;
  return nullptr;
}

inline int columnOf(const json& table, const std::string& name) {
  for (size_t i = 0; i < table["columns"].size(); i++)
    if (table["columns"][i]["name"] == name) return (int)i;
  return -1;
}

// The double columns named Col1, Col2, ... of a matrix table, row by row.
inline std::vector<std::vector<double>> matrixOf(const json& table) {
  std::vector<int> cols;
  // Counting stops at the first gap: with Col1, Col2 and Col4 the matrix has two columns.
  for (int k = 1;; k++) {
    const int c = columnOf(table, "Col" + std::to_string(k));
    if (c < 0) break;
    cols.push_back(c);
  }
  std::vector<std::vector<double>> m;
  for (const auto& r : table["rows"]) {
    std::vector<double> row;
    // A missing cell becomes NAN, which differs even from itself, so comparing whole matrices
    // fails on it.
    for (int c : cols) row.push_back(r[c].is_number() ? r[c].get<double>() : NAN);
    m.push_back(row);
  }
  return m;
}

inline std::vector<double> columnValues(const json& table, const std::string& name) {
  std::vector<double> v;
  const int c = columnOf(table, name);
  // An absent column gives an empty vector, whereas textColumn gives one empty string per row, the
  // same as blank cells.
  if (c < 0) return v;
  for (const auto& r : table["rows"]) v.push_back(r[c].is_number() ? r[c].get<double>() : NAN);
  return v;
}

inline std::vector<std::string> textColumn(const json& table, const std::string& name) {
  std::vector<std::string> v;
  const int c = columnOf(table, name);
  for (const auto& r : table["rows"]) v.push_back(c >= 0 && r[c].is_string() ? r[c].get<std::string>() : "");
  return v;
}

}  // namespace oskshow
