// A small reader of the reference JSON files: objects, arrays, numbers,
// strings, true/false/null. Enough to pick fields out by name.
#pragma once
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace mmetest {

// kind tells which member holds the value; true and false are stored as Number 1 and 0. Both
// lookups use at(), so a missing key or index throws std::out_of_range.
struct Json {
  enum Kind { Null, Number, String, Array, Object } kind = Null;
  double number = 0;
  std::string text;
  std::vector<Json> items;
  std::map<std::string, Json> fields;
  const Json& operator[](const std::string& k) const { return fields.at(k); }
  const Json& operator[](size_t i) const { return items.at(i); }
  // An item that is not a number adds its default 0: [1, null, 2.5] gives 1, 0, 2.5.
  std::vector<double> numbers() const {
    std::vector<double> v;
    for (const Json& j : items) v.push_back(j.number);
    return v;
  }
};

// Recursive descent over one cursor, i_, which value() leaves just past the value it read. The
// text is held by reference and must outlive the reader.
class JsonReader {
 public:
  explicit JsonReader(const std::string& s) : s_(s) {}
  Json value() {
    skip();
    Json j;
    char c = s_[i_];
    if (c == '{') {
      j.kind = Json::Object;
      ++i_;
      for (;;) {
        skip();
        if (s_[i_] == '}') { ++i_; break; }
        std::string k = str();
        skip();
        ++i_;  // ':'
        j.fields[k] = value();
        skip();
        if (s_[i_] == ',') ++i_;
      }
    } else if (c == '[') {
      j.kind = Json::Array;
      ++i_;
      for (;;) {
        skip();
        if (s_[i_] == ']') { ++i_; break; }
        j.items.push_back(value());
        skip();
        if (s_[i_] == ',') ++i_;
      }
    } else if (c == '"') {
      j.kind = Json::String;
      j.text = str();
    } else if (c == 't' || c == 'f' || c == 'n') {
      j.kind = c == 'n' ? Json::Null : Json::Number;
      j.number = c == 't' ? 1 : 0;
      while (i_ < s_.size() && isalpha((unsigned char)s_[i_])) ++i_;
    } else {
      j.kind = Json::Number;
      char* end = nullptr;
      j.number = std::strtod(s_.c_str() + i_, &end);
      i_ = (size_t)(end - s_.c_str());
    }
    return j;
  }

 private:
  void skip() {
    while (i_ < s_.size() && isspace((unsigned char)s_[i_])) ++i_;
  }
  std::string str() {
    std::string out;
    ++i_;
    while (s_[i_] != '"') {
      // The backslash is dropped and the next character kept as it stands, so an escaped quote
      // does not end the string.
      if (s_[i_] == '\\') ++i_;
      out += s_[i_++];
    }
    ++i_;
    return out;
  }
  const std::string& s_;
  size_t i_ = 0;
};

// Text after the first value is ignored. A file that cannot be opened yields Number 0, and the
// first field lookup then throws.
inline Json readJson(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  JsonReader r(s);
  return r.value();
}

}  // namespace mmetest
