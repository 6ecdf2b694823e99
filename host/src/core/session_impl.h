// The session's inner state, shared by the host's service implementations.
#pragma once
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/host_pools.h"
#include "core/option_store.h"
#include "core/session.h"
#include "core/journal.h"
#include "qor/module_image.h"

namespace qor::host {

// Thrown by xexit and caught at the step boundary.
struct StepExit {
  int64_t code;
  int64_t secondCode;
};

struct UtilityFile;

struct LoadedModule {
  std::string name;
  void* dl = nullptr;
  const ImageInfoRecord* image = nullptr;
  const ProcControlRecord* pcn = nullptr;
  void* entry = nullptr;
};

struct StepState {
  QorTaskRecord task{};
  std::string procName;
  std::string text;
  HostMemPool* stepPool = nullptr;
  HostMemPool* taskPool = nullptr;
  std::vector<HostMemPool*> subPools;          // wmrpc pools of the step
  std::vector<QorExitHandler> exitHandlers;
  QorExitHandler runHandler = nullptr, checkHandler = nullptr, fixHandler = nullptr,
                 whereHandler = nullptr;
  bool exitHandlersRan = false;
  // Host modules installed for the step (wiinstl).
  std::vector<int64_t> installedModules;
  // An ERROR line was logged: the step fails even if its body returned 0.
  bool loggedError = false;
  // A WARNING line was logged: the step ends with at least a warning's code.
  bool loggedWarning = false;
  // Statements of the step that did not parse: the step does not run them.
  int failedStatements = 0;
  std::vector<UtilityFile*> utilityFiles;
  // Listing line under construction by xps and friends.
  std::string printLine;
  int64_t destination = -1;  // -1 listing, 0 log
  // Scoring programs (CODE): file references of the step and the file the
  // print lines go to while one is routed (file_references.cpp).
  struct FileReferences* fileReferences = nullptr;
};

struct Session::Impl {
  QorServiceTable services{};
  HKHandleOps hkOps{};
  HKHandle hk{};
  HostJournal journal;
  OptionStore options;                                  // host-kernel name/value store
  std::map<std::string, std::string> systemOptions;     // DEBUG, THREADS, CPUCOUNT, ...
  std::map<std::string, std::string> macros;            // macro variables, upper-case names
  std::map<std::string, std::unique_ptr<LoadedModule>> modules;
  StepState* step = nullptr;
  // The size of the last request a pool refused, for the insufficient-memory
  // message; kernel pools are used from worker threads too.
  std::atomic<int64_t> failedRequestBytes{0};
  int listingErrno = 0;  // why the first failed write to the listing failed
  uint8_t caseFold[256];
  uint8_t translate[5][256];
  uint8_t nlsDescriptor[64];
  double specialMissing[256];
  double hostConstants[256];
  int macroAnchor = 0;  // xalanch returns its address
};

Session::Impl* currentImpl();
// Keeps errno as the listing's failure when a write to it has just failed:
// the run goes on, and the reason is reported when it ends.
void noteListingWrite(bool ok);
StepState* currentStep();  // null outside a step

// Runs the step's end-of-task handlers once.
void runExitHandlers(StepState* step);

// Writes one log line (or several, split at line ends) with its record.
void logLine(LogEntry::Kind kind, int32_t catalog, int32_t number, const std::string& text,
             std::vector<std::string> args = {});

// Step-end hooks of other host layers (data sets, output), called after the
// end-of-task handlers: failed is true when the step ended with a non-zero code.
typedef void (*StepEndHook)(bool failed);
void registerStepEndHook(StepEndHook hook);
struct StepEndHookRegistrar {
  explicit StepEndHookRegistrar(StepEndHook hook) { registerStepEndHook(hook); }
};
// Step-start hooks, called after the task record exists and before the body.
typedef void (*StepStartHook)(void);
void registerStepStartHook(StepStartHook hook);
struct StepStartHookRegistrar {
  explicit StepStartHookRegistrar(StepStartHook hook) { registerStepStartHook(hook); }
};

void closeStepUtilityFiles(StepState* step);
// The sizes past which a member held in memory moves to its file (one member,
// the step's members together); the old ones through the pointers, if given.
void setHeldUtilityLimits(int64_t member, int64_t step, int64_t* oldMember, int64_t* oldStep);
// Releases the step's file references; files never put into place are removed.
void closeStepFileReferences(StepState* step);
// A finished print line while one is routed to a file reference: true when it went there.
bool routePrintLine(StepState* step, const std::string& line);

}  // namespace qor::host
