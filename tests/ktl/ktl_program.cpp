/*
 * Runs the qor program in a child process on a program text written to a temporary directory, then
 * hands back its exit status, log and parsed JSON document. Tables are picked from that document
 * by group and name, and their cells read as numbers or text for comparison with reference values.
 * Lookups that find nothing yield NaN, a null pointer or a marker text instead of stopping the
 * test. One directory per process holds scripts, outputs and test data.
 */
#include "ktl_program.h"

#include <dirent.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "output/renderers.h"
#include "qor_test.h"

namespace ktltest {

namespace {

using qortest::readFile;

std::string tempDir() {
  static std::string dir;
  if (dir.empty()) {
    dir = ::testing::TempDir() + "/ktl_" + std::to_string(getpid());
    mkdir(dir.c_str(), 0700);
  }
  return dir;
}

}  // namespace

// An exit status of -1 means the child did not exit normally. -2 means the JSON did not parse, and
// replaces whatever status the program gave.
ProgramRun runProgram(const std::string& name, const std::string& program, const std::string& dataDir) {
  ProgramRun run;
  const std::string base = tempDir() + "/" + name;
  std::ofstream(base + ".qor") << program << "\n";
  // A document left by an earlier run of the same name would otherwise be read as this run's
  // result.
  std::remove((base + ".json").c_str());
  const std::string data = dataDir.empty() ? std::string(QOR_SHARED_DIR "/data") : dataDir;
  const std::string cmd = std::string(QOR_BIN_DIR) + "/qor " + base + ".qor --data " + data + " --out " + tempDir() +
                          " --log " + base + ".log --listing " + base + ".lst --json " + base + ".json >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.log = readFile(base + ".log");
  std::string error;
  if (!qor::host::parseJsonDocument(readFile(base + ".json"), &run.doc, &error)) run.exitStatus = -2;
  return run;
}

const nlohmann::json& fits() {
  static nlohmann::json j = nlohmann::json::parse(readFile(QOR_SHARED_DIR "/reference/ktl/fits.json"));
  return j;
}

double number(const qor::host::OutputCell& cell) {
  if (cell.kind == qor::host::OutputCell::Integer) return (double)cell.integer;
  if (cell.kind == qor::host::OutputCell::Text) return std::nan("");
  return cell.number;
}

CsvRows readCsv(const std::string& path) {
  CsvRows rows = qortest::readCsvRows(path);
  for (auto& row : rows)
    if (!row.empty() && !row.back().empty() && row.back().back() == '\r') row.back().pop_back();
  return rows;
}

int csvColumn(const CsvRows& rows, const std::string& name) {
  for (size_t c = 0; !rows.empty() && c < rows[0].size(); c++)
    if (rows[0][c] == name) return (int)c;
  return -1;
}

double csvNumber(const std::string& field) { return field.empty() || field == "." ? std::nan("") : std::stod(field); }

// NaN equals nothing, so an EXPECT_EQ on a missing table, row or column fails.
double value(const qor::host::OutputTable* t, size_t row, const char* column) {
  if (!t) return std::nan("");
  const int c = t->columnIndex(column);
  if (c < 0 || row >= t->rows.size()) return std::nan("");
  return number(t->rows[row][(size_t)c]);
}

std::string text(const qor::host::OutputTable* t, size_t row, const char* column) {
  if (!t) return "<no table>";
  const int c = t->columnIndex(column);
  if (c < 0 || row >= t->rows.size()) return "<none>";
  return t->rows[row][(size_t)c].text;
}

// The pointers refer into doc.tables, so doc must outlive them. An empty part selects every table;
// otherwise a BY line needs only to contain it, while a group name must equal it.
std::vector<const qor::host::OutputTable*> tablesIn(const qor::host::Document& doc, const std::string& part,
                                                    bool byLine) {
  std::vector<const qor::host::OutputTable*> out;
  for (const auto& t : doc.tables) {
    bool in = part.empty();
    if (byLine)
      in = in || t.byLine.find(part) != std::string::npos;
    else
      for (const auto& g : t.groupPath) in = in || g == part;
    if (in) out.push_back(&t);
  }
  return out;
}

// nth counts from zero and drops only on a name match: with nth 1, the first match lowers it to 0
// and the second is returned.
const qor::host::OutputTable* find(const std::vector<const qor::host::OutputTable*>& tables, const std::string& name,
                                   int nth) {
  for (const auto* t : tables)
    if (t->name == name && nth-- == 0) return t;
  return nullptr;
}

// The tolerance is absolute up to a magnitude of 1 and relative above it: want 2000 with tol 1e-9
// allows 2e-6.
bool near(double got, double want, double tol) {
  if (std::isnan(want)) return std::isnan(got);
  return std::fabs(got - want) <= tol * std::max(1.0, std::fabs(want));
}

std::string catalogText(int catalog, int number) {
  const std::string dir = std::string(QOR_SOURCE_DIR) + "/host/catalogs";
  // The underscore keeps catalog 1 from matching a file of catalog 12.
  const std::string prefix = std::to_string(catalog) + "_";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string file = e->d_name;
      if (file.rfind(prefix, 0) != 0) continue;
      std::ifstream in(dir + "/" + file);
      for (std::string line; std::getline(in, line);) {
        std::istringstream s(line);
        int n = 0;
        std::string kind;
        if (s >> n >> kind && n == number) {
          closedir(d);
          // The message starts one separator after the kind: in "12 NOTE Some text" that is 3 + 4
          // + 1 = 8.
          return line.substr(line.find(kind) + kind.size() + 1);
        }
      }
    }
    closedir(d);
  }
  return "<no message " + std::to_string(catalog) + "/" + std::to_string(number) + ">";
}

int loggedCount(int catalog, int number) {
  int n = 0;
  for (const auto& e : qortest::logEntries()) n += e.catalog == catalog && e.number == number;
  return n;
}

std::string loggedText() {
  std::string s;
  for (const auto& e : qortest::logEntries()) s += e.text + "\n";
  return s;
}

std::string outputPath(const std::string& dataSet) { return tempDir() + "/" + dataSet + ".csv"; }

// Returns the directory, not the file, ready to pass to runProgram as dataDir.
std::string writeData(const std::string& name, const std::string& csv) {
  const std::string dir = tempDir() + "/data";
  mkdir(dir.c_str(), 0700);
  std::ofstream(dir + "/" + name + ".csv") << csv;
  return dir;
}

}  // namespace ktltest
