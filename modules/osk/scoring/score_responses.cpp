// The responses of a stored model, for the residuals of SCORE: the store keeps
// the response variables under "Depvars"; a restored model's handle has none.
#include <cstdlib>
#include <cstring>

#include "core/osk_service.h"
#include "qor/effects/levelize_class_var.h"
#include "qor/runtime/osk_bridge.h"
#include "qor/runtime/pool_handlers.h"
#include "scoring/score_request.h"
#include "store/osk_store.h"

int32_t scoreStoredResponses(OskContext* b, MemPool* pool, LevelizeClassVar** vars, int32_t* count) {
  *vars = nullptr;
  *count = 0;
  OskStoreHandle* h = oskInputHandle(b);
  if (!h || !h->store) return 1;
  void* dir = nullptr;
  if (oskOpenItem(h->store, &dir, "Depvars", 4, 1) != 0) return 1;
  void* pass = nullptr;
  if (zoskisHandlePass(h, dir, &pass, 1) != 0 || !pass) pass = dir;
  constexpr int32_t kMost = 8;
  LevelizeClassVar* v = static_cast<LevelizeClassVar*>(vmalcp_handler(pool, sizeof(LevelizeClassVar) * kMost, 0x3006));
  int32_t n = 0, rc = v ? 0 : 1;
  if (v) std::memset(v, 0, sizeof(LevelizeClassVar) * kMost);
  OskDirEntry entry;
  while (rc == 0 && oskNextEntry(pass, &entry) == 0) {
    const char* dot = std::strrchr(entry.name, '.');
    char* end = nullptr;
    const long position = dot ? std::strtol(dot + 1, &end, 10) : -1;
    if (!dot || *end || position < 0 || position >= kMost) continue;
    void* item = nullptr;
    if (oskOpenItem(pass, &item, entry.name, 4, 1) != 0) continue;
    rc = LoadVarInfo(b, h, item, entry.name, &v[position], pool, false);
    xysclos(item, 0);
    if (rc == 0 && position + 1 > n) n = (int32_t)position + 1;
  }
  if (pass != dir) xysclos(pass, 1);
  xysclos(dir, 1);
  for (int32_t i = 0; i < n; i++)
    if (!v[i].hostVar) rc = 1;
  if (rc != 0 || n == 0) return 1;
  *vars = v;
  *count = n;
  return 0;
}
