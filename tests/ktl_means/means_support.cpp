/*
 * Runs a KTL step inside the test process and reads back what it left in two shared places, the
 * current document and the log. runKtl empties both before each step, so table pointers from an
 * earlier run must not be used after it. Lookups that find nothing give a null pointer, NaN, a
 * marker text or -1, and the cell readers accept a null table, so calls can be chained and fail in
 * the test's own check. Expected values come from reference CSV files as text, become numbers in
 * num and are compared by near.
 */
#include "means_support.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "driver/ktl_driver.h"
#include "output/output_state.h"
#include "qor/runtime/step_output.h"
#include "qor/services.h"
#include "qor_test.h"

namespace meanstest {

std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

int64_t runKtl(const std::string& data, const std::string& statements, const std::string& options, bool graphics) {
  // Opened once and shared by the runs of this process; the listing text is discarded because the
  // tests read the document.
  static std::FILE* listing = std::fopen("/dev/null", "w");
  qor::host::setGraphicsEnabled(graphics);
  qortest::session().setListingStream(listing);
  qortest::clearLog();
  qor::host::currentDocument().clear();
  return qortest::session().runStep(
      "KTL",
      [] {
        xinit(nullptr);
        ktl();
      },
      "KTL DATA='" + data + "' " + options + "; " + statements, 1);
}

std::string sharedData(const std::string& name) { return qortest::sharedPath("data/" + name + ".csv"); }

// The process id keeps test processes running side by side apart. Using a name twice in one
// process overwrites the file.
std::string writeData(const std::string& name, const std::string& csv) {
  const std::string path = ::testing::TempDir() + "/ktl_means_" + std::to_string(getpid()) + "_" + name + ".csv";
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // step reads it.
  std::ofstream(path) << csv;
  return path;
}

// Parses each file once per process. Fields are matched as exact text, so "1" does not match
// "1.0".
std::vector<Row> reference(const std::string& file, const Row& where) {
  static std::map<std::string, std::vector<std::vector<std::string>>> cache;
  auto it = cache.find(file);
  if (it == cache.end())
    it = cache.emplace(file, qortest::readCsvRows(qortest::sharedPath("reference/ktl-means/" + file))).first;
  const auto& rows = it->second;
  std::vector<Row> out;
  if (rows.empty()) return out;
  for (size_t i = 1; i < rows.size(); i++) {
    Row r;
    // A row shorter than the header gets empty fields, which num turns into NaN.
    for (size_t j = 0; j < rows[0].size(); j++) r[rows[0][j]] = j < rows[i].size() ? rows[i][j] : "";
    bool keep = true;
    for (const auto& w : where) keep = keep && r[w.first] == w.second;
    if (keep) out.push_back(r);
  }
  return out;
}

double num(const Row& r, const std::string& column) {
  auto it = r.find(column);
  if (it == r.end() || it->second.empty()) return NAN;
  if (it->second == "inf") return HUGE_VAL;
  if (it->second == "-inf") return -HUGE_VAL;
  return std::strtod(it->second.c_str(), nullptr);
}

const qor::host::OutputTable* methodTable(const std::string& display, const std::string& method,
                                          const std::string& name, int nth) {
  for (const auto& t : qor::host::currentDocument().tables) {
    const auto& g = t.groupPath;
    // The size is tested before the indexing, as g.size() - 2 would wrap around for a shorter
    // path.
    if (t.name != name || g.size() < 2 || g[g.size() - 1] != method || g[g.size() - 2] != display) continue;
    if (nth-- == 0) return &t;
  }
  return nullptr;
}

const qor::host::OutputTable* table(const std::string& name, int nth) {
  return qor::host::currentDocument().findTable(name, nth);
}

std::string fact(const qor::host::OutputTable* f, const std::string& label) {
  if (!f) return "";
  for (const auto& r : f->rows)
    if (r.size() >= 2 && r[0].text.rfind(label, 0) == 0) return r[1].text;
  return "";
}

// A missing value comes back unchanged as a NaN, so qorMissingLetter can still read its letter.
double cell(const qor::host::OutputTable* t, size_t row, const std::string& column) {
  if (!t) return NAN;
  const int c = t->columnIndex(column);
  if (c < 0 || row >= t->rows.size()) return NAN;
  const auto& x = t->rows[row][(size_t)c];
  if (x.kind == qor::host::OutputCell::Integer) return (double)x.integer;
  if (x.kind == qor::host::OutputCell::Text) return NAN;
  return x.number;
}

std::string text(const qor::host::OutputTable* t, size_t row, const std::string& column) {
  if (!t) return "<no table>";
  const int c = t->columnIndex(column);
  if (c < 0 || row >= t->rows.size()) return "<none>";
  return trim(t->rows[row][(size_t)c].text);
}

int rowOf(const qor::host::OutputTable* t, const std::string& column, const std::string& want) {
  if (!t) return -1;
  for (size_t i = 0; i < t->rows.size(); i++)
    if (text(t, i, column) == want) return (int)i;
  return -1;
}

int count(int catalog, int number) {
  int n = 0;
  for (const auto& e : qortest::logEntries()) n += e.catalog == catalog && e.number == number;
  return n;
}

std::string logText() {
  std::string s;
  for (const auto& e : qortest::logEntries()) s += e.text + "\n";
  return s;
}

int notesWith(const std::string& part) {
  int n = 0;
  for (const auto& note : qor::host::currentDocument().notes) n += note.text.find(part) != std::string::npos;
  return n;
}

// The tolerance is relative above 1 and absolute below: with 1e-9, a want of 200 allows 2e-7 and a
// want of 0.001 allows 1e-9. Infinities need equality, since their difference is NaN.
bool near(double got, double want, double tol) {
  if (std::isnan(want)) return std::isnan(got);
  if (std::isinf(want)) return got == want;
  return std::fabs(got - want) <= tol * std::max(1.0, std::fabs(want));
}

}  // namespace meanstest
