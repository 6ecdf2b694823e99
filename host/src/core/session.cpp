#include "core/session.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cstring>
#include <thread>

#include "core/extensions.h"
#include "core/host_services.h"
#include "core/print_format.h"
#include "core/progress_line.h"
#include "core/session_impl.h"
#include "core/name_module.h"
#include "core/utf8.h"
#include "data/dataset_refs.h"
#include "threads/thread_ops.h"
#include "qor/module_image.h"

extern char** environ;

namespace qor::host {

namespace {
Session* gCurrent = nullptr;

std::vector<StepEndHook>& stepEndHooks() {
  static std::vector<StepEndHook> v;
  return v;
}
std::vector<StepStartHook>& stepStartHooks() {
  static std::vector<StepStartHook> v;
  return v;
}

std::string exeDirectory() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  std::string p(buf);
  size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

// The modules sit in lib/ beside the program's bin/ (the build's layout and
// the installed one; a link to the program resolves to it). A copy of the
// program elsewhere uses the modules installed under the configured prefix.
std::string defaultModuleDir() {
  std::string beside = exeDirectory() + "/../lib";
  struct stat st;
  if (::stat((beside + "/libqornlobr.so").c_str(), &st) == 0) return beside;
#ifdef QOR_INSTALLED_MODULE_DIR
  if (::stat(QOR_INSTALLED_MODULE_DIR "/libqornlobr.so", &st) == 0) return QOR_INSTALLED_MODULE_DIR;
#endif
  return beside;
}

// Host-kernel operations of the handle that the core implements itself.
HKPool* hkPoolCreateOp(HKHandle*, const uint32_t* options, int64_t, const char* name) {
  return createKernelPool(options, name);
}
int hkExistsOp(HKHandle*, const HKChar* name, int64_t length) {
  Session::Impl* s = currentImpl();
  return s && s->options.exists(hkName(name, length)) ? 1 : 0;
}
QorStatus hkGetOp(HKHandle*, const HKChar* name, int64_t length, int type, void* value,
                  int64_t* size) {
  Session::Impl* s = currentImpl();
  return s ? s->options.get(hkName(name, length), type, value, size) : QOR_ST_NAME_ABSENT;
}
QorStatus hkSetOp(HKHandle*, const HKChar* name, int64_t length, int, int type, const void* value,
                  int64_t size, int64_t, int64_t) {
  Session::Impl* s = currentImpl();
  return s ? s->options.set(hkName(name, length), type, value, size) : QOR_ST_INVALID_ARG;
}
void* hkExtensionLoadOp(HKHandle* h, const HKChar* name, int64_t length, int64_t, void* word) {
  std::string n = utf8FromWide(name, length > 0 ? (long)length : -1);
  ExtensionLoader loader = findExtension(n);
  void* x = loader ? loader(h, word) : nullptr;
  // The caller's word receives the host-kernel handle: modules pass the address
  // of Exported_HKHandle there, which must keep holding the handle.
  if (x && word) *static_cast<HKHandle**>(word) = h;
  return x;
}
}  // namespace

Session::Impl* currentImpl() { return gCurrent ? gCurrent->impl() : nullptr; }

void noteListingWrite(bool ok) {
  int err = errno;
  Session::Impl* s = currentImpl();
  if (!ok && s && s->listingErrno == 0) s->listingErrno = err ? err : EIO;
}
StepState* currentStep() { return gCurrent ? gCurrent->impl()->step : nullptr; }
Session* Session::current() { return gCurrent; }

void registerStepEndHook(StepEndHook hook) { stepEndHooks().push_back(hook); }
void registerStepStartHook(StepStartHook hook) { stepStartHooks().push_back(hook); }

Session::Session(const SessionOptions& options) : options_(options), impl_(new Impl) {
  gCurrent = this;
  logWriter_.setStream(stderr);
  listingStream_ = stdout;
  if (options_.moduleDir.empty()) options_.moduleDir = defaultModuleDir();
  Impl& I = *impl_;
  fillServiceTable(&I.services);

  I.hkOps.poolCreate = &hkPoolCreateOp;
  I.hkOps.nameValueExists = &hkExistsOp;
  I.hkOps.nameValueGet = &hkGetOp;
  I.hkOps.nameValueSet = &hkSetOp;
  I.hkOps.extensionLoad = &hkExtensionLoadOp;
  I.hk.ops = &I.hkOps;
  I.hk.journal = &I.journal.base;
  // Threads, events, locks and the language service.
  installThreadOps(&I.hkOps, &I.hk);

  // Translation tables: 0 and 1 the national translation and its reverse
  // (identity for our encodings), 2 upper case, 3 lower case, 4 plain.
  for (int c = 0; c < 256; c++) {
    I.caseFold[c] = (uint8_t)((c >= 'A' && c <= 'Z') ? c + 32 : c);
    for (int t = 0; t < 5; t++) I.translate[t][c] = (uint8_t)c;
    I.translate[2][c] = (uint8_t)((c >= 'a' && c <= 'z') ? c - 32 : c);
    I.translate[3][c] = (uint8_t)((c >= 'A' && c <= 'Z') ? c + 32 : c);
  }
  std::memset(I.nlsDescriptor, 0, sizeof I.nlsDescriptor);
  for (int c = 0; c < 256; c++) {
    I.specialMissing[c] = qorMissing();
    I.hostConstants[c] = qorMissing();
  }
  I.specialMissing[(unsigned char)'_'] = qorMissingUnderscore();
  I.specialMissing[(unsigned char)'.'] = qorMissing();
  for (int c = 'A'; c <= 'Z'; c++) {
    I.specialMissing[c] = qorMissingOf((char)c);
    I.specialMissing[c + 32] = qorMissingOf((char)c);
  }
  I.hostConstants[73] = DBL_MAX;
  I.hostConstants[77] = -DBL_MAX;
  I.hostConstants[95] = qorMissingUnderscore();
  I.hostConstants[65] = qorMissingOf('A');

  gcb_ = new Gcb();
  std::memset(gcb_, 0, sizeof *gcb_);
  gcb_->services = &I.services;
  gcb_->caseFold = I.caseFold;
  for (int t = 0; t < 5; t++) gcb_->translate[t] = I.translate[t];
  gcb_->nlsDescriptor = I.nlsDescriptor;
  gcb_->specialMissing = I.specialMissing;
  gcb_->hostConstants = I.hostConstants;
  gcb_->missingLetters = QOR_MISSING_LETTERS;
  gcb_->largestDouble = DBL_MAX;
  gcb_->mostNegativeDouble = -DBL_MAX;
  gcb_->hk = &I.hk;

  // The host is its own first client: host code that calls common-library
  // routines goes through the same anchors as a module.
  v_global_gcb_anchor = gcb_;
  v_global_pidb_anchor = nullptr;
  Exported_HKHandle = &I.hk;

  // Environment variables are options OSENV.<name>; machine facts are host.*.
  for (char** e = environ; e && *e; e++) {
    const char* eq = std::strchr(*e, '=');
    if (!eq) continue;
    I.options.setString("OSENV." + std::string(*e, (size_t)(eq - *e)), eq + 1);
  }
  unsigned cpus = std::thread::hardware_concurrency();
  if (cpus == 0) cpus = 1;
  I.options.setInt("host.cpucount", cpus);
  I.options.setInt("host.cpucorecount", cpus);

  I.systemOptions["DEBUG"] = "";
  I.systemOptions["THREADS"] = "1";
  I.systemOptions["CPUCOUNT"] = std::to_string(cpus);
  I.systemOptions["INTERACTIVE"] = "0";
  I.systemOptions["LINESIZE"] = "132";
  I.systemOptions["PAGESIZE"] = "60";
  I.systemOptions["VALIDVARNAME"] = "V7";
}

Session::~Session() {
  for (auto& [name, m] : impl_->modules)
    if (m->dl) dlclose(m->dl);
  uninstallThreadOps(&impl_->hk);
  if (v_global_gcb_anchor == gcb_) {
    v_global_gcb_anchor = nullptr;
    Exported_HKHandle = nullptr;
  }
  delete gcb_;
  if (gCurrent == this) gCurrent = nullptr;
}

void runExitHandlers(StepState* step) {
  if (!step || step->exitHandlersRan) return;
  step->exitHandlersRan = true;
  for (QorExitHandler h : step->exitHandlers)
    if (h) h();
}

int64_t Session::runStep(const std::string& procName, const std::function<void()>& body,
                         const std::string& stepText, int64_t stepLine) {
  Impl& I = *impl_;
  // xmemdef tells of a failure in this step, not of one in an earlier step.
  I.failedRequestBytes = 0;
  StepState st;
  st.procName = procName;
  st.text = stepText;
  st.stepPool = createMemPool("step", true, false);
  st.taskPool = createMemPool("task", true, false);
  st.task.taskPool = &st.taskPool->base;
  st.task.procedureName = st.procName.c_str();
  st.task.stepText = st.text.c_str();
  st.task.stepTextLength = (int64_t)st.text.size();
  st.task.stepLine = stepLine;
  st.task.statementAnchor = &I.macroAnchor;
  st.task.hostStep = &st;
  StepState* outer = I.step;
  I.step = &st;
  gcb_->task = &st.task;
  gcb_->sessionPool = &st.stepPool->base;

  int64_t rc = 0;
  lastSecondCode_ = 0;
  // The status line follows the outermost step only.
  if (!outer) progressLine().beginStep(procName);
  try {
    for (StepStartHook h : stepStartHooks()) h();
    body();
  } catch (const StepExit& e) {
    rc = e.code;
    lastSecondCode_ = e.secondCode;
  } catch (const std::bad_alloc&) {
    logLine(LogEntry::Error, 1, 16, "ERROR: Insufficient memory to run the step.");
    rc = QOR_RC_NO_MEMORY;
  } catch (const std::exception& e) {
    logLine(LogEntry::InternalError, 1, 7, std::string("ERROR: Internal error: ") + e.what());
    rc = QOR_RC_ERROR;
  }
  // A step that returned normally still runs its end-of-task handlers; one that
  // ended through xexit ran them before unwinding.
  try {
    runExitHandlers(&st);
  } catch (const StepExit& e) {
    if (rc == 0) rc = e.code;
  }
  if (!outer) progressLine().endStep();
  // A statement that did not parse stops its step (or its run group) before
  // anything is run from it: the log says so beside the statement's error.
  if (st.failedStatements > 0 && rc != 0)
    logLine(LogEntry::Note, 1, 17, "NOTE: The run group with the statement in error was not run; the step stopped there.");
  // A procedure that logged an ERROR and went on to the end failed all the
  // same (a code it gave itself stands): its output data sets are not kept.
  if (st.loggedError && rc == 0) rc = QOR_RC_ERROR;
  for (StepEndHook h : stepEndHooks()) h(rc != 0);
  // Output data sets of the step are closed, or discarded after a failure; a
  // data set that could not be written (its error logged) fails the step. A
  // step that only warned (a fit that stopped short, say) keeps what it
  // wrote; an error code or a logged ERROR leaves nothing behind.
  const bool failed = qorReturnCodeIsError(rc) || st.loggedError;
  if (!dataStepEnd(failed) && !failed) rc = QOR_RC_OUTPUT_FAILURE;
  closeStepUtilityFiles(&st);
  closeStepFileReferences(&st);
  for (HostMemPool* p : st.subPools) destroyMemPool(p);
  destroyMemPool(st.stepPool);
  destroyMemPool(st.taskPool);
  I.step = outer;
  gcb_->task = outer ? &outer->task : nullptr;
  gcb_->sessionPool = outer ? &outer->stepPool->base : nullptr;
  // One that logged a WARNING did not end cleanly either, though what it
  // wrote is kept; a code it gave itself stands.
  if (st.loggedWarning && rc == 0) rc = QOR_RC_WARNING;
  // A failing host status passed as the code counts as an error.
  int64_t severity = rc < 0 ? QOR_RC_ERROR : rc;
  if (severity > highestRc_) highestRc_ = severity;
  return rc;
}

void Session::log(LogEntry entry) {
  // xebug's internal-error lines log and return, the step's code stays as it is.
  if (impl_->step && entry.kind == LogEntry::Error) impl_->step->loggedError = true;
  if (impl_->step && entry.kind == LogEntry::Warning) impl_->step->loggedWarning = true;
  if (options_.echoLog && logWriter_.stream()) {
    if (logWriter_.stream() == stderr) progressLine().clear();
    const bool ended = !entry.text.empty() && entry.text.back() == '\n';
    if (!ended) entry.text += '\n';
    logWriter_.write(entry.text);
    if (!ended) entry.text.pop_back();
  }
  logEntries_.push_back(std::move(entry));
}

void logLine(LogEntry::Kind kind, int32_t catalog, int32_t number, const std::string& text,
             std::vector<std::string> args) {
  Session* s = Session::current();
  LogEntry e;
  e.kind = kind;
  e.catalog = catalog;
  e.number = number;
  e.text = text;
  while (!e.text.empty() && e.text.back() == '\n') e.text.pop_back();
  e.args = std::move(args);
  if (s) s->log(std::move(e));
  else std::fprintf(stderr, "%s\n", e.text.c_str());
}

LoadedModule* Session::loadModule(const std::string& rawName, std::string* error) {
  std::string name;
  for (char c : rawName)
    if (c != ' ') name += (char)std::tolower((unsigned char)c);
  auto it = impl_->modules.find(name);
  if (it != impl_->modules.end()) return it->second.get();
  for (char c : name)
    if (!std::isalnum((unsigned char)c)) {
      if (error) *error = "invalid module name";
      return nullptr;
    }
  // Host modules answer to their names without a library.
  if (name == "qornnmsr") {
    auto m = std::make_unique<LoadedModule>();
    m->name = name;
    m->entry = nameModuleEntry();
    LoadedModule* raw = m.get();
    impl_->modules[name] = std::move(m);
    return raw;
  }
  std::string path = options_.moduleDir + "/lib" + name + ".so";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (error)
      *error = "there is no file " + path +
               " (qor looks for its modules in the lib directory beside the directory of the program, where "
               "cmake --install puts them)";
    return nullptr;
  }
  void* dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!dl) {
    if (error) *error = dlerror();
    return nullptr;
  }
  typedef const ImageInfoRecord* (*McnMain)(void*, void*);
  McnMain mcn = reinterpret_cast<McnMain>(dlsym(dl, "mcn_main"));
  if (!mcn) {
    if (error) *error = "the library has no module entry";
    dlclose(dl);
    return nullptr;
  }
  const ImageInfoRecord* image = mcn(gcb_, nullptr);
  static const uint8_t marker[8] = {0xED, 0xEB, 0xBD, 0xB0, 0, 0, 0, 0};
  if (!image || std::strncmp(image->tag, "QOR_Image_Information=", 24) != 0 ||
      std::memcmp(image->marker, marker, 8) != 0 || !image->pcns || !image->pcns[0]) {
    if (error) *error = "the library's image information is not valid";
    dlclose(dl);
    return nullptr;
  }
  const ProcControlRecord* pcn = image->pcns[0];
  if (pcn->interfaceNumber != QOR_HOST_INTERFACE || pcn->fifteen != 15 || !pcn->entry) {
    if (error) *error = "the library was built for another host interface";
    dlclose(dl);
    return nullptr;
  }
  auto m = std::make_unique<LoadedModule>();
  m->name = name;
  m->dl = dl;
  m->image = image;
  m->pcn = pcn;
  m->entry = pcn->entry;
  LoadedModule* raw = m.get();
  impl_->modules[name] = std::move(m);
  return raw;
}

}  // namespace qor::host

namespace qor::host {
LogWriter* currentLogWriter() { return gCurrent ? gCurrent->logWriter() : nullptr; }
}  // namespace qor::host
