// qor: runs a program of procedure steps.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/host_messages.h"
#include "core/program.h"
#include "core/replacing_file.h"
#include "core/session.h"
#include "core/session_impl.h"
#include "output/document.h"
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
    "return code was below 1000 (warnings, except 108), 2 for errors, 64 for bad usage.\n";

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define QOR_HAS_SANITIZER 1
#endif
#endif
#ifndef QOR_HAS_SANITIZER
#define QOR_HAS_SANITIZER 0
#endif

void onInterrupt(int) { qor::host::gUserInterrupt.store(1); }

// A run ended from outside leaves no temporary output file beside its target.
void onTermination(int sig) {
  qor::host::ReplacingFile::removeTemporariesFromSignal();
  if (qor::host::LogWriter* log = qor::host::currentLogWriter()) log->flushForFault();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Reads the whole program file; false with the reason when it cannot be read.
bool readProgram(const std::string& path, std::string* text, int* err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    *err = errno;
    if (fd >= 0) ::close(fd);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    *err = EISDIR;
    return false;
  }
  char chunk[1 << 16];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) text->append(chunk, (size_t)n);
  *err = errno;
  ::close(fd);
  return n == 0;
}

// 0 when dir names a directory; otherwise logs why and returns the exit status.
int checkDirectory(const std::string& dir, const char* option) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    qor::host::logHostMessage(105, dir.c_str(), option);
    return 64;
  }
  if (!S_ISDIR(st.st_mode)) {
    qor::host::logHostMessage(106, dir.c_str(), option);
    return 64;
  }
  return 0;
}

// Exit status 64 after a usage message.
int usageError() {
  std::fputs(kUsage, stderr);
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  using qor::host::logHostMessage;
  // A reader that goes away (qor ... | head) makes writes fail with EPIPE, which
  // the writers report, instead of killing the run mid-file. No child process
  // inherits the disposition: the host runs none.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGTERM, onTermination);
  std::signal(SIGHUP, onTermination);
  // A run that dies of a fault leaves no temporary file either. The sanitizer
  // builds keep their own fault handlers, which report where the fault was.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !QOR_HAS_SANITIZER
  // The handler runs on a stack of its own: a fault of an exhausted stack
  // would otherwise fault again in the handler and leave the files.
  static char faultStack[1 << 16];
  stack_t alternate = {};
  alternate.ss_sp = faultStack;
  alternate.ss_size = sizeof faultStack;
  const bool onOwnStack = ::sigaltstack(&alternate, nullptr) == 0;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    struct sigaction action = {};
    action.sa_handler = onTermination;
    sigemptyset(&action.sa_mask);
    action.sa_flags = onOwnStack ? SA_ONSTACK : 0;
    ::sigaction(sig, &action, nullptr);
  }
