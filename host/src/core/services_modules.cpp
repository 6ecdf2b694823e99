// Loading another module by name at run time (the Osk service, bridges).
#include <cstring>
#include <string>

#include "core/host_services.h"
#include "core/session_impl.h"

using namespace qor::host;

namespace {
const int64_t kCopyModuleId = 459055;
}

// name is eight characters, blank-padded; the image handle is the loaded module.
int32_t qorh_wiloadv(void** image, const char* name, int64_t, int64_t, int64_t, int64_t) {
  Session* s = Session::current();
  if (!s || !image || !name) return -1;
  std::string n(name, strnlen(name, 8));
  std::string error;
  LoadedModule* m = s->loadModule(n, &error);
  if (!m) {
    *image = nullptr;
    return -1;
  }
  *image = m;
  return 0;
}

// The entry gate of a loaded module: its procedure-control record's entry word.
int32_t qorh_viidb2g(void* image, void** entry, void*) {
  LoadedModule* m = static_cast<LoadedModule*>(image);
  if (!m || !entry || !m->entry) return -1;
  *entry = m->entry;
  return 0;
}

// Modules stay loaded for the session; unloading is a no-op that succeeds.
int32_t qorh_widelet(void* image, int64_t) { return image ? 0 : -1; }

// Host modules installed into the service vectors: the observation copier
// "QORZCPY " (459055, mode 2), which copies whole observations between work
// data sets (zcpyobs), and the programming-statement compiler "QORCMPA "
// (458900, mode 1, the cmp services); others are refused and callers take
// their fallback path.
int32_t qorh_wiinstl(int64_t id, const char* name, int64_t mode) {
  const bool copier = id == kCopyModuleId && name && std::strncmp(name, "QORZCPY ", 8) == 0 && mode == 2;
  const bool compiler = id == QOR_CMP_MODULE_ID && name && std::strncmp(name, "QORCMPA ", 8) == 0 && mode == 1;
  if (!copier && !compiler) return -1;
  StepState* s = currentStep();
  if (!s) return -1;
  for (int64_t m : s->installedModules)
    if (m == id) return 0;
  s->installedModules.push_back(id);
  return 0;
}
