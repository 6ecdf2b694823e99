/*
 * Turns JSON text into a tree of Json values by recursive descent and gives tests lookups over
 * that tree. One cursor is shared by all the parsing methods: each leaves it just past what it
 * consumed, and the next carries on from there. Parse errors and failed lookups by key or value
 * surface as std::runtime_error.
 */
#include "inf_json.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace inftest {

namespace {

struct Parser {
  const std::string& s;
  size_t i = 0;
  void skip() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
  }
  // On a mismatch the cursor stays put, so value() can try the next literal at the same place.
  bool word(const char* w) {
    size_t n = std::char_traits<char>::length(w);
    if (s.compare(i, n, w) != 0) return false;
    i += n;
    return true;
  }
  std::string str() {
    std::string out;
    ++i;
    while (i < s.size() && s[i] != '"') {
      // The escaped character is consumed here, so a \" inside the text does not end the string.
      if (s[i] == '\\' && i + 1 < s.size()) {
        ++i;
        char c = s[i];
        out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
        if (c == 'u') i += 4;
      } else {
        out += s[i];
      }
      ++i;
    }
    ++i;
    return out;
  }
  Json value() {
    skip();
    Json v;
    if (i >= s.size()) throw std::runtime_error("json: unexpected end");
    char c = s[i];
    if (c == '{') {
      v.kind = Json::Object;
      ++i;
      skip();
      if (s[i] == '}') { ++i; return v; }
      for (;;) {
        skip();
        std::string k = str();
        skip();
        ++i;  // ':'
        // A repeated key keeps its last value.
        v.fields[k] = value();
        skip();
        if (s[i++] == '}') break;
      }
    } else if (c == '[') {
      v.kind = Json::Array;
      ++i;
      skip();
      if (s[i] == ']') { ++i; return v; }
      for (;;) {
        v.items.push_back(value());
        skip();
        if (s[i++] == ']') break;
      }
    } else if (c == '"') {
      v.kind = Json::String;
      v.text = str();
    } else if (word("true")) {
      v.kind = Json::Bool;
      v.number = 1;
    } else if (word("false")) {
      v.kind = Json::Bool;
    } else if (word("null")) {
      v.kind = Json::Null;
    } else if (word("NaN") || word("NA")) {
      v.kind = Json::Number;
      v.number = std::nan("");
    } else {
      v.kind = Json::Number;
      char* end = nullptr;
      v.number = std::strtod(s.c_str() + i, &end);
      // The cursor moves to where strtod stopped: for "12.5,3" it advances four characters, to the
      // comma.
      i = (size_t)(end - s.c_str());
    }
    return v;
  }
};

}  // namespace

const Json& Json::operator[](const std::string& key) const {
  auto it = fields.find(key);
  if (it == fields.end()) throw std::runtime_error("json: no field " + key);
  return it->second;
}

// Nulls and booleans are dropped, so [[1,null],[3]] gives 1, 3 and later positions shift; NaN and
// NA keep their place.
std::vector<double> Json::numbers() const {
  std::vector<double> out;
  if (kind == Number) out.push_back(number);
  for (const Json& j : items) {
    std::vector<double> sub = j.numbers();
    out.insert(out.end(), sub.begin(), sub.end());
  }
  return out;
}

const Json& Json::find(const std::string& key, const std::string& value) const {
  for (const Json& j : items)
    if (j.has(key) && j[key].text == value) return j;
  throw std::runtime_error("json: no element with " + key + " = " + value);
}

Json parseJson(const std::string& text) {
  Parser p{text};
  return p.value();
}

// A file that cannot be opened reads as empty text, so parsing throws "unexpected end".
Json readJson(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return parseJson(ss.str());
}

}  // namespace inftest
