#include "qor_test.h"

#include <memory>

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

}  // namespace qortest
