// A recording build of the post-fit service for the Norva tests: the entry
// accepts the bridge and fills the operation table with routines that log
// each call ("osk: ...") to the host log, so the tests see what the
// procedure hands over and in which order.
#include <cstdio>
#include <cstring>

#include "qor/module_export.h"
#include "qor/module_image.h"
#include "qor/runtime/osk_bridge.h"
#include "qor/runtime/step_parse.h"
#include "qor/services.h"

namespace {

// These objects have static storage because the bridge keeps pointers to them after the entry has
// returned.
OskOps gOps;
OskStores gStores;
OskFitStats gFitStats;
OskTemplatePath gPath;
int gOutputStore;

void note(const char* text) { xpslog("osk: %s", text); }

int32_t terminate(OskContext*, int32_t) {
  note("oskTerminate");
  return 0;
}
// Walks the linked list that starts at tokenScanner and logs one line per statement, ahead of the
// "oskInitStores" line. A text too long for the 1200-byte buffer would be cut by snprintf.
int32_t initStores(OskContext* b, int32_t, const char*) {
  char line[1200];
  for (auto* n = static_cast<StatementTextNode*>(b->tokenScanner); n; n = n->next) {
    std::snprintf(line, sizeof line, "text %s", n->text);
    note(line);
  }
  b->stores->outputStore = &gOutputStore;
  note("oskInitStores");
  return 0;
}
int32_t statements(OskContext* b, const char*) {
  char line[200];
  // The two path parts are printed by their lengths, so they need no terminating zero. Nothing in
  // this module fills gPath: the names in the log come from the procedure.
  std::snprintf(line, sizeof line, "zoskstm seed=%lld path=%.*s.%.*s ddfm=%d df=%g", (long long)b->seed,
                b->templatePath->familyLength, b->templatePath->family, b->templatePath->procedureLength,
                b->templatePath->procedure, b->ddfMethod, b->stores->fitStats->stats[4]);
  note(line);
  // Doubling makes the carry-over between groups visible: a start of 3 is logged as 3, 6, 12.
  b->seed = b->seed * 2;
  b->highestReturnCode = 4;
  return 0;
}
int32_t reg(OskContext*, int32_t kind, void*, int32_t mode) {
  char line[64];
  std::snprintf(line, sizeof line, "zoskreg %d %d", kind, mode);
  note(line);
  return 0;
}
int32_t freeObject(OskContext*, int32_t kind) {
  char line[64];
  std::snprintf(line, sizeof line, "FreeObject %d", kind);
  note(line);
  return 0;
}
// Logs whether the procedure has set the model pointer by the time of the reset, as 1 or 0.
int32_t reset(OskContext* b) {
  char line[64];
  std::snprintf(line, sizeof line, "oskReset model=%d", b->stores->model ? 1 : 0);
  note(line);
  return 0;
}
int32_t store(OskContext*) {
  note("zoskStore");
  return 0;
}

}  // namespace

// Clears both tables on entry, so nothing set in an earlier step remains and operations not
// assigned here are null. fitStats has to be set after the memset, which would wipe it.
extern "C" QOR_EXPORT int qoroskbr(void* bridgeWord, void*) {
  OskContext* b = static_cast<OskContext*>(bridgeWord);
  std::memset(&gOps, 0, sizeof gOps);
  gOps.oskTerminate = terminate;
  gOps.oskInitStores = initStores;
  gOps.zoskstm = statements;
  gOps.zoskreg = reg;
  gOps.FreeObject = freeObject;
  gOps.oskReset = reset;
  gOps.zoskStore = store;
  std::memset(&gStores, 0, sizeof gStores);
  gStores.fitStats = &gFitStats;
  b->ops = &gOps;
  b->stores = &gStores;
  b->templatePath = &gPath;
  note("entry");
  return 0;
}

QOR_DEFINE_MODULE_IMAGE(QOROSKBR, "qoroskbr", qoroskbr, QOR_MODULE_SERVICE, 0x72656331ull)
