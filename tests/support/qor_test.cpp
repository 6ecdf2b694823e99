#include "qor_test.h"

#include <ftw.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "core/session_impl.h"
#include "test_output_dir.h"

namespace qortest {

namespace {
std::string* gOutputDir = nullptr;

int removeEntry(const char* path, const struct stat*, int, struct FTW*) { return std::remove(path); }

void removeOutputDir() {
  if (gOutputDir && !gOutputDir->empty()) ::nftw(gOutputDir->c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// Every step a test runs, whatever it runs: a step whose log says WARNING
// must end with a warning's code at least, one whose log says ERROR with a
// failing code, so that no such program exits 0. The log position of each
// open step (steps nest) marks where its lines begin. xebug's internal-error
// lines are the exception: they log and return, the step's code as it was.
std::vector<size_t>& openSteps() {
  static std::vector<size_t> v;
  return v;
}

void noteStepStart() {
  qor::host::Session* s = qor::host::Session::current();
  openSteps().push_back(s ? s->logEntries().size() : 0);
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

void checkStepEnd(bool failed) {
  if (openSteps().empty()) return;
  size_t from = openSteps().back();
  openSteps().pop_back();
  qor::host::Session* s = qor::host::Session::current();
  const qor::host::StepState* step = qor::host::currentStep();
  if (!s || !step) return;
  const std::vector<qor::host::LogEntry>& log = s->logEntries();
  // A test that emptied the log inside the step: what is left is the step's.
  if (from > log.size()) from = 0;
  for (size_t i = from; i < log.size(); i++) {
    if (log[i].kind == qor::host::LogEntry::InternalError) continue;
    const std::string& text = log[i].text;
    if (startsWith(text, "ERROR") && !failed)
      ADD_FAILURE() << "the step logged an ERROR and ends with return code 0:\n" << text;
    if (startsWith(text, "WARNING") && !failed && !step->loggedWarning)
      ADD_FAILURE() << "the step logged a WARNING and ends with return code 0:\n" << text;
  }
}

qor::host::StepStartHookRegistrar gCheckStart(&noteStepStart);
qor::host::StepEndHookRegistrar gCheckEnd(&checkStepEnd);
}  // namespace

const std::string& outputDir() {
  if (!gOutputDir) {
    std::string pattern = ::testing::TempDir() + "/qor_out_XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // Without a directory of its own the session would write into the current one.
    if (!::mkdtemp(name.data())) {
      std::fprintf(stderr, "cannot create the test output directory %s\n", pattern.c_str());
      std::abort();
    }
    gOutputDir = new std::string(name.data());
    std::atexit(removeOutputDir);
  }
  return *gOutputDir;
}

qor::host::Session& session() {
  static std::unique_ptr<qor::host::Session> s = [] {
    qor::host::SessionOptions o;
    o.moduleDir = QOR_TEST_MODULE_DIR;
    o.outDir = outputDir();
    // QOR_TEST_LOG=1 echoes the log of every step (to see why a test fails).
    o.echoLog = std::getenv("QOR_TEST_LOG") != nullptr;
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

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

double childCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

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
