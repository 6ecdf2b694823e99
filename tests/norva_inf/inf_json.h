// A small JSON reader for the reference files: objects, arrays, numbers,
// strings, true, false and null.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace inftest {

struct Json {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  double number = 0;
  std::string text;
  std::vector<Json> items;
  std::map<std::string, Json> fields;

  const Json& operator[](const std::string& key) const;
  const Json& operator[](size_t i) const { return items.at(i); }
  bool has(const std::string& key) const { return fields.count(key) != 0; }
  size_t size() const { return items.size(); }
  // The numbers of an array, or of an array of arrays row after row.
  std::vector<double> numbers() const;
  // The element of an array of objects whose field key equals value.
  const Json& find(const std::string& key, const std::string& value) const;
};

Json parseJson(const std::string& text);
Json readJson(const std::string& path);

}  // namespace inftest
