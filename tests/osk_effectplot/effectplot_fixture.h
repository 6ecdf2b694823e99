// Runs stored-model programs with EFFECTPLOT statements through the qor
// executable and reads their fit tables, graphs and HTML back.
#pragma once
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../osk_store/store_fixture.h"

namespace effectplot {

using nlohmann::json;

// exitCode stays -1 and doc stays null until run() fills them. A null or unparsable doc is not an
// object, so plots() returns an empty list for it.
struct PlotRun {
  int exitCode = -1;
  std::string log;
  json doc;
  std::string html;
};

// The program with the library WORK at dir, its JSON document and HTML.
inline PlotRun run(const std::string& dir, const std::string& statements) {
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // program file before the command below reads it.
  std::ofstream(dir + "/p.qor") << "libname work '" + dir + "';\n" + statements + "\n";
  const std::string cmd = std::string(QOR_BIN_DIR) + "/qor " + dir + "/p.qor --data " + qortest::sharedPath("data") +
                          " --out " + dir + " --log " + dir + "/p.log --json " + dir + "/p.json --html " + dir +
                          "/o.html >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  PlotRun r;
  // std::system returns a wait status, not the exit code itself: an exit with 1 arrives as 256 on
  // Linux and is unpacked to 1 here. A status that is no normal exit becomes -1.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.log = qortest::readFile(dir + "/p.log");
  const std::string text = qortest::readFile(dir + "/p.json");
  // With exceptions off, malformed JSON yields a discarded value instead of throwing, so the
  // caller can still inspect the log and exit code.
  if (!text.empty()) r.doc = json::parse(text, nullptr, false);
  r.html = qortest::readFile(dir + "/o.html");
  return r;
}

// A key absent from the parsed object gives null, because operator[] on a non-const object inserts
// it.
inline json reference(const std::string& key) {
  std::ifstream in(qortest::sharedPath("reference/osk-post/effectplot.json"));
  return json::parse(in, nullptr, false)[key];
}

// The graphs of a run and the fit table each draws.
struct Plot {
  json graph;
  json table;
};
inline std::vector<Plot> plots(const json& doc) {
  std::vector<Plot> out;
  if (!doc.is_object() || !doc.contains("graphs")) return out;
  for (const auto& g : doc["graphs"]) {
    Plot p{g, json()};
    // Each pass overwrites the table, so the last index wins: dataTables [0, 1] keeps table 1, and
    // an empty list leaves null.
    for (const auto& k : g["dataTables"]) p.table = doc["tables"][k.get<int>()];
    out.push_back(p);
  }
  return out;
}

inline int column(const json& t, const std::string& name) {
  for (size_t i = 0; i < t["columns"].size(); i++)
    if (t["columns"][i]["name"] == name) return (int)i;
  return -1;
}

inline std::vector<double> numbers(const json& t, const std::string& name) {
  std::vector<double> v;
  const int c = column(t, name);
  if (c < 0) return v;
  // Non-numeric cells become NAN rather than being skipped, so element i still belongs to row i.
  for (const auto& r : t["rows"]) v.push_back(r[c].is_number() ? r[c].get<double>() : NAN);
  return v;
}

inline std::vector<std::string> texts(const json& t, const std::string& name) {
  std::vector<std::string> v;
  const int c = column(t, name);
  if (c < 0) return v;
  for (const auto& r : t["rows"]) {
    std::string s = r[c].is_string() ? r[c].get<std::string>() : std::string();
    while (!s.empty() && s.back() == ' ') s.pop_back();
    v.push_back(s);
  }
  return v;
}

// The value of a graph's dynamic variable as text ("" when absent); numbers
// are printed with %g.
inline std::string dynamic(const json& g, const std::string& name) {
  for (const auto& d : g["dynamics"])
    if (d["name"] == name) {
      if (d.contains("text")) return d["text"].get<std::string>();
      char b[64];
      // Integers go through double as well, so %g's six significant digits apply to both: 0.5
      // gives "0.5", 1234567 gives "1.23457e+06".
      const double v = d.contains("number") ? d["number"].get<double>() : d["integer"].get<double>();
      std::snprintf(b, sizeof b, "%g", v);
      return b;
    }
  return std::string();
}

inline std::vector<std::string> dynamicNames(const json& g) {
  std::vector<std::string> v;
  for (const auto& d : g["dynamics"]) v.push_back(d["name"].get<std::string>());
  return v;
}

// The figures of an HTML page and the count of each SVG element in them.
inline std::vector<std::map<std::string, int>> figureElements(const std::string& html) {
  std::vector<std::map<std::string, int>> out;
  for (size_t at = html.find("<figure"); at != std::string::npos; at = html.find("<figure", at + 1)) {
    const size_t end = html.find("</figure>", at);
    const std::string f = html.substr(at, end == std::string::npos ? std::string::npos : end - at);
    std::map<std::string, int> counts;
    for (const char* tag : {"svg", "polyline", "polygon", "circle", "rect", "line"}) {
      const std::string open = std::string("<") + tag;
      int n = 0;
      for (size_t k = f.find(open); k != std::string::npos; k = f.find(open, k + 1)) {
        // The character after the name must end it, otherwise "<linearGradient" would count as a
        // "line".
        const char next = k + open.size() < f.size() ? f[k + open.size()] : ' ';
        if (next == ' ' || next == '>' || next == '/' || next == '\n') n++;
      }
      counts[tag] = n;
    }
    out.push_back(counts);
  }
  return out;
}

// The relative tolerance scales with b, the expected value: near(100.5, 100, 0.01) allows 1 and
// holds. With b zero only abs gives any slack, and a NaN on either side compares false.
inline bool near(double a, double b, double rel, double abs = 0) {
  return std::fabs(a - b) <= std::max(abs, rel * std::fabs(b));
}

}  // namespace effectplot
