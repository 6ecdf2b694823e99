// A recording build of the post-fit service for the Ktl tests: the entry
// accepts the bridge and fills the operation table with routines that log
// each call ("osk: ...") with the option words the procedure set, so the
// tests see what the procedure hands over and in which order.
#include <cstdio>
#include <cstring>

#include "qor/module_export.h"
#include "qor/module_image.h"
#include "qor/runtime/osk_bridge.h"
#include "qor/services.h"

namespace {

OskOps gOps;
OskStores gStores;
OskFitStats gFitStats;
OskTemplatePath gPath;
int gOutputStore;

void note(const char* text) { xpslog("osk: %s", text); }

int32_t terminate(OskContext*, int32_t code) {
  char line[64];
  std::snprintf(line, sizeof line, "oskTerminate %d", code);
  note(line);
  return 0;
}
int32_t initStores(OskContext* b, int32_t mode, const char* creator) {
  char line[200];
  std::snprintf(line, sizeof line, "oskInitStores %d %s", mode, creator ? creator : "(none)");
  b->stores->outputStore = &gOutputStore;
  note(line);
  return 0;
}
int32_t reset(OskContext* b) {
  char line[128];
  std::snprintf(line, sizeof line, "oskReset group=%d graphics=%d names=%d labels=%d", b->groupByStatement,
                b->graphicsWanted, b->useParmNames, b->useParmLabels);
  note(line);
  return 0;
}
int32_t newPass(OskContext*) {
  note("NewPass");
  return 0;
}

}  // namespace

extern "C" QOR_EXPORT int qoroskbr(void* bridgeWord, void*) {
  OskContext* b = static_cast<OskContext*>(bridgeWord);
  std::memset(&gOps, 0, sizeof gOps);
  gOps.oskTerminate = terminate;
  gOps.oskInitStores = initStores;
  gOps.oskReset = reset;
  gOps.NewPass = newPass;
  std::memset(&gStores, 0, sizeof gStores);
  gStores.fitStats = &gFitStats;
  b->ops = &gOps;
  b->stores = &gStores;
  b->templatePath = &gPath;
  note("entry");
  return 0;
}

QOR_DEFINE_MODULE_IMAGE(QOROSKBR, "qoroskbr", qoroskbr, QOR_MODULE_SERVICE, 0x72656331ull)
