// qor: runs a program of procedure steps.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "core/program.h"
#include "core/session.h"
#include "output/output_select.h"
#include "output/renderers.h"

namespace qor::host {
extern std::atomic<int> gUserInterrupt;
}  // namespace qor::host

namespace {

const char kUsage[] =
    "Usage: qor PROGRAM [options]\n"
    "Runs the procedure steps of a program file.\n"
    "\n"
    "Options:\n"
    "  --data DIR      directory of one-level data-set names (default: the program's directory)\n"
    "  --out DIR       directory for output data sets (default: the current directory)\n"
    "  --log FILE      write the log to FILE (default: standard error)\n"
    "  --listing FILE  write the listing to FILE (default: standard output)\n"
    "  --html FILE     also write the output as HTML, with graphs\n"
    "  --json FILE     also write the output as JSON\n"
    "  --select NAMES  list only these tables (names or template paths, comma-separated)\n"
    "  --exclude NAMES leave these tables out of the listing\n"
    "  --table-csv NAME=FILE  also write every table NAME to the CSV file FILE\n"
    "  --no-graphics   do not produce graphs\n"
    "  --help          show this text\n"
    "  --version       show the release\n"
    "\n"
    "Exit status: 0 when every step ended with return code 0, 1 when the highest\n"
    "return code was below 1000 (warnings), 2 for errors, 64 for bad usage.\n";

void onInterrupt(int) { qor::host::gUserInterrupt.store(1); }

std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
  std::string program, dataDir, outDir = ".", logFile, listingFile, htmlFile, jsonFile;
  std::vector<std::string> selected, excluded;
  std::vector<std::pair<std::string, std::string>> tableCsv;
  bool graphics = true;
  auto splitNames = [](const std::string& s, std::vector<std::string>* out) {
    size_t i = 0;
    while (i <= s.size()) {
      size_t j = s.find(',', i);
      if (j == std::string::npos) j = s.size();
      if (j > i) out->push_back(s.substr(i, j - i));
      i = j + 1;
    }
  };
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "qor: %s needs a value\n%s", name, kUsage);
        std::exit(64);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--version") {
      std::puts("qor 1.0.0");
      return 0;
    } else if (a == "--data") dataDir = value("--data");
    else if (a == "--out") outDir = value("--out");
    else if (a == "--log") logFile = value("--log");
    else if (a == "--listing") listingFile = value("--listing");
    else if (a == "--html") htmlFile = value("--html");
    else if (a == "--json") jsonFile = value("--json");
    else if (a == "--select") splitNames(value("--select"), &selected);
    else if (a == "--exclude") splitNames(value("--exclude"), &excluded);
    else if (a == "--no-graphics") graphics = false;
    else if (a == "--table-csv") {
      std::string v = value("--table-csv");
      size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) {
        std::fprintf(stderr, "qor: --table-csv needs NAME=FILE\n%s", kUsage);
        return 64;
      }
      tableCsv.push_back({v.substr(0, eq), v.substr(eq + 1)});
    }
    else if (a.rfind("--", 0) == 0) {
      std::fprintf(stderr, "qor: unknown option %s\n%s", a.c_str(), kUsage);
      return 64;
    } else if (program.empty()) program = a;
    else {
      std::fprintf(stderr, "qor: only one program file may be given\n%s", kUsage);
      return 64;
    }
  }
  if (program.empty()) {
    std::fputs(kUsage, stderr);
    return 64;
  }
  std::ifstream in(program, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "ERROR: The program file %s could not be read: %s\n", program.c_str(),
                 std::strerror(errno));
    return 2;
  }
  std::stringstream ss;
  ss << in.rdbuf();

  qor::host::SessionOptions opts;
  opts.programDir = dirOf(program);
  opts.dataDir = dataDir.empty() ? opts.programDir : dataDir;
  opts.outDir = outDir;
  qor::host::Session session(opts);
  std::FILE* logF = nullptr;
  std::FILE* listF = nullptr;
  if (!logFile.empty()) {
    logF = std::fopen(logFile.c_str(), "w");
    if (!logF) {
      std::fprintf(stderr, "qor: cannot write the log file %s: %s\n", logFile.c_str(), std::strerror(errno));
      return 2;
    }
    session.setLogStream(logF);
  }
  if (!listingFile.empty()) {
    listF = std::fopen(listingFile.c_str(), "w");
    if (!listF) {
      std::fprintf(stderr, "qor: cannot write the listing file %s: %s\n", listingFile.c_str(),
                   std::strerror(errno));
      return 2;
    }
    session.setListingStream(listF);
  }
  if (!selected.empty()) qor::host::selectTables(selected);
  if (!excluded.empty()) qor::host::excludeTables(excluded);
  qor::host::setGraphicsEnabled(graphics);
  for (const auto& [name, file] : tableCsv) {
    std::string error;
    if (!qor::host::addTableCsvOutput(name, file, &error)) {
      std::fprintf(stderr, "qor: %s\n", error.c_str());
      return 2;
    }
  }
  std::signal(SIGINT, onInterrupt);

  int64_t highest = qor::host::runProgram(session, ss.str(), program);
  std::string err;
  if (!htmlFile.empty()) {
    if (!qor::host::writeHtml(htmlFile, &err)) std::fprintf(stderr, "qor: %s\n", err.c_str());
  }
  if (!jsonFile.empty()) {
    if (!qor::host::writeJson(jsonFile, &err)) std::fprintf(stderr, "qor: %s\n", err.c_str());
  }
  if (highest != 0) {
    std::fprintf(logF ? logF : stderr, "NOTE: The run ended with the highest return code %lld.\n",
                 (long long)highest);
  }
  if (logF) std::fclose(logF);
  if (listF) std::fclose(listF);
  if (highest == 0) return 0;
  return highest > 0 && highest < 1000 ? 1 : 2;
}
