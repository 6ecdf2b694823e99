// Step control services.
#include <atomic>
#include <string>

#include "core/host_services.h"
#include "core/print_format.h"
#include "core/session_impl.h"

using namespace qor::host;

namespace qor::host {
// Atomic, so that a store from another thread is seen by qorh_wtpoll without a lock.
std::atomic<int> gUserInterrupt{0};
}

// Does not return: Session::runStep catches the StepExit and takes code as the step's result.
void qorh_xexit(int64_t code, int64_t secondCode) {
  // End-of-task handlers run before the unwinding, while the module's frames
  // (and the records they hold) still exist.
  StepState* step = currentStep();
  // The handlers are marked as run before the first is called, so one that calls qorh_xexit itself
  // does not start the list again.
  if (step) runExitHandlers(step);
  throw StepExit{code, secondCode};
}

void qorh_xebug(const char* format, va_list ap) {
  FormatOutput out;
  formatDialect(out, format ? format : "", ap);
  logLine(LogEntry::InternalError, -1, -1, "ERROR: Internal error: " + out.text, out.args);
}

void qorh_xytexit(QorExitHandler endOfTask, QorExitHandler run, QorExitHandler check,
                  QorExitHandler fix, QorExitHandler where) {
  StepState* step = currentStep();
  if (!step) return;
  // End-of-task handlers add up and run in the order registered; each of the other kinds keeps
  // only the latest. A null argument changes nothing.
  if (endOfTask) step->exitHandlers.push_back(endOfTask);
  if (run) step->runHandler = run;
  if (check) step->checkHandler = check;
  if (fix) step->fixHandler = fix;
  if (where) step->whereHandler = where;
}

void qorh_hkabort(void) {
  logLine(LogEntry::Error, 1, 8, "ERROR: The step was aborted after an internal error.");
  qorh_xexit(QOR_RC_ERROR, 0);
}

int32_t qorh_wtpoll(void) { return gUserInterrupt.load() ? 1 : 0; }

void* qorh_wtinfo(void) {
  StepState* step = currentStep();
  return step ? &step->task : nullptr;
}
