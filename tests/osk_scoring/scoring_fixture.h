// Runs programs through the qor executable in a temporary directory of their
// own, and reads back the scored data sets, the log and the program files.
#pragma once
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/catalog.h"
#include "qor_test.h"

namespace scoretest {

struct ProgramRun {
  int exitCode = -1;
  std::string dir;
  std::string log;
  nlohmann::json doc;
};

inline std::string freshDir(const std::string& tag) {
  std::string dir = ::testing::TempDir() + "/osk_scoring_" + tag + "_XXXXXX";
  if (!mkdtemp(dir.data())) ADD_FAILURE() << "no temporary directory";
  return dir;
}

// Runs the program in dir ("@DIR@" in it stands for dir) with the shared data.
inline ProgramRun run(const std::string& dir, std::string program) {
  for (size_t at; (at = program.find("@DIR@")) != std::string::npos;) program.replace(at, 5, dir);
  const std::string file = dir + "/p.qor";
  std::ofstream(file) << program << "\n";
  const std::string cmd = std::string(QOR_BIN_DIR) + "/qor " + file + " --data " + qortest::sharedPath("data") +
                          " --out " + dir + " --log " + dir + "/p.log --json " + dir + "/p.json --listing " + dir +
                          "/p.lst >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  ProgramRun r;
  r.dir = dir;
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.log = qortest::readFile(dir + "/p.log");
  const std::string json = qortest::readFile(dir + "/p.json");
  if (!json.empty()) r.doc = nlohmann::json::parse(json, nullptr, false);
  return r;
}

// The text of a catalog message before its first argument: enough to find it in a log.
inline std::string messageStem(int catalog, int number) {
  const qor::host::CatalogEntry* e = qor::host::findCatalogEntry((uint32_t)catalog, (uint32_t)number);
  std::string s = e && e->text ? e->text : "?";
  const size_t pct = s.find('%');
  return pct == std::string::npos ? s : s.substr(0, pct);
}

// The longest stretch of a catalog message without arguments.
inline std::string messagePart(int catalog, int number) {
  const qor::host::CatalogEntry* e = qor::host::findCatalogEntry((uint32_t)catalog, (uint32_t)number);
  const std::string s = e && e->text ? e->text : "?";
  std::string best, piece;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      piece += s[i];
      continue;
    }
    if (piece.size() > best.size()) best = piece;
    piece.clear();
    while (i + 1 < s.size() && !std::isalpha((unsigned char)s[i + 1])) i++;
    i++;  // the conversion letter
  }
  if (piece.size() > best.size()) best = piece;
  return best;
}

inline int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// A CSV data set as columns by name ("." is missing).
struct Table {
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> rows;
  int column(const std::string& name) const {
    for (size_t i = 0; i < names.size(); i++)
      if (names[i] == name) return (int)i;
    return -1;
  }
  double number(size_t row, const std::string& name) const {
    const int c = column(name);
    if (c < 0 || row >= rows.size()) return NAN;
    const std::string& s = rows[row][(size_t)c];
    return s.empty() || s == "." ? NAN : std::atof(s.c_str());
  }
};

inline Table readTable(const std::string& path) {
  Table t;
  std::vector<std::vector<std::string>> rows = qortest::readCsvRows(path);
  if (rows.empty()) return t;
  for (auto& r : rows)
    for (auto& f : r)
      while (!f.empty() && (f.back() == '\r' || f.back() == '\n')) f.pop_back();
  t.names = rows[0];
  t.rows.assign(rows.begin() + 1, rows.end());
  return t;
}

// Relative agreement (absolute near zero); missing agrees with null only.
inline bool near(double got, const nlohmann::json& want, double tolerance) {
  if (want.is_null()) return std::isnan(got);
  const double w = want.get<double>();
  if (std::isnan(got)) return false;
  return std::fabs(got - w) <= tolerance * std::fabs(w) + 1e-12;
}

// What body prints to the listing, run inside one step of the test session.
inline std::string listingOf(const std::function<void()>& body) {
  std::FILE* out = std::tmpfile();
  std::FILE* before = qortest::session().listingStream();
  qortest::session().setListingStream(out);
  qortest::runInStep(body);
  qortest::session().setListingStream(before);
  std::string text;
  if (!out) return text;
  std::fflush(out);
  std::rewind(out);
  char buf[4096];
  for (size_t k; (k = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, k);
  std::fclose(out);
  return text;
}

inline nlohmann::json reference(const std::string& file) {
  return nlohmann::json::parse(qortest::readFile(qortest::sharedPath("reference/osk-post/" + file)));
}

}  // namespace scoretest
