// Cells of the JSON document's tables, read by column name: a number or a
// text, plain or as {"value": ...}.
#pragma once
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace oskprog {

inline int columnOf(const nlohmann::json& t, const std::string& name) {
  int i = 0;
  for (const auto& c : t["columns"]) {
    if (c["name"] == name) return i;
    i++;
  }
  return -1;
}

inline double number(const nlohmann::json& c) {
  if (c.is_number()) return c.get<double>();
  if (c.is_object() && c.contains("value") && c["value"].is_number()) return c["value"].get<double>();
  return NAN;
}

inline std::string text(const nlohmann::json& c) {
  if (c.is_string()) return c.get<std::string>();
  if (c.is_object() && c.contains("value") && c["value"].is_string()) return c["value"].get<std::string>();
  return c.dump();
}

// The tables of one name, in the order of the document.
inline std::vector<const nlohmann::json*> tablesNamed(const nlohmann::json& doc, const std::string& name) {
  std::vector<const nlohmann::json*> out;
  for (const auto& t : doc["tables"])
    if (t["name"] == name) out.push_back(&t);
  return out;
}

}  // namespace oskprog