#endif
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
      // An empty value (--data "") is no value: it would fall back silently.
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        logHostMessage(100, name);
        std::exit(usageError());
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
        logHostMessage(103, v.c_str());
        return usageError();
      }
      tableCsv.push_back({v.substr(0, eq), v.substr(eq + 1)});
    }
    else if (a.rfind("--", 0) == 0) {
      logHostMessage(101, a.c_str());
      return usageError();
    } else if (program.empty()) program = a;
    else {
      logHostMessage(102, a.c_str());
      return usageError();
    }
  }
  // "-" is standard output, as for the other files: the listing's default.
  if (listingFile == "-") listingFile.clear();
  if (program.empty()) {
    logHostMessage(104);
    return usageError();
  }
  if (!dataDir.empty())
    if (int rc = checkDirectory(dataDir, "--data")) return rc;
  if (int rc = checkDirectory(outDir, "--out")) return rc;

  std::FILE* logF = nullptr;
  if (!logFile.empty()) {
    logF = std::fopen(logFile.c_str(), "w");
    if (!logF) {
      logHostMessage(120, logFile.c_str(), std::strerror(errno));
      return 2;
    }
  }
  qor::host::SessionOptions opts;
  opts.programDir = dirOf(program);
  opts.dataDir = dataDir.empty() ? opts.programDir : dataDir;
  opts.outDir = outDir;
  qor::host::Session session(opts);
  if (logF) session.setLogStream(logF);
  // Everything the run writes is checked before the first step starts.
  int status = 0;
  std::string text;
  std::FILE* listF = nullptr;
  qor::host::ReplacingFile html, json;
  int err = 0;
  std::string why;
  if (!readProgram(program, &text, &err)) {
    logHostMessage(11, program.c_str(), std::strerror(err));
    status = 2;
  } else if (!listingFile.empty() && !(listF = std::fopen(listingFile.c_str(), "w"))) {
    logHostMessage(120, listingFile.c_str(), std::strerror(errno));
    status = 2;
  } else if (!htmlFile.empty() && !html.open(htmlFile, &why)) {
    logHostMessage(120, htmlFile.c_str(), why.c_str());
    status = 2;
  } else if (!jsonFile.empty() && !json.open(jsonFile, &why)) {
    logHostMessage(120, jsonFile.c_str(), why.c_str());
    status = 2;
  } else {
    for (const auto& [name, file] : tableCsv) {
      if (!qor::host::addTableCsvOutput(name, file, &why)) {
        logHostMessage(120, file.c_str(), why.c_str());
        status = 2;
        break;
      }
    }
  }
  if (status != 0) {
    qor::host::finishTableCsvOutputs(false);
    if (listF) std::fclose(listF);
    if (logF) {
      session.setLogStream(nullptr);  // what is gathered goes out before the file closes
      std::fclose(logF);
    }
    return status;
  }
  if (listF) session.setListingStream(listF);
  if (!selected.empty()) qor::host::selectTables(selected);
  if (!excluded.empty()) qor::host::excludeTables(excluded);
  qor::host::setGraphicsEnabled(graphics);
  // Graphs are drawn in the HTML and kept in the JSON; a table sent to a CSV
  // file may be a graph's data. Without these the listing alone needs none.
  qor::host::setGraphsShown(!htmlFile.empty() || !jsonFile.empty() || !tableCsv.empty());
  std::signal(SIGINT, onInterrupt);

  bool refused = false;
  int64_t highest = qor::host::runProgram(session, text, program, &refused);
  status = qorExitStatusOf(highest);
  // A program the host refused (text it cannot read, a bad statement outside the
  // steps) leaves no output files. A step that ended in error keeps what the steps
  // printed, as the listing does. Files appear whole or not at all.
  bool keep = !refused;
  auto finish = [&](qor::host::ReplacingFile& file, std::string (*render)(const qor::host::Document&)) {
    if (!file.isOpen()) return;
    if (!keep) {
      file.discard();
      return;
    }
    std::string reason;
    file.write(render(qor::host::currentDocument()));
    if (!file.commit(&reason)) {
      logHostMessage(120, file.displayName().c_str(), reason.c_str());
      status = 2;
    }
  };
  finish(html, &qor::host::renderHtmlNotingUndrawn);
  finish(json, &qor::host::renderJson);
  status = std::max(status, qor::host::finishTableCsvOutputs(keep));
  std::FILE* listing = listF ? listF : stdout;
  errno = 0;
  bool listingOk = std::fflush(listing) == 0 && !std::ferror(listing);
  if (listF && std::fclose(listF) != 0) listingOk = false;
  if (!listingOk) {
    // A write during the run failed first; errno now may tell of anything.
    int err = session.impl()->listingErrno ? session.impl()->listingErrno : errno ? errno : EIO;
    logHostMessage(120, listF ? listingFile.c_str() : "standard output", std::strerror(err));
    status = 2;
  }
  if (highest != 0) logHostMessage(13, (long long)highest);
  if (logF) {
    // The lines still gathered go out before the log is checked and closed.
    session.setLogStream(nullptr);
    bool logOk = std::fflush(logF) == 0 && !std::ferror(logF);
    if (std::fclose(logF) != 0) logOk = false;
    if (!logOk) {
      std::fprintf(stderr, "%s\n", ("ERROR: " + qor::host::hostMessageText(120, logFile.c_str(), "the log could not be written")).c_str());
      status = 2;
    }
  }
  return status;
}
