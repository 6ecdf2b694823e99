// Runs programs in this test program's session with some host services of
// their steps replaced (a failing or recording store service), and the
// host's own services back afterwards.
#pragma once
#include "core/session_impl.h"
#include "qor/gcb.h"
#include "qor/services.h"
#include "store_fixture.h"

namespace oskstore {

struct ServicePatch {
  void (*patch)(QorServiceTable*) = nullptr;
  const QorServiceTable* host = nullptr;  // the host's services, for the replacements to call
  QorServiceTable table{};
  Gcb* gcb = nullptr;
};
inline ServicePatch& servicePatch() {
  static ServicePatch p;
  return p;
}
inline void applyServicePatch() {
  ServicePatch& p = servicePatch();
  if (!p.patch || !qorGcb() || qorGcb()->services == &p.table) return;
  p.gcb = qorGcb();
  p.host = p.gcb->services;
  p.table = *p.host;
  p.patch(&p.table);
  p.gcb->services = &p.table;
}
inline qor::host::StepStartHookRegistrar gServicePatchHook{&applyServicePatch};

inline int64_t runHerePatched(const std::string& dir, const std::string& statements,
                              void (*patch)(QorServiceTable*)) {
  ServicePatch& p = servicePatch();
  p.patch = patch;
  const int64_t rc = runHere(dir, statements);
  if (p.gcb && p.gcb->services == &p.table) p.gcb->services = p.host;
  p.patch = nullptr;
  p.gcb = nullptr;
  return rc;
}

}  // namespace oskstore
