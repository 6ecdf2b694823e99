// A step whose reads of its input fail at a chosen point: the host's xoreadr
// ends the step with an error, on the step's own thread, the count-th time
// `when` holds for the step's procedure record. For faults in the middle of a
// pass, where no input makes a read fail.
#pragma once
#include <functional>
#include <string>
#include <thread>

#include "qor/gcb.h"
#include "qor/services.h"
#include "qor/status.h"
#include "qor_test.h"

namespace qortest {

struct FailingReads {
  bool (*when)(const void* procedureRecord) = nullptr;
  int count = 0, seen = 0;
  bool ended = false;  // the read failed
  const QorServiceTable* host = nullptr;
  std::thread::id stepThread;
};

inline FailingReads& failingReads() {
  static FailingReads f;
  return f;
}

inline QorDataReader* failingXoreadr(QorDataSet* ds) {
  FailingReads& f = failingReads();
  const Gcb* g = qorGcb();
  const void* record = g && g->task ? g->task->procedureSlot : nullptr;
  if (std::this_thread::get_id() == f.stepThread && record && f.when(record) && ++f.seen == f.count) {
    f.ended = true;
    f.host->xexit(QOR_RC_ERROR, 0);
  }
  return f.host->xoreadr(ds);
}

// Runs body (the procedure's entry) in a step of the session's; true in
// *ended when the read failed. The host's services are back afterwards.
inline int64_t runStepWithFailingReads(const std::string& procName, const std::function<void()>& body,
                                       const std::string& stepText, bool (*when)(const void*), int count,
                                       bool* ended) {
  FailingReads& f = failingReads();
  f = FailingReads{};
  f.when = when;
  f.count = count;
  Gcb* gcb = nullptr;
  QorServiceTable patched;
  const int64_t rc = session().runStep(
      procName,
      [&] {
        gcb = qorGcb();
        f.host = gcb->services;
        patched = *f.host;
        patched.xoreadr = failingXoreadr;
        gcb->services = &patched;
        f.stepThread = std::this_thread::get_id();
        body();
      },
      stepText, 1);
  if (gcb) gcb->services = f.host;
  *ended = f.ended;
  return rc;
}

}  // namespace qortest
