// A recording build of the post-fit service for the Tarnvel tests: the entry
// fills the operation table with routines that log each call ("osk: ...")
// with what the procedure set in the bridge, so the tests see the binding,
// the codes and the calls in their order.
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
  char line[200];
  std::snprintf(line, sizeof line, "oskReset path=%.*s.%.*s dist=%d link=%d power=%g graphics=%d off=%d statement=%d",
                b->templatePath->familyLength, b->templatePath->family, b->templatePath->procedureLength,
                b->templatePath->procedure, b->distribution, b->link, b->linkPower, b->graphicsWanted,
                b->graphicsOff, b->groupByStatement);
  note(line);
  return 0;
}
int32_t statements(OskContext*, const char*) {
  note("zoskstm");
  return 0;
}
int32_t store(OskContext*) {
  note("zoskStore");
  return 0;
}
int32_t reg(OskContext*, int32_t kind, void*, int32_t) {
  char line[64];
  std::snprintf(line, sizeof line, "zoskreg %d", kind);
  note(line);
  return 0;
}
int32_t block(OskContext*, void* p) {
  char line[64];
  std::snprintf(line, sizeof line, "oskDoParmBlock %d", static_cast<OskParmBlock*>(p)->kind);
  note(line);
  return 0;
}

}  // namespace

extern "C" QOR_EXPORT int qoroskbr(void* bridgeWord, void*) {
  OskContext* b = static_cast<OskContext*>(bridgeWord);
  std::memset(&gOps, 0, sizeof gOps);
  gOps.oskTerminate = terminate;
  gOps.oskInitStores = initStores;
  gOps.oskReset = reset;
  gOps.zoskstm = statements;
  gOps.zoskStore = store;
  gOps.zoskreg = reg;
  gOps.oskDoParmBlock = block;
  std::memset(&gStores, 0, sizeof gStores);
  std::memset(&gFitStats, 0, sizeof gFitStats);
  gStores.fitStats = &gFitStats;
  b->ops = &gOps;
  b->stores = &gStores;
  b->templatePath = &gPath;
  note("entry");
  return 0;
}

QOR_DEFINE_MODULE_IMAGE(QOROSKBR, "qoroskbr", qoroskbr, QOR_MODULE_SERVICE, 0x72656332ull)
