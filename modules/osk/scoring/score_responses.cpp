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

// Reads variable descriptions back from the item store: the responses, and the BY variables of the
// group in hand with their raw and formatted values. Both readers open a directory item, walk its
// entries with oskNextEntry and copy what they find into the caller's pool, so the results live as
// long as that pool. Items are closed on the failure paths too, the inner ones before the
// directory that holds them.
int32_t scoreStoredResponses(OskContext* b, MemPool* pool, LevelizeClassVar** vars, int32_t* count) {
  *vars = nullptr;
  *count = 0;
  OskStoreHandle* h = oskInputHandle(b);
  if (!h || !h->store) return 1;
  void* dir = nullptr;
  if (oskOpenItem(h->store, &dir, "Depvars", 4, 1) != 0) return 1;
  void* pass = nullptr;
  // Without a separate pass the directory itself is walked; the close below tests for this so that
  // it is not closed twice.
  if (zoskisHandlePass(h, dir, &pass, 1) != 0 || !pass) pass = dir;
  constexpr int32_t kMost = 8;
  LevelizeClassVar* v = static_cast<LevelizeClassVar*>(vmalcp_handler(pool, sizeof(LevelizeClassVar) * kMost, 0x3006));
  int32_t n = 0, rc = v ? 0 : 1;
  // Zeroing matters: a null hostVar later marks a position that no entry filled.
  if (v) std::memset(v, 0, sizeof(LevelizeClassVar) * kMost);
  OskDirEntry entry;
  while (rc == 0 && oskNextEntry(pass, &entry) == 0) {
    const char* dot = std::strrchr(entry.name, '.');
    char* end = nullptr;
    // The number after the last period is the response's position, so "Y.2" fills v[2]. Names with
    // no period, with trailing text as in "Y.2a", or with a position of 8 or more are skipped.
    const long position = dot ? std::strtol(dot + 1, &end, 10) : -1;
    if (!dot || *end || position < 0 || position >= kMost) continue;
    void* item = nullptr;
    if (oskOpenItem(pass, &item, entry.name, 4, 1) != 0) continue;
    rc = LoadVarInfo(b, h, item, entry.name, &v[position], pool, false);
    xysclos(item, 0);
    // Entries may come in any order, so n follows the highest position seen, not the number read.
    if (rc == 0 && position + 1 > n) n = (int32_t)position + 1;
  }
  if (pass != dir) xysclos(pass, 1);
  xysclos(dir, 1);
  // A gap fails the whole read: positions 0 and 2 give n = 3 with v[1] empty.
  for (int32_t i = 0; i < n; i++)
    if (!v[i].hostVar) rc = 1;
  if (rc != 0 || n == 0) return 1;
  *vars = v;
  *count = n;
  return 0;
}

namespace {

// The descriptor of a stored BY variable ("ByVars"), null when it does not read.
QorVarDesc* storedByDescriptor(OskContext* b, OskStoreHandle* h, MemPool* pool, const char* name) {
  void* vars = nullptr;
  void* dir = nullptr;
  if (oskOpenItem(h->store, &vars, "ByVars", 4, 1) != 0) return nullptr;
  QorVarDesc* d = nullptr;
  if (oskOpenItem(vars, &dir, name, 4, 1) == 0) {
    LevelizeClassVar v{};
    // Only the descriptor pointer outlives this block; the class variable around it is a local.
    if (LoadVarInfo(b, h, dir, name, &v, pool, false) == 0) d = v.hostVar;
    xysclos(dir, 0);
  }
  xysclos(vars, 1);
  return d;
}

}  // namespace

// The BY variables of the stored group in hand and their formatted values
// ("ByValues" of the group): names and values from pool; 0 also without any.
int32_t scoreStoredByValues(OskContext* b, MemPool* pool, ScoreStoredBy* by) {
  std::memset(by, 0, sizeof *by);
  OskStoreHandle* h = oskInputHandle(b);
  if (!h || !h->groupItem || h->byVarCount <= 0) return 0;
  void* values = nullptr;
  if (oskOpenItem(h->groupItem, &values, "ByValues", 4, 1) != 0) return 1;
  OskDirEntry entry;
  int32_t rc = 0;
  while (rc == 0 && by->count < kScoreMostBy && oskNextEntry(values, &entry) == 0) {
    void* dir = nullptr;
    void* item = nullptr;
    if (oskOpenItem(values, &dir, entry.name, 4, 1) != 0) {
      rc = 1;
      break;
    }
    if (oskOpenItem(dir, &item, "Values", 16, 1) == 0) {
      char* text[2] = {nullptr, nullptr};
      int32_t length[2] = {0, 0};
      // Two counted strings follow each other in the item: the raw value first, then the formatted
      // one.
      for (int32_t k = 0; k < 2 && rc == 0; k++) {
        const int64_t n = oskReadCheckedCount(item, 1);
        if (n < 0 || n > 4096) {
          rc = 1;
          break;
        }
        // One byte more than the count, for the terminating zero; an empty value still gets a
        // valid pointer.
        text[k] = static_cast<char*>(vmalcp_handler(pool, n + 1, 0x3006));
        if (!text[k] || (n > 0 && xysread(item, "*b", (int32_t)n, text[k]) != 0)) rc = 1;
        else text[k][n] = 0;
        length[k] = (int32_t)n;
      }
      xysclos(item, 0);
      if (rc == 0) {
        const int32_t nl = (int32_t)std::strlen(entry.name);
        char* name = static_cast<char*>(vmalcp_handler(pool, nl + 1, 0x3006));
        if (!name) rc = 1;
        else std::memcpy(name, entry.name, (size_t)nl + 1);
        by->names[by->count] = name;
        by->formatted[by->count] = text[1];
        by->formattedLength[by->count] = length[1];
        by->raw[by->count] = text[0];
        by->rawLength[by->count] = length[0];
        by->descs[by->count] = storedByDescriptor(b, h, pool, entry.name);
        by->count++;
      }
    } else {
      rc = 1;
    }
    xysclos(dir, 0);
  }
  xysclos(values, 0);
  return rc;
}
