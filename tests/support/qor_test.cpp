#include "qor_test.h"

#include <fstream>
#include <memory>
#include <sstream>

#include "core/session_impl.h"

namespace qortest {

qor::host::Session& session() {
  static std::unique_ptr<qor::host::Session> s = [] {
    qor::host::SessionOptions o;
    o.moduleDir = QOR_TEST_MODULE_DIR;
    o.echoLog = false;
    return std::make_unique<qor::host::Session>(o);
  }();
  return *s;
}

int64_t runInStep(const std::function<void()>& body, const std::string& procName) {
  return session().runStep(procName, body);
}

const std::vector<qor::host::LogEntry>& logEntries() { return session().logEntries(); }
void clearLog() { session().clearLog(); }

const qor::host::LogEntry* findMessage(int32_t catalog, int32_t number) {
  for (const auto& e : session().logEntries())
    if (e.catalog == catalog && e.number == number) return &e;
  return nullptr;
}

std::string sharedPath(const std::string& relative) { return std::string(QOR_TEST_SHARED_DIR) + "/" + relative; }

std::vector<std::vector<std::string>> readCsvRows(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string x; std::getline(ss, x, ',');) {
      if (x.size() >= 2 && x.front() == '"') x = x.substr(1, x.size() - 2);
      f.push_back(x);
    }
    if (!line.empty() && line.back() == ',') f.push_back("");
    rows.push_back(f);
  }
  return rows;
}

}  // namespace qortest
